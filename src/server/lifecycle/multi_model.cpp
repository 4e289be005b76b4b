/*
 * Decides whether several models may stay loaded together by testing two separate pieces of
 * evidence against one constant table: the text of a model id and the numbers in a directory's
 * manifest. Ids are normalised and matched by label, manifests are bound from JSON and compared
 * field by field, and a load target passes only when both lead to the same row. The checks on
 * retained models reuse these steps, either on the ids alone or on ids and directories together.
 * No result is cached, so every directory check reads its manifest again.
 */
#include "server/lifecycle/multi_model.h"

#include <array>
#include <tuple>

#include "base/env.h"
#include "base/file.h"
#include "base/json_bind.h"
#include "base/text.h"

namespace zo::server::lifecycle {
namespace {

// The members are optional so that an absent value stays distinct from a stored 0:
// identity_matches counts a present 0 as mixture-of-experts data.
struct MultiModelMoeIdentity {
  std::optional<std::uint32_t> expert_count;
  std::optional<std::uint32_t> experts_per_token;
  std::optional<std::uint32_t> expert_intermediate_size;
};

// The part of the manifest that is compared with a TargetRow. A new member has an effect only once
// it is also listed in the RecordSpec below, given a column in TargetRow and tested in
// identity_matches.
struct MultiModelManifestIdentity {
  std::string model_family;
  std::uint32_t layer_count = 0;
  std::uint32_t hidden_size = 0;
  std::uint32_t intermediate_size = 0;
  std::uint32_t attention_head_count = 0;
  std::uint32_t attention_head_dim = 0;
  std::uint32_t kv_head_count = 0;
  std::uint32_t vocab_size = 0;
  std::optional<MultiModelMoeIdentity> moe;
};

}  // namespace
}  // namespace zo::server::lifecycle

// A template can be specialised only from a namespace that encloses it, so the lifecycle namespace
// is closed here and reopened after the two specialisations. Both must stand before the from_text
// call that uses them.
template <>
struct zo::base::json::RecordSpec<zo::server::lifecycle::MultiModelMoeIdentity> {
  using R = zo::server::lifecycle::MultiModelMoeIdentity;
  static constexpr std::string_view kName = "MultiModelMoeIdentity";
  static constexpr auto kFields = std::tuple{
      field("expert_count", &R::expert_count),
      field("experts_per_token", &R::experts_per_token),
      field("expert_intermediate_size", &R::expert_intermediate_size),
  };
};

template <>
struct zo::base::json::RecordSpec<zo::server::lifecycle::MultiModelManifestIdentity> {
  using R = zo::server::lifecycle::MultiModelManifestIdentity;
  static constexpr std::string_view kName = "MultiModelManifestIdentity";
  // Of the numbers, intermediate_size alone carries kDefault. Its initial value is 0, which is
  // also the value the Qwen36_35b row expects.
  static constexpr auto kFields = std::tuple{
      field("model_family", &R::model_family),
      field("layer_count", &R::layer_count),
      field("hidden_size", &R::hidden_size),
      field("intermediate_size", &R::intermediate_size, kDefault),
      field("attention_head_count", &R::attention_head_count),
      field("attention_head_dim", &R::attention_head_dim),
      field("kv_head_count", &R::kv_head_count),
      field("vocab_size", &R::vocab_size),
      field("moe", &R::moe),
  };
};

