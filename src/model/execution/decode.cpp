#include "model/execution/decode.h"

#include <algorithm>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/diffusion_road.h"
#include "model/execution/generation_ops.h"
#include "model/execution/ngram_road.h"
#include "model/execution/stop_pipeline.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/hooks/family_hooks.h"
#include "model/sampling/gpu_sampler.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_policy_code.h"

namespace zo::model {

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

bool greedy_compatible(const DecodeRequest& req) { return req.greedy || req.params.temperature <= 0.0f; }

// Hard and soft thinking close for this call, from the request's thinking bookkeeping.
struct ThinkClose {
  bool hard = false;
  bool soft = false;
};

ThinkClose thinking_close(const ExecutionModel& model, const RequestState& state, const DecodeRequest& req) {
  ThinkClose out;
  if (req.context == nullptr || !model.think_end_token.has_value() || !state.inside_thinking) return out;
  const std::uint32_t gen = req.context->output_len;
  const std::uint32_t max = req.context->max_output_tokens;
  const std::uint64_t remaining = max > gen ? max - gen : 0;
  const auto& cap = req.think_token_cap;
  const auto& reserve = req.answer_reserve;
  out.hard = (cap.has_value() && state.think_token_count >= *cap) || (reserve.has_value() && remaining <= *reserve);
  if (!out.hard && fastpath::think_soft_close_enabled() && (cap.has_value() || reserve.has_value())) {
    out.soft = (reserve.has_value() && remaining <= static_cast<std::uint64_t>(*reserve) + 1024) ||
               (cap.has_value() && static_cast<std::uint64_t>(state.think_token_count) + 1024 >= *cap);
  }
  return out;
}

// True when `token` is among the three largest logits of `row`.
bool in_top3(std::span<const float> row, std::uint32_t token) {
  if (token >= row.size()) return false;
  const float v = row[token];
  std::size_t greater = 0;
  for (std::size_t i = 0; i < row.size() && greater < 3; ++i) {
    if (row[i] > v || (row[i] == v && i < token)) ++greater;
  }
  return greater < 3;
}

// Any road other than the pipeline must not leave a step in flight behind. The in-flight step
// has already written the K/V of the last token into the cache; decoding that token again would
// write its K/V a second time at the next position and every later token would attend to a
// corrupted cache. Its token is emitted first, so the history stays settled.
std::optional<std::uint32_t> drain_pending(RequestState& state) {
  if (!state.pending_direct_token.has_value()) return std::nullopt;
  MlxArray pending = std::move(*state.pending_direct_token);
  state.pending_direct_token.reset();
  const std::uint32_t token = run_direct_pipeline_finish_pending(state, std::move(pending));
  state.last_token = token;
  return token;
}

std::uint32_t run_direct_pipeline_once(const ExecutionModel& model, RequestState& state, const MlxArray& pending) {
  const std::uint64_t t0 = monotonic_ns();
  DirectPipelineStep step = advance_direct_pipeline_capturing_with_timings(model, pending, state.cache);
  ItemTelemetry& t = state.telemetry;
  t.add(CoreKey::DirectPipelineSteps, 1);
  t.add(CoreKey::DirectPipelineWallUs, elapsed_us(t0, monotonic_ns()));
  t.add(CoreKey::DirectPipelineForwardWallUs, step.forward_us);
  t.add(CoreKey::DirectPipelineArgmaxWallUs, step.argmax_us);
  t.add(CoreKey::DirectPipelineAsyncEvalWallUs, step.async_eval_us);
  t.add(CoreKey::DirectPipelineNextCompleteWallUs, step.next_complete_us);
  t.add(CoreKey::DirectPipelinePendingEvalWallUs, step.pending_eval_us);
  t.add(CoreKey::DirectPipelinePendingReadWallUs, step.pending_read_us);
  if (step.stages) {
    const forward::ForwardStageCounts& c = *step.stages;
    t.add(CoreKey::DirectPipelineForwardLayerLoopWallUs, c.layer_loop_us);
    t.add(CoreKey::DirectPipelineForwardHeadWallUs, c.head_us);
    t.add(CoreKey::DirectPipelineOpCount, step.op_count);
    t.add(CoreKey::DirectPipelineLinearAttentionLayerOps, c.linear_attention_ops);
    t.add(CoreKey::DirectPipelineLinearAttentionLayerCount, c.linear_attention_layers);
    t.add(CoreKey::DirectPipelineFullAttentionLayerOps, c.full_attention_ops);
    t.add(CoreKey::DirectPipelineFullAttentionLayerCount, c.full_attention_layers);
  }
  state.pending_direct_token = std::move(step.next_pending);
  const std::uint32_t old = state.direct_pipeline_run;
  state.direct_pipeline_run = old == UINT32_MAX ? old : old + 1;
  const std::uint32_t cadence = model.direct_clear_cache_cadence;
  if (cadence != 0 && (old == 0 || old % cadence == 0)) mlx_sys::transforms::clear_cache();
  return step.token;
}

// Long contexts of a mixture-of-experts model with an attached assistant (and no draft head of
// its own) decode greedy rows one token at a time through the greedy window forward when
// ZO_MLX_GEMMA4_MOE_LONG_MT is on, the forward the assistant's verification takes there, instead
// of the pipeline. Only from a settled pipeline: nothing in flight, not yet started.
bool takes_sequential_pure_direct(const ExecutionModel& model, const RequestState& state) {
  return model.greedy_window_forward && model.attached_drafter && model.routed_expert_count != 0 &&
         !model.family_draft_head && fastpath::gemma4_moe_long_mt_enabled() && state.cache.seq_len() >= 512 &&
         !state.pending_direct_token.has_value() && state.direct_pipeline_run == 0;
}

// One greedy token from the greedy window forward of `last`, evaluated with the cache's pending
// arrays in one evaluation.
std::uint32_t run_gemma_sequential_pure_direct(const ExecutionModel& model, RequestState& state, std::uint32_t last) {
  state.pending_direct_token.reset();
  const std::uint32_t one[1] = {last};
  const MlxArray logits = model.greedy_window_forward(one, state.cache, state.cache.seq_len());
  state.cache.advance(1);
  const MlxArray best = mlx_sys::ops::argmax(logits);
  eval_with_kv_refs(best, state.cache);
  const std::uint32_t token = best.first_u32_unchecked();
  state.last_token = token;
  return token;
}

// The direct road of a greedy row that does not draft.
std::uint32_t run_direct_road(const ExecutionModel& model, RequestState& state, std::uint32_t last, bool final_step) {
  if (takes_sequential_pure_direct(model, state)) return run_gemma_sequential_pure_direct(model, state, last);
  return run_direct_pipeline_decode(model, state, last, final_step);
}

// One MTP cycle for the row, or none when the row decodes plainly this step: MTP is off or
// suspended by the batched session for the request, or the row is penalised or not allowed MTP
// cycles (its sampling settings cannot be checked exactly outside the optimistic modes); such a
// step drops the proposal and the head cache and counts a plain-decoding route.
std::optional<std::vector<std::uint32_t>> decode_mtp(const ExecutionModel& model, RequestState& state,
                                                     const DecodeRequest& req, std::uint32_t last) {
  if (state.mtp_off) return std::nullopt;
  if (!state.mtp_cycle) {
    state.mtp_cycle = model.new_mtp_cycle_state();
    if (req.context != nullptr) {
      state.mtp_cycle->start_request({req.context->max_output_tokens, req.greedy ? 0.0f : req.params.temperature,
                                      model.mtp_profitability_eligible && req.greedy});
    }
  }
  MtpCycleState& m = *state.mtp_cycle;
  if (m.decode_steps_since_depth_call != UINT32_MAX) ++m.decode_steps_since_depth_call;
  // Rows whose MTP the batched session suspended decode plainly, like rows whose sampling
  // settings cannot be checked exactly.
  const bool allowed = !req.params.penalized() && mtp_row_allowed(req.params, model.mtp_optimistic_allowance,
                                                                  model.mtp_target_softmax_top_k.has_value());
  if (!m.mtp_off && (state.mtp_batch_suspended || !allowed)) {
    MtpTelemetry& t = m.telemetry;
    if (t.correctness_mode != 4) {
      if (t.correctness_mode != 0) t.correctness_mode_conflicts += t.correctness_mode_conflicts == UINT32_MAX ? 0 : 1;
      if (t.correctness_mode == 0) t.correctness_mode = 4;
      t.direct_fallback_steps += t.direct_fallback_steps == UINT32_MAX ? 0 : 1;
    }
    // The proposal and the head cache go; the carried verification arrays stay in place.
    std::optional<MlxArray> logits = std::move(m.carried_logits);
    std::optional<MlxArray> argmax = std::move(m.carried_argmax);
    std::optional<MlxArray> hidden = std::move(m.carried_hidden);
    m.reset_head();
    m.carried_logits = std::move(logits);
    m.carried_argmax = std::move(argmax);
    m.carried_hidden = std::move(hidden);
    return std::nullopt;
  }
  if (m.mtp_off) {
    state.mtp_off = true;
    m.reset_head();
    return std::nullopt;
  }
  if (auto drained = drain_pending(state)) return std::vector<std::uint32_t>{*drained};
  MtpCycleRequest request;
  request.params = req.greedy ? nullptr : &req.params;
  request.rng = &state.rng;
  request.buffers = &state.buffers;
  if (req.context != nullptr) {
    request.generated = req.context->output_len;
    request.max_output_tokens = req.context->max_output_tokens;
  }
  // The table learns the emitted tokens inside the cycle and may open its next draft.
  request.ngram_table = &state.ngram_table;
  request.stacking_off = model.ngram_acceleration_disabled;
  std::vector<std::uint32_t> tail;
  const std::size_t from_generated = std::min<std::size_t>(state.generated_tokens.size(), 8);
  const std::size_t from_prompt = std::min<std::size_t>(state.prompt_prefix_tokens.size(), 8 - from_generated);
  tail.insert(tail.end(), state.prompt_prefix_tokens.end() - static_cast<std::ptrdiff_t>(from_prompt),
              state.prompt_prefix_tokens.end());
  tail.insert(tail.end(), state.generated_tokens.end() - static_cast<std::ptrdiff_t>(from_generated),
              state.generated_tokens.end());
  request.committed_tail = tail;
  request.history = state.generated_tokens;
  request.inside_thinking = state.inside_thinking;
  request.think_start = model.think_start_token;
  request.think_end = model.think_end_token;
  if (req.context != nullptr) {
    request.tool_call_hint = req.context->workload_hints.tool_call;
    request.json_output_hint = req.context->workload_hints.structured_output;
  }
  std::vector<std::uint32_t> tokens = model.mtp_cycle(state.cache, m, last, request);
  state.last_token = tokens.back();
  if (m.mtp_off) state.mtp_off = true;
  return tokens;
}

}  // namespace

