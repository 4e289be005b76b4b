/*
 * Checks how the engine decides whether to stream mixture-of-experts weights, from raw switch text
 * to the final plan. The first tests cover the environment switches and the override that goes
 * before them. The next ones feed JSON plans, directories and tensor lists to the manifest parser,
 * reader and inference, and compare errors as full texts, so a reworded message fails here. The
 * last test combines mode, plan and memory size. Two small builders assemble the JSON, and a third
 * makes tensor specs. Override and environment outlive a single test, so tests that change them
 * also put them back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "model/expert_stream/stream_decision.h"
#include "model/expert_stream/stream_mode.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

using core::NativeTensorRole;
using testing::TempDir;

using testing::error_text;

// Parsing trims blanks and ignores case, so " ON " means On, and a blank or empty value counts as
// unset and gives Auto. Any other unknown word is an error rather than a silent Auto.
TEST(ExpertStreamMode, SwitchValues) {
  using M = StreamExpertsMode;
  const std::pair<std::optional<std::string>, M> ok[] = {
      {std::nullopt, M::Auto}, {"", M::Auto}, {"  \t", M::Auto}, {" ON ", M::On},     {"False", M::Off},
      {"auto", M::Auto},       {"1", M::On},  {"no", M::Off},    {"o\xffn", M::Auto},  // not text: as if unset
  };
  for (const auto& [raw, want] : ok) EXPECT_EQ(*parse_stream_experts_mode(raw), want) << raw.value_or("<unset>");
  EXPECT_EQ(error_text(parse_stream_experts_mode("2")),
            "invalid ZO_STREAM_EXPERTS value: invalid stream-experts mode \"2\" (expected off, auto, or on)");
  // The message quotes the value after trimming and lowercasing: " Maybe" is reported as "maybe".
  EXPECT_EQ(error_text(parse_stream_experts_mode(" Maybe")),
            "invalid ZO_STREAM_EXPERTS value: invalid stream-experts mode \"maybe\" (expected off, auto, or on)");
}

// An explicit override is answered without judging the environment, so a bad value there cannot
// fail a caller that has set the mode itself.
TEST(ExpertStreamMode, OverrideWinsOverInvalidSwitch) {
  base::ScopedEnvOverride env("ZO_STREAM_EXPERTS", "bogus");
  // Shows that the variable alone is an error; otherwise the success below would prove nothing
  // about precedence.
  EXPECT_FALSE(stream_experts_mode_checked().ok());
  set_stream_experts_override(StreamExpertsMode::Off);
  EXPECT_EQ(*stream_experts_mode_checked(), StreamExpertsMode::Off);
  // The override stays in force until it is cleared, and would decide the mode in tests that run
  // later in the same process.
  set_stream_experts_override(std::nullopt);
}

TEST(ExpertStreamMode, LayerBudgetAndMemory) {
  // The budget never fails and never drops below 1: zero, negative, non-numeric and too large
  // values all fall back to 1. Blanks around the number and a leading plus are accepted, but a
  // plus alone is not a number.
  const std::pair<std::optional<std::string>, size_t> cases[] = {
      {std::nullopt, 1}, {"0", 1},   {"1", 1}, {"-3", 1}, {"x", 1}, {"99999999999999999999999", 1},
      {"+4", 4},         {" 3 ", 3}, {"+", 1}};
  for (const auto& [raw, want] : cases) EXPECT_EQ(parse_expert_layer_budget(raw), want) << raw.value_or("<unset>");
  // The kB figure is scaled by 1024, so 16384 kB becomes 16777216 bytes, and the MemFree line has
  // no part in it. Text without the total gives no value instead of 0.
  EXPECT_EQ(meminfo_total_bytes("MemTotal:       16384 kB\nMemFree: 1 kB\n"), 16384u * 1024);
  EXPECT_EQ(meminfo_total_bytes("nothing"), std::nullopt);
  // Asks the machine running the test, so it passes only where the memory size can be read.
  EXPECT_TRUE(unified_memory_bytes().has_value());
}

// The switches follow the process environment at every call: a process that builds several
// sessions (the Python module) gets the values in force when each one loads.
TEST(ExpertStreamMode, SwitchesAreReadAtEveryCall) {
  // The destructor clears both variables however the test is left, so later tests find them unset.
  struct Restore {
    ~Restore() {
      ::unsetenv("ZO_STREAM_EXPERTS");
      ::unsetenv("ZO_STREAM_EXPERT_LAYERS");
    }
  } restore;
  // An override left in place would hide the values set below.
  set_stream_experts_override(std::nullopt);
  ::setenv("ZO_STREAM_EXPERTS", "off", 1);
  ::setenv("ZO_STREAM_EXPERT_LAYERS", "2", 1);
  EXPECT_EQ(*stream_experts_mode_checked(), StreamExpertsMode::Off);
  EXPECT_EQ(expert_layer_budget(), 2u);
  ::setenv("ZO_STREAM_EXPERTS", " On ", 1);
  ::setenv("ZO_STREAM_EXPERT_LAYERS", "+5", 1);
  EXPECT_EQ(*stream_experts_mode_checked(), StreamExpertsMode::On);
  EXPECT_EQ(expert_layer_budget(), 5u);
  ::setenv("ZO_STREAM_EXPERTS", "Maybe", 1);
  EXPECT_EQ(error_text(stream_experts_mode_checked()),
            "invalid ZO_STREAM_EXPERTS value: invalid stream-experts mode \"maybe\" (expected off, auto, or on)");
  ::unsetenv("ZO_STREAM_EXPERTS");
  ::unsetenv("ZO_STREAM_EXPERT_LAYERS");
  // With the variables gone the defaults return at once, which shows that neither the last good
  // value nor the last error is remembered.
  EXPECT_EQ(*stream_experts_mode_checked(), StreamExpertsMode::Auto);
  EXPECT_EQ(expert_layer_budget(), 1u);
}

// Wraps tensor objects in an otherwise valid plan. The extra text is spliced between two commas,
// so it must hold at least one JSON member without commas at its ends. Its default gives a
// positive full size, which a plan not marked as required has to declare.
std::string plan_json(const std::string& tensors, const std::string& extra = "\"estimated_full_resident_bytes\": 10") {
  return R"({"schema_version": "zoquant.expert-stream.v1", "mode": "layer-stack", "num_experts": 8, )" + extra +
         R"(, "tensors": [)" + tensors + "]}";
}

// One tensor entry whose defaults pass validation, so a test changes just the field it is about.
// The strings are inserted unescaped and must not contain quotes or backslashes. The expert count
// of 8 matches the one in plan_json.
std::string tensor_json(const std::string& name, uint32_t layer, const std::string& proj,
                        const std::string& file = "model.safetensors", uint32_t bits = 4, uint32_t axis = 0) {
  return R"({"name": ")" + name + R"(", "file": ")" + file + R"(", "layer": )" + std::to_string(layer) +
         R"(, "proj": ")" + proj + R"(", "bits": )" + std::to_string(bits) + R"(, "group_size": 64, "expert_axis": )" +
         std::to_string(axis) + R"(, "num_experts": 8})";
}

// Layer ordinals in names are compared as numbers, so "layers.07" agrees with layer 7. The skip
// list is wider than the plan: two listed stacks give eight names, among them the scales that the
// plan never mentions.
TEST(ExpertStreamManifest, ParsesValidPlan) {
  auto m =
      ExpertStreamManifest::parse(plan_json(tensor_json("model.layers.07.mlp.experts.gate_up.weight", 7, "gate_up") +
                                            "," + tensor_json("model.layers.7.mlp.experts.down.weight", 7, "down")));
  ASSERT_TRUE(m.ok()) << error_text(m);
  EXPECT_EQ(m->tensors[0].parsed_proj, ExpertProj::GateUp);
  EXPECT_EQ(m->tensors[1].parsed_proj, ExpertProj::Down);
  EXPECT_EQ(m->estimated_full_resident_bytes, 10u);
  auto skip = streamed_skip_names(m->tensors);
  EXPECT_EQ(skip.size(), 8u);
  EXPECT_TRUE(skip.count("model.layers.7.mlp.experts.down.scales"));
}

// Each document is built to reach one particular check, and the first failing check decides the
// text. Where layers 5 and 3 both mix packed and split gates, layer 3 is reported although layer 5
// is listed first. The bits value 4294967295 fits uint32_t but would become -1 in the int32_t cast
// of SelectedExpertRows::gather_validated. The absent field is reported at column 84, the closing
// brace of an 84-character document.
TEST(ExpertStreamManifest, ValidationErrors) {
  const std::string p = "invalid expert stream manifest: ";
  const std::pair<std::string, std::string> cases[] = {
      {"{", p + "JSON parse: EOF while parsing an object at line 1 column 1"},
      {R"({"schema_version": "x", "mode": "layer-stack", "num_experts": 1, "tensors": []})",
       p + "unsupported schema_version \"x\" (expected \"zoquant.expert-stream.v1\")"},
      {R"({"schema_version": "zoquant.expert-stream.v1", "mode": "m", "num_experts": 1, "tensors": []})",
       p + "unsupported mode \"m\" (v1 only supports \"layer-stack\")"},
      {plan_json(""), p + "tensors list is empty"},
      {plan_json(tensor_json("a.weight", 0, "gate", "../x")),
       p + "tensor a.weight: file ../x must be a relative path inside the pack"},
      {plan_json(tensor_json("a.weight", 0, "gate", "/x")),
       p + "tensor a.weight: file /x must be a relative path inside the pack"},
      {plan_json(tensor_json("a.weight", 0, "gate", "./x")),
       p + "tensor a.weight: file ./x must be a relative path inside the pack"},
      {plan_json(tensor_json("a.weight", 0, "Gate")),
       p + "tensor a.weight: unknown proj \"Gate\" (expected one of gate_up, gate, up, down)"},
      {plan_json(tensor_json("a.weight", 0, "gate", "m", 4, 1)),
       p + "tensor a.weight: expert_axis must be 0 for packed [E, out, in] stacks"},
      {plan_json(tensor_json("a.weight", 0, "gate", "m", 0)),
       p + "tensor a.weight: bits and group_size must be positive"},
      {plan_json(tensor_json("a.weight", 0, "gate", "m", 4294967295u)),
       p + "tensor a.weight: bits 4294967295 / group_size 64 exceed the supported range"},
      {plan_json(tensor_json("a.weight", 0, "gate") + "," + tensor_json("a.weight", 0, "gate")),
       p + "tensor a.weight: duplicate \"gate\" projection for layer 0"},
      {plan_json(tensor_json("a.scales", 0, "gate") + "," + tensor_json("a.scales", 0, "gate")),
       p + "tensor a.scales: listed more than once"},
      {plan_json(tensor_json("model.layers.07.x.weight", 8, "gate")),
       p + "tensor model.layers.07.x.weight: layer 8 does not match the layer ordinal in its name"},
      {plan_json(tensor_json("l5.weight", 5, "gate_up") + "," + tensor_json("l5u.weight", 5, "up") + "," +
                 tensor_json("l3.weight", 3, "gate_up") + "," + tensor_json("l3g.weight", 3, "gate")),
       p + "layer 3: declares both a packed gate_up stack and split gate/up stacks"},
      {plan_json(tensor_json("a.weight", 0, "gate"), R"("required": false)"),
       p + "estimated_full_resident_bytes must be positive for a pack that is not stream-required"},
      {R"({"schema_version": "zoquant.expert-stream.v1", "mode": "layer-stack", "tensors": []})",
       p + "JSON parse: missing field `num_experts` at line 1 column 84"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(error_text(ExpertStreamManifest::parse(doc)), want) << doc;
  // Two exemptions in one plan: "layers.x" holds no number to compare with layer 3, and a required
  // pack may leave out its full size.
  EXPECT_TRUE(
      ExpertStreamManifest::parse(plan_json(tensor_json("model.layers.x.a.weight", 3, "gate"), R"("required": true)"))
          .ok());
}

// A pack without a plan file is a normal result, success with an empty optional. A path that
// exists but cannot be read is an error, so a damaged pack is not mistaken for one without a plan.
TEST(ExpertStreamManifest, ReadFromDir) {
  TempDir dir;
  auto absent = ExpertStreamManifest::read_from_dir(dir.path());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  // A directory under the plan's name exists yet cannot be read as a file, which forces the read
  // error without relying on permissions.
  std::filesystem::create_directory(dir.path() / "zo_expert_stream.json");
  EXPECT_EQ(error_text(ExpertStreamManifest::read_from_dir(dir.path())),
            "invalid expert stream manifest: read " + (dir.path() / "zo_expert_stream.json").string() +
                ": Is a directory (os error 21)");
}

// The first dimension is the expert count that inference reads. The byte length is set
// independently of the shape, which keeps the sums in the tests small.
core::NativeTensorSpec expert_spec(std::string name, NativeTensorRole role, std::optional<uint32_t> layer,
                                   uint64_t experts, uint64_t bytes) {
  core::NativeTensorSpec s = testing::spec(std::move(name), role, layer);
  s.shape = {experts, 16, 8};
  s.length_bytes = bytes;
  s.file = "model.safetensors";
  return s;
}

// Only packed expert weights are streamed. The full size is 1000 + 10 + 10 + 30 + 5 = 1055; taking
// away the three streamed weights (50) leaves 1005 resident, with the scales still counted there.
// Layer 0 streams 20 bytes and layer 1 streams 30, so the largest layer is 30. The embedding's
// first dimension of 100 does not disturb the expert count of 8.
TEST(ExpertStreamManifest, InferenceFromManifest) {
  std::vector<core::NativeTensorSpec> specs{
      expert_spec("model.embed.weight", NativeTensorRole::TokenEmbedding, std::nullopt, 100, 1000),
      expert_spec("model.layers.0.mlp.experts.gate.weight", NativeTensorRole::FfnGateExps, 0, 8, 10),
      expert_spec("model.layers.0.mlp.experts.up.weight", NativeTensorRole::FfnUpExps, 0, 8, 10),
      expert_spec("model.layers.1.mlp.experts.down.weight", NativeTensorRole::FfnDownExps, 1, 8, 30),
      expert_spec("model.layers.1.mlp.experts.down.scales", NativeTensorRole::FfnDownExps, 1, 8, 5)};
  auto m = infer_layer_stack_manifest(specs, 2);
  ASSERT_TRUE(m.ok()) << error_text(m);
  EXPECT_EQ(m->tensors.size(), 3u);
  EXPECT_EQ(m->estimated_full_resident_bytes, 1055u);
  EXPECT_EQ(m->estimated_resident_bytes, 1005u);
  EXPECT_EQ(m->estimated_max_layer_expert_bytes, 30u);
  EXPECT_EQ(m->generated_by, "zo-engine-infer");
  EXPECT_EQ(m->num_experts, 8u);
  EXPECT_EQ(m->tensors[0].proj, "gate");

  EXPECT_EQ(error_text(infer_layer_stack_manifest(specs, 0)),
            "invalid expert stream manifest: inferred stream plan requires experts_per_tok >= 1");
  specs.push_back(expert_spec("model.layers.2.mlp.experts.up.weight", NativeTensorRole::FfnUpExps, 2, 16, 1));
  auto mixed = infer_layer_stack_manifest(specs, 2);
  // Either order of the two sizes is accepted, so the test does not depend on how the set is
  // iterated.
  EXPECT_TRUE(error_text(mixed) ==
                  "invalid expert stream manifest: packed expert tensors disagree on expert-axis size: {8, 16}" ||
              error_text(mixed) ==
                  "invalid expert stream manifest: packed expert tensors disagree on expert-axis size: {16, 8}");
  // The same tensor still has 16 experts, so this also shows that the absent layer index is
  // reported ahead of the size disagreement.
  specs.back().layer_index.reset();
  EXPECT_EQ(
      error_text(infer_layer_stack_manifest(specs, 2)),
      "invalid expert stream manifest: expert tensor model.layers.2.mlp.experts.up.weight is missing a layer index");
  // With just the embedding left there is nothing to stream. The kind is compared here because
  // callers need to tell this case from an invalid plan.
  EXPECT_EQ(infer_layer_stack_manifest(std::span(specs).first(1), 1).error().kind,
            ExpertStreamError::Kind::ManifestMissing);
}

TEST(ExpertStreamDecision, ModesPlansAndMemory) {
  constexpr uint64_t GiB = 1ull << 30;
  // For a 20 GiB pack the boundary lies at 68 GiB: exactly that much memory keeps the pack
  // resident, one byte less streams it.
  EXPECT_TRUE(memory_says_stream(64 * GiB, 20 * GiB));
  EXPECT_FALSE(memory_says_stream(128 * GiB, 20 * GiB));
  EXPECT_FALSE(memory_says_stream(68 * GiB, 20 * GiB));
  EXPECT_TRUE(memory_says_stream(68 * GiB - 1, 20 * GiB));
  // A wrapped sum would come out small and claim that this huge pack fits.
  EXPECT_TRUE(memory_says_stream(1ull << 62, UINT64_MAX - 5));  // the sum saturates
  // When the memory size is unknown, any nonzero estimate streams; an estimate of zero does not.
  EXPECT_TRUE(memory_says_stream(std::nullopt, 1));
  EXPECT_FALSE(memory_says_stream(std::nullopt, 0));

  ExpertStreamManifest plan;
  plan.estimated_full_resident_bytes = 20 * GiB;
  ExpertStreamManifest required = plan;
  required.required = true;
  // Holds no expert tensor, so when no plan file is given, inference cannot supply a plan either.
  std::vector<core::NativeTensorSpec> dense{expert_spec("w", NativeTensorRole::TokenEmbedding, std::nullopt, 4, 4)};
  using M = StreamExpertsMode;
  // The plan is taken by value, so moving it on leaves the shared plan and required objects intact
  // for the next call.
  auto decide = [&](M mode, std::optional<ExpertStreamManifest> file, std::optional<uint64_t> mem) {
    return decide_stream_plan(mode, std::move(file), mem, dense, 1);
  };
  // Off cannot be honoured for a pack that must stream, and the error carries its full size. For
  // an optional plan Off succeeds with no plan, which means loading resident.
  EXPECT_EQ(error_text(decide(M::Off, required, 1)), ExpertStreamError::pack_requires_streaming(20 * GiB).to_string());
  EXPECT_FALSE(decide(M::Off, plan, 1)->has_value());
  // On ignores memory: even 1000 GiB streams. Having nothing to stream is then an error, whereas
  // Auto below accepts the same input.
  EXPECT_TRUE(decide(M::On, plan, 1000 * GiB)->has_value());
  EXPECT_EQ(error_text(decide(M::On, std::nullopt, 1)), ExpertStreamError::manifest_missing().to_string());
  // In Auto a required pack streams whatever the memory; only an optional plan is weighed against
  // it.
  EXPECT_TRUE(decide(M::Auto, required, 1000 * GiB)->has_value());
  EXPECT_TRUE(decide(M::Auto, plan, 64 * GiB)->has_value());
  EXPECT_FALSE(decide(M::Auto, plan, 128 * GiB)->has_value());
  EXPECT_FALSE(decide(M::Auto, std::nullopt, 1)->has_value());  // dense pack loads resident
}

}  // namespace
}  // namespace zo::model
