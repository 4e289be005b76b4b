/*
 * Checks the telemetry record, the controllers and the per-request state with small inputs whose
 * results can be worked out by hand. The telemetry tests call record_step, merge_from and publish
 * directly and read back either fields or published decisions. The controller tests cover parsing
 * limits, arming, snapshots and gate selection. The last test separates clearing a pending
 * proposal from resetting the whole request. No test reads the environment: raw settings are
 * passed in as strings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "model/speculation/mtp_controllers.h"
#include "model/speculation/mtp_request_state.h"
#include "model/speculation/mtp_telemetry.h"

namespace zo::model {
namespace {

using DS = DraftSource;

// A missing name is reported as a failure and then read as 0. Without that report, a check
// expecting 0 would pass for a decision that was never published.
std::uint32_t decision(const std::vector<core::RouteDecision>& d, std::string_view name) {
  auto it = std::find_if(d.begin(), d.end(), [&](const core::RouteDecision& r) { return r.name == name; });
  EXPECT_NE(it, d.end()) << name;
  return it == d.end() ? 0 : it->value;
}

// Returns the list size when the name is absent, which the publish test uses to show that a key
// was left out.
std::size_t position(const std::vector<core::RouteDecision>& d, std::string_view name) {
  return static_cast<std::size_t>(
      std::find_if(d.begin(), d.end(), [&](const core::RouteDecision& r) { return r.name == name; }) - d.begin());
}

TEST(MtpTelemetry, RecordStepBySource) {
  MtpTelemetry t;
  std::vector<DS> tags{DS::Ngram, DS::StackedMtp, DS::StackedMtp};
  // The n-gram at position 0 is accepted, position 1 is the first rejection and position 2 is a
  // cascade rejection. The overall sample is 1/3. The model-only sample is 0 with weight 1, since
  // position 1 is the one model token that was judged.
  t.record_step(3, 1, tags, false, 0, 0);
  EXPECT_EQ(t.draft_source_ngram_tokens, 1u);
  EXPECT_EQ(t.accepted_source_ngram_tokens, 1u);
  EXPECT_EQ(t.source_mtp_proposed_tokens, 2u);
  EXPECT_EQ(t.source_mtp_rejected_tokens, 1u);
  EXPECT_EQ(t.source_mtp_cascade_rejected_tokens, 1u);
  EXPECT_EQ(t.draft_source_hybrid_mtp_tokens, 2u);
  EXPECT_EQ(t.accepted_source_hybrid_mtp_tokens, 0u);
  EXPECT_EQ(t.mtp_only_accept_rate_ewma_samples, 1u);
  EXPECT_EQ(t.mtp_only_accept_rate_ewma, 0.0f);
  EXPECT_EQ(t.partial_reject_steps, 1u);
  EXPECT_EQ(t.rejected_cycles, 1u);
  EXPECT_EQ(t.drafted_depth2, 1u);
  EXPECT_EQ(t.accepted_depth0, 1u);
  EXPECT_EQ(t.accepted_depth1, 0u);
  EXPECT_NEAR(t.accept_rate_ewma, 1.0f / 3.0f, 1e-6f);

  // An all-n-gram draft fully accepted leaves the MTP-only estimate alone.
  MtpTelemetry n;
  // Without a model position the weight stays 0, so no sample is folded in.
  std::vector<DS> ngram{DS::Ngram, DS::Ngram};
  n.record_step(2, 2, ngram, false, 0, 0);
  EXPECT_EQ(n.mtp_only_accept_rate_ewma_samples, 0u);
  EXPECT_EQ(n.full_accept_steps, 1u);
  EXPECT_EQ(n.accepted_cycles, 1u);
  // Nothing drafted: one step and one complete miss only.
  MtpTelemetry e;
  // The empty draft returns early, before the cycle counters, and gives no acceptance sample
  // because the rate would divide by zero.
  e.record_step(0, 0, {}, false, 0, 0);
  EXPECT_EQ(e.decode_steps, 1u);
  EXPECT_EQ(e.complete_miss_steps, 1u);
  EXPECT_EQ(e.rejected_cycles, 0u);
  EXPECT_EQ(e.accept_rate_ewma_samples, 0u);
}

TEST(MtpTelemetry, EstimatesRunningMeanThenExponential) {
  MtpTelemetry t;
  // Twenty samples alternate between 0 and 1, so the running mean is exactly ten ones over twenty.
  // The count then stands at 20, which switches the next sample to the exponential form: 0.05 * 1
  // + 0.95 * 0.5 = 0.525.
  for (int i = 0; i < 20; ++i) t.record_step(1, i % 2, {}, false, 0, 0);  // untagged: Mtp
  EXPECT_NEAR(t.accept_rate_ewma, 0.5f, 1e-6f);
  t.record_step(1, 1, {}, false, 0, 0);  // 21st sample moves 5 % of the gap
  EXPECT_NEAR(t.accept_rate_ewma, 0.525f, 1e-6f);
  EXPECT_EQ(t.accept_rate_ewma_samples, 21u);
  // A substitute replaces the accepted count in the sample only.
  MtpTelemetry s;
  // The sample is 4 / 4 = 1 although no token was accepted, while accepted_tokens still takes the
  // real count of 0.
  s.record_step(4, 0, {}, true, 4, 0);
  EXPECT_EQ(s.accept_rate_ewma, 1.0f);
  EXPECT_EQ(s.accepted_tokens, 0u);
}

// Sets up one field pair for each merge rule, then merges once. The kinds differ, so the first is
// kept and one conflict is counted.
TEST(MtpTelemetry, MergeRules) {
  MtpTelemetry a, b;
  a.correctness_mode = 1;
  b.correctness_mode = 2;
  // The ratio is taken after summing: (1500 + 3300) / (1000 + 3000) = 1.2, hence 1200. Adding or
  // averaging the two records' own ratios would give something else.
  a.profitability_mtp_round_wall_us = 1000;
  a.profitability_baseline_equivalent_wall_us = 1500;
  b.profitability_mtp_round_wall_us = 3000;
  b.profitability_baseline_equivalent_wall_us = 3300;
  // Expecting 2 rather than 3 shows that the gauge takes the maximum and isn't left at the macro's
  // sum.
  a.ngram_safety_reason = 2;
  b.ngram_safety_reason = 1;
  // One below the limit plus 5 must stop at UINT32_MAX instead of wrapping to 3.
  a.draft_tokens = UINT32_MAX - 1;
  b.draft_tokens = 5;
  // One sample of 1.0 against three of 0.0 weighs out to 1 / 4.
  a.accept_rate_ewma = 1.0f, a.accept_rate_ewma_samples = 1;
  b.accept_rate_ewma = 0.0f, b.accept_rate_ewma_samples = 3;
  // The receiving record has no depth snapshot, so it takes this one whole.
  b.cost_depth_count = 2;
  b.cost_t_depth_us = {10, 20, 0, 0, 0, 0, 0};
  a.merge_from(b);
  EXPECT_EQ(a.correctness_mode, 1u);
  EXPECT_EQ(a.correctness_mode_conflicts, 1u);
  EXPECT_EQ(a.profitability_estimated_speedup_x1000, 1200u);
  EXPECT_EQ(a.ngram_safety_reason, 2u);
  EXPECT_EQ(a.draft_tokens, UINT32_MAX);
  EXPECT_NEAR(a.accept_rate_ewma, 0.25f, 1e-6f);
  EXPECT_EQ(a.accept_rate_ewma_samples, 4u);
  EXPECT_EQ(a.cost_depth_count, 2u);
  EXPECT_EQ(a.cost_t_depth_us[1], 20u);
}

TEST(MtpTelemetry, PublishOrderAndDerivedValues) {
  MtpTelemetry t;
  // Both depths pass the 32-draft minimum, and 25 % and 12.5 % acceptance lie under the 75 % and
  // 50 % limits, so admission is 1.
  t.drafted_depth0 = 40, t.accepted_depth0 = 10;
  t.drafted_depth1 = 40, t.accepted_depth1 = 5;
  t.drafted_depth2 = 500, t.accepted_depth2 = 251;
  t.ngram_utility_baseline_wall_us = 7, t.ngram_utility_baseline_emitted_tokens = 2;
  // A count of 1 publishes the depth 1 keys and no others, which the last check of this test
  // confirms for depth 2.
  t.cost_depth_count = 1, t.cost_t_depth_us[0] = 99;
  t.ngram_submitted_accepted_tokens = 6;
  MtpPublishContext ctx;
  ctx.conservative_depth = true;
  std::vector<core::RouteDecision> d;
  t.publish(d, ctx);
  EXPECT_EQ(decision(d, "zo_mtp_conservative_depth_admission_code"), 1u);
  EXPECT_EQ(decision(d, "zo_mtp_accept_rate_depth0_x1000"), 250u);
  EXPECT_EQ(decision(d, "zo_mtp_accept_rate_depth1_x1000"), 125u);
  EXPECT_EQ(decision(d, "zo_mtp_accept_rate_depth2_x1000"), 501u);  // 0.502f x 1000 = 501.99997
  std::vector<core::RouteDecision> none;
  // A fresh record must publish 0 for the rate, not the result of 0 / 0.
  MtpTelemetry().publish(none, ctx);
  EXPECT_EQ(decision(none, "zo_mtp_accept_rate_depth0_x1000"), 0u) << "nothing drafted";
  EXPECT_EQ(decision(d, "zo_mtp_ngram_utility_baseline_cost_per_emitted_token_us"), 4u);  // 3.5 rounds up
  EXPECT_EQ(decision(d, "zo_mtp_cost_t_depth1_us"), 99u);
  EXPECT_EQ(decision(d, "zo_mtp_profitability_decline_ratio_x1000"), 1000u);
  EXPECT_EQ(decision(d, "zo_mtp_ngram_accepted_tokens"), 6u);
  // The position checks pin the moved and repeated keys: the cost fields follow the bypass events,
  // an alias follows its source field, and the acceptance mode comes just before the optimistic
  // steps.
  EXPECT_EQ(position(d, "zo_mtp_cost_depth_current"), position(d, "zo_mtp_profitability_bypass_events") + 1);
  EXPECT_EQ(position(d, "zo_mtp_source_mtp_submitted_tokens"), position(d, "zo_mtp_source_mtp_proposed_tokens") + 1);
  EXPECT_EQ(position(d, "zo_mtp_ngram_acceptance_mode") + 1, position(d, "zo_mtp_auto_optimistic_steps"));
  EXPECT_EQ(position(d, "zo_mtp_correctness_mode") + 1, position(d, "zo_mtp_proposal_law"));
  EXPECT_LT(position(d, "zo_mtp_cost_t_depth1_us"), position(d, "zo_mtp_correctness_mode"));
  EXPECT_EQ(position(d, "zo_mtp_cost_t_depth2_us"), d.size());  // only n depths
}

// Covers the parser's limits first, then the arming boundary, then the arithmetic of a snapshot.
TEST(MtpControllers, ProfitabilityConfigAndSnapshot) {
  auto r = [](const char* s) { return RawEnv(s); };
  // Values above the range are pulled down instead of refused: 200 warmup rounds become 64 and a
  // ratio of 5 becomes 2.0.
  MtpProfitabilityConfig c =
      parse_mtp_profitability_config(std::nullopt, std::nullopt, std::nullopt, r("200"), std::nullopt, r("5"));
  EXPECT_EQ(c.warmup_rounds, 64u);
  EXPECT_EQ(c.decline_ratio, 2.0);
  EXPECT_TRUE(c.enabled);
  // Low and malformed input: 0 probe rounds are raised to 1, while 0 warmup rounds stay 0. A
  // leading plus sign is accepted, and the unreadable x and NaN end as 8 and 1.0.
  MtpProfitabilityConfig d = parse_mtp_profitability_config(r("off"), r("0"), r("+8"), r("0"), r("x"), r("NaN"));
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.probe_rounds, 1u);
  EXPECT_EQ(d.probe_spacing, 8u);
  EXPECT_EQ(d.warmup_rounds, 0u);
  EXPECT_EQ(d.min_rounds, 8u);
  EXPECT_EQ(d.decline_ratio, 1.0);

  MtpProfitabilityConfig dflt;
  // The budget works out to 25 tokens. The next checks show that the boundary is inclusive: 25
  // output tokens arm the state and 24 don't.
  EXPECT_EQ(MtpProfitabilityState::arming_budget(dflt, 0), 2u * 11 + 2 + 1);
  MtpProfitabilityArming a;
  a.runner_depth_limit = 1;
  a.mtp_eligible = true;
  a.max_output_tokens = 25;
  EXPECT_TRUE(MtpProfitabilityState::for_request(dflt, a).armed);
  a.max_output_tokens = 24;
  EXPECT_FALSE(MtpProfitabilityState::for_request(dflt, a).armed);

  MtpProfitabilityState s;
  // The probe total is 12000 + 10000 = 22000, while the reference is 10000 per token. Two emitted
  // tokens are then worth 20000 µs of direct decoding, and 20000 / 30000 rounds to 667. Six rounds
  // seen report four as warmup.
  s.probe_us = {12000, 10000, 0, 0};
  s.probe_count = 2;
  EXPECT_EQ(s.direct_reference_us(), 10000u);
  s.mtp_round_wall_us = 30000;
  s.mtp_emitted_tokens = 2;
  s.rounds_seen = 6;
  MtpProfitabilitySnapshot snap = s.snapshot();
  EXPECT_EQ(snap.probe_wall_us, 22000u);
  EXPECT_EQ(snap.mtp_warmup_rounds, 4u);
  EXPECT_EQ(snap.baseline_equivalent_wall_us, 20000u);
  EXPECT_EQ(snap.estimated_speedup_x1000, 667u);
}

TEST(MtpControllers, CostConfigControllerAndGates) {
  auto r = [](const char* s) { return RawEnv(s); };
  // Surrounding spaces are tolerated, so 0.9 is read and then limited to 0.5. The park streak of
  // 5000 is likewise cut to 1024.
  MtpCostDepthConfig c =
      parse_mtp_cost_depth_config_raw(r(" 0.9 "), r("bad"), std::nullopt, r("+2"), std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, r("5000"), std::nullopt, true, 0.0f);
  EXPECT_EQ(c.accept_alpha, 0.5f);
  EXPECT_EQ(c.time_tau_ms, 400.0f);
  EXPECT_EQ(c.probe_period_cycles, 8u);
  EXPECT_EQ(c.park_streak, 1024u);
  EXPECT_FALSE(c.adaptive);
  MtpCostDepthController k = MtpCostDepthController::for_request(c, 5, false, 0, false);
  EXPECT_EQ(k.max_depth, 3u);
  EXPECT_EQ(k.sweep_remaining, 3u);
  EXPECT_FALSE(k.config.enabled);
  EXPECT_EQ(MtpCostDepthController::for_request(c, 9, true, 6, true).max_depth, 6u);
  // The snapshot rounds 1234.6 µs to 1235 and scales 0.5 to 500, both at index 0 for depth 1. The
  // three depths reported match the controller's max depth.
  k.accept[0] = 0.5f;
  k.cycle_us[0] = 1234.6f;
  k.direct_probe_count = 2;
  k.direct_probe_samples = {30, 20};
  MtpTelemetry t;
  k.snapshot_into(t);
  EXPECT_EQ(t.cost_depth_count, 3u);
  EXPECT_EQ(t.cost_t_depth_us[0], 1235u);
  EXPECT_EQ(t.cost_p_depth_x1000[0], 500u);
  EXPECT_EQ(t.cost_direct_reference_wall_us, 20u);

  using P = SpeculationProfile;
  EXPECT_EQ(resolve_mtp_gate(std::nullopt, true, false, 0, 0.0f, 0.7f, P::kCoding, false),
            (MtpGate{MtpGateSource::kOptimisticForced, 0.0f}));
  EXPECT_EQ(resolve_mtp_gate(std::nullopt, false, false, 0, 0, std::nullopt, P::kAuto, true),
            (MtpGate{MtpGateSource::kBuiltIn, 0.9f}));
  // This call and the next differ in one argument, 0.7 against 0.0. The threshold stays 0.9, but
  // the source moves from built-in to adaptive.
  EXPECT_EQ(resolve_mtp_gate(0.9f, false, false, 0.7f, 0, std::nullopt, P::kAuto, true),
            (MtpGate{MtpGateSource::kBuiltIn, 0.9f}));
  EXPECT_EQ(resolve_mtp_gate(0.9f, false, false, 0.0f, 0, std::nullopt, P::kAuto, true),
            (MtpGate{MtpGateSource::kAdaptive, 0.9f}));
  EXPECT_EQ(resolve_mtp_gate(std::nullopt, false, true, 0.0f, 0, std::nullopt, P::kChatbot, true),
            (MtpGate{MtpGateSource::kModelZeroGate, 0.0f}));
  EXPECT_EQ(resolve_mtp_gate(std::nullopt, false, false, 0.0f, 0, std::nullopt, P::kAgentic, true),
            (MtpGate{MtpGateSource::kProfileFixed, 0.8f}));
  // With the same other arguments, 0.2 yields a threshold of 0.9 and 0.7 yields none, so callers
  // must handle the empty result.
  MtpAdaptiveGateState g = MtpAdaptiveGateState::for_request(P::kAuto, true, 0.2f, 0.8f, 0.95f);
  EXPECT_EQ(g.adaptive_threshold(), 0.9f);
  EXPECT_EQ(MtpAdaptiveGateState::for_request(P::kAuto, true, 0.7f, 0.8f, 0.95f).adaptive_threshold(), std::nullopt);
  EXPECT_EQ(MtpAdaptiveGateState::for_request(P::kChatbot, true, 0.0f, 0.8f, 0.95f).mode, 2u);
}

TEST(MtpRequestState, ClearPendingProposalAndReset) {
  // Fills the proposal with non-default values so that a field the clear forgets would show up.
  MtpRequestState s;
  s.pending.tokens = {1, 2};
  s.pending.logprobs = {-0.1f, -0.2f};
  s.pending.sources = {DS::Ngram, DS::Mtp};
  s.pending.lazy_tokens.emplace();
  s.pending.has_next_draft_temperature = true;
  s.pending.next_draft_temperature = 0.7f;
  s.pending.ngram_policy = NgramDraftPolicy{};
  s.carried_logits = mlx_sys::MlxArray::from_f32(1.0f);
  // Set as a marker outside the proposal: it must survive the clear here but go back to 0 in the
  // full reset below.
  s.mtp_off = 1;
  clear_pending_mtp_proposal(s);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.pending.logprobs.empty() && s.pending.sources.empty());
  EXPECT_FALSE(s.pending.has_next_draft_temperature);
  // The temperature returns to 1.0, not to 0, once the flag beside it is down.
  EXPECT_EQ(s.pending.next_draft_temperature, 1.0f);
  EXPECT_FALSE(s.pending.ngram_policy.has_value());
  EXPECT_FALSE(s.carried_logits.has_value());
  EXPECT_EQ(s.mtp_off, 1u);  // only the proposal goes

  // Leaves old telemetry and probabilities behind, so the reset has something to remove before it
  // sets the controllers up from the new start values. The depth limit of 2 then appears as the
  // cost controller's max depth.
  s.telemetry.decode_steps = 9;
  s.target_probs.target_probs = {0.5f};
  MtpRequestStart start;
  start.runner_depth_limit = 2;
  reset_mtp_request_state(s, start);
  EXPECT_EQ(s.telemetry.decode_steps, 0u);
  EXPECT_EQ(s.mtp_off, 0u);
  EXPECT_TRUE(s.target_probs.target_probs.empty());
  EXPECT_EQ(s.cost_depth.max_depth, 2u);
  EXPECT_FALSE(s.cost_depth.config.enabled);  // no head loaded
  EXPECT_FALSE(s.profitability.armed);
}

}  // namespace
}  // namespace zo::model
