// Errors of the request manager and of the engine core. Each error's display form is its
// message, which callers pass on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/ids.h"
#include "core/engine/kv_types.h"
#include "core/engine/request_state.h"

namespace zo::core {

struct RequestManagerError {
  enum class Kind : std::uint8_t {
    DuplicateRequest,
    UnknownRequest,
    DuplicatePlanRequest,
    DuplicateRunnerUpdate,
    DuplicateSampledToken,
    ProgressInvariantViolation,
    InvalidStateTransition,
    PreemptDecodeStage,
    PreemptInvalidState,
  };
  Kind kind = Kind::UnknownRequest;
  RequestId request_id;
  std::string text;                            // ProgressInvariantViolation
  StateTransitionError source{};               // InvalidStateTransition
  RequestState state = RequestState::Waiting;  // PreemptInvalidState

  static RequestManagerError of(Kind kind, RequestId id) { return {kind, id, {}, {}, {}}; }
  static RequestManagerError unknown(RequestId id) { return of(Kind::UnknownRequest, id); }
  static RequestManagerError progress(RequestId id, std::string text) {
    return {Kind::ProgressInvariantViolation, id, std::move(text), {}, {}};
  }
  static RequestManagerError transition(RequestId id, StateTransitionError e) {
    return {Kind::InvalidStateTransition, id, {}, e, {}};
  }

  // "unknown request: RequestId(4)", "request RequestId(4) failed transition: ...", ...
  std::string message() const;
  // "UnknownRequest(RequestId(4))", "PreemptInvalidState { request_id: RequestId(4), state: Running }"
  std::string debug_string() const;
};

struct EngineCoreError {
  enum class Kind : std::uint8_t {
    InvalidRequestSubmission,
    RequestManager,
    KvManager,
    RunnerContractViolation,
    StepIdOverflow,
    RunnerPanicked,
  };
  Kind kind = Kind::StepIdOverflow;
  RequestId request_id;  // InvalidRequestSubmission
  StepId step_id;        // RunnerContractViolation, RunnerPanicked
  std::string text;      // InvalidRequestSubmission, RunnerContractViolation, RunnerPanicked
  std::optional<RequestManagerError> request_manager;
  std::optional<KvManagerError> kv_manager;

  EngineCoreError() = default;
  EngineCoreError(RequestManagerError e);  // NOLINT: wraps as RequestManager(...)
  EngineCoreError(KvManagerError e);       // NOLINT: wraps as KvManager(...)
  static EngineCoreError invalid_submission(RequestId id, std::string text);
  static EngineCoreError contract(StepId step, std::string text);
  static EngineCoreError panicked(StepId step, std::string text);
  static EngineCoreError step_overflow();

  // "request manager error: unknown request: RequestId(5)", "step ID counter overflowed", ...
  std::string message() const;
  // "RequestManager(UnknownRequest(RequestId(5)))", "StepIdOverflow", ...
  std::string debug_string() const;
};

}  // namespace zo::core
