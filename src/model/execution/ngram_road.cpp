/*
 * Runs one decode step of a request through n-gram drafting. run_ngram_road lends the request's
 * n-gram table, control state and counters to ngram_decode_step, which calls back into the model
 * through NgramRunnerTarget and, for greedy rows, through the pipeline hooks. The target owns
 * neither model nor request: its forwards write straight into the request's KV cache, so the cache
 * length is the position of the next token. Counters gather in the request until
 * take_ngram_telemetry moves them to the item.
 */
#include "model/execution/ngram_road.h"

#include <algorithm>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/generation_ops.h"
#include "model/speculation/ngram_control.h"
#include "model/speculation/ngram_decode.h"

namespace zo::model {

using mlx_sys::MlxArray;

std::uint32_t NgramRunnerTarget::cache_len() const { return static_cast<std::uint32_t>(state_.cache.seq_len()); }

// Returns one logits row per token, except with last_row_only, where the model's final logits come
// back without a reshape. Each path reads seq_len() as the position before it advances the cache:
// four tokens on a cache of 100 run at offset 100 and leave the length at 104.
MlxArray NgramRunnerTarget::forward(std::span<const std::uint32_t> tokens, bool last_row_only) {
  ZO_CHECK(!tokens.empty());
  if (last_row_only) {
    MlxArray logits = model_.forward(tokens, state_.cache, state_.cache.seq_len(), ForwardLogitsMode::Final);
    state_.cache.advance(tokens.size());
    return logits;
  }
  if (model_.window_forward) {
    MlxArray logits = model_.window_forward(tokens, state_.cache, state_.cache.seq_len());
    state_.cache.advance(tokens.size());
    return mlx_sys::ops::reshape(logits, {static_cast<std::int32_t>(tokens.size()), -1});
  }
  // Three tokens on a cache of length 10 run at offsets 10, 11 and 12, and their rows are joined
  // on axis 0. The advance inside the loop is what gives the next token its position.
  std::vector<MlxArray> rows;
  rows.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    MlxArray logits =
        model_.forward(tokens.subspan(i, 1), state_.cache, state_.cache.seq_len(), ForwardLogitsMode::Final);
    state_.cache.advance(1);
    rows.push_back(mlx_sys::ops::reshape(logits, {1, -1}));
  }
  std::vector<const MlxArray*> refs;
  for (const MlxArray& r : rows) refs.push_back(&r);
  return mlx_sys::ops::concatenate(refs, 0);
}

std::vector<const MlxArray*> NgramRunnerTarget::cache_eval_refs() const { return state_.cache.collect_eval_refs(); }

// Extends the cache without returning logits. A warm_prefill_chunk of 0 is raised to 1, and there
// is no advance here because the chunked prefill moves the cache length itself.
void NgramRunnerTarget::forward_fill(std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) return;
  chunked_prefill_cache_only(model_, tokens, state_.cache, std::max<std::uint64_t>(1, model_.warm_prefill_chunk), 0,
                             false);
}

void NgramRunnerTarget::trim_to(std::uint32_t len) { ZO_CHECK(state_.cache.trim_to(len)); }

// The copy is the fallback, not the working cache: forwards after begin_clone still change the
// live one. Adopting therefore keeps the live cache and discards the copy, while dropping puts the
// copy back, length included. Dropping with nothing saved changes nothing.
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
  f.mtp_model_policy_code = model.mtp_model_policy_code;
  f.variant = model.ngram_policy_variant;
  return f;
}

std::vector<std::uint32_t> run_ngram_road(const ExecutionModel& model, RequestState& state, const DecodeRequest& req,
                                          std::uint32_t last) {
  // The tested control step drives the road; the runner supplies the forwards and, for greedy
  // rows, its pipelined decode. The drafting gate reads the live thinking state (the thinking
  // flag the stop pipeline keeps), not the flag the prompt set at the start.
  state.ngram.inside_thinking = state.inside_thinking;
  DirectPipelineHooks hooks;
  hooks.decode_one = [&] { return run_direct_pipeline_decode(model, state, last, req.final_step); };
  hooks.has_pending = [&] { return state.pending_direct_token.has_value(); };
  hooks.finish_pending = [&]() -> std::optional<std::uint32_t> {
    if (!state.pending_direct_token.has_value()) return std::nullopt;
    MlxArray pending = std::move(*state.pending_direct_token);
    // Moving the value out leaves the optional engaged, so without this reset has_pending would go
    // on reporting a token already taken.
    state.pending_direct_token.reset();
    return run_direct_pipeline_finish_pending(state, std::move(pending));
  };
  hooks.reset = [&] { drop_pending_direct(state); };

  const std::vector<std::uint32_t> history = repetition_history(state, {}, req.params);
  // The control step works on the request's n-gram members as one record; they go back after.
  NgramRequestState ngram{std::move(state.ngram_table), state.ngram, state.ngram_telemetry};
  // From here until the table is handed back, state.ngram_table is moved-from, so nothing the
  // target or the hooks reach may read it.
  NgramRunnerTarget target(model, state);
  NgramDecodeResult step;
  try {
    step =
        ngram_decode_step(target, ngram, ngram_model_facts(model), last,
                          SamplerInputs{req.params, history, state.rng, state.buffers}, req.greedy ? &hooks : nullptr);
  } catch (...) {
    // Only the table was moved out and has to be returned. Control state and telemetry were
    // copied, so after a throw the request keeps their values from before the step.
    state.ngram_table = std::move(ngram.table);
    throw;
  }
  state.ngram_table = std::move(ngram.table);
  state.ngram = ngram.control;
  state.ngram_telemetry = ngram.telemetry;
  if (step.verified) {
    state.telemetry.add(CoreKey::NgramDecodeSteps, 1);
    state.telemetry.add(CoreKey::NgramDecodeWallUs, step.verify_wall_us);
  }
  // A step without tokens leaves the previous last token in place.
  if (!step.tokens.empty()) state.last_token = step.tokens.back();
  return std::move(step.tokens);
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
  // These two are codes, not counts, so the larger one is kept: code 2 reported twice stays 2,
  // where adding would give 4.
  t.at(NgramKey::PolicyVariant) = std::max<std::uint64_t>(t.at(NgramKey::PolicyVariant), n.policy_variant);
  t.at(NgramKey::PromptClassCode) = std::max<std::uint64_t>(t.at(NgramKey::PromptClassCode), n.prompt_class_code);
  for (std::size_t i = 0; i < 8; ++i) {
    // Needs eight consecutive enumerators starting at AcceptAtDepth0, in depth order: index 3 is
    // added to the key three after it.
    t.add(static_cast<NgramKey>(static_cast<std::size_t>(NgramKey::AcceptAtDepth0) + i), n.accept_at_depth[i]);
  }
  // Cleared because the values were added to the item's totals; a second call would otherwise
  // count them again.
  state.ngram_telemetry = NgramAccelerationTelemetry{};
}

}  // namespace zo::model
