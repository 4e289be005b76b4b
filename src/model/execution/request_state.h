// The runner's per-request state and the registry that keeps it between engine steps.
//
// A RequestState holds everything a request needs that the engine core's record does not: its
// KV cache, the in-flight step of the direct decode pipeline, token histories, the sampler's
// generator and scratch buffers, thinking bookkeeping, speculation flags and the per-item
// telemetry. The registry maps request ids to states behind a mutex; item execution takes a
// state out for the duration of an item (no lock is held while the model runs) and puts it back
// only when the request goes on, so the registry holds states of unfinished requests only.
//
//   auto state = registry.take(id);                 // nullopt: the request has none yet
//   ... run the item ...
//   registry.insert(id, std::move(*state));         // replaces any state inserted meanwhile
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "core/engine/ids.h"
#include "mlx_sys/array.h"
#include "model/diffusion/diffusion_workspace.h"
#include "model/execution/family_request_state.h"
#include "model/execution/item_telemetry.h"
#include "model/kv/kv_cache.h"
#include "model/sampling/sampling_params.h"
#include "model/speculation/ngram_control.h"
#include "model/speculation/ngram_table.h"

namespace zo::model {

struct MtpCycleState;

struct RequestState {
  explicit RequestState(MlxKVCache target_cache, SamplingRng sampling_rng)
      : cache(std::move(target_cache)), rng(sampling_rng) {}
  RequestState(RequestState&&) noexcept = default;
  RequestState& operator=(RequestState&&) noexcept = default;

  MlxKVCache cache;  // the target model's KV cache

  // Direct decode pipeline: the lazily computed next token of the step in flight (its K/V is
  // already in `cache` and counted in its length) and the steps since the last reset.
  std::optional<MlxArray> pending_direct_token;
  std::uint32_t direct_pipeline_run = 0;
  // Set by the batched session stage when the request could join the session but has a step in
  // flight: its next pipeline step reads that token and issues nothing, so the request joins
  // the step after with its KV settled. Cleared by the item run that consumes it.
  bool drain_pipeline_to_join = false;

  std::vector<std::uint32_t> prompt_prefix_tokens;  // prompt tokens committed into `cache`
  std::vector<std::uint32_t> generated_tokens;      // every token emitted so far
  std::optional<std::uint32_t> last_token;          // the next decode step's input
  std::deque<std::uint32_t> decided_tokens;         // decided tokens emitted one per step
  std::optional<std::uint32_t> held_first_token;    // left by a complete prefix restore
  // The held first token's log-probability: known when the warm-up of a claimed prompt sampled
  // it for a request that reports them, never for a token a snapshot stored.
  std::optional<float> held_first_logprob;
  // Models with recurrent (linear-attention) state: a clone of `cache` taken by the prefill on
  // the prompt's last block boundary, which the prefix store keeps as that prefix's snapshot
  // (the recurrent state cannot be cut back to the boundary afterwards).
  std::optional<MlxKVCache> pending_boundary_snapshot;
  std::uint64_t prefill_compute_us = 0;  // prefill compute time so far (prefix-cache value)
  // The text prefill's wall time of the request's earlier prefill items; a snapshot store
  // values the prompt at this plus the current item's time so far.
  std::uint64_t prefill_wall_us = 0;

  SamplingRng rng;
  SamplingBuffers buffers;

  // Thinking bookkeeping.
  bool inside_thinking = false;
  std::uint32_t think_token_count = 0;
  bool soft_close_thinking = false;

  // Log-probabilities, for requests that report them: set per item from the request context;
  // the single-token samplers append one value (or none when unknown) per token they sample.
  bool report_logprobs = false;
  std::vector<std::optional<float>> step_logprobs;

  // N-gram drafting: the prompt-lookup table, its control state and counters.
  NgramTable ngram_table;
  NgramControlState ngram;
  NgramAccelerationTelemetry ngram_telemetry;

  // Speculation state: the MTP cycle's head cache, pending draft and counters (created by the
  // first MTP cycle), and the flag that ends MTP for the request.
  std::shared_ptr<MtpCycleState> mtp_cycle;
  // The prompt's last post-norm hidden rows [1, n, hidden] and the token that follows each (the
  // last is the first output token), kept by the prefill for the head cache's warm-up.
  std::optional<MlxArray> mtp_history_hidden;
  std::vector<std::uint32_t> mtp_history_tokens;
  bool mtp_off = false;
  // The record of the family road the request decodes through (its draft cursor and counters),
  // made by that road; null until then.
  std::unique_ptr<FamilyRequestState> family;
  bool mtp_batch_suspended = false;
  bool speculation_disabled = false;
  std::uint8_t speculation_disable_reason = 0;
  std::uint32_t prompt_class = 0;

  // Rotating sliding-window decision made by the first prefill item.
  std::optional<bool> rotating_sliding;
  std::uint64_t rotating_slack = 0;

  bool direct_pipeline_started = false;
  std::uint32_t decode_calls = 0;

  // Block diffusion: the open block between engine steps, the vocabulary embedding table of
  // self-conditioning, and the schedule progress copied into each item's update (denoise
  // steps, finished, and the optional phase flag reset after each item).
  std::optional<DiffusionBlockWorkspace> diffusion_workspace;
  std::optional<MlxArray> diffusion_vocab_table;
  std::uint32_t diffusion_progress_steps = 0;
  bool diffusion_progress_finished = false;
  std::optional<bool> diffusion_progress_phase;
  // The cache position of the block token emitted last (a committed block holds its tokens
  // beyond it until the queue above has emitted them).
  std::uint64_t diffusion_emitted_position = 0;

  // Per-item telemetry; copied into the item's result and reset by item execution.
  ItemTelemetry telemetry;
};

// Drops the direct pipeline's step in flight and resets the pipeline. The step had already
// appended the K/V of the token it consumed; that position is taken back out of the cache so
// the next step can feed a token there again.
void drop_pending_direct(RequestState& state);

// The penalty history, oldest first: the last tokens of prompt_prefix_tokens + `tokens` +
// generated_tokens within the window the penalties look at; empty when neither the repetition
// penalty (positive, finite, not exactly 1.0) nor the no-repeat n-gram ban is active. Reads
// only the penalty and n-gram members of `params`.
std::vector<std::uint32_t> repetition_history(const RequestState& state, std::span<const std::uint32_t> tokens,
                                              const SamplingParams& params);

class RequestStateRegistry {
 public:
  // Removes the request's state and hands it over; nullopt when it has none.
  std::optional<RequestState> take(core::RequestId id);
  // Removes the request's state and drops it under the lock, all but its in-flight direct token,
  // which it hands back (nullopt when the request had no state or no such token).
  std::optional<mlx_sys::MlxArray> drop_keeping_pending(core::RequestId id);
  // Inserts the state, dropping any state already present for the id.
  void insert(core::RequestId id, RequestState state);
  // Runs `fn` on the request's state under the lock; false when the request has none.
  bool with_state(core::RequestId id, const std::function<void(RequestState&)>& fn);
  // Runs `fn` on every state under the lock.
  void for_each(const std::function<void(core::RequestId, const RequestState&)>& fn) const;
  bool contains(core::RequestId id) const;
  std::size_t size() const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<core::RequestId, RequestState> states_ ZO_GUARDED_BY(mu_);
};

}  // namespace zo::model
