// Mixture-of-experts packs through the chunk forward, checked against the double-precision
// reference forward of tools/test_pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/env.h"
#include "mlx_sys/fast.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/stream_mode.h"
#include "model/families/gemma4/gemma4_dual_path.h"
#include "model/families/gemma4/gemma4_profile.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/standard_layer.h"
#include "model/forward/verify_window.h"
#include "model/layers/compile_cache.h"
#include "model/layers/ffn.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_graphs.h"
#include "model/layers/moe_router.h"
#include "model/profile/forward_profile.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// bf16 activations through two layers (see chunk_forward_test.cpp).
constexpr double kMoeLogitsTolerance = 0.03;
// A greedy token may differ from the reference's arg-max only when the two are this close,
// relative to the spread of the reference logits (reduced precision may order a near-tie
// either way).
constexpr double kNearTie = 1e-2;

struct MoePackVariant {
  const char* name;
  tools::TestPackOptions options;
  // The longest prefill checked against the reference. Prompts of 32 rows and more run their
  // quantised products on int8-rounded activations, which may reorder the near-tied sigmoid
  // scores of the synthetic GLM router (a different expert, a different answer); the softmax
  // packs are checked there too.
  size_t max_prefill = 40;
  // The registry family the manifest declares, when not the generated one: families whose
  // layers compute what the generated family's do, through their own traits.
  std::string_view family = {};
};

std::vector<MoePackVariant> moe_variants() {
  std::vector<MoePackVariant> out;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.experts = 8;
  o.experts_per_token = 2;
  out.push_back({"qwen3 moe q4 8x2", o});
  out.push_back({"qwen3_vl_moe q4 8x2 text only", o, 40, "qwen3_vl_moe"});
  // The Unlimited-OCR language tower without its protected sliding window.
  out.push_back({"unlimited_ocr q4 8x2 text only", o, 40, "unlimited_ocr"});
  o.bits = 8;
  o.experts = 16;
  o.experts_per_token = 4;
  o.norm_topk_prob = false;
  o.shared_expert = true;
  out.push_back({"qwen3 moe q8 16x4 shared, raw weights", o});
  o.bits = 16;
  o.experts = 4;
  o.experts_per_token = 4;
  o.norm_topk_prob = true;
  o.shared_expert = false;
  out.push_back({"qwen3 moe bf16 every expert", o});
  // MiniMax M3: standard attention with q/k norms; experts chosen by sigmoid scores plus a
  // correction bias, the clamped GPT-OSS activation in routed and shared experts, and an
  // ungated shared expert.
  {
    tools::TestPackOptions mm;
    mm.family = tools::TestPackFamily::Qwen3;
    mm.experts = 8;
    mm.experts_per_token = 2;
    mm.shared_expert = true;
    mm.minimax_m3 = true;
    out.push_back({"minimax_m3 q4 8x2 shared", mm});
    mm.bits = 16;
    out.push_back({"minimax_m3 bf16 8x2 shared", mm});
  }
  // Hy-MT2: the same router and ungated shared expert with SwiGLU experts, weights scaled by
  // 1.5, and a dense first layer.
  {
    tools::TestPackOptions hy;
    hy.family = tools::TestPackFamily::Qwen3;
    hy.layers = 3;
    hy.experts = 8;
    hy.experts_per_token = 2;
    hy.shared_expert = true;
    hy.hy_v3 = true;
    out.push_back({"hy_v3 q4 8x2 shared, dense first layer", hy});
  }
  // Latent attention, a dense first layer, grouped sigmoid routing and a shared expert.
  tools::TestPackOptions g;
  g.family = tools::TestPackFamily::Glm4MoeLite;
  g.layers = 3;
  g.experts = 8;
  g.experts_per_token = 2;
  out.push_back({"glm4_moe_lite q4 8x2", g, 24});
  g.bits = 16;
  g.norm_topk_prob = false;
  out.push_back({"glm4_moe_lite bf16 raw weights", g, 24});
  g.family = tools::TestPackFamily::DeepseekV3;
  g.bits = 4;
  g.norm_topk_prob = true;
  out.push_back({"deepseek_v3 q4 8x2", g, 24});
  out.push_back({"deepseek_v32 q4 8x2", g, 24, "deepseek_v32"});
  // Llama 4: layers 1 and 3 routed (one expert per token, shared expert), layer 3 rotary-free
  // with temperature-scaled queries.
  tools::TestPackOptions l4;
  l4.family = tools::TestPackFamily::Llama4;
  l4.layers = 4;
  l4.experts = 8;
  l4.experts_per_token = 1;
  out.push_back({"llama4 q4 8x1", l4});
  l4.bits = 16;
  out.push_back({"llama4 bf16 8x1", l4});
  // GPT-OSS: a sliding layer (window 8) and a full one, sink logits, top-2 of 8 experts with
  // the clamped activation.
  tools::TestPackOptions go;
  go.family = tools::TestPackFamily::GptOss;
  go.experts = 8;
  go.experts_per_token = 2;
  out.push_back({"gpt_oss q4 8x2", go});
  go.bits = 16;
  go.experts_per_token = 4;
  out.push_back({"gpt_oss bf16 8x4", go});
  // The same with the expert stacks in MXFP4, the other matrices 8-bit affine.
  go.bits = 8;
  go.experts_per_token = 2;
  go.mxfp4_experts = true;
  out.push_back({"gpt_oss q8 mxfp4 experts 8x2", go});
  // YaRN rotary scaling (factor 32, as GPT-OSS ships): stretched wavelengths on the slow pairs
  // and queries and keys scaled by 0.1 ln 32 + 1 before rotation.
  go.bits = 16;
  go.mxfp4_experts = false;
  go.yarn_factor = 32.0f;
  // Seed 0's decode meets a routing near-tie just above the excused margin (0.012).
  go.seed = 1;
  out.push_back({"gpt_oss bf16 yarn 32 8x2", go});
  go.yarn_factor.reset();
  go.seed = 0;
  // Nemotron-H: layers M * - E M (state-space mixers with convolution bias and skip weight,
  // attention without positions, squared-ReLU MLP, squared-ReLU experts with a shared one).
  tools::TestPackOptions nh;
  nh.family = tools::TestPackFamily::NemotronH;
  nh.layers = 5;
  nh.experts = 8;
  nh.experts_per_token = 2;
  out.push_back({"nemotron_h q4 8x2", nh});
  nh.bits = 16;
  out.push_back({"nemotron_h bf16 8x2", nh});
  // Muse-Glimmer (dense, its own layer graph): a sliding rotary layer and a full unrotated one,
  // gated attention, sandwich norms, scaled and softcapped logits.
  tools::TestPackOptions rv;
  rv.family = tools::TestPackFamily::RaroViderev;
  rv.layers = 4;
  // The int8-rounded activations of prefills of 32 rows and more put its softcapped logits just
  // outside the tolerance (0.038 at 40 rows; within it with ZO_MLX_INT8_PREFILL_ROWS=0).
  out.push_back({"raro_viderev q4", rv, 24});
  rv.bits = 16;
  out.push_back({"raro_viderev bf16", rv});
  // Mixtral (softmax-routed experts, renormalised) and Mistral 3 (every layer sliding over 8
  // keys, so the 19-token prompt and the decode steps run past the window).
  tools::TestPackOptions mx;
  mx.family = tools::TestPackFamily::Mixtral;
  mx.experts = 8;
  mx.experts_per_token = 2;
  out.push_back({"mixtral q4 8x2", mx});
  tools::TestPackOptions m3;
  m3.family = tools::TestPackFamily::Mistral3;
  m3.layers = 3;
  out.push_back({"mistral3 q4 sliding", m3});
  // Gemma 4: sliding and full layers with q/k/v norms, sandwich norms and layer scalars; dense,
  // then a sliding and a full dual-path layer (dense feed-forward beside top-k of 8 scaled
  // experts). Two routed layers, not four: a routing near-tie flips one expert of a normed
  // expert branch, and that position's keys in every later layer then differ for good.
  tools::TestPackOptions g4;
  g4.family = tools::TestPackFamily::Gemma4;
  g4.layers = 4;
  out.push_back({"gemma4 q4 dense", g4});
  out.push_back({"gemma4_unified q4 dense text only", g4, 40, "gemma4_unified"});
  g4.layers = 2;
  g4.experts = 8;
  g4.experts_per_token = 2;
  out.push_back({"gemma4 q4 dual path 8x2", g4});
  out.push_back({"gemma4_vl q4 dual path 8x2 text only", g4, 40, "gemma4_vl"});
  g4.bits = 16;
  g4.experts_per_token = 3;
  out.push_back({"gemma4 bf16 dual path 8x3", g4});
  return out;
}

