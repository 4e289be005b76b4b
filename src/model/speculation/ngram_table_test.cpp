/*
 * Feeds short token sequences into the table and checks the drafts, confidences and counters
 * worked out by hand for them. Most cases go through observing and predicting, while the
 * continuation cap is tested on a single prediction with explicit stamps. The numbers depend on
 * the exact order of the observed tokens, so changing a sequence means tracing its contexts again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/speculation/ngram_table.h"

namespace zo::model {
namespace {

// The defaults accept any known context of two or more tokens, so a test tightens only the bound
// it is about.
NgramDraftPolicy policy(std::size_t max, std::size_t min_order = 2, std::uint32_t support = 1, float conf = 0.0f) {
  NgramDraftPolicy p;
  p.max_draft_len = max;
  p.min_order = min_order;
  p.min_support = support;
  p.min_confidence = conf;
  return p;
}

void observe_all(NgramTable& t, std::initializer_list<std::uint32_t> tokens, bool prompt = false) {
  for (std::uint32_t x : tokens) t.observe(x, prompt);
}

TEST(NgramTable, ObserveBuildsContextsAndDraftsByChaining) {
  NgramTable t;
  observe_all(t, {1, 2, 3, 4, 5, 1, 2, 3});
  // The clock advances once per observed token, whether or not a context was long enough to store.
  EXPECT_EQ(t.clock(), 8u);
  EXPECT_EQ(t.history(), (std::deque<std::uint32_t>{5, 1, 2, 3}));
  const std::uint32_t k12[] = {1, 2};
  const NgramPrediction* p = t.find(NgramOrder::kBigram, k12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->total, 2u);
  EXPECT_EQ(p->best_token, 3u);
  EXPECT_EQ(p->best_count, 2u);
  // History ends 5 1 2 3: the fourgram (5 1 2 3) is unseen, the trigram (1 2 3) gives 4, then
  // the chain continues 4 -> 5 -> 1.
  NgramDraftOutcome d = t.predict_with_policy(policy(3));
  // The first guess comes from the trigram (1 2 3). From then on the fourgrams (1 2 3 4) and (2 3
  // 4 5) are known, so they supply 5 and 1.
  EXPECT_EQ(d.tokens, (std::vector<std::uint32_t>{4, 5, 1}));
  EXPECT_EQ(d.stop_reason, NgramStopReason::kLengthLimit);
  EXPECT_EQ(d.max_draft_len, 3u);
  EXPECT_EQ(t.clock(), 8u);  // prediction does not change the table
}

TEST(NgramTable, EmptyAndZeroLengthDrafts) {
  NgramTable t;
  EXPECT_EQ(t.predict_with_policy(policy(4)).stop_reason, NgramStopReason::kNoCandidate);
  // A single token still cannot form the shortest context, which takes two.
  t.observe(7, false);
  NgramDraftOutcome one = t.predict_with_policy(policy(4));
  EXPECT_TRUE(one.tokens.empty());
  EXPECT_EQ(one.stop_reason, NgramStopReason::kNoCandidate);
  // With a limit of 0 no lookup is made, so the reason is the length even though the table has no
  // candidate either.
  EXPECT_EQ(t.predict_with_policy(policy(0)).stop_reason, NgramStopReason::kLengthLimit);
}

TEST(NgramTable, EvictsLeastRecentContextsInBatches) {
  NgramTable t;
  // Pairs (i, i + 100000) are distinct bigram contexts.
  std::uint32_t contexts = 0;
  // Tokens only count upwards, so no pair repeats and each one from the third on adds exactly one
  // bigram context.
  std::uint32_t next = 1;
  t.observe(next++, false);
  while (t.size(NgramOrder::kBigram) < 4096) t.observe(next++, false), ++contexts;
  EXPECT_EQ(t.size(NgramOrder::kBigram), 4096u);
  t.observe(next++, false);
  // The 4097th context triggers the batch: 4097 - 64 = 4033.
  EXPECT_EQ(t.size(NgramOrder::kBigram), 4033u);
  // The oldest contexts went; the newest stay.
  const std::uint32_t oldest[] = {1, 2};
  // The last token observed is next - 1, so the newest context is the pair just before it.
  const std::uint32_t newest[] = {next - 3, next - 2};
  EXPECT_EQ(t.find(NgramOrder::kBigram, oldest), nullptr);
  EXPECT_NE(t.find(NgramOrder::kBigram, newest), nullptr);
}

TEST(NgramTable, ContinuationCapAndConfidence) {
  NgramPrediction p = NgramPrediction::first(10, 1, false);
  p.record(10, 2, false);
  p.record(11, 3, false);
  p.record(12, 4, true);
  // Marks 12 as seen in the prompt, which the relaxed support check further down relies on.
  p.record(13, 5, false);
  EXPECT_EQ(p.total, 5u);
  p.record(14, 6, false);  // fifth distinct continuation: the least recent (10, count 2) goes
  EXPECT_EQ(p.continuations.size(), 4u);
  EXPECT_EQ(p.total, 4u);
  EXPECT_EQ(p.find(10), nullptr);
  // Counts all 1: the latest wins the tie.
  EXPECT_EQ(p.best_token, 14u);
  // Each of the four continuations holds 1 of 4 observations, so the confidence meets the bound
  // exactly; equality passes.
  NgramDraftPolicy pol = policy(1, 2, 1, 0.25f);
  auto prop = draft_step_from_prediction(p, pol);
  ASSERT_TRUE(prop.has_value());
  EXPECT_EQ(prop->token, 14u);
  EXPECT_FLOAT_EQ(prop->confidence, 0.25f);
  // Support 2 fails unless the prompt relaxes it for a prompt-seen best.
  pol.min_support = 2;
  // The best continuation, 14, has a count of 1 and was not seen in the prompt.
  EXPECT_FALSE(draft_step_from_prediction(p, pol));
  p.record(12, 7, false);  // 12 becomes best (count 2), seen in the prompt
  pol.prompt_relaxes_support = true;
  // A count of 2 would miss a support of 3, so this passes only through the relaxation to 1. The
  // confidence of 2/5 clears the 0.25 bound still in force.
  pol.min_support = 3;
  ASSERT_TRUE(draft_step_from_prediction(p, pol));
  // Feedback: 2 accepted, 1 rejected multiplies the confidence by 3/5.
  p.find(12)->accepted = 2;
  p.find(12)->rejected = 1;
  // Lowered because the scaled confidence is 0.4 * 0.6 = 0.24, just under the former bound.
  pol.min_confidence = 0.2f;
  auto smoothed = draft_step_from_prediction(p, pol);
  ASSERT_TRUE(smoothed.has_value());
  EXPECT_FLOAT_EQ(smoothed->confidence, 2.0f / 5.0f * 3.0f / 5.0f);
  pol.min_confidence = 0.25f;  // 0.24 no longer passes
  EXPECT_FALSE(draft_step_from_prediction(p, pol));
}

TEST(NgramTable, LatestVariantProposesTheMostRecent) {
  NgramTable t;
  observe_all(t, {1, 2, 3, 1, 2, 3, 1, 2, 4, 9, 1, 2});
  NgramDraftPolicy p = policy(1);
  p.min_order = 2;
  // The trigram (9 1 2) is new; the bigram (1 2) has 3 twice and 4 once.
  p.min_order = 2;
  EXPECT_EQ(t.predict_with_policy(p).tokens, std::vector<std::uint32_t>{3});
  p.variant = NgramPolicyVariant::kLatest;
  // The 4 was seen once against twice for 3, but later, and its share of 1/3 passes a bound of 0.
  EXPECT_EQ(t.predict_with_policy(p).tokens, std::vector<std::uint32_t>{4});
}

TEST(NgramTable, FilteredTrigramFallsThroughToBigram) {
  NgramTable t;
  // Trigram (5 6 7) continues 1 and 2 (confidence 0.5 each); bigram (6 7) too, plus 3 via (8 6 7).
  observe_all(t, {5, 6, 7, 1, 5, 6, 7, 2, 8, 6, 7, 3, 3, 5, 6, 7});
  // A bound of 0.6 rejects both levels: the trigram offers 0.5 and the bigram 1/3. The stop reason
  // must then tell of filtering, not of a missing candidate.
  NgramDraftPolicy p = policy(1, 2, 1, 0.6f);
  NgramDraftOutcome d = t.predict_with_policy(p);
  EXPECT_TRUE(d.tokens.empty());
  EXPECT_EQ(d.stop_reason, NgramStopReason::kConfidenceFiltered);
  p.min_confidence = 0.3f;
  // With order 3 the bigram is out of reach, so the one token must come from the trigram, whose
  // 0.5 now passes.
  p.min_order = 3;
  EXPECT_EQ(t.predict_with_policy(p).tokens.size(), 1u);
}

TEST(NgramTable, SupportBoundedLookahead) {
  NgramTable t;
  observe_all(t, {1, 2, 3, 4, 5, 6, 7, 1, 2});
  NgramDraftPolicy p = policy(6);
  // Without the bound the chain runs 3 4 5 6 7 1, although every context on the way was seen only
  // once.
  EXPECT_EQ(t.predict_with_policy(p).tokens.size(), 6u);
  p.support_bounded_lookahead = true;
  NgramDraftOutcome d = t.predict_with_policy(p);
  EXPECT_EQ(d.tokens, (std::vector<std::uint32_t>{3, 4}));  // support 1 caps at two tokens
  EXPECT_EQ(d.stop_reason, NgramStopReason::kLengthLimit);
}

TEST(NgramTable, FeedbackCreditsAcceptedAndDebitsFirstRejected) {
  NgramTable t;
  observe_all(t, {1, 2, 3, 4, 5, 1, 2});
  NgramDraftPolicy p = policy(3);
  NgramDraftOutcome d = t.predict_with_policy(p);
  ASSERT_EQ(d.tokens, (std::vector<std::uint32_t>{3, 4, 5}));
  // Nothing is observed between the prediction and this call, so the history still ends in 1 2,
  // where the draft began. One accepted token means two of the three are examined.
  t.record_draft_feedback(d.tokens, 1, p);
  // History 4 5 1 2: no fourgram or trigram continues it yet, so 3 came from the bigram (1 2),
  // 4 from the trigram (1 2 3) and 5 from the fourgram (1 2 3 4).
  const std::uint32_t k12[] = {1, 2};
  const std::uint32_t k123[] = {1, 2, 3};
  const std::uint32_t k1234[] = {1, 2, 3, 4};
  // Each of these contexts was continued once, so index 0 is the drafted continuation.
  EXPECT_EQ(t.find(NgramOrder::kBigram, k12)->continuations[0].accepted, 1u);
  EXPECT_EQ(t.find(NgramOrder::kTrigram, k123)->continuations[0].rejected, 1u);    // first rejected
  EXPECT_EQ(t.find(NgramOrder::kFourgram, k1234)->continuations[0].rejected, 0u);  // not examined
  EXPECT_EQ(t.find(NgramOrder::kFourgram, k1234)->continuations[0].accepted, 0u);
}

TEST(NgramTable, PromptClassAndPolicyVariant) {
  // Eight equal tokens make five windows with one distinct, well past half repeated. The next
  // prompt repeats nothing, and the last is too short for a window.
  EXPECT_EQ(classify_prompt_class(std::vector<std::uint32_t>(8, 7)), 2u);
  EXPECT_EQ(classify_prompt_class(std::vector<std::uint32_t>{1, 2, 3, 4, 5}), 1u);
  EXPECT_EQ(classify_prompt_class(std::vector<std::uint32_t>{1, 1, 1}), 1u);
  // Owns the text as a string, so the view made in the loop has storage that lasts through the
  // call.
  struct Case {
    std::optional<std::string> raw;
    NgramPolicyVariant want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, NgramPolicyVariant::kDefault},
                                         {"", NgramPolicyVariant::kDefault},
                                         {"LLAMA_MAP", NgramPolicyVariant::kLatest},
                                         {"latest", NgramPolicyVariant::kLatest},
                                         {" latest", NgramPolicyVariant::kDefault},
                                         {"Shared_Pool", NgramPolicyVariant::kSharedPool},
                                         {"shared", NgramPolicyVariant::kSharedPool},
                                         {"other", NgramPolicyVariant::kDefault}}) {
    std::optional<std::string_view> raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(ngram_policy_variant_from_text(raw), c.want) << c.raw.value_or("unset");
  }
}

}  // namespace
}  // namespace zo::model
