/*
 * Copies a live record into its snapshot, estimates what that snapshot costs to keep, and guards
 * state changes with the transition check.
 */
#include "core/engine/request.h"

namespace zo::core {

namespace {
// Clamps a length to the largest 32-bit value, so that an oversized one does not wrap to a small
// number.
std::uint32_t len32(std::size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }
}  // namespace

std::uint64_t RequestSnapshot::size_estimate() const {
  // For example, 10 prompt tokens, 5 output tokens and 5 log-probabilities give 4 x 15 + 8 x 5 =
  // 100. The sum is formed in 64 bits.
  return 4 * (static_cast<std::uint64_t>(prompt_tokens.size()) + output_tokens.size()) +
         8 * static_cast<std::uint64_t>(output_token_logprobs.size());
}

RequestSnapshot RequestRecord::snapshot() const {
  RequestSnapshot s;
  s.request_id = request_id;
  s.sequence_no = sequence_no;
  s.model_id = model_id;
  s.state = state;
  s.prompt_tokens = prompt_tokens;
  s.output_tokens = output_tokens;
  s.output_token_logprobs = output_token_logprobs;
  s.processed_prompt_tokens = processed_prompt_tokens;
  s.max_output_tokens = max_output_tokens;
  s.prompt_len = len32(prompt_tokens.size());
  s.output_len = len32(output_tokens.size());
  s.route = route;
  s.execution_plan_ref = execution_plan_ref;
  s.last_error = last_error;
  s.cancel_requested = cancel_requested;
  s.terminal_stop_reason = terminal_stop_reason;
  s.generation_kind = generation_kind;
  s.schedule_position = schedule_position;
  s.schedule_flag = schedule_flag;
  s.schedule_phase = schedule_phase;
  // Only the presence of media is reported; the payload itself stays with the record.
  s.has_multimodal_inputs = !multimodal_inputs.is_empty();
  s.recompute_pending = recompute_pending;
  return s;
}

base::Result<void, StateTransitionError> RequestRecord::transition_to(RequestState to) {
  auto checked = check_state_transition(state, to);
  if (checked.ok()) state = to;
  return checked;
}

}  // namespace zo::core
