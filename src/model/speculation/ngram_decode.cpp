/*
 * Produces the tokens of one decode step for a request, trying the cheapest obligations first:
 * drafting turned off, then a cooldown, then a pipelined step still in flight, and only then a new
 * draft and its verification. Steps without a draft yield one token, taken from the direct hooks
 * when the caller gave them and from a single model decode otherwise. The control state and
 * telemetry inside the request carry each decision over to the next call, so calls for one request
 * must follow one another with the latest token.
 */
#include "model/speculation/ngram_decode.h"

#include <chrono>

#include "base/log.h"

namespace zo::model {

namespace {

std::uint32_t direct_or_single(NgramTargetModel& model, NgramRequestState& r, std::uint32_t last_token,
                               const SamplerInputs& sampling, const DirectPipelineHooks* direct) {
  if (direct != nullptr) {
    std::uint32_t t = direct->decode_one();
    // The hook leaves its token unobserved, so it is recorded here; without this the table's
    // history would lag the output by one token and later drafts would start from the wrong
    // context.
    r.table.observe(t, false);
    return t;
  }
  return single_decode_with_sampling_buffers_capturing(model, r.table, last_token, sampling, std::nullopt).token;
}

// A cooldown drops any pending pipelined step and resets the pipeline (the control functions
// have already counted it).
void reset_pipeline(const DirectPipelineHooks* direct) {
  if (direct != nullptr) direct->reset();
}

// A step of a request whose drafting is off: counted, then a pipelined (or single) decode;
// after a linear-attention fallback the output may turn drafting back on.
std::vector<std::uint32_t> run_request_disabled_decode(NgramTargetModel& model, NgramRequestState& r,
                                                       const NgramModelFacts& facts, std::uint32_t last_token,
                                                       const SamplerInputs& sampling,
                                                       const DirectPipelineHooks* direct) {
  NgramControlState& state = r.control;
  ngram_note_disabled_step(state, r.telemetry);
  std::vector<std::uint32_t> tokens = {direct_or_single(model, r, last_token, sampling, direct)};
  // The re-enable call stands before the second null test, so it also runs for requests without
  // hooks; only the reset depends on them. It follows the decode because it judges a table that
  // already holds the new token.
  if (state.disable_reason == NgramDisableReason::kLinearFallback &&
      maybe_reenable_linear_ngram_from_fallback_output(state, r.table, facts.variant, direct != nullptr) &&
      direct != nullptr) {
    direct->reset();
  }
  return tokens;
}

// A step whose draft came back empty: counted; a cooldown then decodes through the pipeline, a
// request whose drafting the empty drafts turned off takes the disabled step; none asks the
// caller for a plain single decode.
std::optional<std::vector<std::uint32_t>> run_no_draft_decode(NgramTargetModel& model, NgramRequestState& r,
                                                              const NgramModelFacts& facts, std::uint32_t last_token,
                                                              const SamplerInputs& sampling,
                                                              const DirectPipelineHooks* direct,
                                                              NgramStopReason stop_reason) {
  // The nullopt result is distinct from a token list: it tells the caller that nothing was decoded
  // yet and that it must still produce this step's token.
  switch (ngram_after_empty_draft(r.control, r.telemetry, stop_reason, facts.linear_attention, direct != nullptr)) {
    case NgramNoDraftAction::kPlainDecode: return std::nullopt;
    case NgramNoDraftAction::kCooldownDirect:
      // The reset comes before the decode; the other way round it would throw away whatever the
      // new decode left in flight.
      reset_pipeline(direct);
      return std::vector<std::uint32_t>{direct_or_single(model, r, last_token, sampling, direct)};
    case NgramNoDraftAction::kDisabled:
      return run_request_disabled_decode(model, r, facts, last_token, sampling, direct);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> finish_pending_direct_for_ngram_transition(NgramRequestState& request,
                                                                      const DirectPipelineHooks& direct) {
  std::optional<std::uint32_t> t = direct.finish_pending();
  if (!t) {
    ZO_ERROR("zo_mlx::ngram",
             "direct pipeline state machine invariant violated: n-gram transition drain without pending_direct; "
             "returning empty token list");
    return {};
  }
  request.table.observe(*t, false);
  // Reset must follow finish_pending, since it drops any pending step and the token would be lost.
  direct.reset();
  return {*t};
}

NgramDecodeResult ngram_decode_step(NgramTargetModel& model, NgramRequestState& r, const NgramModelFacts& facts,
                                    std::uint32_t last_token, const SamplerInputs& sampling,
                                    const DirectPipelineHooks* direct) {
  NgramDecodeResult out;
  NgramControlState& state = r.control;
  // Tested before the cooldown, so a disabled request does not use up its cooldown steps.
  if (state.ngram_disabled) {
    out.tokens = run_request_disabled_decode(model, r, facts, last_token, sampling, direct);
    return out;
  }
  if (state.cooldown_remaining > 0) {
    // With 2 remaining, this call and the next decode without drafting, and the one after that
    // gets past this block. The telemetry counter stops at its maximum instead of wrapping.
    --state.cooldown_remaining;
    r.telemetry.cooldown_steps = r.telemetry.cooldown_steps == UINT32_MAX ? UINT32_MAX : r.telemetry.cooldown_steps + 1;
    out.tokens = {direct_or_single(model, r, last_token, sampling, direct)};
    return out;
  }
  // The token in flight belongs to the output before anything a draft could add, so this step
  // emits it alone and drafting waits for the next call.
  if (direct != nullptr && direct->has_pending()) {
    out.tokens = finish_pending_direct_for_ngram_transition(r, *direct);
    return out;
  }
  const NgramDraftPolicy policy = ngram_decode_policy(state, facts);
  NgramDraftOutcome draft = r.table.predict_with_policy(policy);
  ngram_note_prediction(r.telemetry, policy);
  if (draft.tokens.empty()) {
    // A plain decode bypasses the hooks even when the request has them.
    if (auto tokens = run_no_draft_decode(model, r, facts, last_token, sampling, direct, draft.stop_reason)) {
      out.tokens = std::move(*tokens);
    } else {
      out.tokens = {
          single_decode_with_sampling_buffers_capturing(model, r.table, last_token, sampling, std::nullopt).token};
    }
    return out;
  }
  const auto started = std::chrono::steady_clock::now();
  out.tokens =
      ngram_accel_decode_step_with_sampling_buffers(model, r.table, last_token, draft.tokens, policy, sampling);
  out.verified = true;
  out.verify_wall_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  // Needs the emitted count, so it runs after the verify step has filled the tokens.
  if (ngram_after_verified_draft(state, r.telemetry, draft.tokens.size(), out.tokens.size(), facts.linear_attention) >
      0) {
    reset_pipeline(direct);
  }
  return out;
}

}  // namespace zo::model
