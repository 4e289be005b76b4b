/*
 * Compares the shared forward-pass helpers, and two hyper-connection functions, with the plain
 * formulas they stand for. Inputs are hand-picked or drawn from fixed seeds, and results are read
 * back as host floats. Cases sit on both sides of the conditions that choose a route or reject an
 * input, and exact equality is asked where a shortcut must not change a value.
 */
#include "model/layers/utils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model/config/model_config.h"
#include "model/layers/hyper_connection.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

TEST(UtilsTest, AddThenMultiplyScalarMatchesPlainOps) {
  // Single-token shapes take the kernel; others (and mixed scale types) the library ops.
  struct Case {
    std::vector<int32_t> shape;
    MlxDtype t, scale_t;
  };
  const Case cases[] = {{{1, 1, 64}, MlxDtype::Bfloat16, MlxDtype::Bfloat16},
                        {{1, 1, 64}, MlxDtype::Float16, MlxDtype::Float16},
                        {{64}, MlxDtype::Float32, MlxDtype::Float32},
                        {{1, 7, 64}, MlxDtype::Bfloat16, MlxDtype::Bfloat16},
                        {{1, 1, 64}, MlxDtype::Bfloat16, MlxDtype::Float32}};
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    MlxArray a = random_array(c.shape, c.t, rng), b = random_array(c.shape, c.t, rng);
    MlxArray s = random_array({1}, c.scale_t, rng, 0.5f, 2.0f);
    MlxArray got = add_then_multiply_scalar(a, b, s);
    MlxArray want = ops::multiply(ops::add(a, b), s);
    // The expected type is read from the plain ops, because a Float32 scale on Bfloat16 inputs
    // leaves the result type to the library's promotion.
    EXPECT_EQ(got.dtype(), want.dtype());
    // The kernel stores the sum in the element type before scaling, as the separate add does.
    EXPECT_EQ(max_abs_diff(got, want), 0.0f);
  }
}

TEST(UtilsTest, FinalLogitScaleAndSoftcap) {
  MlxArray logits = from_values({-30, -1, 0, 2, 50}, {1, 5});
  // A default config is expected to carry neither scale nor cap, so the logits must come back
  // exactly.
  ModelConfig none;
  EXPECT_EQ(host(apply_final_logit_softcap(none, logits)), host(logits));
  ModelConfig capped;
  capped.final_logits_scale = 1.0f;       // exactly 1 is skipped
  capped.final_logit_softcapping = 0.0f;  // not positive: no cap
  EXPECT_EQ(host(apply_final_logit_softcap(capped, logits)), host(logits));
  ModelConfig both;
  both.final_logits_scale = 0.5f;
  both.final_logit_softcapping = 30.0f;
  std::vector<float> v = host(apply_final_logit_softcap(both, logits)), in = host(logits);
  // The scale is applied before the cap: 2 is halved to 1 and hardly bent, while -30 becomes -15
  // and ends near -13.9.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], std::tanh(in[i] * 0.5f / 30.0f) * 30.0f, 1e-5);
}

TEST(UtilsTest, PackedQkvKvHeadCount) {
  // The queries take 32 * 128 = 4096, leaving 2048, so 1024 each for keys and values, and 1024 /
  // 128 = 8 heads.
  EXPECT_EQ(packed_qkv_kv_head_count(32, 128, 6144), 8u);
  EXPECT_EQ(packed_qkv_kv_head_count(32, 128, 4097), std::nullopt);  // odd rest
  EXPECT_EQ(packed_qkv_kv_head_count(32, 128, 4096), std::nullopt);  // no KV part
  // A zero head_dim gives a query width of 0, which any width satisfies, so only the explicit zero
  // test stops the division.
  EXPECT_EQ(packed_qkv_kv_head_count(32, 0, 64), std::nullopt);
  // The query width does not fit in 64 bits, which ends the search before the total width is
  // looked at.
  EXPECT_EQ(packed_qkv_kv_head_count(UINT64_MAX, 2, 64), std::nullopt);
  EXPECT_EQ(packed_qkv_kv_head_count(4, 8, 32 + 2 * 12), std::nullopt);  // 12 is no multiple of 8
}

