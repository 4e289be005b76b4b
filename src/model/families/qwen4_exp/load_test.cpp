// The Deraz Ariz (qwen4_exp) loader on a generated pack: the trunk records it builds (every
// layer kind, packed and split experts, sharded and whole n-gram tables), streamed experts, the
// target schedule, and the refusals of broken packs, each naming the file or tensor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <variant>

#include "base/env.h"
#include "base/log.h"
#include "core/convert/qwen4_exp_layout.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/load.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/runner/artifact_identity.h"
#include "model/runner/load_weights.h"
#include "model/weights/test_arrays.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using core::NativeModelArtifacts;
using testing::error_text;
using testing::put_text;
using testing::TempDir;

// Four layers: gated-delta 0 (per-layer embedding, two table shards, packed gate/up experts),
// gated-delta 1, gated-delta 2 (per-layer embedding, one table), attention 3.
tools::TestPackOptions qwen4_exp_options() {
  // Two experts are picked out of four per token. The expert width of 64 returns below as the row
  // count of each gate and up stack, and as the width of the shared expert.
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen4Exp;
  o.bits = 8;
  o.layers = 4;
  o.experts = 4;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  return o;
}

// Writes the pack and reads its manifest back through `from_dir`. The checks are EXPECT because a
// gtest ASSERT can't be used in a function that returns a value. The loader opens the tensor files
// under `root_dir` later, so the caller's directory must outlive every load from the returned
// artifacts.
NativeModelArtifacts qwen4_exp_pack(const fs::path& dir, const tools::TestPackOptions& o = qwen4_exp_options()) {
  auto written = tools::write_test_pack(dir, o);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  auto art = NativeModelArtifacts::from_dir(dir);
  EXPECT_TRUE(art.ok()) << (art.ok() ? "" : art.error().to_string());
  return std::move(art).value();
}

// Fixes the mode so that ZO_STREAM_EXPERTS in the caller's environment has no say. `memory_bytes`
// is an optional inside an optional: leaving it unset would query the host, while the empty inner
// value set here means the memory is unknown. The tests therefore don't depend on the machine they
// run on.
qwen4_exp::LoadOptions resident() {
  qwen4_exp::LoadOptions o;
  o.stream_mode = StreamExpertsMode::Off;
  o.memory_bytes = std::optional<uint64_t>{};
  return o;
}

