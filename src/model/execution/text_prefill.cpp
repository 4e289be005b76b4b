#include "model/execution/text_prefill.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/saturating.h"
#include "mlx_sys/stream.h"
#include "model/execution/generation_ops.h"
#include "model/execution/generation_state.h"
#include "model/execution/prefix_restore.h"
#include "model/execution/prefix_store.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/hooks/family_hooks.h"

namespace zo::model {

namespace {

std::uint64_t chunk_for(const ExecutionModel& model, std::uint64_t cached, std::uint64_t remaining) {
  const std::uint64_t base =
      std::max<std::uint64_t>(1, cached > 0 ? model.warm_prefill_chunk : model.cold_prefill_chunk);
  return std::max<std::uint64_t>(
      1, fastpath::scale_prefill_chunk_for_remaining_in_family(base, remaining, model.traits_ignoring_case()));
}

void record_chunk(RequestState& state, std::uint64_t chunk, bool warm) {
  state.telemetry.at(CoreKey::PrefillChunkSelected) = std::min<std::uint64_t>(chunk, UINT32_MAX);
  state.telemetry.at(CoreKey::PrefillChunkMode) = warm ? 1 : 0;
}

// A staged prefill is adopted only into an empty cache and only for exactly the work tokens.
bool staged_fits(const StagedBatchedPrefill* staged, std::uint64_t cached, std::span<const std::uint32_t> work) {
  if (staged == nullptr || cached != 0) return false;
  return std::equal(work.begin(), work.end(), staged->prompt_tokens.begin(), staged->prompt_tokens.end());
}

// The running state of one text prefill.
struct TextPrefillRun {
  // The whole prompt computed again from an empty cache, when the runner holds no state for
  // the claimed prefix or has nothing left to compute but no first token.
  std::optional<std::vector<std::uint32_t>> recompute;
  // The claimed prompt tokens after a restored chunk-aligned head, then the slice, when the
  // restore stopped short of the claim.
  std::vector<std::uint32_t> gap_and_slice;
  std::vector<std::uint32_t> history;  // the repetition history the sampler sees
  std::uint64_t chunk = 0;
  std::optional<float> logprob;
  std::optional<std::uint32_t> first;
};

// A draft-head prefill's result: the first token for the run, the rows and tokens the head's
// draft history starts from for the request.
void take_prefill_history(RequestState& state, TextPrefillRun& run, MtpPrefillHistory history) {
  run.first = history.first_token;
  state.mtp_history_hidden = std::move(history.hidden_states);
  state.mtp_history_tokens = std::move(history.history_tokens);
}

// The request's preceding prompt tokens (up to the slice start) followed by the slice.
std::vector<std::uint32_t> preceding_and_slice(const core::ExecutionItem& item) {
  return std::vector<std::uint32_t>(
      item.context_tokens.begin(),
      item.context_tokens.begin() + std::min<std::size_t>(item.context_tokens.size(), item.position_start));
}

// The whole prompt to compute again when a restore that should have warmed the cache left it
// empty: the item's preceding prompt tokens followed by the slice, for a prefill whose cache
// holds nothing (`cached` 0) after a restore of `warmup_tokens` (non-zero) with preceding
// tokens; else none.
std::optional<std::vector<std::uint32_t>> full_prefill_recompute_tokens_for_warmup_fallback(
    const core::ExecutionItem& item, std::span<const std::uint32_t> slice, std::uint64_t warmup_tokens,
    std::uint64_t cached) {
  if (item.mode != core::ExecutionMode::Prefill || cached != 0 || warmup_tokens == 0) return std::nullopt;
  std::vector<std::uint32_t> all = preceding_and_slice(item);
  if (all.empty()) return std::nullopt;
  all.insert(all.end(), slice.begin(), slice.end());
  return all;
}

// Work tokens: the claimed prefix with the slice when the runner holds no state for the prefix
// (the cache restarts empty), else the part of the slice the cache does not cover. A restore
// that stopped short of the slice start (a chunk-aligned head of the claimed prefix) leaves the
// claimed tokens between its end and the slice start uncovered: they are computed first, with
// the slice after them. The slice alone would be written at the cache's end, at positions that
// are not its own, and the claimed tokens would be missing from the cache: every later token
// would attend to a wrong context.
std::span<const std::uint32_t> select_prefill_work(RequestState& state, const TextPrefillRequest& req,
                                                   std::uint64_t cached, TextPrefillRun& run) {
  const core::ExecutionItem& item = req.item;
  const std::span<const std::uint32_t> slice(item.input_tokens);
  if (auto all = full_prefill_recompute_tokens_for_warmup_fallback(item, slice, req.restore_warmup_tokens, cached)) {
    run.recompute = std::move(*all);
    state.cache.reset();
    state.prompt_prefix_tokens.clear();
    state.held_first_token.reset();
    return *run.recompute;
  }
  if (cached > 0 && cached < item.position_start && item.context_tokens.size() >= item.position_start) {
    run.gap_and_slice.assign(item.context_tokens.begin() + static_cast<std::ptrdiff_t>(cached),
                             item.context_tokens.begin() + static_cast<std::ptrdiff_t>(item.position_start));
    run.gap_and_slice.insert(run.gap_and_slice.end(), slice.begin(), slice.end());
    return run.gap_and_slice;
  }
  const std::uint64_t skip = cached > item.position_start ? cached - item.position_start : 0;
  return skip >= slice.size() ? std::span<const std::uint32_t>{} : slice.subspan(skip);
}

// Block-aligned head: recurrent state cannot be cut back to a block boundary later, so a
// prompt that ends past its last boundary is computed up to the boundary first and the cache
// is kept there for the prefix store. Returns the work tokens left.
std::span<const std::uint32_t> prefill_block_aligned_head(const ExecutionModel& model, RequestState& state,
                                                          const TextPrefillRequest& req,
                                                          std::span<const std::uint32_t> work, std::uint64_t chunk) {
  state.pending_boundary_snapshot.reset();
  const std::uint64_t block = req.prefix_block_size;
  if (!model.linear_attention || model.prefix_caches == nullptr || !model.prefix_caches->dense_enabled() ||
      block == 0 || work.empty()) {
    return work;
  }
  const std::uint64_t at = state.cache.seq_len();
  const std::uint64_t total = at + work.size();
  const std::uint64_t rest = total % block;
  if (rest == 0 || total - rest <= at) return work;
  const std::span<const std::uint32_t> aligned = work.first(static_cast<std::size_t>(total - rest - at));
  state.held_first_token.reset();
  if (const families::RequestHooks* road =
          families::family_modules_or_none(model.family_modules).cursor_road(model, req.params, req.greedy)) {
    (void)road->cursor_prefill(model, state, aligned, chunk, std::nullopt);
  } else {
    chunked_prefill_cache_only(model, aligned, state.cache, chunk, 1, false);
  }
  state.pending_boundary_snapshot = state.cache.clone();
  return work.subspan(aligned.size());
}

// Runs the work tokens into the cache; on the prompt's last chunk also samples the first token.
void compute_prefill_work(const ExecutionModel& model, RequestState& state, const TextPrefillRequest& req,
                          std::span<const std::uint32_t> work, std::uint64_t cached, bool sample,
                          const SamplerInputs& sampler, TextPrefillRun& run) {
  // A first token held by a restore belongs to a prompt that ended where the restore did.
  state.held_first_token.reset();
  // A model whose draft head starts from the prompt's rows (or whose cursor absorbs them) takes
  // its own prefill even when a padded prefill staged the prompt.
  const families::RequestHooks* cursor =
      families::family_modules_or_none(model.family_modules).cursor_road(model, req.params, req.greedy);
  const bool own_prefill = cursor != nullptr || model.mtp_history_forward || model.nextn_history_forward;
  if (sample && !own_prefill && staged_fits(req.staged, cached, work)) {
    // The prompt ran in this step's padded forward: its keys and values become the cache
    // and the first token comes from its last-position logits.
    const StagedBatchedPrefill& staged = *req.staged;
    for (std::size_t layer = 0; layer < staged.layer_kv.size(); ++layer) {
      state.cache.set_layer_kv_logical(layer, staged.layer_kv[layer].first, staged.layer_kv[layer].second,
                                       staged.prompt_len);
    }
    eval_kv_refs(state.cache);
    run.first = sample_token_from_prefill_logits(staged.last_logits, sampler);
    mlx_sys::transforms::clear_cache();
  } else if (const families::RequestHooks* road = cursor) {
    // The prompt runs through the trunk while the draft cursor absorbs its streams.
    run.first = road->cursor_prefill(model, state, work, run.chunk,
                                     sample ? std::optional<SamplerInputs>(sampler) : std::nullopt);
    if (sample && !run.first.has_value()) throw std::runtime_error("Deraz Ariz MTP prefill produced no token");
    if (!sample) state.telemetry.add(CoreKey::PrefillCacheOnlyContinuations, 1);
  } else if (sample && model.mtp_history_forward) {
    // The draft head's cache is warmed from the prompt's last rows when generation starts.
    take_prefill_history(
        state, run,
        chunked_prefill_with_mtp_history_and_sampling_buffers(model, work, state.cache, run.chunk, sampler));
  } else if (sample && model.nextn_history_forward) {
    take_prefill_history(state, run, chunked_prefill_with_nextn_history(model, work, state.cache, run.chunk, sampler));
  } else if (sample) {
    run.first = chunked_prefill_with_sampling_buffers(model, work, state.cache, run.chunk, sampler);
  } else if (req.replayed_first_token && req.completes_prompt && model.mtp_history_forward) {
    chunked_prefill_with_mtp_history_replayed(model, work, state.cache, run.chunk, sampler, *req.replayed_first_token,
                                              state.mtp_history_hidden, state.mtp_history_tokens);
  } else if (req.replayed_first_token && req.completes_prompt) {
    chunked_prefill_as_sampled(model, work, state.cache, run.chunk, req.params, state.report_logprobs);
  } else {
    chunked_prefill_cache_only(model, work, state.cache, run.chunk, req.greedy ? 1 : 0, true);
    state.telemetry.add(CoreKey::PrefillCacheOnlyContinuations, 1);
  }
}

// Nothing left to compute on the prompt's last chunk: the first token a restore held, else the
// prompt computed again from an empty cache. The preceding prompt tokens go in with the slice:
// the slice alone in an empty cache would sit at positions from 0 instead of its own and the
// prompt before it would be gone, so the first token would be drawn for another prompt.
void first_token_without_work(const ExecutionModel& model, RequestState& state, const TextPrefillRequest& req,
                              TextPrefillRun& run) {
  if (state.held_first_token.has_value()) {
    run.first = *state.held_first_token;
    run.logprob = std::exchange(state.held_first_logprob, std::nullopt);
    state.held_first_token.reset();
    return;
  }
  const core::ExecutionItem& item = req.item;
  std::vector<std::uint32_t> all = preceding_and_slice(item);
  if (all.size() != item.position_start) all.clear();
  all.insert(all.end(), item.input_tokens.begin(), item.input_tokens.end());
  run.recompute = std::move(all);
  state.cache.reset();
  state.prompt_prefix_tokens.clear();
  run.chunk = chunk_for(model, 0, run.recompute->size());
  record_chunk(state, run.chunk, false);
  run.history = repetition_history(state, *run.recompute, req.params);
  std::optional<float>* logprob_out = state.report_logprobs ? &run.logprob : nullptr;
  const SamplerInputs again{req.params, run.history, state.rng, state.buffers, logprob_out};
  if (const families::RequestHooks* road =
          families::family_modules_or_none(model.family_modules).cursor_road(model, req.params, req.greedy)) {
    // The emptied cache restarts the draft cursor, which absorbs the prompt's streams again.
    run.first = road->cursor_prefill(model, state, *run.recompute, run.chunk, again);
    if (!run.first.has_value()) throw std::runtime_error("Deraz Ariz MTP recompute prefill produced no token");
    return;
  }
  if (model.mtp_history_forward) {
    take_prefill_history(
        state, run,
        chunked_prefill_with_mtp_history_and_sampling_buffers(model, *run.recompute, state.cache, run.chunk, again));
  } else if (model.nextn_history_forward) {
    take_prefill_history(state, run,
                         chunked_prefill_with_nextn_history(model, *run.recompute, state.cache, run.chunk, again));
  } else {
    run.first = chunked_prefill_with_sampling_buffers(model, *run.recompute, state.cache, run.chunk, again);
  }
}

// Prompt-prefix snapshots of the computed prompt, with the first token when it may be reused;
// the store's telemetry joins the item's.
void store_prefill_snapshots(const ExecutionModel& model, RequestState& state, const TextPrefillRequest& req,
                             const std::optional<std::uint32_t>& first, std::uint64_t road_start) {
  const std::uint64_t store_start = monotonic_ns();
  PrefixStoreRequest store;
  store.model_id = req.prefix_model_id;
  store.block_size = req.prefix_block_size;
  if (first.has_value() && stored_first_token_usable(req.context, req.params)) store.first_token = first;
  // The prompt is worth what computing it took: the request's whole prefill wall time so far,
  // this item's included.
  store.prefill_us =
      std::min<std::uint64_t>(base::sat_add(state.prefill_wall_us, elapsed_us(road_start, store_start)), UINT32_MAX);
  store.completes_prompt = req.completes_prompt;
  if (state.pending_boundary_snapshot.has_value()) store.boundary_checkpoint = &*state.pending_boundary_snapshot;
  state.telemetry.prefix_cache.merge_from(store_prompt_prefix_snapshots(model, state, store));
  state.telemetry.add(CoreKey::PrefillPrefixCacheWallUs, elapsed_us(store_start, monotonic_ns()));
}

// Prepares the request's decode from its first token; returns the time it took.
std::uint64_t start_decode_after_prefill(const ExecutionModel& model, RequestState& state,
                                         const TextPrefillRequest& req, std::uint32_t first) {
  const std::uint64_t t0 = monotonic_ns();
  const std::uint32_t max_out = req.context != nullptr ? req.context->max_output_tokens : 1;
  initialize_generation_state(
      model, state, GenerationStart{max_out, first, req.greedy, req.params, req.think_token_cap, req.answer_reserve});
  return elapsed_us(t0, monotonic_ns());
}

}  // namespace

void extend_prompt_prefix_tokens(RequestState& state, const core::ExecutionItem& item) {
  auto& recorded = state.prompt_prefix_tokens;
  const std::size_t start = item.position_start;
  if (recorded.size() >= start) {
    recorded.resize(start);
  } else {
    recorded = item.context_tokens;
    if (recorded.size() > start) recorded.resize(start);
  }
  recorded.insert(recorded.end(), item.input_tokens.begin(), item.input_tokens.end());
}

std::optional<std::uint32_t> run_text_prefill(const ExecutionModel& model, RequestState& state,
                                              const TextPrefillRequest& req) {
  const std::uint64_t road_start = monotonic_ns();
  const std::uint64_t cached = state.cache.seq_len();
  TextPrefillRun run;
  std::span<const std::uint32_t> work = select_prefill_work(state, req, cached, run);
  const std::uint64_t work_tokens = work.size();

  // History, cold-start cache clear, chunk length.
  run.history = repetition_history(state, work, req.params);
  if (state.cache.seq_len() == 0 && !fastpath::skip_cold_prefill_cache_clear_enabled())
    mlx_sys::transforms::clear_cache();
  run.chunk = chunk_for(model, state.cache.seq_len(), work.size());
  record_chunk(state, run.chunk, state.cache.seq_len() > 0);

  // Compute.
  const std::uint64_t compute_start = monotonic_ns();
  work = prefill_block_aligned_head(model, state, req, work, run.chunk);
  std::optional<float>* logprob_out = state.report_logprobs ? &run.logprob : nullptr;
  const SamplerInputs sampler{req.params, run.history, state.rng, state.buffers, logprob_out};
  const bool sample = req.completes_prompt && req.yields_token;
  if (!work.empty()) {
    compute_prefill_work(model, state, req, work, cached, sample, sampler, run);
  } else if (sample) {
    first_token_without_work(model, state, req, run);
  }
  const std::uint64_t compute_end = monotonic_ns();
  if (run.first.has_value() && state.report_logprobs) state.step_logprobs.push_back(run.logprob);

  // Recorded prompt tokens and their snapshots.
  if (run.recompute.has_value()) {
    state.prompt_prefix_tokens = *run.recompute;
  } else {
    extend_prompt_prefix_tokens(state, req.item);
  }
  state.prefill_compute_us = base::sat_add(state.prefill_compute_us, elapsed_us(compute_start, compute_end));
  if (req.prefix_store) store_prefill_snapshots(model, state, req, run.first, road_start);
  state.pending_boundary_snapshot.reset();

  // Decode preparation and counters.
  const std::uint64_t init_us = run.first.has_value() ? start_decode_after_prefill(model, state, req, *run.first) : 0;
  // A prompt that yields no token (block diffusion) still opens its thinking section here: the
  // blocks' tokens count against the request's think-token cap from the first one.
  if (req.completes_prompt && !req.yields_token) state.inside_thinking = prompt_leaves_thinking(model, state);
  ItemTelemetry& t = state.telemetry;
  t.add(CoreKey::PrefillSteps, 1);
  const std::uint32_t road_us = elapsed_us(road_start, monotonic_ns());
  state.prefill_wall_us = base::sat_add(state.prefill_wall_us, std::uint64_t{road_us});
  t.add(CoreKey::PrefillWallUs, road_us);
  t.add(CoreKey::PrefillForwardWallUs, elapsed_us(compute_start, compute_end));
  t.add(CoreKey::PrefillGenerationStateWallUs, init_us);
  // One evaluation barrier per prefill item, and the chunks after the first that a prompt of
  // this many tokens takes at the warm chunk length.
  t.add(CoreKey::PrefillEvalBarriers, 1);
  if (work_tokens != 0) {
    t.add(CoreKey::PrefillDrainAsyncEvals, (work_tokens - 1) / std::max<std::uint64_t>(1, model.warm_prefill_chunk));
  }
  return run.first;
}

}  // namespace zo::model
