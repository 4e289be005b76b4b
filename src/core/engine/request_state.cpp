/*
 * Decides which request state may follow which and gives the states their names.
 * check_state_transition asks one table and, on a refusal, returns both states; the error builds
 * its text from them when asked. Nothing is stored here, so a caller updates the record itself
 * after an Ok.
 */
#include "core/engine/request_state.h"

namespace zo::core {

bool is_terminal(RequestState state) {
  return state == RequestState::Finished || state == RequestState::Cancelled || state == RequestState::Failed;
}

std::string_view request_state_debug_name(RequestState state) {
  switch (state) {
    case RequestState::Waiting: return "Waiting";
    case RequestState::Runnable: return "Runnable";
    case RequestState::Running: return "Running";
    case RequestState::BlockedOnMemory: return "BlockedOnMemory";
    case RequestState::Finished: return "Finished";
    case RequestState::Cancelled: return "Cancelled";
    case RequestState::Failed: return "Failed";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "Failed";
}

std::string_view request_state_report_text(RequestState state) {
  switch (state) {
    case RequestState::Waiting: return "waiting";
    case RequestState::Runnable: return "runnable";
    case RequestState::Running: return "running";
    case RequestState::BlockedOnMemory: return "blocked_on_memory";
    case RequestState::Finished: return "finished";
    case RequestState::Cancelled: return "cancelled";
    case RequestState::Failed: return "failed";
  }
  return "failed";
}

std::string StateTransitionError::message() const {
  return "invalid request state transition: " + std::string(request_state_debug_name(from)) + " -> " +
         std::string(request_state_debug_name(to));
}

std::string StateTransitionError::debug_string() const {
  return "InvalidTransition { from: " + std::string(request_state_debug_name(from)) +
         ", to: " + std::string(request_state_debug_name(to)) + " }";
}

namespace {

bool allowed(RequestState from, RequestState to) {
  using S = RequestState;
  // Same-state pairs are settled first, because the rows below would refuse them: Failed -> Failed
  // passes here though Failed is terminal.
  if (from == to) {
    // Waiting -> Waiting and Cancelled -> Cancelled are never asked for; they stay refused.
    return from != S::Waiting && from != S::Cancelled;
  }
  switch (to) {
    case S::Runnable: return from == S::Waiting || from == S::BlockedOnMemory || from == S::Running;
    case S::Running:
    // Both are reached from Runnable alone, so a waiting or blocked request must become Runnable
    // first.
    case S::BlockedOnMemory: return from == S::Runnable;
    case S::Finished: return from == S::Running;
    case S::Cancelled:
      return from == S::Running || from == S::Waiting || from == S::Runnable || from == S::BlockedOnMemory;
    // The four live states pass, the same ones as for Cancelled.
    case S::Failed: return !is_terminal(from);
    case S::Waiting: return false;
  }
  return false;
}

}  // namespace

base::Result<void, StateTransitionError> check_state_transition(RequestState from, RequestState to) {
  if (allowed(from, to)) return {};
  return base::err(StateTransitionError{from, to});
}

}  // namespace zo::core
