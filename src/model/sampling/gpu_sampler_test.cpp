/*
 * Checks the device-assisted samplers and the cascade against results worked out on the host. A
 * host softmax judges the candidate lists, and drawn frequencies are compared with filtered
 * distributions written out by hand. The generator's state, read before and after calls, shows
 * whether a draw took place. The last test uses that state and the returned tokens to tell which
 * path the cascade took.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/sampling/cpu_sampler.h"
#include "model/sampling/gpu_sampler.h"

namespace zo::model {
namespace {

using mlx_sys::MlxArray;

// Subtracting the largest scaled logit keeps the exponents at or below zero, so exp cannot
// overflow and the sum is at least about 1. The maximum and the sum are doubles to keep rounding
// well under the tolerance used below.
std::vector<float> softmax_ref(const std::vector<float>& row, float temperature) {
  double mx = -INFINITY;
  for (float l : row) mx = std::max<double>(mx, l / temperature);
  double s = 0;
  std::vector<float> out;
  for (float l : row) s += std::exp(l / temperature - mx);
  for (float l : row) out.push_back(static_cast<float>(std::exp(l / temperature - mx) / s));
  return out;
}

TEST(GpuSampler, TopCandidatesMatchReferenceSoftmax) {
  std::mt19937 gen(5);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  for (int iter = 0; iter < 40; ++iter) {
    // Sizes start at 1 and k goes up to 20, so a row can be shorter than k, which exercises the
    // clamp to min(k, V).
    std::size_t vocab = 1 + gen() % 300;
    std::vector<float> row(vocab);
    for (float& l : row) l = nd(gen);
    std::uint32_t k = 1 + gen() % 20;
    float t = iter % 2 ? 0.7f : 1.3f;
    MlxArray logits = MlxArray::from_f32_slice(row);
    // Every third row is passed as [1, V]; it has to give the same candidates as the flat form.
    if (iter % 3 == 0) logits = mlx_sys::ops::reshape(logits, {1, static_cast<std::int32_t>(vocab)});
    auto c = gpu_top_candidates(logits, k, t);
    ASSERT_TRUE(c.has_value());
    std::span<const std::uint32_t> tokens = c->tokens.data_u32();
    std::span<const float> probs = c->probabilities.data_f32();
    std::size_t kk = std::min<std::size_t>(k, vocab);
    ASSERT_EQ(tokens.size(), kk);
    ASSERT_EQ(probs.size(), kk);
    std::vector<float> ref = softmax_ref(row, t);
    std::vector<float> sorted = row;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // Candidates come unordered, so a repeated top token would pass the per-entry checks below;
    // the set size rules that out.
    std::set<std::uint32_t> distinct(tokens.begin(), tokens.end());
    EXPECT_EQ(distinct.size(), kk);
    for (std::size_t i = 0; i < kk; ++i) {
      ASSERT_LT(tokens[i], vocab);
      EXPECT_GE(row[tokens[i]], sorted[kk - 1]);  // among the k' largest
      // The reference divides by the whole row's sum, so probabilities normalised over the
      // candidates alone would not match. The absolute term of the tolerance covers tiny
      // probabilities, the relative term large ones.
      EXPECT_NEAR(probs[i], ref[tokens[i]], 1e-5f + 1e-4f * ref[tokens[i]]);
    }
  }
  EXPECT_FALSE(gpu_top_candidates(MlxArray::from_f32(1.0f), 4, 1.0f).has_value());
  EXPECT_FALSE(gpu_top_candidates(MlxArray::from_f32_slice(std::vector<float>{1, 2}), 0, 1.0f).has_value());
  // Rows stacked in more than two dimensions are not one row: declined.
  EXPECT_FALSE(gpu_top_candidates(
                   mlx_sys::ops::reshape(MlxArray::from_f32_slice(std::vector<float>{1, 2, 3, 4}), {1, 2, 2}), 2, 1.0f)
                   .has_value());
}

// Frequencies of the GPU-assisted samplers follow the reference filtered distribution, and a
// seeded generator reproduces the same sequence.
TEST(GpuSampler, TopKAndTopPDrawFromTheFilteredDistribution) {
  // Logs of probabilities that sum to 1, so the softmax at temperature 1 gives back 0.5, 0.3, 0.15
  // and 0.05.
  std::vector<float> row{std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
  MlxArray logits = MlxArray::from_f32_slice(row);
  struct Case {
    std::uint32_t top_k;
    float top_p;
    std::vector<double> want;
  };
  // Top-k 2 keeps 0.5 and 0.3, and 0.5 / 0.8 = 0.625. In the second case 0.5 + 0.3 already reaches
  // 0.75, so the third candidate goes. In the third, 0.8 is short of 0.9 and the token that brings
  // the sum to 0.95 is kept.
  for (const Case& c : std::vector<Case>{
           {2, 1.0f, {0.625, 0.375, 0, 0}},
           {3, 0.75f, {0.625, 0.375, 0, 0}},  // top-p mass is full-vocabulary here
           {0, 0.9f, {0.5 / 0.95, 0.3 / 0.95, 0.15 / 0.95, 0}},
       }) {
    SamplingParams p;
    p.temperature = 1.0f;
    p.top_k = c.top_k;
    p.top_p = c.top_p;
    // Two generators from one seed are stepped in turn, so each pair of draws must agree.
    SamplingRng rng = SamplingRng::for_request(11, 0), again = SamplingRng::for_request(11, 0);
    std::vector<int> counts(4);
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
      // The top-p sampler declines when top_k is set, so a zero top_k selects it here.
      auto t = c.top_k ? sample_categorical_with_topk_gpu(logits, p, 0, rng)
                       : sample_categorical_with_topp_gpu(logits, p, 0, rng);
      ASSERT_TRUE(t.has_value());
      auto u = c.top_k ? sample_categorical_with_topk_gpu(logits, p, 0, again)
                       : sample_categorical_with_topp_gpu(logits, p, 0, again);
      ASSERT_EQ(t, u);
      counts[*t]++;
    }
    // Over 3000 draws a frequency near 0.6 has a standard deviation of about 0.009, so 0.03 is
    // more than three of them; the fixed seed makes the outcome repeatable.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(counts[i] / double(n), c.want[i], 0.03) << c.top_k << " " << i;
  }
}

TEST(GpuSampler, DeclineRules) {
  MlxArray logits = MlxArray::from_f32_slice(std::vector<float>{0, 1, 2, 3});
  SamplingRng rng = SamplingRng::for_request(1, 0);
  // Starts from settings the top-k sampler accepts and lets f change them, so a decline can be
  // traced to the changed field.
  auto with = [](auto f) {
    SamplingParams p;
    p.temperature = 1.0f;
    p.top_k = 2;
    f(p);
    return p;
  };
  std::uint64_t before = rng.state();
  EXPECT_FALSE(sample_categorical_with_topk_gpu(logits, with([](auto& p) { p.temperature = 0; }), 0, rng));
  EXPECT_FALSE(sample_categorical_with_topk_gpu(logits, with([](auto& p) { p.top_k = 0; }), 0, rng));
  EXPECT_FALSE(sample_categorical_with_topk_gpu(logits, with([](auto& p) { p.min_p = 0.1f; }), 0, rng));
  EXPECT_FALSE(sample_categorical_with_topk_gpu(logits, with([](auto& p) { p.repetition_penalty = 1.1f; }), 3, rng));
  // Penalties without a history do not need the row.
  EXPECT_TRUE(sample_categorical_with_topk_gpu(logits, with([](auto& p) { p.repetition_penalty = 1.1f; }), 0, rng));
  // The accepted call drew, so the snapshot is taken again before the top-p declines are checked.
  EXPECT_NE(rng.state(), before);
  before = rng.state();
  EXPECT_FALSE(sample_categorical_with_topp_gpu(logits, with([](auto& p) { p.top_p = 0.5f; }), 0, rng));  // top_k set
  EXPECT_FALSE(sample_categorical_with_topp_gpu(logits, with([](auto& p) { p.top_k = 0, p.top_p = 0; }), 0, rng));
  EXPECT_FALSE(sample_categorical_with_topp_gpu(logits, with([](auto& p) { p.top_k = 0, p.top_p = 1; }), 0, rng));
  EXPECT_EQ(rng.state(), before);  // declines do not draw

  // The 512 candidates of a flat 2000-token row cannot cover a 0.9 nucleus.
  MlxArray flat = MlxArray::from_f32_slice(std::vector<float>(2000, 0.0f));
  // Each token has probability 1/2000, so 512 of them hold only 0.256 of the mass.
  EXPECT_FALSE(sample_categorical_with_topp_gpu(flat, with([](auto& p) { p.top_k = 0, p.top_p = 0.9f; }), 0, rng));
}

TEST(GpuSampler, CascadeChoosesThePath) {
  std::vector<float> row{1.0f, 3.0f, 2.9f, -1.0f};
  MlxArray logits = MlxArray::from_f32_slice(row);
  SamplingBuffers buf;
  SamplingRng rng = SamplingRng::for_request(0, 5);
  SamplingParams greedy;
  EXPECT_EQ(sample_token(logits, greedy, std::vector<std::uint32_t>{1}, rng, buf), 1u);
  // Greedy with a penalty: the penalised row's argmax, read back on the host.
  SamplingParams penalised;
  penalised.repetition_penalty = 1.1f;
  std::uint64_t before = rng.state();
  // Token 1 is in the history, and 3.0 / 1.1 is about 2.73, which falls below token 2's 2.9.
  EXPECT_EQ(sample_token(logits, penalised, std::vector<std::uint32_t>{1}, rng, buf), 2u);
  EXPECT_EQ(rng.state(), before);
  // Seeded plain sampling reads the row back and matches the CPU sampler.
  SamplingParams plain;
  plain.temperature = 0.8f;
  SamplingRng a = SamplingRng::for_request(9, 0), b = SamplingRng::for_request(9, 0);
  for (int i = 0; i < 50; ++i) {
    SamplingBuffers other;
    // buf is reused across iterations while other is fresh, so contents left over from an earlier
    // call must not change the token.
    ASSERT_EQ(sample_token(logits, plain, {}, a, buf), sample_categorical_into(row, plain, {}, b, other));
  }
  // Unseeded plain sampling draws on the device and leaves the generator alone.
  SamplingRng unseeded = SamplingRng::for_request(0, 3);
  before = unseeded.state();
  // The draw does not come from the request's generator, so only the token's range can be checked.
  EXPECT_LT(sample_token(logits, plain, {}, unseeded, buf), 4u);
  EXPECT_EQ(unseeded.state(), before);
}

}  // namespace
}  // namespace zo::model