std::uint32_t run_direct_pipeline_finish_pending(RequestState& state, MlxArray pending) {
  const std::uint64_t t0 = monotonic_ns();
  mlx_sys::eval({&pending});
  const std::uint64_t t1 = monotonic_ns();
  const std::uint32_t token = pending.first_u32_unchecked();
  const std::uint64_t t2 = monotonic_ns();
  ItemTelemetry& t = state.telemetry;
  t.add(CoreKey::DirectPipelineSteps, 1);
  t.add(CoreKey::DirectPipelineWallUs, elapsed_us(t0, t2));
  t.add(CoreKey::DirectPipelinePendingEvalWallUs, elapsed_us(t0, t1));
  t.add(CoreKey::DirectPipelinePendingReadWallUs, elapsed_us(t1, t2));
  return token;
}

std::uint32_t run_direct_pipeline_decode(const ExecutionModel& model, RequestState& state, std::uint32_t token,
                                         bool final_step) {
  // The batched session stage keeps a joiner with a step in flight out of the session and lets
  // its item run alone to drain its pipeline: the pending step is finished and no new one is
  // issued, so that the request can join the session with a settled cache on its next step.
  if (state.drain_pipeline_to_join && state.pending_direct_token.has_value()) final_step = true;
  std::optional<MlxArray> pending = std::move(state.pending_direct_token);
  state.pending_direct_token.reset();
  std::uint32_t result = 0;
  if (pending.has_value()) {
    result = final_step ? run_direct_pipeline_finish_pending(state, std::move(*pending))
                        : run_direct_pipeline_once(model, state, *pending);
  } else {
    const std::uint64_t t0 = monotonic_ns();
    MlxArray started = start_direct_pipeline_capturing(model, token, state.cache);
    state.telemetry.add(CoreKey::DirectBootstrapSteps, 1);
    state.telemetry.add(CoreKey::DirectBootstrapWallUs, elapsed_us(t0, monotonic_ns()));
    if (final_step) {
      result = run_direct_pipeline_finish_pending(state, std::move(started));
    } else if (state.direct_pipeline_run != 0) {
      result = run_direct_pipeline_once(model, state, started);
    } else {
      const std::uint64_t t1 = monotonic_ns();
      mlx_sys::eval({&started});
      const std::uint64_t t2 = monotonic_ns();
      result = started.first_u32_unchecked();
      const std::uint64_t t3 = monotonic_ns();
      ItemTelemetry& t = state.telemetry;
      t.add(CoreKey::DirectPipelineSteps, 1);
      t.add(CoreKey::DirectPipelineWallUs, elapsed_us(t0, t3));
      t.add(CoreKey::DirectPipelinePendingEvalWallUs, elapsed_us(t1, t2));
      t.add(CoreKey::DirectPipelinePendingReadWallUs, elapsed_us(t2, t3));
      state.direct_pipeline_run = 1;
    }
  }
  state.last_token = result;
  return result;
}

