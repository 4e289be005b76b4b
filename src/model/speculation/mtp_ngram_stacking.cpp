/*
 * Decides in each cycle whether tokens guessed from recent text may extend an MTP draft, and
 * learns from how many were accepted. propose_mtp_ngram derives a length cap, applies the safety
 * mode, the gates and the gate policy, then drafts from the n-gram table or from a simple
 * repetition pattern. After verification record_mtp_ngram_feedback updates the table, the rolling
 * acceptance and the self-tune switch, which later proposals read. The telemetry counters are
 * inputs as well as reports, because the gates compare them, so changing when one is bumped
 * changes behaviour.
 */
#include "model/speculation/mtp_ngram_stacking.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"

namespace zo::model {

namespace {

// The sum is formed in 64 bits and held at the 32-bit maximum. The gates read these counters, and
// one that wrapped to zero would look like a fresh request without samples.
void bump(std::uint32_t& counter, std::uint64_t by = 1) {
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{counter} + by, UINT32_MAX));
}

// acceptance x 1000 of `accepted` of `count`, the numerator saturating at 32 bits.
std::uint64_t per_mille(std::uint32_t accepted, std::uint32_t count) {
  const std::uint64_t num = std::min<std::uint64_t>(std::uint64_t{accepted} * 1000, UINT32_MAX);
  // Integer division truncates: 2 of 3 gives 666. A count of 0 is treated as 1, so 0 of 0 gives 0.
  return num / std::max<std::uint32_t>(count, 1);
}

double ratio(std::uint32_t accepted, std::uint32_t count) {
  return static_cast<double>(accepted) / static_cast<double>(std::max<std::uint32_t>(count, 1));
}

// The stacking length cap before the gates.
std::size_t length_cap(const MtpNgramStackState& state, const MtpNgramStackSettings& s, const MtpNgramStackInputs& in) {
  if (in.mtp_off || s.throughput_mtp || s.runner_stacking_off) return 0;
  if (s.stacking == MtpNgramStackingEnv::kDisabled) return 0;
  // An unset switch follows exact_projection: stacking is on with it and off without it.
  if (s.stacking == MtpNgramStackingEnv::kUnset && !s.exact_projection) return 0;
  std::size_t cap = 6;
  if (s.linear_attention) {
    const float total = state.rolling_accepted + state.rolling_rejected;
    // With linear attention the cap follows recent acceptance: 35 accepted and 15 rejected is 0.7
    // and gives 4, while 20 and 30 is 0.4 and gives 2. Without any history it is 2.
    cap = total > 0.0f && state.rolling_accepted / total >= 0.6f ? 4 : 2;
  }
  // The n-gram part is never longer than the chosen depth, but a depth of 0 counts as 1. Zero
  // therefore comes only from the early returns above, and callers can read it as stacking being
  // off.
  return std::min(cap, std::max<std::size_t>(in.chosen_depth, 1));
}

// The safety mode: false when it switches stacking off for this cycle. Reasons: 1 a tool call
// is expected, 2 JSON output is expected, 3 a guarded (non-thinking) segment, 4 everywhere.
bool safety_allows(MtpTelemetry& t, const MtpNgramStackSettings& s, const MtpNgramStackInputs& in, bool unguarded) {
  std::uint32_t reason = 0;
  // Off comes before the tool-call and JSON test, so it lifts that block too; each other mode
  // keeps it.
  if (s.safety == MtpNgramSafetyMode::Off) return true;
  if (in.tool_call || in.json_output) {
    bump(t.ngram_safety_disabled_steps);
    // The reason only rises: a request that met reason 3 once keeps it when a later cycle is
    // stopped for reason 1.
    t.ngram_safety_reason = std::max<std::uint32_t>(t.ngram_safety_reason, in.tool_call ? 1 : 2);
    return false;
  }
  switch (s.safety) {
    case MtpNgramSafetyMode::Off: return true;
    case MtpNgramSafetyMode::DisableAll: reason = 4; break;
    case MtpNgramSafetyMode::DisableThinking:
      // Unguarded segments pass in this mode; the guarded ones are stopped and counted below.
      if (unguarded) return true;
      reason = 3;
      break;
    case MtpNgramSafetyMode::Automatic:
      if (!unguarded) {
        // Automatic only counts here and still allows the draft. The tightening itself is in
        // propose_mtp_ngram, which asks for a support of at least 2 in guarded segments.
        bump(t.ngram_safety_tightened_steps);
        t.ngram_safety_reason = std::max<std::uint32_t>(t.ngram_safety_reason, 3);
        bump(t.ngram_think_gated_steps);
      }
      return true;
  }
  bump(t.ngram_safety_disabled_steps);
  t.ngram_safety_reason = std::max(t.ngram_safety_reason, reason);
  return false;
}

