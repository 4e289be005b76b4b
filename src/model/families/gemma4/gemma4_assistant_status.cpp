/*
 * Decides at model load whether a Gemma 4 target can draft with its paired assistant. The checks
 * run in a fixed order and the first that fails returns its reason: the target's family trait, the
 * switches, the pairing file, then the assistant's config.json and the two tokenizers. Failures
 * before the pairing file is parsed go through `unconfigured`, later ones through `refused`, so
 * the flags tell "no pairing" from "a broken pairing". The helpers report absence as nullopt, and
 * the loader turns that into a reason code. A status carries a config and a nonzero depth only
 * after the last check.
 */
#include "model/families/gemma4/gemma4_assistant_status.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "model/fastpath/parse.h"

namespace zo::model {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

using Reason = Gemma4AssistantDisableReason;

// Lower-case names without an owner prefix. The pair check lower-cases an id and cuts it to its
// last segment before comparing, so an entry with a capital or a slash could not match.
constexpr std::array<std::string_view, 5> kKnownTargets = {"gemma-4-e2b-it", "gemma-4-e4b-it", "gemma-4-12b-it",
                                                           "gemma-4-26b-a4b-it", "gemma-4-31b-it"};

// Leaves every other field at its default: no config, depth 0 and all flags false.
Gemma4AssistantMtpStatus unconfigured(Reason r) {
  Gemma4AssistantMtpStatus s;
  s.disable_reason = r;
  return s;
}

// From the parse of the pairing file on, every failure marks the drafter configured and failed.
Gemma4AssistantMtpStatus refused(Reason r) {
  // Starts from the unconfigured status, so a refused pairing also has no config and depth 0.
  Gemma4AssistantMtpStatus s = unconfigured(r);
  s.configured = true;
  s.attach_failed = true;
  return s;
}

// The key's string when it is one and not blank after trimming (the untrimmed text).
std::optional<std::string> required_str(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Trimming serves the blank test alone: " \t" counts as missing, while "  google/x" comes back
  // with its blanks.
  if (v == nullptr || !v->is_string() || base::trim_unicode_white_space(v->as_string()).empty()) return std::nullopt;
  return v->as_string();
}

// An unreadable file and malformed JSON both give nullopt, so the caller cannot tell them apart
// and reports one code for both.
std::optional<json::Value> read_json_file(const fs::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok()) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// The key's value at the top level when it is of the wanted kind, else inside "text_config".
template <typename Pred>
const json::Value* at_either_level(const json::Value& config, std::string_view key, Pred is_kind) {
  // A top-level value of the wrong kind does not end the search, but one of the right kind does,
  // even when it is false or 0. A top-level `false` therefore wins over a `true` in "text_config".
  // The pointer returned points into `config`, which must outlive it.
  if (const json::Value* v = config.find(key); v != nullptr && is_kind(*v)) return v;
  const json::Value* text = config.find("text_config");
  if (text == nullptr || !text->is_object()) return nullptr;
  const json::Value* v = text->find(key);
  return v != nullptr && is_kind(*v) ? v : nullptr;
}

// A number that is not an unsigned integer is treated like an absent key.
std::optional<std::uint64_t> assistant_config_usize(const json::Value& config, std::string_view key) {
  const json::Value* v = at_either_level(config, key, [](const json::Value& x) { return x.is_u64(); });
  return v ? v->as_u64() : std::nullopt;
}

std::optional<bool> assistant_config_bool(const json::Value& config, std::string_view key) {
  const json::Value* v = at_either_level(config, key, [](const json::Value& x) { return x.is_bool(); });
  return v ? std::optional<bool>(v->as_bool()) : std::nullopt;
}

std::optional<std::uint64_t> assistant_config_vocab_size(const json::Value& config, std::string_view key) {
  return assistant_config_usize(config, key);
}

std::optional<std::string> assistant_config_model_type(const json::Value& config) {
  const json::Value* v = at_either_level(config, "model_type", [](const json::Value& x) { return x.is_string(); });
  return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

// Every assistant layer reads the target's keys and values; per-layer inputs, experts and the
// double-wide feed-forward belong to targets only.
bool validate_assistant_architecture(const json::Value& config, std::uint64_t layers) {
  // The layer count is wrapped in an optional so that an absent "num_kv_shared_layers" compares
  // unequal and is refused. With 2 layers, a value of 2 passes, while 1 or no value fails.
  if (assistant_config_usize(config, "num_kv_shared_layers") != std::optional<std::uint64_t>(layers)) return false;
  // These keys may be left out: absent counts as 0 here, and as false for the two switches below.
  for (std::string_view key : {"hidden_size_per_layer_input", "vocab_size_per_layer_input"}) {
    if (assistant_config_usize(config, key).value_or(0) != 0) return false;
  }
  for (std::string_view key : {"enable_moe_block", "use_double_wide_mlp"}) {
    if (assistant_config_bool(config, key).value_or(false)) return false;
  }
  return true;
}

bool validate_tokenizer_compatibility(const fs::path& target_dir, const fs::path& assistant_dir) {
  auto a = base::read_file((target_dir / "tokenizer.json").string());
  auto b = base::read_file((assistant_dir / "tokenizer.json").string());
  return a.ok() && b.ok() && *a == *b;
}

std::optional<fs::path> resolve_assistant_path(const fs::path& model_dir, const std::string& given) {
  // A relative path starts at the target's model directory, not at the process's working
  // directory.
  const fs::path joined = given.starts_with("/") ? fs::path(given) : model_dir / given;
  std::error_code ec;
  // The error_code overloads keep a bad path from throwing. `canonical` needs the path to exist,
  // so a missing directory ends here as nullopt.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec || !fs::exists(canonical / "config.json", ec) || ec) return std::nullopt;
  return canonical;
}

// "exact" requires a known pair, "compatible" none; anything else is invalid.
std::optional<bool> parse_pairing_exact_required(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  if (v.as_string() == "exact") return true;
  if (v.as_string() == "compatible") return false;
  return std::nullopt;
}

std::string_view last_segment(std::string_view id) {
  // An id without a slash is its own last segment; "google/gemma-4-12b-it" gives "gemma-4-12b-it".
  // The result is a view into the caller's text.
  const std::size_t slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

}  // namespace

Gemma4AssistantSwitches Gemma4AssistantSwitches::parse(std::optional<std::string> enabled,
                                                       std::optional<std::string> exact_pair,
                                                       std::optional<std::string> max_depth,
                                                       std::optional<std::string> debug) {
  Gemma4AssistantSwitches s;
  if (enabled) s.enabled = fastpath::parse_bool_value(*enabled);
  if (exact_pair) s.require_exact_pair = fastpath::parse_bool_value(*exact_pair);
  if (max_depth) {
    const std::optional<std::uint32_t> cap = fastpath::parse_u32_digits(*max_depth);
    // A cap of 0 has to be dropped here: the loader applies the cap after raising the depth to at
    // least 1, so a stored 0 would give a validated pairing with depth 0.
    if (cap && *cap != 0) s.max_depth_cap = *cap;
  }
  if (debug) s.debug = fastpath::parse_bool_value(*debug);
  return s;
}

const Gemma4AssistantSwitches& Gemma4AssistantSwitches::from_env() {
  // Initialised on the first call, so later changes to the environment have no effect in this
  // process. Callers that need other values pass their own switches to the loader.
  static const Gemma4AssistantSwitches s = parse(
      base::env_var("ZO_MLX_GEMMA4_ASSISTANT_MTP"), base::env_var("ZO_MLX_GEMMA4_ASSISTANT_MTP_REQUIRE_EXACT_PAIR"),
      base::env_var("ZO_MLX_GEMMA4_ASSISTANT_MTP_MAX_DEPTH"), base::env_var("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEBUG"));
  return s;
}

bool is_known_gemma4_assistant_pair(std::string_view assistant_id, std::string_view target_id) {
  // Blanks are not trimmed, but those before an owner prefix go away with it: "
  // google/gemma-4-12b-it" is known, "  gemma-4-12b-it" is not.
  const std::string target = base::ascii_lowercase(last_segment(target_id));
  const std::string assistant = base::ascii_lowercase(last_segment(assistant_id));
  return std::find(kKnownTargets.begin(), kKnownTargets.end(), target) != kKnownTargets.end() &&
         assistant == target + "-assistant";
}

Gemma4AssistantMtpStatus load_gemma4_assistant_mtp_status(const fs::path& model_dir,
                                                          const core::NativeModelManifest& target,
                                                          const core::FamilyTraits& target_traits) {
  return load_gemma4_assistant_mtp_status(model_dir, target, target_traits, Gemma4AssistantSwitches::from_env());
}

Gemma4AssistantMtpStatus load_gemma4_assistant_mtp_status(const fs::path& model_dir,
                                                          const core::NativeModelManifest& target,
                                                          const core::FamilyTraits& target_traits,
                                                          const Gemma4AssistantSwitches& switches) {
  // The target must be "gemma4" or "gemma4_unified": exactly the two registry rows that carry
  // this trait, looked up by the manifest's family name as written. Generic code reads the
  // family's capability rather than comparing family names.
  if (!target_traits.assistant_draft_target) {
    // Tested before the switch, so a target of another family reports this code even when the
    // drafter is switched off.
    return unconfigured(Reason::kNotGemma4Target);
  }
  // Returns before any file is read.
  if (!switches.enabled) return unconfigured(Reason::kDisabledBySwitch);
  auto bytes = base::read_file((model_dir / kGemma4AssistantSidecarName).string());
  // Any read failure counts as a missing file, the ordinary state of a target without an
  // assistant, and so is not marked as failed.
  if (!bytes.ok()) return unconfigured(Reason::kSidecarMissing);
  auto parsed = json::parse(*bytes);
  if (!parsed.ok()) return refused(Reason::kInvalidSidecar);
  // Refers into `parsed`, as do the pointers found below, so `parsed` has to stay in scope.
  const json::Value& sidecar = *parsed;

  // The pairing file.
  if (!sidecar.is_object() || sidecar.size() == 0) return refused(Reason::kInvalidSidecar);
  const json::Value* schema = sidecar.find("schema_version");
  const json::Value* backend = sidecar.find("backend");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != "zo.gemma4_assistant_mtp.v1" ||
      backend == nullptr || !backend->is_string() || backend->as_string() != "gemma4_assistant") {
    return refused(Reason::kInvalidSidecar);
  }
  const std::optional<std::string> target_id = required_str(sidecar, "target_model_id");
  const std::optional<std::string> assistant_id = required_str(sidecar, "assistant_model_id");
  const std::optional<std::string> assistant_path = required_str(sidecar, "assistant_path");
  if (!target_id || !assistant_id || !assistant_path) return refused(Reason::kInvalidSidecar);
  // The switch is just the default. A "pairing" value in the file overrides it both ways: "exact"
  // demands a known pair with the switch off, and "compatible" lifts the demand with it on.
  bool exact_required = switches.require_exact_pair;
  if (const json::Value* pairing = sidecar.find("pairing")) {
    const std::optional<bool> exact = parse_pairing_exact_required(*pairing);
    if (!exact) return refused(Reason::kInvalidSidecar);
    exact_required = *exact;
  }
  if (exact_required && !is_known_gemma4_assistant_pair(*assistant_id, *target_id)) {
    return refused(Reason::kUnknownPair);
  }
  std::uint64_t requested = 1;
  if (const json::Value* d = sidecar.find("max_depth"); d != nullptr && d->is_u64()) requested = *d->as_u64();
  // The floor comes first and the cap second. With a cap of 2, a requested 0 gives 1 and 7 gives
  // 2; with a cap of 3, 7 gives 3. Since the cap is 32 bits wide, the result fits the narrowing
  // cast further down.
  const std::uint64_t depth = std::min<std::uint64_t>(std::max<std::uint64_t>(requested, 1), switches.max_depth_cap);

  // The assistant's config.json.
  const std::optional<fs::path> dir = resolve_assistant_path(model_dir, *assistant_path);
  if (!dir) return refused(Reason::kInvalidSidecar);
  const std::optional<json::Value> config = read_json_file(*dir / "config.json");
  if (!config) return refused(Reason::kInvalidSidecar);
  const std::optional<std::string> model_type = assistant_config_model_type(*config);
  if (!model_type) return refused(Reason::kInvalidSidecar);
  // A model type that is present but different has its own code; an absent one was refused above
  // as invalid.
  if (*model_type != "gemma4_assistant") return refused(Reason::kNotAssistantModel);
  const std::optional<std::uint64_t> vocab = assistant_config_vocab_size(*config, "vocab_size");
  if (!vocab) return refused(Reason::kInvalidSidecar);
  if (*vocab != target.vocab_size) return refused(Reason::kVocabMismatch);
  const std::optional<std::uint64_t> hidden = assistant_config_usize(*config, "hidden_size");
  if (!hidden) return refused(Reason::kInvalidSidecar);
  // Looked up at the top level alone, unlike the other config values: a width given just in
  // "text_config" is refused as invalid.
  const json::Value* backbone = config->find("backbone_hidden_size");
  if (backbone == nullptr || !backbone->is_u64()) return refused(Reason::kInvalidSidecar);
  if (*backbone->as_u64() != target.hidden_size) return refused(Reason::kArchitectureMismatch);
  const std::optional<std::uint64_t> layers = assistant_config_usize(*config, "num_hidden_layers");
  if (!layers) return refused(Reason::kInvalidSidecar);
  if (!validate_assistant_architecture(*config, *layers)) return refused(Reason::kArchitectureMismatch);
  // Coming last, this reads the two tokenizer files in full just for a pairing that passed the
  // other checks.
  if (!validate_tokenizer_compatibility(model_dir, *dir)) return refused(Reason::kTokenizerMismatch);

  // `disable_reason` keeps its default kNone, and `enabled` stays false until the runner has
  // attached the assistant.
  Gemma4AssistantMtpStatus s;
  Gemma4AssistantMtpConfig& c = s.config.emplace();
  c.target_model_id = *target_id;
  c.assistant_model_id = *assistant_id;
  c.assistant_path = *dir;
  c.max_depth = static_cast<std::uint32_t>(depth);
  c.hidden_size = *hidden;
  c.backbone_hidden_size = *backbone->as_u64();
  c.num_hidden_layers = *layers;
  // True here also means that the pair matched, because an unknown pair under the exact rule has
  // already returned.
  c.exact_pair = exact_required;
  s.depth = c.max_depth;
  s.configured = true;
  s.validated = true;
  return s;
}

}  // namespace zo::model
