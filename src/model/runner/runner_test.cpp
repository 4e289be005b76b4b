#include "model/runner/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "mlx_sys/ops.h"
#include "model/execution/execution_test_util.h"
#include "model/families/gemma4/gemma4_vl_weights.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/runner/runner_test_util.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using testing::RunnerTempDir;
using testing::ScopedProcessEnv;

struct Variant {
  const char* name;
  tools::TestPackOptions options;
};

std::vector<Variant> variants() {
  std::vector<Variant> out;
  tools::TestPackOptions o;
  out.push_back({"llama3 q4", o});
  o.family = tools::TestPackFamily::Qwen3;
  o.bits = 8;
  out.push_back({"qwen3 q8 tied", o});
  o.bits = 16;
  o.tie_word_embeddings = false;
  out.push_back({"qwen3 bf16 untied", o});
  o = {};
  o.bits = 16;
  o.tie_word_embeddings = true;
  out.push_back({"llama3 bf16 tied", o});
  return out;
}

TEST(MlxRunnerConstruction, EveryGeneratedVariant) {
  for (const Variant& v : variants()) {
    RunnerTempDir dir;
    auto art = testing::generated_artifacts(dir.path(), v.options);
    const std::uint64_t holders_before = wired_residency_holders();
    MlxRunnerOptions opts;
    opts.prefill_chunk = 64;
    auto built = MlxRunner::from_artifacts_inner(art, std::move(opts));
    ASSERT_TRUE(built.ok()) << v.name << ": " << built.error().to_string();
    const MlxRunner& r = *built.value();
    EXPECT_EQ(r.model_family(), art.manifest.model_family);
    EXPECT_EQ(r.weights()->layers.size(), v.options.layers) << v.name;
    EXPECT_FALSE(r.terminal_tokens().empty());
    EXPECT_EQ(r.prefill_chunks(), (PrefillChunks{64, 64, std::nullopt}));
    EXPECT_EQ(r.mtp_admission().policy_code, 0);
    EXPECT_TRUE(r.mtp_admission().route_safe);
    EXPECT_EQ(r.certification_status(), BatchedDecodeCertificationStatus::Missing);
    EXPECT_EQ(r.batched_decode_rejection_reasons(), std::vector<std::string>{"certification_missing"});
    EXPECT_EQ(r.batched_decode_row_limit(), 8u);
    EXPECT_EQ(r.direct_clear_cache_cadence(), 256u);
    EXPECT_EQ(r.no_wire_outcome(), NoWireOutcome::SkippedUnknownExport);
    EXPECT_EQ(r.prefix_cache_budgets(), DensePrefixCacheBudgets{});
    // Plain weight files: no fingerprint, the layout names the root directory.
    EXPECT_EQ(r.artifact_fingerprint(), std::nullopt);
    EXPECT_EQ(r.prefix_cache_layer_layout(), "layers=2;ordered-prefix-v2;root=" + dir.path().string());
    EXPECT_EQ(r.native_model_artifacts_summary(), std::nullopt);
    ASSERT_TRUE(r.native_model_binding_summary().has_value());
    EXPECT_EQ(r.native_model_binding_summary()->buffer_count, art.manifest.tensors.size());
    EXPECT_TRUE(r.native_model_binding_summary()->buffers_bound);
    const AffineQuantStats& q = r.affine_quant_stats();
    if (v.options.bits == 16) {
      EXPECT_EQ(q, AffineQuantStats{});
    } else {
      EXPECT_GT(q.tensor_count, 0u);
      EXPECT_EQ(q.min_bits, v.options.bits);
      EXPECT_EQ(q.max_bits, v.options.bits);
    }
    // This host reports a working set (from /proc/meminfo), so the runner holds wired residency.
    const std::uint64_t w = r.memory_limits().working_set;
    EXPECT_EQ(r.holds_wired_residency(), w > 0);
    if (w > 0) {
      EXPECT_EQ(wired_residency_holders(), holders_before + 1);
    }
    built = base::err(MlxRunnerError::unsupported("dropped"));
    EXPECT_EQ(wired_residency_holders(), holders_before) << v.name;
  }
}

