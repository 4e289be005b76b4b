/*
 * Decides which model directory the server loads and under which model id it is served. A
 * directory named in the arguments wins; otherwise, on request, the Hugging Face cache roots are
 * scanned for directories whose path matches the preset, the candidates are checked by their
 * config.json and weights, and a lookup succeeds only when exactly one remains. The model id comes
 * from the preset, the argument, or the checkpoint's model type combined with a label made from
 * the whole directory path. The infer functions expect that label to have gone through
 * normalize_model_label first. Nothing is cached: environment and file system are read again on
 * each call.
 */
#include "server/config/artifacts.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace zo::server::config {
namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Symbolic links are followed, so a snapshot file that links to its stored blob counts as regular.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A path as messages and labels show it: its bytes with invalid UTF-8 replaced.
std::string display(const fs::path& p) { return base::utf8_lossy(p.native()); }

// ["a", "b"]
std::string quoted_list(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + std::string(items[i]) + "\"";
  }
  return out + "]";
}

// "model_type", else "text_config"."model_type", when a string.
std::optional<std::string> config_model_type(const base::json::Value& config) {
  // A model_type that is present but not a string does not fail the lookup; the search goes on in
  // text_config. An empty string is returned as found, so callers must be ready for it.
  if (const auto* t = config.find("model_type"); t && t->is_string()) return t->as_string();
  if (const auto* tc = config.find("text_config"); tc && tc->is_object()) {
    if (const auto* t = tc->find("model_type"); t && t->is_string()) return t->as_string();
  }
  return std::nullopt;
}

// The extension after the last '.', for a name that does not start with that '.'.
bool has_safetensors_extension(const std::string& name) {
  // Only the last extension counts, and case matters: "model.safetensors.index.json" is not a
  // weights file, nor is a file named just ".safetensors".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "safetensors") == 0;
}

// A directory that passed the checks; has_manifest serves to choose between several of them.
struct Candidate {
  fs::path path;
  bool has_manifest = false;
};

// Why a candidate cannot serve the preset, or nullopt when it can.
std::optional<std::string> reject_reason(const fs::path& dir, const ServerPresetSpec& preset) {
  if (!regular_file_at(dir / "config.json")) return "missing config.json";
  bool weights = false;
  std::error_code ec;
  // The scan looks at names directly in the folder, not in subfolders, and stops at the first hit.
  // An iteration error ends the loop, so an unreadable folder is reported as having no safetensors
  // file.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (has_safetensors_extension(it->path().filename().string())) {
      weights = true;
      break;
    }
  }
  if (!weights) return "missing safetensors file";
  auto config = load_json(dir / "config.json");
  if (!config.ok()) return config.error();
  std::optional<std::string> model_type = config_model_type(config.value());
  if (!model_type) return "missing model_type in config.json";
  // The type must equal one of the listed spellings exactly; unlike path labels, it is not
  // normalized.
  if (std::find(preset.model_types.begin(), preset.model_types.end(), *model_type) == preset.model_types.end()) {
    return "model_type " + *model_type + " does not match preset " + std::string(preset.name) + " expected " +
           quoted_list(preset.model_types);
  }
  return std::nullopt;
}

// The root may itself be a model folder, and so may its direct entries. Labels are sought in the
// whole path, so when the root's own path matches, its entries match too. Nothing found or a
// missing root gives an empty list.
std::vector<fs::path> scan_root(const fs::path& root, const ServerPresetSpec& preset) {
  std::vector<fs::path> out;
  if (!directory_at(root)) return out;
  if (regular_file_at(root / "config.json") && path_matches_preset(root, preset.path_labels)) {
    out.push_back(root);
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    if (!directory_at(entry) || !path_matches_preset(entry, preset.path_labels)) continue;
    fs::path snapshots = entry / "snapshots";
    // In the hub's cache layout the snapshot folders are the candidates, one for each revision,
    // and the entry itself is not; an empty snapshots folder contributes nothing.
    if (directory_at(snapshots)) {
      std::error_code sec;
      for (fs::directory_iterator it(snapshots, sec), end; !sec && it != end; it.increment(sec)) {
        if (directory_at(it->path())) out.push_back(it->path());
      }
    } else {
      out.push_back(entry);
    }
  }
  return out;
}

