// Exact acceptance of MTP drafts: the target probabilities of a window, the acceptance test
// and the point-mass rejection correction, including statistical checks that accepted and
// corrected tokens follow the target distribution.
#include "model/speculation/mtp_acceptance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {
namespace {

using mlx_sys::MlxArray;

MlxArray logits_rows(const std::vector<std::vector<float>>& rows) {
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(flat),
                               {static_cast<int32_t>(rows.size()), static_cast<int32_t>(rows.front().size())});
}

std::vector<float> target_probs_of(const MlxArray& logits, const std::vector<std::uint32_t>& draft,
                                   const SamplingParams& p, std::optional<std::uint32_t> topk = std::nullopt) {
  MtpTargetProbWorkspace ws;
  std::optional<LazyTargetProbs> t =
      compute_mtp_target_probs(logits, draft, draft.size(), static_cast<std::uint32_t>(logits.shape()[1]), p, topk, ws);
  EXPECT_TRUE(t);
  if (!t) return {};
  std::vector<const MlxArray*> refs;
  t->push_eval_targets(refs);
  mlx_sys::eval(refs);
  t->extract_cpu_into(draft, ws);
  return ws.target_probs;
}

std::vector<double> softmax(const std::vector<float>& x, double temperature = 1.0) {
  double top = *std::max_element(x.begin(), x.end());
  std::vector<double> p(x.size());
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += (p[i] = std::exp((x[i] - top) / temperature));
  for (double& v : p) v /= sum;
  return p;
}

SamplingParams sampling(float t, float top_p = 1.0f, std::uint32_t top_k = 0) {
  SamplingParams p;
  p.temperature = t;
  p.top_p = top_p;
  p.top_k = top_k;
  return p;
}

const std::vector<float> kRow = {2.0f, 1.0f, 0.5f, -1.0f};

TEST(MtpAcceptance, TargetProbabilityForms) {
  MlxArray logits = logits_rows({kRow, kRow, kRow});
  const std::vector<double> p = softmax(kRow);
  // No filter: the gathered probability of each draft token at its row.
  std::vector<float> g = target_probs_of(logits, {0, 2}, sampling(1.0f));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_NEAR(g[0], p[0], 1e-5);
  EXPECT_NEAR(g[1], p[2], 1e-5);
  // top-p 0.9: the nucleus is {0, 1, 2} (0.61 + 0.22 + 0.14 reaches 0.9); token 3 is outside.
  std::vector<float> n = target_probs_of(logits, {3, 1}, sampling(1.0f, 0.9f));
  EXPECT_EQ(n[0], 0.0f);
  EXPECT_NEAR(n[1], p[1] / (p[0] + p[1] + p[2]), 1e-5);
  // top-k 2 renormalises over the two best.
  std::vector<float> k = target_probs_of(logits, {1, 2}, sampling(1.0f, 1.0f, 2));
  EXPECT_NEAR(k[0], p[1] / (p[0] + p[1]), 1e-5);
  EXPECT_EQ(k[1], 0.0f);
  // Minimum probability 0.3: tokens below 0.3 x the best are dropped.
  SamplingParams m = sampling(1.0f);
  m.min_p = 0.3f;
  std::vector<float> f = target_probs_of(logits, {1, 2}, m);
  EXPECT_NEAR(f[0], p[1] / (p[0] + p[1]), 1e-5);
  EXPECT_EQ(f[1], 0.0f);
  // A temperature of 2 flattens the row.
  std::vector<float> t2 = target_probs_of(logits, {3}, sampling(2.0f));
  EXPECT_NEAR(t2[0], softmax(kRow, 2.0)[3], 1e-5);
  // A target-softmax top-k of 1 keeps only the argmax.
  std::vector<float> one = target_probs_of(logits, {0, 1}, sampling(1.0f), 1u);
  EXPECT_NEAR(one[0], 1.0f, 1e-6);
  EXPECT_EQ(one[1], 0.0f);
  // No probabilities for mismatched rows, an empty draft or a greedy request.
  MtpTargetProbWorkspace ws;
  EXPECT_FALSE(compute_mtp_target_probs(logits, std::vector<std::uint32_t>{1, 2}, 3, 4, sampling(1.0f), {}, ws));
  EXPECT_FALSE(compute_mtp_target_probs(logits, {}, 0, 4, sampling(1.0f), {}, ws));
  EXPECT_FALSE(compute_mtp_target_probs(logits, std::vector<std::uint32_t>{1}, 1, 4, sampling(0.0f), {}, ws));
}

