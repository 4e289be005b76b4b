// N-gram stacking in the MTP cycle: the repetition shortcut, the echo guard, the stacking
// override, the gates and the utility policy's hysteresis, and the feedback after verification.
#include "model/speculation/mtp_ngram_stacking.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zo::model {
namespace {

TEST(MtpNgramStacking, RepetitionShortcut) {
  struct Case {
    std::vector<std::uint32_t> window;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{1, 2, 1}, 2},              // x y x proposes y
      {{9, 1, 2, 3, 1, 2, 3}, 1},  // a b c a b c proposes a
      {{5, 7, 7, 7, 7}, 7},        // four equal tokens
      {{4, 5, 6, 4}, 5},           // w[L-4] = w[L-1]
      {{8, 1, 2, 1, 2}, 1},        // a b a b proposes a
      {{3, 3}, std::nullopt},      // too short
      {{1, 2, 3, 4, 5}, std::nullopt},
      {{2, 2, 2}, std::nullopt},  // x x x: the middle token equals the last
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mtp_repetition_shortcut(c.window), c.want) << ::testing::PrintToString(c.window);
  }
}

MtpNgramStackSettings allowed_settings() {
  MtpNgramStackSettings s;
  s.stacking = MtpNgramStackingEnv::kAllowed;
  s.runner_max_depth = 6;
  s.min_support = 1;
  s.confidence_threshold = 0.0f;
  s.min_context = 2;
  return s;
}

// A table whose history ends in 13 10 after a phrase repeated three times: it predicts
// 11 12 13 10 ...
NgramTable phrase_table() {
  NgramTable table;
  for (int i = 0; i < 3; ++i) {
    for (std::uint32_t t : {10u, 11u, 12u, 13u}) table.observe(t, true);
  }
  table.observe(10, true);
  return table;
}

MtpNgramStackInputs inputs(const NgramTable& table, std::span<const std::uint32_t> emitted) {
  MtpNgramStackInputs in;
  in.table = &table;
  in.emitted = emitted;
  in.chosen_depth = 6;
  return in;
}

TEST(MtpNgramStacking, ProposesFromTheTableAndDropsEchoes) {
  const NgramTable table = phrase_table();
  const MtpNgramStackSettings s = allowed_settings();
  {
    MtpNgramStackState state;
    MtpTelemetry t;
    const std::vector<std::uint32_t> emitted = {5, 11, 12};
    MtpNgramProposal p = propose_mtp_ngram(state, t, s, inputs(table, emitted));
    ASSERT_GE(p.tokens.size(), 3u);
    EXPECT_EQ(p.tokens[0], 11u);
    EXPECT_EQ(p.tokens[1], 12u);
    EXPECT_EQ(p.log_probs.size(), p.tokens.size());
    EXPECT_TRUE(p.policy.has_value());
    EXPECT_EQ(t.ngram_hit_steps, 1u);
    EXPECT_EQ(t.ngram_submitted_tokens, p.tokens.size());
    EXPECT_EQ(state.self_tune_drafted, p.tokens.size());
  }
  {
    // The draft's first three tokens repeat the last three emitted ones: dropped.
    MtpNgramStackState state;
    MtpTelemetry t;
    const std::vector<std::uint32_t> emitted = {11, 12, 13};
    MtpNgramProposal p = propose_mtp_ngram(state, t, s, inputs(table, emitted));
    EXPECT_TRUE(p.tokens.empty());
    EXPECT_EQ(t.ngram_cycle_guard_steps, 1u);
    EXPECT_EQ(t.ngram_submitted_tokens, 0u);
  }
  {
    // A cap of the chosen depth.
    MtpNgramStackState state;
    MtpTelemetry t;
    const std::vector<std::uint32_t> emitted = {5};
    MtpNgramStackInputs in = inputs(table, emitted);
    in.chosen_depth = 2;
    EXPECT_EQ(propose_mtp_ngram(state, t, s, in).tokens.size(), 2u);
  }
}

// A table lookup counts one attempt and, by the prediction's stop reason, a step without a
// candidate or a confidence-filtered step, also when it drafted tokens before it stopped; a
// draft that reaches its length limit counts neither.
TEST(MtpNgramStacking, LookupsCountTheirStopReason) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> observed;
    float confidence_threshold;
    std::size_t drafted;
    std::uint32_t no_candidate, filtered;
  };
  const Row rows[] = {
      {"no context matches", {1, 2, 3}, 0.0f, 0, 1, 0},
      // 1 2 -> 3 twice, then 2 3 -> 4 or 5 at confidence 0.5: one token, then filtered.
      {"filtered after a token", {1, 2, 3, 4, 1, 2, 3, 5, 1, 2}, 0.6f, 1, 0, 1},
      {"length limit", {10, 11, 12, 13, 10, 11, 12, 13, 10, 11, 12, 13, 10}, 0.0f, 3, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NgramTable table;
    for (std::uint32_t t : row.observed) table.observe(t, true);
    MtpNgramStackSettings s = allowed_settings();
    s.confidence_threshold = row.confidence_threshold;
    MtpNgramStackState state;
    MtpTelemetry t;
    const std::vector<std::uint32_t> emitted = {99};
    const MtpNgramProposal p = propose_mtp_ngram(state, t, s, inputs(table, emitted));
    EXPECT_EQ(p.tokens.size(), row.drafted);
    EXPECT_EQ(t.ngram_attempt_steps, 1u);
    EXPECT_EQ(t.ngram_no_candidate_steps, row.no_candidate);
    EXPECT_EQ(t.ngram_confidence_filtered_steps, row.filtered);
  }
}