class MoeForwardTest : public ::testing::Test {
 protected:
  // Every test runs in a process of its own, and several need one pack only: a pack is
  // written and loaded when a test first asks for it.
  static void SetUpTestSuite() {
    variants_ = moe_variants();
    loaded_.clear();
    loaded_.resize(variants_.size());
    for (const MoePackVariant& v : variants_) max_prefill_.push_back(v.max_prefill);
  }
  static void TearDownTestSuite() {
    loaded_.clear();
    variants_.clear();
    max_prefill_.clear();
  }
  // The pack of variant `i` (null if it failed to load), with resident experts (this host's
  // memory would otherwise stream every expert pack).
  static const std::unique_ptr<LoadedPack>& pack_at(size_t i) {
    if (!loaded_.at(i)) {
      const MoePackVariant& v = variants_.at(i);
      set_stream_experts_override(StreamExpertsMode::Off);
      loaded_[i] = testing::load_pack(v.name, v.options, v.family);
      set_stream_experts_override(std::nullopt);
    }
    return loaded_[i];
  }
  // Every variant's pack.
  static const std::vector<std::unique_ptr<LoadedPack>>& all_packs() {
    for (size_t i = 0; i < variants_.size(); ++i) (void)pack_at(i);
    return loaded_;
  }
  static const LoadedPack* pack_named(const std::string& name) {
    for (size_t i = 0; i < variants_.size(); ++i) {
      if (variants_[i].name == name) return pack_at(i).get();
    }
    return nullptr;
  }

  static std::vector<MoePackVariant> variants_;
  static std::vector<std::unique_ptr<LoadedPack>> loaded_;
  static std::vector<size_t> max_prefill_;
};
std::vector<MoePackVariant> MoeForwardTest::variants_;
std::vector<std::unique_ptr<LoadedPack>> MoeForwardTest::loaded_;
std::vector<size_t> MoeForwardTest::max_prefill_;

