#include "model/execution/ngram_road.h"

#include <algorithm>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/generation_ops.h"
#include "model/speculation/ngram_control.h"

namespace zo::model {

using mlx_sys::MlxArray;

std::uint32_t NgramRunnerTarget::cache_len() const { return static_cast<std::uint32_t>(state_.cache.seq_len()); }

MlxArray NgramRunnerTarget::forward(std::span<const std::uint32_t> tokens, bool last_row_only) {
  ZO_CHECK(!tokens.empty());
  if (last_row_only) {
    MlxArray logits = model_.forward(tokens, state_.cache, state_.cache.seq_len(), ForwardLogitsMode::Final);
    state_.cache.advance(tokens.size());
    return logits;
  }
  std::vector<MlxArray> rows;
  rows.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    MlxArray logits = model_.forward(tokens.subspan(i, 1), state_.cache, state_.cache.seq_len(), ForwardLogitsMode::Final);
    state_.cache.advance(1);
    rows.push_back(mlx_sys::ops::reshape(logits, {1, -1}));
  }
  std::vector<const MlxArray*> refs;
  for (const MlxArray& r : rows) refs.push_back(&r);
  return mlx_sys::ops::concatenate(refs, 0);
}

void NgramRunnerTarget::forward_fill(std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) return;
  chunked_prefill_cache_only(model_, tokens, state_.cache, std::max<std::uint64_t>(1, model_.warm_prefill_chunk), 0,
                             false);
}

void NgramRunnerTarget::trim_to(std::uint32_t len) { ZO_CHECK(state_.cache.trim_to(len)); }

void NgramRunnerTarget::begin_clone() { saved_ = state_.cache.clone(); }
void NgramRunnerTarget::adopt_clone() { saved_.reset(); }
void NgramRunnerTarget::drop_clone() {
  if (saved_.has_value()) state_.cache = std::move(*saved_);
  saved_.reset();
}

NgramModelFacts ngram_model_facts(const ExecutionModel& model) {
  NgramModelFacts f;
  f.linear_attention = model.linear_attention;
  f.has_think_start = model.think_start_token.has_value();
  f.think_start = model.think_start_token;
  f.think_end = model.think_end_token;
  f.mtp_model_policy_code = 0;
  f.variant = model.ngram_policy_variant;
  return f;
}

namespace {

std::uint32_t pipeline_observed(const ExecutionModel& model, RequestState& state, std::uint32_t last, bool final_step) {
  const std::uint32_t t = run_direct_pipeline_decode(model, state, last, final_step);
  state.ngram_table.observe(t, false);
  return t;
}

std::vector<std::uint32_t> request_disabled_decode(const ExecutionModel& model, RequestState& state,
                                                   const DecodeRequest& req, std::uint32_t last) {
  ngram_note_disabled_step(state.ngram, state.ngram_telemetry);
  std::vector<std::uint32_t> out;
  if (req.greedy) {
    out = {run_direct_pipeline_decode(model, state, last, req.final_step)};
    if (state.ngram.disable_reason == NgramDisableReason::kLinearFallback) state.ngram_table.observe(out[0], false);
  } else {
    out = run_single_decode(model, state, last, req.params);
  }
  if (state.ngram.disable_reason == NgramDisableReason::kLinearFallback &&
      maybe_reenable_linear_ngram_from_fallback_output(state.ngram, state.ngram_table, model.ngram_policy_variant,
                                                       req.greedy)) {
    drop_pending_direct(state);
  }
  return out;
}

}  // namespace

