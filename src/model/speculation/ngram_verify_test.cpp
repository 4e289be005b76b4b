/*
 * Checks draft verification against a fake model whose logits can be recomputed for any prefix, so
 * expected tokens, acceptance counts and cache contents come from a separate calculation.
 * `speculative_greedy` is a small decode loop that drafts from the table, verifies, and feeds its
 * control state, and its output is compared with plain greedy decoding. Other tests call the
 * verify and single-decode functions directly on a hand-set cache. Throughout, the cache excludes
 * the pending token, which is passed separately. Threshold parsing is tested without a model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/sampling/cpu_sampler.h"
#include "model/speculation/ngram_control.h"
#include "model/speculation/ngram_test_model.h"
#include "model/speculation/ngram_verify.h"

namespace zo::model {
namespace {

using ngram_testing::FakeModel;
using ngram_testing::kVocab;

using mlx_sys::MlxArray;

std::uint32_t argmax(const std::vector<float>& row) { return greedy_pick(row); }

// Plain greedy decoding: prefill the prompt, then one forward per token.
std::vector<std::uint32_t> plain_greedy_run(const FakeModel& proto, const std::vector<std::uint32_t>& prompt,
                                            std::size_t n) {
  // Uses only `row_after`, so the model's cache and its count of forwards stay as they were. Tests
  // can therefore call this on the model they are examining.
  std::vector<std::uint32_t> seq = prompt;
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t t = argmax(proto.row_after(seq));
    out.push_back(t);
    seq.push_back(t);
  }
  return out;
}

// Speculative greedy decoding through the n-gram road: the cache holds the prompt, the last
// emitted token is pending.
std::vector<std::uint32_t> speculative_greedy(FakeModel& model, const std::vector<std::uint32_t>& prompt, std::size_t n,
                                              NgramAccelerationTelemetry* tel_out = nullptr) {
  // Setting the cache directly stands in for the prefill and is not counted in `forwards`. `first`
  // is chosen from the prompt's row but stays out of the cache, which sets up the one-token lag
  // checked in the loop.
  model.cache = prompt;
  std::uint32_t first = argmax(model.row_after(prompt));
  NgramTable table;
  NgramControlState state;
  NgramAccelerationTelemetry tel;
  NgramModelFacts facts;
  facts.linear_attention = model.has_linear_attention();
  ngram_start_generation(table, state, tel, facts, {prompt, first, 1000});
  // The comparison with plain greedy output relies on the default parameters being greedy and
  // unpenalised.
  SamplingParams params;
  SamplingRng rng = SamplingRng::for_request(0, 1);
  SamplingBuffers buffers;
  SamplerInputs ctx{params, {}, rng, buffers};
  std::vector<std::uint32_t> out{first};
  while (out.size() < n) {
    NgramDraftPolicy policy = ngram_decode_policy(state, facts);
    NgramDraftOutcome d = table.predict_with_policy(policy);
    std::vector<std::uint32_t> emitted;
    // Without a draft the loop still decodes one token, so every pass makes progress and the loop
    // ends.
    if (d.tokens.empty()) {
      ngram_after_empty_draft(state, tel, d.stop_reason, facts.linear_attention, false);
      emitted = {single_decode_with_sampling_buffers_capturing(model, table, out.back(), ctx, std::nullopt).token};
    } else {
      emitted = ngram_accel_decode_step_with_sampling_buffers(model, table, out.back(), d.tokens, policy, ctx);
      // `emitted.size()` counts the target's token as well as the accepted draft tokens, so it is
      // one more than the number accepted.
      ngram_after_verified_draft(state, tel, d.tokens.size(), emitted.size(), facts.linear_attention);
      state.cooldown_remaining = 0;  // keep drafting every step to exercise verification
    }
    out.insert(out.end(), emitted.begin(), emitted.end());
    // The cache holds everything but the newest token.
    EXPECT_EQ(model.cache.size(), prompt.size() + out.size() - 1);
  }
  // The last step may emit more than was asked for, because a draft is not cut to the remaining
  // length.
  out.resize(n);
  if (tel_out) *tel_out = tel;
  return out;
}

TEST(NgramVerify, SpeculativeGreedyEqualsPlainGreedy) {
  for (std::uint64_t salt = 0; salt < 6; ++salt) {
    FakeModel model(false, salt);
    std::vector<std::uint32_t> prompt{1, 2, 3, 1, 2, 3, 4, 5, 1, 2};
    NgramAccelerationTelemetry tel;
    std::vector<std::uint32_t> spec = speculative_greedy(model, prompt, 80, &tel);
    EXPECT_EQ(spec, plain_greedy_run(model, prompt, 80)) << "salt " << salt;
    EXPECT_GT(tel.accepted_tokens, 0u);  // drafts were accepted...
    EXPECT_GT(tel.rejected_tokens, 0u);  // ...and rejected, so both branches ran
    // Greedy verification costs one forward per emitted token, and the first token costs none
    // here. The margin over 80 leaves room for tokens the last step emits beyond the requested
    // length.
    EXPECT_LT(static_cast<std::size_t>(model.forwards), 80u + tel.draft_attempts + 1);
  }
}

TEST(NgramVerify, GreedyRevalidationEdges) {
  FakeModel model(false);
  std::vector<std::uint32_t> prompt{4, 4, 4};
  model.cache = prompt;
  std::uint32_t last = 7;
  // The reference starts from the prompt plus the pending 7, because verification forwards that
  // token before judging the draft.
  std::vector<std::uint32_t> want = plain_greedy_run(model, {4, 4, 4, 7}, 4);
  // Fully wrong draft: one token, the cache grows by one.
  std::vector<std::uint32_t> wrong{static_cast<std::uint32_t>((want[0] + 1) % kVocab)};
  // Adding 1 modulo the vocabulary size gives a token that is valid yet certain to differ from the
  // right one.
  GreedyRevalidation g = revalidate_greedy_prefix_with_argmax(model, last, wrong);
  EXPECT_EQ(g.tokens, std::vector<std::uint32_t>{want[0]});
  EXPECT_EQ(g.accepted, 0u);
  EXPECT_EQ(model.cache.size(), 4u);
  // Fully right draft of 3: 4 tokens, identical to 4 plain greedy steps.
  model.cache = prompt;
  // Only the first 3 of the 4 expected tokens are drafted; the fourth must come from the row after
  // the last draft token. The cache then holds 3 prompt tokens, the pending one and 3 accepted, 7
  // in all.
  std::vector<std::uint32_t> right(want.begin(), want.begin() + 3);
  g = revalidate_greedy_prefix_with_argmax(model, last, right);
  EXPECT_EQ(g.tokens, want);
  EXPECT_EQ(g.accepted, 3u);
  EXPECT_EQ(g.last, want[3]);
  EXPECT_EQ(model.cache.size(), 7u);
}

TEST(NgramVerify, SampledVerificationAcceptsByArgmaxOrThreshold) {
  for (bool linear : {false, true}) {
    FakeModel model(linear, 3);
    std::vector<std::uint32_t> prompt{1, 2, 3};
    SamplingParams params;
    params.temperature = 1.0f;
    SamplingRng rng = SamplingRng::for_request(5, 0);
    SamplingBuffers buffers;
    SamplerInputs ctx{params, {}, rng, buffers};
    std::mt19937 gen(17);
    for (int iter = 0; iter < 60; ++iter) {
      model.cache = prompt;
      // Drafts hold 1 to 4 tokens from inside the vocabulary, mostly wrong ones, so refusals come
      // at varied positions.
      std::vector<std::uint32_t> draft(1 + gen() % 4);
      for (auto& t : draft) t = static_cast<std::uint32_t>(gen() % kVocab);
      // Odd iterations accept by argmax alone; even ones also accept by probability.
      float threshold = iter % 2 ? 0.0f : 0.05f;
      // `verify_draft` leaves refused tokens in the cache it runs on. The clone takes them and is
      // then dropped, so no trim is needed here.
      model.begin_clone();
      NgramVerifyResult r = verify_draft(model, 9, draft, ctx, threshold);
      model.drop_clone();
      // Reference acceptance from the fake's own rows.
      std::vector<std::uint32_t> seq = prompt;
      seq.push_back(9);
      std::size_t want = 0;
      for (; want < draft.size(); ++want) {
        std::vector<float> row = model.row_after(seq);
        float mx = *std::max_element(row.begin(), row.end()), s = 0;
        // Subtracting the maximum before the exponential keeps it from overflowing and does not
        // change the ratio.
        for (float l : row) s += std::exp(l - mx);
        float p = std::exp(row[draft[want]] - mx) / s;
        bool keep = argmax(row) == draft[want] || (threshold > 0 && p >= threshold + 1e-5f);
        // Rounding may differ between this softmax and the MLX one, so a probability within 1e-5
        // of the threshold has no certain answer. GTEST_SKIP returns from the test body, so such a
        // case ends the whole test, not just this iteration.
        bool borderline = threshold > 0 && std::fabs(p - threshold) <= 1e-5f;
        if (borderline) GTEST_SKIP() << "probability too close to the threshold";
        if (!keep) break;
        seq.push_back(draft[want]);
      }
      ASSERT_EQ(r.accepted, want) << iter;
      ASSERT_EQ(r.tokens.size(), want + 1);
      EXPECT_EQ(r.committed_len, prompt.size() + 1 + want);
    }
    // The whole step: the live cache ends at the committed length, never trimmed in place on a
    // linear-attention model.
    NgramTable table;
    for (int iter = 0; iter < 30; ++iter) {
      model.cache = prompt;
      std::vector<std::uint32_t> draft{static_cast<std::uint32_t>(gen() % kVocab), 0};
      // The second draft token is the model's own choice after the first, so it passes whenever
      // the first does. Acceptance is thus 0 or 2, which on the linear model exercises both the
      // replay and the adoption of the clone.
      draft[1] = argmax(model.row_after({1, 2, 3, 9, draft[0]}));
      NgramDraftPolicy policy;
      std::vector<std::uint32_t> emitted =
          ngram_accel_decode_step_with_sampling_buffers(model, table, 9, draft, policy, ctx);
      ASSERT_GE(emitted.size(), 1u);
      EXPECT_EQ(model.cache.size(), prompt.size() + emitted.size());
      std::vector<std::uint32_t> want_cache = prompt;
      want_cache.push_back(9);
      // The last emitted token is left out because it is still pending. Comparing contents as well
      // as length catches a replay with wrong tokens.
      want_cache.insert(want_cache.end(), emitted.begin(), emitted.end() - 1);
      EXPECT_EQ(model.cache, want_cache);
    }
    // The fake counts a trim as illegal only when it is linear and has no clone, so this check has
    // force in the second pass of the outer loop.
    EXPECT_EQ(model.illegal_trims, 0);
  }
}

TEST(NgramVerify, DraftTokenOutsideTheVocabularyIsRefused) {
  FakeModel model(false);
  model.cache = {1, 2};
  SamplingParams params;
  params.temperature = 1.0f;
  SamplingRng rng = SamplingRng::for_request(5, 0);
  SamplingBuffers buffers;
  SamplerInputs ctx{params, {}, rng, buffers};
  // Token 19 is outside a vocabulary of 12, so its probability is read from column 0. Every cell
  // in the fake's rows is above 0.002 at temperature 1, far over the 0.0001 threshold, so only the
  // range check can refuse this token.
  std::vector<std::uint32_t> draft{kVocab + 7};
  NgramVerifyResult r = verify_draft(model, 3, draft, ctx, 0.0001f);
  EXPECT_EQ(r.accepted, 0u);
  ASSERT_EQ(r.tokens.size(), 1u);
  EXPECT_LT(r.tokens[0], kVocab);
}

TEST(NgramVerify, PenalisedRequestsTakeOneSampledToken) {
  FakeModel model(false);
  model.cache = {1, 2};
  NgramTable table;
  SamplingParams params;
  params.repetition_penalty = 1.1f;
  SamplingRng rng = SamplingRng::for_request(0, 1);
  SamplingBuffers buffers;
  std::vector<std::uint32_t> history{1, 2};
  SamplerInputs ctx{params, history, rng, buffers};
  std::vector<std::uint32_t> draft{1, 2, 3};
  // The draft of 3 must be ignored: one token comes out and the cache grows from 2 to 3 by the
  // pending 5 alone.
  std::vector<std::uint32_t> out =
      ngram_accel_decode_step_with_sampling_buffers(model, table, 5, draft, NgramDraftPolicy{}, ctx);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(model.cache.size(), 3u);
  EXPECT_EQ(table.history().back(), out[0]);  // observed
}

TEST(NgramVerify, ThinkSoftCloseEmitsTheEndTokenWhenRankedThird) {
  FakeModel model(false);
  model.cache = {3};
  std::vector<float> row = model.row_after({3, 6});
  std::vector<std::size_t> order(kVocab);
  for (std::size_t i = 0; i < kVocab; ++i) order[i] = i;
  // A stable descending sort puts equal values in index order, the same tie rule the soft close
  // uses.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return row[a] > row[b]; });
  NgramTable table;
  SamplingParams params;
  // Greedy sampling would pick order[0], so getting order[2] proves that the soft close made the
  // choice.
  params.temperature = 0.0f;
  SamplingRng rng = SamplingRng::for_request(0, 1);
  SamplingBuffers buffers;
  SamplerInputs ctx{params, {}, rng, buffers};
  ThinkSoftClose close{3, static_cast<std::uint32_t>(order[2])};
  EXPECT_EQ(single_decode_with_sampling_buffers_capturing(model, table, 6, ctx, close).token, order[2]);
  // The first decode appended 6 to the cache, so it is reset to give the same row again.
  model.cache = {3};
  // Three entries rank above this token, and 3 < 3 is false, so the close does not fire.
  close.end_token = static_cast<std::uint32_t>(order[3]);  // fourth: the sampler decides
  EXPECT_EQ(single_decode_with_sampling_buffers_capturing(model, table, 6, ctx, close).token, order[0]);
}

TEST(NgramVerify, ThresholdParsing) {
  std::string warning;
  EXPECT_EQ(parse_unit_threshold("V", std::nullopt, 0.3f, &warning), 0.3f);
  EXPECT_EQ(parse_unit_threshold("V", "0", 0.3f, &warning), 0.0f);
  EXPECT_EQ(parse_unit_threshold("V", "1", 0.3f, &warning), 1.0f);
  // Both ends of the range are valid, and neither they nor an unset value write a warning.
  EXPECT_TRUE(warning.empty());
  EXPECT_EQ(parse_unit_threshold("ZO_NGRAM_SPECULATIVE_ACCEPT_THRESHOLD", "1.5", 0.3f, &warning), 0.3f);
  EXPECT_EQ(warning,
            "ZO_NGRAM_SPECULATIVE_ACCEPT_THRESHOLD must be a float in [0.0, 1.0]; got \"1.5\"; falling back to "
            "default 0.3");
  EXPECT_EQ(parse_unit_threshold("ZO_NGRAM_CONFIDENCE_THRESHOLD", "abc", 0.4f, &warning), 0.4f);
  EXPECT_EQ(warning,
            "ZO_NGRAM_CONFIDENCE_THRESHOLD must be a float in [0.0, 1.0]; got \"abc\"; falling back to default 0.4");
  // The fallback applies whether the parser rejects this text or returns a NaN.
  EXPECT_EQ(parse_unit_threshold("V", "NaN", 0.4f, &warning), 0.4f);
  // Beyond the double range, as an f32 parse reads it: too small is 0, too large is infinite.
  warning.clear();
  EXPECT_EQ(parse_unit_threshold("V", "1e-400", 0.4f, &warning), 0.0f);
  EXPECT_TRUE(warning.empty());
  EXPECT_EQ(parse_unit_threshold("V", "1e400", 0.4f, &warning), 0.4f);
  EXPECT_EQ(warning, "V must be a float in [0.0, 1.0]; got \"1e400\"; falling back to default 0.4");
}

}  // namespace
}  // namespace zo::model
