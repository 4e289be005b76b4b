/*
 * Turns a live model's manifest, session configuration and runtime report into one set of facts,
 * and decides when that set has to be built again. Publishing resolves the facts into a cell
 * shared by copies of the live state. The first read of a snapshot compares the manifest's stamp
 * with the stored one, then either keeps the stored value or builds a new one and stores it for
 * later snapshots. A value is replaced whole and not edited once shared, so a reader keeps a
 * consistent set while another is published.
 */
#include "server/state/served_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "server/state/live_model.h"

namespace zo::server::state {
namespace {

struct Counters {
  std::atomic<std::uint64_t> manifest_stats{0};
  std::atomic<std::uint64_t> manifest_parses{0};
  std::atomic<std::uint64_t> tokenizer_lookups{0};
  std::atomic<std::uint64_t> delegated_checks{0};
  std::atomic<std::uint64_t> template_resolutions{0};
};

// Allocated once and not freed, so the counters stay usable by code that still runs during static
// destruction.
Counters& counters() {
  static Counters* c = new Counters();
  return *c;
}

// Relaxed order is enough: each counter is a lone tally, and no other data is published through
// it.
void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// An entry is global when its layer_index is missing or null. One with a number there, even 0,
// belongs to a layer, and the search goes on to the next entry.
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

TokenizerHandle lookup_tokenizer(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  bump(counters().tokenizer_lookups);
  return tokenizer::EngineTokenizer::from_model_dir_cached(dir->string());
}

std::optional<std::filesystem::path> artifacts_dir_of(const LiveState& live) {
  if (!live.session_config) return std::nullopt;
  return live.session_config->mlx_model_artifacts_dir;
}

// The facts of a live model, its manifest read once (an unreadable or absent manifest leaves the
// family absent and every media fact false). The capability verdicts and the family-dependent
// media tests are resolved here, once per manifest stamp, through the family registry's facts
// (the families' vision towers, speech and media-prompt traits): generic code asks typed facts
// resolved at load and never compares family names itself.
std::shared_ptr<ServedModel> build_served_model(const LiveState& live, bool delegated,
                                                std::optional<std::filesystem::path> path,
                                                std::optional<FileStamp> stamp) {
  auto out = std::make_shared<ServedModel>();
  out->delegated = delegated;
  out->manifest_path = std::move(path);
  // The stamp was taken before the read below. A manifest replaced between the two is therefore
  // stored with the older stamp, and the next snapshot finds a mismatch and reads it again; the
  // reverse order would keep stale facts under a fresh stamp.
  out->manifest_stamp = stamp;
  if (out->manifest_path) {
    if (std::optional<base::json::Value> doc = read_manifest_document(*out->manifest_path)) {
      if (const base::json::Value* f = doc->find("model_family"); f && f->is_string()) out->family = f->as_string();
      out->media = manifest_media_facts(*doc);
    }
  }
  const std::string id = live.model_id ? *live.model_id : std::string();
  // A view into out->family, which is not assigned again below, so it stays valid for both calls
  // that take it.
  std::optional<std::string_view> family;
  if (out->family) family = *out->family;
  bump(counters().template_resolutions);
  out->render_facts = resolve_chat_render_facts(id, family);
  const ChatPromptTemplate t = out->render_facts.chat_template;
  if (!delegated) {
    if (std::optional<std::filesystem::path> dir = artifacts_dir_of(live)) {
      auto own = load_checkpoint_chat_template(*dir, t);
      if (!own.ok()) {
        out->checkpoint_template_error = own.error();
      } else if (*own) {
        out->checkpoint_template = **own;
      }
    }
  }
  // Also a view, into the runtime report. An empty reported name counts as no name at all.
  std::optional<std::string_view> running;
  if (live.runtime_report && live.runtime_report->mlx_model && !live.runtime_report->mlx_model->model_family.empty()) {
    running = live.runtime_report->mlx_model->model_family;
  }
  out->family_facts = resolve_family_facts(family, running);
  out->speech_model = out->family_facts.speech_model;
  // Both flags stay false for a delegated model, whatever its id or template. Tool calling looks
  // at the template alone, so a diffusion Gemma with the Gemma 4 template gets tool calling but
  // not reasoning.
  if (!delegated) {
    // A diffusion Gemma does not reason although its template is Gemma 4's.
    out->reasoning = !is_diffusion_gemma(id) &&
                     (is_qwen_thinking_model(id) || is_deepseek_model(id) || t == ChatPromptTemplate::Gemma4);
    out->tool_calling =
        t == ChatPromptTemplate::QwenChatMl || t == ChatPromptTemplate::Gemma4 || t == ChatPromptTemplate::Glm;
  }
  return out;
}

// The manifest a live model's facts come from: native models with an artefacts directory.
std::optional<std::filesystem::path> manifest_of(const LiveState& live, bool delegated) {
  if (delegated) return std::nullopt;
  return manifest_path_of(live.session_config.get());
}

// Without a path there is neither a stamp nor a count. A failed stat also gives none, but is
// counted.
std::optional<FileStamp> counted_stamp(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  bump(counters().manifest_stats);
  return file_stamp(*path);
}

// The published value of `live` while its manifest's stamp is unchanged; else the facts read
// again, published for later snapshots.
std::shared_ptr<const ServedModel> revalidated(const LiveState& live) {
  std::shared_ptr<const ServedModel> published = live.served_cell ? live.served_cell->get() : nullptr;
  std::shared_ptr<const ServedModel> value;
  // A delegated model is published with neither path nor stamp; none equals none here, so its
  // value is kept without a stat. A manifest that disappears turns a set stamp into none, which
  // differs, and the facts are built again without it.
  if (!published) {
    value = resolve_served_model(live);
  } else if (const std::optional<FileStamp> stamp = counted_stamp(published->manifest_path);
             stamp != published->manifest_stamp) {
    // The manifest changed on disk: its facts are read again.
    value = build_served_model(live, published->delegated, published->manifest_path, stamp);
  } else {
    return published;
  }
  // The cell is not locked between the get above and this set. Two snapshots that notice the same
  // change may both build; the later set stays in the cell, and each caller keeps the value it
  // built.
  if (live.served_cell) live.served_cell->set(value);
  return value;
}

}  // namespace

base::Result<std::shared_ptr<const CheckpointChatTemplate>> resolve_checkpoint_chat_template(
    std::string_view model_id, std::optional<std::string_view> manifest_family, const std::filesystem::path& dir) {
  const ChatPromptTemplate t = resolve_chat_render_facts(model_id, manifest_family).chat_template;
  ZO_TRY(std::optional<std::shared_ptr<const CheckpointChatTemplate>> own, load_checkpoint_chat_template(dir, t));
  return own ? std::move(*own) : nullptr;
}

base::Status check_checkpoint_chat_template(std::string_view model_id, const LoadedModel& model) {
  std::optional<std::string_view> family;
  if (!model.artifacts.manifest.model_family.empty()) family = model.artifacts.manifest.model_family;
  // Only success or failure matters here; the resolved template is dropped, and build_served_model
  // loads it for itself.
  ZO_RETURN_IF_ERROR(resolve_checkpoint_chat_template(model_id, family, model.model_dir));
  return {};
}

bool has_tensor_name_prefix(const base::json::Array& tensors, std::string_view prefix) {
  for (const base::json::Value& t : tensors) {
    if (!t.is_object()) continue;
    const base::json::Value* name = t.find("name");
    if (name && name->is_string() && name->as_string().starts_with(prefix)) return true;
  }
  return false;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds are part of the stamp so that a rewrite of equal length within the same second can
  // still be told apart.
  return FileStamp{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                   static_cast<long long>(st.st_mtim.tv_nsec)};
}

std::optional<base::json::Value> read_manifest_document(const std::filesystem::path& path) {
  // Counts attempts, so a file that cannot be opened or parsed adds one too.
  bump(counters().manifest_parses);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto doc = base::json::parse(buf.str());
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(doc).value();
}

std::optional<std::filesystem::path> manifest_path_of(const sdk::EngineSessionConfig* config) {
  if (!config || !config->mlx_model_artifacts_dir) return std::nullopt;
  return *config->mlx_model_artifacts_dir / "model-manifest.json";
}

ManifestMediaFacts manifest_media_facts(const base::json::Value& manifest) {
  ManifestMediaFacts out;
  const base::json::Value* tensors_value = manifest.find("tensors");
  if (!tensors_value || !tensors_value->is_array()) return out;
  const base::json::Array& tensors = tensors_value->items();
  std::string family;
  if (const base::json::Value* f = manifest.find("model_family"); f && f->is_string()) family = f->as_string();
  auto prefix = [&](std::string_view p) { return has_tensor_name_prefix(tensors, p); };

  // An empty tensor list is ruled out at once. Otherwise every role has to be found, and the loop
  // stops at the first one missing: nine of the ten give false.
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
  // Only the manifest's own family is passed, not the one a running session reports, so these
  // facts depend on the manifest alone.
  const FamilyFacts facts = resolve_family_facts(family, std::nullopt);
  const VisionTower tower = facts.vision_tower;
  const core::VisionTowerPrefixes names = core::vision_tower_prefixes(tower);
  // std::any_of over an empty list is false, so a family without tower prefixes has no tower,
  // while an empty projector list demands nothing. Where projector prefixes exist, a tower tensor
  // without a projector tensor gives false.
  const bool tower_present =
      std::any_of(names.tower.begin(), names.tower.end(), prefix) &&
      (names.projector.empty() || std::any_of(names.projector.begin(), names.projector.end(), prefix));
  out.gemma4_unified = u;
  out.gemma4_vision = tower == VisionTower::Gemma4 && tower_present;
  // Either of the two global roles is enough by itself, even when the family resolves to another
  // tower or to none.
  out.qwen_vision = (tower == VisionTower::Qwen && tower_present) ||
                    global_role(tensors, "qwen3_vl_vision_patch_embed") ||
                    global_role(tensors, "qwen3_vl_vision_merger");
  out.minicpm_vision = tower == VisionTower::MiniCpmV && tower_present;
  // This test and the sound one below go by tensor names alone, and each needs both its encoder
  // and its projection.
  out.radio_vision = prefix("vision_model.radio_model.") && prefix("mlp1.");
  out.sound_encoder = prefix("sound_encoder.") && prefix("sound_projection.");
  out.gemma4_unified_audio = global_role(tensors, "gemma4_unified_audio_projection");
  // media_intact starts out true and changes only on an unsigned count: 3 hits make it false,
  // while 0 hits or a missing entry leave it true.
  if (const base::json::Value* dropped = manifest.find("dropped_tensors"); dropped && dropped->is_object()) {
    if (const base::json::Value* hits = dropped->find("media_role_hits"); hits && hits->is_u64()) {
      out.media_intact = *hits->as_u64() == 0;
    }
  }
  out.gemma4_media_prompt = facts.gemma4_media_prompt;
  return out;
}

bool gemma4_video_switch_on() {
  // Unicode white space is trimmed, not only ASCII; an invalid UTF-8 value matches no word.
  const std::optional<std::string> raw = base::env_var_now("ZO_MLX_GEMMA4_VIDEO");
  return !raw || !base::parse_off_flag(base::trim_unicode_white_space(*raw));
}

ProcessedMultimodalSupport multimodal_support_of(const ManifestMediaFacts& f) {
  ProcessedMultimodalSupport out;
  const bool v = gemma4_video_switch_on();
  out.image = f.gemma4_vision || f.minicpm_vision || f.radio_vision || f.qwen_vision || f.gemma4_unified;
  out.audio = f.gemma4_unified_audio || f.sound_encoder;
  // The switch gates only the Gemma 4 terms; with it off, a Qwen tower with intact media still
  // gives video. The unified form also needs intact media and the Gemma 4 media prompt, which
  // gemma4_vision does not.
  out.video = (v && (f.gemma4_vision || (f.gemma4_unified && f.media_intact && f.gemma4_media_prompt))) ||
              (f.qwen_vision && f.media_intact);
  out.gemma4_unified = f.gemma4_unified;
  return out;
}

ProcessedMultimodalSupport ServedModel::multimodal() const { return multimodal_support_of(media); }

// The lock covers only the copy of the pointer. The caller reads the value afterwards without it,
// since the value is const and the copy keeps it alive.
std::shared_ptr<const ServedModel> ServedModelCell::get() const {
  base::MutexLock lock(mu_);
  return value_;
}

void ServedModelCell::set(std::shared_ptr<const ServedModel> value) {
  base::MutexLock lock(mu_);
  value_ = std::move(value);
}

// A report decides alone, even against the configuration: a report naming Mlx gives false whatever
// the configuration selects. With neither present the model counts as native.
bool derive_delegated(const std::optional<sdk::RuntimeReport>& report, const sdk::EngineSessionConfig* config) {
  bump(counters().delegated_checks);
  if (report) return report->selected_backend != sdk::SelectedBackend::Mlx;
  return config && config->selected_backend != sdk::SelectedBackend::Mlx;
}

std::shared_ptr<const ServedModel> resolve_served_model(const LiveState& live) {
  const bool delegated = derive_delegated(live.runtime_report, live.session_config.get());
  std::optional<std::filesystem::path> path = manifest_of(live, delegated);
  std::optional<FileStamp> stamp = counted_stamp(path);
  return build_served_model(live, delegated, std::move(path), stamp);
}

void publish_served_model(LiveState& live) {
  // An existing cell is reused, so states that already share it see the new value as well.
  if (!live.served_cell) live.served_cell = std::make_shared<ServedModelCell>();
  live.served_cell->set(resolve_served_model(live));
  // Looks already taken hold their first result for good; left here, they would hand an earlier
  // model to copies of this state.
  live.looks.reset();
}

void start_snapshot_looks(LiveState& live) {
  // A new object for each snapshot, because a std::once_flag cannot be reset.
  live.looks = std::make_shared<const SnapshotLooks>(artifacts_dir_of(live));
}

const std::shared_ptr<const ServedModel>& SnapshotLooks::served(const LiveState& live) const {
  // Concurrent first readers wait for the one that runs revalidated. After that served_ is not
  // written again, so the reference can be read without a lock for as long as these looks exist.
  // If the call throws, the flag stays unset and the next reader tries again.
  std::call_once(served_once_, [&] { served_ = revalidated(live); });
  return served_;
}

// Without looks the cell is neither read nor updated.
std::shared_ptr<const ServedModel> served_model(const LiveState& live) {
  if (live.looks) return live.looks->served(live);
  return resolve_served_model(live);
}

const TokenizerHandle& SnapshotLooks::tokenizer() const {
  // A failed lookup is kept like a successful one, so later readers of this snapshot get the same
  // error without another try.
  std::call_once(tokenizer_once_, [this] { tokenizer_ = lookup_tokenizer(dir_); });
  return tokenizer_;
}

TokenizerHandle served_tokenizer(const LiveState& live) {
  if (live.looks) return live.looks->tokenizer();
  return lookup_tokenizer(artifacts_dir_of(live));
}

// The counters are loaded one after another, so the five need not belong to one instant while
// requests run. They are not reset here, so a test has to compare the counts before and after.
ServedModelCounts served_model_counts() {
  Counters& c = counters();
  return {c.manifest_stats.load(), c.manifest_parses.load(), c.tokenizer_lookups.load(), c.delegated_checks.load(),
          c.template_resolutions.load()};
}

}  // namespace zo::server::state