// A pack with a Qwen-style MTP sidecar: the head is bound, drafts once at construction and is
// admitted at its depth.
TEST(MlxRunnerConstruction, MtpSidecarHeadIsAdmitted) {
  RunnerTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::Qwen;
  auto art = testing::generated_artifacts(dir.path(), o);
  MlxRunnerOptions opts;
  auto built = MlxRunner::from_artifacts_inner(art, std::move(opts));
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const MlxRunner& r = *built.value();
  ASSERT_TRUE(r.weights()->mtp);
  EXPECT_EQ(r.mtp_admission().policy_code, 1);
  EXPECT_EQ(r.mtp_admission().depth, r.weights()->mtp->max_depth);
}

TEST(MlxRunnerConstruction, RefusalsKeepProcessStateUntouched) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  struct Case {
    const char* name;
    std::function<void(core::NativeModelManifest&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown family", [](auto& m) { m.model_family = "nope"; },
       "MLX model feature is not supported: model_family \"nope\" is not supported by the MLX runner"},
  };
  for (const Case& c : cases) {
    core::NativeModelArtifacts edited = art;
    c.edit(edited.manifest);
    const std::uint64_t holders = wired_residency_holders();
    auto built = MlxRunner::from_artifacts_inner(edited, {});
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().kind, MlxRunnerError::Kind::UnsupportedFeature);
    EXPECT_EQ(built.error().to_string(), c.text);
    EXPECT_EQ(wired_residency_holders(), holders);
  }
  // A document-OCR projector role is no refusal: construction goes on to the document encoder's
  // loader, which wants the encoder tensors this toy pack lacks.
  core::NativeModelArtifacts ocr = art;
  core::NativeTensorSpec projector = ocr.manifest.tensors.front();
  projector.role = core::NativeTensorRole::UnlimitedOcrProjector;
  projector.layer_index.reset();
  ocr.manifest.tensors.push_back(projector);
  auto built = MlxRunner::from_artifacts_inner(ocr, {});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, MlxRunnerError::Kind::WeightLoad);
  EXPECT_EQ(built.error().to_string(),
            "required tensor role missing: unlimited_ocr vision (sam_model.* leftover tensors)");
}

// A Gemma 4 pack shaped like the small checkpoints (per-layer inputs, KV-shared layers, wider
// full-attention heads) builds a runner; the batched decode road names the two structures it
// does not take.
TEST(MlxRunnerConstruction, GemmaSmallCheckpointLayersBuild) {
  RunnerTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  o.layers = 4;
  o.per_layer_input = 64;
  o.kv_shared_layers = 2;
  o.global_head_dim = 32;
  auto art = testing::generated_artifacts(dir.path(), o);
  auto built = MlxRunner::from_artifacts_inner(art, {});
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const MlxRunner& r = *built.value();
  EXPECT_EQ(r.weights()->layers.size(), 4u);
  ASSERT_TRUE(r.weights()->per_layer_embed.has_value());
  const std::vector<std::string> reasons = r.batched_decode_rejection_reasons();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "layer_gating"), reasons.end());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "kv_shared_layers"), reasons.end());
}