// The saturation, hurt, auto-disable and self-tune gates; true when one blocks stacking.
bool gates_block(const MtpNgramStackState& state, MtpTelemetry& t, const MtpNgramStackSettings& s, std::size_t cap) {
  const std::uint32_t samples = s.gate_samples;
  // Starts above any rate between 0 and 1, so without a configured threshold the saturation gate
  // cannot close at a runner depth below 2.
  float threshold = 2.0f;
  if (s.saturation_threshold) {
    threshold = *s.saturation_threshold;
  } else if (s.runner_max_depth == 2) {
    threshold = 0.98f;
  } else if (s.runner_max_depth > 2) {
    threshold = 0.97f;
  }
  // The sample minimum keeps a few lucky early cycles from closing the gate.
  const bool saturated = t.mtp_only_accept_rate_ewma_samples >= samples && t.mtp_only_accept_rate_ewma >= threshold;
  const std::uint32_t c_ngram = t.draft_source_ngram_tokens, a_ngram = t.accepted_source_ngram_tokens;
  const std::uint32_t c_mtp = t.draft_source_mtp_tokens, a_mtp = t.accepted_source_mtp_tokens;
  bool hurt = false;
  if (s.hurt == HurtGateMode::kLegacy) {
    // The record keeps two running estimates: the MTP-only one (head and assistant positions) and
    // the overall one over every drafted position, which is the estimate that moves with the
    // n-gram tokens; the legacy gate compares the latter against the former.
    hurt = t.mtp_only_accept_rate_ewma_samples >= samples && t.accept_rate_ewma_samples >= samples &&
           t.accept_rate_ewma < t.mtp_only_accept_rate_ewma - s.hurt_margin;
  } else {
    // Compares the two sources directly, once both have enough tokens. With a margin of 0.1,
    // n-gram 0.5 against MTP 0.8 counts as hurt (0.6 < 0.8), while 0.75 does not.
    hurt = c_ngram >= samples && c_mtp >= samples && ratio(a_ngram, c_ngram) + s.hurt_margin < ratio(a_mtp, c_mtp);
  }
  // Fractions become whole thousandths to match per_mille: 0.75 turns into 750. A threshold that
  // truncates to 0 switches this gate off.
  const std::uint64_t mtp_threshold = static_cast<std::uint64_t>(s.auto_disable_mtp_threshold * 1000.0f);
  const std::uint64_t min_ngram = static_cast<std::uint64_t>(s.auto_disable_min_ngram * 1000.0f);
  // Closes when MTP does well and n-gram poorly, each past its own warmup. With limits 0.75 and
  // 0.25, MTP at 90 of 100 (900) and n-gram at 20 of 100 (200) disables stacking.
  const bool auto_disabled = mtp_threshold != 0 && c_mtp >= s.auto_disable_mtp_warmup &&
                             c_ngram >= s.auto_disable_ngram_warmup && per_mille(a_mtp, c_mtp) >= mtp_threshold &&
                             per_mille(a_ngram, c_ngram) < min_ngram;
  // Counted only while the cap is above 0, so cycles in which stacking was off anyway do not add
  // to the self-tune counter.
  const bool self_tuned = state.self_tune_disabled && cap > 0;
  // The gates are evaluated independently, so one cycle can raise several of these counters.
  if (saturated) bump(t.ngram_saturated_gated_steps);
  if (hurt) {
    bump(t.ngram_hurt_gated_steps);
    bump(s.hurt == HurtGateMode::kLegacy ? t.ngram_legacy_hurt_gated_steps : t.ngram_source_hurt_gated_steps);
  }
  if (auto_disabled) bump(t.ngram_auto_disabled_steps);
  if (self_tuned) bump(t.ngram_self_tune_disabled_steps);
  return saturated || hurt || auto_disabled || self_tuned;
}

