#include "server/meta/capabilities.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/mutex.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "server/templates/chat_template.h"

namespace zo::server::meta {
namespace {

struct Stamp {
  long long size = 0;
  long long sec = 0;
  long long nsec = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
               static_cast<long long>(st.st_mtim.tv_nsec)};
}

std::optional<base::json::Value> read_manifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto doc = base::json::parse(buf.str());
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(doc).value();
}

std::optional<std::filesystem::path> manifest_path(const sdk::EngineSessionConfig* config) {
  if (!config || !config->mlx_model_artifacts_dir) return std::nullopt;
  return *config->mlx_model_artifacts_dir / "model-manifest.json";
}

struct FamilyCache {
  base::Mutex mu;
  std::map<std::filesystem::path, std::pair<std::optional<Stamp>, std::optional<std::string>>> entries
      ZO_GUARDED_BY(mu);
};

FamilyCache& families() {
  static FamilyCache* cache = new FamilyCache();
  return *cache;
}

std::optional<std::string> model_family_from_manifest_path_cached(const std::filesystem::path& path) {
  const std::optional<Stamp> stamp = stamp_of(path);
  FamilyCache& cache = families();
  {
    base::MutexLock lock(cache.mu);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.first == stamp) return it->second.second;
  }
  std::optional<std::string> family;
  if (auto doc = read_manifest(path)) {
    if (const base::json::Value* v = doc->find("model_family"); v && v->is_string()) family = v->as_string();
  }
  base::MutexLock lock(cache.mu);
  cache.entries[path] = {stamp, family};
  return family;
}

ChatPromptTemplate template_of(const state::LiveState& live) {
  std::optional<std::string> family = model_family_of(live);
  std::optional<std::string_view> view;
  if (family) view = *family;
  return resolve_chat_template(live.model_id ? *live.model_id : std::string(), view);
}

bool global_role(const base::json::Array& tensors, std::string_view role) {
  for (const base::json::Value& t : tensors) {
    if (!t.is_object()) continue;
    const base::json::Value* r = t.find("role");
    if (!r || !r->is_string() || r->as_string() != role) continue;
    const base::json::Value* layer = t.find("layer_index");
    if (!layer || layer->is_null()) return true;
  }
  return false;
}

bool video_switch_on() {
  const char* raw = std::getenv("ZO_MLX_GEMMA4_VIDEO");
  if (!raw) return true;
  // Unicode white space is trimmed, not only ASCII; an invalid UTF-8 value matches no word.
  std::string v(base::trim_unicode_white_space(raw));
  for (char& c : v) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return v != "0" && v != "no" && v != "off" && v != "false";
}

}  // namespace

bool is_delegated(const state::LiveState& live) {
  if (live.runtime_report) return live.runtime_report->selected_backend != sdk::SelectedBackend::Mlx;
  return live.session_config && live.session_config->selected_backend != sdk::SelectedBackend::Mlx;
}

std::optional<std::string> model_family_from_artifacts(bool delegated, const sdk::EngineSessionConfig* config) {
  if (delegated) return std::nullopt;
  auto path = manifest_path(config);
  if (!path) return std::nullopt;
  return model_family_from_manifest_path_cached(*path);
}

std::optional<std::string> model_family_of(const state::LiveState& live) {
  return model_family_from_artifacts(is_delegated(live), live.session_config.get());
}

bool has_tensor_name_prefix(const base::json::Array& tensors, std::string_view prefix) {
  for (const base::json::Value& t : tensors) {
    if (!t.is_object()) continue;
    const base::json::Value* name = t.find("name");
    if (name && name->is_string() && name->as_string().starts_with(prefix)) return true;
  }
  return false;
}

bool chat_template_renders(const state::LiveState& live) {
  if (is_delegated(live)) return true;
  const ChatPromptTemplate t = template_of(live);
  return t != ChatPromptTemplate::Gemma3 && t != ChatPromptTemplate::Mixtral;
}

