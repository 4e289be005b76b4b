/*
 * Tests the pairing check from files on disk to status, then the step telemetry built from drafter
 * and MoE facts. `Fixture` holds a passing pairing in memory; a test edits it, and `status()`
 * writes the files and runs the loader on them. Most tests walk a table of cases and name the case
 * in the failure message. Since edits reach the disk when `status()` runs, they have to come
 * before that call.
 */
#include "model/families/gemma4/gemma4_assistant_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/temp_dir.h"
#include "core/manifest/architecture_registry.h"
#include "model/families/gemma4/gemma4_assistant_attach.h"
#include "model/families/gemma4/gemma4_step_telemetry.h"

namespace zo::model {
namespace {

namespace json = base::json;
using Reason = Gemma4AssistantDisableReason;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// loader can read it at once. Binary mode keeps the bytes as given, which the tokenizer comparison
// depends on.
void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A target directory with a pairing file and an assistant directory beside it that pass every
// check; each case edits one of the three documents (or the files) before the status is read.
struct Fixture {
  base::TempDir dir{"zo-assistant-status"};
  json::Value sidecar = json::Value::object();
  json::Value config = json::Value::object();
  core::NativeModelManifest target;
  // Equal by default; a case changes one of them to get a mismatch.
  std::string target_tokenizer = "{\"model\":{}}", assistant_tokenizer = "{\"model\":{}}";
  // False leaves out the pairing file while the assistant's files are still written.
  bool write_sidecar = true;

  // Several values have to agree for the pairing to pass: both vocabularies are 1152, the backbone
  // width equals the target's 64, and the shared-KV count equals the 2 layers. "pairing" and
  // "max_depth" are left unset, so the exact rule comes from the switches and the depth is 1.
  Fixture() {
    sidecar.set("schema_version", "zo.gemma4_assistant_mtp.v1");
    sidecar.set("backend", "gemma4_assistant");
    sidecar.set("target_model_id", "google/gemma-4-12b-it");
    sidecar.set("assistant_model_id", "google/gemma-4-12b-it-assistant");
    sidecar.set("assistant_path", "assistant");
    config.set("model_type", "gemma4_assistant");
    config.set("vocab_size", 1152);
    // Differs from the backbone width of 64, so a mix-up of the two widths would show in the
    // configuration test.
    config.set("hidden_size", 32);
    config.set("backbone_hidden_size", 64);
    config.set("num_hidden_layers", 2);
    config.set("num_kv_shared_layers", 2);
    target.model_family = "gemma4";
    target.hidden_size = 64;
    target.vocab_size = 1152;
  }

