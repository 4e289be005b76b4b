// MtpTelemetry: the per-request record of what MTP speculative decoding did (draft and
// acceptance counts, cycle outcomes, per-depth and per-source counts, phase times, n-gram
// stacking counters, copies of the profitability and cost-depth controller state, and two
// running acceptance estimates the cycle's own policies read back).
//
// Plain data: counters are u32 and saturate; no allocation. The runner copies each request's
// record into its item result, sums a step's records with merge_from, and publishes the sum
// with publish() as the step's zo_mtp_* route decisions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/route_metadata.h"

namespace zo::model {

// One tag per draft token; n-gram tokens always come first in a draft.
enum class DraftSource : std::uint8_t { Mtp = 1, Assistant = 2, Ngram = 3, StackedMtp = 4 };

// Counter fields in record order: (enum name, published key). Fields 1-77.
// clang-format off
#define ZO_MTP_COUNTERS_A(X)                                                              \
  X(correctness_mode_conflicts) X(proposal_law_conflicts) X(optimistic_steps)             \
  X(direct_fallback_steps) X(short_budget_bypass_steps) X(profitability_eligible_requests) \
  X(profitability_probe_steps) X(profitability_probe_wall_us)                             \
  X(profitability_direct_reference_wall_us) X(profitability_mtp_rounds_seen)              \
  X(profitability_mtp_warmup_rounds) X(profitability_mtp_rounds)                          \
  X(profitability_mtp_round_wall_us) X(profitability_mtp_emitted_tokens)                  \
  X(profitability_baseline_equivalent_wall_us) X(profitability_estimated_speedup_x1000)   \
  X(profitability_bypass_events) X(residual_correction_tokens) X(draft_tokens)            \
  X(accepted_tokens) X(decode_steps) X(conservative_depth_decisions) X(full_accept_steps)  \
  X(partial_reject_steps) X(complete_miss_steps) X(accepted_cycles) X(rejected_cycles)    \
  X(cache_clone_wall_us) X(verify_forward_wall_us) X(verify_eval_wall_us) X(accept_wall_us) \
  X(rollback_wall_us) X(tail_sample_wall_us) X(draft_wall_us) X(target_softmax_wall_us)   \
  X(verify_tokens) X(emitted_tokens) X(whole_verify_compile_hits)                         \
  X(whole_verify_compile_fallbacks) X(source_mtp_proposed_tokens)                         \
  X(source_mtp_accepted_tokens) X(source_mtp_rejected_tokens)                             \
  X(source_mtp_cascade_rejected_tokens) X(source_mtp_proposer_wall_us)                    \
  X(source_assistant_proposed_tokens) X(source_assistant_accepted_tokens)                 \
  X(source_assistant_rejected_tokens) X(source_assistant_cascade_rejected_tokens)         \
  X(source_assistant_proposer_wall_us) X(ngram_proposed_tokens) X(ngram_rejected_tokens)  \
  X(ngram_cascade_rejected_tokens) X(ngram_lookup_wall_us) X(accepted_depth0)             \
  X(accepted_depth1) X(accepted_depth2) X(drafted_depth0) X(drafted_depth1)               \
  X(drafted_depth2) X(draft_source_mtp_tokens) X(accepted_source_mtp_tokens)              \
  X(draft_source_ngram_tokens) X(accepted_source_ngram_tokens)                            \
  X(draft_source_hybrid_mtp_tokens) X(accepted_source_hybrid_mtp_tokens)                  \
  X(ngram_attempt_steps) X(ngram_hit_steps) X(ngram_no_candidate_steps)                   \
  X(ngram_confidence_filtered_steps) X(ngram_cycle_guard_steps) X(gemma_cycle_guard_steps) \
  X(gemma_sensitive_f32_steps) X(ngram_skipped_mtp_steps) X(ngram_skipped_mtp_tokens)     \
  X(ngram_hybrid_tail_steps) X(ngram_hybrid_tail_tokens) X(ngram_think_gated_steps)
// clang-format on

// Fields 82-106.
// clang-format off
#define ZO_MTP_COUNTERS_B(X)                                                               \
  X(ngram_saturated_gated_steps) X(ngram_hurt_gated_steps) X(ngram_source_hurt_gated_steps) \
  X(ngram_legacy_hurt_gated_steps) X(ngram_auto_disabled_steps)                            \
  X(ngram_self_tune_disabled_steps) X(ngram_utility_gated_steps)                           \
  X(ngram_utility_insufficient_sample_steps) X(ngram_safety_disabled_steps)                \
  X(ngram_safety_tightened_steps) X(ngram_safety_reason) X(ngram_submitted_tokens)         \
  X(ngram_submitted_accepted_tokens) X(ngram_utility_baseline_steps)                       \
  X(ngram_utility_baseline_wall_us) X(ngram_utility_baseline_emitted_tokens)               \
  X(ngram_utility_stacked_steps) X(ngram_utility_stacked_wall_us)                          \
  X(ngram_utility_stacked_emitted_tokens) X(ngram_utility_stacked_ngram_submitted_tokens)  \
  X(auto_optimistic_steps) X(cost_depth_current) X(cost_park_events) X(cost_probe_steps)   \
  X(cost_direct_reference_wall_us)
// clang-format on

// The sixteen values one cycle hands to record_timings, in this order.
struct MtpCycleTimings {
  std::uint32_t clone_us = 0, verify_forward_us = 0, verify_eval_us = 0, target_softmax_us = 0;
  std::uint32_t accept_us = 0, rollback_us = 0, tail_sample_us = 0, draft_us = 0;
  std::uint32_t mtp_proposer_us = 0, assistant_proposer_us = 0, ngram_lookup_us = 0;
  std::uint32_t verify_tokens = 0, emitted_tokens = 0, submitted_ngram_tokens = 0;
  std::uint32_t whole_verify_compile_hit = 0, whole_verify_compile_fallback = 0;
};

// The process-wide values published beside a record (read once from the environment by
// from_env; tests fill them directly).
struct MtpPublishContext {
  bool adaptive_gate_enabled = false;
  bool conservative_depth = false;
  bool profitability_gate_enabled = true;
  std::uint32_t profitability_probe_rounds = 2, profitability_probe_spacing = 4;
  std::uint32_t profitability_warmup_rounds = 4, profitability_min_rounds = 8;
  double profitability_decline_ratio = 1.0;
  std::uint32_t draft_mode = 0;
  std::uint32_t hurt_gate_mode = 0;
  std::uint32_t speculation_profile = 0;
  std::uint32_t ngram_gate_policy = 0;
  std::uint32_t ngram_utility_min_emitted_tokens = 128, ngram_utility_min_ngram_tokens = 32;
  std::uint32_t ngram_acceptance_mode = 0;

