/*
 * Turns the outcome of each speculative cycle into saturating 32-bit counters, then sums those
 * records and writes them out as named route decisions. A cycle feeds the record through
 * record_step for token counts and record_timings for phase times, while note_kinds pins the first
 * kinds seen. The field lists in the header are macros, so merge_from and publish expand the same
 * lists and a new field reaches both without further edits. Fields that can't simply be summed
 * (gauges, ratios, estimates, the cost-depth arrays) are handled by hand around that expansion.
 * DrafterCounters is a separate, smaller record with its own counting function and merge.
 */
#include "model/speculation/mtp_telemetry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/env.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switches.h"
#include "model/speculation/mtp_controllers.h"

namespace zo::model {

// Each listed field expands to +1, so the asserts below count the fields at compile time. Adding
// or removing a field fails the build until the count here is changed too.
#define ZO_COUNT(name) +1
static_assert(0 ZO_MTP_COUNTERS_A(ZO_COUNT) == 77, "fields 1-77");
static_assert(0 ZO_MTP_COUNTERS_B(ZO_COUNT) == 25, "fields 82-106");
#undef ZO_COUNT

namespace {

// The increment is capped before the addition, so the 64-bit sum can't wrap whatever the caller
// passes. With v at 4294967294 and an increment of 5, the result is 4294967295 and stays there on
// later calls.
void add_capped(std::uint32_t& v, std::uint64_t by) {
  v = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{v} + std::min<std::uint64_t>(by, UINT32_MAX), UINT32_MAX));
}

// Running mean for the first 20 samples, then an exponential average with weight 0.05.
void fold(float& estimate, std::uint32_t& n, float x) {
  // The first sample replaces the estimate outright, so a stale or initial value has no weight.
  // Samples 0 then 1 give 0, then (1 + 0 * 1) / 2 = 0.5.
  if (n == 0) {
    estimate = x;
  } else if (n < 20) {
    estimate = (x + estimate * static_cast<float>(n)) / static_cast<float>(n + 1);
  } else {
    // Reached from the 21st sample on, when n is already 20. An estimate of 0.5 and a sample of 1
    // give 0.05 + 0.475 = 0.525.
    estimate = 0.05f * x + 0.95f * estimate;
  }
  // Saturation matters here beyond the count itself: a wrap to 0 would make the next sample
  // overwrite the whole estimate.
  add_capped(n, 1);
}

// True for each tag except Ngram, so it separates drafts made by a model head or assistant from
// looked-up ones.
bool is_model_source(DraftSource s) {
  return s == DraftSource::Mtp || s == DraftSource::Assistant || s == DraftSource::StackedMtp;
}

std::uint32_t round_half_away_capped(double v) {
  // The negated comparison also catches NaN, which a plain v <= 0.0 would let through to the cast.
  if (!(v > 0.0)) return 0;
  double r = std::round(v);
  // The cap comes before the cast because converting a double beyond the 32-bit range is
  // undefined. Infinity ends up as UINT32_MAX too.
  return r >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(r);
}

// Truncates rather than rounds: an estimate of 0.9999 publishes 999. The clamp keeps the result
// within 0 to 1000.
std::uint32_t rate_x1000(float estimate) {
  float c = std::clamp(estimate, 0.0f, 1.0f);
  // std::clamp passes NaN through because its comparisons are false, so NaN is replaced by 0
  // before the cast, where it would be undefined.
  if (std::isnan(estimate)) c = 0.0f;
  return static_cast<std::uint32_t>(c * 1000.0f);
}

// Combines two means in proportion to their sample counts: 1.0 from one sample and 0.0 from three
// give 0.25 with four samples. The early return avoids dividing by zero when neither side has
// samples.
void weighted_merge(float& e1, std::uint32_t& n1, float e2, std::uint32_t n2) {
  std::uint64_t total = std::uint64_t{n1} + n2;
  if (total == 0) return;
  e1 = static_cast<float>((static_cast<double>(e1) * n1 + static_cast<double>(e2) * n2) / static_cast<double>(total));
  add_capped(n1, n2);
}

}  // namespace