base::Result<fs::path> hf_cache_lookup(const ServerArgs& args, const ServerPresetSpec& preset) {
  std::vector<fs::path> roots = hf_cache_roots(args);
  if (roots.empty()) {
    return base::err(
        std::string("no Hugging Face cache root found; set HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME, HOME, or "
                    "pass --hf-cache-root"));
  }
  std::vector<Candidate> accepted;
  std::vector<std::string> rejected;
  // The search does not stop at the first root that has a match, so different paths holding the
  // same model in two roots both count as candidates.
  for (const fs::path& root : roots) {
    for (const fs::path& dir : scan_root(root, preset)) {
      if (std::optional<std::string> why = reject_reason(dir, preset)) {
        rejected.push_back(display(dir) + " (" + *why + ")");
      } else {
        accepted.push_back({dir, regular_file_at(dir / "model-manifest.json")});
      }
    }
  }
  if (accepted.size() >= 2) {
    // Sorting puts equal paths side by side, which std::unique needs, and gives the error message
    // a stable order. One path can come up twice, for example as a root itself and as an entry of
    // another root that is its parent.
    std::sort(accepted.begin(), accepted.end(), [](const Candidate& a, const Candidate& b) {
      int c = a.path.compare(b.path);
      return c != 0 ? c < 0 : (!a.has_manifest && b.has_manifest);
    });
    accepted.erase(std::unique(accepted.begin(), accepted.end(),
                               [](const Candidate& a, const Candidate& b) {
                                 return a.path == b.path && a.has_manifest == b.has_manifest;
                               }),
                   accepted.end());
    size_t with_manifest =
        std::count_if(accepted.begin(), accepted.end(), [](const Candidate& c) { return c.has_manifest; });
    // A manifest decides only when exactly one candidate has it: of three candidates with one
    // manifest, that one is left; with two manifests, all three stay and the lookup fails as
    // ambiguous.
    if (with_manifest == 1) {
      accepted.erase(
          std::remove_if(accepted.begin(), accepted.end(), [](const Candidate& c) { return !c.has_manifest; }),
          accepted.end());
    }
  }
  if (accepted.size() == 1) return accepted.front().path;
  if (accepted.size() > 1) {
    std::vector<std::string> paths;
    for (const Candidate& c : accepted) paths.push_back(display(c.path));
    return base::err("multiple Hugging Face cache candidates matched preset " + std::string(preset.name) +
                     "; pass --mlx-model-artifacts-dir explicitly: " + base::join(paths, ", "));
  }
  std::string message = "no valid ZO model artifacts found in Hugging Face cache for preset " +
                        std::string(preset.name) + "; expected config.json, safetensors, and model_type in " +
                        quoted_list(preset.model_types) +
                        " (model-manifest.json is generated at load time when absent)";
  if (!rejected.empty()) message += "; rejected candidates: " + base::join(rejected, "; ");
  message +=
      "\nhint: if the snapshot is downloaded but has no model-manifest.json yet, generate it:\n"
      "  zo-engine-bench generate-manifest <snapshot-directory>\n"
      "or download the model into the cache with the download helper:\n"
      "  zo-engine download <repo-id>";
  return base::err(std::move(message));
}

}  // namespace

// Lowercases ASCII letters, joins double dashes and turns separators into dashes:
// "models--Org--Tiny3.6_A" becomes "models-org-tiny3-6-a". Both sides of a label comparison need
// this form.
std::string normalize_model_label(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    // Dashes are joined in pairs in a single pass, so "---" becomes "--", not "-".
    if (lower[i] == '-' && i + 1 < lower.size() && lower[i + 1] == '-') {
      out += '-';
      ++i;
    } else {
      out += lower[i];
    }
  }
  // This runs after the joining, so dashes made here are not joined: "a__b" becomes "a--b",
  // whereas "a--b" becomes "a-b".
  for (char& c : out) {
    if (c == '_' || c == '.' || c == '/') c = '-';
  }
  return out;
}

