#include "model/families/qwen4_exp/mtp_road.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/stop_pipeline.h"
#include "model/families/qwen4_exp/draft_cursor.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/families/qwen4_exp/trunk_forward.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/weights/model_weights.h"

namespace zo::model {

using mlx_sys::MlxArray;

namespace {

constexpr const char* kRoadLogTarget = "zo_mlx::flash_next";

using qwen4_exp::detail::add_saturating;

// Fallback bookkeeping: the request's route becomes plain decoding (a change after another
// route counts a conflict) and the step is counted under its reason.
void count_fallback(FlashNextMtpRequestState& fn, FlashNextFallbackReason reason) {
  MtpTelemetry& t = fn.telemetry;
  if (t.correctness_mode == 0) {
    t.correctness_mode = 4;
  } else if (t.correctness_mode != 4) {
    add_saturating(t.correctness_mode_conflicts, 1);
  }
  add_saturating(t.direct_fallback_steps, 1);
  fn.fallback = 1;
  add_saturating(fn.counters.direct_fallback_steps, 1);
  add_saturating(fn.counters.fallback_reasons[static_cast<std::size_t>(reason)], 1);
}

// The cursor sits one position behind the trunk state, which sits at the cache's end.
bool cursor_aligned(const RequestState& state) {
  const auto& trunk = qwen4_exp_state(state.cache);
  const auto& cursor = flash_next_state(state).cursor;
  return cursor != nullptr && trunk != nullptr && !state.mtp_batch_suspended && !state.mtp_off &&
         state.cache.position_offset() == 0 && state.cache.mrope_position_delta() == 0 &&
         trunk->position == state.cache.seq_len() && cursor->aligned_with(trunk->position);
}

// Strictly greedy: the greedy flag, no top-k filter, and top-p 1 (or no usable top-p: not a
// finite value above 0). A cursor step emits the trunk's arg-max tokens, which a repetition
// penalty or an n-gram ban would change, so those block the cursor as well.
bool strict_greedy_settings(const SamplingParams& params, bool greedy) {
  const bool top_p_neutral = params.top_p == 1.0f || !core::is_positive_finite(params.top_p);
  return greedy && params.top_k == 0 && top_p_neutral && !params.penalized();
}

bool strict_greedy(const DecodeRequest& req) { return strict_greedy_settings(req.params, req.greedy); }

// The most tokens a step may emit: the output budget (none without a request context), and inside a capped thinking
// section no more than direct decoding emits before the section is closed (a longer step would run past the cap or into
// the answer reserve before the close could act).
std::uint64_t step_budget(const ExecutionModel& model, const RequestState& state, const DecodeRequest& req) {
  if (req.context == nullptr) return 0;
  std::uint64_t budget = req.remaining_output.value_or(0);
  if (!model.think_end_token.has_value() || !state.inside_thinking) return budget;
  if (req.think_token_cap.has_value()) {
    const std::uint64_t cap = *req.think_token_cap;
    budget = std::min<std::uint64_t>(budget, cap > state.think_token_count ? cap - state.think_token_count : 0);
  }
  if (req.answer_reserve.has_value() && req.remaining_output.has_value()) {
    const std::uint64_t reserve = *req.answer_reserve;
    const std::uint64_t left = *req.remaining_output;
    budget = std::min<std::uint64_t>(budget, left > reserve ? left - reserve : 0);
  }
  return budget;
}

}  // namespace

std::size_t prefill_chunk_end(std::size_t start, std::size_t n, std::uint64_t chunk) {
  if (start + 1 >= n) return n;
  const std::uint64_t room = n - 1 - start;
  return start + static_cast<std::size_t>(std::min<std::uint64_t>(room, std::max<std::uint64_t>(chunk, 1)));
}

bool flash_next_mtp_eligible(const ExecutionModel& model, const SamplingParams& params, bool greedy) {
  return model.flash_next_trunk != nullptr && model.flash_next_head != nullptr &&
         strict_greedy_settings(params, greedy);
}

std::optional<std::uint32_t> run_flash_next_mtp_prefill(const ExecutionModel& model, RequestState& state,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t chunk,
                                                        const std::optional<SamplerInputs>& sampler) {
  FlashNextMtpRequestState& fn = flash_next_state(state);
  const Qwen4ExpWeights& trunk = *model.flash_next_trunk;
  const Qwen4ExpMtpWeights* head = model.flash_next_head.get();
  std::shared_ptr<Qwen4ExpDraftCursor> restored = std::move(fn.restored_cursor);
  fn.restored_cursor.reset();
  if (head == nullptr) {
    // Without a draft head no cursor can follow the prompt.
    restored.reset();
    fn.drop_cursor();
  } else if (state.cache.seq_len() == 0) {
    // A new prompt: a fresh cursor replaces any earlier one (not counted as a drop).
    fn.cursor = std::make_shared<Qwen4ExpDraftCursor>(Qwen4ExpDraftCursor::create(*head, trunk.binding_id));
    fn.tokens_since_buffer_clear = 0;
    add_saturating(fn.counters.cursor_initialized, 1);
  } else if (fn.cursor != nullptr) {
    const auto& trunk_state = qwen4_exp_state(state.cache);
    if (trunk_state == nullptr || !fn.cursor->aligned_with(trunk_state->position)) fn.drop_cursor();
  } else if (restored != nullptr) {
    fn.cursor = std::move(restored);
    fn.tokens_since_buffer_clear = 0;
    add_saturating(fn.counters.cursor_restored, 1);
  } else {
    add_saturating(fn.counters.resumed_without_cursor, 1);
  }
  const bool had_cursor = fn.cursor != nullptr;
  const std::size_t n = tokens.size();
  if (n == 0) return std::nullopt;
  std::optional<std::uint32_t> first;
  const std::uint64_t step = std::max<std::uint64_t>(1, chunk);
  for (std::size_t start = 0; start < n;) {
    const std::size_t end = prefill_chunk_end(start, n, step);
    const std::span<const std::uint32_t> part = tokens.subspan(start, end - start);
    const bool last = end == n;
    // Only the last prompt token's logits are read, from its own one-row chunk.
    const std::uint8_t logits_mode = last && sampler.has_value() ? kQwen4ExpLogitsLast : kQwen4ExpLogitsNone;
    Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(trunk.binding_id, &trunk, part, state.cache,
                                                           state.cache.seq_len(), false, logits_mode, nullptr);
    state.cache.advance(part.size());
    if (fn.cursor != nullptr) {
      if (auto absorbed = fn.cursor->absorb(*head, part, out.streams); !absorbed.ok()) {
        ZO_WARN(kRoadLogTarget, "Deraz Ariz MTP prefill fell back to primary decode error={}", absorbed.error());
        fn.cursor.reset();
      }
    }
    if (last && sampler.has_value()) {
      const MlxArray logits =
          qwen4_exp_last_logits(static_cast<std::int32_t>(trunk.embedding.weight.shape()[0]), out.logits);
      const MlxArray best = mlx_sys::ops::argmax(logits);
      eval_with_kv_refs(best, state.cache);
      first = best.first_u32_unchecked();
      // A request that reports log-probabilities gets one for every output token, the first
      // included (the session's output_token_logprobs); it is read from these logits.
      if (sampler->logprob != nullptr) {
        *sampler->logprob = chosen_token_logprob(logits, *first, sampler->buffers.host_row);
      }
    }
    start = end;
  }
  // Models with per-layer inputs keep the buffer cache after a prefill, as the chunked prefill does.
  if (model.hidden_size_per_layer_input == 0) mlx_sys::transforms::clear_cache();
  if (had_cursor && fn.cursor == nullptr) add_saturating(fn.counters.prefill_absorb_failures, 1);
  return first;
}

namespace {

const char* fallback_reason_name(FlashNextFallbackReason r) {
  switch (r) {
    case FlashNextFallbackReason::kNotStrictGreedy: return "NotStrictGreedy";
    case FlashNextFallbackReason::kThinkControl: return "ThinkControl";
    case FlashNextFallbackReason::kPendingDirect: return "PendingDirect";
    case FlashNextFallbackReason::kNoBudget: return "NoBudget";
    case FlashNextFallbackReason::kCursorUnavailable: return "CursorUnavailable";
    case FlashNextFallbackReason::kComponentsUnavailable: return "ComponentsUnavailable";
    case FlashNextFallbackReason::kStepError: return "StepError";
  }
  return "Unknown";
}

// A cursor left by a prefix restore is installed only when it is aligned with the trunk.
void install_restored_cursor(RequestState& state) {
  FlashNextMtpRequestState& fn = flash_next_state(state);
  std::shared_ptr<Qwen4ExpDraftCursor> restored = std::move(fn.restored_cursor);
  fn.restored_cursor.reset();
  if (restored == nullptr || fn.cursor != nullptr) return;
  const auto& trunk = qwen4_exp_state(state.cache);
  if (trunk != nullptr && restored->aligned_with(trunk->position)) {
    fn.cursor = std::move(restored);
    fn.tokens_since_buffer_clear = 0;
    add_saturating(fn.counters.cursor_restored, 1);
  } else {
    add_saturating(fn.counters.resumed_without_cursor, 1);
    ZO_WARN(kRoadLogTarget,
            "Deraz Ariz restored draft cursor lost alignment before install; resuming without a cursor");
  }
}

// Feeds the paused steps' tokens and trunk rows to the cursor in one call. False when the
// cursor is gone afterwards (none to resume, a corrupt buffer or a failed catch-up).
bool flush_flash_next_mtp_pause(const ExecutionModel& model, RequestState& state) {
  FlashNextMtpRequestState& fn = flash_next_state(state);
  std::vector<std::pair<std::uint32_t, MlxArray>> entries = std::move(*fn.pause_buffer);
  fn.pause_buffer.reset();
  if (entries.empty()) return fn.cursor != nullptr;
  const std::vector<std::int32_t> first = entries.front().second.shape();
  const bool first_ok = first.size() == 3 && first[0] == 1 && first[1] == 1;
  for (const auto& [token, row] : entries) {
    const std::vector<std::int32_t> shape = row.shape();
    if (first_ok && shape == first) continue;
    ZO_WARN(
        kRoadLogTarget, "Deraz Ariz pause buffer is corrupt; dropping the cursor error={}",
        "Deraz Ariz pause absorb row shape " + base::shape_text(shape) + " does not match " + base::shape_text(first));
    fn.drop_cursor();
    return false;
  }
  if (fn.cursor == nullptr) return false;
  std::vector<std::uint32_t> tokens;
  std::vector<const MlxArray*> rows;
  for (const auto& [token, row] : entries) {
    tokens.push_back(token);
    rows.push_back(&row);
  }
  const MlxArray joined = mlx_sys::ops::concatenate(rows, 1);
  if (auto absorbed = fn.cursor->absorb(*model.flash_next_head, tokens, joined); !absorbed.ok()) {
    ZO_WARN(kRoadLogTarget, "Deraz Ariz paused draft cursor failed to catch up; dropping it error={} rows={}",
            absorbed.error(), tokens.size());
    fn.drop_cursor();
    return false;
  }
  add_saturating(fn.counters.cursor_resumed, 1);
  return true;
}

// One cursor step from `last`: the committed tokens go into the trunk state and the cache, the
// emitted ones are the step's result. None when the step failed (the cursor is then dropped).
std::optional<std::vector<std::uint32_t>> cursor_step(const ExecutionModel& model, RequestState& state,
                                                      const DecodeRequest& req, std::uint32_t last,
                                                      std::uint64_t budget) {
  FlashNextMtpRequestState& fn = flash_next_state(state);
  const Qwen4ExpWeights& trunk = *model.flash_next_trunk;
  auto outcome =
      fn.cursor->step(trunk, *model.flash_next_head, *qwen4_exp_state(state.cache), trunk.binding_id, last,
                      static_cast<std::size_t>(std::min<std::uint64_t>(budget, UINT32_MAX)), req.stop_tokens);
  if (!outcome.ok()) {
    ZO_WARN(kRoadLogTarget, "Deraz Ariz MTP step failed before publishing state; decoding direct error={}",
            outcome.error());
    add_saturating(fn.counters.step_errors, 1);
    count_fallback(fn, FlashNextFallbackReason::kStepError);
    fn.drop_cursor();
    return std::nullopt;
  }
  Qwen4ExpDraftStepOutcome& o = *outcome;
  set_qwen4_exp_state(state.cache, std::make_shared<Qwen4ExpState>(std::move(o.trunk_state)), {});
  state.cache.advance(o.committed);
  // The request's MTP record: greedy route, exact acceptance.
  MtpTelemetry& t = fn.telemetry;
  t.note_kinds(1, 1);
  if (budget >= 2 && o.drafted >= 1) {
    const std::size_t d = std::min<std::size_t>(o.drafted, 3);
    const std::size_t a = std::min(o.accepted, d);
    const std::vector<DraftSource> sources(d, DraftSource::Mtp);
    t.record_step(d, a, sources, false, 0, a);
  }
  MtpCycleTimings timings;
  timings.verify_forward_us = o.total_verify_us;
  timings.draft_us = o.draft_us;
  timings.mtp_proposer_us = o.draft_us;
  timings.verify_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.committed, UINT32_MAX));
  timings.emitted_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.emitted.size(), UINT32_MAX));
  t.record_timings(timings);

  // A cursor step counts as a decode step of its own on top of the one decode_one counted.
  if (state.decode_calls != UINT32_MAX) ++state.decode_calls;
  FlashNextMtpCounters& c = fn.counters;
  add_saturating(c.verified_steps, 1);
  if (o.accepted_any) add_saturating(c.accepted_steps, 1);
  add_saturating(c.correction_wall_us, o.verify_us);
  add_saturating(c.bonus_wall_us, o.second_verify_us);
  add_saturating(c.rejection_wall_us, o.replay_us);
  add_saturating(c.emitted_tokens, o.emitted.size());
  c.note_correction_margin(o.last_margin);
  add_saturating(fn.tokens_since_buffer_clear, o.emitted.size());
  if (model.direct_clear_cache_cadence >= 1 && fn.tokens_since_buffer_clear >= model.direct_clear_cache_cadence) {
    fn.tokens_since_buffer_clear = 0;
    mlx_sys::transforms::clear_cache();
  }
  return apply_decode_result(state, o.emitted, req.stop_tokens);
}

}  // namespace