std::vector<std::uint32_t> run_single_decode(const ExecutionModel& model, RequestState& state, std::uint32_t token,
                                             const SamplingParams& params) {
  const std::uint64_t t0 = monotonic_ns();
  const bool greedy_row = params.temperature <= 0.0f && !params.penalized();
  const std::uint32_t one[1] = {token};
  // A reported log-probability is read from the final logits (after the family's soft-cap).
  const bool raw = greedy_row && !state.report_logprobs;
  MlxArray logits =
      model.forward(one, state.cache, state.cache.seq_len(), raw ? ForwardLogitsMode::Raw : ForwardLogitsMode::Final);
  state.cache.advance(1);
  return run_single_decode_from_logits(model, state, logits, params, t0);
}

std::vector<std::uint32_t> run_single_decode_from_logits(const ExecutionModel& model, RequestState& state,
                                                         const MlxArray& logits, const SamplingParams& params,
                                                         std::uint64_t t0) {
  const std::vector<std::uint32_t> history = repetition_history(state, {}, params);
  const bool soft_close = state.soft_close_thinking && model.think_end_token.has_value();
  std::uint32_t out = 0;
  bool forced = false;
  if (soft_close) {
    MlxArray row = mlx_sys::ops::to_f32(logits);
    eval_with_kv_refs(row, state.cache);
    if (in_top3(row.data_f32(), *model.think_end_token)) {
      out = *model.think_end_token;
      forced = true;
    }
  }
  std::optional<float> logprob;
  if (!forced) {
    out = sample_from_logits(
        logits, state.cache,
        SamplerInputs{params, history, state.rng, state.buffers, state.report_logprobs ? &logprob : nullptr});
  }
  if (state.report_logprobs) state.step_logprobs.push_back(logprob);
  state.ngram_table.observe(out, false);
  state.telemetry.add(CoreKey::SingleDecodeSteps, 1);
  state.telemetry.add(CoreKey::SingleDecodeWallUs, elapsed_us(t0, monotonic_ns()));
  state.last_token = out;
  return {out};
}