bool path_matches_preset(const fs::path& path, const std::vector<std::string_view>& labels) {
  std::string text = normalize_model_label(display(path));
  for (std::string_view label : labels) {
    if (base::contains(text, normalize_model_label(label))) return true;
  }
  return false;
}

base::Result<base::json::Value> load_json(const fs::path& path) {
  ZO_TRY_WITH(const std::string text, base::read_file(path.string()),
              [&](const auto& e) { return "failed to read " + display(path) + ": " + e.message; });
  // The file is read as text: bytes that are not UTF-8 fail the read, before any parsing.
  if (!base::is_valid_utf8(text)) {
    return base::err("failed to read " + display(path) + ": stream did not contain valid UTF-8");
  }
  ZO_TRY_WITH(base::json::Value value, base::json::parse(text),
              [&](const auto& e) { return "failed to parse " + display(path) + ": " + e.to_string(); });
  return value;
}

std::vector<fs::path> hf_cache_roots(const ServerArgs& args) {
  // An explicit root replaces the environment entirely. Otherwise each variable that is set adds a
  // root, in this order, and none hides the later ones; existence is left to scan_root.
  if (args.hf_cache_root) return {*args.hf_cache_root};
  std::vector<fs::path> roots;
  if (auto v = base::env_var("HF_HUB_CACHE")) roots.emplace_back(*v);
  if (auto v = base::env_var("HF_HOME")) roots.push_back(fs::path(*v) / "hub");
  if (auto v = base::env_var("XDG_CACHE_HOME")) roots.push_back(fs::path(*v) / "huggingface" / "hub");
  if (auto v = base::env_var("HOME")) roots.push_back(fs::path(*v) / ".cache" / "huggingface" / "hub");
  // Two spellings of one directory ("/c/hub/" and "/c/hub", "/c/./hub") are one root.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const fs::path& part : p) {
      std::string name = part.string();
      // A trailing separator yields an empty last part, which is dropped. A leading "." is kept,
      // so "./hub" and "hub" stay distinct, and neither ".." nor symbolic links are resolved.
      if (name.empty() || (name == "." && !out.empty())) continue;
      out.push_back(std::move(name));
    }
    return out;
  };
  std::vector<fs::path> unique;
  std::vector<std::vector<std::string>> seen;
  for (fs::path& r : roots) {
    std::vector<std::string> parts = components(r);
    if (std::find(seen.begin(), seen.end(), parts) != seen.end()) continue;
    seen.push_back(std::move(parts));
    unique.push_back(std::move(r));
  }
  return unique;
}

// An empty optional is a success meaning that no directory was chosen here; an error arises only
// from the cache lookup or its missing preset.
base::Result<std::optional<fs::path>> resolve_mlx_model_artifacts_dir(const ServerArgs& args,
                                                                      const ServerPresetSpec* preset, bool native) {
  using Dir = std::optional<fs::path>;
  if (!native) return Dir(args.mlx_model_artifacts_dir);
  if (args.mlx_model_artifacts_dir) return Dir(args.mlx_model_artifacts_dir);
  if (args.llama_model_path) return Dir(args.llama_model_path);
  // A non-empty variable ends the search with no directory, before the cache is consulted; its
  // value is not returned. select_model_id reads the same variable itself.
  if (auto v = base::env_var("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR"); v && !v->empty()) return Dir();
  if (args.resolve_model_artifacts != ModelArtifactResolution::HfCache) return Dir();
  if (!preset) {
    return base::err(
        std::string("--resolve-model-artifacts hf-cache requires --preset so ZO can validate the expected "
                    "model family"));
  }
  ZO_TRY(fs::path dir, hf_cache_lookup(args, *preset));
  return Dir(std::move(dir));
}