std::vector<std::uint32_t> run_ngram_road(const ExecutionModel& model, RequestState& state, const DecodeRequest& req,
                                          std::uint32_t last) {
  // 1. Drafting switched off for the request.
  if (state.ngram.ngram_disabled) return request_disabled_decode(model, state, req, last);
  // 2. Cooling down.
  if (state.ngram.cooldown_remaining > 0) {
    --state.ngram.cooldown_remaining;
    state.ngram_telemetry.cooldown_steps = std::min<std::uint64_t>(UINT32_MAX, state.ngram_telemetry.cooldown_steps + 1ull);
    if (req.greedy) return {pipeline_observed(model, state, last, req.final_step)};
    return run_single_decode(model, state, last, req.params);
  }
  // 3. A pipeline step in flight is settled first, so the draft starts from a settled history.
  if (req.greedy && state.pending_direct_token.has_value()) {
    MlxArray pending = std::move(*state.pending_direct_token);
    state.pending_direct_token.reset();
    const std::uint32_t t = run_direct_pipeline_finish_pending(state, std::move(pending));
    state.last_token = t;
    state.ngram_table.observe(t, false);
    return {t};
  }
  // 4. Draft.
  const NgramModelFacts facts = ngram_model_facts(model);
  const NgramDraftPolicy policy = ngram_decode_policy(state.ngram, facts);
  const NgramDraftOutcome draft = state.ngram_table.predict_with_policy(policy);
  ngram_note_prediction(state.ngram_telemetry, policy);
  // 5. Nothing to draft.
  if (draft.tokens.empty()) {
    switch (ngram_after_empty_draft(state.ngram, state.ngram_telemetry, draft.stop_reason, model.linear_attention,
                                    req.greedy)) {
      case NgramNoDraftAction::kPlainDecode:
        return run_single_decode(model, state, last, req.params);
      case NgramNoDraftAction::kCooldownDirect:
        drop_pending_direct(state);
        return {pipeline_observed(model, state, last, req.final_step)};
      case NgramNoDraftAction::kDisabled:
        return request_disabled_decode(model, state, req, last);
    }
  }
  // 6. Verify the draft.
  state.ngram.consecutive_no_draft = 0;
  const std::uint64_t t0 = monotonic_ns();
  const PenaltyHistoryParams hp{req.params.repetition_penalty, req.params.repetition_context_size,
                                req.params.no_repeat_ngram_size, req.params.ngram_window};
  const std::vector<std::uint32_t> history = repetition_history(state, {}, hp);
  NgramRunnerTarget target(model, state);
  std::vector<std::uint32_t> emitted = ngram_accel_decode_step_with_sampling_buffers(
      target, state.ngram_table, last, draft.tokens, policy,
      NgramSamplingContext{req.params, history, state.rng, state.buffers});
  state.telemetry.add(CoreKey::NgramDecodeSteps, 1);
  state.telemetry.add(CoreKey::NgramDecodeWallUs, elapsed_us(t0, monotonic_ns()));
  // 7. Cooldown after a poor draft.
  const std::uint32_t cooldown =
      ngram_after_verified_draft(state.ngram, state.ngram_telemetry, draft.tokens.size(), emitted.size(),
                                 model.linear_attention);
  if (cooldown > 0) {
    ngram_start_cooldown(state.ngram, state.ngram_telemetry, cooldown);
    drop_pending_direct(state);
  }
  if (!emitted.empty()) state.last_token = emitted.back();
  return emitted;
}

void take_ngram_telemetry(RequestState& state) {
  const NgramAccelerationTelemetry& n = state.ngram_telemetry;
  ItemTelemetry& t = state.telemetry;
  const std::pair<NgramKey, std::uint32_t> fields[] = {
      {NgramKey::DraftAttempts, n.draft_attempts},
      {NgramKey::DraftTokens, n.draft_tokens},
      {NgramKey::AcceptedTokens, n.accepted_tokens},
      {NgramKey::RejectedTokens, n.rejected_tokens},
      {NgramKey::FullAccepts, n.full_accepts},
      {NgramKey::PartialRejects, n.partial_rejects},
      {NgramKey::CompleteMisses, n.complete_misses},
      {NgramKey::NoDraftSteps, n.no_draft_steps},
      {NgramKey::CooldownSteps, n.cooldown_steps},
      {NgramKey::CooldownEvents, n.cooldown_events},
      {NgramKey::CooldownStepsScheduled, n.cooldown_steps_scheduled},
      {NgramKey::RequestDisableEvents, n.request_disable_events},
      {NgramKey::RequestDisabledSteps, n.request_disabled_steps},
      {NgramKey::FallbackNoCandidateSteps, n.fallback_no_candidate_steps},
      {NgramKey::FallbackConfidenceFilteredSteps, n.fallback_confidence_filtered_steps},
      {NgramKey::FallbackShortOutputSteps, n.fallback_short_output_steps},
      {NgramKey::FallbackLinearNoDraftSteps, n.fallback_linear_no_draft_steps},
      {NgramKey::AdaptiveDraftLenSteps, n.adaptive_draft_len_steps},
      {NgramKey::AdaptiveDraftLenTotal, n.adaptive_draft_len_total},
      {NgramKey::ThinkGatedSteps, n.think_gated_steps},
  };
  for (const auto& [key, value] : fields) t.add(key, value);
  t.at(NgramKey::PolicyVariant) = std::max<std::uint64_t>(t.at(NgramKey::PolicyVariant), n.policy_variant);
  t.at(NgramKey::PromptClassCode) = std::max<std::uint64_t>(t.at(NgramKey::PromptClassCode), n.prompt_class_code);
  for (std::size_t i = 0; i < 8; ++i) {
    t.add(static_cast<NgramKey>(static_cast<std::size_t>(NgramKey::AcceptAtDepth0) + i), n.accept_at_depth[i]);
  }
  state.ngram_telemetry = NgramAccelerationTelemetry{};
}

}  // namespace zo::model