namespace {

// A step in flight is settled first (its token is the step's); else one sampled token.
std::vector<std::uint32_t> settle_or_sample(const ExecutionModel& model, RequestState& state, const DecodeRequest& req,
                                            std::uint32_t last) {
  if (auto drained = drain_pending(state)) {
    return apply_decode_result(state, std::vector<std::uint32_t>{*drained}, req.stop_tokens);
  }
  auto tokens = run_single_decode(model, state, last, req.params);
  return apply_decode_result(state, tokens, req.stop_tokens);
}

}  // namespace

DecodeRoad choose_decode_road(const ExecutionModel& model, const RequestState& state, const DecodeRequest& req,
                              bool thinking_close) {
  if (!state.decided_tokens.empty()) return DecodeRoad::kDecidedTokens;
  // Block-diffusion models generate whole blocks; the queue above emits their tails.
  if (model.diffusion_block) return DecodeRoad::kDiffusionBlock;
  if (thinking_close) return DecodeRoad::kThinkingClose;
  // A request that asked for the log-probabilities of its output tokens must get one per emitted
  // token: the direct pipeline, the MTP cycle and n-gram drafting read back tokens only, so such
  // a row decodes one token per step from that step's logits.
  if (state.report_logprobs) return DecodeRoad::kLogprobRow;
  const bool penalized = req.params.penalized();
  // A row of a drafting head's runner stays on the MTP road: a penalised row decodes plainly there,
  // counted as a direct fallback.
  if (model.mtp_cycle) return DecodeRoad::kMtpCycle;
  // The pipeline feeds each step the arg-max of the one before, so a penalised row never takes
  // it: its repetition penalty and n-gram ban would never apply, and a temperature-0 row with
  // them would emit the unpenalised tokens. Such a row decodes one sampled step at a time.
  if (model.ngram_acceleration_disabled && greedy_compatible(req) && !penalized) return DecodeRoad::kDirectPipeline;
  // A DeepSeek V4 head left uncertified drafts nothing: its greedy rows decode directly, without
  // n-gram drafting either.
  if (!model.mtp_enabled && model.mtp_model_policy_code == mtp_policy_value(MtpPolicyCode::DeepseekV4DirectFallback) &&
      greedy_compatible(req) && !penalized) {
    return DecodeRoad::kDirectPipeline;
  }
  if (!penalized && state.ngram.ngram_disabled && state.ngram.disable_reason != NgramDisableReason::kLinearFallback &&
      req.greedy) {
    return DecodeRoad::kDraftingOffPipeline;
  }
  // Greedy-only drafting keeps rows sampled at a temperature above 0 off the n-gram road; a row at
  // temperature 0 (or NaN) drafts even when its other settings make it non-greedy.
  if (model.ngram_acceleration_disabled || penalized || (model.greedy_only_ngram && req.params.temperature > 0.0f)) {
    return DecodeRoad::kSingleStep;
  }
  return DecodeRoad::kNgramDraft;
}

