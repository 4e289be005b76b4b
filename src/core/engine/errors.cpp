/*
 * Builds the engine's error records and renders each one in two forms: a sentence for people and a
 * structured form that names the kind and its fields. The kind decides which other fields are
 * read, so whoever fills a record must set the fields that belong to its kind. An EngineCoreError
 * either carries its own id and text or wraps a lower-level error, and then both forms delegate to
 * the wrapped error and put a prefix or wrapper around the result. The message and debug switches
 * list the same kinds, so a new kind needs a case in both.
 */
#include "core/engine/errors.h"

#include "base/text.h"

namespace zo::core {

// The two request kinds print only request_id and the other two print only text; the unused field
// is ignored.
std::string KvManagerError::message() const {
  switch (kind) {
    case Kind::InvalidConfig: return "invalid KV manager config: " + text;
    case Kind::DuplicateRequest: return "duplicate KV registration: " + zo::core::debug_string(request_id);
    case Kind::UnknownRequest: return "unknown KV request: " + zo::core::debug_string(request_id);
    case Kind::InvariantViolation: return "KV invariant violation: " + text;
  }
  // Reached only when kind holds a value outside the enumerators. With no default label in the
  // switch, compilers can warn about an enumerator that has no case.
  return text;
}

// Free text goes through base::debug_quote here, while message() inserts it raw.
std::string KvManagerError::debug_string() const {
  switch (kind) {
    case Kind::InvalidConfig: return "InvalidConfig(" + base::debug_quote(text) + ")";
    case Kind::DuplicateRequest: return "DuplicateRequest(" + zo::core::debug_string(request_id) + ")";
    case Kind::UnknownRequest: return "UnknownRequest(" + zo::core::debug_string(request_id) + ")";
    case Kind::InvariantViolation: return "InvariantViolation(" + base::debug_quote(text) + ")";
  }
  return text;
}

// Every case prints the id, so it is rendered once up front. Kinds with nothing else to show use
// the short form, as in DuplicatePlanRequest(RequestId(4)); those with more detail use braces and
// field names.
std::string RequestManagerError::debug_string() const {
  const std::string id = zo::core::debug_string(request_id);
  switch (kind) {
    case Kind::DuplicateRequest: return "DuplicateRequest(" + id + ")";
    case Kind::UnknownRequest: return "UnknownRequest(" + id + ")";
    case Kind::DuplicatePlanRequest: return "DuplicatePlanRequest(" + id + ")";
    case Kind::DuplicateRunnerUpdate: return "DuplicateRunnerUpdate(" + id + ")";
    case Kind::DuplicateSampledToken: return "DuplicateSampledToken(" + id + ")";
    case Kind::ProgressInvariantViolation:
      return "ProgressInvariantViolation { request_id: " + id + ", message: " + base::debug_quote(text) + " }";
    case Kind::InvalidStateTransition:
      // The refused transition is nested in its own debug form, whereas message() nests its
      // sentence form.
      return "InvalidStateTransition { request_id: " + id + ", source: " + source.debug_string() + " }";
    case Kind::PreemptDecodeStage: return "PreemptDecodeStage(" + id + ")";
    case Kind::PreemptInvalidState:
      return "PreemptInvalidState { request_id: " + id + ", state: " + std::string(request_state_debug_name(state)) +
             " }";
  }
  return text;
}

std::string EngineCoreError::debug_string() const {
  switch (kind) {
    case Kind::InvalidRequestSubmission:
      return "InvalidRequestSubmission { request_id: " + zo::core::debug_string(request_id) +
             ", message: " + base::debug_quote(text) + " }";
    // Dereferences the optional without a test, so this kind requires request_manager to be
    // engaged. The wrapping constructor sets both together; the same holds for kv_manager in the
    // next case.
    case Kind::RequestManager: return "RequestManager(" + request_manager->debug_string() + ")";
    case Kind::KvManager: return "KvManager(" + kv_manager->debug_string() + ")";
    case Kind::RunnerContractViolation:
      return "RunnerContractViolation { step_id: " + zo::core::debug_string(step_id) +
             ", message: " + base::debug_quote(text) + " }";
    case Kind::StepIdOverflow: return "StepIdOverflow";
    case Kind::RunnerPanicked:
      return "RunnerPanicked { step_id: " + zo::core::debug_string(step_id) + ", message: " + base::debug_quote(text) +
             " }";
  }
  return text;
}

std::string RequestManagerError::message() const {
  const std::string id = zo::core::debug_string(request_id);
  switch (kind) {
    case Kind::DuplicateRequest: return "duplicate request registration: " + id;
    case Kind::UnknownRequest: return "unknown request: " + id;
    case Kind::DuplicatePlanRequest: return "request appears multiple times in schedule plan: " + id;
    case Kind::DuplicateRunnerUpdate: return "request appears multiple times in runner output: " + id;
    case Kind::DuplicateSampledToken: return "request appears multiple times in sampled token set: " + id;
    case Kind::ProgressInvariantViolation: return "request " + id + " violated progress invariant: " + text;
    case Kind::InvalidStateTransition: return "request " + id + " failed transition: " + source.message();
    case Kind::PreemptDecodeStage:
      return "request " + id + " cannot be preempted for recompute while decode tokens have been generated";
    case Kind::PreemptInvalidState:
      return "request " + id + " cannot be preempted from state " + std::string(request_state_debug_name(state));
  }
  return text;
}

// Not explicit, so code that yields an EngineCoreError can hand over a RequestManagerError
// directly. Kind and payload are set in one step, which is what the rendering functions rely on.
EngineCoreError::EngineCoreError(RequestManagerError e) : kind(Kind::RequestManager), request_manager(std::move(e)) {}

EngineCoreError::EngineCoreError(KvManagerError e) : kind(Kind::KvManager), kv_manager(std::move(e)) {}

// Starts from a default record, whose kind is StepIdOverflow, so the kind has to be overwritten
// along with the fields.
EngineCoreError EngineCoreError::invalid_submission(RequestId id, std::string text) {
  EngineCoreError e;
  e.kind = Kind::InvalidRequestSubmission;
  e.request_id = id;
  e.text = std::move(text);
  return e;
}

// Identifies the failure by step, not by request; request_id keeps its default and is not printed
// for this kind.
EngineCoreError EngineCoreError::contract(StepId step, std::string text) {
  EngineCoreError e;
  e.kind = Kind::RunnerContractViolation;
  e.step_id = step;
  e.text = std::move(text);
  return e;
}

EngineCoreError EngineCoreError::panicked(StepId step, std::string text) {
  EngineCoreError e;
  e.kind = Kind::RunnerPanicked;
  e.step_id = step;
  e.text = std::move(text);
  return e;
}

// Relies on the default kind being StepIdOverflow. Changing that initializer in the struct would
// change what this returns.
EngineCoreError EngineCoreError::step_overflow() { return EngineCoreError(); }

// Prefixes add up through the layers: an unknown request 5 in the KV manager reads "KV manager
// error: unknown KV request: RequestId(5)".
std::string EngineCoreError::message() const {
  switch (kind) {
    case Kind::InvalidRequestSubmission:
      return "invalid request submission " + zo::core::debug_string(request_id) + ": " + text;
    case Kind::RequestManager: return "request manager error: " + request_manager->message();
    case Kind::KvManager: return "KV manager error: " + kv_manager->message();
    case Kind::RunnerContractViolation:
      return "runner contract violation at " + zo::core::debug_string(step_id) + ": " + text;
    case Kind::StepIdOverflow: return "step ID counter overflowed";
    case Kind::RunnerPanicked: return "execution runner panicked at " + zo::core::debug_string(step_id) + ": " + text;
  }
  return text;
}

}  // namespace zo::core
