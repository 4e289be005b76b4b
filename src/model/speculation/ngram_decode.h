// One decode step of a request on the n-gram road: the drafting control of ngram_control.h
// joined to the verify step of ngram_verify.h. The runner calls this for a request that may
// draft (not penalised; greedy, or sampled drafting allowed; the runner does not draft with
// MTP; ZO_NO_SPEC off) and gets the tokens the step emits, already observed into the table.
//
// Requests that the runner decodes through its pipelined greedy decode ("direct pipeline")
// hand in hooks to that pipeline; other requests leave them empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "model/speculation/ngram_control.h"
#include "model/speculation/ngram_verify.h"

namespace zo::model {

// The per-request n-gram members of the runner's request state.
struct NgramRequestState {
  NgramTable table;
  NgramControlState control;
  NgramAccelerationTelemetry telemetry;
};

struct DirectPipelineHooks {
  // Decodes one token through the pipeline (the token is not observed by the hook).
  std::function<std::uint32_t()> decode_one;
  // True while a pipelined step is in flight.
  std::function<bool()> has_pending;
  // Settles the pending step and returns its token; nullopt when none was pending.
  std::function<std::optional<std::uint32_t>()> finish_pending;
  // Drops any pending step and resets the pipeline's state.
  std::function<void()> reset;
};

struct NgramDecodeResult {
  std::vector<std::uint32_t> tokens;
  bool verified = false;             // the step verified a draft
  std::uint64_t verify_wall_us = 0;  // wall time of the verify step, for the decode timings
};

NgramDecodeResult ngram_decode_step(NgramTargetModel& model, NgramRequestState& request, const NgramModelFacts& facts,
                                    std::uint32_t last_token, const SamplerInputs& sampling,
                                    const DirectPipelineHooks* direct_pipeline);

// Settles a pending direct step before drafting: observes and returns its token; without one
// logs the invariant error and returns no tokens.
std::vector<std::uint32_t> finish_pending_direct_for_ngram_transition(NgramRequestState& request,
                                                                      const DirectPipelineHooks& direct_pipeline);

}  // namespace zo::model