TEST(Qwen4ExpLoad, PackLoadsIntoTrunkRecords) {
  TempDir dir;
  const NativeModelArtifacts art = qwen4_exp_pack(dir.path());
  // Keeps the variable unset for this test, so a value from the caller's shell can't reach the
  // schedule selection.
  base::ScopedEnvOverride verifier("ZO_FLASH_NEXT_MTP_VERIFIER", std::nullopt);
  auto loaded = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, resident());
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  const Qwen4ExpWeights& w = *loaded;
  EXPECT_EQ(w.stream_geometry.streams, 2);
  EXPECT_EQ(w.stream_geometry.width, 128);
  // Only the trunk's own mixer lacks `write_inject`; the loop below expects one on the attention
  // mixer of every layer.
  EXPECT_FALSE(w.hc_mixer.write_inject.has_value());
  EXPECT_EQ(w.lm_head.weight.shape(), w.embedding.weight.shape());  // tied: shares the embedding
  EXPECT_EQ(w.expert_pager, nullptr);
  ASSERT_EQ(w.layers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Qwen4ExpLayerWeights& l = w.layers[i];
    EXPECT_EQ(std::holds_alternative<Qwen4ExpAttention>(l.mixer), i == 3) << i;
    EXPECT_TRUE(l.attn_hc.write_inject.has_value());
    EXPECT_EQ(l.ple.has_value(), i == 0 || i == 2) << i;
    ASSERT_TRUE(l.moe.weights.experts.resident.has_value());
    // Packed or split, every layer ends with [E, I, H/8] MXFP4 gate and up stacks.
    const Qwen4ExpResidentExperts& x = *l.moe.weights.experts.resident;
    // The last dimension counts 32-bit words, not hidden values: a hidden size of 64 at 4 bits is
    // 256 bits, or 8 words. The scales below hold one value per quantisation group, so 64 / 32
    // gives 2. Layer 0 stores gate and up in one packed tensor and must still end with these
    // shapes.
    EXPECT_EQ(x.gate.weight.shape(), (std::vector<int32_t>{4, 64, 8})) << i;
    EXPECT_EQ(x.up.scales->shape(), (std::vector<int32_t>{4, 64, 2})) << i;
    EXPECT_EQ(x.gate.mode, "mxfp4");
    EXPECT_EQ(l.moe.shared_intermediate, 64);
  }
  const Qwen4ExpAttention& attn = std::get<Qwen4ExpAttention>(w.layers[3].mixer);
  EXPECT_EQ(attn.config.q_gate_dim, 128);
  EXPECT_EQ(attn.indexer.config.rotary_dim, 8);
  EXPECT_EQ(attn.indexer.config.budget_blocks, 2);
  const Qwen4ExpGdn& gdn = std::get<Qwen4ExpGdn>(w.layers[1].mixer);
  EXPECT_EQ(gdn.weights.conv1d.shape(), (std::vector<int32_t>{256, 4, 1}));
  const Qwen4ExpPleBundle& sharded = *w.layers[0].ple;
  EXPECT_EQ(sharded.table->shards().size(), 2u);
  // Rows are counted over both shards. The four head offsets checked below are 16 apart, so four
  // heads of 16 rows fill the 64 rows exactly.
  EXPECT_EQ(sharded.table->total_rows(), 64u);
  EXPECT_EQ(sharded.table->embedding_width(), 8u);
  EXPECT_EQ(sharded.layout.eos_token, tools::kTestPackBaseVocab + 2);
  EXPECT_EQ(sharded.layout.head_offsets, (std::vector<uint64_t>{0, 16, 32, 48}));
  EXPECT_EQ(w.layers[2].ple->table->shards().size(), 1u);
  EXPECT_EQ(sharded.ple.history_rows, 6);  // (kernel 3 - 1) x n-gram size 3
  // MXFP4 experts without the audited admission: no verification schedule.
  EXPECT_FALSE(w.target_schedule.available());
  // `resident()` leaves `audited_mxfp4` at false. That doesn't fail the load: the trunk is
  // complete and the schedule carries the reason it is unavailable.
  EXPECT_EQ(w.target_schedule.unavailable_reason,
            "Deraz Ariz resolved target format does not match audited MXFP4 admission");
}

TEST(Qwen4ExpLoad, GatedDeltaKeyScaleIsTheKeyWidthToThePowerMinusOneHalf) {
  // 24 is a width where 1 / sqrt(24) and 24^-1/2 differ in the last place of a 32-bit float.
  for (std::uint32_t key_dim : {24u, 32u}) {
    TempDir dir;
    tools::TestPackOptions o = qwen4_exp_options();
    o.linear_key_dim = key_dim;
    const NativeModelArtifacts art = qwen4_exp_pack(dir.path(), o);
    auto loaded = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, resident());
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    const Qwen4ExpGdn& gdn = std::get<Qwen4ExpGdn>(loaded->layers[1].mixer);
    // The power is taken in 32-bit floats and compared with EXPECT_EQ, with no tolerance, so a
    // loader that computes 1 / sqrt(key_dim) fails for width 24.
    const float expected = std::pow(static_cast<float>(key_dim), -0.5f);
    EXPECT_EQ(gdn.geometry.key_head_dim, key_dim);
    EXPECT_EQ(gdn.geometry.key_scale, expected) << key_dim;
    // The squared scale is the square of the already rounded scale. Using 1 / key_dim instead
    // could round to a different float.
    EXPECT_EQ(gdn.geometry.key_scale_sq, expected * expected) << key_dim;
  }
}

TEST(Qwen4ExpLoad, TargetScheduleFollowsAdmissionAndSelection) {
  TempDir dir;
  const NativeModelArtifacts art = qwen4_exp_pack(dir.path());
  // With the admission granted, the environment variable alone decides the outcome of each case.
  qwen4_exp::LoadOptions audited = resident();
  audited.audited_mxfp4 = true;
  // An unset variable selects canonical, and blanks around a name are ignored, but case matters:
  // "Block" is refused. A refused name still lets the load succeed; the message quotes the value
  // and becomes the schedule's unavailable reason.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "canonical"},
      {" batched ", "batched"},
      {"block", "block"},
      {"Block", "invalid ZO_FLASH_NEXT_MTP_VERIFIER \"Block\" (expected canonical, batched, or block)"},
  };
  for (const auto& [value, expected] : cases) {
    base::ScopedEnvOverride verifier("ZO_FLASH_NEXT_MTP_VERIFIER", value);
    auto loaded = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, audited);
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    const TargetSchedule& s = loaded->target_schedule;
    // Indexed by the numeric value of the schedule kind, so the order must follow the enum's. An
    // unavailable schedule has no kind to read, which is why its reason is compared instead.
    const char* names[] = {"canonical", "batched", "block"};
    EXPECT_EQ(s.available() ? std::string(names[static_cast<int>(*s.kind)]) : s.unavailable_reason, expected);
  }
}