// "qwen3-8" counts only at the end of the label or before a dash: "qwen3-8-27b" matches, but in
// "qwen3-8b" the next character is 'b', a model size and not a version. The loop goes on past such
// a hit, since a later part of the path may still match.
bool has_qwen38_label(std::string_view label) {
  if (base::contains(label, "qwen38")) return true;
  constexpr std::string_view kPart = "qwen3-8";
  for (size_t at = label.find(kPart); at != std::string_view::npos; at = label.find(kPart, at + 1)) {
    size_t end = at + kPart.size();
    if (end == label.size() || label[end] == '-') return true;
  }
  return false;
}

namespace {

// A checkpoint model type and the served model id it stands for.
struct ModelTypeId {
  std::string_view model_type;
  std::string_view id;
};

// Qwen checkpoints whose directory names no known model: the generation their type names.
constexpr ModelTypeId kQwenGenerations[] = {
    {"qwen3_6", "qwen3.6"},    {"qwen3.6", "qwen3.6"},     {"qwen3_5", "qwen3.5"},      {"qwen3.5", "qwen3.5"},
    {"qwen3_next", "qwen3.6"}, {"qwen3_5_moe", "qwen3.6"}, {"qwen3_5_text", "qwen3.6"}, {"qwen3_5_moe_text", "qwen3.6"},
};

// Types are compared whole, so one that is not in the table, such as "qwen3_moe", gets the plain
// "qwen3".
std::string qwen_generation_of(std::string_view model_type) {
  for (const ModelTypeId& g : kQwenGenerations) {
    if (g.model_type == model_type) return std::string(g.id);
  }
  return "qwen3";
}

}  // namespace

// The first matching branch wins, so the order is part of the rule. Because the label is
// normalized, versions are sought with dashes: a folder "Qwen3.6-35B-MTP" has the label
// "qwen3-6-35b-mtp" and gives "qwen3.6-35b-mtp". The model type matters only when no branch
// matches.
std::string infer_qwen_model_id(std::string_view label, std::string_view model_type) {
  std::string id;
  if (base::contains(label, "holo3") || base::contains(label, "holo-3")) {
    id = "holo3-35b";
  } else if (base::contains(label, "ornith")) {
    id = "ornith-35b";
  } else if (base::contains(label, "qwen3-vl")) {
    id = "qwen3-vl";
    // Searching with the "qwen3-vl-" prefix keeps "2b" from matching inside "32b". Without a known
    // size the id stays "qwen3-vl".
    for (std::string_view size : {"235b-a22b", "30b-a3b", "32b", "8b", "4b", "2b"}) {
      if (base::contains(label, "qwen3-vl-" + std::string(size))) {
        id = "qwen3-vl-" + std::string(size);
        break;
      }
    }
    if (base::contains(label, "thinking")) {
      id += "-thinking";
    } else if (base::contains(label, "instruct")) {
      id += "-instruct";
    }
  } else if (base::contains(label, "qwen3-embedding-0-6b")) {
    id = "qwen3-embedding-0.6b";
  } else if (base::contains(label, "qwen3-embedding-4b")) {
    id = "qwen3-embedding-4b";
  } else if (base::contains(label, "qwen3-embedding-8b")) {
    id = "qwen3-embedding-8b";
  } else if (base::contains(label, "qwen3-nemotron") || base::contains(label, "genrm")) {
    id = "qwen3-nemotron-32b-genrm";
  } else if (base::contains(label, "qwen3-asr")) {
    id = "qwen3-asr-1.7b";
  } else if (base::contains(label, "qwen3-coder-next")) {
    id = "qwen3-coder-next";
  } else if (base::contains(label, "qwen3-6-35b") || base::contains(label, "qwen36-35b")) {
    id = "qwen3.6-35b";
  } else if (base::contains(label, "qwen3-6-27b") || base::contains(label, "qwen36-27b")) {
    id = "qwen3.6-27b";
  } else if (base::contains(label, "qwen3-8-27b") || base::contains(label, "qwen38-27b") || has_qwen38_label(label)) {
    // has_qwen38_label lets in labels without a size too, and they get this same id.
    id = "qwen3.8-27b";
  } else if (base::contains(label, "qwen3-5-9b") || base::contains(label, "qwen35-9b")) {
    id = "qwen3.5-9b";
  } else {
    id = qwen_generation_of(model_type);
  }
  if (base::contains(label, "mtp") && !base::contains(id, "mtp")) id += "-mtp";
  return id;
}

