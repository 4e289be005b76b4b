// The runner's per-request n-gram drafting control: when a request drafts, how long and how
// strict its drafts are, when drafting pauses (cooldown), when it is switched off for the
// request and when it comes back, and what it reports.
//
// The runner owns one NgramControlState and one NgramAccelerationTelemetry per request next
// to its NgramTable; the functions below implement the decisions, and the runner's decode
// supplies the forwards (the n-gram verify step, the single decode, the direct pipeline).
//
//   ngram_start_generation(table, state, telemetry, start);          // after prefill
//   NgramDraftPolicy policy = ngram_decode_policy(state, model_facts);
//   ... verify a non-empty draft ...
//   ngram_after_verified_draft(state, telemetry, drafted, emitted, linear);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/route_metadata.h"
#include "model/speculation/ngram_table.h"

namespace zo::model {

enum class NgramDisableReason : std::uint8_t {
  kNone = 0,
  kShortOutput = 1,         // fewer than 64 output tokens asked
  kLinearFallback = 2,      // repeated empty drafts on a linear-attention model; may come back
  kLinearStartNoDraft = 3,  // a linear-attention model found no draft for its prompt
};

struct NgramControlState {
  float rolling_accepted = 0.0f;
  float rolling_rejected = 0.0f;
  std::uint32_t cooldown_remaining = 0;
  std::uint32_t consecutive_no_draft = 0;
  std::uint32_t reenable_countdown = 0;
  bool ngram_disabled = false;
  NgramDisableReason disable_reason = NgramDisableReason::kNone;
  bool inside_thinking = false;

  // accepted / (accepted + rejected), nullopt when both are 0.
  std::optional<float> rolling_ratio() const;
};

// Per-request counters, every field saturating.
struct NgramAccelerationTelemetry {
  std::array<std::uint32_t, 8> accept_at_depth{};  // accepted 0..6, and 7 or more
  std::uint32_t draft_attempts = 0, draft_tokens = 0, accepted_tokens = 0, rejected_tokens = 0;
  std::uint32_t full_accepts = 0, partial_rejects = 0, complete_misses = 0;
  std::uint32_t no_draft_steps = 0, cooldown_steps = 0, cooldown_events = 0, cooldown_steps_scheduled = 0;
  std::uint32_t request_disable_events = 0, request_disabled_steps = 0;
  std::uint32_t fallback_no_candidate_steps = 0, fallback_confidence_filtered_steps = 0;
  std::uint32_t fallback_short_output_steps = 0, fallback_linear_no_draft_steps = 0;
  std::uint32_t policy_variant = 0;  // variant + 1 of the last prediction; 0 = never predicted
  std::uint32_t adaptive_draft_len_steps = 0, adaptive_draft_len_total = 0;
  std::uint32_t prompt_class_code = 0;
  std::uint32_t think_gated_steps = 0;

  // One verified draft of `drafted` tokens with `accepted` accepted.
  void record_draft(std::uint64_t drafted, std::uint64_t accepted);
  // Adds `other` field by field (saturating); policy variant and prompt class take the maximum.
  void merge_from(const NgramAccelerationTelemetry& other);
  // Appends (or updates) the zo_ngram_* and zo_prompt_class_code route decisions.
  void publish(std::vector<core::RouteDecision>& decisions) const;
};

// What the control needs to know of the model and the runner.
struct NgramModelFacts {
  bool linear_attention = false;  // recurrent state that cannot be trimmed
  bool has_think_start = false;   // the model declares a thinking start token
  std::optional<std::uint32_t> think_start;
  std::optional<std::uint32_t> think_end;
  std::uint32_t mtp_model_policy_code = 0;  // the runner's MTP model policy code
  NgramPolicyVariant variant = NgramPolicyVariant::kDefault;
};

struct NgramGenerationStart {
  std::span<const std::uint32_t> prompt;
  std::uint32_t first_token = 0;
  std::uint32_t max_output_tokens = 0;
};

// Seeds the table from the prompt tail and the first token and arms the control state.
// Clears cooldown and counters; the caller drops any pending direct-pipeline step.
void ngram_start_generation(NgramTable& table, NgramControlState& state, NgramAccelerationTelemetry& telemetry,
                            const NgramModelFacts& facts, const NgramGenerationStart& start);

// True when the prompt's last thinking start token is not closed (any start token when the
// model declares no end token).
bool prompt_inside_thinking(std::span<const std::uint32_t> prompt, const NgramModelFacts& facts);

// The policy of one decode step's draft.
NgramDraftPolicy ngram_decode_policy(const NgramControlState& state, const NgramModelFacts& facts);
// The policy of the linear-attention probes (start probe and re-enable probe).
NgramDraftPolicy ngram_linear_probe_policy(const NgramControlState& state, NgramPolicyVariant variant,
                                           bool use_rolling_ratio);

// Counts a prediction in the telemetry (variant and adaptive length).
void ngram_note_prediction(NgramAccelerationTelemetry& telemetry, const NgramDraftPolicy& policy);

// After a verified draft of `drafted` tokens that emitted `emitted`: records it, updates the
// rolling sums and returns the cooldown to start (0 = none).
std::uint32_t ngram_after_verified_draft(NgramControlState& state, NgramAccelerationTelemetry& telemetry,
                                         std::size_t drafted, std::size_t emitted, bool linear_attention);

// Starts a cooldown of `steps` (the caller drops the pending direct step and resets the pipeline).
void ngram_start_cooldown(NgramControlState& state, NgramAccelerationTelemetry& telemetry, std::uint32_t steps);

// What the runner does after an empty draft.
enum class NgramNoDraftAction : std::uint8_t {
  kPlainDecode,     // decode one token with the plain single decode
  kCooldownDirect,  // a cooldown was started: decode through the direct pipeline, observe, emit
  kDisabled,        // drafting was switched off (reason 2): take the request-disabled decode
};
NgramNoDraftAction ngram_after_empty_draft(NgramControlState& state, NgramAccelerationTelemetry& telemetry,
                                           NgramStopReason stop_reason, bool linear_attention, bool direct_pipeline);

// Counts one request-disabled step.
void ngram_note_disabled_step(const NgramControlState& state, NgramAccelerationTelemetry& telemetry);

// Re-probes a reason-2 disabled request (only when `direct_pipeline`). Returns true when drafting
// was re-enabled (the caller then drops its pending direct step and resets the pipeline).
bool maybe_reenable_linear_ngram_from_fallback_output(NgramControlState& state, const NgramTable& table,
                                                      NgramPolicyVariant variant, bool direct_pipeline);

// ZO_NGRAM_CONFIDENCE_THRESHOLD, read once: f32 in [0, 1], default 0.4 (warning on invalid).
float effective_draft_confidence_threshold();

}  // namespace zo::model