TEST(Qwen4ExpLoad, StreamedExpertsTakeNoExpertTensor) {
  TempDir dir;
  const NativeModelArtifacts art = qwen4_exp_pack(dir.path());
  qwen4_exp::LoadOptions on = resident();
  on.stream_mode = StreamExpertsMode::On;
  // The budget doesn't choose which layers stream: with a budget of 1, all four layers below are
  // still streamed.
  on.layer_budget = 1;
  auto loaded = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, on);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  ASSERT_NE(loaded->expert_pager, nullptr);
  for (const Qwen4ExpLayerWeights& l : loaded->layers) {
    ASSERT_TRUE(l.moe.weights.experts.is_streamed());
    // The layers share one pager, the same object the trunk holds, so the layer budget applies
    // across the model and not per layer.
    EXPECT_EQ(l.moe.weights.experts.streamed->pager(), loaded->expert_pager);
  }
  // The pager pages a layer's MXFP4 stacks in from the pack.
  auto stack = loaded->layers[1].moe.weights.experts.streamed->ensure();
  EXPECT_TRUE(stack.ok()) << (stack.ok() ? "" : stack.error().to_string());
}

// The 48 GiB memory test only proposes paging: in automatic mode the host's residency rule
// has the last word on a plan that is not required, as for the packs of the general loader.
// The other modes never ask it, nor does a plan the memory test already keeps resident.
TEST(Qwen4ExpLoad, HostResidencyRuleDecidesAnAutomaticPlan) {
  // One pack serves all the cases, since a load only reads it; what differs is the options.
  TempDir dir;
  const NativeModelArtifacts art = qwen4_exp_pack(dir.path());
  struct Case {
    const char* name;
    StreamExpertsMode mode;
    std::optional<uint64_t> memory;
    std::optional<bool> fits;  // none: no rule
    bool asked;
    bool streams;
  };
  // The two sizes, 1 GiB and 1 TiB, lie on either side of the 48 GiB test. The `1ull` matters for
  // the second one: shifting a plain 32-bit int by 40 is undefined.
  constexpr uint64_t kSmallHost = 1ull << 30, kLargeHost = 1ull << 40;
  // In the rows that ask no rule but supply one, the rule's answer is the opposite of the expected
  // outcome. With "on" the rule says the experts fit and they stream all the same, so a loader
  // that wrongly followed the rule would be caught. Unknown memory counts as a reason to ask, just
  // like a small host.
  const Case cases[] = {
      {"auto, rule keeps it resident", StreamExpertsMode::Auto, kSmallHost, true, true, false},
      {"auto, rule pages", StreamExpertsMode::Auto, kSmallHost, false, true, true},
      {"auto, no rule", StreamExpertsMode::Auto, kSmallHost, std::nullopt, false, true},
      {"auto, unknown memory", StreamExpertsMode::Auto, std::nullopt, true, true, false},
      {"auto, memory test keeps it resident", StreamExpertsMode::Auto, kLargeHost, false, false, false},
      {"on", StreamExpertsMode::On, kSmallHost, true, false, true},
      {"off", StreamExpertsMode::Off, kSmallHost, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qwen4_exp::LoadOptions o = resident();
    o.stream_mode = c.mode;
    // An empty `c.memory` fills the outer optional with an empty inner one, which means unknown
    // memory. It doesn't reset the option to "ask the host".
    o.memory_bytes = c.memory;
    o.layer_budget = 1;
    int asked = 0;
    uint64_t asked_estimate = 0;
    // Without a rule the callback stays empty, and the memory test alone decides.
    if (c.fits) {
      // The counters are captured by reference, which holds because the load finishes within this
      // iteration. `fits` is copied by value. The pack carries no required plan, so the rule must
      // be told `required` is false.
      o.resident_fits = [&asked, &asked_estimate, fits = *c.fits](uint64_t estimate, bool required) {
        ++asked;
        asked_estimate = estimate;
        EXPECT_FALSE(required);
        return fits;
      };
    }
    auto loaded = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, o);
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    if (c.asked) EXPECT_GT(asked_estimate, 0u);
    EXPECT_EQ(loaded->expert_pager != nullptr, c.streams);
    // Paging covers all layers or none in these cases; a mix of resident and streamed layers would
    // fail here.
    for (const Qwen4ExpLayerWeights& l : loaded->layers) EXPECT_EQ(l.moe.weights.experts.is_streamed(), c.streams);
  }
}

