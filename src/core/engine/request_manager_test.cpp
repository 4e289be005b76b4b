/*
 * Exercises RequestManager through its public calls and reads the outcome back from records,
 * snapshots and error texts. Small builders make records, runner updates and sampled tokens that
 * refer to each other by id. A record is inserted directly in the state a test needs, not walked
 * there, before a step, clean-up, preemption or transition is applied. Error messages are compared
 * in full, so rewording one means changing it here too.
 */
#include "core/engine/request_manager.h"

#include <gtest/gtest.h>

#include "core/engine/engine_test_support.h"

namespace zo::core {
namespace {

// The id doubles as the sequence number, so admission order and id order agree. Progress and
// output fields keep their defaults until a test sets them.
RequestRecord record(std::uint64_t id, std::uint32_t prompt_len, std::uint32_t max_output,
                     RequestState state = RequestState::Running) {
  RequestRecord r;
  r.request_id = RequestId{id};
  r.sequence_no = SequenceNo{id};
  r.model_id = "m";
  r.state = state;
  r.prompt_tokens = testing::tokens(prompt_len);
  r.max_output_tokens = max_output;
  return r;
}

RequestExecutionUpdate update(std::uint64_t id, std::uint32_t executed) {
  RequestExecutionUpdate u;
  u.request_id = RequestId{id};
  u.tokens_executed = executed;
  return u;
}

// The third field is the same for every token, as no test here reads it back.
SampledToken token(std::uint64_t id, std::uint32_t t, std::optional<StopReason> stop = std::nullopt) {
  return SampledToken{RequestId{id}, t, 0.5f, stop};
}

TEST(RequestManager, SnapshotSizeAndFreshRecord) {
  RequestRecord r = record(1, 10, 8, RequestState::Waiting);
  r.output_tokens = {1, 2, 3, 4, 5};
  r.output_token_logprobs.assign(5, 0.0f);
  // 10 prompt tokens at 4 bytes, 5 output tokens at 4 and 5 logprobs at 8 make 40 + 20 + 40 = 100;
  // the model id adds nothing.
  EXPECT_EQ(r.snapshot().size_estimate(), 100u);
  RequestSnapshot fresh = record(2, 4, 8, RequestState::Waiting).snapshot();
  EXPECT_EQ(fresh.prompt_len, 4u);
  EXPECT_EQ(fresh.output_len, 0u);
  EXPECT_TRUE(fresh.route.is_empty());
  EXPECT_FALSE(fresh.has_multimodal_inputs);
  EXPECT_FALSE(fresh.terminal_stop_reason.has_value());
}

// Each case gets a fresh manager holding request 1 with a 10-token prompt: processed 0 means
// prefill, 10 means the prompt is done. The expected state is checked after failed calls too,
// since work done before the error stays: in the duplicate case the first update has already
// returned the request to Runnable when the second is refused.
TEST(RequestManager, ApplyRules) {
  struct Case {
    const char* name;
    std::uint32_t processed, outputs, max_output;
    std::vector<RequestExecutionUpdate> updates;
    std::vector<SampledToken> sampled;
    std::vector<RequestId> sampleable;
    std::string error;  // empty: success
    RequestState state;
    std::optional<StopReason> stop;
    std::uint32_t first_tokens;
  };
  auto u1 = [](std::uint32_t n) { return std::vector<RequestExecutionUpdate>{update(1, n)}; };
  const std::vector<RequestId> one{RequestId{1}};
  RequestExecutionUpdate errored = update(1, 0);
  errored.error = "device lost";
  // Executing 6 of 10 prompt tokens leads back to Runnable, while 11 is refused. With 3 outputs
  // and a limit of 4, one more token finishes the request, but two would make 5 and fail the call.
  // The EOS case expects a first-token count of 1 because there was no output before; the limit
  // case expects 0.
  const Case cases[] = {
      {"prefill chunk", 0, 0, 4, u1(6), {}, {}, "", RequestState::Runnable, std::nullopt, 0},
      {"prefill past prompt",
       0,
       0,
       4,
       u1(11),
       {},
       {},
       "runner advanced prompt past available prompt tokens",
       RequestState::Running,
       std::nullopt,
       0},
      {"sample before prompt end",
       0,
       0,
       4,
       u1(6),
       {token(1, 5)},
       one,
       "prefill request may only sample when the scheduled step completes the prompt",
       RequestState::Running,
       std::nullopt,
       0},
      {"eos first token",
       10,
       0,
       4,
       u1(1),
       {token(1, 5, StopReason::EosToken)},
       one,
       "",
       RequestState::Finished,
       StopReason::EosToken,
       1},
      {"reaches limit",
       10,
       3,
       4,
       u1(1),
       {token(1, 5)},
       one,
       "",
       RequestState::Finished,
       StopReason::MaxOutputTokens,
       0},
      {"exceeds limit",
       10,
       3,
       4,
       u1(1),
       {token(1, 5), token(1, 6)},
       one,
       "sampled output exceeded max_output_tokens",
       RequestState::Running,
       std::nullopt,
       0},
      {"missing token",
       10,
       0,
       4,
       u1(1),
       {},
       one,
       "sampleable update missing sampled token",
       RequestState::Running,
       std::nullopt,
       0},
      {"token without logits",
       10,
       0,
       4,
       u1(0),
       {token(1, 5)},
       {},
       "sampled token was provided for a request without runner logits",
       RequestState::Runnable,
       std::nullopt,
       0},
      {"runner error", 10, 0, 4, {errored}, {}, {}, "", RequestState::Failed, std::nullopt, 0},
      {"sampler error",
       10,
       0,
       4,
       u1(1),
       {token(1, 0, StopReason::Error)},
       one,
       "",
       RequestState::Failed,
       std::nullopt,
       0},
      {"duplicate update",
       10,
       0,
       4,
       {update(1, 1), update(1, 1)},
       {token(1, 5)},
       one,
       "request appears multiple times in runner output: RequestId(1)",
       RequestState::Runnable,
       std::nullopt,
       0},
      {"unknown",
       10,
       0,
       4,
       {update(9, 1)},
       {},
       {},
       "unknown request: RequestId(9)",
       RequestState::Running,
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    RequestManager rm(0);
    RequestRecord r = record(1, 10, c.max_output);
    r.processed_prompt_tokens = c.processed;
    r.output_tokens.assign(c.outputs, 9);
    r.output_token_logprobs.assign(c.outputs, std::nullopt);
    rm.insert(r);
    auto result = rm.apply_execution_results(c.updates, c.sampled, c.sampleable);
    if (c.error.empty()) {
      // ASSERT is needed because the next line dereferences the result. On failure it leaves the
      // whole test, so later cases do not run.
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, c.first_tokens) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      // Progress violations put the request id before their detail, so the table holds the detail
      // alone; other kinds are compared whole.
      const std::string prefix = result.error().kind == RequestManagerError::Kind::ProgressInvariantViolation
                                     ? "request RequestId(1) violated progress invariant: "
                                     : "";
      EXPECT_EQ(result.error().message(), prefix + c.error) << c.name;
    }
    // Read after failures as well, to pin the state that a refused step leaves behind.
    const RequestRecord* after = rm.find(RequestId{1});
    EXPECT_EQ(after->state, c.state) << c.name;
    EXPECT_EQ(after->terminal_stop_reason, c.stop) << c.name;
  }
}

TEST(RequestManager, RunnerErrorTextAndCancelledRequests) {
  RequestManager rm(0);
  rm.insert(record(1, 4, 4));
  RequestRecord cancelled = record(2, 4, 4);
  // The whole 4-token prompt counts as processed, so request 2 is past prefill and may sample in
  // this step.
  cancelled.processed_prompt_tokens = 4;
  cancelled.cancel_requested = true;
  rm.insert(cancelled);
  RequestExecutionUpdate failed = update(1, 0);
  failed.error = "device lost";
  // A runner error fails its own request alone: the call still succeeds and request 2 is handled
  // in the same step.
  auto r = rm.apply_execution_results({failed, update(2, 1)}, {token(2, 5, StopReason::EosToken)}, {RequestId{2}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rm.find(RequestId{1})->last_error, "device lost");
  EXPECT_EQ(rm.find(RequestId{1})->terminal_stop_reason, std::nullopt);
  EXPECT_EQ(rm.find(RequestId{2})->state, RequestState::Cancelled);  // the cancel wins over the EOS
  EXPECT_EQ(rm.find(RequestId{2})->terminal_stop_reason, StopReason::Cancelled);
}

TEST(RequestManager, RetentionLimits) {
  RequestManager rm(0);
  // One more than the default limit of 1024, so the last clean-up evicts id 1. Each snapshot is 2
  // tokens x 4 bytes, so the byte limit is far off and the count decides.
  for (std::uint64_t id = 1; id <= 1025; ++id) {
    rm.insert(record(id, 2, 1, RequestState::Finished));
    ASSERT_TRUE(rm.mark_cleanup_complete(RequestId{id}).ok());
  }
  EXPECT_FALSE(rm.snapshot(RequestId{1}).has_value());
  EXPECT_TRUE(rm.snapshot(RequestId{2}).has_value());
  EXPECT_EQ(rm.retained_count(), 1024u);
  EXPECT_EQ(rm.terminal_snapshot_bytes(), 1024u * 8);

  EXPECT_EQ(RetentionLimits{}.max_bytes, 33554432u);
  // A snapshot larger than the byte limit stays until the next clean-up evicts it (the limit
  // is scaled down here: 4 x 9 prompt tokens = 36 bytes against 32).
  RequestManager big(0, RetentionLimits{1024, 32});
  big.insert(record(1, 9, 1, RequestState::Finished));
  ASSERT_TRUE(big.mark_cleanup_complete(RequestId{1}).ok());
  EXPECT_TRUE(big.snapshot(RequestId{1}).has_value());
  big.insert(record(2, 2, 1, RequestState::Finished));
  // The total reaches 36 + 8 = 44 against 32, so the oldest snapshot goes and 8 bytes remain.
  ASSERT_TRUE(big.mark_cleanup_complete(RequestId{2}).ok());
  EXPECT_FALSE(big.snapshot(RequestId{1}).has_value());
  EXPECT_EQ(big.terminal_snapshot_bytes(), 8u);

  RequestManager live(0);
  live.insert(record(1, 2, 1, RequestState::Running));
  auto refused = live.mark_cleanup_complete(RequestId{1});
  EXPECT_EQ(refused.error().message(),
            "request RequestId(1) violated progress invariant: cannot mark cleanup complete for non-terminal request");
  EXPECT_TRUE(live.contains_live(RequestId{1}));
}

TEST(RequestManager, PreemptionAndTransitions) {
  // A non-zero cache group shows that the reset block table takes the manager's group id.
  RequestManager rm(3);
  RequestRecord r = record(1, 8, 4, RequestState::BlockedOnMemory);
  r.processed_prompt_tokens = 4;
  r.block_table.block_ids = {1};
  rm.insert(r);
  auto lost = rm.preempt_for_recompute(RequestId{1});
  ASSERT_TRUE(lost.ok());
  // The loss is the 4 processed tokens, not the prompt length of 8.
  EXPECT_EQ(*lost, 4u);
  EXPECT_EQ(rm.find(RequestId{1})->state, RequestState::Runnable);
  EXPECT_EQ(rm.find(RequestId{1})->block_table, BlockTable::empty(3));

  RequestRecord decoding = record(2, 8, 4, RequestState::Runnable);
  // One output token is enough to refuse this path; preempt_generated_for_recompute takes such
  // requests.
  decoding.output_tokens = {1};
  rm.insert(decoding);
  EXPECT_EQ(rm.preempt_for_recompute(RequestId{2}).error().message(),
            "request RequestId(2) cannot be preempted for recompute while decode tokens have been generated");
  rm.insert(record(3, 8, 4, RequestState::Running));
  EXPECT_EQ(rm.preempt_for_recompute(RequestId{3}).error().message(),
            "request RequestId(3) cannot be preempted from state Running");

  rm.insert(record(4, 8, 4, RequestState::Finished));
  // The text after the request id is the one StateTransitionError builds.
  EXPECT_EQ(rm.transition(RequestId{4}, RequestState::Running).error().message(),
            "request RequestId(4) failed transition: invalid request state transition: Finished -> Running");
}

}  // namespace
}  // namespace zo::core
