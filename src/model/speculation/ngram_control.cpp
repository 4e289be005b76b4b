/*
 * Decides for each request whether and how strictly it drafts from its n-gram table, and counts
 * the outcome. ngram_start_generation comes first: it seeds the table and arms the
 * NgramControlState that the later calls share. A decode step then takes a policy from that state
 * and reports back either a verified or an empty draft. Those reports feed the rolling sums and
 * can start a cooldown or switch drafting off. No function here counts cooldown_remaining down.
 */
#include "model/speculation/ngram_control.h"

#include <algorithm>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "model/speculation/mtp_policy_code.h"
#include "model/speculation/ngram_verify.h"

namespace zo::model {

namespace {

// Cutting `by` to UINT32_MAX first keeps the 64-bit sum from wrapping for a huge `by`. With v at
// UINT32_MAX - 1 and by at 5, v stops at UINT32_MAX.
void inc_sat(std::uint32_t& v, std::uint64_t by = 1) {
  std::uint64_t clamped = std::min<std::uint64_t>(by, UINT32_MAX);
  v = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{v} + clamped, UINT32_MAX));
}

}  // namespace

std::optional<float> NgramControlState::rolling_ratio() const {
  float sum = rolling_accepted + rolling_rejected;
  // The negated comparison turns away a NaN sum as well as 0. Callers take nullopt as no evidence:
  // the linear policy keeps its longer draft and the dense path starts no cooldown.
  if (!(sum > 0.0f)) return std::nullopt;
  return rolling_accepted / sum;
}

void NgramAccelerationTelemetry::record_draft(std::uint64_t drafted, std::uint64_t accepted) {
  inc_sat(draft_attempts);
  inc_sat(draft_tokens, drafted);
  inc_sat(accepted_tokens, accepted);
  // The comparison keeps the unsigned subtraction from wrapping when accepted exceeds drafted.
  // Such a call also raises none of the three outcome counters below.
  inc_sat(rejected_tokens, drafted > accepted ? drafted - accepted : 0);
  if (accepted == drafted) {
    inc_sat(full_accepts);
  } else if (accepted > 0 && accepted < drafted) {
    inc_sat(partial_rejects);
  } else if (accepted == 0 && drafted > 0) {
    inc_sat(complete_misses);
  }
  inc_sat(accept_at_depth[std::min<std::uint64_t>(accepted, 7)]);
}

// clang-format off
#define ZO_NGRAM_COUNTERS(X)                                                                          \
  X(draft_attempts) X(draft_tokens) X(accepted_tokens) X(rejected_tokens) X(full_accepts)           \
  X(partial_rejects) X(complete_misses) X(no_draft_steps) X(cooldown_steps) X(cooldown_events)      \
  X(cooldown_steps_scheduled) X(request_disable_events) X(request_disabled_steps)                   \
  X(fallback_no_candidate_steps) X(fallback_confidence_filtered_steps) X(fallback_short_output_steps) \
  X(fallback_linear_no_draft_steps)
// clang-format on

void NgramAccelerationTelemetry::merge_from(const NgramAccelerationTelemetry& o) {
// The one counter list drives both merging and publishing, so a counter added to it reaches both.
// Fields outside the list need their own line in each of the two functions.
#define ZO_ADD(f) inc_sat(f, o.f);
  ZO_NGRAM_COUNTERS(ZO_ADD)
#undef ZO_ADD
  for (std::size_t i = 0; i < accept_at_depth.size(); ++i) inc_sat(accept_at_depth[i], o.accept_at_depth[i]);
  inc_sat(adaptive_draft_len_steps, o.adaptive_draft_len_steps);
  inc_sat(adaptive_draft_len_total, o.adaptive_draft_len_total);
  inc_sat(think_gated_steps, o.think_gated_steps);
  // These two hold codes, not amounts, so a sum would name a different code. With the maximum, a
  // side still at 0 leaves the other side's code in place.
  policy_variant = std::max(policy_variant, o.policy_variant);
  prompt_class_code = std::max(prompt_class_code, o.prompt_class_code);
}

