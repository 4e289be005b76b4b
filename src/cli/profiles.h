// The model packs `zo-engine` knows by name, their pinned hub revisions and certification,
// the support tier of each model family, and the refusal of retired Qwen 3.8 targets.
//
//   if (auto p = profile_for_model(" Gemma_4_12B ")) ...   // the gemma4-12b row
//   profile_revision("Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP")  // 40 hex digits
//
// All tables are constant data; lookups are linear scans (93 rows) and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zo::cli {

struct ModelProfile {
  std::optional<std::uint64_t> approx_bytes;
  std::string alias;
  std::string repo_id;
  std::vector<std::string> aliases;
  std::optional<std::string> preset;
  bool download_managed = true;
};

// Every row, in table order.
const std::vector<ModelProfile>& model_profiles();

// Trimmed (Unicode white space), ASCII letters lowered, '_' turned into '-'.
std::string normalize_alias(std::string_view text);

// The first row whose alias or one of whose aliases equals the normalised `model`; none for
// a retired Qwen 3.8 target.
std::optional<ModelProfile> profile_for_model(std::string_view model);

// Exact, case-sensitive lookups by repository id.
std::optional<std::string> profile_revision(std::string_view repo_id);
std::optional<std::string> profile_certification(std::string_view repo_id);

// {"aliases", "certification", "downloadable", "kind": "supported_alias", "label", "preset",
//  "repo_id", "revision"}.
base::json::Value model_profile_payload(const ModelProfile& profile);

// 0 certified, 1 compatible (also for unknown families), 2 experimental; exact comparison.
int support_tier_for_family(std::string_view family);
std::string_view support_tier_name(int tier);

// The refusal text for a retired or not yet admitted Qwen 3.8 target, or none.
std::optional<std::string> qwen38_target_error(std::string_view target);

// Pinned commit of a repository id and whether it carries the "candidate" mark.
struct ProfilePin {
  std::string_view repo_id;
  std::string_view revision;
  bool certified;
};
std::span<const ProfilePin> profile_pins();

}  // namespace zo::cli