// The gate policy: false when stacking is off for this cycle.
bool policy_allows(MtpNgramStackState& state, MtpTelemetry& t, const MtpNgramStackSettings& s, std::size_t cap,
                   bool blocked) {
  if (s.gate_policy == MtpNgramGatePolicy::kRate) {
    // The cooldown also runs down under the rate policy and in cycles with a cap of 0, so it
    // measures cycles and not drafts.
    if (state.utility_cooldown > 0) --state.utility_cooldown;
    return !blocked;
  }
  if (cap == 0) {
    if (state.utility_cooldown > 0) --state.utility_cooldown;
    return !blocked;
  }
  // A running cooldown closes the cycle whatever the other gates say, and no new cost comparison
  // is made until it ends.
  if (state.utility_cooldown > 0) {
    --state.utility_cooldown;
    bump(t.ngram_utility_gated_steps);
    return false;
  }
  const std::uint32_t base_emitted = t.ngram_utility_baseline_emitted_tokens;
  const std::uint32_t stacked_emitted = t.ngram_utility_stacked_emitted_tokens;
  // The tests against 0 protect the divisions below when the configured minimum is itself 0.
  if (base_emitted >= s.utility_min_emitted && stacked_emitted >= s.utility_min_emitted && base_emitted > 0 &&
      stacked_emitted > 0 && t.ngram_utility_stacked_ngram_submitted_tokens >= s.utility_min_ngram) {
    // Cost is wall time per emitted token, with the baseline raised by the margin. A baseline of
    // 20000 us for 100 tokens is 200, or 210 at margin 0.05; stacking at 215 loses and at 205
    // passes. A negative margin counts as 0.
    const double base_cost =
        static_cast<double>(t.ngram_utility_baseline_wall_us) / base_emitted * (1.0 + std::max(s.utility_margin, 0.0));
    const double stacked_cost = static_cast<double>(t.ngram_utility_stacked_wall_us) / stacked_emitted;
    if (base_cost < stacked_cost) {
      // With a hysteresis of 8 this cycle and the next 8 are closed, 9 in all.
      state.utility_cooldown = s.utility_hysteresis;
      bump(t.ngram_utility_gated_steps);
      return false;
    }
  } else {
    // Too few samples never close the gate by themselves; the other gates still decide through
    // blocked.
    bump(t.ngram_utility_insufficient_sample_steps);
  }
  return !blocked;
}

// Turns a confidence into the log-probability recorded for a drafted token, with NaN marking a
// token that has none.
float ngram_log_prob(std::optional<float> confidence, MtpNgramAcceptanceMode mode) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The delta and greedy modes only ask whether the token has a confidence at all.
  if (mode != MtpNgramAcceptanceMode::kDefault) return !confidence || std::isnan(*confidence) ? nan : 0.0f;
  if (!confidence || !std::isfinite(*confidence)) return nan;
  // A confidence of 0.5 gives about -0.69. Zero is first raised to 1e-37 (log about -85) and then
  // stops at -30; anything above 1 gives 0.
  return std::max(std::log(std::min(std::max(*confidence, 1e-37f), 1.0f)), -30.0f);
}

}  // namespace

// linear_attention, runner_stacking_off and runner_max_depth are not assigned here, so the caller
// has to fill them in before the settings are used.
MtpNgramStackSettings MtpNgramStackSettings::from_env() {
  MtpNgramStackSettings s;
  s.throughput_mtp = fastpath::qwen_linear_throughput_mtp_enabled();
  s.exact_projection = fastpath::qwen_linear_mtp_exact_active();
  s.stacking = mtp_ngram_stacking_env();
  s.safety = mtp_ngram_safety_mode();
  s.gate_samples = mtp_ngram_gate_min_samples();
  s.saturation_threshold = adaptive_ngram_saturation_threshold();
  s.hurt = hurt_gate_mode();
  s.hurt_margin = mtp_ngram_hurt_margin();
  s.auto_disable_mtp_warmup = mtp_ngram_auto_disable_mtp_warmup();
  s.auto_disable_ngram_warmup = mtp_ngram_auto_disable_ngram_warmup();
  s.auto_disable_mtp_threshold = mtp_ngram_auto_disable_mtp_threshold();
  s.auto_disable_min_ngram = mtp_ngram_auto_disable_min_ngram();
  s.gate_policy = mtp_ngram_gate_policy();
  s.utility_min_emitted = mtp_ngram_utility_min_emitted_tokens();
  s.utility_min_ngram = mtp_ngram_utility_min_ngram_tokens();
  s.utility_hysteresis = mtp_ngram_utility_hysteresis_steps();
  s.utility_margin = mtp_ngram_utility_margin_ratio();
  s.self_tune_threshold = mtp_ngram_self_tune_threshold();
  s.self_tune_warmup = mtp_ngram_self_tune_warmup();
  s.min_support = mtp_ngram_min_support();
  s.confidence_threshold = mtp_ngram_confidence_threshold();
  s.min_context = mtp_ngram_min_context_len();
  s.acceptance = mtp_ngram_acceptance_mode();
  // A function-local static: the variant is read on the first call and kept for the life of the
  // process, so later changes to the environment have no effect on it.
  static const NgramPolicyVariant variant = ngram_policy_variant_from_env();
  s.variant = variant;
  s.ngram_cache_preserved = fastpath::mtp_ngram_cache_preserved();
  return s;
}