// A generation load whose experts stream says so once, with the streamed layers, the pager's
// layer budget and the plan's flag, as the general loader does for other families.
TEST(Qwen4ExpLoad, StreamedGenerationLoadReportsExpertStreaming) {
  TempDir dir;
  const NativeModelArtifacts art = qwen4_exp_pack(dir.path());
  // The generation load passes neither a mode nor a budget to the family loader, so both come from
  // the environment. The budget of 3 must turn up in the logged line.
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "on");
  base::ScopedEnvOverride budget("ZO_STREAM_EXPERT_LAYERS", "3");
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // Logging is installed before the load so that the event reaches the temporary file. The filter
  // lets through only the weights target, at info level.
  base::install_logging(*base::LogFilter::parse("vi_vazare_rur::weights=info"), {.stream = sink});
  auto loaded = load_weights_with_session_budget(art, std::nullopt);
  // Logging stops before the file is rewound, read and closed, so nothing writes to it meanwhile.
  // The ASSERT on the load waits until after the close, because a failed ASSERT returns at once
  // and would leave logging installed on an open file.
  base::shutdown_logging();
  std::rewind(sink);
  std::string log;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) log.append(buf, n);
  std::fclose(sink);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  ASSERT_NE(loaded->expert_pager, nullptr);
  const std::string event =
      "expert streaming active: layer-stack paging replaces resident expert loads target=vi_vazare_rur layers=4 "
      "budget=3 required=false";
  const std::size_t at = log.find(event);
  EXPECT_NE(at, std::string::npos) << log;
  // Searching again from one past the first match proves the line appears once. If the first
  // search found nothing, `at + 1` wraps to 0 and this search finds nothing either, so only the
  // expectation above fails.
  EXPECT_EQ(log.find(event, at + 1), std::string::npos) << log;
}

// The generation load hands the trunk to the model with its own binding id; the general layer
// records stay empty.
TEST(Qwen4ExpLoad, GenerationLoadBuildsTheTrunk) {
  TempDir dir;
  const NativeModelArtifacts art = qwen4_exp_pack(dir.path());
  // Fixes the mode, so that a setting in the caller's environment can't change what is loaded.
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "0");
  // The same artifacts are loaded twice on purpose. Each load stamps its trunk with a fresh
  // binding id, so two trunks with equal weights remain distinguishable to the request states
  // bound to them.
  auto first = load_weights_with_session_budget(art, std::nullopt);
  auto second = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(first.ok()) << error_text(first);
  ASSERT_TRUE(second.ok()) << error_text(second);
  ASSERT_NE(qwen4_exp_weights(*first).trunk, nullptr);
  EXPECT_EQ(qwen4_exp_weights(*first).trunk->layers.size(), 4u);
  EXPECT_TRUE(first->layers.empty());
  EXPECT_NE(qwen4_exp_weights(*first).trunk->binding_id, qwen4_exp_weights(*second).trunk->binding_id);
}