void NgramAccelerationTelemetry::publish(std::vector<core::RouteDecision>& decisions) const {
// #f turns the field name into the published key, so renaming a counter field also renames its
// route decision.
#define ZO_PUT(f) core::upsert_route_decision(decisions, "zo_ngram_" #f, f);
  ZO_NGRAM_COUNTERS(ZO_PUT)
#undef ZO_PUT
  core::upsert_route_decision(decisions, "zo_ngram_policy_variant", policy_variant);
  core::upsert_route_decision(decisions, "zo_ngram_adaptive_draft_len_steps", adaptive_draft_len_steps);
  core::upsert_route_decision(decisions, "zo_ngram_adaptive_draft_len_total", adaptive_draft_len_total);
  core::upsert_route_decision(decisions, "zo_prompt_class_code", prompt_class_code);
  core::upsert_route_decision(decisions, "zo_ngram_think_gated_steps", think_gated_steps);
  for (std::size_t i = 0; i < accept_at_depth.size(); ++i) {
    core::upsert_route_decision(decisions, "zo_ngram_accept_at_depth_" + std::to_string(i), accept_at_depth[i]);
  }
}
#undef ZO_NGRAM_COUNTERS

bool prompt_inside_thinking(std::span<const std::uint32_t> prompt, const NgramModelFacts& facts) {
  if (!facts.think_start) return false;
  // Searching backwards finds the last start token, so earlier thinking blocks that were opened
  // and closed do not matter.
  auto start = std::find(prompt.rbegin(), prompt.rend(), *facts.think_start);
  if (start == prompt.rend()) return false;
  if (!facts.think_end) return true;
  // The range from rbegin to `start` holds just the tokens after that last start token, and find
  // returns `start` when no end token is among them. With start 100 and end 101, {100, 101, 100,
  // 2} leaves only 2 to search, so the block is open.
  return std::find(prompt.rbegin(), start, *facts.think_end) == start;
}

NgramDraftPolicy ngram_linear_probe_policy(const NgramControlState& state, NgramPolicyVariant variant,
                                           bool use_rolling_ratio) {
  NgramDraftPolicy p;
  std::optional<float> ratio = state.rolling_ratio();
  // Drafts shrink to 2 once less than 60% of the recent draft tokens were accepted: sums of 1 and
  // 1 give 0.5, hence 2. With both sums at 0 the length is 4. The start probe passes false, so
  // sums left from before cannot affect it.
  p.max_draft_len = !use_rolling_ratio ? 2 : (ratio && *ratio < 0.6f ? 2 : 4);
  p.min_order = 2;
  p.min_support = 2;
  p.min_confidence = effective_draft_confidence_threshold();
  p.variant = variant;
  p.support_bounded_lookahead = true;
  p.prompt_relaxes_support = true;
  return p;
}

void ngram_start_generation(NgramTable& table, NgramControlState& state, NgramAccelerationTelemetry& telemetry,
                            const NgramModelFacts& facts, const NgramGenerationStart& start) {
  const std::uint32_t prompt_class = classify_prompt_class(start.prompt);
  // Codes 1 to 9: a model head drafts beside the table.
  const std::uint32_t code = facts.mtp_model_policy_code;
  // The range test must come before the cast, because a code such as 256 would be cut to 0 and
  // pass for another policy.
  const bool mtp_drafts = code <= 0xff && mtp_policy_head_drafter(mtp_policy_of(static_cast<std::uint8_t>(code)));
  const bool no_head =
      code == mtp_policy_value(MtpPolicyCode::None) || code == mtp_policy_value(MtpPolicyCode::DerazAriz);
  std::size_t w = prompt_class == 2 ? 512 : no_head ? 64 : 256;
  // Without this cap, a prompt shorter than the window would wrap the unsigned offset in the
  // subspan below.
  w = std::min(w, start.prompt.size());
  // Order matters: the prompt tail goes in before the first generated token, so the table sees the
  // tokens in sequence. The start probe below predicts from the table and therefore has to follow
  // both.
  for (std::uint32_t t : start.prompt.subspan(start.prompt.size() - w)) table.observe(t, true);
  table.observe(start.first_token, false);
  state.inside_thinking = prompt_inside_thinking(start.prompt, facts);
  telemetry.prompt_class_code = std::max(telemetry.prompt_class_code, prompt_class);

  bool probe_failed = false;
  if (facts.linear_attention && !mtp_drafts && prompt_class == 1) {
    probe_failed = table.predict_with_policy(ngram_linear_probe_policy(state, facts.variant, false)).tokens.empty();
  }
  // Short output wins over a failed probe when both hold. Neither reason can be lifted by the
  // re-enable probe, which accepts only kLinearFallback, so drafting stays off until the next
  // generation start.
  if (start.max_output_tokens < 64) {
    state.ngram_disabled = true;
    state.disable_reason = NgramDisableReason::kShortOutput;
  } else if (probe_failed) {
    state.ngram_disabled = true;
    state.disable_reason = NgramDisableReason::kLinearStartNoDraft;
  } else {
    state.ngram_disabled = false;
    state.disable_reason = NgramDisableReason::kNone;
  }
  state.cooldown_remaining = 0;
  state.reenable_countdown = 0;
  state.consecutive_no_draft = 0;
}