  static MtpPublishContext from_env();
};

// The counters of one request's attached drafter (FamilyModule::drafter), whose draft tokens
// the cycle tags DraftSource::Assistant (saturating; times in µs).
struct DrafterCounters {
  std::uint32_t draft_tokens = 0, accepted_tokens = 0, rejected_tokens = 0, corrections = 0;
  std::uint32_t verify_forward_wall_us = 0, verify_eval_wall_us = 0, draft_forward_wall_us = 0;

  // Adds the other record's counters (saturating).
  void merge_from(const DrafterCounters& other);
};

// Counts a verified draft's assistant tokens: accepted among the first n, rejected, a
// correction when some were rejected, and the verify times.
void count_drafter_verify(DrafterCounters& c, std::span<const DraftSource> sources, std::size_t n,
                          std::uint32_t forward_us, std::uint32_t eval_us);

struct MtpTelemetry {
#define ZO_FIELD(name) std::uint32_t name = 0;
  ZO_MTP_COUNTERS_A(ZO_FIELD)
  float accept_rate_ewma = 0.0f;
  std::uint32_t accept_rate_ewma_samples = 0;
  float mtp_only_accept_rate_ewma = 0.0f;
  std::uint32_t mtp_only_accept_rate_ewma_samples = 0;
  ZO_MTP_COUNTERS_B(ZO_FIELD)
#undef ZO_FIELD
  std::uint32_t cost_depth_count = 0;              // min(depth limit, 7); not published itself
  std::array<std::uint32_t, 7> cost_t_depth_us{};  // depth d at index d - 1
  std::array<std::uint32_t, 7> cost_p_depth_x1000{};
  std::uint8_t correctness_mode = 0;  // the request's first route kind (0 none yet)
  std::uint8_t proposal_law = 0;      // the request's first acceptance kind

  // One verified cycle. `sources` has one tag per draft token (a shorter list leaves the rest
  // untagged, counted as Mtp). `use_substitute`/`substitute_accepted` replace `accepted` in the
  // acceptance sample only; `model_accepted` counts accepted positions from a model head.
  void record_step(std::size_t drafted, std::size_t accepted, std::span<const DraftSource> sources, bool use_substitute,
                   std::size_t substitute_accepted, std::size_t model_accepted);
  void record_timings(const MtpCycleTimings& t);
  // Keeps the first route kind and acceptance kind of the request; a later different kind
  // counts one conflict of its own.
  void note_kinds(std::uint8_t route_kind, std::uint8_t acceptance_kind);
  void merge_from(const MtpTelemetry& other);
  // The derived decisions, then the fields (see the .cpp for the order).
  void publish(std::vector<core::RouteDecision>& decisions, const MtpPublishContext& ctx) const;
};

}  // namespace zo::model