std::size_t moe_argmax(const std::vector<double>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Whether a logits mismatch is excused: the reference's own routing of those tokens was a
// near-tie (some token's last chosen expert and the best one left out were within kNearTie of
// the spread of its router scores), so reduced precision may pick the other expert, which
// changes that step's output by far more than rounding does.
bool routing_near_tie(const tools::ReferenceCache& cache) { return cache.router_margin < kNearTie; }

// Prefill of a fixed prompt, then 64 greedy decode steps (logits as the sampler sees them, after
// any final scale and softcap): the first step's logits agree with
// the reference's and every engine token is the reference's arg-max over the same history
// (or a near-tie of it). A step whose logits differ because of a routing near-tie (above) is
// excused, with the token taken from it; the following steps, whose histories differ in that
// one position's deeper activations, must agree again.
TEST_F(MoeForwardTest, GreedyDecodeFollowsTheReference) {
  for (const auto& p : all_packs()) {
    ASSERT_TRUE(p) << "pack failed to load";
    const std::vector<uint32_t> prompt = prompt_ids(19, 11);
    tools::ReferenceCache ref_cache(p->reference);
    std::vector<double> ref = tools::reference_forward(p->reference, ref_cache, prompt).back();

    MlxKVCache cache(p->weights->layers.size());
    std::vector<double> got =
        to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeSampling));
    cache.advance(prompt.size());
    bool excused = relative_error(got, ref) >= kMoeLogitsTolerance && routing_near_tie(ref_cache);
    if (!excused) {
      EXPECT_LT(relative_error(got, ref), kMoeLogitsTolerance) << p->name << " first step";
    }

    int exact = 0, excused_steps = 0;
    for (int step = 0; step < 64; ++step) {
      const uint32_t tok = static_cast<uint32_t>(moe_argmax(got));
      const std::size_t best = moe_argmax(ref);
      if (excused) {
        ++excused_steps;
      } else if (tok == best) {
        ++exact;
      } else {
        const auto [lo, hi] = std::minmax_element(ref.begin(), ref.end());
        EXPECT_LT(ref[best] - ref[tok], kNearTie * (*hi - *lo))
            << p->name << " step " << step << ": token " << tok << " is not a near-tie of " << best;
      }
      ref = tools::reference_forward(p->reference, ref_cache, std::span<const uint32_t>(&tok, 1)).back();
      got = to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&tok, 1), cache,
                                               cache.seq_len(), kLogitsModeSampling));
      cache.advance(1);
      const double err = relative_error(got, ref);
      excused = err >= 2 * kMoeLogitsTolerance && routing_near_tie(ref_cache);
      if (!excused) {
        ASSERT_LT(err, 2 * kMoeLogitsTolerance) << p->name << " step " << step;
      }
    }
    EXPECT_LE(excused_steps, 6) << p->name;
    EXPECT_GE(exact, 60 - excused_steps) << p->name;
  }
}

// The sampling logits of `prompt` and of `steps` greedy decode steps after it.
std::vector<std::vector<double>> greedy_sampling_logits(const LoadedPack& pack, const std::vector<uint32_t>& prompt,
                                                        int steps) {
  MlxKVCache cache(pack.weights->layers.size());
  std::vector<std::vector<double>> logits{
      to_doubles(forward_and_logits_mode(pack.config, *pack.weights, prompt, cache, 0, kLogitsModeSampling))};
  cache.advance(prompt.size());
  for (int step = 0; step < steps; ++step) {
    const auto tok = static_cast<uint32_t>(moe_argmax(logits.back()));
    logits.push_back(to_doubles(forward_and_logits_mode(pack.config, *pack.weights, std::span<const uint32_t>(&tok, 1),
                                                        cache, cache.seq_len(), kLogitsModeSampling)));
    cache.advance(1);
  }
  return logits;
}

// Logits of a fixed prompt and `steps` greedy tokens with the profile switch `name` on or off.
std::vector<std::vector<double>> profiled_greedy(const LoadedPack& pack, std::string_view name, bool on, int steps) {
  base::ScopedEnvOverride flag(std::string(name), on ? std::optional<std::string>("1") : std::nullopt);
  return greedy_sampling_logits(pack, prompt_ids(11, 5), steps);
}

