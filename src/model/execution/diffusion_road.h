// The decode road of block-diffusion models: one call denoises and commits a whole block (see
// model/diffusion/diffusion_decode.h), emits its first token and queues the rest as decided
// tokens, which the following decode calls emit one per step.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/runner.h"
#include "model/diffusion/diffusion_decode.h"
#include "model/execution/decode.h"
#include "model/execution/execution_model.h"
#include "model/execution/item_telemetry.h"
#include "model/execution/request_state.h"

namespace zo::model {

// REQUIRES: model.diffusion_block is set and the state's decided-token queue is empty. Returns
// nothing when the block goes on in a later engine step (ZO_DIFFUSION_STEPS_PER_ENGINE_STEP)
// and records the schedule progress in the state.
std::vector<std::uint32_t> run_diffusion_decode(const ExecutionModel& model, RequestState& state,
                                                const DecodeRequest& req);

// After the stop pipeline forced the think-end token in place of the block token this step
// emitted (a thinking cap or answer reserve reached inside a block): brings the request's cache
// back to the emitted history. Nothing from the replaced position on stays in the cache (the
// rest of a committed block is taken back out; the emitted tokens of a block whose commit was
// skipped are committed), the think-end token's keys and values are computed there as a
// committed token, and an open block, conditioned on the old cache, is dropped. The next block
// opens right after the think-end token, as it would for a request whose prompt ends with the
// emitted history. REQUIRES: the state's generated history ends with the forced token. A cache
// that cannot be cut back (a ring without the slack) is a fatal error of the request.
void settle_diffusion_thinking_close(const ExecutionModel& model, RequestState& state);

// The schedule progress of one item: denoise steps, finished, and the phase flag (none: the
// item carries no schedule state).
struct DiffusionProgress {
  std::uint32_t steps = 0;
  bool finished = false;
  std::optional<bool> phase;
};

// Copies the progress into the item's update; an item that only advanced the schedule
// executed no token.
void apply_diffusion_progress(const DiffusionProgress& p, core::RequestExecutionUpdate& u);

// Adds one block's counters to the item's telemetry (the two minima as basis points, rounded
// half away from zero and saturated to 32 bits).
void record_diffusion_block(ItemTelemetry& t, const DiffusionBlockReport& r);

// x * 10000 as a saturated 32-bit basis-point count (0 below zero, the maximum for NaN).
std::uint64_t diffusion_basis_points(float x);

}  // namespace zo::model