// Kind 0 stands for none yet. Later kinds are compared with the first one, not with the previous
// one, so the sequence 1, 2, 2 counts two conflicts and 1, 2, 1 counts one.
void MtpTelemetry::note_kinds(std::uint8_t route_kind, std::uint8_t acceptance_kind) {
  if (correctness_mode == 0) {
    correctness_mode = route_kind;
  } else if (correctness_mode != route_kind) {
    add_capped(correctness_mode_conflicts, 1);
  }
  if (proposal_law == 0) {
    proposal_law = acceptance_kind;
  } else if (proposal_law != acceptance_kind) {
    add_capped(proposal_law_conflicts, 1);
  }
}

// Relies on acceptance being a prefix: positions below accepted were kept, position accepted is
// the first rejection, and the later ones fell with it. The estimates are updated before the early
// return, the outcome and source counts after it.
void MtpTelemetry::record_step(std::size_t drafted, std::size_t accepted, std::span<const DraftSource> sources,
                               bool use_substitute, std::size_t substitute_accepted, std::size_t model_accepted) {
  add_capped(draft_tokens, drafted);
  add_capped(accepted_tokens, accepted);
  add_capped(decode_steps, 1);
  if (drafted > 0) {
    float x = static_cast<float>(use_substitute ? substitute_accepted : accepted) / static_cast<float>(drafted);
    fold(accept_rate_ewma, accept_rate_ewma_samples, x);
  }
  // The denominator of the model-only estimate covers just the model positions that were really
  // judged: the accepted ones and the first rejected one. Cascade rejections are left out. For
  // tags Ngram, StackedMtp, StackedMtp with one accepted, the weight is 1, so a model_accepted of
  // 0 folds in a sample of 0.
  std::size_t weight = 0;
  for (std::size_t i = 0; i < std::min(accepted, sources.size()); ++i) weight += is_model_source(sources[i]) ? 1 : 0;
  // The size test must come first, since it keeps sources[accepted] in range. An untagged first
  // rejection counts as a model position.
  if (accepted < drafted && (accepted >= sources.size() || is_model_source(sources[accepted]))) ++weight;
  if (weight > 0) {
    fold(mtp_only_accept_rate_ewma, mtp_only_accept_rate_ewma_samples,
         static_cast<float>(model_accepted) / static_cast<float>(weight));
  }
  // This must precede the equality test below, where 0 == 0 would count an empty draft as a full
  // accept. An empty step is a complete miss but adds to neither accepted_cycles nor
  // rejected_cycles.
  if (drafted == 0 && accepted == 0) {
    add_capped(complete_miss_steps, 1);
    return;
  }
  // Each step lands in exactly one of full, partial or miss, while rejected_cycles covers both
  // partial rejects and misses of a non-empty draft.
  if (accepted == drafted) {
    add_capped(full_accept_steps, 1);
    add_capped(accepted_cycles, 1);
  } else if (accepted == 0) {
    add_capped(complete_miss_steps, 1);
    add_capped(rejected_cycles, 1);
  } else {
    add_capped(partial_reject_steps, 1);
    add_capped(rejected_cycles, 1);
  }
  // Pointer tables let the loop reach the separately named depth fields by index. A draft of 5
  // with 2 accepted adds one to all three drafted depths and to accepted depths 0 and 1.
  std::uint32_t* drafted_at[3] = {&drafted_depth0, &drafted_depth1, &drafted_depth2};
  std::uint32_t* accepted_at[3] = {&accepted_depth0, &accepted_depth1, &accepted_depth2};
  for (std::size_t i = 0; i < std::min<std::size_t>(drafted, 3); ++i) {
    add_capped(*drafted_at[i], 1);
    if (i < accepted) add_capped(*accepted_at[i], 1);
  }
  for (std::size_t j = 0; j < drafted; ++j) {
    // Positions past the end of the tag list fall back to Mtp, which also keeps the index in
    // range.
    DraftSource tag = j < sources.size() ? sources[j] : DraftSource::Mtp;
    // At most one position per step is the first rejection, so the rejected counters grow by one
    // at most and the rest of the failed tail goes to the cascade counters.
    const bool ok = j < accepted, first_rejected = j == accepted;
    switch (tag) {
      case DraftSource::Ngram:
        add_capped(draft_source_ngram_tokens, 1);
        if (ok) add_capped(accepted_source_ngram_tokens, 1);
        else if (first_rejected) add_capped(ngram_rejected_tokens, 1);
        else add_capped(ngram_cascade_rejected_tokens, 1);
        break;
      case DraftSource::Assistant:
        add_capped(source_assistant_proposed_tokens, 1);
        if (ok) add_capped(source_assistant_accepted_tokens, 1);
        else if (first_rejected) add_capped(source_assistant_rejected_tokens, 1);
        else add_capped(source_assistant_cascade_rejected_tokens, 1);
        // Assistant tokens are counted twice on purpose of the key sets: under their own
        // source_assistant fields and under the draft_source_mtp group. The three draft_source
        // counters for ngram, mtp and hybrid therefore add up to the drafted tokens until one
        // saturates.
        add_capped(draft_source_mtp_tokens, 1);
        if (ok) add_capped(accepted_source_mtp_tokens, 1);
        break;
      case DraftSource::Mtp:
      case DraftSource::StackedMtp:
        add_capped(source_mtp_proposed_tokens, 1);
        if (ok) add_capped(source_mtp_accepted_tokens, 1);
        else if (first_rejected) add_capped(source_mtp_rejected_tokens, 1);
        else add_capped(source_mtp_cascade_rejected_tokens, 1);
        // Both tags share the source_mtp counters above and part ways here: tokens stacked behind
        // n-grams go to the hybrid pair instead of the mtp pair.
        if (tag == DraftSource::Mtp) {
          add_capped(draft_source_mtp_tokens, 1);
          if (ok) add_capped(accepted_source_mtp_tokens, 1);
        } else {
          add_capped(draft_source_hybrid_mtp_tokens, 1);
          if (ok) add_capped(accepted_source_hybrid_mtp_tokens, 1);
        }
        break;
    }
  }
}