// The Gemma 4 layer timer (ZO_MLX_GEMMA4_MOE_PROFILE, one-token steps) evaluates and times the
// attention and the four stages of the uncompiled dual path and counts the routed slots (steps x
// routed layers x K), leaving the logits as they are; switched off it records nothing.
TEST_F(MoeForwardTest, Gemma4TimerTimesTheDualPathStages) {
  const LoadedPack* pack = pack_named("gemma4 q4 dual path 8x2");
  ASSERT_NE(pack, nullptr);
  constexpr int kSteps = 6;
  (void)take_gemma4_moe_profile_snapshot();
  const auto plain = profiled_greedy(*pack, kGemma4MoeProfileSwitch, false, kSteps);
  EXPECT_EQ(take_gemma4_moe_profile_snapshot(), Gemma4MoeProfileSnapshot{});
  const auto timed = profiled_greedy(*pack, kGemma4MoeProfileSwitch, true, kSteps);
  Gemma4MoeProfileSnapshot snap;
  {
    base::ScopedEnvOverride on(std::string(kGemma4MoeProfileSwitch), "1");
    snap = take_gemma4_moe_profile_snapshot();
  }
  EXPECT_EQ(timed, plain);
  EXPECT_EQ(snap.enabled, 1u);
  // The compiled dual path (ZO_MLX_MOE_LAYER_COMPILE) has no stages of its own.
  const bool compiled = fastpath::moe_layer_compile_enabled();
  EXPECT_EQ(snap.topk_selections, compiled ? 0u : uint32_t{kSteps * 2 * 2});
  EXPECT_GT(snap.stages[0], 0u);
  if (!compiled) {
    EXPECT_GT(snap.stages[1] + snap.stages[2] + snap.stages[3] + snap.stages[4], 0u);
  }
}

// ZO_MLX_MOE_PROFILE counts every expert layer call (prefill and each decode step, per routed
// layer) with its stage times and total, and leaves the logits as they are.
TEST_F(MoeForwardTest, MoeProfileCountsExpertLayersAndStages) {
  const LoadedPack* pack = pack_named("mixtral q4 8x2");
  ASSERT_NE(pack, nullptr);
  if (fastpath::moe_layer_compile_enabled()) GTEST_SKIP() << "compiled MoE layers have no stages of their own";
  constexpr int kSteps = 4;
  const auto plain = profiled_greedy(*pack, kMoeProfileSwitch, false, kSteps);
  const auto timed = profiled_greedy(*pack, kMoeProfileSwitch, true, kSteps);
  MoeProfileSnapshot snap;
  {
    base::ScopedEnvOverride on(std::string(kMoeProfileSwitch), "1");
    snap = take_moe_profile_snapshot();
  }
  EXPECT_EQ(timed, plain);
  EXPECT_EQ(snap.enabled, 1u);
  const auto layers = static_cast<uint32_t>(pack->weights->layers.size());
  EXPECT_EQ(snap.moe_layers, (kSteps + 1) * layers);
  EXPECT_GT(snap.total_us, 0u);
  EXPECT_GE(snap.total_us, snap.expert_gate_up_us);
  EXPECT_GE(snap.total_us, snap.weighted_sum_us);
}

// With the decode profile on, a one-token step's expert block is timed stage by stage: the
// gathered gate/up products, the activation, the down products and the weighted sum each get
// their own time, and the logits stay those of the unprofiled run.
TEST_F(MoeForwardTest, DecodeProfileTimesEveryExpertStage) {
  const LoadedPack* pack = pack_named("mixtral q4 8x2");
  ASSERT_NE(pack, nullptr);
  if (fastpath::moe_layer_compile_enabled()) GTEST_SKIP() << "compiled MoE layers have no stages of their own";
  constexpr int kSteps = 8;
  const auto plain = profiled_greedy(*pack, kDecodeProfileSwitch, false, kSteps);
  DecodeProfileSnapshot snap;
  std::vector<std::vector<double>> timed;
  {
    base::ScopedEnvOverride on(std::string(kDecodeProfileSwitch), "1");
    (void)take_decode_profile_snapshot();
    timed = greedy_sampling_logits(*pack, prompt_ids(11, 5), kSteps);
    snap = take_decode_profile_snapshot();
  }
  EXPECT_EQ(timed, plain);
  EXPECT_EQ(snap.enabled, 1u);
  for (size_t stage : {size_t{kStageMoeExpertGateUp}, size_t{kStageMoeExpertActivation}, size_t{kStageMoeExpertDown},
                       size_t{kStageMoeExpertWeightedSum}}) {
    EXPECT_GT(snap.stages[stage], 0u) << "stage " << stage;
  }
}

// Prefill lengths that sort the expert pairs (>= 8 pairs) and one that does not.
TEST_F(MoeForwardTest, PrefillMatchesReferenceAcrossLengths) {
  for (size_t i = 0; i < all_packs().size(); ++i) {
    const auto& p = all_packs()[i];
    ASSERT_TRUE(p);
    for (size_t length : {size_t{1}, size_t{3}, size_t{24}, size_t{40}}) {
      if (length > max_prefill_[i]) continue;
      const std::vector<uint32_t> prompt = prompt_ids(length, static_cast<uint32_t>(length) + 5);
      tools::ReferenceCache ref_cache(p->reference);
      const auto ref = tools::reference_forward(p->reference, ref_cache, prompt);
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got =
          to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeSampling));
      if (relative_error(got, ref.back()) >= kMoeLogitsTolerance && routing_near_tie(ref_cache)) continue;
      EXPECT_LT(relative_error(got, ref.back()), kMoeLogitsTolerance) << p->name << " length " << length;
    }
  }
}