std::vector<std::uint32_t> decode_one(const ExecutionModel& model, RequestState& state, const DecodeRequest& req) {
  state.decode_calls = state.decode_calls == UINT32_MAX ? UINT32_MAX : state.decode_calls + 1;
  const ThinkClose close = thinking_close(model, state, req);
  state.soft_close_thinking = close.soft;
  const bool closing = close.hard || close.soft;
  const DecodeRoad road = choose_decode_road(model, state, req, closing);

  // A family's own decode may take any step that is neither decided already nor a diffusion
  // block's; it is fed the last decoded token, else the item's last input token.
  const bool family_may_take = road != DecodeRoad::kDecidedTokens && road != DecodeRoad::kDiffusionBlock;
  const std::uint32_t last = family_may_take ? state.last_token.value_or(req.input_tokens.back()) : 0;
  if (family_may_take) {
    for (const families::FamilyModule* f : families::family_modules_or_none(model.family_modules).modules) {
      if (f->request.decode == nullptr) continue;
      if (auto tokens = f->request.decode(model, state, req, last, closing)) return *tokens;
    }
    // A family road that fell back for good sends its greedy rows to the direct pipeline rather
    // than to n-gram drafting (a thinking close, a log-probability row and the MTP cycle keep
    // their roads).
    const bool plain_roads = road != DecodeRoad::kThinkingClose && road != DecodeRoad::kLogprobRow &&
                             road != DecodeRoad::kMtpCycle && road != DecodeRoad::kDirectPipeline;
    if (plain_roads && greedy_compatible(req) && !req.params.penalized()) {
      for (const families::FamilyModule* f : families::family_modules_or_none(model.family_modules).modules) {
        if (f->request.decodes_direct_after_fallback != nullptr && f->request.decodes_direct_after_fallback(state)) {
          return {run_direct_road(model, state, last, req.final_step)};
        }
      }
    }
  }

  switch (road) {
    case DecodeRoad::kDecidedTokens: {
      const std::uint32_t t = state.decided_tokens.front();
      state.decided_tokens.pop_front();
      if (model.diffusion_block) ++state.diffusion_emitted_position;
      return {t};
    }
    case DecodeRoad::kDiffusionBlock: return run_diffusion_decode(model, state, req);
    case DecodeRoad::kThinkingClose:
      // Settle a step in flight, else one ordinary token (the stop pipeline puts the think-end
      // token in its place on a hard close). The head's pending draft and its cache followed the
      // token that is about to be replaced, so they are dropped.
      if (state.mtp_cycle) state.mtp_cycle->reset_head();
      return settle_or_sample(model, state, req, last);
    case DecodeRoad::kLogprobRow: {
      if (auto drained = drain_pending(state)) {
        state.step_logprobs.push_back(std::nullopt);
        return apply_decode_result(state, std::vector<std::uint32_t>{*drained}, req.stop_tokens);
      }
      auto tokens = run_single_decode(model, state, last, req.params);
      return apply_decode_result(state, tokens, req.stop_tokens);
    }
    case DecodeRoad::kMtpCycle: {
      if (auto tokens = decode_mtp(model, state, req, last))
        return apply_decode_result(state, *tokens, req.stop_tokens);
      // A row decoding plainly does so without the step's exact projections.
      const fastpath::ScopedQwenLinearMtpExact plain(false);
      if (req.greedy && !req.params.penalized()) {
        return {run_direct_pipeline_decode(model, state, last, req.final_step)};
      }
      return settle_or_sample(model, state, req, last);
    }
    case DecodeRoad::kDirectPipeline: return {run_direct_road(model, state, last, req.final_step)};
    case DecodeRoad::kDraftingOffPipeline:
      ngram_note_disabled_step(state.ngram, state.ngram_telemetry);
      return {run_direct_pipeline_decode(model, state, last, req.final_step)};
    case DecodeRoad::kSingleStep: return settle_or_sample(model, state, req, last);
    case DecodeRoad::kNgramDraft: {
      if (!req.greedy) {
        if (auto drained = drain_pending(state)) {
          return apply_decode_result(state, std::vector<std::uint32_t>{*drained}, req.stop_tokens);
        }
      }
      auto tokens = run_ngram_road(model, state, req, last);
      return apply_decode_result(state, tokens, req.stop_tokens);
    }
  }
  return {};
}

}  // namespace zo::model