std::optional<std::uint32_t> mtp_repetition_shortcut(std::span<const std::uint32_t> w) {
  const std::size_t l = w.size();
  if (l < 3) return std::nullopt;
  auto at = [&](std::size_t back) { return w[l - back]; };  // at(1) is the last token
  // A run must be four long: 5 5 5 5 predicts 5, but 5 5 5 alone matches none of the patterns.
  if (l >= 4 && at(1) == at(2) && at(2) == at(3) && at(3) == at(4)) return at(1);
  // Two full rounds of a three-token cycle: 1 2 3 1 2 3 predicts 1.
  if (l >= 6 && at(6) == at(3) && at(5) == at(2) && at(4) == at(1)) return at(3);
  // The last token also appeared three places earlier, so what followed it then is repeated: 7 8 9
  // 7 predicts 8.
  if (l >= 4 && at(4) == at(1)) return at(3);
  if (l >= 4 && at(4) == at(2) && at(3) == at(1)) return at(2);
  // Alternation seen one and a half times: 5 9 5 predicts 9. The inequality keeps a run of equal
  // tokens out.
  if (at(3) == at(1) && at(2) != at(1)) return at(2);
  return std::nullopt;
}

// Returns an empty proposal when nothing is drafted, still carrying the lookup time if the table
// was asked. Telemetry and state change even then, so call it once per cycle.
MtpNgramProposal propose_mtp_ngram(MtpNgramStackState& state, MtpTelemetry& t, const MtpNgramStackSettings& s,
                                   const MtpNgramStackInputs& in) {
  MtpNgramProposal out;
  std::size_t cap = length_cap(state, s, in);
  const bool unguarded = in.thinking || !in.model_has_thinking_tokens;
  bool allowed = cap > 0;
  if (allowed && !safety_allows(t, s, in, unguarded)) allowed = false;
  const bool blocked = gates_block(state, t, s, cap);
  // The gate policy follows the length cap, also in a cycle that the safety mode kept off, so its
  // cooldown and comparisons do not depend on the segment the request is in.
  if (!policy_allows(state, t, s, cap, blocked)) allowed = false;

  NgramDraftPolicy policy;
  policy.max_draft_len = cap;
  // Exact projection lowers a stricter setting to 2 but never raises one: a minimum context of 4
  // becomes 2, and 1 stays 1.
  policy.min_order = s.exact_projection ? std::min<std::size_t>(s.min_context, 2) : s.min_context;
  // The segment sets a floor and exact projection a ceiling on the configured support. A setting
  // of 5 becomes 2 under exact projection; a setting of 1 becomes 2 in a guarded segment and stays
  // 1 in an unguarded one.
  policy.min_support = std::max<std::uint32_t>(
      unguarded ? 1 : 2, s.exact_projection ? std::min<std::uint32_t>(s.min_support, 2) : s.min_support);
  policy.min_confidence = s.confidence_threshold;
  policy.variant = s.variant;
  policy.support_bounded_lookahead = true;
  policy.prompt_relaxes_support = true;

  NgramDraftOutcome predicted;
  const bool looked_up = allowed && in.table != nullptr;
  if (looked_up) {
    const auto t0 = std::chrono::steady_clock::now();
    predicted = in.table->predict_with_policy(policy);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    out.lookup_us = us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
  }

  bool shortcut = false;
  // The repetition shortcut depends on the runner and stacking settings alone and needs no table.
  if (!s.runner_stacking_off && (s.stacking == MtpNgramStackingEnv::kAllowed ||
                                 (s.stacking == MtpNgramStackingEnv::kUnset && s.exact_projection))) {
    std::vector<std::uint32_t> window;
    // Up to 8 committed tokens come first and this cycle's emitted ones after them, in text order,
    // because the patterns are matched from the end of the window. 8 committed and 3 emitted
    // tokens make a window of 11.
    const std::size_t tail = std::min<std::size_t>(8, in.committed_tail.size());
    window.assign(in.committed_tail.end() - static_cast<std::ptrdiff_t>(tail), in.committed_tail.end());
    for (std::uint32_t tok : in.emitted) {
      if (window.size() >= 16) break;
      window.push_back(tok);
    }
    if (std::optional<std::uint32_t> token = mtp_repetition_shortcut(window)) {
      // A match replaces whatever the table predicted with one token at confidence 1. The attempt
      // is counted here and the block below is skipped, so a cycle counts one attempt even if the
      // table was asked too.
      predicted = NgramDraftOutcome{};
      predicted.tokens = {*token};
      predicted.confidences = {1.0f};
      bump(t.ngram_attempt_steps);
      shortcut = true;
    }
  }
  if (!shortcut && looked_up) {
    // By the prediction's stop reason, also when it drafted tokens before it stopped.
    bump(t.ngram_attempt_steps);
    if (predicted.stop_reason == NgramStopReason::kNoCandidate) bump(t.ngram_no_candidate_steps);
    if (predicted.stop_reason == NgramStopReason::kConfidenceFiltered) bump(t.ngram_confidence_filtered_steps);
  }
  const std::size_t g = predicted.tokens.size();
  bump(t.ngram_proposed_tokens, g);
  if (g == 0) return out;
  // A draft that only echoes the cycle's last emitted tokens is dropped.
  const std::size_t longest = std::min<std::size_t>({g, 8, in.emitted.size()});
  // Compares the start of the draft with the end of the emitted tokens. After 4 5 6 a draft of 4 5
  // 6 7 is dropped whole and stays counted as proposed but not as submitted; a match of only one
  // or two tokens is let through.
  for (std::size_t l = 3; l <= longest; ++l) {
    if (std::equal(predicted.tokens.begin(), predicted.tokens.begin() + static_cast<std::ptrdiff_t>(l),
                   in.emitted.end() - static_cast<std::ptrdiff_t>(l))) {
      bump(t.ngram_cycle_guard_steps);
      return out;
    }
  }
  // Set only when a draft is handed out. Passing it back to record_mtp_ngram_feedback credits the
  // table under the policy the draft was made with.
  out.policy = policy;
  bump(state.self_tune_drafted, g);
  bump(t.ngram_submitted_tokens, g);
  bump(t.ngram_hit_steps);
  out.tokens = std::move(predicted.tokens);
  out.log_probs.reserve(g);
  for (std::size_t i = 0; i < g; ++i) {
    // A token without a confidence entry gets NaN and is not skipped, so log_probs keeps one entry
    // per token.
    const std::optional<float> c =
        i < predicted.confidences.size() ? std::optional<float>(predicted.confidences[i]) : std::nullopt;
    out.log_probs.push_back(ngram_log_prob(c, s.acceptance));
  }
  return out;
}