// Adds one cycle's times to the running totals, then files the same cycle under one of two utility
// groups, so that publish can compare the cost per emitted token with and without submitted
// n-grams.
void MtpTelemetry::record_timings(const MtpCycleTimings& t) {
  add_capped(cache_clone_wall_us, t.clone_us);
  add_capped(verify_forward_wall_us, t.verify_forward_us);
  add_capped(verify_eval_wall_us, t.verify_eval_us);
  add_capped(accept_wall_us, t.accept_us);
  add_capped(rollback_wall_us, t.rollback_us);
  add_capped(tail_sample_wall_us, t.tail_sample_us);
  add_capped(draft_wall_us, t.draft_us);
  add_capped(target_softmax_wall_us, t.target_softmax_us);
  add_capped(source_mtp_proposer_wall_us, t.mtp_proposer_us);
  add_capped(source_assistant_proposer_wall_us, t.assistant_proposer_us);
  add_capped(ngram_lookup_wall_us, t.ngram_lookup_us);
  add_capped(verify_tokens, t.verify_tokens);
  add_capped(emitted_tokens, t.emitted_tokens);
  add_capped(whole_verify_compile_hits, t.whole_verify_compile_hit);
  add_capped(whole_verify_compile_fallbacks, t.whole_verify_compile_fallback);
  // The utility cost covers verify forward, verify eval, target softmax and drafting. Clone,
  // accept, rollback, tail sampling and n-gram lookup times don't enter it.
  std::uint32_t utility = 0;
  add_capped(utility, t.verify_forward_us);
  add_capped(utility, t.verify_eval_us);
  add_capped(utility, t.target_softmax_us);
  add_capped(utility, t.draft_us);
  // One submitted n-gram token is enough to move the whole cycle, with all its time and emitted
  // tokens, to the stacked group.
  if (t.submitted_ngram_tokens == 0) {
    add_capped(ngram_utility_baseline_steps, 1);
    add_capped(ngram_utility_baseline_wall_us, utility);
    add_capped(ngram_utility_baseline_emitted_tokens, t.emitted_tokens);
  } else {
    add_capped(ngram_utility_stacked_steps, 1);
    add_capped(ngram_utility_stacked_wall_us, utility);
    add_capped(ngram_utility_stacked_emitted_tokens, t.emitted_tokens);
    add_capped(ngram_utility_stacked_ngram_submitted_tokens, t.submitted_ngram_tokens);
  }
}