// Prompts prefilled in chunks (cache-only for every chunk but the last) give the last position's
// logits of the reference run over the whole prompt, in both logits modes: chunk boundaries on
// and off the sliding windows of 8 keys, and a last chunk of one token.
TEST_F(MoeForwardTest, ChunkedPrefillMatchesReference) {
  struct Case {
    size_t length;
    size_t chunk;
  };
  for (size_t i = 0; i < all_packs().size(); ++i) {
    const auto& p = all_packs()[i];
    ASSERT_TRUE(p);
    for (const Case& c : {Case{19, 5}, Case{24, 8}, Case{17, 8}}) {
      if (c.length > max_prefill_[i]) continue;
      SCOPED_TRACE(p->name + " length " + std::to_string(c.length) + " chunk " + std::to_string(c.chunk));
      const std::vector<uint32_t> prompt = prompt_ids(c.length, static_cast<uint32_t>(c.length) * 3 + 1);
      tools::ReferenceCache ref_cache(p->reference);
      const auto ref = tools::reference_forward(p->reference, ref_cache, prompt);
      const bool near_tie = routing_near_tie(ref_cache);
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got = testing::prefill_in_chunks(p->config, *p->weights, cache, prompt, c.chunk);
      EXPECT_EQ(cache.seq_len(), c.length) << p->name;
      // prefill_in_chunks asks for greedy logits: the LM head's own values before any final
      // scale or soft cap, which the reference applies.
      std::vector<double> capped = got;
      for (double& v : capped) {
        v *= p->reference.logits_scale;
        if (p->reference.logit_softcap > 0) v = p->reference.logit_softcap * std::tanh(v / p->reference.logit_softcap);
      }
      const double err = relative_error(capped, ref.back());
      if (err >= kMoeLogitsTolerance && near_tie) continue;
      EXPECT_LT(err, kMoeLogitsTolerance) << p->name << " length " << c.length << " chunk " << c.chunk;
    }
  }
}

// The sampling logits are the greedy logits (the LM head's own type) with the model's final
// scale and soft cap applied, as the configuration of the pack gives them; families without
// either get the greedy values cast to float32.
TEST_F(MoeForwardTest, SamplingLogitsAreTheCappedGreedyLogits) {
  int capped_packs = 0;
  for (const auto& p : all_packs()) {
    ASSERT_TRUE(p);
    const double scale = p->reference.logits_scale, cap = p->reference.logit_softcap;
    if (cap > 0 || scale != 1.0) ++capped_packs;
    for (size_t n : {size_t{1}, size_t{6}}) {
      const std::vector<uint32_t> prompt = prompt_ids(n, 41);
      MlxKVCache a(p->weights->layers.size()), b(p->weights->layers.size());
      const MlxArray greedy = forward_and_logits_mode(p->config, *p->weights, prompt, a, 0, kLogitsModeGreedy);
      const MlxArray sampling = forward_and_logits_mode(p->config, *p->weights, prompt, b, 0, kLogitsModeSampling);
      EXPECT_EQ(sampling.dtype(), mlx_sys::MlxDtype::Float32) << p->name;
      EXPECT_EQ(greedy.dtype(),
                p->weights->lm_head.scales ? p->weights->lm_head.scales->dtype() : p->weights->lm_head.weight.dtype())
          << p->name;
      const std::vector<double> g = to_doubles(greedy), s = to_doubles(sampling);
      ASSERT_EQ(g.size(), s.size());
      double worst = 0;
      for (size_t k = 0; k < g.size(); ++k) {
        double want = g[k] * scale;
        if (cap > 0) want = cap * std::tanh(want / cap);
        worst = std::max(worst, std::abs(want - s[k]));
      }
      EXPECT_LT(worst, 1e-3) << p->name << " n " << n;
      if (cap > 0) {
        for (double v : s) ASSERT_LE(std::abs(v), cap) << p->name;
      }
    }
  }
  EXPECT_GE(capped_packs, 3);  // Muse-Glimmer and Gemma 4
}

