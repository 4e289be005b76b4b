/*
 * Checks the small value types around requests: route metadata, id and stop-reason texts, the
 * state transition table and the engine's error texts. The tests share no state. They compare
 * whole strings, and the texts of nested errors contain those of their parts, so a changed id or
 * state name shows up in several tests at once.
 */
#include "core/engine/route_metadata.h"

#include <gtest/gtest.h>

#include "core/engine/ids.h"
#include "core/engine/request_state.h"
#include "core/engine/stop_reason.h"

namespace zo::core {
namespace {

TEST(RouteMetadata, UpsertCollapsesRepeatsOrAppends) {
  // The first "a" takes 9 and keeps its place, the repeat at index 2 is dropped, and the list
  // shrinks from 3 entries to 2.
  std::vector<RouteDecision> d{{"a", 1}, {"b", 2}, {"a", 3}};
  upsert_route_decision(d, "a", 9);
  EXPECT_EQ(d, (std::vector<RouteDecision>{{"a", 9}, {"b", 2}}));
  upsert_route_decision(d, "c", 4);
  EXPECT_EQ(d, (std::vector<RouteDecision>{{"a", 9}, {"b", 2}, {"c", 4}}));
}

TEST(RouteMetadata, EmptinessAndEquality) {
  RouteMetadata r;
  EXPECT_TRUE(r.is_empty());
  RouteMetadata s;
  // A single present text is enough to make a route non-empty, even without decisions.
  s.kv_mode = "paged_metadata";
  EXPECT_FALSE(s.is_empty());
  EXPECT_NE(r, s);
  r.kv_mode = "paged_metadata";
  EXPECT_EQ(r, s);
}

TEST(Identifiers, DebugFormsAndStopReasonTexts) {
  EXPECT_EQ(debug_string(RequestId{7}), "RequestId(7)");
  EXPECT_EQ(debug_string(StepId{0}), "StepId(0)");
  EXPECT_EQ(stop_reason_json_text(StopReason::EosToken), "eos_token");
  EXPECT_EQ(stop_reason_json_text(StopReason::MaxOutputTokens), "max_output_tokens");
  EXPECT_EQ(stop_reason_json_text(StopReason::Cancelled), "cancelled");
  EXPECT_EQ(stop_reason_json_text(StopReason::Error), "error");
  EXPECT_EQ(stop_reason_json_text(StopReason::LoopDetected), "loop_detected");
}

TEST(RequestStateMachine, TransitionTable) {
  using S = RequestState;
  // The refused rows fix rules that are easy to loosen: a waiting or blocked request cannot skip
  // Runnable, Finished needs Running, and Waiting -> Waiting is refused although Running ->
  // Running passes.
  struct Case {
    S from, to;
    bool ok;
  } cases[] = {
      {S::Waiting, S::Runnable, true},
      {S::BlockedOnMemory, S::Runnable, true},
      {S::Running, S::Runnable, true},
      {S::Runnable, S::Running, true},
      {S::Runnable, S::BlockedOnMemory, true},
      {S::Running, S::Finished, true},
      {S::Running, S::Cancelled, true},
      {S::Waiting, S::Failed, true},
      {S::BlockedOnMemory, S::Failed, true},
      {S::Runnable, S::Cancelled, true},
      {S::Failed, S::Failed, true},
      {S::Finished, S::Finished, true},
      {S::Running, S::Running, true},
      {S::Finished, S::Running, false},
      {S::Waiting, S::Running, false},
      {S::Runnable, S::Finished, false},
      {S::Cancelled, S::Failed, false},
      {S::BlockedOnMemory, S::Running, false},
      {S::Waiting, S::Waiting, false},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the streamed names tell which pair
    // failed.
    EXPECT_EQ(check_state_transition(c.from, c.to).ok(), c.ok)
        << request_state_debug_name(c.from) << " -> " << request_state_debug_name(c.to);
  }
  auto refused = check_state_transition(S::Finished, S::Running);
  // The error() calls below need a refused result, so the test stops here if the pair was
  // accepted.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid request state transition: Finished -> Running");
  EXPECT_EQ(refused.error().debug_string(), "InvalidTransition { from: Finished, to: Running }");
  EXPECT_EQ(request_state_report_text(S::BlockedOnMemory), "blocked_on_memory");
}

}  // namespace
}  // namespace zo::core

#include "core/engine/errors.h"

namespace zo::core {
namespace {

TEST(EngineErrors, DisplayAndDebugForms) {
  const RequestManagerError unknown = RequestManagerError::unknown(RequestId{5});
  // The wrapper puts its own prefix before the inner message, and the debug form nests the same
  // way: the id inside UnknownRequest, and that inside RequestManager.
  EXPECT_EQ(EngineCoreError(unknown).message(), "request manager error: unknown request: RequestId(5)");
  EXPECT_EQ(EngineCoreError(unknown).debug_string(), "RequestManager(UnknownRequest(RequestId(5)))");
  RequestManagerError preempt = RequestManagerError::of(RequestManagerError::Kind::PreemptInvalidState, RequestId{4});
  // of() is given just the kind and the id, so the state that this kind prints is set separately.
  preempt.state = RequestState::Running;
  EXPECT_EQ(preempt.debug_string(), "PreemptInvalidState { request_id: RequestId(4), state: Running }");
  const RequestManagerError transition =
      RequestManagerError::transition(RequestId{4}, {RequestState::Finished, RequestState::Running});
  EXPECT_EQ(transition.debug_string(),
            "InvalidStateTransition { request_id: RequestId(4), source: InvalidTransition { from: Finished, to: "
            "Running } }");
  EXPECT_EQ(EngineCoreError(KvManagerError::invariant("free list underflow")).message(),
            "KV manager error: KV invariant violation: free list underflow");
  // The debug form puts quotes round the text, which the message form leaves bare.
  EXPECT_EQ(KvManagerError::invariant("free list underflow").debug_string(),
            "InvariantViolation(\"free list underflow\")");
  EXPECT_EQ(EngineCoreError::contract(StepId{4}, "runner emitted duplicate logits handle").message(),
            "runner contract violation at StepId(4): runner emitted duplicate logits handle");
  EXPECT_EQ(EngineCoreError::invalid_submission(RequestId{9}, "input_tokens must not be empty").debug_string(),
            "InvalidRequestSubmission { request_id: RequestId(9), message: \"input_tokens must not be empty\" }");
  EXPECT_EQ(EngineCoreError::step_overflow().debug_string(), "StepIdOverflow");
  EXPECT_EQ(EngineCoreError::panicked(StepId{4}, "boom").message(), "execution runner panicked at StepId(4): boom");
}

}  // namespace
}  // namespace zo::core