  // The default argument is a plain switches value, not the one from the environment, so variables
  // set on the test machine do not change the outcome.
  Gemma4AssistantMtpStatus status(const Gemma4AssistantSwitches& switches = {}) {
    std::filesystem::create_directories(dir / "target");
    // The assistant lies inside the target directory, where the relative "assistant_path" of the
    // pairing file leads.
    std::filesystem::create_directories(dir / "target" / "assistant");
    if (write_sidecar) write_text(dir / "target" / kGemma4AssistantSidecarName, json::write(sidecar));
    write_text(dir / "target" / "assistant" / "config.json", json::write(config));
    write_text(dir / "target" / "tokenizer.json", target_tokenizer);
    write_text(dir / "target" / "assistant" / "tokenizer.json", assistant_tokenizer);
    // The traits are looked up from the family name at this point, so a case that edits
    // `model_family` changes the trait the loader sees.
    return load_gemma4_assistant_mtp_status(dir / "target", target, core::family_traits(target.model_family), switches);
  }
};

// Builds an object with a single key, used as a "text_config" that holds just the value under
// test.
json::Value nested(const char* key, json::Value v) {
  json::Value o = json::Value::object();
  o.set(key, std::move(v));
  return o;
}

// Every refusal of the pairing check, in the order the checks run, with its code and flags.
TEST(Gemma4AssistantStatus, RefusalTable) {
  struct Case {
    const char* name;
    // Applied to a fresh fixture that would otherwise pass, so the edit alone accounts for the
    // reason.
    std::function<void(Fixture&)> edit;
    Reason reason;
  };
  const std::vector<Case> cases = {
      {"valid pairing", [](Fixture&) {}, Reason::kNone},
      {"gemma4_vl target", [](Fixture& f) { f.target.model_family = "gemma4_vl"; }, Reason::kNotGemma4Target},
      {"llama target", [](Fixture& f) { f.target.model_family = "llama3"; }, Reason::kNotGemma4Target},
      {"gemma4_unified target", [](Fixture& f) { f.target.model_family = "gemma4_unified"; }, Reason::kNone},
      {"no pairing file", [](Fixture& f) { f.write_sidecar = false; }, Reason::kSidecarMissing},
      {"not an object", [](Fixture& f) { f.sidecar = json::Value::array(); }, Reason::kInvalidSidecar},
      {"schema with a leading blank",
       [](Fixture& f) { f.sidecar.set("schema_version", " zo.gemma4_assistant_mtp.v1"); }, Reason::kInvalidSidecar},
      {"other backend", [](Fixture& f) { f.sidecar.set("backend", "mlx"); }, Reason::kInvalidSidecar},
      {"blank target id", [](Fixture& f) { f.sidecar.set("target_model_id", " \t"); }, Reason::kInvalidSidecar},
      {"missing assistant path", [](Fixture& f) { f.sidecar.erase("assistant_path"); }, Reason::kInvalidSidecar},
      {"target id with leading blanks", [](Fixture& f) { f.sidecar.set("target_model_id", "  google/gemma-4-12b-it"); },
       Reason::kNone},
      {"pairing Exact", [](Fixture& f) { f.sidecar.set("pairing", "Exact"); }, Reason::kInvalidSidecar},
      {"pairing of another type", [](Fixture& f) { f.sidecar.set("pairing", true); }, Reason::kInvalidSidecar},
      {"unknown pair", [](Fixture& f) { f.sidecar.set("assistant_model_id", "gemma-4-e4b-it-assistant"); },
       Reason::kUnknownPair},
      {"unknown pair, compatible",
       [](Fixture& f) {
         f.sidecar.set("assistant_model_id", "gemma-4-e4b-it-assistant");
         // Same ids as in the row above, which is refused. "compatible" overrides the exact-pair
         // switch, on by default, so the ids are no longer compared with the known pairs.
         f.sidecar.set("pairing", "compatible");
       },
       Reason::kNone},
      {"assistant path missing on disk", [](Fixture& f) { f.sidecar.set("assistant_path", "elsewhere"); },
       Reason::kInvalidSidecar},
      {"model type only in text_config",
       [](Fixture& f) {
         // Removed from the top level first, since a string there would be taken before
         // "text_config" is looked at.
         f.config.erase("model_type");
         f.config.set("text_config", nested("model_type", json::Value("gemma4_assistant")));
       },
       Reason::kNone},
      {"no model type", [](Fixture& f) { f.config.erase("model_type"); }, Reason::kInvalidSidecar},
      {"not an assistant", [](Fixture& f) { f.config.set("model_type", "gemma4"); }, Reason::kNotAssistantModel},
      {"no vocabulary", [](Fixture& f) { f.config.erase("vocab_size"); }, Reason::kInvalidSidecar},
      {"other vocabulary", [](Fixture& f) { f.config.set("vocab_size", 1153); }, Reason::kVocabMismatch},
      {"no hidden size", [](Fixture& f) { f.config.erase("hidden_size"); }, Reason::kInvalidSidecar},
      {"backbone only in text_config",
       [](Fixture& f) {
         // The counterpart of the model-type row: the backbone width is not searched for in
         // "text_config", so the right value there does not help.
         f.config.erase("backbone_hidden_size");
         f.config.set("text_config", nested("backbone_hidden_size", json::Value(64)));
       },
       Reason::kInvalidSidecar},
      {"other backbone width", [](Fixture& f) { f.config.set("backbone_hidden_size", 128); },
       Reason::kArchitectureMismatch},
      {"no layer count", [](Fixture& f) { f.config.erase("num_hidden_layers"); }, Reason::kInvalidSidecar},
      {"a layer with its own KV", [](Fixture& f) { f.config.set("num_kv_shared_layers", 1); },
       Reason::kArchitectureMismatch},
      {"per-layer inputs", [](Fixture& f) { f.config.set("hidden_size_per_layer_input", 256); },
       Reason::kArchitectureMismatch},
      {"experts", [](Fixture& f) { f.config.set("enable_moe_block", true); }, Reason::kArchitectureMismatch},
      {"top-level false decides over text_config true",
       [](Fixture& f) {
         // The top-level false is of the wanted kind and ends the lookup, so the nested true is
         // not reached. Without this line the config would be refused as one with experts.
         f.config.set("enable_moe_block", false);
         f.config.set("text_config", nested("enable_moe_block", json::Value(true)));
       },
       Reason::kNone},
      {"double-wide feed-forward", [](Fixture& f) { f.config.set("use_double_wide_mlp", true); },
       Reason::kArchitectureMismatch},
      {"tokenizers differ in white space", [](Fixture& f) { f.assistant_tokenizer = "{\"model\": {}}"; },
       Reason::kTokenizerMismatch},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.edit(f);
    const Gemma4AssistantMtpStatus s = f.status();
    EXPECT_EQ(s.disable_reason, c.reason) << c.name;
    // These reasons come from before the file is parsed and leave the status unconfigured. The
    // disabling switch does so too, but no row here uses it; a later test covers it.
    const bool before_parse = c.reason == Reason::kNotGemma4Target || c.reason == Reason::kSidecarMissing;
    const bool ok = c.reason == Reason::kNone;
    EXPECT_EQ(s.configured, !before_parse) << c.name;
    EXPECT_EQ(s.validated, ok) << c.name;
    // False even for a valid pairing, because the loader validates and leaves attaching to the
    // runner.
    EXPECT_FALSE(s.enabled) << c.name;
    EXPECT_EQ(s.attach_failed, !ok && !before_parse) << c.name;
    EXPECT_EQ(s.config.has_value(), ok) << c.name;
    // The pairing file sets no "max_depth", so a valid pairing gets the default of 1, below the
    // cap of 2.
    EXPECT_EQ(s.depth, ok ? 1u : 0u) << c.name;
  }
}

// What the runner attaches for a model whose weights carry no pairing: a model of another
// family reports code 1 however its family loaded it; a Gemma 4 target read by the common
// loader reads its pairing file; one its family loaded whole has none.
TEST(Gemma4AssistantStatus, PairingOfAModelWithoutAStoredStatus) {
  Fixture f;
  (void)f.status();  // writes a passing pairing file beside the target
  core::NativeModelArtifacts art;
  art.root_dir = f.dir / "target";
  // The manifest is that of a Gemma 4 target in every row, so the differing results come from the
  // traits and the `loaded_whole` flag.
  art.manifest = f.target;
  const ModelWeights weights;
  core::FamilyTraits other;
  other.assistant_draft_target = false;
  core::FamilyTraits gemma;
  gemma.assistant_draft_target = true;
  struct Case {
    const char* name;
    const core::FamilyTraits* traits;
    bool loaded_whole;
    // nullopt expects no status at all, which differs from kNone, a status that passed.
    std::optional<Reason> want;  // none: no status
  };
  const std::vector<Case> cases = {
      {"other family, common loader", &other, false, Reason::kNotGemma4Target},
      {"other family, loaded whole", &other, true, Reason::kNotGemma4Target},
      {"gemma 4 target, common loader", &gemma, false, Reason::kNone},
      {"gemma 4 target, loaded whole", &gemma, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Gemma4AssistantMtpStatus> got =
        gemma4_assistant_pairing(weights, art, *c.traits, c.loaded_whole);
    // Fatal on purpose of what follows: once both sides agree on having a value, `*c.want` below
    // can be read whenever `got` holds one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->disable_reason, *c.want) << c.name;
    EXPECT_EQ(got->validated, *c.want == Reason::kNone) << c.name;
    EXPECT_FALSE(got->enabled) << c.name;
  }
}

TEST(Gemma4AssistantStatus, SwitchesAndValidatedConfiguration) {
  Fixture off;
  // An empty pair of braces stands for an unset variable, which keeps that switch's default.
  const Gemma4AssistantMtpStatus disabled = off.status(Gemma4AssistantSwitches::parse("0", {}, {}, {}));
  EXPECT_EQ(disabled.disable_reason, Reason::kDisabledBySwitch);
  // A drafter that is switched off is not a failed one, so both flags stay false although a
  // passing pairing file is on disk.
  EXPECT_FALSE(disabled.configured || disabled.attach_failed);

  // Without "pairing" the exact-pair switch decides.
  Fixture loose;
  // The name belongs to a known assistant, but of another target: "gemma-4-12b-it" would need
  // "gemma-4-12b-it-assistant". It passes here because the exact rule is off.
  loose.sidecar.set("assistant_model_id", "gemma-4-e4b-it-assistant");
  EXPECT_EQ(loose.status(Gemma4AssistantSwitches::parse({}, "off", {}, {})).disable_reason, Reason::kNone);

  Fixture f;
  // The blanks stand before the owner prefix, so the exact check still matches on the last
  // segment, while the configuration keeps the id with them.
  f.sidecar.set("target_model_id", "  google/gemma-4-12b-it");
  const Gemma4AssistantMtpStatus s = f.status();
  // Fatal when there is no config, since the lines below dereference it.
  ASSERT_TRUE(s.config);
  EXPECT_EQ(s.config->target_model_id, "  google/gemma-4-12b-it");
  // The expected path is made canonical too, because the temporary directory may itself be reached
  // through a symbolic link.
  EXPECT_EQ(s.config->assistant_path, std::filesystem::canonical(f.dir / "target" / "assistant"));
  EXPECT_EQ(s.config->hidden_size, 32u);
  EXPECT_EQ(s.config->backbone_hidden_size, 64u);
  EXPECT_EQ(s.config->num_hidden_layers, 2u);
  EXPECT_TRUE(s.config->exact_pair);
}

TEST(Gemma4AssistantStatus, DepthFromPairingFileAndCap) {
  struct Case {
    std::optional<std::string> max_depth;  // JSON text of the pairing file's value
    std::optional<std::string> cap;        // ZO_MLX_GEMMA4_ASSISTANT_MTP_MAX_DEPTH
    std::uint32_t depth;
  };
  // A zero, negative, fractional, string or absent depth ends at 1. A depth of 7 shows the cap:
  // unset gives 2, "3" gives 3 and "+4" gives 4, while "3 " does not parse because of its trailing
  // blank and falls back to 2. In the row with cap "0" the zero is ignored, so a depth of 2 stays
  // 2.
  const std::vector<Case> cases = {
      {"0", {}, 1},   {"1", {}, 1},  {std::nullopt, {}, 1}, {"1.5", {}, 1}, {"-3", {}, 1},    {"7", {}, 2},
      {"7", "3 ", 2}, {"7", "3", 3}, {"7", "+4", 4},        {"2", "0", 2},  {"\"2\"", {}, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Parsing the text gives the value its real JSON kind, so 1.5 and "2" in quotes reach the
    // loader as a fraction and a string. An absent entry leaves the key out.
    if (c.max_depth) f.sidecar.set("max_depth", *json::parse(*c.max_depth));
    const Gemma4AssistantMtpStatus s = f.status(Gemma4AssistantSwitches::parse({}, {}, c.cap, {}));
    EXPECT_EQ(s.depth, c.depth) << c.max_depth.value_or("absent") << " cap " << c.cap.value_or("unset");
  }
}

TEST(Gemma4AssistantStatus, KnownPairs) {
  EXPECT_TRUE(is_known_gemma4_assistant_pair("google/gemma-4-12b-it-assistant", "gemma-4-12b-it"));
  // Owner prefixes may differ between the two ids, and upper and lower case count as equal.
  EXPECT_TRUE(is_known_gemma4_assistant_pair("x/Gemma-4-E2B-IT-Assistant", "mlx-community/GEMMA-4-E2B-IT"));
  EXPECT_FALSE(is_known_gemma4_assistant_pair("gemma-4-e4b-it-assistant", "gemma-4-12b-it"));
  // The suffix fits the target's name, but that name is not in the known list, so a consistent
  // pair of names is not enough.
  EXPECT_FALSE(is_known_gemma4_assistant_pair("gemma-4-12b-it-6bit-assistant", "gemma-4-12b-it-6bit"));
  // A known target paired with itself fails for want of the "-assistant" suffix.
  EXPECT_FALSE(is_known_gemma4_assistant_pair("gemma-4-12b-it", "gemma-4-12b-it"));
}

// The names, and one value, of a family's step-telemetry group.
std::vector<std::string> step_group_names(const std::vector<core::RouteDecision>& d) {
  // Keeps order and repeats, so comparing the result with a full list also catches an extra,
  // missing or moved key.
  std::vector<std::string> out;
  for (const core::RouteDecision& x : d) out.push_back(x.name);
  return out;
}

std::uint32_t step_group_value(const std::vector<core::RouteDecision>& d, std::string_view name) {
  for (const core::RouteDecision& x : d) {
    if (x.name == name) return x.value;
  }
  // Records the failure without leaving the function, so a missing name fails the test even where
  // the expected value is 0.
  ADD_FAILURE() << "missing " << name;
  return 0;
}

// The assistant group: the status keys in the pairing's order, then the counters with the accept
// rate (accepted x 1000 capped at 2^32 - 1 before the division, 0 with nothing drafted); the
// coalesced-verify rows are stage decisions of the step, not part of the group.
TEST(Gemma4StepTelemetry, AssistantGroupKeysAndAcceptRate) {
  const std::vector<std::string> base = {
      "zo_mlx_gemma4_assistant_mtp_configured",
      "zo_mlx_gemma4_assistant_mtp_validated",
      "zo_mlx_gemma4_assistant_mtp_enabled",
      "zo_mlx_gemma4_assistant_mtp_attach_failed",
      "zo_mlx_gemma4_assistant_mtp_disable_reason",
      "zo_mlx_gemma4_assistant_mtp_depth",
      "zo_mlx_gemma4_assistant_mtp_confidence_mode",
      "zo_mlx_gemma4_assistant_mtp_draft_tokens",
      "zo_mlx_gemma4_assistant_mtp_accepted_tokens",
      "zo_mlx_gemma4_assistant_mtp_rejected_tokens",
      "zo_mlx_gemma4_assistant_mtp_corrections",
      "zo_mlx_gemma4_assistant_mtp_accept_rate_x1000",
      "zo_mlx_gemma4_assistant_mtp_verify_forward_wall_us",
      "zo_mlx_gemma4_assistant_mtp_verify_eval_wall_us",
      "zo_mlx_gemma4_assistant_mtp_draft_forward_wall_us",
  };
  struct Case {
    const char* name;
    std::uint32_t drafted, accepted;
    std::uint32_t want_rate;
  };
  // The rate is accepted x 1000 / drafted, rounded down: 3000 / 4 is 750 and 2000 / 3 is 666. In
  // the last row the product 5,000,000,000 is capped at 4,294,967,295, and dividing by 5,000,000
  // gives 858 instead of 1000.
  const Case cases[] = {
      {"nothing drafted", 0, 0, 0},
      {"three of four", 4, 3, 750},
      {"rounds down", 3, 2, 666},
      {"product capped", 5'000'000, 5'000'000, 858},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrafterStepFacts facts;
    // Seven values for the seven status keys that open the list. The sixth, 2, is the depth read
    // back below.
    facts.status = {1, 1, 1, 0, 0, 2, 1};
    facts.counters.draft_tokens = c.drafted;
    facts.counters.accepted_tokens = c.accepted;
    // Cannot wrap below zero, as no row accepts more than it drafted.
    facts.counters.rejected_tokens = c.drafted - c.accepted;
    // A value set on this counter alone, so reading 9 back shows that the key is fed from the
    // right field.
    facts.counters.draft_forward_wall_us = 9;
    const std::vector<core::RouteDecision> d = families::gemma4_assistant_decisions(facts);
    EXPECT_EQ(step_group_names(d), base);
    EXPECT_EQ(step_group_value(d, "zo_mlx_gemma4_assistant_mtp_depth"), 2u);
    EXPECT_EQ(step_group_value(d, "zo_mlx_gemma4_assistant_mtp_accept_rate_x1000"), c.want_rate);
    EXPECT_EQ(step_group_value(d, "zo_mlx_gemma4_assistant_mtp_rejected_tokens"), c.drafted - c.accepted);
    EXPECT_EQ(step_group_value(d, "zo_mlx_gemma4_assistant_mtp_draft_forward_wall_us"), 9u);
  }
}

// The MoE profile group is empty while the record is not enabled, whatever its counters hold.
TEST(Gemma4StepTelemetry, MoeProfileGroupOnlyWhenEnabled) {
  Gemma4MoeProfileSnapshot g;
  g.topk_selections = 4;
  // Five different values, so that a stage reported under the wrong name shows: the router time
  // read below has to be the third.
  g.stages = {1, 2, 3, 4, 5};
  EXPECT_TRUE(families::gemma4_moe_profile_decisions(g).empty());
  // The one change between the two calls, so the flag alone turns the empty group into ten rows.
  g.enabled = 1;
  const std::vector<core::RouteDecision> d = families::gemma4_moe_profile_decisions(g);
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(step_group_value(d, "zo_mlx_gemma4_moe_profile_topk_selections"), 4u);
  EXPECT_EQ(step_group_value(d, "zo_mlx_gemma4_moe_profile_router_wall_us"), 3u);
}

}  // namespace
}  // namespace zo::model