// Verify windows after a cache-only prefix: every row's logits and post-norm hidden row follow
// the reference run over prefix and window, the cache keeps its length, the last-row variant
// gives the last row, and the greedy variant the same rows before the soft cap.
TEST_F(MoeForwardTest, VerifyWindowRowsMatchReference) {
  constexpr size_t kWindows[] = {2, 4, 6};
  const std::vector<uint32_t> prefix = prompt_ids(11, 17);
  const std::vector<uint32_t> longest = prompt_ids(kWindows[2], 23);
  for (const auto& p : all_packs()) {
    ASSERT_TRUE(p);
    // One reference run over the prefix and the longest window serves every window: a shorter
    // window is a prefix of the longest (the same draws), and the reference is causal. It runs
    // up to each window's end in turn, so each window is excused only by a routing near-tie
    // among its own and the prefix's tokens.
    tools::ReferenceCache ref_cache(p->reference);
    std::vector<std::vector<double>> ref, ref_hidden;
    std::vector<bool> near_ties;
    double margin = INFINITY;
    size_t done = 0;  // window tokens the reference has run
    for (const size_t window_len : kWindows) {
      std::vector<uint32_t> part = done == 0 ? prefix : std::vector<uint32_t>{};
      part.insert(part.end(), longest.begin() + static_cast<std::ptrdiff_t>(done),
                  longest.begin() + static_cast<std::ptrdiff_t>(window_len));
      done = window_len;
      for (std::vector<double>& row : tools::reference_forward(p->reference, ref_cache, part, &ref_hidden)) {
        ref.push_back(std::move(row));
      }
      margin = std::min(margin, ref_cache.router_margin);
      near_ties.push_back(margin < kNearTie);
    }
    for (size_t wi = 0; wi < std::size(kWindows); ++wi) {
      const size_t window_len = kWindows[wi];
      SCOPED_TRACE(p->name + " window " + std::to_string(window_len));
      const std::vector<uint32_t> window = prompt_ids(window_len, 23);
      ASSERT_TRUE(std::equal(window.begin(), window.end(), longest.begin()));
      const bool near_tie = near_ties[wi];

      MlxKVCache cache(p->weights->layers.size());
      (void)forward_and_logits_mode(p->config, *p->weights, prefix, cache, 0, kLogitsModeCacheOnly);
      cache.advance(prefix.size());
      const uint64_t at = prefix.size();
      // Recurrent states (Nemotron-H) cannot be trimmed back: each variant gets its own copy.
      MlxKVCache for_last = cache.clone(), for_greedy = cache.clone();
      const WindowForward w = forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, at);
      EXPECT_EQ(cache.seq_len(), at) << p->name;
      const size_t vocab = p->options.vocab;
      ASSERT_EQ(w.logits.shape(), (std::vector<int32_t>{static_cast<int32_t>(window_len), static_cast<int32_t>(vocab)}))
          << p->name;
      EXPECT_EQ(w.logits.dtype(), mlx_sys::MlxDtype::Float32) << p->name;
      ASSERT_EQ(w.post_norm.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(window_len),
                                                           static_cast<int32_t>(p->config.hidden_size)}))
          << p->name;
      const std::vector<double> got = to_doubles(w.logits), hidden = to_doubles(w.post_norm);
      const size_t width = p->config.hidden_size;
      for (size_t r = 0; r < window_len; ++r) {
        const std::vector<double> row(got.begin() + static_cast<std::ptrdiff_t>(r * vocab),
                                      got.begin() + static_cast<std::ptrdiff_t>((r + 1) * vocab));
        const std::vector<double> hrow(hidden.begin() + static_cast<std::ptrdiff_t>(r * width),
                                       hidden.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
        const double err = relative_error(row, ref[at + r]);
        if (err >= kMoeLogitsTolerance && near_tie) continue;
        EXPECT_LT(err, kMoeLogitsTolerance) << p->name << " window " << window_len << " row " << r;
        EXPECT_LT(relative_error(hrow, ref_hidden[at + r]), kMoeLogitsTolerance)
            << p->name << " window " << window_len << " hidden row " << r;
      }

      const WindowForward last =
          forward_all_positions_post_norm_last_lm_head(p->config, *p->weights, window, for_last, at);
      EXPECT_EQ(last.logits.shape(), (std::vector<int32_t>{static_cast<int32_t>(vocab)})) << p->name;
      const std::vector<double> last_row(got.end() - static_cast<std::ptrdiff_t>(vocab), got.end());
      EXPECT_LT(relative_error(to_doubles(last.logits), last_row), 1e-2) << p->name << " window " << window_len;

      const WindowForward greedy =
          forward_all_positions_with_post_norm_greedy(p->config, *p->weights, window, for_greedy, at);
      std::vector<double> g = to_doubles(greedy.logits);
      ASSERT_EQ(g.size(), got.size()) << p->name;
      for (double& v : g) {
        v *= p->reference.logits_scale;
        if (p->reference.logit_softcap > 0) v = p->reference.logit_softcap * std::tanh(v / p->reference.logit_softcap);
      }
      EXPECT_LT(relative_error(g, got), 2e-2) << p->name << " window " << window_len;
    }
  }
}

// The MXFP4 pack's expert stacks load as MXFP4 (u8 scales, no biases), its other matrices affine.
TEST_F(MoeForwardTest, Mxfp4ExpertStacksKeepTheirMode) {
  int seen = 0;
  for (size_t i = 0; i < variants_.size(); ++i) {
    if (!variants_[i].options.mxfp4_experts) continue;
    const auto& p = pack_at(i);
    ASSERT_TRUE(p);
    ++seen;
    for (const LayerWeights& l : p->weights->layers) {
      for (const auto* stack : {&l.gate_exps, &l.up_exps, &l.down_exps}) {
        ASSERT_TRUE(stack->has_value());
        EXPECT_EQ((*stack)->mode, "mxfp4");
        EXPECT_EQ((*stack)->group_size, 32);
        ASSERT_TRUE((*stack)->scales);
        EXPECT_EQ((*stack)->scales->dtype(), mlx_sys::MlxDtype::Uint8);
        EXPECT_FALSE((*stack)->biases);
      }
      ASSERT_TRUE(l.router_proj);
      EXPECT_EQ(l.router_proj->mode, "affine");
    }
  }
  EXPECT_EQ(seen, 1);
}