// The family must be written with a dash before the 4: "gemma-4-12b" is recognised, while
// "gemma4-12b" falls through to the plain "gemma4".
std::string infer_gemma4_model_id(std::string_view label) {
  if (base::contains(label, "gemma-4-31b")) return "gemma-4-31b-it";
  if (base::contains(label, "gemma-4-26b")) return "gemma-4-26b-a4b-it";
  if (base::contains(label, "gemma-4-12b")) return "gemma-4-12b-it";
  if (base::contains(label, "gemma-4-e4b")) return "gemma-4-e4b-it";
  if (base::contains(label, "gemma-4-e2b")) return "gemma-4-e2b-it";
  return "gemma4";
}

std::string infer_gpt_oss_model_id(std::string_view label) {
  return base::contains(label, "120b") ? "gpt-oss-120b" : "gpt-oss-20b";
}

std::string infer_mistral_model_id(std::string_view label) {
  // The 14B test has to come first, because its labels also contain "ministral-3", which the next
  // test accepts.
  if (base::contains(label, "ministral-3-14b") || base::contains(label, "ministral-3-14")) {
    return "ministral-3-14b";
  }
  if (base::contains(label, "ministral-3-8b") || base::contains(label, "ministral-3-8") ||
      base::contains(label, "ministral-3")) {
    return "ministral-3-8b";
  }
  if (base::contains(label, "devstral-small-2") || base::contains(label, "devstral-small-2-24b") ||
      base::contains(label, "devstral")) {
    return "devstral-small";
  }
  // A label without "ministral" ends here, whatever else it says. The last return is thus left for
  // names such as "ministral-8b", which carry no "ministral-3".
  if (base::contains(label, "mistral-small") || !base::contains(label, "ministral")) return "mistral-small";
  return "ministral-8b";
}

namespace {

// The served model id of a checkpoint by its model type (Qwen types, many of them, by their
// prefix after this table): a fixed id, or the family's rule over the directory's label.
struct ModelIdRule {
  std::array<std::string_view, 4> model_types;  // unused places are empty
  std::string_view id;
  // When set, this function supplies the id and the id field is not read.
  std::string (*infer)(std::string_view label) = nullptr;
};

const ModelIdRule kModelIdRules[] = {
    {{"hy_v3"}, "hy-mt2-30b-a3b"},
    {{"gemma4", "gemma4_unified", "gemma4_assistant", "gemma4_unified_text"}, {}, infer_gemma4_model_id},
    {{"mistral", "mistral3", "ministral3"}, {}, infer_mistral_model_id},
    {{"gpt_oss"}, {}, infer_gpt_oss_model_id},
    {{"nemotron_h", "nemotron_h_nano_omni"}, "nemotron-3-nano"},
    {{"gemma3_text", "embeddinggemma"}, "embeddinggemma-300m"},
    {{"deepseekocr", "unlimited-ocr", "unlimited_ocr"}, "unlimited-ocr"},
    {{"raro_viderev", "raro_viderev_text"}, "muse-glimmer-30b"},
    {{"glm4_moe_lite"}, "glm4_moe_lite"},
    {{"diffusion_gemma"}, "diffusiongemma"},
};

}  // namespace