// The generation load trusts the MXFP4 experts (and so offers the verification schedule) only
// when the audited runtime admission vouches for the pack: an hf_norm_only manifest whose only
// blocker is the missing native trunk, beside the audited export's side file.
TEST(Qwen4ExpLoad, GenerationLoadTakesTheAuditedAdmission) {
  tools::TestPackOptions o = qwen4_exp_options();
  o.group_size = 32;  // protected 8-bit projections in group 32 fit MXFP4 experts
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "0");
  base::ScopedEnvOverride verifier("ZO_FLASH_NEXT_MTP_VERIFIER", std::nullopt);
  // The revision is spliced in from the layout constant, so the side file keeps matching if that
  // constant changes.
  const std::string side_file =
      std::string(R"({"schema_version": "zoquant.artifact.v2", "zoquant_version": "1.9.0", "quantizer": "zoquant",
      "format": "mlx", "source_model": {"architecture": "Qwen4ExpForConditionalGeneration",
      "model_id": "Qwen/Qwen3.8-Flash-Next", "revision": ")") +
      core::qwen4_exp_layout::kAuditedSourceRevision +
      R"("}, "runtime": {"primary_runtime": {"name": "mlx-vlm", "standard_mlx_weights": true}}})";
  struct Case {
    const char* name;
    bool side_file, norm_only;
    bool want_schedule;
  };
  // Each row after the first removes one condition. The load must succeed in all three; what is
  // lost is the verification schedule, not the model.
  const Case cases[] = {
      {"audited", true, true, true},
      {"no side file", false, true, false},
      {"not norm-only", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NativeModelArtifacts art = qwen4_exp_pack(dir.path(), o);
    // The side file is added after the manifest was read, which works because the admission check
    // is given the pack's directory at load time.
    if (c.side_file) put_text(dir.path() / "zoquant_manifest.json", side_file);
    // Changes the manifest in memory only. The "not norm-only" row keeps whatever the pack writer
    // set, while the single blocker below is set for every row so that it can't be the cause of a
    // difference.
    if (c.norm_only) art.manifest.weight_sanitize = core::WeightSanitize::HfNormOnly;
    art.manifest.runtime_status.blockers = {core::qwen4_exp_layout::kNativeTrunkBlocker};
    auto loaded = load_weights_with_session_budget(art, std::nullopt);
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    EXPECT_EQ(qwen4_exp_weights(*loaded).trunk->target_schedule.available(), c.want_schedule)
        << qwen4_exp_weights(*loaded).trunk->target_schedule.unavailable_reason;
  }
}

// A broken pack (changed after it was written and validated) and the load's refusal.
struct BrokenPack {
  const char* what;
  // Gets the pack directory to damage files and the manifest in memory to damage records. It runs
  // after `from_dir` has succeeded, so it is the loader that has to notice the defect.
  std::function<void(const fs::path&, core::NativeModelManifest&)> apply;
  std::string expected;  // the start of the error text; {dir} stands for the pack directory
};