void record_mtp_ngram_feedback(MtpNgramStackState& state, MtpTelemetry& t, NgramTable& table,
                               const MtpNgramStackSettings& s, std::span<const std::uint32_t> draft,
                               std::span<const DraftSource> sources, std::size_t accepted,
                               const std::optional<NgramDraftPolicy>& policy) {
  // Counts the n-gram tokens at the front of the draft and stops at the first other source: two
  // n-gram tokens followed by an MTP token give 2. Without a leading n-gram token nothing is
  // recorded.
  std::size_t h = 0;
  while (h < draft.size() && h < sources.size() && sources[h] == DraftSource::Ngram) ++h;
  if (h == 0) return;
  // accepted may reach past the n-gram part, so it is limited: 5 accepted with 3 n-gram tokens
  // credits 3.
  const std::size_t a = std::min(h, accepted);
  NgramDraftPolicy used;
  if (policy) {
    used = *policy;
  } else {
    used.max_draft_len = h;
    used.min_order = 2;
    used.min_support = s.linear_attention ? 2 : 1;
    used.min_confidence = 0.4f;
  }
  table.record_draft_feedback(draft.first(h), a, used);
  state.rolling_accepted += static_cast<float>(a);
  state.rolling_rejected += static_cast<float>(h - a);
  const float total = state.rolling_accepted + state.rolling_rejected;
  // Scales both sums back to a total of 100, keeping their ratio while older cycles lose weight:
  // 66 and 44 become 60 and 40. length_cap reads this ratio.
  if (total > 100.0f) {
    state.rolling_accepted *= 100.0f / total;
    state.rolling_rejected *= 100.0f / total;
  }
  bump(t.ngram_submitted_accepted_tokens, a);
  bump(state.self_tune_accepted, a);
  // Drafted tokens were counted at proposal time, accepted ones just above. With a warmup of 64
  // and a threshold of 0.25, 15 of 64 (0.234) switches stacking off. Nothing here clears the flag,
  // so it lasts as long as the state; a warmup of 0 disables the check.
  if (s.self_tune_warmup != 0 && !state.self_tune_disabled && state.self_tune_drafted >= s.self_tune_warmup &&
      ratio(state.self_tune_accepted, state.self_tune_drafted) < s.self_tune_threshold) {
    state.self_tune_disabled = true;
  }
}

}  // namespace zo::model