TEST(MtpNgramStacking, OverrideAndThroughputSwitchItOff) {
  const NgramTable table = phrase_table();
  const std::vector<std::uint32_t> repeat = {7, 8, 7};  // would match the shortcut
  for (int variant = 0; variant < 3; ++variant) {
    MtpNgramStackSettings s = allowed_settings();
    if (variant == 0) s.stacking = MtpNgramStackingEnv::kDisabled;
    if (variant == 1) s.stacking = MtpNgramStackingEnv::kUnset;  // exact projection off
    if (variant == 2) s.throughput_mtp = true;
    MtpNgramStackState state;
    MtpTelemetry t;
    MtpNgramProposal p = propose_mtp_ngram(state, t, s, inputs(table, repeat));
    if (variant == 2) {
      // Throughput MTP stops the table's drafts, not the repetition shortcut.
      EXPECT_EQ(p.tokens, std::vector<std::uint32_t>{8}) << variant;
    } else {
      EXPECT_TRUE(p.tokens.empty()) << variant;
      EXPECT_EQ(t.ngram_attempt_steps, 0u) << variant;
    }
  }
}

// A request expecting a tool call or JSON output gets no table prediction while the safety mode
// is not off (reason 1 for the tool call, 2 for JSON output); the repetition shortcut can still
// open its draft with one token. With the safety mode off the hints change nothing.
TEST(MtpNgramStacking, WorkloadHintsKeepTheTableOut) {
  const NgramTable table = phrase_table();
  const std::vector<std::uint32_t> plain = {5};
  const std::vector<std::uint32_t> repeat = {7, 8, 7};  // the shortcut proposes 8
  struct Case {
    MtpNgramSafetyMode safety;
    bool tool_call, json_output;
    std::uint32_t reason;  // 0: the table drafts
  };
  const Case cases[] = {
      {MtpNgramSafetyMode::Automatic, true, false, 1},
      {MtpNgramSafetyMode::Automatic, false, true, 2},
      {MtpNgramSafetyMode::DisableThinking, true, true, 1},
      {MtpNgramSafetyMode::DisableAll, false, true, 2},
      {MtpNgramSafetyMode::Off, true, true, 0},
      {MtpNgramSafetyMode::Automatic, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.safety)) + " " + std::to_string(c.tool_call) +
                 std::to_string(c.json_output));
    MtpNgramStackSettings s = allowed_settings();
    s.safety = c.safety;
    {
      MtpNgramStackState state;
      MtpTelemetry t;
      MtpNgramStackInputs in = inputs(table, plain);
      in.thinking = true;  // an unguarded segment: only the hints can switch the table off
      in.tool_call = c.tool_call;
      in.json_output = c.json_output;
      const MtpNgramProposal p = propose_mtp_ngram(state, t, s, in);
      if (c.reason == 0) {
        EXPECT_FALSE(p.tokens.empty());
        EXPECT_EQ(t.ngram_safety_disabled_steps, 0u);
      } else {
        EXPECT_TRUE(p.tokens.empty());
        EXPECT_EQ(t.ngram_attempt_steps, 0u) << "no table lookup";
        EXPECT_EQ(t.ngram_safety_disabled_steps, 1u);
        EXPECT_EQ(t.ngram_safety_reason, c.reason);
      }
    }
    if (c.reason != 0) {
      MtpNgramStackState state;
      MtpTelemetry t;
      MtpNgramStackInputs in = inputs(table, repeat);
      in.tool_call = c.tool_call;
      in.json_output = c.json_output;
      EXPECT_EQ(propose_mtp_ngram(state, t, s, in).tokens, std::vector<std::uint32_t>{8});
    }
  }
}

TEST(MtpNgramStacking, SaturatedHeadBlocksTheTable) {
  const NgramTable table = phrase_table();
  const MtpNgramStackSettings s = allowed_settings();
  MtpNgramStackState state;
  MtpTelemetry t;
  t.mtp_only_accept_rate_ewma = 0.99f;
  t.mtp_only_accept_rate_ewma_samples = 10;
  const std::vector<std::uint32_t> emitted = {5};
  EXPECT_TRUE(propose_mtp_ngram(state, t, s, inputs(table, emitted)).tokens.empty());
  EXPECT_EQ(t.ngram_saturated_gated_steps, 1u);
}