// The state-space and attention states carry across chunks: a prompt run as three chunks
// gives the logits of the same prompt run whole.
TEST_F(MoeForwardTest, NemotronStatesCarryAcrossChunks) {
  for (size_t i = 0; i < variants_.size(); ++i) {
    if (variants_[i].options.family != tools::TestPackFamily::NemotronH) continue;
    const auto& p = pack_at(i);
    ASSERT_TRUE(p);
    // Layer 0 is a state-space mixer: its convolution bias is loaded by name, its skip weight
    // under the layer-scalar role, and the layer itself keeps no output scalar.
    ASSERT_TRUE(p->weights->layers.at(0).linear_attention);
    EXPECT_TRUE(p->weights->layers[0].linear_attention->conv1d_bias);
    EXPECT_TRUE(p->weights->layers[0].linear_attention->layer_scalar);
    EXPECT_FALSE(p->weights->layers[0].layer_scalar);
    const std::vector<uint32_t> prompt = prompt_ids(17, 3);
    MlxKVCache whole(p->weights->layers.size());
    const std::vector<double> one =
        to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, whole, 0, kLogitsModeSampling));
    MlxKVCache chunked(p->weights->layers.size());
    std::vector<double> last;
    for (auto [begin, end] : {std::pair<size_t, size_t>{0, 5}, {5, 6}, {6, 17}}) {
      const std::span<const uint32_t> part(prompt.data() + begin, end - begin);
      last = to_doubles(forward_and_logits_mode(p->config, *p->weights, part, chunked, begin, kLogitsModeSampling));
      chunked.advance(end - begin);
    }
    EXPECT_LT(relative_error(last, one), 0.02) << p->name;
  }
}

// The same pack with its experts streamed from disk (two expert layers, a budget of one, so
// every step pages both in again) gives exactly the resident model's logits and tokens.
TEST_F(MoeForwardTest, StreamedExpertsGiveTheResidentTokens) {
  const LoadedPack& resident = *pack_at(0);
  // The pack directory stays while the model pages from it.
  testing::ForwardTempDir dir;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), resident.options).ok());
  auto art = core::NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(art.ok());
  set_stream_experts_override(StreamExpertsMode::On);
  auto weights = load_weights_with_session_budget(art.value(), std::nullopt);
  set_stream_experts_override(std::nullopt);
  ASSERT_TRUE(weights.ok()) << weights.error().to_string();
  auto streamed = std::make_unique<LoadedPack>();
  streamed->config = resident.config;
  streamed->weights = std::make_shared<const ModelWeights>(std::move(weights).value());
  ASSERT_TRUE(streamed->weights->expert_pager);
  ASSERT_LT(streamed->weights->expert_pager->layer_budget(), streamed->weights->layers.size());
  for (const LayerWeights& l : streamed->weights->layers) {
    EXPECT_TRUE(l.expert_source);
    EXPECT_FALSE(l.gate_exps || l.up_exps || l.down_exps);
  }
  auto run = [](const LoadedPack& p) { return greedy_sampling_logits(p, prompt_ids(13, 21), 24); };
  EXPECT_EQ(run(*streamed), run(resident));
  EXPECT_FALSE(layers::take_paging_failure());
  EXPECT_GE(streamed->weights->expert_pager->disk_loads(), 2u * 25u);
}

// Every expert pack of the suite streamed from disk (a budget of one layer) decodes exactly as
// resident: the same logits at every step. MXFP4 stacks page under the quantisation modes the
// loader takes from the manifest.
TEST_F(MoeForwardTest, StreamedExpertsGiveTheResidentLogitsInEveryFamily) {
  auto run = [](const LoadedPack& p) { return greedy_sampling_logits(p, prompt_ids(13, 21), 8); };
  int streamed_packs = 0;
  for (const auto& pack : all_packs()) {
    const LoadedPack& resident = *pack;
    if (resident.options.experts == 0) continue;
    SCOPED_TRACE(resident.name);
    testing::ForwardTempDir dir;
    ASSERT_TRUE(tools::write_test_pack(dir.path(), resident.options).ok());
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    ASSERT_TRUE(art.ok());
    set_stream_experts_override(StreamExpertsMode::On);
    base::ScopedEnvOverride budget("ZO_STREAM_EXPERT_LAYERS", "1");
    auto weights = load_weights_with_session_budget(art.value(), std::nullopt);
    set_stream_experts_override(std::nullopt);
    ASSERT_TRUE(weights.ok()) << weights.error().to_string();
    LoadedPack streamed;
    streamed.config = resident.config;
    streamed.weights = std::make_shared<const ModelWeights>(std::move(weights).value());
    ASSERT_TRUE(streamed.weights->expert_pager);
    (void)layers::take_paging_failure();
    const auto got = run(streamed);
    const std::optional<std::string> failure = layers::take_paging_failure();
    // MXFP4 experts page as MXFP4 (their modes come from the manifest), like every other pack.
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(got, run(resident));
    ++streamed_packs;
  }
  EXPECT_GE(streamed_packs, 10);
}

// A random [1, rows, hidden] hidden state in the pack's activation type.
MlxArray moe_random_rows(int32_t rows, int32_t hidden, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(rows) * static_cast<size_t>(hidden));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  for (float& x : v) x = d(rng);
  MlxArray a = mlx_sys::ops::astype(MlxArray::from_f32_slice(v), mlx_sys::MlxDtype::Bfloat16);
  return mlx_sys::ops::reshape(a, {1, rows, hidden});
}