bool openai_reasoning_supported_live(const state::LiveState& live, bool chat_capable) {
  if (!chat_capable || is_delegated(live)) return false;
  const std::string id = live.model_id ? *live.model_id : std::string();
  if (is_diffusion_gemma(id)) return false;
  if (is_qwen_thinking_model(id) || is_deepseek_model(id)) return true;
  return template_of(live) == ChatPromptTemplate::Gemma4;
}

bool openai_tool_calling_supported_live(const state::LiveState& live, bool chat_capable) {
  if (!chat_capable || is_delegated(live)) return false;
  const ChatPromptTemplate t = template_of(live);
  return t == ChatPromptTemplate::QwenChatMl || t == ChatPromptTemplate::Gemma4 || t == ChatPromptTemplate::Glm;
}

bool model_supports_reasoning(const state::LiveState& live) {
  if (is_delegated(live)) return false;
  std::optional<std::string> family = model_family_of(live);
  return openai_reasoning_supported_live(live, !(family && core::family_traits(*family).speech_model));
}

ProcessedMultimodalSupport native_processed_multimodal_support_live(bool delegated,
                                                                    const sdk::EngineSessionConfig* config) {
  ProcessedMultimodalSupport out;
  if (delegated) return out;
  auto path = manifest_path(config);
  if (!path) return out;
  auto doc = read_manifest(*path);
  if (!doc) return out;
  const base::json::Value* tensors_value = doc->find("tensors");
  if (!tensors_value || !tensors_value->is_array()) return out;
  const base::json::Array& tensors = tensors_value->items();
  std::string family;
  if (const base::json::Value* f = doc->find("model_family"); f && f->is_string()) family = f->as_string();
  auto prefix = [&](std::string_view p) { return has_tensor_name_prefix(tensors, p); };

  bool u = !tensors.empty();
  for (std::string_view role : {"gemma4_unified_vision_patch_dense", "gemma4_unified_vision_patch_dense_bias",
                                "gemma4_unified_vision_patch_norm1", "gemma4_unified_vision_patch_norm1_bias",
                                "gemma4_unified_vision_patch_norm2", "gemma4_unified_vision_patch_norm2_bias",
                                "gemma4_unified_vision_position_embedding", "gemma4_unified_vision_position_norm",
                                "gemma4_unified_vision_position_norm_bias", "gemma4_unified_vision_projection"}) {
    if (!u) break;
    u = global_role(tensors, role);
  }
  // The family's own vision tower: one of its tower prefixes and, when it has a separate
  // projector, one of the projector's.
  using core::VisionTower;
  const VisionTower tower = core::family_traits(family).vision_tower;
  const core::VisionTowerPrefixes names = core::vision_tower_prefixes(tower);
  const bool tower_present =
      std::any_of(names.tower.begin(), names.tower.end(), prefix) &&
      (names.projector.empty() || std::any_of(names.projector.begin(), names.projector.end(), prefix));
  const bool g = tower == VisionTower::Gemma4 && tower_present;
  const bool q = (tower == VisionTower::Qwen && tower_present) || global_role(tensors, "qwen3_vl_vision_patch_embed") ||
                 global_role(tensors, "qwen3_vl_vision_merger");
  const bool m = tower == VisionTower::MiniCpmV && tower_present;
  const bool r = prefix("vision_model.radio_model.") && prefix("mlp1.");
  const bool s = prefix("sound_encoder.") && prefix("sound_projection.");
  const bool a = global_role(tensors, "gemma4_unified_audio_projection");
  bool intact = true;
  if (const base::json::Value* dropped = doc->find("dropped_tensors"); dropped && dropped->is_object()) {
    if (const base::json::Value* hits = dropped->find("media_role_hits"); hits && hits->is_u64()) {
      intact = *hits->as_u64() == 0;
    }
  }
  const bool v = video_switch_on();
  out.image = g || m || r || q || u;
  out.audio = a || s;
  out.video = (v && (g || (u && intact && core::family_traits(family).gemma4_media_prompt))) || (q && intact);
  out.gemma4_unified = u;
  return out;
}

ProcessedMultimodalSupport served_multimodal_support(const state::LiveState& live) {
  return native_processed_multimodal_support_live(is_delegated(live), live.session_config.get());
}

}  // namespace zo::server::meta
