// Request records of the engine core and their immutable snapshots.
//
// A RequestRecord is the live state of one request, owned by the RequestManager; a
// RequestSnapshot is an owned copy of its reportable part that later changes never reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/engine/ids.h"
#include "core/engine/kv_types.h"
#include "core/engine/multimodal_inputs.h"
#include "core/engine/request_state.h"
#include "core/engine/route_metadata.h"
#include "core/engine/sampling_settings.h"
#include "core/engine/stop_reason.h"
#include "core/engine/workload_hints.h"
#include "core/generation_kind.h"

namespace zo::core {

struct RequestSnapshot {
  RequestId request_id;
  SequenceNo sequence_no;
  ModelId model_id;
  RequestState state = RequestState::Waiting;
  std::vector<std::uint32_t> prompt_tokens;
  std::vector<std::uint32_t> output_tokens;
  std::vector<std::optional<float>> output_token_logprobs;
  std::uint32_t processed_prompt_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  std::uint32_t prompt_len = 0;
  std::uint32_t output_len = 0;
  RouteMetadata route;
  std::optional<std::string> execution_plan_ref;
  std::optional<std::string> last_error;
  bool cancel_requested = false;
  std::optional<StopReason> terminal_stop_reason;
  GenerationKind generation_kind = GenerationKind::Autoregressive;
  std::uint32_t schedule_position = 0;
  bool schedule_flag = false;
  std::uint8_t schedule_phase = 0;
  bool has_multimodal_inputs = false;
  // Preempted after it generated tokens: its KV was freed, and its next decode item computes
  // the prompt and every output token again before it decodes on.
  bool recompute_pending = false;

  // Estimated retained size: 4 x (prompt + output tokens) + 8 x log-probability entries.
  std::uint64_t size_estimate() const;
};

struct RequestRecord {
  RequestId request_id;
  SequenceNo sequence_no;
  ModelId model_id;
  RequestState state = RequestState::Waiting;
  std::vector<std::uint32_t> prompt_tokens;   // never empty
  std::uint32_t processed_prompt_tokens = 0;  // never above the prompt length
  std::vector<std::uint32_t> output_tokens;
  std::vector<std::optional<float>> output_token_logprobs;  // one per output token
  std::uint32_t max_output_tokens = 0;                      // above 0
  SamplingSettings sampling;
  RequestWorkloadHints workload_hints;
  RequestMultimodalInputs multimodal_inputs;
  GenerationKind generation_kind = GenerationKind::Autoregressive;
  RouteMetadata route;
  std::optional<std::string> execution_plan_ref;
  BlockTable block_table;  // copy of the KV manager's table, refreshed after each change
  std::uint32_t memory_blocked_steps = 0;
  bool recompute_pending = false;  // see RequestSnapshot::recompute_pending
  bool cancel_requested = false;
  std::optional<StopReason> terminal_stop_reason;
  std::optional<std::string> last_error;
  std::uint32_t schedule_position = 0;  // block-diffusion schedule state
  bool schedule_flag = false;
  std::uint8_t schedule_phase = 0;
  // The runner's last reported generator state. A request preempted for recompute loses its
  // runner-side state; without this a seeded request would draw different tokens afterwards.
  std::optional<std::uint64_t> sampler_state;

  RequestSnapshot snapshot() const;
  // The checked transition: changes `state` or leaves the record unchanged on refusal.
  base::Result<void, StateTransitionError> transition_to(RequestState to);
};

}  // namespace zo::core