TEST(Qwen4ExpLoad, BrokenPacksAreRefusedNamingTheFileOrTensor) {
  const BrokenPack cases[] = {
      {"index names a missing file",
       [](const fs::path& d, auto&) {
         put_text(d / "model.safetensors.index.json", R"({"weight_map": {"x": "gone.safetensors"}})");
       },
       "weight file not found or empty: cannot resolve gone.safetensors inside {dir}: "},
      {"index is not JSON", [](const fs::path& d, auto&) { put_text(d / "model.safetensors.index.json", "{"); },
       "invalid layer tensor layout: cannot parse {dir}/model.safetensors.index.json: "},
      {"index entry not a text",
       [](const fs::path& d, auto&) { put_text(d / "model.safetensors.index.json", R"({"weight_map": {"w": 3}})"); },
       "invalid layer tensor layout: {dir}/model.safetensors.index.json: weight_map entry \"w\" is not a string"},
      {"resident tensor elsewhere than its index entry",
       [](const fs::path& d, auto&) {
         // The file must exist and not be empty, or the load would stop at the "not found or
         // empty" refusal of the first case and never compare the tensor's file with the index.
         put_text(d / "other.safetensors", "x");
         put_text(d / "model.safetensors.index.json",
                  R"({"weight_map": {"model.layers.1.mlp.gate.weight": "other.safetensors"}})");
       },
       "invalid layer tensor layout: qwen4_exp tensor model.layers.1.mlp.gate.weight conflicts with its file index"},
      {"missing end-of-sequence token",
       [](const fs::path& d, auto&) { put_text(d / "config.json", R"({"text_config": {}})"); },
       "invalid layer tensor layout: qwen4_exp config.json text_config.eos_token_id is required"},
      {"end-of-sequence list",
       [](const fs::path& d, auto&) { put_text(d / "config.json", R"({"text_config": {"eos_token_id": [1, 2]}})"); },
       "invalid layer tensor layout: qwen4_exp eos_token_id list must have exactly one entry, got 2"},
      {"n-gram shard missing from the manifest",
       [](const fs::path&, core::NativeModelManifest& m) {
         // Only layer 0 has a sharded table, so this drops one record. Shard 1 remains, and the
         // gap is reported as index 0.
         std::erase_if(m.tensors, [](const auto& t) { return t.name.ends_with("ngram_embedding.shards.0.weight"); });
       },
       "invalid layer tensor layout: qwen4_exp layer 0 ngram table: ngram table: missing shard indexes [0]"},
      {"hash metadata missing from its file",
       [](const fs::path&, core::NativeModelManifest& m) {
         // Renaming leaves the record and its role in the manifest but points it at a name the
         // tensor file doesn't hold. The refusal therefore names the role and layer 2, not the new
         // name.
         for (auto& t : m.tensors) {
           if (t.name == "model.layers.2.ple.head_offsets") t.name = "model.layers.2.ple.not_stored";
         }
       },
       "required tensor role missing: ple_head_offsets[Some(2)]"},
      {"hf_layer_norms_only",
       [](const fs::path&, core::NativeModelManifest& m) {
         m.weight_sanitize = core::WeightSanitize::HfLayerNormsOnly;
       },
       "unsanitized weights: qwen4_exp does not support weight_sanitize=HfLayerNormsOnly"},
      {"stream plan disagrees with the experts",
       [](const fs::path& d, auto&) {
         // The plan claims 8 bits in groups of 64 for an expert stack that the pack stores as
         // 4-bit MXFP4 in groups of 32. It names layer 1, whose gate is a tensor of its own; layer
         // 0 has gate and up packed together.
         put_text(d / "zo_expert_stream.json",
                  R"({"schema_version": "zoquant.expert-stream.v1", "mode": "layer-stack", "required": true,
                      "num_experts": 4, "experts_per_tok": 2, "estimated_full_resident_bytes": 1,
                      "tensors": [{"name": "model.layers.1.mlp.switch_mlp.gate_proj.weight", "file": "model.safetensors",
                                   "layer": 1, "proj": "gate", "bits": 8, "group_size": 64, "expert_axis": 0,
                                   "num_experts": 4}]})");
       },
       "invalid layer tensor layout: qwen4_exp expert paging: model.layers.1.mlp.switch_mlp.gate_proj.weight disagrees "
       "with native bits/group_size"},
  };
  for (const BrokenPack& c : cases) {
    TempDir dir;
    NativeModelArtifacts art = qwen4_exp_pack(dir.path());
    c.apply(dir.path(), art.manifest);
    qwen4_exp::LoadOptions options = resident();
    // Automatic mode replaces the Off of `resident()`, so that the required stream plan in the
    // last case is taken up and checked. Memory stays unknown.
    options.stream_mode = StreamExpertsMode::Auto;
    std::string expected = c.expected;
    // The temporary directory is known only at run time. One replacement is enough because no
    // expected text contains the placeholder more than once; 5 is its length.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path().string());
    const std::string got = error_text(qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, options));
    // Only the start is compared, since some messages go on with text from the system or the JSON
    // parser. An error shorter than expected is compared whole and fails, because `substr` clips
    // the length.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << c.what << "\n" << got;
  }
}