NgramDraftPolicy ngram_decode_policy(const NgramControlState& state, const NgramModelFacts& facts) {
  if (facts.linear_attention) return ngram_linear_probe_policy(state, facts.variant, true);
  NgramDraftPolicy p;
  p.max_draft_len = 6;
  p.min_order = 2;
  p.min_confidence = effective_draft_confidence_threshold();
  p.variant = facts.variant;
  p.support_bounded_lookahead = true;
  // A model without a thinking token is treated like one that is inside its thinking block: a
  // support of 1 is enough. Only output outside thinking, on a model that has the token, needs 2.
  if (!facts.has_think_start || state.inside_thinking) {
    p.min_support = 1;
    p.prompt_relaxes_support = false;
  } else {
    p.min_support = 2;
    p.prompt_relaxes_support = true;
  }
  return p;
}

void ngram_note_prediction(NgramAccelerationTelemetry& telemetry, const NgramDraftPolicy& policy) {
  telemetry.policy_variant = static_cast<std::uint32_t>(policy.variant) + 1;
  inc_sat(telemetry.adaptive_draft_len_steps);
  // This adds the length limit of the policy, not the tokens really drafted. Limits of 6 and 4
  // give 2 steps and a total of 10, an average of 5.
  inc_sat(telemetry.adaptive_draft_len_total, policy.max_draft_len);
}

void ngram_start_cooldown(NgramControlState& state, NgramAccelerationTelemetry& telemetry, std::uint32_t steps) {
  // A new cooldown replaces what is left of the old one, while the telemetry adds up. Starting 8
  // and then 4 leaves 4 remaining but 12 scheduled.
  state.cooldown_remaining = steps;
  inc_sat(telemetry.cooldown_events);
  inc_sat(telemetry.cooldown_steps_scheduled, steps);
}

std::uint32_t ngram_after_verified_draft(NgramControlState& state, NgramAccelerationTelemetry& telemetry,
                                         std::size_t drafted, std::size_t emitted, bool linear_attention) {
  state.consecutive_no_draft = 0;
  // One emitted token does not come from the draft, so a draft of 3 that emits 4 was fully
  // accepted. The zero case keeps the unsigned subtraction from wrapping.
  const std::size_t accepted = emitted == 0 ? 0 : emitted - 1;
  telemetry.record_draft(drafted, accepted);
  state.rolling_accepted += static_cast<float>(accepted);
  state.rolling_rejected += static_cast<float>(drafted > accepted ? drafted - accepted : 0);
  // Both sums are scaled by the same factor, taken before either changes, so their ratio stays and
  // older drafts slowly lose weight. Sums of 90 and 20 become about 81.8 and 18.2.
  const float sum = state.rolling_accepted + state.rolling_rejected;
  if (sum > 100.0f) {
    state.rolling_accepted *= 100.0f / sum;
    state.rolling_rejected *= 100.0f / sum;
  }
  std::uint32_t cooldown = 0;
  if (linear_attention) {
    // Linear attention judges this draft alone: nothing accepted costs 16 steps, a partial accept
    // 4.
    cooldown = emitted < 2 ? 16 : (accepted < drafted ? 4 : 0);
  } else {
    std::optional<float> ratio = state.rolling_ratio();
    // The dense path judges the history, this draft included. Sums of 12 and 20 give 0.375 and a
    // cooldown of 8 even if this draft was fully accepted.
    cooldown = ratio && *ratio < 0.5f ? 8 : 0;
  }
  // The cooldown is already running when its length is returned. Calling ngram_start_cooldown
  // again with the result would count the event twice.
  if (cooldown != 0) ngram_start_cooldown(state, telemetry, cooldown);
  return cooldown;
}