// Trunk families take the batched decode road through none of their layers; the Deraz Ariz
// request-state reason is added only for a model whose weights carry its draft head.
TEST(MlxRunnerConstruction, TrunkFamiliesWithoutDraftHeadsNameNoRequestStateReason) {
  tools::TestPackOptions deraz_ariz;
  deraz_ariz.family = tools::TestPackFamily::Qwen4Exp;
  deraz_ariz.bits = 16;
  deraz_ariz.float_dtype = tools::TestPackFloat::F32;
  deraz_ariz.layers = 4;
  deraz_ariz.experts = 4;
  deraz_ariz.experts_per_token = 2;
  deraz_ariz.expert_intermediate = 64;
  tools::TestPackOptions dsv4;
  dsv4.family = tools::TestPackFamily::DeepseekV4;
  dsv4.layers = 3;
  dsv4.hidden = 64;
  dsv4.heads = 4;
  dsv4.head_dim = 32;
  dsv4.q_lora_rank = 64;
  dsv4.qk_rope_head_dim = 16;
  dsv4.experts = 8;
  dsv4.experts_per_token = 2;
  dsv4.expert_intermediate = 64;
  for (const tools::TestPackOptions& o : {deraz_ariz, dsv4}) {
    SCOPED_TRACE(std::string(tools::family_name(o.family)));
    base::ScopedEnvOverride resident("ZO_STREAM_EXPERTS", "0");
    RunnerTempDir dir;
    auto art = testing::generated_artifacts(dir.path(), o);
    auto built = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const std::vector<std::string> reasons = built.value()->batched_decode_rejection_reasons();
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "no_attention"), reasons.end());
    EXPECT_EQ(std::find(reasons.begin(), reasons.end(), "flash_next_request_state"), reasons.end());
  }
}

// The Gemma 4 pairing status the runner reports: a Gemma 4 target without a pairing file reports
// the missing file, and a model of another family reports that it is no Gemma 4 target, whether
// the common loader read it (with or without a Gemma 4 media tower) or its family loaded it whole.
TEST(MlxRunnerConstruction, AssistantPairingStatusOfEachFamily) {
  using Reason = Gemma4AssistantDisableReason;
  using Family = tools::TestPackFamily;
  using Vision = tools::TestPackVision;
  auto pack = [](Family family, Vision vision) {
    tools::TestPackOptions o;
    o.family = family;
    o.vision = vision;
    return o;
  };
  struct Case {
    const char* name;
    tools::TestPackOptions options;
    Reason reason;
  };
  const Case cases[] = {
      {"gemma4", pack(Family::Gemma4, Vision::None), Reason::kSidecarMissing},
      {"qwen3", pack(Family::Qwen3, Vision::None), Reason::kNotGemma4Target},
      {"qwen3 with gemma4 tower", pack(Family::Qwen3, Vision::Gemma4), Reason::kNotGemma4Target},
      {"llama3", pack(Family::Llama3, Vision::None), Reason::kNotGemma4Target},
      {"qwen4_exp", testing::deraz_ariz_f32_pack(), Reason::kNotGemma4Target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerTempDir dir;
    auto built = MlxRunner::from_artifacts_inner(testing::generated_artifacts(dir.path(), c.options), {});
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const MlxRunner& r = *built.value();
    const Gemma4AssistantMtpStatus& status = r.gemma4_assistant_status();
    EXPECT_EQ(status.disable_reason, c.reason);
    EXPECT_FALSE(status.configured || status.validated || status.enabled || status.attach_failed);
    EXPECT_EQ(status.depth, 0u);
    const Gemma4MediaWeights& media = gemma4_media(*r.weights());
    EXPECT_EQ(media.vl_vision != nullptr, c.options.vision == Vision::Gemma4);
    EXPECT_EQ(media.assistant_mtp != nullptr, c.options.family == Family::Gemma4);
  }
}

TEST(MlxRunnerConstruction, WeightLoadFailureReleasesWiredHold) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  fs::remove(dir.path() / "model.safetensors");
  const std::uint64_t holders = wired_residency_holders();
  auto built = MlxRunner::from_artifacts_inner(art, {});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, MlxRunnerError::Kind::WeightLoad);
  ASSERT_TRUE(built.error().weight.has_value());
  EXPECT_EQ(built.error().to_string(), built.error().weight->to_string());
  EXPECT_EQ(wired_residency_holders(), holders);
}

TEST(MlxRunnerConstruction, SharedWeightsAreReused) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  auto cell = std::make_shared<SharedWeightsCell>();
  MlxRunnerOptions a;
  a.shared_weights = cell;
  auto first = MlxRunner::from_artifacts_inner(art, std::move(a));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_FALSE(first.value()->weights_reused());
  EXPECT_EQ(cell->get(), first.value()->weights());
  // The second runner loads nothing: even with the weight file gone it succeeds.
  fs::remove(dir.path() / "model.safetensors");
  MlxRunnerOptions b;
  b.shared_weights = cell;
  auto second = MlxRunner::from_artifacts_inner(art, std::move(b));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(second.value()->weights_reused());
  EXPECT_EQ(second.value()->weights(), first.value()->weights());
}

