// The MTP controllers' per-cycle decisions: the adaptive depth rule, the cost-based depth
// controller (sweep, scores, probes, parking, timing samples), the profitability gate's probes
// and accounting, and the adaptive draft-confidence gate.
#include "model/speculation/mtp_controllers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "model/fastpath/switch_cell.h"
#include "model/hooks/family_hooks.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_cycle_internal.h"
#include "model/speculation/mtp_draft.h"

namespace zo::model {
namespace {

using Clock = std::chrono::steady_clock;

// Sets just the five inputs that vary in nearly each case; the switches, the fixed depth and the
// statistics keep their defaults until a test sets them on the returned struct. Four neighbouring
// parameters share one type, so swapped arguments still compile: the order is limit, current,
// drafted, accepted, then the streak.
MtpAdaptiveDepthInputs depth_inputs(std::size_t max_depth, std::size_t current, std::size_t drafted,
                                    std::size_t accepted, std::uint32_t miss_streak) {
  MtpAdaptiveDepthInputs in;
  in.max_depth = max_depth;
  in.current = current;
  in.drafted = drafted;
  in.accepted = accepted;
  in.miss_streak = miss_streak;
  return in;
}

// The draft-confidence switch: trimmed of Unicode white space, a finite value from 0 up to but
// not including 1; anything else is no explicit value.
TEST(MtpDraftMode, StochasticOnlyForTheLowerCasedWord) {
  // The whole word is matched without regard to letter case, but nothing is trimmed: a single
  // space before or after it is enough to fall back to greedy. A lone 0xFF byte, which is not
  // valid UTF-8, also ends as greedy and not as an error.
  const std::vector<std::pair<std::optional<std::string_view>, MtpDraftMode>> cases = {
      {std::nullopt, MtpDraftMode::kGreedy},
      {"stochastic", MtpDraftMode::kStochastic},
      {"STOCHASTIC", MtpDraftMode::kStochastic},
      {"Stochastic", MtpDraftMode::kStochastic},
      {"stochastic ", MtpDraftMode::kGreedy},
      {" stochastic", MtpDraftMode::kGreedy},
      {"stochastic_", MtpDraftMode::kGreedy},
      {"greedy", MtpDraftMode::kGreedy},
      {"", MtpDraftMode::kGreedy},
      {"\xFF", MtpDraftMode::kGreedy},
  };
  for (const auto& [raw, want] : cases) {
    // An empty optional cannot be dereferenced, so the failure text prints "unset" for it and
    // stays distinct from the empty string.
    EXPECT_EQ(parse_mtp_draft_mode(raw), want) << (raw ? std::string(*raw) : std::string("unset"));
  }
}

TEST(MtpDraftMinConfidence, TrimmedFiniteBelowOne) {
  // The no-break space literal is split from "0.75" because a hex escape takes every hex digit
  // that follows, so an unsplit literal would read the 0 as part of the escape. The text 1e400
  // overflows to infinity, which fails the finite test, while 1 fails the upper bound.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<float>>> cases = {
      {std::nullopt, std::nullopt},
      {"0", 0.0f},
      {"0.5", 0.5f},
      {" 0.25\t", 0.25f},
      {"\xC2\xA0"
       "0.75",
       0.75f},
      {"1", std::nullopt},
      {"-0.1", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1e-400", 0.0f},  // underflows to zero, as a float parse gives
      {"1e400", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    // Compares optionals, so an explicit "0" (holds 0.0) and a rejected text (holds nothing) are
    // different results.
    EXPECT_EQ(parse_mtp_draft_min_confidence(raw), want) << (raw ? std::string(*raw) : std::string("unset"));
  }
}

// Each row is one finished cycle and the depth it must give the next one. The tests feed the rule
// directly, with no model or cache behind it.
TEST(MtpAdaptiveDepth, FollowsTheLastCycle) {
  struct Case {
    const char* name;
    MtpAdaptiveDepthInputs in;
    std::size_t want;
  };
  // The streak counts the misses before this cycle: 0, 1 and 2 earlier misses lead to depths 2, 1
  // and 0. A partial cycle gives the accepted count but not less than 2, so 3 of 4 gives 3 and 1
  // of 4 gives 2. Full acceptance at depth 2 gives 2 + 1 = 3.
  std::vector<Case> cases = {
      {"all accepted raises", depth_inputs(4, 2, 2, 2, 0), 3},
      {"first miss drops to 2", depth_inputs(4, 2, 2, 0, 0), 2},
      {"second miss drops to 1", depth_inputs(4, 2, 2, 0, 1), 1},
      {"third miss stops drafting", depth_inputs(4, 2, 2, 0, 2), 0},
      {"nothing drafted keeps", depth_inputs(4, 3, 0, 0, 0), 3},
      {"no depth yet starts at the limit", depth_inputs(4, 0, 0, 0, 0), 4},
      {"partial keeps the accepted count", depth_inputs(4, 4, 4, 3, 0), 3},
      {"partial below 2 is raised to 2", depth_inputs(4, 4, 4, 1, 0), 2},
      {"zero limit", depth_inputs(0, 2, 2, 2, 0), 0},
  };
  // Accepting 2 of 4 is a partial cycle that would otherwise continue at 2; the early phase turns
  // the same counts into 0.
  MtpAdaptiveDepthInputs early = depth_inputs(4, 4, 4, 2, 0);
  early.early_phase = true;
  cases.push_back({"early phase with half accepted stops", early, 0});
  // A complete miss with a streak of 5 would stop drafting under the adaptive rule. A fixed depth
  // ignores that history and is cut only by the limit: min(5, 3) = 3.
  MtpAdaptiveDepthInputs fixed = depth_inputs(3, 1, 1, 0, 5);
  fixed.fixed_depth = 5;
  cases.push_back({"fixed depth capped at the limit", fixed, 3});
  // Without the hysteresis 2 of 3 accepted would drop the depth to 2; with it, one rejected token
  // at depth 3 does not lower the depth.
  MtpAdaptiveDepthInputs hysteresis = depth_inputs(3, 3, 3, 2, 0);
  hysteresis.depth3_hysteresis = true;
  cases.push_back({"one short at full depth keeps full depth", hysteresis, 3});
  // With back-off a single accepted token is enough to keep depth 3, where the plain partial rule
  // would give 2 for one or two accepted.
  for (std::size_t accepted : {1, 2, 3}) {
    MtpAdaptiveDepthInputs backoff = depth_inputs(3, 3, 3, accepted, 0);
    backoff.miss_backoff = true;
    cases.push_back({"miss back-off after an acceptance", backoff, 3});
  }
  // Back-off puts a floor under misses: even with four earlier misses the depth is 2, while the
  // plain rule reaches 0 at a streak of two.
  MtpAdaptiveDepthInputs miss = depth_inputs(3, 3, 3, 0, 4);
  miss.miss_backoff = true;
  cases.push_back({"miss back-off after a complete miss", miss, 2});
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the name tells which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(mtp_next_adaptive_depth(c.in).depth, c.want) << c.name;
}

TEST(MtpAdaptiveDepth, ConservativeDecisionNeedsPoorStatistics) {
  // One of three accepted with back-off on gives depth 3 in the test above. Here the conservative
  // switch and weak statistics override that, and the result is the accepted count itself, 1,
  // without the floor of 2 that the plain partial rule applies.
  MtpAdaptiveDepthInputs in = depth_inputs(3, 3, 3, 1, 0);
  in.miss_backoff = true;
  in.conservative_switch = true;
  in.conservative_stats = MtpConservativeStats{40, 20, 40, 10};
  MtpAdaptiveDepth d = mtp_next_adaptive_depth(in);
  EXPECT_TRUE(d.conservative_decision);
  EXPECT_EQ(d.depth, 1u) << "a partial cycle keeps its accepted count";
  in.conservative_stats = MtpConservativeStats{40, 38, 40, 36};
  EXPECT_FALSE(mtp_next_adaptive_depth(in).conservative_decision) << "good statistics";
  // These ratios are worse than those that triggered the decision, 2 of 10 and 1 of 10, yet
  // nothing is decided, so the sample count is tested as well as the ratio.
  in.conservative_stats = MtpConservativeStats{10, 2, 10, 1};
  EXPECT_FALSE(mtp_next_adaptive_depth(in).conservative_decision) << "too few samples";
}

// Builds an enabled controller the way a request does, with its sweep still ahead. Tests that need
// a later stage overwrite the public fields, for example sweep_remaining, instead of running the
// cycles that lead there.
MtpCostDepthController controller(std::size_t max_depth) {
  MtpCostDepthConfig config;
  config.enabled = true;
  return MtpCostDepthController::for_request(config, max_depth, false, 0, true);
}

TEST(MtpRequestDepthLimit, FamilyCapsUnlessTheDepthFitsTheBackOffRange) {
  // The field g is the top of the depth range; it has effect in these rows when throughput or
  // back-off is on.
  struct Case {
    const char* name;
    std::size_t head_depth;
    bool single_token_family;      // Gemma 4
    bool throughput_depth_family;  // the Qwen hybrids
    std::optional<std::uint64_t> fixed;
    bool throughput;
    std::uint64_t g;
    bool backoff;
    std::size_t want;
  };
  // The two families treat a head deeper than G differently. The single-token family keeps its
  // depth from 3 up to G and otherwise falls to 1, so 6 with G 5 gives 1. The throughput family is
  // cut to G, so 6 with G 5 gives 5, and without throughput it stops at 2. A fixed depth can lower
  // the result but never raise it above the head.
  const std::vector<Case> cases = {
      {"gemma4 depth 3 under throughput", 3, true, false, std::nullopt, true, 3, false, 3},
      {"gemma4 depth 2", 2, true, false, std::nullopt, true, 3, false, 1},
      {"gemma4 depth 4", 4, true, false, std::nullopt, true, 3, false, 1},
      {"gemma4 depth 3 without throughput", 3, true, false, std::nullopt, false, 3, false, 1},
      {"gemma4 depth 3 with back-off", 3, true, false, std::nullopt, false, 3, true, 3},
      {"gemma4 depth 5 within G 5", 5, true, false, std::nullopt, true, 5, false, 5},
      {"gemma4 depth 6 beyond G 5", 6, true, false, std::nullopt, true, 5, false, 1},
      {"qwen3_next depth 5", 5, false, true, std::nullopt, true, 3, false, 3},
      {"qwen3_5 depth 2", 2, false, true, std::nullopt, true, 3, false, 2},
      {"qwen3_5 depth 6 G 5", 6, false, true, std::nullopt, true, 5, false, 5},
      {"qwen3_5 depth 5 without throughput", 5, false, true, std::nullopt, false, 3, false, 2},
      {"other family keeps its depth", 5, false, false, std::nullopt, true, 3, false, 5},
      {"unnamed family keeps its depth", 2, false, false, std::nullopt, false, 3, false, 2},
      {"fixed depth caps", 5, false, true, 2, true, 3, false, 2},
      {"fixed depth above the head", 1, true, false, 4, true, 3, false, 1},
      {"no head", 0, true, false, std::nullopt, true, 3, false, 0},
  };
  for (const Case& c : cases) {
    MtpDepthLimitInputs in;
    in.head_depth = c.head_depth;
    in.single_token_family = c.single_token_family;
    in.throughput_depth_family = c.throughput_depth_family;
    in.fixed_depth = c.fixed;
    in.throughput = c.throughput;
    in.throughput_depth = c.g;
    in.miss_backoff = c.backoff;
    EXPECT_EQ(mtp_request_depth_limit(in), c.want) << c.name;
  }
}

TEST(MtpCostDepth, RunsOnlyForLinearAttentionModels) {
  // Default weights are enough because the flags checked here are taken from the config.
  const ModelWeights weights;
  ModelConfig dense;
  dense.model_family = "qwen3";
  EXPECT_FALSE(MtpCycleState::for_head(weights, &dense).cost_depth_runner_flag);
  ModelConfig hybrid;
  hybrid.model_family = "qwen3_next";
  // Engages the optional with default contents; its presence marks the model as hybrid, and
  // cycle_context tests it in the same way.
  hybrid.linear_attention.emplace();
  const MtpCycleState s = MtpCycleState::for_head(weights, &hybrid);
  EXPECT_TRUE(s.cost_depth_runner_flag);
  EXPECT_TRUE(s.qwen_linear_family);
  EXPECT_FALSE(s.single_token_family);
  // Gemma 4 requests draft one token per cycle unless the drafter's depth fits the back-off range.
  ModelConfig gemma;
  gemma.model_family = "gemma4";
  // A null drafter still yields the family flag, since it comes from the config's family name.
  EXPECT_TRUE(MtpCycleState::for_drafter(nullptr, &gemma).single_token_family);
  EXPECT_FALSE(MtpCycleState::for_drafter(nullptr, &dense).single_token_family);
}

TEST(MtpCostDepth, SweepsEveryDepthFirst) {
  // A controller of limit n spends its first n cycles measuring each depth once, from the deepest
  // down, so that scores exist before any choice is made.
  MtpCostDepthController c = controller(3);
  EXPECT_EQ(c.max_depth, 3u);
  const Clock::time_point t0 = Clock::now();
  std::vector<std::size_t> got;
  for (int i = 0; i < 3; ++i) {
    // The proposal is 1 on each call, yet 3, 2 and 1 come back: the sweep overrides the proposal.
    // Instants are passed in, so the result does not depend on how fast the test runs.
    got.push_back(mtp_cost_depth_cycle_depth_at(c, 1, 3, 3, true, true, false, t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{3, 2, 1}));
  // Disabled, fixed-depth or zero-limit controllers pass the proposal through.
  MtpCostDepthController off = controller(3);
  off.config.enabled = false;
  EXPECT_EQ(mtp_cost_depth_cycle_depth(off, 2, 2, 2, true, true, false), 2u);
  MtpCostDepthController fixed = controller(3);
  // The proposal of 5 comes back although the limit is 3: the controller does not clamp a fixed
  // depth, which mtp_request_depth_limit has to do beforehand.
  EXPECT_EQ(mtp_cost_depth_cycle_depth(fixed, 5, 2, 2, true, true, true), 5u);
  // A passed-through cycle is not counted, so it does not move the probe schedule, which runs on
  // total_cycles.
  EXPECT_EQ(fixed.total_cycles, 0u);
}

TEST(MtpCostDepth, WithoutAdaptiveControlAlwaysTheLimit) {
  MtpCostDepthController c = controller(3);
  c.config.adaptive = false;  // ZO_MLX_MTP_BYPASS_THRESHOLD 0
  // Fifty cycles with nothing accepted still answer 3, whatever the proposal: acceptance plays no
  // part once adaptive control is off, and the two checks below show that neither parking nor
  // probing starts.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(mtp_cost_depth_cycle_depth(c, 1, 3, 0, true, true, false), 3u);
  EXPECT_FALSE(c.parked);
  EXPECT_FALSE(c.direct_probe_due());
}

TEST(MtpCostDepth, ScoresAndHysteresis) {
  MtpCostDepthController c = controller(3);
  // Skips the sweep so that the choice by score can be tested on hand-set estimates.
  c.sweep_remaining = 0;
  EXPECT_FALSE(c.score(1).has_value()) << "no acceptance estimate of depth 1";
  // With no scores at all, a current depth of 0 gives 1, and a current depth of 2 stays where it
  // is. Missing estimates therefore never select depth 0 here.
  c.current_depth = 0;
  EXPECT_EQ(c.best_with_hysteresis(), 1u);
  c.current_depth = 2;
  EXPECT_EQ(c.best_with_hysteresis(), 2u);

  // Index 0 belongs to depth 1. Depth 3 is left without acceptance or time on purpose, so that its
  // score has to be extrapolated.
  c.accept = {0.9f, 0.5f, std::nullopt};
  c.cycle_us = {100.0f, 150.0f, std::nullopt};
  // E(1) = 1.9, E(2) = 1 + 0.9 + 0.45, E(3) = E(2) + 0.45 * 0.5 (depth 3 uses depth 2's rate).
  EXPECT_NEAR(*c.score(1), 1.9f / 100.0f, 1e-6f);
  // A score is expected tokens per microsecond: one certain token plus, for each draft position,
  // the product of the acceptance rates up to it. Depth 2 gives 1 + 0.9 + 0.9 * 0.5 = 2.35 over
  // 150 us.
  EXPECT_NEAR(*c.score(2), 2.35f / 150.0f, 1e-6f);
  // The step from depth 1 to 2 costs 150 - 100 = 50 us, so depth 3 is taken as 150 + 50 = 200 us.
  EXPECT_NEAR(*c.score(3), 2.575f / 200.0f, 1e-6f) << "time extrapolated from the measured pair";
  c.current_depth = 2;
  // Depth 1 now scores 1.9 / 115 = 0.0165 against 2.35 / 150 = 0.0157 for depth 2, about 5 percent
  // better, which is too little to leave the current depth.
  c.cycle_us[0] = 115.0f;
  EXPECT_EQ(c.best_with_hysteresis(), 2u) << "depth 1 wins by less than the hysteresis";
  // At 60 us depth 1 scores 0.0317, twice the score of depth 2, so the switch is made.
  c.cycle_us[0] = 60.0f;
  EXPECT_EQ(c.best_with_hysteresis(), 1u);
}

TEST(MtpCostDepth, TimingSamplesAreSmoothedAndSkippedWhenNotComparable) {
  MtpCostDepthController c = controller(2);
  Clock::time_point t = Clock::now();
  // The time since the previous call is the duration credited to the cycle just finished, and it
  // goes to the depth that was drafted. The lambda advances one shared clock, so the order of the
  // steps is part of the test. All drafted tokens are passed as accepted, which leaves time as the
  // only thing that varies.
  auto step = [&](std::chrono::microseconds dt, std::size_t drafted, bool comparable) {
    t += dt;
    return mtp_cost_depth_cycle_depth_at(c, 1, drafted, drafted, true, comparable, false, t);
  };
  (void)step(std::chrono::microseconds(0), 2, true);     // sweep: 2, no previous instant
  (void)step(std::chrono::microseconds(1000), 2, true);  // sweep: 1; 2 drafted is not "changed" in the sweep
  // Index 1 is depth 2. The first sample is stored as it is, 1000 us, because there is no older
  // value to smooth it with.
  ASSERT_TRUE(c.cycle_us[1].has_value());
  EXPECT_FLOAT_EQ(*c.cycle_us[1], 1000.0f);
  // After the sweep a cycle drafting another depth than the current one records nothing.
  const std::size_t current = c.current_depth;
  (void)step(std::chrono::microseconds(5000), current == 1 ? 2 : 1, true);
  // The drafted depth was picked to differ from the current one whichever that is, so the 5000 us
  // must leave no trace in the estimate.
  EXPECT_FLOAT_EQ(*c.cycle_us[1], 1000.0f);
  // A sample three times the old value moves the estimate by at most a quarter of the gap.
  c.current_depth = 2;
  (void)step(std::chrono::microseconds(3000), 2, true);
  ASSERT_TRUE(c.cycle_us[1].has_value());
  // The bound is 1000 + 0.25 * (3000 - 1000) = 1500 us, with a small margin for float rounding.
  // The strict lower bound below proves that the sample was used at all.
  EXPECT_LE(*c.cycle_us[1], 1000.0f + 0.25f * 2000.0f + 1e-3f);
  EXPECT_GT(*c.cycle_us[1], 1000.0f);
  // Kept because the test fixes only a range for the smoothed value, while the next check needs it
  // exactly: the 9000 us sample must change nothing.
  const float before = *c.cycle_us[1];
  c.current_depth = 2;
  (void)step(std::chrono::microseconds(9000), 2, false);
  EXPECT_FLOAT_EQ(*c.cycle_us[1], before) << "a cycle after more than one decode step is not timed";
}

TEST(MtpCostDepth, ParksWhenPlainDecodingIsFaster) {
  MtpCostDepthController c = controller(3);
  c.sweep_remaining = 0;
  c.current_depth = 1;
  // Plain decoding gives 1 token per 100 us. Depth 1 gives 1.05 tokens per 400 us, about a quarter
  // of that rate, and the deeper ones are slower still, so each cycle counts towards parking.
  c.direct_reference_us = 100;
  c.accept = {0.05f, 0.05f, 0.05f};
  c.cycle_us = {400.0f, 500.0f, 600.0f};
  c.cycles_since_probe = 0;
  Clock::time_point t = Clock::now();
  std::size_t depth = 1;
  // Runs park_streak - 1 losing cycles, one fewer than parking needs. The assertion inside shows
  // that a shorter run of losses does not park.
  for (std::uint32_t i = 0; i + 1 < c.config.park_streak; ++i) {
    // Put back before each call so that the one drafted token matches the current depth; a cycle
    // of another depth would not be timed.
    c.current_depth = 1;
    // Advancing the clock by 400 us inside the call keeps the new sample equal to the stored
    // estimate, so the score does not drift through timing.
    depth = mtp_cost_depth_cycle_depth_at(c, 1, 1, 0, false, true, false, t += std::chrono::microseconds(400));
    ASSERT_FALSE(c.parked) << i;
  }
  c.current_depth = 1;
  // This is the losing cycle number park_streak, the one that parks, and its own answer is already
  // 0.
  depth = mtp_cost_depth_cycle_depth_at(c, 1, 1, 0, false, true, false, t += std::chrono::microseconds(400));
  EXPECT_TRUE(c.parked);
  EXPECT_EQ(depth, 0u);
  // A proposal of 3 is answered with 0, and no further direct probe is asked for, so a parked
  // request does not pay for measuring any more.
  EXPECT_EQ(mtp_cost_depth_cycle_depth(c, 3, 0, 0, false, true, false), 0u) << "parked for good";
  EXPECT_FALSE(c.direct_probe_due());
}

TEST(MtpCostDepth, AcceptanceSamplesAndDirectProbes) {
  MtpCostDepthController c = controller(3);
  (void)mtp_cost_depth_cycle_depth(c, 3, 3, 1, true, true, false);
  // Tests that both optionals are set, not their values: accept[1] holds 0.0 and still counts as
  // present.
  ASSERT_TRUE(c.accept[0] && c.accept[1]);
  EXPECT_FLOAT_EQ(*c.accept[0], 1.0f);
  EXPECT_FLOAT_EQ(*c.accept[1], 0.0f);
  EXPECT_FALSE(c.accept[2].has_value()) << "positions after the first rejection are not sampled";
  EXPECT_FALSE(c.direct_probe_due()) << "no probe during the sweep";
  (void)mtp_cost_depth_cycle_depth(c, 3, 3, 3, true, true, false);
  (void)mtp_cost_depth_cycle_depth(c, 3, 2, 2, true, true, false);
  EXPECT_FLOAT_EQ(*c.accept[0], 1.0f);
  // Position 2 saw 0, 1 and 1 over the three cycles, hence 2 / 3. The third cycle drafted only two
  // tokens, which still covers this position.
  EXPECT_FLOAT_EQ(*c.accept[1], 2.0f / 3.0f) << "running mean of the first samples";
  // Three cycles have used up the sweep of a depth-3 controller, so the first probe may run now.
  ASSERT_TRUE(c.direct_probe_due());
  c.record_direct_probe(0);
  c.record_direct_probe(250);
  EXPECT_EQ(c.direct_probe_count, 2u);
  EXPECT_EQ(c.direct_probe_samples[0], 1u) << "a 0 us probe counts as 1 us";
  EXPECT_FALSE(c.direct_reference_us.has_value()) << "the first probes only feed telemetry";
  EXPECT_FALSE(c.direct_probe_due());
  // Sets the counter forward instead of running the cycles until the next probe is due.
  c.total_cycles = 32;
  ASSERT_TRUE(c.direct_probe_due());
  c.record_direct_probe(300);
  // The reference is exactly 300, so the earlier samples of 1 and 250 have no part in it.
  EXPECT_EQ(c.direct_reference_us, 300u);
}

// Gives a gate sure to arm: depth 1 and 1000 output tokens, far above the 2 * 11 + 2 + 16 = 40
// that these settings need. The check inside is not fatal, so a gate that failed to arm is
// reported and the calling test goes on.
MtpProfitabilityState armed_gate() {
  MtpProfitabilityArming a;
  a.runner_depth_limit = 1;
  a.mtp_eligible = true;
  a.max_output_tokens = 1000;
  a.min_remaining_tokens = 16;
  MtpProfitabilityState s = MtpProfitabilityState::for_request(MtpProfitabilityConfig{}, a);
  EXPECT_TRUE(s.armed);
  return s;
}

// Arming by depth and budget: a depth-1 runner arms with J = 2 (25 tokens by default); with
// throughput profitability a runner of depth 1 to E' arms, each decision round taking J verify
// rows (the budget grows with J); depth 0 or past E' does not arm.
TEST(MtpProfitability, ArmingFollowsTheDepthAndTheRoundRows) {
  struct Case {
    const char* what;
    std::size_t depth;
    bool throughput;
    std::size_t bound;
    std::uint32_t round_rows;
    std::uint32_t max_output;
    bool armed;
  };
  // The smallest budget that arms in these rows is 11 * J + 3: 25 for J = 2, 47 for J = 4 and 69
  // for J = 6. Each limit is paired with a row one token short. The last row shows that under
  // throughput a depth-1 runner needs the larger budget too.
  const Case cases[] = {
      {"depth 1, the default budget", 1, false, 3, 2, 25, true},
      {"depth 1, one token short", 1, false, 3, 2, 24, false},
      {"depth 2 without throughput", 2, false, 3, 2, 1000, false},
      {"throughput, depth 3 of 3", 3, true, 3, 4, 47, true},
      {"throughput, J = 4 needs 47 tokens", 3, true, 3, 4, 46, false},
      {"throughput, depth 4 past the bound", 4, true, 3, 4, 1000, false},
      {"throughput, depth 5 of a bound 5", 5, true, 5, 6, 69, true},
      {"throughput, depth 5, J = 6 needs 69 tokens", 5, true, 5, 6, 68, false},
      {"throughput, depth 0", 0, true, 3, 4, 1000, false},
      {"throughput, depth 1 takes J too", 1, true, 3, 4, 46, false},
  };
  for (const Case& c : cases) {
    MtpProfitabilityArming a;
    a.runner_depth_limit = c.depth;
    a.throughput_profitability = c.throughput;
    a.throughput_depth_bound = c.bound;
    a.round_rows = c.round_rows;
    a.mtp_eligible = true;
    a.max_output_tokens = c.max_output;
    EXPECT_EQ(MtpProfitabilityState::for_request(MtpProfitabilityConfig{}, a).armed, c.armed) << c.what;
  }
  // With both round counts at the 32-bit maximum, times four rows, wrapping arithmetic could yield
  // a small budget and arm a request that can never finish its warm-up.
  MtpProfitabilityConfig huge;
  huge.warmup_rounds = 0xffffffffu;
  huge.min_rounds = 0xffffffffu;
  EXPECT_EQ(MtpProfitabilityState::arming_budget(huge, 0, 4), 0xffffffffu) << "saturates";
}

// The profitability integers read their variable by name: an optional "+" and decimal digits
// only, not trimmed; unset or invalid gives the default; the value, the default too, is clamped.
TEST(MtpProfitability, EnvU32ReadsTheNamedVariable) {
  // A name used for this test alone; the unset rows rely on the environment not defining it.
  constexpr const char* kVar = "PROFITABILITY_ENV_U32_TEST";
  struct Case {
    std::optional<const char*> value;
    std::uint32_t dflt, lo, hi, want;
  };
  // Columns are the text, default, low, high and result. A value out of range is clamped, so 200
  // gives 64 and 0 gives 1. A text that does not parse gives the default, so "-3" gives 4 and not
  // the low bound, and "9x" gives 8 and not 9. In the last row the default 0 is itself raised to
  // 1.
  const Case cases[] = {
      {std::nullopt, 4, 1, 64, 4}, {"12", 4, 1, 64, 12},       {"+12", 4, 1, 64, 12}, {" 12", 4, 1, 64, 4},
      {"200", 4, 0, 64, 64},       {"0", 4, 1, 64, 1},         {"-3", 4, 1, 64, 4},   {"", 4, 1, 64, 4},
      {"9x", 8, 1, 256, 8},        {std::nullopt, 0, 1, 4, 1},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that an override ends with its own case and cannot reach the
    // next one, which may expect the variable to be unset.
    std::optional<base::ScopedEnvOverride> set;
    if (c.value) set.emplace(kVar, *c.value);
    EXPECT_EQ(env_u32(kVar, c.dflt, c.lo, c.hi), c.want) << (c.value ? *c.value : "unset");
  }
}

TEST(MtpProfitability, ProbesThenDecidesAfterTheWarmUp) {
  EXPECT_EQ(MtpProfitabilityState::arming_budget(MtpProfitabilityConfig{}, 16), 2u * 11 + 2 + 16);
  MtpProfitabilityState s = armed_gate();
  ASSERT_TRUE(s.direct_probe_due());
  s.record_direct_probe(14000);
  EXPECT_FALSE(s.direct_probe_due()) << "the second probe waits for the spacing";
  // Cycles of 30 ms emitting 2 tokens against probes of 14 ms and 10 ms: speedup 0.67.
  int rounds = 0;
  bool bypassed = false;
  // The cap of 40 makes a gate that never decides fail the test instead of looping forever.
  while (!bypassed && rounds < 40) {
    if (s.direct_probe_due()) s.record_direct_probe(10000);
    // Returns true only for the round that makes the decision; later rounds return false, as the
    // last check shows.
    bypassed = s.account_round(30000, 2);
    ++rounds;
  }
  EXPECT_TRUE(bypassed);
  EXPECT_EQ(rounds, 12) << "first decision after the warm-up and the minimum rounds";
  // The slower first probe of 14 ms does not hold the reference up; the later probes of 10 ms set
  // it.
  EXPECT_EQ(s.direct_reference_us(), 10000u);
  const MtpProfitabilitySnapshot snap = s.snapshot();
  // Two tokens take 30 ms with MTP and 2 * 10 = 20 ms by plain steps: 20 / 30 = 0.667, kept in
  // thousandths as 667.
  EXPECT_EQ(snap.estimated_speedup_x1000, 667u);
  EXPECT_TRUE(snap.bypassed);
  EXPECT_FALSE(s.account_round(1, 2)) << "nothing after the bypass";
}

TEST(MtpProfitability, AProfitableRequestStaysOn) {
  MtpProfitabilityState s = armed_gate();
  for (int i = 0; i < 100; ++i) {
    // Probes come before the round is accounted, the order run_mtp_decode uses.
    if (s.direct_probe_due()) s.record_direct_probe(10000);
    EXPECT_FALSE(s.account_round(12000, 3)) << i;
  }
  // Three plain steps would take 3 * 10000 us against 12000 us for the round, a speedup of 2.5.
  EXPECT_EQ(s.snapshot().estimated_speedup_x1000, 2500u);
}

TEST(MtpProfitability, AccountedSumsSaturate) {
  MtpProfitabilityState s = armed_gate();
  // Puts the state past the warm-up, so that the next round is added to the sums.
  s.rounds_seen = 100;
  // Adding 30000 would wrap this sum to 29994, and adding 2 would wrap the token sum to 0. Either
  // would turn a long request into one that seems to have just begun, so both stop at the maximum.
  s.mtp_round_wall_us = std::numeric_limits<std::uint64_t>::max() - 5;
  s.mtp_emitted_tokens = std::numeric_limits<std::uint64_t>::max() - 1;
  s.account_round(30000, 2);
  EXPECT_EQ(s.mtp_round_wall_us, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.mtp_emitted_tokens, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.snapshot().mtp_round_wall_us, 0xffffffffu);
}

TEST(MtpAdaptiveGate, FollowsTheDrafterConfidence) {
  MtpAdaptiveGateSettings settings;
  // Each bin is a confidence key and the threshold it selects. The keys run from high to low, and
  // the first key that the average reaches decides.
  settings.bins = {{0.9f, 0.8f}, {0.5f, 0.95f}};
  MtpAdaptiveGateState g = MtpAdaptiveGateState::for_request(SpeculationProfile::kAuto, true, 0.0f, 0.8f, 0.95f);
  EXPECT_EQ(g.mode, 0);
  EXPECT_FLOAT_EQ(g.threshold, 0.9f);
  // The gate receives log probabilities; two of log(0.7) average to a confidence of 0.7, which
  // misses the key 0.9 and reaches 0.5.
  const std::vector<float> lp = {std::log(0.7f), std::log(0.7f)};
  update_mtp_adaptive_gate(g, {3, false, false, 2, lp, 0.0f, 0}, settings);
  EXPECT_NEAR(g.confidence_ewma, 0.7f, 1e-5f);
  EXPECT_FLOAT_EQ(g.threshold, 0.95f) << "a confidence average of 0.7 selects the 0.5 bin";
  update_mtp_adaptive_gate(g, {0, false, false, 2, lp, 0.0f, 0}, settings);
  EXPECT_EQ(g.mode, 1) << "skipped while the depth is 0";
  MtpAdaptiveGateState low = MtpAdaptiveGateState::for_request(SpeculationProfile::kAuto, true, 0.0f, 0.8f, 0.95f);
  // A confidence of 0.3 reaches neither 0.9 nor 0.5, so no bin applies.
  const std::vector<float> weak = {std::log(0.3f)};
  update_mtp_adaptive_gate(low, {3, false, false, 1, weak, 0.0f, 0}, settings);
  EXPECT_FLOAT_EQ(low.threshold, 0.8f) << "below every key: gate_min";
  // The third argument is 0.7 here instead of 0, which gives mode 2: the update returns without
  // taking a sample, so a set value is not steered by the drafter.
  MtpAdaptiveGateState off = MtpAdaptiveGateState::for_request(SpeculationProfile::kAuto, true, 0.7f, 0.8f, 0.95f);
  EXPECT_EQ(off.mode, 2);
  update_mtp_adaptive_gate(off, {3, false, false, 2, lp, 0.0f, 0}, settings);
  EXPECT_EQ(off.confidence_samples, 0u);
}

TEST(MtpAdaptiveGate, ResidualAdjustmentLowersEveryWindow) {
  MtpAdaptiveGateSettings settings;
  // The key 0 matches any confidence, so the base threshold is 0.85 on every update and what
  // remains is the residual effect.
  settings.bins = {{0.0f, 0.85f}};
  settings.residual = true;
  settings.window = 8;
  MtpAdaptiveGateState g = MtpAdaptiveGateState::for_request(SpeculationProfile::kAuto, true, 0.0f, 0.8f, 0.95f);
  const std::vector<float> lp = {0.0f};
  // Counts from 1 so that i equals the number of updates made. Updates 8 and 16 each give 0.85 -
  // 0.02 = 0.83; the others return to 0.85, so the lowering does not add up from one window to the
  // next.
  for (int i = 1; i <= 16; ++i) {
    update_mtp_adaptive_gate(g, {4, false, false, 1, lp, 0.98f, 100}, settings);
    EXPECT_FLOAT_EQ(g.threshold, i % 8 == 0 ? 0.83f : 0.85f) << i;
  }
}

// The warm-up draft's minimum confidence: the explicit switch value when there is one, else the
// speculation profile's.
TEST(MtpCycleSteering, WarmUpConfidenceFollowsTheProfile) {
  using P = SpeculationProfile;
  struct Case {
    P profile;
    std::optional<float> explicit_value;
    float want;
  };
  // The last row has an explicit 0, which must win over the profile's 0.8: the test is whether a
  // value is present, not whether it is nonzero.
  const Case cases[] = {
      {P::kAuto, std::nullopt, 0.9f},    {P::kCoding, std::nullopt, 0.85f}, {P::kAgentic, std::nullopt, 0.8f},
      {P::kChatbot, std::nullopt, 0.9f}, {P::kCoding, 0.5f, 0.5f},          {P::kAgentic, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mtp_warmup_min_confidence(c.profile, c.explicit_value), c.want) << static_cast<int>(c.profile);
  }
}

// A miss of a two-token draft sets the next depth to 0 in the early phase of an assistant's
// request (short cache, short history), whatever the request's sampling; outside that phase, or
// without an assistant, a first miss keeps depth 2.
TEST(MtpCycleSteering, AssistantEarlyPhaseStopsDraftingAfterAHalfMiss) {
  struct Case {
    const char* what;
    bool assistant;
    std::uint64_t cache_positions;
    std::size_t history;
    std::size_t want;
  };
  // Both bounds are exclusive: a cache of exactly 512 positions or a history of exactly 24 tokens
  // is already outside the early phase, and each alone is enough to leave it.
  const Case cases[] = {
      {"assistant, short request", true, 40, 10, 0},
      {"assistant, cache of 512", true, 512, 10, 2},
      {"assistant, history of 24", true, 40, 24, 2},
      {"no assistant", false, 40, 10, 2},
  };
  const ModelWeights weights;
  const ModelConfig config;
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> history(c.history, 7);
    MtpCycleRequest request;
    request.history = history;
    CycleContext context{weights, config, request};
    context.sampled = true;
    MtpCycleState s;
    s.depth_limit = 2;
    s.chosen_depth = 2;
    // A default-built drafter is enough, since the steering step asks only whether one is
    // attached.
    if (c.assistant) s.drafter = std::make_shared<families::AttachedDrafter>();
    PendingMtpProposal p;
    // Tokens and sources are parallel lists, one source per drafted token, so they must have the
    // same length.
    p.tokens = {3, 4};
    p.sources = {DraftSource::Assistant, DraftSource::Assistant};
    const CycleAcceptance a;
    VerifyOutcome o;
    // One emitted token against two drafted ones: both drafts were rejected and only the model's
    // own token remains.
    o.emitted = {5};
    steer_next_cycle(context, s, p, a, o, false, c.cache_positions);
    EXPECT_EQ(s.chosen_depth, c.want) << c.what;
    // The predicate is checked on its own as well, so a failure shows whether the phase test or
    // the steering is wrong.
    EXPECT_EQ(assistant_early_phase(c.assistant, c.cache_positions, c.history), c.want == 0) << c.what;
  }
}

// A request whose acceptance estimate falls below the bypass threshold (0.5 after 8 samples by
// default, the throughput switch off) decodes plainly from then on: its drafts and carried verify outputs are
// discarded, while the stored n-gram policy stays, as it does when too few tokens remain.
TEST(MtpCycleBypass, LowAcceptanceSwitchesMtpOffAndKeepsTheNgramPolicy) {
  struct Case {
    float estimate;
    std::uint32_t samples;
    bool off;
  };
  // The throughput switch (on by default) takes the bypass out of play.
  const base::ScopedEnvOverride throughput("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");
  // The override has to be in place before the cells are reset, so that the switch is read again
  // with the value 0 and not from an earlier test.
  fastpath::reset_switch_cells_for_testing();
  // Only the first case meets both conditions, 0.1 below 0.5 and 20 samples of the 8 needed. The
  // second has the low rate on 3 samples, the third enough samples at a good rate, and both keep
  // their draft.
  for (const Case& c : {Case{0.1f, 20, true}, Case{0.1f, 3, false}, Case{0.9f, 20, false}}) {
    MtpCycleState s;
    s.telemetry.mtp_only_accept_rate_ewma = c.estimate;
    s.telemetry.mtp_only_accept_rate_ewma_samples = c.samples;
    s.pending.tokens = {3, 4};
    s.pending.sources = {DraftSource::Mtp, DraftSource::Mtp};
    NgramDraftPolicy policy;
    policy.max_draft_len = 3;
    s.pending.ngram_policy = policy;
    apply_mtp_remaining_and_bypass(s, MtpCycleRequest{}, 1);
    EXPECT_EQ(s.mtp_off != 0, c.off) << c.estimate << " " << c.samples;
    EXPECT_EQ(s.pending.tokens.empty(), c.off);
    // Checked in all three cases, because the policy must outlive the dropped draft for n-gram
    // drafting to go on.
    ASSERT_TRUE(s.pending.ngram_policy.has_value());
    EXPECT_EQ(s.pending.ngram_policy->max_draft_len, 3u);
  }
  // Clears the cells again so that later tests do not see the 0 read under this override.
  fastpath::reset_switch_cells_for_testing();
}

// A family head's draft is checked by sequential greedy steps only for an unpenalised greedy
// request under the default model acceptance; every other request verifies on a clone.
TEST(MtpCycleRoute, FamilyHeadSequentialVerifyNeedsAnUnpenalisedGreedyRequest) {
  struct Case {
    bool sampled, penalized, default_acceptance, sequential;
  };
  // The three rows after the first change one input each, which proves that every condition is
  // needed by itself; the last row changes all three.
  for (const Case& c : {Case{false, false, true, true}, Case{false, true, true, false}, Case{true, false, true, false},
                        Case{false, false, false, false}, Case{true, true, false, false}}) {
    EXPECT_EQ(family_head_verifies_sequentially(c.sampled, c.penalized, c.default_acceptance), c.sequential)
        << c.sampled << c.penalized << c.default_acceptance;
  }
}

}  // namespace
}  // namespace zo::model