TEST(MtpAcceptance, SequentialTestCases) {
  const std::vector<std::uint32_t> draft = {5, 6, 7};
  const std::vector<std::uint32_t> argmax = {5, 9, 7};
  const std::vector<std::uint8_t> mtp(3, 1), ngram(3, 3);
  SamplingRng rng = SamplingRng::for_request(7, 1);
  // Greedy: a mismatch at position 1 carries the target's token.
  MtpAcceptOutcome o =
      mtp_accept_count(draft, {}, mtp, nullptr, argmax, rng, false, MtpNgramAcceptanceMode::kDefault, 0.7f, 0.7f);
  EXPECT_EQ(o.accepted, 1u);
  EXPECT_FALSE(o.all_accepted);
  EXPECT_EQ(o.correction, 9u);
  o = mtp_accept_count(std::vector<std::uint32_t>{1}, {}, mtp, nullptr, std::vector<std::uint32_t>{2}, rng, false,
                       MtpNgramAcceptanceMode::kDefault, 0.7f, 0.7f);
  EXPECT_EQ(o.accepted, 0u);
  EXPECT_EQ(o.correction, 2u);
  // In Greedy acceptance mode an n-gram position matching the argmax is kept without a draw.
  const std::uint64_t before = rng.state();
  const std::vector<float> logp = {-0.1f, -0.1f, -0.1f};
  const std::vector<float> zero = {0.0f, 0.0f, 0.0f};
  o = mtp_accept_count(std::vector<std::uint32_t>{5}, logp, ngram, &zero, std::vector<std::uint32_t>{5}, rng, true,
                       MtpNgramAcceptanceMode::kGreedy, 0.7f, 0.7f);
  EXPECT_TRUE(o.all_accepted);
  EXPECT_EQ(rng.state(), before);
  // A target probability at least the draft probability is always kept; zero is always rejected.
  const std::vector<float> high = {0.95f, 0.95f, 0.95f};
  o = mtp_accept_count(draft, logp, mtp, &high, argmax, rng, true, MtpNgramAcceptanceMode::kDefault, 0.7f, 0.7f);
  EXPECT_TRUE(o.all_accepted);
  EXPECT_EQ(o.accepted, 3u);
  o = mtp_accept_count(draft, logp, ngram, &zero, draft, rng, false, MtpNgramAcceptanceMode::kDefault, 0.7f, 0.7f);
  EXPECT_EQ(o.accepted, 0u) << "n-gram positions are tested by probability outside Greedy mode";
  EXPECT_FALSE(o.correction);
  // Without target probabilities a probability test falls back to the greedy test.
  o = mtp_accept_count(draft, logp, mtp, nullptr, argmax, rng, true, MtpNgramAcceptanceMode::kDefault, 0.7f, 0.7f);
  EXPECT_EQ(o.accepted, 1u);
}

TEST(MtpAcceptance, ResidualCorrection) {
  MlxArray logits = logits_rows({kRow, {50.0f, -1000.0f, -1000.0f, -1000.0f}});
  SamplingRng rng = SamplingRng::for_request(3, 1);
  // A row holding all its mass on the rejected token falls back to it.
  EXPECT_EQ(sample_exact_mtp_delta_rejection_correction(logits, 1, 4, sampling(1.0f), 0, rng), 0u);
  EXPECT_FALSE(sample_exact_mtp_delta_rejection_correction(logits, 0, 4, sampling(0.0f), 0, rng));
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(sample_exact_mtp_delta_rejection_correction(logits, 0, 4, sampling(1.0f), 1, rng), 1u);
  }
}

