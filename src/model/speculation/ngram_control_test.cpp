/*
 * Checks the drafting control against small hand-computed cases, with no model involved. Telemetry
 * and state structs are filled directly or through the control functions, then compared field by
 * field. The start and re-enable tests use a real NgramTable, whose clock shows how many tokens
 * were observed. Several tests reuse one state across calls, so the order of their statements
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "model/speculation/ngram_control.h"

namespace zo::model {
namespace {

std::uint32_t decision_value(const std::vector<core::RouteDecision>& d, std::string_view name) {
  auto it = std::find_if(d.begin(), d.end(), [&](const core::RouteDecision& r) { return r.name == name; });
  // EXPECT_NE does not stop the test, so the return below still has to avoid reading through the
  // end iterator.
  EXPECT_NE(it, d.end()) << name;
  return it == d.end() ? 0 : it->value;
}

TEST(NgramControl, RecordDraftAndPublish) {
  NgramAccelerationTelemetry t;
  // The four drafts give 4 + 4 + 3 + 9 = 20 drafted and 4 + 2 + 0 + 9 = 15 accepted. The 9
  // accepted tokens land in the last depth slot, 7.
  t.record_draft(4, 4);
  t.record_draft(4, 2);
  t.record_draft(3, 0);
  t.record_draft(9, 9);
  EXPECT_EQ(t.draft_attempts, 4u);
  EXPECT_EQ(t.draft_tokens, 20u);
  EXPECT_EQ(t.accepted_tokens, 15u);
  EXPECT_EQ(t.rejected_tokens, 5u);
  EXPECT_EQ(t.full_accepts, 2u);
  EXPECT_EQ(t.partial_rejects, 1u);
  EXPECT_EQ(t.complete_misses, 1u);
  EXPECT_EQ(t.accept_at_depth, (std::array<std::uint32_t, 8>{1, 0, 1, 0, 1, 0, 0, 1}));
  // One below the limit, so the 5 rejected tokens of the next draft would wrap a plain 32-bit
  // counter. That draft is also the fifth attempt expected after publishing.
  t.rejected_tokens = UINT32_MAX - 1;
  t.record_draft(5, 0);
  EXPECT_EQ(t.rejected_tokens, UINT32_MAX);  // saturates

  std::vector<core::RouteDecision> d;
  t.prompt_class_code = 2;
  t.publish(d);
  EXPECT_EQ(decision_value(d, "zo_ngram_draft_attempts"), 5u);
  EXPECT_EQ(decision_value(d, "zo_ngram_accept_at_depth_7"), 1u);
  EXPECT_EQ(decision_value(d, "zo_prompt_class_code"), 2u);
  EXPECT_EQ(decision_value(d, "zo_ngram_fallback_linear_no_draft_steps"), 0u);
  // 17 listed counters, 5 decisions published one by one and 8 depth slots make 30.
  EXPECT_EQ(d.size(), 30u);
  t.publish(d);  // publishing again updates in place
  EXPECT_EQ(d.size(), 30u);
}

TEST(NgramControl, StartOfGeneration) {
  NgramModelFacts facts;
  std::vector<std::uint32_t> prompt;
  for (std::uint32_t i = 0; i < 300; ++i) prompt.push_back(i);
  struct Case {
    std::uint32_t policy_code;
    std::uint32_t max_output;
    std::uint64_t want_clock;  // prompt tokens observed + 1
    bool disabled;
  };
  // Codes 0 and 10 have no drafting head and observe 64 prompt tokens plus the first token, 65 in
  // all. Code 3 observes 256 plus 1. The last case asks for fewer than 64 output tokens: drafting
  // is disabled, yet the table is seeded all the same.
  for (const Case& c :
       std::vector<Case>{{0, 1000, 65, false}, {10, 1000, 65, false}, {3, 1000, 257, false}, {0, 32, 65, true}}) {
    facts.mtp_model_policy_code = c.policy_code;
    NgramTable table;
    NgramControlState state;
    // A leftover cooldown, so that the check for 0 below proves the reset.
    state.cooldown_remaining = 5;
    NgramAccelerationTelemetry tel;
    ngram_start_generation(table, state, tel, facts, {prompt, 7, c.max_output});
    EXPECT_EQ(table.clock(), c.want_clock);
    EXPECT_EQ(state.ngram_disabled, c.disabled);
    EXPECT_EQ(state.disable_reason, c.disabled ? NgramDisableReason::kShortOutput : NgramDisableReason::kNone);
    EXPECT_EQ(state.cooldown_remaining, 0u);
    EXPECT_EQ(tel.prompt_class_code, 1u);
    if (c.disabled) {
      ngram_note_disabled_step(state, tel);
      EXPECT_EQ(tel.fallback_short_output_steps, 1u);
      EXPECT_EQ(tel.request_disabled_steps, 1u);
    }
  }
  // A repetitive prompt observes up to 512 tokens and is class 2.
  std::vector<std::uint32_t> rep(600, 3);
  NgramTable table;
  NgramControlState state;
  NgramAccelerationTelemetry tel;
  ngram_start_generation(table, state, tel, facts, {rep, 3, 1000});
  // The prompt has 600 tokens, so it is the window of 512 that limits the count, plus 1 for the
  // first token.
  EXPECT_EQ(table.clock(), 513u);
  EXPECT_EQ(tel.prompt_class_code, 2u);
  // A linear-attention model without a draft for its ordinary prompt starts disabled.
  facts.linear_attention = true;
  // The start probe runs only when no model head drafts; code 3 would skip it and leave drafting
  // on. The prompt tokens are all different, so the table has no repeat to draft from.
  facts.mtp_model_policy_code = 0;
  NgramTable t2;
  NgramControlState s2;
  ngram_start_generation(t2, s2, tel, facts, {prompt, 7, 1000});
  EXPECT_EQ(s2.disable_reason, NgramDisableReason::kLinearStartNoDraft);
}

TEST(NgramControl, ThinkingState) {
  NgramModelFacts f;
  f.think_start = 100;
  f.think_end = 101;
  EXPECT_TRUE(prompt_inside_thinking(std::vector<std::uint32_t>{1, 100, 5}, f));
  EXPECT_FALSE(prompt_inside_thinking(std::vector<std::uint32_t>{1, 100, 5, 101, 2}, f));
  // The first block is closed but the last start token is not, so only the search from the back
  // gives the right answer.
  EXPECT_TRUE(prompt_inside_thinking(std::vector<std::uint32_t>{100, 101, 100, 2}, f));
  // Without a declared end token, 101 is an ordinary token and can no longer close the block.
  f.think_end.reset();
  EXPECT_TRUE(prompt_inside_thinking(std::vector<std::uint32_t>{100, 101}, f));
  f.think_start.reset();
  EXPECT_FALSE(prompt_inside_thinking(std::vector<std::uint32_t>{100}, f));
}

TEST(NgramControl, PoliciesRollingSumsAndCooldowns) {
  NgramModelFacts dense;
  dense.has_think_start = true;
  NgramControlState s;
  NgramDraftPolicy p = ngram_decode_policy(s, dense);
  EXPECT_EQ(p.max_draft_len, 6u);
  EXPECT_EQ(p.min_support, 2u);
  EXPECT_TRUE(p.prompt_relaxes_support);
  s.inside_thinking = true;
  EXPECT_EQ(ngram_decode_policy(s, dense).min_support, 1u);
  EXPECT_FALSE(ngram_decode_policy(s, dense).prompt_relaxes_support);

  NgramModelFacts linear;
  linear.linear_attention = true;
  NgramControlState ls;
  EXPECT_EQ(ngram_decode_policy(ls, linear).max_draft_len, 4u);  // both sums 0
  // 1 / (1 + 1) = 0.5 lies below the 0.6 limit, so the draft length falls from 4 to 2.
  ls.rolling_accepted = 1, ls.rolling_rejected = 1;
  EXPECT_EQ(ngram_decode_policy(ls, linear).max_draft_len, 2u);

  // Rolling sums are scaled back to 100.
  NgramControlState r;
  NgramAccelerationTelemetry t;
  r.rolling_accepted = 90, r.rolling_rejected = 14;
  ngram_after_verified_draft(r, t, 6, 1, false);  // 0 accepted, 6 rejected: 90 / 20
  // The sum of 110 is scaled to 100: 90 * 100 / 110 = 81.818 and 20 * 100 / 110 = 18.182.
  EXPECT_NEAR(r.rolling_accepted, 81.818f, 1e-3f);
  EXPECT_NEAR(r.rolling_rejected, 18.182f, 1e-3f);

  struct Case {
    bool linear;
    float acc, rej;
    std::size_t drafted, emitted;
    std::uint32_t want;
  };
  // The linear rows start with empty sums because only the draft itself counts: none, 2 and 3 of 3
  // accepted. In the dense rows the history outweighs the draft: 12 / 32 = 0.375 brings a cooldown
  // despite a full accept, and 30 / 42 = 0.71 brings none despite a complete miss.
  for (const Case& c : std::vector<Case>{
           {true, 0, 0, 3, 1, 16},
           {true, 0, 0, 3, 3, 4},
           {true, 0, 0, 3, 4, 0},
           {false, 10, 20, 2, 3, 8},
           {false, 30, 10, 2, 1, 0},
       }) {
    NgramControlState st;
    st.rolling_accepted = c.acc, st.rolling_rejected = c.rej;
    NgramAccelerationTelemetry tel;
    EXPECT_EQ(ngram_after_verified_draft(st, tel, c.drafted, c.emitted, c.linear), c.want);
    // The state already holds the cooldown because the call starts it itself and does not leave
    // that to its caller.
    EXPECT_EQ(st.cooldown_remaining, c.want);
    EXPECT_EQ(tel.cooldown_events, c.want ? 1u : 0u);
    EXPECT_EQ(tel.cooldown_steps_scheduled, c.want);
  }
}

TEST(NgramControl, EmptyDraftsAndReenable) {
  NgramControlState s;
  NgramAccelerationTelemetry t;
  // Without the direct pipeline no cooldown starts, so the 8 checked below comes from the second
  // call alone.
  EXPECT_EQ(ngram_after_empty_draft(s, t, NgramStopReason::kConfidenceFiltered, false, false),
            NgramNoDraftAction::kPlainDecode);
  EXPECT_EQ(ngram_after_empty_draft(s, t, NgramStopReason::kNoCandidate, false, true),
            NgramNoDraftAction::kCooldownDirect);
  EXPECT_EQ(s.cooldown_remaining, 8u);
  EXPECT_EQ(t.fallback_confidence_filtered_steps, 1u);
  EXPECT_EQ(t.fallback_no_candidate_steps, 1u);
  EXPECT_EQ(t.no_draft_steps, 2u);
  // One short of the limit, so that a single empty draft on the linear path switches drafting off.
  s.consecutive_no_draft = UINT32_MAX - 1;
  EXPECT_EQ(ngram_after_empty_draft(s, t, NgramStopReason::kNoCandidate, true, true), NgramNoDraftAction::kDisabled);
  EXPECT_EQ(s.disable_reason, NgramDisableReason::kLinearFallback);
  EXPECT_EQ(t.request_disable_events, 1u);

  // Re-probe: an empty table waits 4 steps between probes; a draftable one re-enables.
  NgramTable table;
  // The countdown is still 0 after the disable, so this first call probes at once, finds nothing
  // and sets the wait of 4.
  EXPECT_FALSE(maybe_reenable_linear_ngram_from_fallback_output(s, table, NgramPolicyVariant::kDefault, true));
  EXPECT_EQ(s.reenable_countdown, 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(maybe_reenable_linear_ngram_from_fallback_output(s, table, NgramPolicyVariant::kDefault, true));
  }
  EXPECT_EQ(s.reenable_countdown, 0u);
  // The closing 1, 2 has been followed by 3 twice before, which meets the probe policy's order of
  // 2 and support of 2.
  for (std::uint32_t x : {1, 2, 3, 1, 2, 3, 1, 2}) table.observe(x, false);
  // Without the direct pipeline the call returns before probing and leaves the countdown at 0, so
  // the next call can probe immediately.
  EXPECT_FALSE(maybe_reenable_linear_ngram_from_fallback_output(s, table, NgramPolicyVariant::kDefault, false));
  EXPECT_TRUE(maybe_reenable_linear_ngram_from_fallback_output(s, table, NgramPolicyVariant::kDefault, true));
  EXPECT_FALSE(s.ngram_disabled);
  EXPECT_EQ(s.disable_reason, NgramDisableReason::kNone);
}

}  // namespace
}  // namespace zo::model
