/*
 * Answers questions about known model packs by scanning two constant tables, one of alias rows and
 * one of pinned revisions. A lookup first passes the Qwen 3.8 refusal, then compares normalised
 * keys row by row. The row's repository id then leads to its pin, from which revision and
 * certification are read, and the JSON payload joins both tables.
 */
#include "cli/profiles.h"

#include "base/text.h"
#include "core/manifest/architecture_registry.h"

namespace zo::cli {
namespace {

// The result points into the pin table itself, not into the span, so it outlives the loop. Null
// means the id has no pin.
const ProfilePin* find_pin(std::string_view repo_id) {
  for (const ProfilePin& pin : profile_pins()) {
    if (pin.repo_id == repo_id) return &pin;
  }
  return nullptr;
}

}  // namespace

std::string normalize_alias(std::string_view text) {
  std::string out = base::ascii_lowercase(base::trim_unicode_white_space(text));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::optional<ModelProfile> profile_for_model(std::string_view model) {
  // The refusal comes before the scan, so a retired name yields nothing even if a row carries it.
  if (qwen38_target_error(model)) return std::nullopt;
  std::string key = normalize_alias(model);
  for (const ModelProfile& row : model_profiles()) {
    // Both sides are normalised, so a table entry may hold capitals or underscores and still
    // match.
    if (normalize_alias(row.alias) == key) return row;
    for (const std::string& alias : row.aliases) {
      if (normalize_alias(alias) == key) return row;
    }
  }
  return std::nullopt;
}

std::optional<std::string> profile_revision(std::string_view repo_id) {
  if (const ProfilePin* pin = find_pin(repo_id)) return std::string(pin->revision);
  return std::nullopt;
}

std::optional<std::string> profile_certification(std::string_view repo_id) {
  // No pin and an uncertified pin give the same empty result.
  if (const ProfilePin* pin = find_pin(repo_id); pin && pin->certified) return std::string("candidate");
  return std::nullopt;
}

base::json::Value model_profile_payload(const ModelProfile& profile) {
  using base::json::Value;
  Value aliases = Value::array();
  for (const std::string& a : profile.aliases) aliases.push_back(a);
  Value out = Value::object();
  out.set("aliases", std::move(aliases));
  out.set("certification", base::json::or_null(profile_certification(profile.repo_id)));
  // Both conditions must hold: gemma4-12b lives under mlx-community, so it reports false.
  out.set("downloadable", profile.download_managed && profile.repo_id.starts_with("Quorvane/"));
  out.set("kind", "supported_alias");
  out.set("label", profile.alias);
  out.set("preset", base::json::or_null(profile.preset));
  out.set("repo_id", profile.repo_id);
  out.set("revision", base::json::or_null(profile_revision(profile.repo_id)));
  return out;
}

int support_tier_for_family(std::string_view family) { return core::support_tier_for_family(family); }

std::string_view support_tier_name(int tier) {
  // The range check precedes the narrowing cast; without it 256 would wrap to 0 and take that
  // tier's label.
  std::string_view label = tier >= 0 && tier <= 255 ? core::support_tier_label(static_cast<std::uint8_t>(tier)) : "";
  return label.empty() ? "compatible" : label;
}

std::optional<std::string> qwen38_target_error(std::string_view target) {
  // Only the part before '@' is judged, so "qwen3.8-27b:zoq@x-4bit" is not refused for its
  // revision. Without an '@' the whole text is kept.
  std::string key = base::ascii_lowercase(target.substr(0, target.find('@')));
  if (!base::contains(key, "qwen3.8-27b") && !base::contains(key, "qwen38-27b") &&
      !base::contains(key, "qwen3.8-flash-next")) {
    return std::nullopt;
  }
  // Tested before the retired markers, so "qwen3.8-27b-4bit-mxfp8" gets the pending text.
  if (base::contains(key, "mxfp8")) {
    return std::string("Qwen 3.8 ZoQ MXFP8 MTP pack admission is pending; use pinned MXFP4 MTP");
  }
  bool retired = false;
  for (std::string_view marker : {"-2bit", "-4bit", "-6bit", "-8bit", "mxfp4-base"}) {
    if (base::contains(key, marker)) retired = true;
  }
  if (key.starts_with("quorvane/") && !key.ends_with("-mxfp4-mtp")) retired = true;
  if (retired) {
    return std::string(
        "Qwen 3.8 affine and non-MTP packs are retired; use qwen3.8-27b:zoq or "
        "qwen3.8-flash-next:mxfp4 (MLX ZoQ MXFP4 MTP)");
  }
  return std::nullopt;
}

}  // namespace zo::cli