TEST(MtpNgramStacking, UtilityPolicyPausesForTheHysteresisSteps) {
  const NgramTable table = phrase_table();
  MtpNgramStackSettings s = allowed_settings();
  s.gate_policy = MtpNgramGatePolicy::kUtility;
  s.utility_hysteresis = 3;
  s.utility_min_emitted = 10;
  s.utility_min_ngram = 4;
  MtpNgramStackState state;
  MtpTelemetry t;
  t.ngram_utility_baseline_wall_us = 1000;
  t.ngram_utility_baseline_emitted_tokens = 100;  // 10 us per token
  t.ngram_utility_stacked_wall_us = 2000;
  t.ngram_utility_stacked_emitted_tokens = 100;  // 20 us per token: stacking costs more
  t.ngram_utility_stacked_ngram_submitted_tokens = 50;
  const std::vector<std::uint32_t> emitted = {5};
  std::vector<bool> stacked;
  for (int i = 0; i < 4; ++i) stacked.push_back(!propose_mtp_ngram(state, t, s, inputs(table, emitted)).tokens.empty());
  EXPECT_EQ(stacked, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(t.ngram_utility_gated_steps, 4u);
  // Stacking now pays: the next comparison lets it through.
  t.ngram_utility_stacked_wall_us = 500;
  EXPECT_FALSE(propose_mtp_ngram(state, t, s, inputs(table, emitted)).tokens.empty());
  // Too few samples: counted, and stacking stays allowed.
  MtpNgramStackState fresh;
  MtpTelemetry empty;
  EXPECT_FALSE(propose_mtp_ngram(fresh, empty, s, inputs(table, emitted)).tokens.empty());
  EXPECT_EQ(empty.ngram_utility_insufficient_sample_steps, 1u);
  // The policy runs on the length cap: a cycle that the safety mode keeps off still compares
  // and starts the hysteresis, which then counts down cycle by cycle.
  MtpNgramStackSettings off = s;
  off.safety = MtpNgramSafetyMode::DisableAll;
  MtpNgramStackState guarded;
  t.ngram_utility_stacked_wall_us = 2000;
  t.ngram_utility_gated_steps = 0;
  EXPECT_TRUE(propose_mtp_ngram(guarded, t, off, inputs(table, emitted)).tokens.empty());
  EXPECT_EQ(guarded.utility_cooldown, 3u);
  EXPECT_EQ(t.ngram_utility_gated_steps, 1u);
  EXPECT_TRUE(propose_mtp_ngram(guarded, t, off, inputs(table, emitted)).tokens.empty());
  EXPECT_EQ(guarded.utility_cooldown, 2u);
  EXPECT_EQ(t.ngram_utility_gated_steps, 2u);
}

TEST(MtpNgramStacking, FeedbackTeachesTheTableAndTheSelfTune) {
  MtpNgramStackSettings s = allowed_settings();
  s.self_tune_warmup = 8;
  s.self_tune_threshold = 0.3f;
  MtpNgramStackState state;
  MtpTelemetry t;
  NgramTable table = phrase_table();
  const std::vector<std::uint32_t> draft = {11, 12, 99};
  const std::vector<DraftSource> sources = {DraftSource::Ngram, DraftSource::Ngram, DraftSource::StackedMtp};
  state.self_tune_drafted = 8;
  record_mtp_ngram_feedback(state, t, table, s, draft, sources, 1, std::nullopt);
  EXPECT_FLOAT_EQ(state.rolling_accepted, 1.0f);
  EXPECT_FLOAT_EQ(state.rolling_rejected, 1.0f);
  EXPECT_EQ(t.ngram_submitted_accepted_tokens, 1u);
  EXPECT_TRUE(state.self_tune_disabled) << "1 of 8 accepted is below the threshold";
  // The sticky flag blocks the table from now on.
  MtpTelemetry t2;
  const std::vector<std::uint32_t> emitted = {5};
  EXPECT_TRUE(propose_mtp_ngram(state, t2, s, inputs(phrase_table(), emitted)).tokens.empty());
  EXPECT_EQ(t2.ngram_self_tune_disabled_steps, 1u);
  // The rolling sums are rescaled to a total of 100.
  state.rolling_accepted = 90.0f;
  state.rolling_rejected = 10.0f;
  record_mtp_ngram_feedback(state, t, table, s, draft, sources, 0, std::nullopt);
  EXPECT_NEAR(state.rolling_accepted + state.rolling_rejected, 100.0f, 1e-3f);
}

TEST(MtpNgramStacking, LogProbabilitiesFollowTheAcceptanceMode) {
  const NgramTable table = phrase_table();
  MtpNgramStackSettings s = allowed_settings();
  const std::vector<std::uint32_t> emitted = {5};
  MtpNgramStackState state;
  MtpTelemetry t;
  MtpNgramProposal p = propose_mtp_ngram(state, t, s, inputs(table, emitted));
  ASSERT_FALSE(p.log_probs.empty());
  for (float lp : p.log_probs) {
    EXPECT_LE(lp, 0.0f);
    EXPECT_GE(lp, -30.0f);
  }
  s.acceptance = MtpNgramAcceptanceMode::kGreedy;
  p = propose_mtp_ngram(state, t, s, inputs(table, emitted));
  for (float lp : p.log_probs) EXPECT_EQ(lp, 0.0f);
}

}  // namespace
}  // namespace zo::model