TEST(UtilsTest, PrefillCastToActivationType) {
  std::mt19937 rng(32);
  MlxArray bf = random_array({1, 3, 8}, MlxDtype::Bfloat16, rng);
  MlxArray f32 = random_array({1, 3, 8}, MlxDtype::Float32, rng);
  EXPECT_EQ(qwen_prefill_maybe_skip_bf16_astype(f32, "llama", 3).dtype(), MlxDtype::Bfloat16);
  EXPECT_EQ(qwen_prefill_maybe_skip_bf16_astype(bf, "llama", 3).dtype(), MlxDtype::Bfloat16);
  // Gemma 4 prefills skip the cast when the type already matches.
  MlxArray same = qwen_prefill_maybe_skip_bf16_astype(bf, "gemma4", 3);
  EXPECT_EQ(same.dtype(), MlxDtype::Bfloat16);
  // A matching type alone would not show that the values came through unchanged.
  EXPECT_EQ(max_abs_diff(same, bf), 0.0f);
}

// The hyper-connection projection (x · Wᵀ) / sqrt(mean(x²) + eps), the mean over the packed
// width, and the stream mix against plain double-precision loops.
TEST(UtilsTest, HyperConnectionProjectionAndMixMatchPlainLoops) {
  struct Case {
    int32_t l, hc, d, out;
    float eps;
  };
  // The packed widths are 8, 32 and 16. The last case has a single stream and a larger eps, so
  // that eps carries enough weight to show in the result.
  const Case cases[] = {{1, 2, 4, 6, 1e-6f}, {3, 4, 8, 24, 1e-6f}, {2, 1, 16, 3, 1e-2f}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const int32_t w = c.hc * c.d;
    MlxArray x = random_array({1, c.l, w}, MlxDtype::Float32, rng);
    MlxArray weight = random_array({c.out, w}, MlxDtype::Float32, rng);
    const std::vector<float> xs = host(x), ws = host(weight);
    const std::vector<float> got = host(hc_rms_matmul(x, weight, static_cast<uint64_t>(c.hc), c.eps));
    // An ASSERT, because the loops below index `got` up to this size.
    ASSERT_EQ(got.size(), static_cast<size_t>(c.l * c.out));
    for (int32_t t = 0; t < c.l; ++t) {
      double sq = 0;
      // Summing in double keeps the reference's own rounding far below the tolerance.
      for (int32_t i = 0; i < w; ++i) sq += double(xs[t * w + i]) * xs[t * w + i];
      const double rms = std::sqrt(sq / w + c.eps);
      for (int32_t o = 0; o < c.out; ++o) {
        double dot = 0;
        // The weight is stored as [out, w], so output o is the dot product with its row o, which
        // is what multiplying by the transpose means.
        for (int32_t i = 0; i < w; ++i) dot += double(xs[t * w + i]) * ws[o * w + i];
        EXPECT_NEAR(got[t * c.out + o], dot / rms, 1e-4) << "l=" << c.l << " hc=" << c.hc;
      }
    }
    MlxArray mix = random_array({1, c.l, c.hc}, MlxDtype::Float32, rng);
    const std::vector<float> ms = host(mix);
    const std::vector<float> mixed = host(hc_pre_mix(x, mix, static_cast<uint64_t>(c.hc)));
    ASSERT_EQ(mixed.size(), static_cast<size_t>(c.l * c.d));
    for (int32_t t = 0; t < c.l; ++t) {
      for (int32_t j = 0; j < c.d; ++j) {
        double sum = 0;
        // A packed row holds its streams one after another, so feature j of stream s sits at s * d
        // + j. With hc 2 and d 4, feature 1 mixes elements 1 and 5.
        for (int32_t s = 0; s < c.hc; ++s) sum += double(ms[t * c.hc + s]) * xs[t * w + s * c.d + j];
        EXPECT_NEAR(mixed[t * c.d + j], sum, 1e-5);
      }
    }
  }
}

}  // namespace
}  // namespace zo::model::layers