// Takes the repository from the folder names alone: "/h/models--org--tiny/snapshots/abc/" gives
// "org/tiny".
std::optional<std::string> hub_snapshot_repo_id(const fs::path& dir) {
  // Lexically only: the folder need not exist, and a trailing separator names the same folder.
  fs::path p = dir.lexically_normal();
  // After normalization "abc/" still has an empty last part; stepping to the parent yields "abc",
  // so the checks below see the commit folder.
  if (!p.has_filename()) p = p.parent_path();
  const fs::path snapshots = p.parent_path();
  if (p.filename().empty() || p.filename() == "." || p.filename() == ".." || snapshots.filename() != "snapshots") {
    return std::nullopt;
  }
  const std::string folder = snapshots.parent_path().filename().string();
  constexpr std::string_view kPrefix = "models--";
  if (!folder.starts_with(kPrefix)) return std::nullopt;
  // The hub allows "--" in neither part, so the first one separates them.
  const std::string_view rest = std::string_view(folder).substr(kPrefix.size());
  const size_t sep = rest.find("--");
  // Refuses a name without a separator, with an empty owner or with an empty model name.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
  return std::string(rest.substr(0, sep)) + "/" + std::string(rest.substr(sep + 2));
}

base::Result<std::string> select_model_id(const ServerArgs& args, const ServerPresetSpec* preset) {
  if (preset) return std::string(preset->model_id);
  if (std::string_view id = base::trim_unicode_white_space(args.model_id); !id.empty()) return std::string(id);
  bool native_tier =
      args.support_tier == sdk::SupportTier::MlxCertified || args.support_tier == sdk::SupportTier::MlxPreview;
  if (!native_tier && !args.mlx) return std::string("qwen3");
  // The order is that of resolve_mlx_model_artifacts_dir. A cache lookup has no place here,
  // because it needs a preset and a preset has already returned above.
  std::optional<fs::path> dir = args.mlx_model_artifacts_dir;
  if (!dir) dir = args.llama_model_path;
  if (!dir) {
    if (auto v = base::env_var("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR"); v && !v->empty()) dir = *v;
  }
  if (!dir) return std::string("qwen3");
  // Where the type table names no id, a hub snapshot (models--OWNER--NAME/snapshots/COMMIT) is
  // served under its repository id OWNER/NAME instead of failing the start (ARCHITECTURE.md,
  // platform stand-ins: the model id of a hub snapshot folder); any other directory fails.
  const auto cannot = [&]() -> base::Result<std::string> {
    if (std::optional<std::string> repo = hub_snapshot_repo_id(*dir)) return *repo;
    return base::err("could not infer --model-id from " + display(*dir) + "; pass --model-id explicitly");
  };
  // The marker files are tested before config.json and settle the id without it. A marker that
  // cannot be parsed is an error; one whose target is absent, not a string or blank gives the
  // general id below.
  if (regular_file_at(*dir / "zo_gemma4_assistant_mtp.json")) {
    ZO_TRY(base::json::Value marker, load_json(*dir / "zo_gemma4_assistant_mtp.json"));
    if (const auto* t = marker.find("target_model_id"); t && t->is_string()) {
      std::string_view target = base::trim_unicode_white_space(t->as_string());
      if (!target.empty()) return std::string(target) + "-assistant-mtp";
    }
    return std::string("gemma4-assistant-mtp");
  }
  if (regular_file_at(*dir / "zo_glm_mtp_manifest.json")) return std::string("glm4_moe_lite");
  if (!regular_file_at(*dir / "config.json")) return cannot();
  // A config.json that exists but cannot be read or parsed returns its own error and does not fall
  // back to the repository id.
  ZO_TRY(base::json::Value config, load_json(*dir / "config.json"));
  std::optional<std::string> type = config_model_type(config);
  if (!type) return cannot();
  const std::string label = normalize_model_label(display(*dir));
  for (const ModelIdRule& rule : kModelIdRules) {
    // The empty type has to be excluded: unused places in model_types are empty too, so it would
    // match the first row that has a spare one.
    if (type->empty() || std::find(rule.model_types.begin(), rule.model_types.end(), *type) == rule.model_types.end())
      continue;
    return rule.infer != nullptr ? rule.infer(label) : std::string(rule.id);
  }
  if (type->starts_with("qwen3")) return infer_qwen_model_id(label, *type);
  return cannot();
}

}  // namespace zo::server::config