NgramNoDraftAction ngram_after_empty_draft(NgramControlState& state, NgramAccelerationTelemetry& telemetry,
                                           NgramStopReason stop_reason, bool linear_attention, bool direct_pipeline) {
  inc_sat(telemetry.no_draft_steps);
  if (stop_reason == NgramStopReason::kConfidenceFiltered) {
    inc_sat(telemetry.fallback_confidence_filtered_steps);
  } else {
    inc_sat(telemetry.fallback_no_candidate_steps);
  }
  if (linear_attention) {
    // The streak grows even without the direct pipeline, but only the direct pipeline can act on
    // it. A verified draft sets it back to 0.
    inc_sat(state.consecutive_no_draft);
    if (!direct_pipeline) return NgramNoDraftAction::kPlainDecode;
    // The increment saturates, so the streak rests at this limit instead of wrapping to 0.
    // reenable_countdown is left alone here.
    if (state.consecutive_no_draft == UINT32_MAX) {
      state.ngram_disabled = true;
      state.disable_reason = NgramDisableReason::kLinearFallback;
      inc_sat(telemetry.request_disable_events);
      return NgramNoDraftAction::kDisabled;
    }
    ngram_start_cooldown(state, telemetry, 4);
    return NgramNoDraftAction::kCooldownDirect;
  }
  if (!direct_pipeline) return NgramNoDraftAction::kPlainDecode;
  ngram_start_cooldown(state, telemetry, 8);
  return NgramNoDraftAction::kCooldownDirect;
}

void ngram_note_disabled_step(const NgramControlState& state, NgramAccelerationTelemetry& telemetry) {
  inc_sat(telemetry.request_disabled_steps);
  switch (state.disable_reason) {
    case NgramDisableReason::kLinearFallback:
    case NgramDisableReason::kLinearStartNoDraft: inc_sat(telemetry.fallback_linear_no_draft_steps); break;
    case NgramDisableReason::kShortOutput: inc_sat(telemetry.fallback_short_output_steps); break;
    case NgramDisableReason::kNone: break;
  }
}

bool maybe_reenable_linear_ngram_from_fallback_output(NgramControlState& state, const NgramTable& table,
                                                      NgramPolicyVariant variant, bool direct_pipeline) {
  // This test precedes the countdown, so calls without the direct pipeline do not use up the
  // waiting steps.
  if (!direct_pipeline || !state.ngram_disabled || state.disable_reason != NgramDisableReason::kLinearFallback) {
    return false;
  }
  if (state.reenable_countdown > 0) {
    --state.reenable_countdown;
    return false;
  }
  if (table.predict_with_policy(ngram_linear_probe_policy(state, variant, true)).tokens.empty()) {
    // The next four calls only count down from 4 to 0; the fifth probes again.
    state.reenable_countdown = 4;
    return false;
  }
  state.ngram_disabled = false;
  state.disable_reason = NgramDisableReason::kNone;
  state.reenable_countdown = 0;
  state.cooldown_remaining = 0;
  state.consecutive_no_draft = 0;
  return true;
}

float effective_draft_confidence_threshold() {
  // The static is initialised on the first call, so later changes to the environment variable have
  // no effect in this process and a warning is logged at most once.
  static const float value = [] {
    constexpr std::string_view kVar = "ZO_NGRAM_CONFIDENCE_THRESHOLD";
    std::optional<std::string> raw = base::env_var(kVar);
    std::string warning;
    float v = parse_unit_threshold(kVar, raw ? std::optional<std::string_view>(*raw) : std::nullopt, 0.4f, &warning);
    if (!warning.empty()) ZO_WARN("zo_mlx::ngram", "{}", warning);
    return v;
  }();
  return value;
}

}  // namespace zo::model
