// The Deraz Ariz MTP road of request execution: a request of a Deraz Ariz model with an attached
// draft head, decoding strictly greedily without penalties, prefills through the trunk entry
// while seeding its draft cursor with every chunk's trunk streams, then decodes by cursor steps
// (draft with the head, verify with the trunk, commit the accepted tokens). A thinking close
// pauses the cursor while the request decodes directly; any other step that cannot run drops
// the cursor (counted by reason) and the request decodes directly from then on.
//
// The per-request record is the request state's family record (flash_next_state,
// families/qwen4_exp/mtp_request_state.h). Runs on the thread that executes the request's step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "model/execution/decode.h"
#include "model/execution/execution_model.h"
#include "model/execution/generation_ops.h"
#include "model/execution/request_state.h"
#include "model/families/qwen4_exp/mtp_request_state.h"

namespace zo::model {

// Whether a text request may decode through the cursor: the model has the trunk and an attached
// head that the session's MTP policy lets draft, and the request is strictly greedy: the greedy
// flag, top-k 0, top-p 1 (or not a finite value above 0), and no penalties.
bool flash_next_mtp_eligible(const ExecutionModel& model, const SamplingParams& params, bool greedy);

// Where the prefill chunk that starts at `start` of an n-token prompt ends: chunks of `chunk`
// tokens (at least 1), none reaching past the prompt's last token, which runs as a chunk of its
// own (n = 5, chunk 2: [0, 2), [2, 4), [4, 5)).
std::size_t prefill_chunk_end(std::size_t start, std::size_t n, std::uint64_t chunk);

// Prefills `tokens` in chunks through the trunk (prefill_chunk_end), feeding each chunk's
// streams to the request's cursor: a new one on an empty cache; on a non-empty cache the cursor
// the request already has (or a restored one), else the request continues without one. With a
// sampler (used for greedy requests only) the first token is the arg-max of the last prompt
// token's logits, evaluated with the cache. Afterwards the buffer cache is cleared, except for
// models with per-layer inputs; an empty prompt runs and clears nothing and returns none.
std::optional<std::uint32_t> run_flash_next_mtp_prefill(const ExecutionModel& model, RequestState& state,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t chunk,
                                                        const std::optional<SamplerInputs>& sampler);

// One decode step of a Deraz Ariz request, or none when decode_one decodes it by its other
// roads. An aligned cursor steps; a thinking close (`think_close`) or a pipeline step in flight
// pauses it when it is aligned or a pause is under way (its buffer exists): such steps decode
// directly here and keep each input token with its trunk streams row, and the first step after
// the pause feeds them all to the cursor in one call before it steps again. Every other block,
// and a cursor out of step with no pause under way, drops the cursor (counted by reason).
std::optional<std::vector<std::uint32_t>> try_flash_next_mtp_decode(const ExecutionModel& model, RequestState& state,
                                                                    const DecodeRequest& req, std::uint32_t last,
                                                                    bool think_close);

// True once the road fell back for good for the request (its fallback flag is set).
bool flash_next_direct_fallback(const RequestState& state);

// One direct decode step fed with `last` while the cursor is paused for `reason` (think control,
// pending direct, or cursor unavailable; any other reason drops the cursor and returns none): a
// step in flight is settled (its token is the result, nothing is kept); otherwise a thinking
// close takes one sampled step and the other reasons a direct-pipeline step, and every token the
// trunk consumed goes to the pause buffer with its streams row (a full buffer, or a token without
// a row, drops the cursor; the step's tokens stand). None when the request has no cursor.
std::optional<std::vector<std::uint32_t>> run_flash_next_mtp_paused_step(const ExecutionModel& model,
                                                                         RequestState& state, const DecodeRequest& req,
                                                                         std::uint32_t last,
                                                                         FlashNextFallbackReason reason);

// With the draft head loaded: the request's counters (and, without an MTP cycle, the cursor's
// MTP record) for the item's telemetry.
void report_flash_next_telemetry(const ExecutionModel& model, const RequestState& state, ItemTelemetry& telemetry);

// A request restored from a prefix snapshot takes the cursor stored beside it (`payload`, may
// be null), decoded and aligned with the restored trunk state of `cache`; the cursor waits in
// the request state for the prefill or decode step that installs it. False when none decodes.
bool restore_flash_next_cursor(const ExecutionModel& model, RequestState& state, const MlxKVCache& cache,
                               const std::vector<std::uint8_t>* payload);

// The "ZOMC" payload of the request's draft cursor while it sits one position behind the trunk
// at the cache's end with nothing paused; null otherwise.
std::shared_ptr<const std::vector<std::uint8_t>> flash_next_cursor_snapshot(const ExecutionModel& model,
                                                                            const RequestState& state);

}  // namespace zo::model