namespace zo::server::lifecycle {
namespace {

using state::error_response;
using state::ErrorReply;

// Written by hand rather than built from kTargets, so a change to the table needs the same change
// here. Both scope refusals quote it.
constexpr std::string_view kScopeText =
    "Qwen 3.5 9B, Qwen 3.6 35B/27B, Qwen3-Coder-Next, Gemma 4 12B/26B/31B, EmbeddingGemma 300M, and "
    "Qwen3-Embedding 0.6B/4B/8B";

// Rows are filled by position, and the ten numbers share one type, so two swapped values still
// compile and merely stop that model's manifest from matching.
struct TargetRow {
  MultiModelTarget target;
  std::array<std::string_view, 2> labels;  // an empty second label: none
  std::string_view name;
  // The manifest identity: family, layers, hidden, intermediate, heads, head dim, KV heads,
  // vocabulary, and the expert count, experts per token and expert intermediate size (all 0:
  // no mixture of experts).
  std::string_view family;
  std::uint32_t layers, hidden, intermediate, heads, head_dim, kv_heads, vocab;
  std::uint32_t experts, experts_per_token, expert_intermediate;
};

// Lookups by label and by identity both stop at the first matching row. Rows therefore need
// distinct identities, and no label may equal another row's label or extend it after a "-", or the
// later row could not be reached.
constexpr TargetRow kTargets[] = {
    {MultiModelTarget::Qwen35_9b,
     {"qwen3-5-9b", "qwen35-9b"},
     "qwen3.5-9b",
     "qwen3_5",
     32,
     4096,
     12288,
     16,
     256,
     4,
     248320,
     0,
     0,
     0},
    {MultiModelTarget::Qwen36_35b,
     {"qwen3-6-35b", "qwen36-35b"},
     "qwen3.6-35b",
     "qwen3_5",
     40,
     2048,
     0,
     16,
     256,
     2,
     248320,
     256,
     8,
     512},
    {MultiModelTarget::Qwen36_27b,
     {"qwen3-6-27b", "qwen36-27b"},
     "qwen3.6-27b",
     "qwen3_5",
     64,
     5120,
     17408,
     24,
     256,
     4,
     248320,
     0,
     0,
     0},
    {MultiModelTarget::Qwen3CoderNext,
     {"qwen3-coder-next", "qwen3-next-80b"},
     "qwen3-coder-next",
     "qwen3_next",
     48,
     2048,
     5120,
     16,
     256,
     2,
     151936,
     512,
     10,
     512},
    {MultiModelTarget::Gemma4_12b,
     {"gemma-4-12b", "gemma4-12b"},
     "gemma-4-12b",
     "gemma4",
     48,
     3840,
     15360,
     16,
     256,
     8,
     262144,
     0,
     0,
     0},
    {MultiModelTarget::Gemma4_26b,
     {"gemma-4-26b", "gemma4-26b"},
     "gemma-4-26b",
     "gemma4",
     30,
     2816,
     2112,
     16,
     256,
     8,
     262144,
     128,
     8,
     704},
    {MultiModelTarget::Gemma4_31b,
     {"gemma-4-31b", "gemma4-31b"},
     "gemma-4-31b",
     "gemma4",
     60,
     5376,
     21504,
     32,
     256,
     16,
     262144,
     0,
     0,
     0},
    {MultiModelTarget::EmbeddingGemma300m,
     {"embeddinggemma", "embedding-gemma"},
     "embeddinggemma-300m",
     "embeddinggemma",
     24,
     768,
     1152,
     3,
     256,
     1,
     262144,
     0,
     0,
     0},
    {MultiModelTarget::Qwen3Embedding0_6b,
     {"qwen3-embedding-0-6b", "qwen3-embedding-06b"},
     "qwen3-embedding-0.6b",
     "qwen3",
     28,
     1024,
     3072,
     16,
     128,
     8,
     151669,
     0,
     0,
     0},
    {MultiModelTarget::Qwen3Embedding4b,
     {"qwen3-embedding-4b", ""},
     "qwen3-embedding-4b",
     "qwen3",
     36,
     2560,
     9728,
     32,
     128,
     8,
     151665,
     0,
     0,
     0},
    {MultiModelTarget::Qwen3Embedding8b,
     {"qwen3-embedding-8b", ""},
     "qwen3-embedding-8b",
     "qwen3",
     36,
     4096,
     12288,
     32,
     128,
     8,
     151665,
     0,
     0,
     0},
};

// Exact match on every column with no tolerance: a directory whose vocabulary differs by one entry
// is not recognised.
bool identity_matches(const TargetRow& row, const MultiModelManifestIdentity& id) {
  if (id.model_family != row.family || id.layer_count != row.layers || id.hidden_size != row.hidden ||
      id.intermediate_size != row.intermediate || id.attention_head_count != row.heads ||
      id.attention_head_dim != row.head_dim || id.kv_head_count != row.kv_heads || id.vocab_size != row.vocab) {
    return false;
  }
  // A manifest may leave out the moe object or supply one with no values set; both count as dense.
  const bool no_moe =
      !id.moe || (!id.moe->expert_count && !id.moe->experts_per_token && !id.moe->expert_intermediate_size);
  if (row.experts == 0) return no_moe;
  // Comparing an empty optional with a number gives false, so a partly filled moe object never
  // matches a mixture-of-experts row.
  return id.moe && id.moe->expert_count == row.experts && id.moe->experts_per_token == row.experts_per_token &&
         id.moe->expert_intermediate_size == row.expert_intermediate;
}

ErrorReply multi_model_refusal(std::string code, std::string message) {
  return error_response(422, code, std::move(message));
}

}  // namespace

std::string_view target_name(MultiModelTarget target) {
  for (const TargetRow& row : kTargets) {
    if (row.target == target) return row.name;
  }
  // Reached only by an enumerator that has no row in kTargets; at present each one has a row.
  return "unknown";
}

std::optional<MultiModelTarget> multi_model_target_for_label(std::string_view key) {
  for (const TargetRow& row : kTargets) {
    for (std::string_view label : row.labels) {
      // An empty label would equal an empty key. The id "models/" leaves nothing after its slash,
      // and without this skip it would select Qwen3Embedding4b.
      if (label.empty()) continue;
      // The "-" after the label keeps matches on whole parts: "qwen3-5-9b-mlx-4bit" matches
      // "qwen3-5-9b", but "qwen3-5-9bit" does not. The size test comes first so that
      // key[label.size()] stays inside the key.
      if (key == label || (key.size() > label.size() && key.starts_with(label) && key[label.size()] == '-')) {
        return row.target;
      }
    }
  }
  return std::nullopt;
}

std::optional<MultiModelTarget> multi_model_target_key(std::string_view label) {
  // Only the last path part counts, so an owner or parent directory never influences the match.
  if (auto slash = label.find_last_of("/\\"); slash != std::string_view::npos) label.remove_prefix(slash + 1);
  std::string key;
  for (char c : base::ascii_lowercase(label)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // For "org/Qwen3.5-9B-MLX-4bit" the loop yields "qwen3-5-9b-mlx-4bit". Leading separators are
    // dropped because the key is still empty, runs collapse because a "-" is not added after
    // another, and a trailing one is removed below.
    if (alnum) {
      key += c;
    } else if (!key.empty() && key.back() != '-') {
      // Every other byte (separators, non-ASCII) joins the parts with one "-".
      key += '-';
    }
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  if (auto t = multi_model_target_for_label(key)) return t;
  // The full key is tried first, and the prefix is removed once only: "zo-qwen3.5-9b" becomes
  // "zo-qwen3-5-9b" and matches on "qwen3-5-9b".
  if (key.starts_with("zo-")) return multi_model_target_for_label(std::string_view(key).substr(3));
  return std::nullopt;
}

base::Result<void, ErrorReply> validate_multi_model_target(std::string_view model_id,
                                                           const std::filesystem::path& dir) {
  // An id without a target is not refused yet. The manifest is read first, so an unreadable file
  // is reported as "invalid_request" whatever the id, and a scope refusal can name what the
  // directory holds.
  const std::optional<MultiModelTarget> wanted = multi_model_target_key(model_id);
  const std::filesystem::path manifest = dir / "model-manifest.json";
  auto text = base::read_file(manifest);
  if (!text.ok()) {
    return base::err(
        multi_model_refusal("invalid_request", "cannot read " + manifest.string() + ": " + text.error().message));
  }
  auto identity = base::json::from_text<MultiModelManifestIdentity>(*text);
  if (!identity.ok()) {
    return base::err(multi_model_refusal(
        "invalid_request", "cannot parse " + manifest.string() + ": " + identity.error().error().to_string()));
  }
  std::optional<MultiModelTarget> found;
  for (const TargetRow& row : kTargets) {
    if (identity_matches(row, *identity)) {
      found = row.target;
      break;
    }
  }
  // Both must be present before they are compared: two empty optionals compare equal, which would
  // let an unknown id with an unknown directory through.
  if (wanted && found && *wanted == *found) return {};
  return base::err(multi_model_refusal(
      "unsupported_model", "multi-model loading is limited to " + std::string(kScopeText) +
                               "; requested model_id=" + std::string(model_id) +
                               ", inferred_artifact_model=" + std::string(found ? target_name(*found) : "unknown")));
}

// Looks at names only and touches no file. An empty list succeeds.
base::Result<void, ErrorReply> validate_retained_multi_model_ids(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (!multi_model_target_key(id)) {
      return base::err(
          multi_model_refusal("unsupported_model", "multi-model loading is limited to " + std::string(kScopeText) +
                                                       "; retained model_id=" + id + " is outside that scope"));
    }
  }
  return {};
}

// Stops at the first model that fails. A mismatch comes back in validate_multi_model_target's
// wording, so there the retained model's id appears as "requested model_id".
base::Result<void, ErrorReply> validate_retained_multi_model_artifacts(const std::vector<state::LiveState>& models) {
  for (const state::LiveState& live : models) {
    // The session configuration is tested before its directory because both are optional, and the
    // call below dereferences both.
    if (!live.session_config || !live.session_config->mlx_model_artifacts_dir) {
      return base::err(multi_model_refusal(
          "unsupported_model", "retained model " + *live.model_id + " has no native MLX artifact identity"));
    }
    ZO_RETURN_IF_ERROR(validate_multi_model_target(*live.model_id, *live.session_config->mlx_model_artifacts_dir));
  }
  return {};
}

bool multi_model_prefill_isolation_enabled() {
  std::optional<std::string> v = base::env_var_now("ZO_SERVER_MULTI_MODEL_PREFILL_ISOLATION");
  if (!v) return true;
  // Follows the same steps as preflight_enabled in preflight.cpp, so both switches accept the same
  // spellings; " OFF " turns either one off.
  std::string t = base::ascii_lowercase(base::trim_unicode_white_space(*v));
  return !(t == "0" || t == "false" || t == "off");
}

}  // namespace zo::server::lifecycle