// The pack as a model-hub snapshot: loading it twice gives the same artefact fingerprint and the
// same trunk; a pack whose tensors changed has another fingerprint.
TEST(Qwen4ExpLoad, HubSnapshotFingerprint) {
  TempDir dir;
  // Writes a plain pack, then links it into a hub-style tree of blobs and snapshots. The seed
  // changes the tensor values and leaves the options alone, and both snapshots use the same
  // 40-character revision name, so that name can't account for a different fingerprint.
  auto snapshot_of = [&](const std::string& name, uint64_t seed) {
    tools::TestPackOptions o = qwen4_exp_options();
    o.seed = seed;
    const fs::path plain = dir.path() / name;
    EXPECT_TRUE(tools::write_test_pack(plain, o).ok());
    const fs::path snap = dir.path() / ("repo-" + name) / "snapshots" / std::string(40, 'a');
    testing::link_pack_into_snapshot(plain, dir.path() / ("repo-" + name) / "blobs", snap);
    auto art = NativeModelArtifacts::from_dir(snap);
    EXPECT_TRUE(art.ok()) << (art.ok() ? "" : art.error().to_string());
    return std::move(art).value();
  };
  const NativeModelArtifacts first = snapshot_of("first", 0);
  auto fingerprint = [](const NativeModelArtifacts& art) {
    return artifact_fingerprint_sha256_with_domain(art, kPrefixCacheArtifactDomain);
  };
  auto router_values = [](const NativeModelArtifacts& art) {
    auto loaded = qwen4_exp::load_with_schedule_admission(art.root_dir, art.manifest, resident());
    EXPECT_TRUE(loaded.ok()) << error_text(loaded);
    // A failed load has already been reported by the EXPECT above; the empty vector avoids reading
    // a result that isn't there.
    return loaded.ok() ? testing::values_f32(loaded->layers[3].moe.weights.router.weight) : std::vector<float>{};
  };
  const std::optional<std::string> fp = fingerprint(first);
  // Without this, two missing fingerprints would compare equal and the check below would pass
  // without proving anything.
  ASSERT_TRUE(fp.has_value());
  const std::vector<float> router = router_values(first);
  EXPECT_EQ(router_values(first), router);
  // Computed again after two loads, which shows that loading leaves the fingerprint unchanged.
  EXPECT_EQ(fingerprint(first), fp);
  const NativeModelArtifacts changed = snapshot_of("changed", 1);
  EXPECT_NE(fingerprint(changed), fp);
  EXPECT_NE(router_values(changed), router);
}

TEST(Qwen4ExpLoad, LayerKindsAndPackedSplit) {
  // Names are matched exactly, so the capitalised last entry is unsupported. Index 4 lies past the
  // end of the list and gets its own message rather than an out-of-range read.
  const std::vector<std::string> types{"linear_attention", "full_attention", "qwen_sparse_attention",
                                       "Linear_Attention"};
  EXPECT_EQ(*qwen4_exp::layer_kind(types, 0), qwen4_exp::Qwen4ExpLayerKind::LinearAttention);
  EXPECT_EQ(*qwen4_exp::layer_kind(types, 1), qwen4_exp::Qwen4ExpLayerKind::Attention);
  EXPECT_EQ(*qwen4_exp::layer_kind(types, 2), qwen4_exp::Qwen4ExpLayerKind::Attention);
  EXPECT_EQ(error_text(qwen4_exp::layer_kind(types, 3)),
            "invalid layer tensor layout: qwen4_exp layer 3: unsupported layer_types entry \"Linear_Attention\"");
  EXPECT_EQ(error_text(qwen4_exp::layer_kind(types, 4)),
            "invalid layer tensor layout: qwen4_exp layer 4: missing layer_types entry");

  // Two experts, each with 3 gate rows followed by 3 up rows of 4 values. The split has to cut
  // inside each expert; cutting the whole tensor in half would separate the experts instead.
  QuantizedWeight packed = QuantizedWeight::dense(testing::random_f32({2, 6, 4}, 1));
  auto split = qwen4_exp::split_packed_expert_gate_up(packed, 3, "ffn_gate_up_exps_packed");
  ASSERT_TRUE(split.ok());
  const std::vector<float> all = testing::values_f32(packed.weight);
  const std::vector<float> up = testing::values_f32(split->second.weight);
  EXPECT_EQ(split->first.weight.shape(), (std::vector<int32_t>{2, 3, 4}));
  // An up stack holds 3 x 4 = 12 values per expert, so `up[12]` is the first value of expert 1. In
  // the packed tensor an expert takes 24 values, which puts the matching value at 24 + 12 = 36.
  EXPECT_EQ(up[0], all[3 * 4]);           // expert 0, row 3
  EXPECT_EQ(up[12], all[6 * 4 + 3 * 4]);  // expert 1, row 3
  EXPECT_EQ(error_text(qwen4_exp::split_packed_expert_gate_up(packed, 4, "ffn_gate_up_exps_packed")),
            "invalid layer tensor layout: qwen4_exp ffn_gate_up_exps_packed: packed weight shape [2, 6, 4] does not "
            "match [experts, 8, hidden]");
  // Twice 1073741824 is 2147483648, one more than a 32-bit signed dimension can hold. The width is
  // refused as an overflow before the shapes are compared.
  EXPECT_EQ(error_text(qwen4_exp::split_packed_expert_gate_up(packed, 1073741824, "x")),
            "invalid layer tensor layout: qwen4_exp x: width overflow");
}

}  // namespace
}  // namespace zo::model