// Folds another record into this one. Kind conflicts already counted on both sides are summed by
// the macro, and a mismatch between the two records adds one more. A zero kind on either side is
// no conflict.
void MtpTelemetry::merge_from(const MtpTelemetry& o) {
  if (correctness_mode == 0) {
    correctness_mode = o.correctness_mode;
  } else if (o.correctness_mode != 0 && o.correctness_mode != correctness_mode) {
    add_capped(correctness_mode_conflicts, 1);
  }
  if (proposal_law == 0) {
    proposal_law = o.proposal_law;
  } else if (o.proposal_law != 0 && o.proposal_law != proposal_law) {
    add_capped(proposal_law_conflicts, 1);
  }
  // Saved first because the macro below sums every listed field, these two gauges included. The
  // maximum taken afterwards needs the value from before that sum.
  const std::uint32_t own_safety_reason = ngram_safety_reason;
  const std::uint32_t own_cost_depth = cost_depth_current;
#define ZO_ADD(name) add_capped(name, o.name);
  // Also sums the speedup field, which is meaningless until it is recomputed just below. With
  // round times 1000 and 3000 and baselines 1500 and 3300, that gives 4800 / 4000, or 1200.
  ZO_MTP_COUNTERS_A(ZO_ADD)
  ZO_MTP_COUNTERS_B(ZO_ADD)
#undef ZO_ADD
  // The speedup is a ratio of two summed fields, not a sum.
  profitability_estimated_speedup_x1000 =
      profitability_mtp_round_wall_us == 0
          ? 0
          : round_half_away_capped(static_cast<double>(profitability_baseline_equivalent_wall_us) /
                                   static_cast<double>(profitability_mtp_round_wall_us) * 1000.0);
  // The highest safety reason and the current depth are gauges: they take the maximum.
  ngram_safety_reason = std::max(own_safety_reason, o.ngram_safety_reason);
  cost_depth_current = std::max(own_cost_depth, o.cost_depth_current);
  // The estimates and their sample counts sit outside the counter lists, so the macro hasn't
  // touched the weights used here.
  weighted_merge(accept_rate_ewma, accept_rate_ewma_samples, o.accept_rate_ewma, o.accept_rate_ewma_samples);
  weighted_merge(mtp_only_accept_rate_ewma, mtp_only_accept_rate_ewma_samples, o.mtp_only_accept_rate_ewma,
                 o.mtp_only_accept_rate_ewma_samples);
  // The cost-depth snapshot is replaced as a whole, not averaged, so the last merged record with a
  // non-zero count wins and merge order matters. A record without one leaves the current arrays
  // alone.
  if (o.cost_depth_count != 0) {
    cost_depth_count = o.cost_depth_count;
    cost_t_depth_us = o.cost_t_depth_us;
    cost_p_depth_x1000 = o.cost_p_depth_x1000;
  }
}

MtpPublishContext MtpPublishContext::from_env() {
  MtpPublishContext c;
  c.adaptive_gate_enabled = adaptive_gate_enabled_from_env();
  c.conservative_depth = fastpath::mtp_conservative_depth_enabled();
  const MtpProfitabilityConfig& p = mtp_profitability_config_from_env();
  c.profitability_gate_enabled = p.enabled;
  c.profitability_probe_rounds = p.probe_rounds;
  c.profitability_probe_spacing = p.probe_spacing;
  c.profitability_warmup_rounds = p.warmup_rounds;
  c.profitability_min_rounds = p.min_rounds;
  c.profitability_decline_ratio = p.decline_ratio;
  c.draft_mode = static_cast<std::uint32_t>(mtp_draft_mode_from_env());
  // The qualified name is needed: inside this member function the plain name would find the data
  // member, not the function.
  c.hurt_gate_mode = static_cast<std::uint32_t>(::zo::model::hurt_gate_mode());
  c.speculation_profile = static_cast<std::uint32_t>(effective_speculation_profile());
  c.ngram_gate_policy = static_cast<std::uint32_t>(mtp_ngram_gate_policy());
  c.ngram_utility_min_emitted_tokens = mtp_ngram_utility_min_emitted_tokens();
  c.ngram_utility_min_ngram_tokens = mtp_ngram_utility_min_ngram_tokens();
  c.ngram_acceptance_mode = static_cast<std::uint32_t>(mtp_ngram_acceptance_mode());
  return c;
}

