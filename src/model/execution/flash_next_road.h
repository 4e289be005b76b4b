// The Deraz Ariz MTP road of request execution: a request of a Deraz Ariz model with an attached
// draft head, decoding strictly greedily without penalties, prefills through the trunk entry
// while seeding its draft cursor with every chunk's trunk streams, then decodes by cursor steps
// (draft with the head, verify with the trunk, commit the accepted tokens). A step that cannot
// run drops the cursor (counted by reason) and the request decodes directly from then on.
//
// The per-request record is RequestState::flash_next (speculation/flash_next_state.h). Runs on
// the thread that executes the request's step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/execution/decode.h"
#include "model/execution/execution_model.h"
#include "model/execution/generation_ops.h"
#include "model/execution/request_state.h"

namespace zo::model {

// Whether a text request may decode through the cursor: the model has the trunk and an attached
// head that the session's MTP policy lets draft, and the request is greedy without penalties.
bool flash_next_mtp_eligible(const ExecutionModel& model, const SamplingParams& params, bool greedy);

// Prefills `tokens` (never empty) in chunks of `chunk` through the trunk, feeding each chunk's
// streams to the request's cursor: a new one on an empty cache; on a non-empty cache the cursor
// the request already has (or a restored one), else the request continues without one. With a
// sampler the first token is sampled from the last position and returned.
std::optional<std::uint32_t> run_flash_next_mtp_prefill(const ExecutionModel& model, RequestState& state,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t chunk,
                                                        const std::optional<SamplerInputs>& sampler);

// One decode step through the cursor, or none when the step must decode directly (the cursor
// is then dropped). `close` is whether thinking is being closed on this step.
std::optional<std::vector<std::uint32_t>> try_flash_next_mtp_decode(const ExecutionModel& model, RequestState& state,
                                                                    const DecodeRequest& req, std::uint32_t last,
                                                                    bool think_close);

}  // namespace zo::model