// Drafts drawn from q and kept by the acceptance test, with rejections replaced from the
// residual (p - q)+, must be distributed as the target p. 20000 trials on four tokens: the
// standard error of a frequency is below 0.0035; the tolerance is 0.02.
TEST(MtpAcceptance, AcceptedTokensFollowTheTargetDistribution) {
  const std::vector<float> draft_logits = {0.0f, 1.5f, 0.5f, 0.2f};
  const std::vector<double> q = softmax(draft_logits);
  MlxArray target = logits_rows({kRow});
  const std::vector<double> p = softmax(kRow);
  std::vector<float> target_p(4);
  for (std::uint32_t t = 0; t < 4; ++t) target_p[t] = target_probs_of(target, {t}, sampling(1.0f))[0];
  std::vector<double> residual(4);
  for (int t = 0; t < 4; ++t) residual[t] = std::max(p[t] - q[t], 0.0);
  SamplingRng rng = SamplingRng::for_request(11, 5);
  std::mt19937_64 draw(99);
  std::discrete_distribution<int> from_q(q.begin(), q.end()), from_r(residual.begin(), residual.end());
  constexpr int kTrials = 20000;
  std::vector<double> freq(4, 0.0), accepted_freq(4, 0.0);
  const std::vector<std::uint8_t> kinds = {1};
  for (int i = 0; i < kTrials; ++i) {
    const std::uint32_t x = static_cast<std::uint32_t>(from_q(draw));
    const std::vector<float> lp = {static_cast<float>(std::log(q[x]))};
    const std::vector<float> tp = {target_p[x]};
    MtpAcceptOutcome o = mtp_accept_count(std::vector<std::uint32_t>{x}, lp, kinds, &tp, std::vector<std::uint32_t>{0},
                                          rng, true, MtpNgramAcceptanceMode::kDefault, 1.0f, 1.0f);
    const int out = o.accepted == 1 ? static_cast<int>(x) : from_r(draw);
    if (o.accepted == 1) accepted_freq[x] += 1.0 / kTrials;
    freq[out] += 1.0 / kTrials;
  }
  for (int t = 0; t < 4; ++t) {
    EXPECT_NEAR(accepted_freq[t], std::min(p[t], q[t]), 0.02) << "token " << t;
    EXPECT_NEAR(freq[t], p[t], 0.02) << "token " << t;
  }
}

// A point-mass draft r (probability 1) is kept with probability p(r); a rejection is replaced by
// the correction, so the emitted tokens are distributed as p. 4000 trials, tolerance 0.03.
TEST(MtpAcceptance, PointMassDraftsWithCorrectionFollowTheTarget) {
  MlxArray target = logits_rows({kRow});
  const std::vector<double> p = softmax(kRow);
  const std::uint32_t r = 1;
  const std::vector<float> tp = target_probs_of(target, {r}, sampling(1.0f));
  SamplingRng rng = SamplingRng::for_request(21, 2);
  constexpr int kTrials = 4000;
  std::vector<double> freq(4, 0.0);
  const std::vector<std::uint8_t> kinds = {1};
  const std::vector<float> lp = {0.0f};
  for (int i = 0; i < kTrials; ++i) {
    MtpAcceptOutcome o = mtp_accept_count(std::vector<std::uint32_t>{r}, lp, kinds, &tp, std::vector<std::uint32_t>{0},
                                          rng, true, MtpNgramAcceptanceMode::kDefault, 1.0f, 1.0f);
    std::uint32_t out = r;
    if (o.accepted == 0) {
      std::optional<std::uint32_t> c =
          sample_exact_mtp_delta_rejection_correction(target, 0, 4, sampling(1.0f), r, rng);
      ASSERT_TRUE(c);
      out = *c;
    }
    freq[out] += 1.0 / kTrials;
  }
  for (int t = 0; t < 4; ++t) EXPECT_NEAR(freq[t], p[t], 0.03) << "token " << t;
}

}  // namespace
}  // namespace zo::model