// Works on a const record, so publishing changes no counter. The order of the put calls sets the
// order in which names are handed over.
void MtpTelemetry::publish(std::vector<core::RouteDecision>& d, const MtpPublishContext& ctx) const {
  auto put = [&](const std::string& name, std::uint32_t value) { core::upsert_route_decision(d, name, value); };
  put("zo_mtp_accept_rate_ewma_x1000", rate_x1000(accept_rate_ewma));
  put("zo_mtp_accept_rate_ewma_samples", accept_rate_ewma_samples);
  put("zo_mtp_mtp_only_accept_rate_ewma_x1000", rate_x1000(mtp_only_accept_rate_ewma));
  put("zo_mtp_mtp_only_accept_rate_ewma_samples", mtp_only_accept_rate_ewma_samples);
  put("zo_mtp_adaptive_gate_enabled", ctx.adaptive_gate_enabled ? 1 : 0);
  put("zo_mtp_conservative_depth_code", ctx.conservative_depth ? 1 : 0);
  // Admission needs 32 drafts at both of the first two depths, acceptance below 75 % at depth 0
  // and below 50 % at depth 1. Cross-multiplying avoids division, and the 64-bit literals keep the
  // products from wrapping. With 10 of 40 and 5 of 40 accepted, 120 > 40 and 40 > 10 both hold.
  const bool admitted = ctx.conservative_depth && drafted_depth0 >= 32 && drafted_depth1 >= 32 &&
                        3ull * drafted_depth0 > 4ull * accepted_depth0 && drafted_depth1 > 2ull * accepted_depth1;
  put("zo_mtp_conservative_depth_admission_code", admitted ? 1 : 0);
  put("zo_mtp_profitability_gate_enabled", ctx.profitability_gate_enabled ? 1 : 0);
  put("zo_mtp_profitability_probe_rounds", ctx.profitability_probe_rounds);
  put("zo_mtp_profitability_probe_spacing", ctx.profitability_probe_spacing);
  put("zo_mtp_profitability_warmup_rounds", ctx.profitability_warmup_rounds);
  put("zo_mtp_profitability_min_rounds", ctx.profitability_min_rounds);
  put("zo_mtp_profitability_decline_ratio_x1000", round_half_away_capped(ctx.profitability_decline_ratio * 1000.0));
  put("zo_mtp_draft_mode", ctx.draft_mode);
  put("zo_mtp_hurt_gate_mode", ctx.hurt_gate_mode);
  put("zo_mlx_speculation_profile", ctx.speculation_profile);
  put("zo_mtp_ngram_gate_policy", ctx.ngram_gate_policy);
  // Yields 0 when nothing was emitted instead of dividing by zero; otherwise 7 µs over 2 tokens is
  // 3.5 and publishes 4.
  auto per_token = [](std::uint32_t wall, std::uint32_t emitted) {
    return emitted == 0 ? 0u : round_half_away_capped(static_cast<double>(wall) / emitted);
  };
  put("zo_mtp_ngram_utility_baseline_cost_per_emitted_token_us",
      per_token(ngram_utility_baseline_wall_us, ngram_utility_baseline_emitted_tokens));
  put("zo_mtp_ngram_utility_stacked_cost_per_emitted_token_us",
      per_token(ngram_utility_stacked_wall_us, ngram_utility_stacked_emitted_tokens));
  put("zo_mtp_ngram_utility_min_emitted_tokens", ctx.ngram_utility_min_emitted_tokens);
  put("zo_mtp_ngram_utility_min_ngram_tokens", ctx.ngram_utility_min_ngram_tokens);
  const std::uint32_t drafted_at[3] = {drafted_depth0, drafted_depth1, drafted_depth2};
  const std::uint32_t accepted_at[3] = {accepted_depth0, accepted_depth1, accepted_depth2};
  for (int i = 0; i < 3; ++i) {
    // In single precision, divided then scaled, and truncated: 251 of 500 publishes 501.
    const float rate =
        drafted_at[i] == 0 ? 0.0f : static_cast<float>(accepted_at[i]) / static_cast<float>(drafted_at[i]) * 1000.0f;
    const std::uint32_t v =
        rate >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rate);
    put("zo_mtp_accept_rate_depth" + std::to_string(i) + "_x1000", v);
  }
  // The bound of 7 matches the array size, so a larger count can't read past the end. Depth d is
  // stored at index d - 1, and a count of 0 publishes no depth keys.
  for (std::uint32_t depth = 1; depth <= std::min<std::uint32_t>(cost_depth_count, 7); ++depth) {
    put("zo_mtp_cost_t_depth" + std::to_string(depth) + "_us", cost_t_depth_us[depth - 1]);
    put("zo_mtp_cost_p_depth" + std::to_string(depth) + "_x1000", cost_p_depth_x1000[depth - 1]);
  }

  // The fields in record order, with the kind codes first and a few moved or repeated.
  put("zo_mtp_correctness_mode", correctness_mode);
  put("zo_mtp_proposal_law", proposal_law);
