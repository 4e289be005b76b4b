/*
 * Runs a request's prefill and decode steps through a draft cursor that works beside the trunk
 * model, and hands the request back to direct decoding when the cursor cannot be used. Prefill
 * creates, restores or keeps the cursor in the request's state and feeds it the trunk's output
 * chunk by chunk. Each decode call then needs that cursor, checks that the step may be drafted,
 * and publishes the new trunk state and tokens once the step has succeeded. A nullopt from decode
 * means that no token was produced here. Saturating counters in the same state record what
 * happened.
 */
#include "model/execution/flash_next_road.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/log.h"
#include "mlx_sys/stream.h"
#include "model/execution/stop_pipeline.h"
#include "model/qwen4_exp/draft_cursor.h"
#include "model/qwen4_exp/trunk_forward.h"

namespace zo::model {
namespace {

constexpr const char* kFnLog = "zo_mlx::flash_next";

// Sums in 64 bits and clamps, so a full counter stays at its maximum instead of wrapping:
// 4294967290 plus 10 gives 4294967295.
void fn_add(std::uint32_t& counter, std::uint64_t n) {
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{counter} + n, UINT32_MAX));
}

void fn_fallback(FlashNextMtpRequestState& fn, FlashNextFallbackReason reason) {
  fn.fallback = 1;
  fn_add(fn.counters.direct_fallback_steps, 1);
  fn_add(fn.counters.fallback_reasons[static_cast<std::size_t>(reason)], 1);
}

// The cursor sits one position behind the trunk state, which sits at the cache's end.
bool fn_step_aligned(const RequestState& state) {
  const auto& trunk = state.cache.qwen4_exp_state();
  // The null tests come first because the later terms dereference both pointers; decode also
  // relies on this check before it dereferences the trunk state.
  return state.flash_next.cursor != nullptr && trunk != nullptr && !state.speculation_disabled && !state.mtp_off &&
         state.cache.position_offset() == 0 && state.cache.mrope_position_delta() == 0 &&
         trunk->position == state.cache.seq_len() && state.flash_next.cursor->aligned_with(trunk->position);
}

// A top_p that is NaN, infinite, zero or negative counts as no filter, just like 1.0; 0.9 makes
// the request ineligible for drafting even when it is greedy.
bool fn_strict_greedy(const DecodeRequest& req) {
  const float p = req.params.top_p;
  return req.greedy && req.params.top_k == 0 && (p == 1.0f || !(std::isfinite(p) && p > 0.0f));
}

}  // namespace

// Both penalties make the choice depend on token history beyond the plain arg-max. top_k and top_p
// are not tested here but at each decode step, by fn_strict_greedy.
bool flash_next_mtp_eligible(const ExecutionModel& model, const SamplingParams& params, bool greedy) {
  return model.flash_next_trunk != nullptr && model.flash_next_head != nullptr && greedy &&
         !params.repetition_penalty_active() && params.no_repeat_ngram_size == 0;
}

// REQUIRES: the model has both the trunk and the head, which are dereferenced unchecked.
std::optional<std::uint32_t> run_flash_next_mtp_prefill(const ExecutionModel& model, RequestState& state,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t chunk,
                                                        const std::optional<SamplerInputs>& sampler) {
  FlashNextMtpRequestState& fn = state.flash_next;
  const Qwen4ExpWeights& trunk = *model.flash_next_trunk;
  const Qwen4ExpMtpWeights& head = *model.flash_next_head;
  std::shared_ptr<Qwen4ExpDraftCursor> restored = std::move(fn.restored_cursor);
  fn.restored_cursor.reset();
  // An empty cache starts a new history, so an old or restored cursor is discarded even if
  // present.
  if (state.cache.seq_len() == 0) {
    fn.drop_cursor();
    fn.cursor = std::make_shared<Qwen4ExpDraftCursor>(Qwen4ExpDraftCursor::create(head, trunk.binding_id));
    fn_add(fn.counters.cursor_initialized, 1);
  } else if (fn.cursor == nullptr && restored != nullptr) {
    fn.cursor = std::move(restored);
    fn_add(fn.counters.cursor_restored, 1);
  } else if (fn.cursor == nullptr) {
    // Earlier tokens are cached but no cursor has seen them, so this prefill runs the trunk alone
    // and later decode calls return nullopt.
    fn_add(fn.counters.resumed_without_cursor, 1);
  }
  const bool had_cursor = fn.cursor != nullptr;
  mlx_sys::MlxArray last;
  // A chunk of 0 becomes 1, since a zero step would loop forever. Ten tokens with a chunk of 4 run
  // as 4, 4 and 2.
  const std::uint64_t step = std::max<std::uint64_t>(1, chunk);
  for (std::size_t start = 0; start < tokens.size(); start += step) {
    const std::span<const std::uint32_t> part =
        tokens.subspan(start, std::min<std::size_t>(step, tokens.size() - start));
    Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(trunk.binding_id, &trunk, part, state.cache,
                                                           state.cache.seq_len(), false, kQwen4ExpLogitsAll, nullptr);
    state.cache.advance(part.size());
    if (fn.cursor != nullptr) {
      if (auto absorbed = fn.cursor->absorb(head, part, out.streams); !absorbed.ok()) {
        ZO_WARN(kFnLog, "Deraz Ariz MTP prefill fell back to primary decode error={}", absorbed.error());
        // Losing the cursor costs only drafting: the remaining chunks still fill the trunk's
        // cache.
        fn.drop_cursor();
      }
    }
    if (start + part.size() == tokens.size()) {
      last = qwen4_exp_last_logits(static_cast<std::int32_t>(trunk.embedding.weight.shape()[0]), out.logits);
    }
  }
  if (had_cursor && fn.cursor == nullptr) fn_add(fn.counters.prefill_absorb_failures, 1);
  // Without a sampler the call just fills the cache.
  if (!sampler.has_value()) return std::nullopt;
  const std::uint32_t first = sample_token_from_prefill_logits(last, *sampler);
  mlx_sys::transforms::clear_cache();
  return first;
}