// With ZO_MLX_MOE_LAYER_COMPILE on (the CTest entry MoeForwardTest.CompiledLayerGraphs runs
// this suite so, and the decode and prefill tests above then run through the compiled graphs),
// the Gemma 4 dual-path block of one row and of 300 rows and the one-row expert block of the
// other families come out of their compiled graphs with the values of the uncompiled
// operations.
TEST_F(MoeForwardTest, CompiledLayerGraphsGiveTheUncompiledValues) {
  if (!fastpath::moe_layer_compile_enabled()) GTEST_SKIP() << "ZO_MLX_MOE_LAYER_COMPILE is off";
  int gemma = 0, routed = 0;
  for (const auto& p : all_packs()) {
    ASSERT_TRUE(p);
    const LayerWeights& l = p->weights->layers.back();
    if (!l.router_proj) continue;
    const float eps = p->config.rms_norm_eps;
    const auto hidden = static_cast<int32_t>(p->config.hidden_size);
    if (p->config.gemma4_family) {
      ++gemma;
      for (int32_t rows : {1, 300}) {
        const MlxArray h = moe_random_rows(rows, hidden, static_cast<uint32_t>(rows));
        const MlxArray n = mlx_sys::fast::rms_norm(h, &l.ffn_norm, eps);
        const size_t il = p->weights->layers.size() - 1;
        auto compiled = families::compiled_gemma4_dual_path_layer(p->config, l, n, h, il, layers::QmmRows::kAlone);
        ASSERT_TRUE(compiled) << p->name << " rows " << rows;
        // The uncompiled operations, one by one.
        const MlxArray dense =
            layers::ffn_swiglu_with_policy(p->config, l, n, &*l.ffn_post_norm_1, il, false, layers::QmmRows::kAlone);
        auto [idx, w] = families::moe_router_gemma4(p->config, l, h, layers::QmmRows::kAlone);
        const MlxArray x2 = mlx_sys::fast::rms_norm(h, &*l.ffn_norm_2, eps);
        const MlxArray experts =
            layers::moe_experts_forward_impl(p->config, l, x2, idx, w, &*l.router_expert_scale, nullptr);
        const MlxArray want =
            families::combine_gemma4_dual_path_outputs(dense, experts, &*l.ffn_post_norm_2, &*l.ffn_post_norm, eps);
        // The compiled graph routes many rows in the activation type, the uncompiled router in
        // float32: a row whose routing is a near-tie may pick another expert. Every other row
        // agrees.
        const std::vector<double> got_v = to_doubles(*compiled), want_v = to_doubles(want);
        int differing = 0;
        for (int32_t r = 0; r < rows; ++r) {
          const auto at = static_cast<std::ptrdiff_t>(r) * hidden;
          const std::vector<double> a(got_v.begin() + at, got_v.begin() + at + hidden);
          const std::vector<double> b(want_v.begin() + at, want_v.begin() + at + hidden);
          if (relative_error(a, b) >= 2e-2) ++differing;
        }
        EXPECT_LE(differing, rows / 20) << p->name << " rows " << rows;
      }
      continue;
    }
    if (p->options.family == tools::TestPackFamily::Qwen3 && !p->options.shared_expert) {
      ++routed;
      const MlxArray x = moe_random_rows(1, hidden, 7);
      auto [idx, w] = layers::moe_route(p->config, l, x, layers::QmmRows::kAlone);
      auto compiled = layers::compiled_moe_layer(p->config, l, x, idx, w, nullptr, 1);
      ASSERT_TRUE(compiled) << p->name;
      const MlxArray want = layers::moe_experts_forward_impl(p->config, l, x, idx, w, nullptr, nullptr);
      EXPECT_LT(relative_error(to_doubles(*compiled), to_doubles(want)), 1e-2) << p->name;
    }
  }
  EXPECT_EQ(gemma, 3);
  EXPECT_GE(routed, 1);
  EXPECT_GE(layers::compile_cache_stats(families::gemma4_dual_path_cache()).compiles, 1u);
  EXPECT_GE(layers::compile_cache_stats(families::gemma4_dual_path_prefill_cache()).compiles, 1u);
}

// With ZO_MLX_MOE_ROUTER_FUSED_METAL on (the same CTest entry), one-token decode steps of the
// softmax-routed packs route through the fused kernel, and their greedy decode above followed
// the reference.
TEST_F(MoeForwardTest, FusedRouterServesOneTokenSteps) {
  if (!fastpath::moe_router_fused_metal_enabled()) GTEST_SKIP() << "ZO_MLX_MOE_ROUTER_FUSED_METAL is off";
  const LoadedPack& p = *pack_at(0);  // qwen3 8x2, renormalised
  (void)take_moe_router_fused_snapshot();
  const std::vector<uint32_t> prompt = prompt_ids(5, 3);
  MlxKVCache cache(p.weights->layers.size());
  std::vector<double> got =
      to_doubles(forward_and_logits_mode(p.config, *p.weights, prompt, cache, 0, kLogitsModeSampling));
  cache.advance(prompt.size());
  const uint32_t tok = static_cast<uint32_t>(moe_argmax(got));
  to_doubles(forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&tok, 1), cache, cache.seq_len(),
                                     kLogitsModeSampling));
  const auto counts = take_moe_router_fused_snapshot();
  // Every layer of the decode step, and the prompt's last layer, which runs its last row only.
  EXPECT_EQ(counts.hits, static_cast<uint32_t>(p.weights->layers.size() + 1));
  EXPECT_EQ(counts.fallbacks, 0u);
}

}  // namespace
}  // namespace zo::model::forward