// Runners of one cell built at the same time load the weights once: one loads, the others wait
// and reuse its weights. A failed load leaves the cell empty for the next runner.
TEST(MlxRunnerConstruction, ConcurrentRunnersOfOneCellLoadOnce) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  auto cell = std::make_shared<SharedWeightsCell>();
  bool reused = true;
  auto failed = cell->get_or_load([]() -> LoadResult<ModelWeights> { return base::err(WeightLoadError{}); }, &reused);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(reused);
  EXPECT_EQ(cell->get(), nullptr);

  constexpr int kRunners = 4;
  std::vector<std::shared_ptr<const ModelWeights>> weights(kRunners);
  std::vector<int> reuses(kRunners, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRunners; ++i) {
    threads.emplace_back([&, i] {
      MlxRunnerOptions o;
      o.shared_weights = cell;
      auto built = MlxRunner::from_artifacts_inner(art, std::move(o));
      if (!built.ok()) return;
      weights[i] = built.value()->weights();
      reuses[i] = built.value()->weights_reused() ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  int loads = 0;
  for (int i = 0; i < kRunners; ++i) {
    ASSERT_NE(weights[i], nullptr) << "runner " << i;
    EXPECT_EQ(weights[i], cell->get()) << "runner " << i;
    loads += reuses[i] == 0 ? 1 : 0;
  }
  EXPECT_EQ(loads, 1);
}

// Every runner of a linear-attention model warms its kernels, also one built on shared weights;
// only the generation warm-ups are left to the runner that loaded the weights.
TEST(MlxRunnerConstruction, SharedWeightsSkipGenerationWarmupsNotTheKernelWarmup) {
  struct Case {
    tools::TestPackFamily family;
    KernelWarmupOutcome kernels;
  };
  for (const Case& c : {Case{tools::TestPackFamily::Llama3, KernelWarmupOutcome::NotApplicable},
                        Case{tools::TestPackFamily::Qwen35, KernelWarmupOutcome::Warmed}}) {
    RunnerTempDir dir;
    tools::TestPackOptions pack;
    pack.family = c.family;
    auto art = testing::generated_artifacts(dir.path(), pack);
    auto cell = std::make_shared<SharedWeightsCell>();
    MlxRunnerOptions a;
    a.shared_weights = cell;
    auto first = MlxRunner::from_artifacts_inner(art, std::move(a));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_TRUE(first.value()->generation_warmups_apply());
    EXPECT_EQ(first.value()->linear_attention_warmup(), c.kernels);
    MlxRunnerOptions b;
    b.shared_weights = cell;
    auto second = MlxRunner::from_artifacts_inner(art, std::move(b));
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_TRUE(second.value()->weights_reused());
    EXPECT_FALSE(second.value()->generation_warmups_apply());
    EXPECT_EQ(second.value()->linear_attention_warmup(), c.kernels);
    // Without a cell every runner loads and warms.
    auto alone = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(alone.ok());
    EXPECT_FALSE(alone.value()->weights_reused());
    EXPECT_TRUE(alone.value()->generation_warmups_apply());
    EXPECT_NE(alone.value()->weights(), first.value()->weights());
  }
}

// Which geometries the linear-attention kernel warm-up runs for, and how a failing kernel is
// reported: logged and returned, never thrown.
TEST(KernelWarmup, LinearAttentionGeometries) {
  auto config = [](const char* family, std::uint64_t hk, std::uint64_t hv, std::uint64_t dk, std::uint64_t interval) {
    ModelConfig c;
    c.model_family = family;
    c.layer_count = 4;
    LinearAttentionConfig la;
    la.full_attention_interval = interval;
    la.num_key_heads = hk;
    la.num_value_heads = hv;
    la.key_head_dim = dk;
    la.value_head_dim = dk;
    la.conv_kernel_dim = 4;
    la.key_scale = 1.0f;
    la.key_scale_squared = 1.0f;
    c.linear_attention = la;
    return c;
  };
  struct Case {
    const char* name;
    ModelConfig config;
    KernelWarmupOutcome want;
    const char* failure_prefix;
  };
  ModelConfig plain;
  plain.model_family = "qwen3";
  plain.layer_count = 4;
  const Case cases[] = {
      {"hybrid", config("qwen3_5", 2, 4, 32, 4), KernelWarmupOutcome::Warmed, ""},
      // The kernels need whole 32-lane rows: none runs, the success is logged all the same.
      {"key dim 48", config("qwen3_5", 2, 4, 48, 4), KernelWarmupOutcome::Warmed, ""},
      {"state-space mixer", config("nemotron_h", 2, 4, 32, 4), KernelWarmupOutcome::NotApplicable, ""},
      {"every layer full attention", config("qwen3_5", 2, 4, 32, 1), KernelWarmupOutcome::NotApplicable, ""},
      {"no linear attention", plain, KernelWarmupOutcome::NotApplicable, ""},
      {"value heads not a multiple of key heads", config("qwen3_5", 4, 6, 32, 4), KernelWarmupOutcome::Failed,
       "gated-delta decode warm-up failed: gated_delta_kernel requires num_value_heads to be a multiple of "
       "num_key_heads (got 6 value heads, 4 key heads)"},
  };
  for (const Case& c : cases) {
    std::string failure;
    EXPECT_EQ(warm_up_linear_attention_kernels(c.config, &failure), c.want) << c.name;
    EXPECT_EQ(failure, c.failure_prefix) << c.name;
  }
}

// ZO_MLX_LOAD_KERNEL_WARMUP=0 switches the kernel warm-up off (read once per process).
TEST(KernelWarmup, SwitchedOff) {
  base::ScopedEnvOverride off("ZO_MLX_LOAD_KERNEL_WARMUP", "0");
  // The switch is read once per process: emptied cells read it anew here, and again for the
  // tests that run after this one in the same process.
  const fastpath::FreshSwitchCellsForTesting fresh;
  RunnerTempDir dir;
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Qwen35;
  auto built = MlxRunner::from_artifacts_inner(testing::generated_artifacts(dir.path(), pack), {});
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_EQ(built.value()->linear_attention_warmup(), KernelWarmupOutcome::NotApplicable);
}

// Construction of a Qwen 3.5 model with gated-delta layers runs its warm-ups in the admitted
// verify profile; other models leave the thread's exact scope alone.
TEST(MlxRunnerConstruction, ExactVerifyScopeOfTheWarmups) {
  RunnerTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  const core::NativeModelManifest qwen35 = testing::generated_artifacts(dir.path(), o).manifest;
  core::NativeModelManifest llama = qwen35;
  llama.model_family = "llama3";
  // The admission of the model (no drafter), taken as exact or not.
  const auto scope = [](const core::NativeModelManifest& m, bool linear, bool exact) {
    MtpAdmission a = decide_mtp_admission(m, core::family_traits(m.model_family), linear, {}, {}, false);
    a.exact = exact;
    return construction_exact_scope(a);
  };
  EXPECT_EQ(scope(qwen35, true, true), std::optional<bool>(true));
  EXPECT_EQ(scope(qwen35, true, false), std::optional<bool>(false));
  EXPECT_EQ(scope(qwen35, false, true), std::nullopt);  // every layer full attention
  EXPECT_EQ(scope(llama, true, true), std::nullopt);

  // The thread's scope is the caller's again after construction, whatever it was.
  for (std::optional<bool> outer : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    fastpath::ScopedQwenLinearMtpExact caller(outer);
    auto built = MlxRunner::from_artifacts_inner(testing::generated_artifacts(dir.path(), o), {});
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    EXPECT_EQ(fastpath::qwen_linear_mtp_exact_scope(), outer);
  }
}

std::string captured_runner_log(const std::function<void()>& body) {
  std::FILE* sink = std::tmpfile();
  EXPECT_NE(sink, nullptr);
  base::install_logging(*base::LogFilter::parse("vi_vazare_rur::runner=debug"), {.stream = sink});
  body();
  base::shutdown_logging();
  std::rewind(sink);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
  std::fclose(sink);
  return text;
}

// The admissions that fall back to direct decode say so at construction.
TEST(MtpAdmissionEvents, DirectDecodeFallbacks) {
  struct Case {
    MtpPolicyCode code;
    bool no_spec;
    const char* expected;  // nullptr: no event
  };
  const Case cases[] = {
      {MtpPolicyCode::QwenLinearDirectFallback, false,
       "Qwen linear-attention MTP uncertified or ineligible; using direct decode (ADR-020) model_family=qwen3_5 "
       "mtp_depth=2 exact_profile_eligible=true exact_profile_selection=3 certification_candidate=false"},
      {MtpPolicyCode::QwenLinearDirectFallback, true, nullptr},
      {MtpPolicyCode::DeepseekV4DirectFallback, false,
       "DeepSeek V4 nextn MTP uncertified; using direct decode until Tier 2 evidence model_family=qwen3_5 "
       "mtp_depth=2 certification_candidate=false"},
      {MtpPolicyCode::Conflicting, true,
       "multiple model-based MTP drafters are attached; using direct decode model_family=qwen3_5"},
      {MtpPolicyCode::QwenLinearDeep, false, nullptr},
      {MtpPolicyCode::None, false, nullptr},
  };
  for (const Case& c : cases) {
    MtpAdmission a;
    a.policy_code = mtp_policy_value(c.code);
    a.depth = 2;
    a.exact_profile_selection = 3;
    const std::string log = captured_runner_log([&] { log_mtp_direct_decode_fallbacks("qwen3_5", a, c.no_spec); });
    if (c.expected == nullptr) {
      EXPECT_EQ(log.find("direct decode"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    }
  }
}

// A Deraz Ariz pack whose mtp.safetensors did not become draft weights is flagged.
TEST(MtpAdmissionEvents, DerazArizSidecarUnattached) {
  RunnerTempDir dir;
  EXPECT_FALSE(deraz_ariz_sidecar_unattached(core::family_traits("qwen4_exp"), dir.path(), false));  // no sidecar file
  testing::write_text(dir.path() / "mtp.safetensors", "x");
  EXPECT_TRUE(deraz_ariz_sidecar_unattached(core::family_traits("qwen4_exp"), dir.path(), false));
  EXPECT_FALSE(deraz_ariz_sidecar_unattached(core::family_traits("qwen4_exp"), dir.path(), true));  // attached
  EXPECT_FALSE(
      deraz_ariz_sidecar_unattached(core::family_traits("Qwen4_Exp"), dir.path(), false));  // the family name exactly
  EXPECT_FALSE(deraz_ariz_sidecar_unattached(core::family_traits("qwen3_5"), dir.path(), false));
  fs::remove(dir.path() / "mtp.safetensors");
  fs::create_directory(dir.path() / "mtp.safetensors");
  EXPECT_FALSE(deraz_ariz_sidecar_unattached(core::family_traits("qwen4_exp"), dir.path(), false));  // not a file
}

TEST(MlxRunnerConstruction, MemorySwitchesAreReadAtEveryConstruction) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  {
    ScopedProcessEnv scale("ZO_MLX_WIRED_LIMIT_SCALE", "0.5");
    ScopedProcessEnv cache("ZO_MLX_CACHE_LIMIT", "0");
    ScopedProcessEnv cadence("ZO_MLX_DIRECT_CLEAR_CACHE_CADENCE", "4");
    ScopedProcessEnv rows("ZO_MLX_BATCHED_DECODE_MAX", "+12");
    auto built = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const MlxRunner& r = *built.value();
    const std::uint64_t w = r.memory_limits().working_set;
    if (w > 0) {
      EXPECT_EQ(r.memory_limits().plan.wired_limit, static_cast<std::uint64_t>(0.5 * static_cast<double>(w)));
    }
    EXPECT_EQ(r.memory_limits().plan.cache_limit, 0u);
    EXPECT_EQ(r.direct_clear_cache_cadence(), 4u);
    EXPECT_EQ(r.batched_decode_row_limit(), 12u);
    EXPECT_EQ(r.no_wire_outcome(), NoWireOutcome::SkippedOverrideOrStreaming);
  }
  {
    // Without certification a model decodes in the batched session only by this switch; the
    // dense standard layers of the pack can.
    base::ScopedEnvOverride allow("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
    auto allowed = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(allowed.ok()) << allowed.error().to_string();
    EXPECT_TRUE(allowed.value()->batched_decode_rejection_reasons().empty());
  }
  auto built = MlxRunner::from_artifacts_inner(art, {});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built.value()->direct_clear_cache_cadence(), 256u);
  EXPECT_EQ(built.value()->batched_decode_row_limit(), 8u);
}

// The switch that lets an uncertified model use the batched session is read once per process:
// the first construction's reading holds for every later runner, whatever the environment says
// by then.
TEST(MlxRunnerConstruction, AllowUncertifiedIsReadOncePerProcess) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  const struct {
    std::optional<std::string> first;
    std::optional<std::string> later;
    bool allowed;
  } cases[] = {
      {"1", std::nullopt, true},
      {"on", "0", true},
      {std::nullopt, "1", false},
      {"0", "true", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.first.value_or("unset") + " then " + c.later.value_or("unset");
    base::env_reset_for_testing();
    {
      ScopedProcessEnv first("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", c.first);
      auto built = MlxRunner::from_artifacts_inner(art, {});
      ASSERT_TRUE(built.ok()) << built.error().to_string();
      EXPECT_EQ(built.value()->batched_decode_rejection_reasons().empty(), c.allowed) << label;
    }
    {
      ScopedProcessEnv later("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", c.later);
      auto built = MlxRunner::from_artifacts_inner(art, {});
      ASSERT_TRUE(built.ok()) << built.error().to_string();
      EXPECT_EQ(built.value()->batched_decode_rejection_reasons().empty(), c.allowed) << label;
    }
  }
  base::env_reset_for_testing();
}

TEST(MlxRunnerConstruction, HubSnapshotHasFingerprint) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  fs::create_directories(dir.path() / "blobs");
  const fs::path blob = dir.path() / "blobs" / std::string(64, 'c');
  fs::rename(dir.path() / "model.safetensors", blob);
  fs::create_symlink(blob, dir.path() / "model.safetensors");
  auto built = MlxRunner::from_artifacts_inner(art, {});
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const auto& fp = built.value()->artifact_fingerprint();
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(built.value()->prefix_cache_layer_layout(), "layers=2;ordered-prefix-v2;art=" + *fp);
  // The pack now has an identity, so the certification check gets past it to the missing file.
  EXPECT_EQ(built.value()->certification_status(), BatchedDecodeCertificationStatus::Missing);
}

// Paging builds request caches on a private pool; sharing on an eligible model builds one slab
// pool for all of them (native with native paged attention asked for); a realignment is
// refused once the shared pool holds blocks.
TEST(MlxRunnerConstruction, KvBlockPoolsByTheSwitches) {
  RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  {
    auto plain = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    EXPECT_FALSE(plain.value()->new_request_cache().fa_pool().has_value());
  }
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  fastpath::reset_switch_cells_for_testing();
  {
    auto paged = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(paged.ok()) << paged.error().to_string();
    EXPECT_FALSE(paged.value()->shared_fa_pool().has_value());
    MlxKVCache a = paged.value()->new_request_cache();
    MlxKVCache b = paged.value()->new_request_cache();
    ASSERT_TRUE(a.fa_pool().has_value() && b.fa_pool().has_value());
    EXPECT_FALSE(a.fa_pool()->same_pool(*b.fa_pool()));
    EXPECT_EQ(a.fa_pool()->config(), (FaBlockPoolConfig{16, 8192, true}));
  }
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  fastpath::reset_switch_cells_for_testing();
  for (const char* native : {"0", "1"}) {
    base::ScopedEnvOverride native_switch("ZO_MLX_FA_NATIVE_PAGED_ATTENTION", native);
    fastpath::reset_switch_cells_for_testing();
    auto shared = MlxRunner::from_artifacts_inner(art, {});
    ASSERT_TRUE(shared.ok()) << shared.error().to_string();
    MlxRunner& r = *shared.value();
    ASSERT_TRUE(r.shared_fa_pool().has_value());
    EXPECT_TRUE(r.shared_fa_pool()->has_slab_storage());
    EXPECT_EQ(r.shared_fa_pool()->native_layout(), std::string(native) == "1");
    MlxKVCache cache = r.new_request_cache();
    ASSERT_TRUE(cache.fa_pool().has_value());
    EXPECT_TRUE(cache.fa_pool()->same_pool(*r.shared_fa_pool()));
    ASSERT_TRUE(r.realign_fa_pool({8, 100}));
    EXPECT_EQ(r.shared_fa_pool()->config(), (FaBlockPoolConfig{8, 100, true}));
    MlxKVCache live = r.new_request_cache();
    (void)live.append_with_retained_window(0, mlx_sys::ops::zeros({1, 2, 3, 16}, mlx_sys::MlxDtype::Float32),
                                           mlx_sys::ops::zeros({1, 2, 3, 16}, mlx_sys::MlxDtype::Float32), false, 0);
    // The refusal names both answers: blocks are allocated and the slabs hold their rows.
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    base::install_logging(*base::LogFilter::parse("vi_vazare_rur::kv_pool=error"),
                          {.stream = sink, .color = base::LogColor::kNever});
    EXPECT_FALSE(r.realign_fa_pool({16, 50}));
    base::shutdown_logging();
    std::rewind(sink);
    std::string logged;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) logged.append(buf, n);
    std::fclose(sink);
    EXPECT_NE(logged.find("refusing to realign shared FA pool after ownership became live "
                          "request_state_exists=true native_state_exists=true"),
              std::string::npos)
        << logged;
    EXPECT_EQ(r.fa_pool_config(), (FaPoolConfig{8, 100}));
  }
}

TEST(MlxRunnerSummaries, BindingAndAffineCounts) {
  core::NativeModelManifest m;
  auto add = [&](std::uint64_t bytes, bool sq, std::optional<std::string> type, std::optional<std::uint32_t> bits) {
    core::NativeTensorSpec t;
    t.length_bytes = bytes;
    t.source_quantized = sq;
    t.source_tensor_type = std::move(type);
    if (bits) t.quantization = core::NativeTensorQuantization{"affine", 64, *bits};
    m.tensors.push_back(t);
  };
  add(UINT64_MAX - 1, false, "q4_k", std::nullopt);  // not source-quantized: counted in bytes/count only
  add(5, true, "q6_k", 4);
  add(1, true, "iq2", 8);
  add(1, true, std::nullopt, 2);
  auto s = binding_summary_of(m);
  EXPECT_EQ(s.buffer_bytes, UINT64_MAX);
  EXPECT_EQ(s.buffer_count, 4u);
  EXPECT_EQ(s.source_quantized_binding_count, 3u);
  EXPECT_EQ(s.source_q4_k_binding_count, 0u);
  EXPECT_EQ(s.source_q6_k_binding_count, 1u);
  EXPECT_EQ(s.source_q8_0_binding_count, 0u);
  auto a = affine_quant_stats_of(m);
  EXPECT_EQ(a.tensor_count, 3u);
  EXPECT_EQ(a.min_bits, 2u);
  EXPECT_EQ(a.max_bits, 8u);
  EXPECT_EQ(a.bits2, 1u);
  EXPECT_EQ(a.bits4, 1u);
  EXPECT_EQ(a.bits8, 1u);
}

}  // namespace
}  // namespace zo::model