namespace {

// A token the trunk consumed during a paused step, with its streams row when the forward gave one.
using CapturedRow = std::pair<std::uint32_t, std::optional<MlxArray>>;

// One forward of `token` through the trunk at the cache's end, advancing the cache; the last
// row's logits and the token's streams row (none when the forward produced no row).
std::pair<MlxArray, std::optional<MlxArray>> trunk_forward_capturing(const ExecutionModel& model, RequestState& state,
                                                                     std::uint32_t token) {
  const Qwen4ExpWeights& trunk = *model.flash_next_trunk;
  const std::uint32_t one[1] = {token};
  Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(trunk.binding_id, &trunk, one, state.cache,
                                                         state.cache.seq_len(), false, kQwen4ExpLogitsLast, nullptr);
  state.cache.advance(1);
  MlxArray logits = qwen4_exp_last_logits(static_cast<std::int32_t>(trunk.embedding.weight.shape()[0]), out.logits);
  std::optional<MlxArray> row;
  if (!out.streams.is_empty()) row = std::move(out.streams);
  return {std::move(logits), std::move(row)};
}

// One sampled step fed with `token`: the emitted tokens and the input token's streams row.
// The runner's capturing decodes live here rather than on MlxRunner: only the Deraz Ariz trunk
// yields a row per forward, and family code stays in its family home.
std::vector<std::uint32_t> run_single_decode_capturing(const ExecutionModel& model, RequestState& state,
                                                       std::uint32_t token, const SamplingParams& params,
                                                       std::vector<CapturedRow>& rows) {
  const std::uint64_t t0 = monotonic_ns();
  auto [logits, row] = trunk_forward_capturing(model, state, token);
  std::vector<std::uint32_t> tokens = run_single_decode_from_logits(model, state, logits, params, t0);
  if (row) mlx_sys::eval({&*row});
  rows.emplace_back(token, std::move(row));
  return tokens;
}

// One steady-state pipeline step: reads the token in flight, runs it through the trunk (keeping
// its streams row) and leaves the arg-max of that forward in flight.
std::uint32_t direct_pipeline_once_capturing(const ExecutionModel& model, RequestState& state, const MlxArray& pending,
                                             std::vector<CapturedRow>& rows) {
  const std::uint64_t t0 = monotonic_ns();
  if (pending.dtype() != mlx_sys::MlxDtype::Uint32) ZO_FATAL_TEXT("Deraz Ariz token ID must be u32");
  MlxArray id = mlx_sys::ops::contiguous(mlx_sys::ops::reshape(pending, {1}));
  mlx_sys::eval({&id});
  const std::uint64_t t_evaluated = monotonic_ns();
  const std::uint32_t token = id.first_u32_unchecked();
  const std::uint64_t t_read = monotonic_ns();
  auto [logits, row] = trunk_forward_capturing(model, state, token);
  MlxArray next = mlx_sys::ops::argmax(logits);
  const std::uint64_t t_forward = monotonic_ns();
  mlx_sys::async_eval({&next});
  const std::uint64_t t_issued = monotonic_ns();
  rows.emplace_back(token, std::move(row));
  ItemTelemetry& t = state.telemetry;
  t.add(CoreKey::DirectPipelineSteps, 1);
  t.add(CoreKey::DirectPipelineWallUs, elapsed_us(t0, monotonic_ns()));
  t.add(CoreKey::DirectPipelineForwardWallUs, elapsed_us(t_read, t_forward));
  t.add(CoreKey::DirectPipelineAsyncEvalWallUs, elapsed_us(t_forward, t_issued));
  t.add(CoreKey::DirectPipelinePendingEvalWallUs, elapsed_us(t0, t_evaluated));
  t.add(CoreKey::DirectPipelinePendingReadWallUs, elapsed_us(t_evaluated, t_read));
  state.pending_direct_token = std::move(next);
  const std::uint32_t old = state.direct_pipeline_run;
  state.direct_pipeline_run = old == UINT32_MAX ? old : old + 1;
  const std::uint32_t cadence = model.direct_clear_cache_cadence;
  if (cadence != 0 && (old == 0 || old % cadence == 0)) mlx_sys::transforms::clear_cache();
  return token;
}

// The direct pipeline's step for a paused cursor: as the plain pipeline, and every token the
// trunk consumes is kept with its streams row. `final` issues no further step.
std::uint32_t run_direct_pipeline_decode_capturing(const ExecutionModel& model, RequestState& state,
                                                   std::uint32_t token, bool final, std::vector<CapturedRow>& rows) {
  if (state.drain_pipeline_to_join && state.pending_direct_token.has_value()) final = true;
  std::optional<MlxArray> pending = std::move(state.pending_direct_token);
  state.pending_direct_token.reset();
  std::uint32_t result = 0;
  if (pending.has_value()) {
    result = final ? run_direct_pipeline_finish_pending(state, std::move(*pending))
                   : direct_pipeline_once_capturing(model, state, *pending, rows);
  } else {
    const std::uint64_t t0 = monotonic_ns();
    auto [logits, row] = trunk_forward_capturing(model, state, token);
    MlxArray started = mlx_sys::ops::argmax(logits);
    mlx_sys::async_eval({&started});
    rows.emplace_back(token, std::move(row));
    state.telemetry.add(CoreKey::DirectBootstrapSteps, 1);
    state.telemetry.add(CoreKey::DirectBootstrapWallUs, elapsed_us(t0, monotonic_ns()));
    if (final) {
      result = run_direct_pipeline_finish_pending(state, std::move(started));
    } else if (state.direct_pipeline_run != 0) {
      result = direct_pipeline_once_capturing(model, state, started, rows);
    } else {
      result = run_direct_pipeline_finish_pending(state, std::move(started));
      state.direct_pipeline_run = 1;
    }
  }
  state.last_token = result;
  return result;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> run_flash_next_mtp_paused_step(const ExecutionModel& model,
                                                                         RequestState& state, const DecodeRequest& req,
                                                                         std::uint32_t last,
                                                                         FlashNextFallbackReason reason) {
  FlashNextMtpRequestState& fn = flash_next_state(state);
  if (reason != FlashNextFallbackReason::kThinkControl && reason != FlashNextFallbackReason::kPendingDirect &&
      reason != FlashNextFallbackReason::kCursorUnavailable) {
    count_fallback(fn, reason);
    fn.drop_cursor();
    return std::nullopt;
  }
  if (fn.cursor == nullptr) {
    fn.pause_buffer.reset();
    count_fallback(fn, reason);
    return std::nullopt;
  }
  count_fallback(fn, reason);
  add_saturating(fn.counters.cursor_paused_steps, 1);
  // A step still in flight consumed its input already: its token is the result and becomes the
  // next input; nothing is kept. A thinking close settles it the same way rather than feed the
  // trunk a token it has consumed.
  if (reason != FlashNextFallbackReason::kCursorUnavailable && state.pending_direct_token.has_value()) {
    MlxArray pending = std::move(*state.pending_direct_token);
    state.pending_direct_token.reset();
    const std::uint32_t token = run_direct_pipeline_finish_pending(state, std::move(pending));
    return apply_decode_result(state, std::vector<std::uint32_t>{token}, req.stop_tokens);
  }
  // Decode directly, keeping every token the trunk consumes with its streams row: a thinking
  // close takes one sampled step, the other reasons the direct pipeline.
  std::vector<CapturedRow> rows;
  std::vector<std::uint32_t> tokens;
  if (reason == FlashNextFallbackReason::kThinkControl) {
    tokens = run_single_decode_capturing(model, state, last, req.params, rows);
  } else {
    tokens = {run_direct_pipeline_decode_capturing(model, state, last, req.final_step, rows)};
  }
  // Whatever happens to the rows, the step's tokens stand: the trunk has consumed its input.
  for (auto& [token, row] : rows) {
    if (!row.has_value()) {
      ZO_WARN(kRoadLogTarget, "Deraz Ariz paused step has no trunk stream row; dropping the cursor");
      count_fallback(fn, FlashNextFallbackReason::kComponentsUnavailable);
      fn.drop_cursor();
      break;
    }
    if (!fn.pause_buffer.has_value()) fn.pause_buffer.emplace();
    if (fn.pause_buffer->size() >= kFlashNextPauseBufferMax) {
      add_saturating(fn.counters.cursor_pause_overflows, 1);
      fn.drop_cursor();
      ZO_WARN(kRoadLogTarget, "Deraz Ariz paused catch-up buffer overflowed; dropping the cursor");
      break;
    }
    fn.pause_buffer->emplace_back(token, std::move(*row));
  }
  return apply_decode_result(state, tokens, req.stop_tokens);
}

std::optional<std::vector<std::uint32_t>> try_flash_next_mtp_decode(const ExecutionModel& model, RequestState& state,
                                                                    const DecodeRequest& req, std::uint32_t last,
                                                                    bool think_close) {
  if (model.flash_next_trunk == nullptr || model.flash_next_head == nullptr) return std::nullopt;
  FlashNextMtpRequestState& fn = flash_next_state(state);
  install_restored_cursor(state);
  const std::uint64_t budget = step_budget(model, state, req);
  std::optional<FlashNextFallbackReason> block;
  // A row that reports log-probabilities must return one per emitted token, read from that
  // token's own logits row; a cursor step emits several tokens from a verify it does not read
  // back, so such a row decodes directly (as a row that is not strictly greedy does).
  if (!strict_greedy(req) || state.report_logprobs) {
    block = FlashNextFallbackReason::kNotStrictGreedy;
  } else if (think_close) {
    block = FlashNextFallbackReason::kThinkControl;
  } else if (state.pending_direct_token.has_value()) {
    block = FlashNextFallbackReason::kPendingDirect;
  } else if (budget == 0) {
    block = FlashNextFallbackReason::kNoBudget;
  } else if (fn.pause_buffer.has_value()) {
    // The pause is over: the cursor catches up with the rows it missed, then steps.
    if (!flush_flash_next_mtp_pause(model, state)) {
      return run_flash_next_mtp_paused_step(model, state, req, last, FlashNextFallbackReason::kCursorUnavailable);
    }
    // Of the reasons to check again after the resume, a thinking close and a step in flight were
    // ruled out above and the resume changes neither: only the alignment is left to check.
    if (!cursor_aligned(state)) block = FlashNextFallbackReason::kCursorUnavailable;
  } else if (!cursor_aligned(state)) {
    block = FlashNextFallbackReason::kCursorUnavailable;
  }
  if (!block && fn.cursor != nullptr && qwen4_exp_state(state.cache) != nullptr) {
    return cursor_step(model, state, req, last, budget);
  }
  ZO_DEBUG(kRoadLogTarget,
           "Deraz Ariz MTP decode step blocked; falling back to direct decode block={} cursor_present={} "
           "trunk_state_present={}",
           block ? std::string("Some(") + fallback_reason_name(*block) + ")" : std::string("None"),
           fn.cursor != nullptr, qwen4_exp_state(state.cache) != nullptr);
  const FlashNextFallbackReason reason = block.value_or(FlashNextFallbackReason::kComponentsUnavailable);
  // A thinking close or a step in flight pauses the cursor: the direct steps keep the rows it
  // will absorb when the block is over.
  const bool temporary =
      reason == FlashNextFallbackReason::kThinkControl || reason == FlashNextFallbackReason::kPendingDirect;
  // A pause begins from an aligned cursor and goes on while its buffer exists (the paused cursor
  // is behind the trunk by the buffered rows); a cursor out of step without a buffer is dropped.
  if (temporary && !model.flash_next_sticky_fallback && (fn.pause_buffer.has_value() || cursor_aligned(state))) {
    if (!fn.pause_buffer.has_value()) fn.pause_buffer.emplace();
    return run_flash_next_mtp_paused_step(model, state, req, last, reason);
  }
  count_fallback(fn, reason);
  fn.drop_cursor();
  return std::nullopt;
}

bool flash_next_direct_fallback(const RequestState& state) { return flash_next_state(state).fallback != 0; }

std::shared_ptr<const std::vector<std::uint8_t>> flash_next_cursor_snapshot(const ExecutionModel& model,
                                                                            const RequestState& state) {
  const FlashNextMtpRequestState& fn = flash_next_state(state);
  const auto& trunk = qwen4_exp_state(state.cache);
  if (model.flash_next_head == nullptr || fn.cursor == nullptr || trunk == nullptr ||
      trunk->position != state.cache.seq_len() || !fn.cursor->aligned_with(trunk->position) ||
      (fn.pause_buffer.has_value() && !fn.pause_buffer->empty())) {
    return nullptr;
  }
  return std::make_shared<const std::vector<std::uint8_t>>(fn.cursor->prefix_payload());
}

void report_flash_next_telemetry(const ExecutionModel& model, const RequestState& state, ItemTelemetry& telemetry) {
  if (model.flash_next_head == nullptr) return;
  const FlashNextMtpRequestState& fn = flash_next_state(state);
  telemetry.family_counters = std::make_shared<const FlashNextItemCounters>(fn.counters);
  // The cursor's MTP record stands for the request's unless an MTP cycle keeps one.
  if (!state.mtp_cycle) {
    telemetry.mtp = fn.telemetry;
    telemetry.has_mtp = true;
  }
}

bool restore_flash_next_cursor(const ExecutionModel& model, RequestState& state, const MlxKVCache& cache,
                               const std::vector<std::uint8_t>* payload) {
  std::shared_ptr<Qwen4ExpDraftCursor> cursor;
  const std::shared_ptr<const Qwen4ExpState> trunk = qwen4_exp_state(cache);
  if (payload != nullptr && trunk != nullptr && model.flash_next_head != nullptr && model.flash_next_trunk != nullptr) {
    auto decoded = Qwen4ExpDraftCursor::from_prefix_snapshot(*model.flash_next_head, model.flash_next_trunk->binding_id,
                                                             trunk->position, *payload);
    if (decoded.ok()) {
      cursor = std::make_shared<Qwen4ExpDraftCursor>(std::move(decoded).value());
    } else {
      ZO_WARN("vi_vazare_rur::prefix_cache", "Deraz Ariz draft-cursor payload failed to decode error=\"{}\"",
              decoded.error());
    }
  }
  if (cursor == nullptr) return false;
  flash_next_state(state).restored_cursor = std::move(cursor);
  return true;
}

std::optional<std::uint32_t> flash_next_verifier_schedule_code(const ModelWeights& weights) {
  if (!qwen4_exp_weights(weights).trunk || !qwen4_exp_weights(weights).mtp) return std::nullopt;
  const std::optional<TargetScheduleKind> kind = qwen4_exp_weights(weights).trunk->target_schedule.kind;
  if (!kind) return 0u;
  switch (*kind) {
    case TargetScheduleKind::Canonical: return 1u;
    case TargetScheduleKind::Batched: return 2u;
    case TargetScheduleKind::Block: return 3u;
  }
  return 0u;
}

const Qwen4ExpModelWeights& qwen4_exp_weights(const ModelWeights& weights) {
  return family_weights_as<Qwen4ExpModelWeights>(weights);
}

}  // namespace zo::model