// The stringized field name selects the extras at each expansion. Fields starting with cost_ are
// skipped at their own place and put right after profitability_bypass_events instead. Aliases
// follow their field with the same value, while the acceptance mode goes just before
// auto_optimistic_steps. Renaming a field changes its key and can silently drop its extra.
#define ZO_PUT(name)                                                                                            \
  if (std::string_view(#name) == "auto_optimistic_steps")                                                       \
    put("zo_mtp_ngram_acceptance_mode", ctx.ngram_acceptance_mode);                                             \
  if (std::string_view(#name).starts_with("cost_")) {                                                           \
  } else {                                                                                                      \
    put("zo_mtp_" #name, name);                                                                                 \
  }                                                                                                             \
  if (std::string_view(#name) == "profitability_bypass_events") {                                               \
    put("zo_mtp_cost_depth_current", cost_depth_current);                                                       \
    put("zo_mtp_cost_park_events", cost_park_events);                                                           \
    put("zo_mtp_cost_probe_steps", cost_probe_steps);                                                           \
    put("zo_mtp_cost_direct_reference_wall_us", cost_direct_reference_wall_us);                                 \
  }                                                                                                             \
  if (std::string_view(#name) == "source_mtp_proposed_tokens") put("zo_mtp_source_mtp_submitted_tokens", name); \
  if (std::string_view(#name) == "source_assistant_proposed_tokens")                                            \
    put("zo_mtp_source_assistant_submitted_tokens", name);                                                      \
  if (std::string_view(#name) == "ngram_submitted_accepted_tokens") put("zo_mtp_ngram_accepted_tokens", name);
  ZO_MTP_COUNTERS_A(ZO_PUT)
  ZO_MTP_COUNTERS_B(ZO_PUT)
#undef ZO_PUT
}

void DrafterCounters::merge_from(const DrafterCounters& o) {
  // Pairs a pointer to each own counter with the other record's value, so one loop applies the
  // same capped addition to all of them.
  for (auto [to, from] : {std::pair{&draft_tokens, o.draft_tokens}, std::pair{&accepted_tokens, o.accepted_tokens},
                          std::pair{&rejected_tokens, o.rejected_tokens}, std::pair{&corrections, o.corrections},
                          std::pair{&verify_forward_wall_us, o.verify_forward_wall_us},
                          std::pair{&verify_eval_wall_us, o.verify_eval_wall_us},
                          std::pair{&draft_forward_wall_us, o.draft_forward_wall_us}}) {
    add_capped(*to, from);
  }
}

// Here n is an accepted length over the whole draft, not over assistant tokens alone. For Ngram,
// Assistant, Assistant and n = 2, one assistant token is accepted, one is rejected and one
// correction is counted.
void count_drafter_verify(DrafterCounters& c, std::span<const DraftSource> sources, std::size_t n,
                          std::uint32_t forward_us, std::uint32_t eval_us) {
  std::size_t tagged = 0, accepted = 0;
  for (std::size_t j = 0; j < sources.size(); ++j) {
    if (sources[j] != DraftSource::Assistant) continue;
    ++tagged;
    if (j < n) ++accepted;
  }
  // A draft without assistant tokens leaves the record untouched, so the verify times cover just
  // the cycles the drafter took part in.
  if (tagged == 0) return;
  add_capped(c.accepted_tokens, accepted);
  add_capped(c.rejected_tokens, tagged - accepted);
  if (accepted < tagged) add_capped(c.corrections, 1);
  add_capped(c.verify_forward_wall_us, forward_us);
  add_capped(c.verify_eval_wall_us, eval_us);
}

}  // namespace zo::model