std::optional<std::vector<std::uint32_t>> try_flash_next_mtp_decode(const ExecutionModel& model, RequestState& state,
                                                                    const DecodeRequest& req, std::uint32_t last,
                                                                    bool think_close) {
  if (model.flash_next_trunk == nullptr || model.flash_next_head == nullptr) return std::nullopt;
  FlashNextMtpRequestState& fn = state.flash_next;
  // A cursor a prefix restore left is installed only when it is aligned with the trunk.
  if (std::shared_ptr<Qwen4ExpDraftCursor> restored = std::move(fn.restored_cursor)) {
    fn.restored_cursor.reset();
    const auto& trunk = state.cache.qwen4_exp_state();
    if (fn.cursor == nullptr) {
      if (trunk != nullptr && restored->aligned_with(trunk->position)) {
        fn.cursor = std::move(restored);
        fn.tokens_since_buffer_clear = 0;
        fn_add(fn.counters.cursor_restored, 1);
      } else {
        fn_add(fn.counters.resumed_without_cursor, 1);
        ZO_WARN(kFnLog, "Deraz Ariz restored draft cursor lost alignment before install; resuming without a cursor");
      }
    }
  }
  if (fn.cursor == nullptr) return std::nullopt;
  // A request with no stated remaining output gets 0 and is therefore blocked below as having no
  // budget.
  const std::uint64_t budget = req.remaining_output.value_or(0);
  std::optional<FlashNextFallbackReason> block;
  // Rows that report log-probabilities take them from one logits row per token.
  if (!fn_strict_greedy(req) || state.report_logprobs) {
    // The first matching reason wins, so a blocked step counts under exactly one reason.
    block = FlashNextFallbackReason::kNotStrictGreedy;
  } else if (think_close) {
    block = FlashNextFallbackReason::kThinkControl;
  } else if (state.pending_direct_token.has_value()) {
    block = FlashNextFallbackReason::kPendingDirect;
  } else if (budget == 0) {
    block = FlashNextFallbackReason::kNoBudget;
  } else if (!fn_step_aligned(state)) {
    block = FlashNextFallbackReason::kCursorUnavailable;
  }
  if (block) {
    // The pause buffer is not kept: every block drops the cursor and the request decodes
    // directly from here on.
    ZO_DEBUG(kFnLog, "Deraz Ariz MTP decode step blocked; falling back to direct decode block=Some({})",
             static_cast<int>(*block));
    fn_fallback(fn, *block);
    fn.drop_cursor();
    return std::nullopt;
  }
  const Qwen4ExpWeights& trunk = *model.flash_next_trunk;
  auto outcome =
      fn.cursor->step(trunk, *model.flash_next_head, *state.cache.qwen4_exp_state(), trunk.binding_id, last,
                      static_cast<std::size_t>(std::min<std::uint64_t>(budget, UINT32_MAX)), req.stop_tokens);
  if (!outcome.ok()) {
    ZO_WARN(kFnLog, "Deraz Ariz MTP step failed before publishing state; decoding direct error={}", outcome.error());
    fn_add(fn.counters.step_errors, 1);
    fn_fallback(fn, FlashNextFallbackReason::kStepError);
    fn.drop_cursor();
    return std::nullopt;
  }
  Qwen4ExpDraftStepOutcome& o = *outcome;
  // State and length must move together, because the next step's alignment check compares the
  // trunk position with the cache's sequence length.
  state.cache.set_qwen4_exp_state(std::make_shared<Qwen4ExpState>(std::move(o.trunk_state)), {});
  state.cache.advance(o.committed);
  FlashNextMtpCounters& c = fn.counters;
  fn_add(c.verified_steps, 1);
  if (o.accepted_any) fn_add(c.accepted_steps, 1);
  fn_add(c.correction_wall_us, o.verify_us);
  fn_add(c.bonus_wall_us, o.second_verify_us);
  fn_add(c.rejection_wall_us, o.replay_us);
  fn_add(c.emitted_tokens, o.emitted.size());
  const double milli = static_cast<double>(o.last_margin) * 1000.0;
  if (!std::isnan(milli)) {
    // Clamped before the cast, which is undefined for out-of-range values: a margin of 0.25 gives
    // 250, a negative one 0.
    const std::uint32_t m = milli <= 0 ? 0 : milli >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(milli);
    // The first verified step replaces the stored value instead of being compared with it.
    c.min_correction_margin_milli = c.verified_steps == 1 ? m : std::min(c.min_correction_margin_milli, m);
  }
  fn_add(fn.tokens_since_buffer_clear, o.emitted.size());
  // One step may emit several tokens and jump past the cadence, hence >=. With a cadence of 4 and
  // 3 tokens a step, the count reaches 6, clears and restarts at 0; a cadence of 0 turns clearing
  // off.
  if (model.direct_clear_cache_cadence >= 1 && fn.tokens_since_buffer_clear >= model.direct_clear_cache_cadence) {
    fn.tokens_since_buffer_clear = 0;
    mlx_sys::transforms::clear_cache();
  }
  for (std::uint32_t t : o.emitted) state.ngram_table.observe(t, false);
  return apply_decode_result(state, o.emitted, req.stop_tokens);
}

}  // namespace zo::model
