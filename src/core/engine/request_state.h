// The request state machine: seven states, one checked transition table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zo::core {

// One byte; codes 4 and above are terminal.
enum class RequestState : std::uint8_t {
  Waiting = 0,          // submitted; not yet admitted to scheduling
  Runnable = 1,         // admitted; eligible for the next plan
  Running = 2,          // selected for execution in the current step
  BlockedOnMemory = 3,  // got no KV blocks in the last step; re-admitted at the next
  Finished = 4,         // stopped normally
  Cancelled = 5,        // stopped by a cancel
  Failed = 6,           // stopped by an error; last_error says why
};

bool is_terminal(RequestState state);
// The name as declared: "BlockedOnMemory".
std::string_view request_state_debug_name(RequestState state);
// The text of request reports: "blocked_on_memory".
std::string_view request_state_report_text(RequestState state);

// A refused pair of the transition table.
struct StateTransitionError {
  RequestState from;
  RequestState to;
  // "invalid request state transition: Finished -> Running"
  std::string message() const;
  // "InvalidTransition { from: Finished, to: Running }"
  std::string debug_string() const;
};

// Applies the transition table: Ok when `from` -> `to` is allowed (including the accepted
// self-transitions of Runnable, Running, BlockedOnMemory, Finished and Failed).
base::Result<void, StateTransitionError> check_state_transition(RequestState from, RequestState to);

}  // namespace zo::core
