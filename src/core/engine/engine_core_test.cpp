/*
 * Drives EngineCore through submit(), step() and cancel() on small KV pools, then checks the step
 * outcome, the request snapshots and the block counts against figures worked out by hand. With the
 * default runner and sampler each output is the previous token plus one, so expected sequences
 * follow from the prompt. Tests that need other behaviour replace core.runner or core.sampler; a
 * ScriptedRunner script receives an already filled RunnerOutput and alters it inside step(). The
 * usual order is submit, one step for the prompt, then one step per decode, so a replacement meant
 * for decoding is installed after the prompt's step. Failures are checked both in the result of
 * step() and in the request's last_error.
 */
#include "core/engine/engine_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/env.h"

#include "core/engine/engine_test_support.h"

namespace zo::core {
namespace {

using testing::decision;
using testing::ScriptedRunner;
using testing::submission;
using testing::tokens;

// Reports an unknown id as a failure naming that id, then returns a default snapshot so the caller
// can go on without touching an empty optional. It uses EXPECT because the fatal ASSERT macros
// cannot be used in a function that returns a value.
RequestSnapshot snap(const EngineCore& core, std::uint64_t id) {
  auto s = core.request_manager.snapshot(RequestId{id});
  EXPECT_TRUE(s.has_value()) << id;
  return s.value_or(RequestSnapshot{});
}

// Turns the KV manager's own audit into a non-fatal failure carrying the audit's text. Tests call
// it after single steps inside their loops, so broken block accounting shows at the step that
// caused it and not at the end of the run.
void expect_kv_consistent(const EngineCore& core) {
  auto audit = core.kv_manager.audit();
  EXPECT_TRUE(audit.ok()) << (audit.ok() ? "" : audit.error());
}

// An idle step is a success, not an error: there is no batch and no runner output, and the pool
// keeps its 100 free blocks. It still uses up a step ID, so the first step is 0 and the next is 1.
TEST(EngineCore, FreshCoreStepsEmpty) {
  EngineCore core({16, 100, 0});
  auto out = core.step(512, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->step_id, StepId{0});
  EXPECT_FALSE(out->runner_output.has_value());
  EXPECT_FALSE(out->plan.execution_batch.has_value());
  EXPECT_EQ(out->scheduled_requests, 0u);
  EXPECT_EQ(out->kv_usage_blocks, 0u);
  EXPECT_EQ(out->kv.free_blocks, 100u);
  EXPECT_EQ(core.step(512, false)->step_id, StepId{1});
}

// With the counter at UINT64_MAX there is no following ID to hand out, so step() must refuse
// before it changes anything. The submitted request is still Waiting afterwards, which shows that
// admission did not happen.
TEST(EngineCore, StepIdOverflowChangesNothing) {
  EngineCore core({16, 10, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(4), 2)).ok());
  core.set_next_step_id_for_testing(UINT64_MAX);
  auto out = core.step(512, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "step ID counter overflowed");
  EXPECT_EQ(snap(core, 1).state, RequestState::Waiting);
}

// ID 5 is used throughout. The two refused submissions must leave it free, or the valid one after
// them would fail as a duplicate.
TEST(EngineCore, SubmissionChecks) {
  EngineCore core({16, 10, 0});
  auto empty = core.submit(submission(5, {}, 4));
  EXPECT_EQ(empty.error().message(), "invalid request submission RequestId(5): input_tokens must not be empty");
  auto zero = core.submit(submission(5, tokens(3), 0));
  EXPECT_EQ(zero.error().message(),
            "invalid request submission RequestId(5): max_output_tokens must be greater than 0");
  ASSERT_TRUE(core.submit(submission(5, tokens(3), 4)).ok());
  auto dup = core.submit(submission(5, tokens(3), 4));
  EXPECT_EQ(dup.error().message(), "request manager error: duplicate request registration: RequestId(5)");
  // The refused duplicate shares its ID with a live request. The count of 1 shows that undoing the
  // attempt neither left a second table behind nor removed the one the live request owns.
  EXPECT_EQ(core.kv_manager.block_table_count(), 1u);

  // A retained id is refused too, and the attempt's KV registration is undone.
  ASSERT_TRUE(core.cancel(RequestId{5}).ok());
  EXPECT_EQ(core.kv_manager.block_table_count(), 0u);
  auto retained = core.submit(submission(5, tokens(3), 4));
  EXPECT_EQ(retained.error().message(), "request manager error: duplicate request registration: RequestId(5)");
  EXPECT_EQ(core.kv_manager.block_table_count(), 0u);
  // A cancelled request is unknown to cancel() but still has a snapshot, so the terminal state and
  // its reason stay readable while a second cancel is an error.
  auto again = core.cancel(RequestId{5});
  EXPECT_EQ(again.error().message(), "request manager error: unknown request: RequestId(5)");
  RequestSnapshot s = snap(core, 5);
  EXPECT_EQ(s.state, RequestState::Cancelled);
  EXPECT_EQ(s.terminal_stop_reason, StopReason::Cancelled);
}

// Follows one request over four steps: step 0 computes the prompt 1 to 5, and steps 1 to 3 produce
// 6, 7 and 8. The third output reaches the limit, and the request is cleaned up within that same
// step.
TEST(EngineCore, GeneratesToTheOutputLimitAndCleansUp) {
  EngineCore core({4, 16, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(5, 1), 3)).ok());

  auto s0 = core.step(64, false);  // prefill of the whole prompt; nothing sampled yet
  ASSERT_TRUE(s0.ok()) << s0.error().message();
  EXPECT_EQ(s0->admitted_requests, std::vector<RequestId>{RequestId{1}});
  ASSERT_TRUE(s0->plan.execution_batch.has_value());
  const ExecutionItem& prefill = s0->plan.execution_batch->items.at(0);
  EXPECT_EQ(prefill.mode, ExecutionMode::Prefill);
  EXPECT_EQ(prefill.scheduled_token_count, 5u);
  EXPECT_EQ(s0->scheduled_tokens, 5u);
  EXPECT_EQ(s0->ttft_events, 0u);
  // Five prompt tokens in 4-token blocks take two blocks, the second holding a single token.
  EXPECT_EQ(s0->kv_usage_blocks, 2u);
  EXPECT_EQ(snap(core, 1).processed_prompt_tokens, 5u);
  EXPECT_EQ(snap(core, 1).state, RequestState::Runnable);
  EXPECT_EQ(snap(core, 1).execution_plan_ref, "phase1.test_model.dense_prefill");
  const RouteMetadata& route = s0->plan.execution_batch->route_metadata;
  EXPECT_EQ(route.prefix_cache_path, "metadata_lookup");
  EXPECT_EQ(decision(route, "zo_scheduler_scheduled_prefill_tokens"), 5u);
  EXPECT_EQ(decision(route, "zo_mlx_generation_kind"), 0u);

  auto s1 = core.step(64, false);
  ASSERT_TRUE(s1.ok());
  ASSERT_EQ(s1->sampled_tokens.size(), 1u);
  EXPECT_EQ(s1->sampled_tokens[0].token, 6u);  // previous token 5, plus one
  EXPECT_EQ(s1->sampled_tokens[0].logprob, 0.0f);
  // The first-token event is counted at the first decode, since completing the prompt in step 0
  // sampled nothing.
  EXPECT_EQ(s1->ttft_events, 1u);
  EXPECT_EQ(s1->plan.execution_batch->items.at(0).context_tokens, tokens(5, 1));
  ASSERT_TRUE(core.step(64, false).ok());
  auto s3 = core.step(64, false);
  ASSERT_TRUE(s3.ok());
  ASSERT_EQ(s3->cleanup_results.size(), 1u);
  EXPECT_EQ(s3->cleanup_results[0].request_id, RequestId{1});
  EXPECT_EQ(s3->kv_usage_blocks, 1u);  // the full prompt block stays in the retained cache
  EXPECT_EQ(s3->kv.cached_blocks, 1u);
  // Cleanup drops the active record but keeps a terminal snapshot, which is why snap() still finds
  // the finished request below.
  EXPECT_EQ(s3->request_active_records, 0u);
  EXPECT_EQ(s3->request_terminal_snapshots, 1u);
  RequestSnapshot done = snap(core, 1);
  EXPECT_EQ(done.state, RequestState::Finished);
  EXPECT_EQ(done.terminal_stop_reason, StopReason::MaxOutputTokens);
  EXPECT_EQ(done.output_tokens, (std::vector<std::uint32_t>{6, 7, 8}));
  EXPECT_EQ(done.output_token_logprobs.size(), 3u);
  expect_kv_consistent(core);
}

// Request 5 is submitted before request 3, yet 3 comes first in both lists. The order of the
// submit() calls therefore does not decide admission or scheduling here.
TEST(EngineCore, AdmitsInSequenceOrder) {
  EngineCore core({4, 16, 0});
  ASSERT_TRUE(core.submit(submission(5, tokens(3), 2)).ok());
  ASSERT_TRUE(core.submit(submission(3, tokens(3), 2)).ok());
  auto out = core.step(64, false);
  EXPECT_EQ(out->admitted_requests, (std::vector<RequestId>{RequestId{3}, RequestId{5}}));
  EXPECT_EQ(out->plan.scheduled_requests, (std::vector<RequestId>{RequestId{3}, RequestId{5}}));
}

// Cancelling while the runner is executing must not pull the request out from under the step. The
// cancel is accepted and recorded, and the state changes when step() applies the runner's output.
TEST(EngineCore, CancelOfARunningRequestTakesEffectAtApply) {
  EngineCore core({4, 16, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(4), 8)).ok());
  ASSERT_TRUE(core.step(64, false).ok());
  EngineCore* self = &core;
  // The script runs in the middle of step(), the one point in this test where the request is seen
  // as Running. It checks the state on both sides of cancel() to show that the call itself leaves
  // it alone.
  core.runner = std::make_unique<ScriptedRunner>([self](const RunnerInput&, RunnerOutput&) {
    EXPECT_EQ(self->request_manager.find(RequestId{1})->state, RequestState::Running);
    EXPECT_TRUE(self->cancel(RequestId{1}).ok());
    EXPECT_EQ(self->request_manager.find(RequestId{1})->state, RequestState::Running);
  });
  auto out = core.step(64, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  RequestSnapshot s = snap(core, 1);
  EXPECT_EQ(s.state, RequestState::Cancelled);
  EXPECT_EQ(s.terminal_stop_reason, StopReason::Cancelled);
  EXPECT_TRUE(s.cancel_requested);
  // The block table is gone when the step returns, so a deferred cancel needs no further step to
  // release its memory.
  EXPECT_EQ(core.kv_manager.block_table_count(), 0u);
}

TEST(EngineCore, MemoryBlockedRequestWaitsForBlocks) {
  // 3 blocks of 4 tokens: request 1 needs all three (9 prompt + 3 output tokens); request 2
  // gets its block only after request 1 finished.
  EngineCore core({4, 3, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(9), 3)).ok());
  ASSERT_TRUE(core.submit(submission(2, tokens(4, 50), 1)).ok());
  auto s0 = core.step(64, false);
  ASSERT_TRUE(s0.ok());
  EXPECT_EQ(s0->plan.scheduled_requests, std::vector<RequestId>{RequestId{1}});
  EXPECT_EQ(s0->plan.memory_blocked_requests, std::vector<RequestId>{RequestId{2}});
  EXPECT_EQ(snap(core, 2).state, RequestState::BlockedOnMemory);
  EXPECT_EQ(core.request_manager.find(RequestId{2})->memory_blocked_steps, 1u);
  // Starts at 1 because one step has already run. The limit of 20 ends the loop if request 2 stays
  // blocked, and the Finished check below then fails instead of the test hanging.
  int steps = 1;
  while (core.request_manager.snapshot(RequestId{2})->state != RequestState::Finished && steps < 20) {
    auto out = core.step(64, false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    expect_kv_consistent(core);
    ++steps;
  }
  EXPECT_EQ(snap(core, 1).output_tokens.size(), 3u);
  EXPECT_EQ(snap(core, 2).state, RequestState::Finished);
  // The prompt is 50 to 53, so the single output is 54. Having waited for memory does not alter
  // the result.
  EXPECT_EQ(snap(core, 2).output_tokens, std::vector<std::uint32_t>{54});
}

TEST(EngineCore, BlockedRequestFailsOnlyWhenItCannotFitThePoolAlone) {
  // 4 prompt + 10 output tokens need 4 blocks of a 1-block pool: the request fails at its
  // first blocked step (its first decode).
  EngineCore core({4, 1, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(4), 10)).ok());
  ASSERT_TRUE(core.step(64, false).ok());  // prefill takes the only block
  ASSERT_TRUE(core.step(64, false).ok());
  RequestSnapshot s = snap(core, 1);
  EXPECT_EQ(s.state, RequestState::Failed);
  // The figure is 4 + 10 - 1 = 13: the last output token is never fed back to the model, so it
  // needs no place in the KV pool.
  EXPECT_EQ(s.last_error, "request needs 13 KV tokens (4 prompt + 10 output) but the KV pool holds only 4 tokens");
  EXPECT_TRUE(s.output_tokens.empty());
  // Checks the boundary for a pool of one 4-token block: 4 + 1 - 1 = 4 tokens just fit, while 4 +
  // 2 - 1 = 5 are refused.
  EXPECT_EQ(kv_pool_refusal(4, 1, {4, 1, 0}), std::nullopt);
  EXPECT_EQ(kv_pool_refusal(4, 2, {4, 1, 0}).has_value(), true);
}

TEST(EngineCore, RequestsThatFitAloneAllFinishThroughPreemption) {
  // Ten requests of 8 prompt + 120 output tokens (127 KV tokens, 32 blocks each) on a
  // 128-block pool that holds four of them at full length. Requests that outgrow the pool are preempted
  // (their blocks freed and their context computed again later) instead of failing, however
  // long they wait; each finishes with the output it has alone.
  for (std::uint32_t budget : {256u, 16u}) {
    EngineCore core({4, 128, 0});
    for (std::uint64_t id = 1; id <= 10; ++id) {
      // Each prompt starts at its own thousand, so request 3 holds 3000 to 3007. With no common
      // prefix, no block can be shared, and the full demand of 10 x 32 = 320 blocks stays far
      // above the 128 available.
      ASSERT_TRUE(core.submit(submission(id, tokens(8, static_cast<std::uint32_t>(id * 1000)), 120)).ok());
    }
    std::uint64_t preempted = 0;
    bool recomputed = false;
    // The step limit keeps a livelock, such as requests preempting one another without end, from
    // hanging the test. Requests left over then fail the Finished check below.
    for (int steps = 0; core.request_manager.live_count() > 0 && steps < 2000; ++steps) {
      auto out = core.step(budget, false);
      ASSERT_TRUE(out.ok()) << out.error().message();
      preempted += out->preempted_requests;
      expect_kv_consistent(core);
      if (!out->plan.execution_batch) continue;
      for (const ExecutionItem& item : out->plan.execution_batch->items) {
        // An ordinary decode schedules exactly one token, so a Decode item with more than one is
        // how a preempted request's recomputation is recognised.
        if (item.mode != ExecutionMode::Decode || item.scheduled_token_count == 1) continue;
        // A recompute item carries the whole context: the prompt and every output so far.
        recomputed = true;
        EXPECT_EQ(item.context_tokens.size(), item.scheduled_token_count) << budget;
        // Although many tokens are scheduled, the input is just the newest one, and it must equal
        // the end of the context from which decoding resumes.
        EXPECT_EQ(item.input_tokens.size(), 1u);
        EXPECT_EQ(item.input_tokens[0], item.context_tokens.back());
      }
    }
    // Without these two checks the test could pass on a run that never came under memory pressure
    // and so proved nothing about preemption.
    EXPECT_GT(preempted, 0u) << budget;
    EXPECT_TRUE(recomputed) << budget;
    for (std::uint64_t id = 1; id <= 10; ++id) {
      RequestSnapshot s = snap(core, id);
      EXPECT_EQ(s.state, RequestState::Finished) << id << " " << s.last_error.value_or("");
      // Outputs continue the prompt's numbering: request 3 must give 3008 to 3127. A token lost or
      // repeated by a recomputation would break the run.
      std::vector<std::uint32_t> alone = tokens(120, static_cast<std::uint32_t>(id * 1000 + 8));
      EXPECT_EQ(s.output_tokens, alone) << id;
    }
    EXPECT_EQ(core.kv_manager.block_table_count(), 0u);
  }
}

// The first step fills the pool: request 1 takes two blocks for 8 tokens and request 2 one block
// for its first 4. Request 1's first decode then needs a third block, and the half-done prefill of
// the younger request gives up its block.
TEST(EngineCore, PreemptsTheYoungestPrefillForAnOlderDecode) {
  EngineCore core({4, 3, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(8), 4)).ok());
  ASSERT_TRUE(core.submit(submission(2, tokens(8, 100), 4)).ok());
  ASSERT_TRUE(core.step(12, false).ok());  // request 1: 8 tokens; request 2: 4 of 8
  EXPECT_EQ(snap(core, 2).processed_prompt_tokens, 4u);
  EXPECT_EQ(core.kv_manager.free_block_count(), 0u);
  auto out = core.step(12, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->preempted_requests, 1u);
  // Preempted tokens count the work thrown away. Request 2 had computed 4 prompt tokens, and its
  // progress goes back to 0, so that prompt must be computed again from the start.
  EXPECT_EQ(out->preempted_tokens, 4u);
  EXPECT_EQ(out->plan.scheduled_requests, std::vector<RequestId>{RequestId{1}});
  EXPECT_EQ(out->plan.memory_blocked_requests, std::vector<RequestId>{RequestId{2}});
  RequestSnapshot victim = snap(core, 2);
  EXPECT_EQ(victim.processed_prompt_tokens, 0u);
  EXPECT_EQ(victim.state, RequestState::BlockedOnMemory);
  EXPECT_TRUE(core.request_manager.find(RequestId{2})->block_table.block_ids.empty());
  // The older request gets its token in the same step that preempts the other one, so the freed
  // block is usable at once and request 1 loses no step.
  EXPECT_EQ(snap(core, 1).output_tokens.size(), 1u);
  // The victim's full prompt block went through the retained cache and was evicted for 1.
  EXPECT_EQ(out->evictions, 1u);
  expect_kv_consistent(core);
}

// The victim's state decides the resolution: a Runnable or memory-blocked prefill is preempted,
// one in any other state fails the step with the preemption error.
TEST(EngineCore, PreemptionVictimStateDecidesTheResolution) {
  struct Case {
    RequestState victim_state;
    // Matched as a part of the step's error message, so the text around it may vary. An empty
    // string selects the branch that expects success.
    const char* error;  // empty: the victim is preempted
  };
  const Case cases[] = {
      {RequestState::Runnable, ""},
      {RequestState::BlockedOnMemory, ""},
      {RequestState::Running, "cannot be preempted from state Running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(request_state_debug_name(c.victim_state)));
    EngineCore core({4, 3, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(8), 4)).ok());
    ASSERT_TRUE(core.submit(submission(2, tokens(8, 100), 4)).ok());
    ASSERT_TRUE(core.step(12, false).ok());  // request 1: 8 tokens; request 2: 4 of 8
    ASSERT_EQ(core.kv_manager.free_block_count(), 0u);
    // Writes the state directly into the live record after an ordinary step, so the three cases
    // differ in nothing but the victim's state. Request 2 still holds its block and its 4 computed
    // tokens.
    core.request_manager.find(RequestId{2})->state = c.victim_state;
    // Request 1's first decode finds no free block here, which makes the engine pick request 2 as
    // the victim.
    auto out = core.step(12, false);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out->preempted_requests, 1u);
      EXPECT_EQ(snap(core, 2).processed_prompt_tokens, 0u);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
    }
  }
}

// A finished request leaves its full prompt blocks in the cache, and a later request with the same
// prompt starts from them. For 70 tokens in 16-token blocks that is 4 blocks or 64 tokens, leaving
// 6 to compute.
TEST(EngineCore, SharesARetainedPromptPrefix) {
  EngineCore core({16, 32, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(70), 1)).ok());
  while (core.request_manager.contains_live(RequestId{1})) ASSERT_TRUE(core.step(256, false).ok());
  // Only full blocks are kept: the 6 tokens in the fifth block are not cached, so the next request
  // must compute that tail itself.
  EXPECT_EQ(core.kv_manager.cached_block_count(), 4u);
  ASSERT_TRUE(core.submit(submission(2, tokens(70), 1)).ok());
  auto out = core.step(256, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->prefix_hits, 1u);
  ASSERT_TRUE(out->plan.execution_batch.has_value());
  const ExecutionItem& item = out->plan.execution_batch->items.at(0);
  // The item begins at position 64 and covers 6 tokens. The reused 64 appear as its context, not
  // as scheduled work.
  EXPECT_EQ(item.position_start, 64u);
  EXPECT_EQ(item.scheduled_token_count, 6u);
  EXPECT_EQ(item.reused_prefix_tokens, 64u);
  EXPECT_EQ(item.reused_prefix_blocks, 4u);
  EXPECT_EQ(item.context_tokens, tokens(64));
  const RouteMetadata& route = out->plan.execution_batch->route_metadata;
  EXPECT_EQ(decision(route, "prefix_reused_requests"), 1u);
  // Request 1 is no longer live, so the hit must be counted for the retained cache and not as
  // sharing with a live request.
  EXPECT_EQ(decision(route, "retained_cache_hits"), 1u);
  EXPECT_EQ(decision(route, "live_share_hits"), 0u);
  EXPECT_EQ(decision(route, "prefix_reused_blocks"), 4u);
  EXPECT_EQ(decision(route, "prefix_reused_tokens"), 64u);
  EXPECT_EQ(decision(route, "branch_prefill_requests"), 1u);
  EXPECT_EQ(decision(route, "branch_prefill_tail_tokens"), 6u);
  EXPECT_EQ(route.prefix_cache_path, "retained_prompt_prefix_cache");
  const BlockTable& table = core.request_manager.find(RequestId{2})->block_table;
  ASSERT_EQ(table.block_ids.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(core.kv_manager.refcount(table.block_ids[i]), 2u);  // cache + request
  // The fifth block holds the newly computed tail and belongs to request 2 alone.
  EXPECT_EQ(core.kv_manager.refcount(table.block_ids[4]), 1u);
  // Reused tokens count as processed: 64 from the cache plus 6 computed complete the prompt in a
  // single step.
  EXPECT_EQ(snap(core, 2).processed_prompt_tokens, 70u);
  expect_kv_consistent(core);
}

// Here the donor is still running and the prompt of 32 tokens fills exactly two 16-token blocks.
// Nothing is left for request 2 to prefill, so its first item is already a decode.
TEST(EngineCore, SharesALiveRequestsFullPrompt) {
  EngineCore core({16, 32, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(32), 8)).ok());
  ASSERT_TRUE(core.step(256, false).ok());
  ASSERT_TRUE(core.submit(submission(2, tokens(32), 8)).ok());
  auto out = core.step(256, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->prefix_hits, 1u);
  const RouteMetadata& route = out->plan.execution_batch->route_metadata;
  EXPECT_EQ(route.prefix_cache_path, "live_request_share");
  EXPECT_EQ(decision(route, "branch_decode_requests"), 1u);
  const ExecutionBatch& batch = *out->plan.execution_batch;
  // The second step carries request 1's own decode and request 2's first item, with the sharing
  // request in second place.
  ASSERT_EQ(batch.items.size(), 2u);
  const ExecutionItem& shared = batch.items[1];
  EXPECT_EQ(shared.request_id, RequestId{2});
  EXPECT_EQ(shared.mode, ExecutionMode::Decode);
  EXPECT_EQ(shared.context_tokens, tokens(32));
  EXPECT_EQ(shared.reused_prefix_tokens, 32u);
  const auto& a = core.request_manager.find(RequestId{1})->block_table.block_ids;
  const auto& b = core.request_manager.find(RequestId{2})->block_table.block_ids;
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  // The two references are the two live requests. In the retained case above, one of the two
  // belongs to the cache.
  EXPECT_EQ(core.kv_manager.refcount(a[0]), 2u);
  expect_kv_consistent(core);

  // With prefix reuse off nothing is shared.
  EngineCore off({16, 32, 0});
  // The same submissions and steps as above, so this switch is the only difference. The route must
  // also report that reuse was turned off, which tells this run apart from an ordinary miss.
  off.prefix_reuse_enabled = false;
  ASSERT_TRUE(off.submit(submission(1, tokens(32), 8)).ok());
  ASSERT_TRUE(off.step(256, false).ok());
  ASSERT_TRUE(off.submit(submission(2, tokens(32), 8)).ok());
  auto plain = off.step(256, false);
  EXPECT_EQ(plain->prefix_hits, 0u);
  const RouteMetadata& r = plain->plan.execution_batch->route_metadata;
  EXPECT_EQ(decision(r, "core_prefix_reuse_disabled"), 1u);
  EXPECT_EQ(decision(r, "prefix_reused_requests"), 0u);
  EXPECT_EQ(r.prefix_cache_path, "metadata_lookup");
}

// The first two runner exceptions in a row are turned into failed steps, and the third leaves
// step() as an exception. In either case the scheduled request is marked Failed and its blocks are
// released.
TEST(EngineCore, RunnerPanicsAreContainedUntilTheThird) {
  EngineCore core({4, 64, 0});
  core.runner =
      std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput&) { throw std::runtime_error("boom"); });
  for (std::uint64_t i = 1; i <= 2; ++i) {
    // Each round needs a new request, because the exception has already failed the one before and
    // the runner would otherwise have nothing to execute.
    ASSERT_TRUE(core.submit(submission(i, tokens(3), 4)).ok());
    auto out = core.step(64, false);
    ASSERT_FALSE(out.ok());
    // A failed step still uses up its ID, so request 1 fails at StepId(0) and request 2 at
    // StepId(1).
    EXPECT_EQ(out.error().message(), "execution runner panicked at StepId(" + std::to_string(i - 1) + "): boom");
    EXPECT_EQ(snap(core, i).state, RequestState::Failed);
    EXPECT_EQ(snap(core, i).last_error, out.error().message().insert(0, "engine step failed: "));
    EXPECT_EQ(core.consecutive_runner_panics(), i);
  }
  ASSERT_TRUE(core.submit(submission(3, tokens(3), 4)).ok());
  EXPECT_THROW((void)core.step(64, false), std::runtime_error);
  // The request's error is recorded before the exception leaves step(). Its text has no step ID,
  // unlike that of the two contained failures.
  EXPECT_EQ(snap(core, 3).last_error, "engine step failed: runner panicked: boom");
  EXPECT_EQ(core.kv_manager.block_table_count(), 0u);
}

// The count is of consecutive exceptions. Calls 1, 3 and 5 throw and calls 2 and 4 return, so it
// runs 1, 0, 1, 0, 1 and never reaches the third in a row that would escape.
TEST(EngineCore, NormalRunResetsPanicCountAndOddPayloadsAreNamed) {
  EngineCore core({4, 64, 0});
  int calls = 0;
  core.runner = std::make_unique<ScriptedRunner>([&calls](const RunnerInput&, RunnerOutput&) {
    // An int has no message to read, so the engine must put a fixed placeholder where the
    // exception's text would go.
    if (++calls % 2 == 1) throw 42;
  });
  for (std::uint64_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(core.submit(submission(i, tokens(3), 4)).ok());
    auto out = core.step(64, false);
    if (i % 2 == 1) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(),
                "execution runner panicked at StepId(" + std::to_string(i - 1) + "): <non-string panic payload>");
      EXPECT_EQ(core.consecutive_runner_panics(), 1u);
    } else {
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(core.consecutive_runner_panics(), 0u);
    }
  }
}

// With the switch set, an exception escapes although it is only the second in a row, below the
// three it takes otherwise.
TEST(EngineCore, DisabledContainmentReraisesAtOnce) {
  EngineCore core({4, 64, 0});
  core.runner =
      std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(core.submit(submission(1, tokens(3), 4)).ok());
  // The variable is set after the core was built and still takes effect, so it is read while
  // stepping. The trailing blank checks that the value is compared exactly, without trimming.
  ASSERT_EQ(setenv("ZO_DISABLE_STEP_PANIC_CONTAINMENT", "1 ", 1), 0);
  EXPECT_FALSE(core.step(64, false).ok());  // "1 " is not "1"
  ASSERT_TRUE(core.submit(submission(2, tokens(3), 4)).ok());
  ASSERT_EQ(setenv("ZO_DISABLE_STEP_PANIC_CONTAINMENT", "1", 1), 0);
  EXPECT_THROW((void)core.step(64, false), std::runtime_error);
  // The environment belongs to the whole process, so the switch is removed here to keep it from
  // affecting tests that run later.
  unsetenv("ZO_DISABLE_STEP_PANIC_CONTAINMENT");
  EXPECT_EQ(snap(core, 2).last_error, "engine step failed: runner panicked: boom");
}

// One way to break a decode step's output: mutate damages the filled RunnerOutput, and message is
// the violation text expected after the common prefix.
struct ContractCase {
  const char* name;
  std::function<void(RunnerOutput&)> mutate;
  const char* message;
};

// Each case damages the output of one decode, which by default holds one update and one logits
// handle for request 1. A case that needs another source, or none, must first deal with that
// handle. A violation fails the step and the request and releases its blocks.
TEST(EngineCore, RunnerContractViolationsFailTheStep) {
  const ContractCase cases[] = {
      {"step id", [](RunnerOutput& o) { o.step_id.value += 1; },
       "runner output step_id does not match scheduled batch"},
      {"outside", [](RunnerOutput& o) { o.updates[0].request_id = RequestId{99}; },
       "runner emitted update for request outside execution batch"},
      {"duplicate update", [](RunnerOutput& o) { o.updates.push_back(o.updates[0]); },
       "runner emitted duplicate request update"},
      {"omitted", [](RunnerOutput& o) { o.updates.clear(); },
       "runner omitted update for one or more scheduled requests"},
      {"tokens executed", [](RunnerOutput& o) { o.updates[0].tokens_executed = 0; },
       "runner tokens_executed must match scheduled_token_count for non-failed updates"},
      {"duplicate handle", [](RunnerOutput& o) { o.logits_handles.push_back(o.logits_handles[0]); },
       "runner emitted duplicate logits handle"},
      {"empty payload",
       [](RunnerOutput& o) {
         // The default handle is still present, so this output also has two sources. The message
         // expected is the one about the payload, which means payloads are validated before
         // sources are compared.
         o.logits_outputs.push_back({RequestId{1}, {}});
       },
       "runner emitted invalid logits payload"},
      {"handle and payload",
       [](RunnerOutput& o) {
         o.logits_outputs.push_back({RequestId{1}, {1.0f}});
       },
       "runner emitted duplicate decode result source"},
      {"token and handle", [](RunnerOutput& o) { o.updates[0].output_token = 7; },
       "decode update must not provide multiple decode result sources"},
      {"no source",
       [](RunnerOutput& o) {
         // Removes the default handle and sets no token or payload, so the update reports success
         // with nothing to decode from.
         o.logits_handles.clear();
         o.updates[0].schedule_flag = true;
       },
       "decode update must provide logits payload, logits handle, or output token"},
      {"failed with handle", [](RunnerOutput& o) { o.execution_status = ExecutionStatus::Failed; },
       "failed runner output must not provide sampler inputs"},
      {"failed but ok",
       [](RunnerOutput& o) {
         // The handle has to go as well, or the case before this one would be reported instead.
         // What remains is a failed output whose single update still looks successful.
         o.execution_status = ExecutionStatus::Failed;
         o.logits_handles.clear();
       },
       "failed runner output must resolve each scheduled request as failed"},
      {"failed decode with source", [](RunnerOutput& o) { o.updates[0].error = "bad"; },
       "failed decode update must not provide decode result sources"},
  };
  for (const ContractCase& c : cases) {
    EngineCore core({4, 64, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(3), 4)).ok());
    ASSERT_TRUE(core.step(64, false).ok());  // prefill; the next step decodes
    auto mutate = c.mutate;
    core.runner = std::make_unique<ScriptedRunner>([mutate](const RunnerInput&, RunnerOutput& o) { mutate(o); });
    auto out = core.step(64, false);
    ASSERT_FALSE(out.ok()) << c.name;
    const std::string expected = std::string("runner contract violation at StepId(1): ") + c.message;
    EXPECT_EQ(out.error().message(), expected) << c.name;
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Failed) << c.name;
    EXPECT_EQ(s.last_error, "engine step failed: " + expected) << c.name;
    EXPECT_EQ(core.kv_manager.block_table_count(), 0u) << c.name;
  }
}

// A prefill chunk that stops short of the prompt's end has no next token to offer, so a token from
// it is a violation. The chunk that reaches the end may supply one, which saves a separate step
// for the first output.
TEST(EngineCore, PrefillMayEmitOnlyWhenCompletingThePrompt) {
  EngineCore core({4, 64, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(10), 4)).ok());
  core.runner =
      std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput& o) { o.updates[0].output_token = 3; });
  auto out = core.step(4, false);  // a 4-token chunk of a 10-token prompt
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(
      out.error().message(),
      "runner contract violation at StepId(0): prefill updates may only emit output tokens when completing the prompt");

  // The chunk that completes the prompt may hand back logits, which are sampled.
  EngineCore ok({4, 64, 0});
  ASSERT_TRUE(ok.submit(submission(1, tokens(10), 4)).ok());
  ok.runner = std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput& o) {
    // The largest of the three logits is at index 1, so the sampled token is 1. The prompt's step
    // thereby yields the first output, and the first-token event is counted at once.
    o.logits_outputs.push_back({o.updates[0].request_id, {0.0f, 2.0f, 1.0f}});
  });
  auto sampled = ok.step(64, false);
  ASSERT_TRUE(sampled.ok()) << sampled.error().message();
  EXPECT_EQ(sampled->ttft_events, 1u);
  EXPECT_EQ(snap(ok, 1).output_tokens, std::vector<std::uint32_t>{1});
}

// One decode may return several tokens. The table length in the request's record and the one in
// the KV manager must both move by the full amount, or later steps would work from different
// positions.
TEST(EngineCore, MultiTokenRunnerOutput) {
  EngineCore core({4, 64, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(10), 8)).ok());
  ASSERT_TRUE(core.step(64, false).ok());
  ASSERT_TRUE(core.step(64, false).ok());  // one decode: 11 tokens in the table
  core.runner = std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput& o) {
    // The default handle is a decode source of its own and would break the single-source rule
    // beside emitted tokens.
    o.logits_handles.clear();
    o.updates[0].output_tokens = {20, 21, 22};
  });
  auto out = core.step(64, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const RequestRecord* r = core.request_manager.find(RequestId{1});
  EXPECT_EQ(r->output_tokens.size(), 4u);
  EXPECT_EQ(r->block_table.logical_token_count, 13u);  // 10 prompt + 4 output - 1
  EXPECT_EQ(core.kv_manager.block_table(RequestId{1})->logical_token_count, 13u);
  expect_kv_consistent(core);

  // Emitted tokens with a final end-of-sequence reason: 7, 8, 9 with only 9 carrying it.
  core.runner = std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput& o) {
    o.logits_handles.clear();
    o.updates[0].output_token = 7;
    o.updates[0].output_tokens = {8, 9};
    o.updates[0].stop_reason = StopReason::EosToken;
  });
  out = core.step(64, false);
  ASSERT_TRUE(out.ok());
  // The step reports the three tokens, the last one included, although the record keeps just 7 and
  // 8.
  ASSERT_EQ(out->sampled_tokens.size(), 3u);
  EXPECT_EQ(out->sampled_tokens[0].stop_reason, std::nullopt);
  EXPECT_EQ(out->sampled_tokens[2].stop_reason, StopReason::EosToken);
  RequestSnapshot s = snap(core, 1);
  EXPECT_EQ(s.state, RequestState::Finished);
  EXPECT_EQ(s.terminal_stop_reason, StopReason::EosToken);
  EXPECT_EQ(s.output_tokens.back(), 8u);  // the end-of-sequence token is not appended
}

// Tokens the runner emits itself carry no log-probability unless the runner reported one; a
// reported one goes with its token (output_token first, then output_tokens), and a shorter list
// leaves the remaining tokens without one. The record keeps one entry per appended token.
TEST(EngineCore, EmittedTokensCarryOnlyTheRunnersLogprobs) {
  using Logprobs = std::vector<std::optional<float>>;
  // The list in reported is matched to tokens by position. With output_token 7 and output_tokens 8
  // and 9, a single value of -0.5 belongs to 7, and 8 and 9 get none.
  struct Case {
    const char* what;
    std::optional<std::uint32_t> output_token;
    std::vector<std::uint32_t> output_tokens;
    Logprobs reported;
    Logprobs want;
  } cases[] = {
      {"single token, none reported", 7, {}, {}, {std::nullopt}},
      {"three tokens, none reported", 7, {8, 9}, {}, {std::nullopt, std::nullopt, std::nullopt}},
      {"single token, reported", 7, {}, {-0.5f}, {-0.5f}},
      {"three tokens, all reported", 7, {8, 9}, {-0.5f, -0.25f, -0.125f}, {-0.5f, -0.25f, -0.125f}},
      {"only output_tokens, reported", std::nullopt, {8, 9}, {-1.0f, -2.0f}, {-1.0f, -2.0f}},
      {"fewer reported than emitted", 7, {8, 9}, {-0.5f}, {-0.5f, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EngineCore core({4, 64, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(10), 8)).ok()) << c.what;
    ASSERT_TRUE(core.step(64, false).ok()) << c.what;  // the prompt
    // Taken after the prompt's step so that the comparison below covers the entries this decode
    // appends, whatever the record held before.
    const std::size_t before = core.request_manager.find(RequestId{1})->output_token_logprobs.size();
    core.runner = std::make_unique<ScriptedRunner>([&c](const RunnerInput&, RunnerOutput& o) {
      o.logits_handles.clear();
      o.updates[0].output_token = c.output_token;
      o.updates[0].output_tokens = c.output_tokens;
      o.updates[0].output_logprobs = c.reported;
    });
    auto out = core.step(64, false);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().message();
    Logprobs got;
    for (const SampledToken& t : out->sampled_tokens) got.push_back(t.logprob);
    EXPECT_EQ(got, c.want) << c.what;
    // The record must agree with the step's report, including the empty entries: dropping them
    // would shift later values onto the wrong tokens.
    const auto& kept = core.request_manager.find(RequestId{1})->output_token_logprobs;
    EXPECT_EQ(Logprobs(kept.begin() + static_cast<std::ptrdiff_t>(before), kept.end()), c.want) << c.what;
  }
}

TEST(EngineCore, RunnerOutputBeyondThePoolPreemptsInsteadOfFailing) {
  // Request 1 (10 prompt tokens, 3 blocks) and request 2 (6, 2 blocks) fill a 5-block pool;
  // at their first decode the runner hands one of them 4 tokens at once, which need one block
  // more. The younger
  // request gives its blocks back: request 2 when request 1 overflows, request 2 itself when
  // it overflows (it may not take an older request's blocks). Neither fails; both finish with
  // every token they would have had alone.
  for (std::uint64_t over : {1u, 2u}) {
    EngineCore core({4, 5, 0});
    // After the prompts, the blocks have room for 12 and 8 tokens. Four tokens at once bring
    // request 1 to 10 + 4 - 1 = 13 and request 2 to 6 + 4 - 1 = 9, each one past its room.
    ASSERT_TRUE(core.submit(submission(1, tokens(10), 6)).ok());
    ASSERT_TRUE(core.submit(submission(2, tokens(6, 50), 10)).ok());
    ASSERT_TRUE(core.step(64, false).ok());  // both prefilled
    // The burst must happen once. Held outside the script's own locals, the flag outlasts the
    // call, and afterwards the default output stands unchanged.
    auto fired = std::make_shared<bool>(false);
    core.runner = std::make_unique<ScriptedRunner>([over, fired](const RunnerInput& in, RunnerOutput& o) {
      for (const ExecutionItem& item : in.execution_batch.items) {
        if (*fired || item.request_id != RequestId{over}) continue;
        *fired = true;
        // Drops just this request's handle. The other request in the batch keeps its handle and is
        // sampled as usual.
        std::erase(o.logits_handles, item.request_id);
        // Counting on from the input token gives the same values that single decodes would, so the
        // final outputs can be compared with an undisturbed run.
        const std::uint32_t t = item.input_tokens[0];
        for (auto& u : o.updates) {
          if (u.request_id == item.request_id) u.output_tokens = {t + 1, t + 2, t + 3, t + 4};
        }
      }
    });
    auto out = core.step(64, false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->preempted_requests, 1u) << over;
    // Request 2 is the victim in both rounds, as it is the younger. It stays live with no blocks
    // and is marked for recomputation, so it can be scheduled again without a new submission.
    const RequestRecord* victim = core.request_manager.find(RequestId{2});
    ASSERT_NE(victim, nullptr) << over;
    EXPECT_TRUE(victim->recompute_pending) << over;
    EXPECT_EQ(victim->state, RequestState::Runnable) << over;
    EXPECT_TRUE(victim->block_table.block_ids.empty()) << over;
    expect_kv_consistent(core);
    for (int steps = 0; core.request_manager.live_count() > 0 && steps < 100; ++steps) {
      auto next = core.step(64, false);
      ASSERT_TRUE(next.ok()) << next.error().message();
      expect_kv_consistent(core);
    }
    EXPECT_EQ(snap(core, 1).state, RequestState::Finished) << over;
    EXPECT_EQ(snap(core, 2).state, RequestState::Finished) << over << snap(core, 2).last_error.value_or("");
    // The prompts end at 10 and 55, so the outputs must be 11 to 16 and 56 to 65 whichever request
    // overflowed.
    EXPECT_EQ(snap(core, 1).output_tokens, tokens(6, 11)) << over;
    EXPECT_EQ(snap(core, 2).output_tokens, tokens(10, 56)) << over;
  }
}

// Checks what the engine hands to the runner. A prompt of 32 tokens takes blocks 0 to 7 of a
// 10-block pool, which leaves 2 free and is low enough for the memory pressure note.
TEST(EngineCore, RunnerSeesContextsTablesAndPressure) {
  EngineCore core({4, 10, 0});
  ScriptedRunner* runner = nullptr;
  auto owned = std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput&) {});
  // The raw pointer is taken before ownership moves into the core. It stays valid as long as
  // core.runner keeps that object, and gives access to the input of the last call.
  runner = owned.get();
  core.runner = std::move(owned);
  RequestSubmission sub = submission(1, tokens(32), 4);
  sub.sampling.deterministic = true;
  ASSERT_TRUE(core.submit(sub).ok());
  ASSERT_TRUE(core.step(64, false).ok());
  const RunnerInput& in = runner->last_input;
  ASSERT_EQ(in.block_tables.size(), 1u);
  EXPECT_EQ(in.block_tables[0].block_ids, (std::vector<BlockId>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(in.request_contexts.size(), 1u);
  // The submission's deterministic sampling flag reaches the runner as greedy.
  EXPECT_TRUE(in.request_contexts[0].greedy);
  EXPECT_EQ(in.memory_pressure, "kv_low_free_blocks:2/10");
  EXPECT_EQ(in.block_size_tokens, 4u);
  EXPECT_TRUE(in.multimodal_inputs.empty());
}

}  // namespace
}  // namespace zo::core

namespace zo::core {
namespace {

// The switch accepts "1" and "true" in any letter case and nothing else tried here, not even "1"
// with a trailing blank. When on, a NaN in the logits fails the whole step; when off, the step
// succeeds and only the request fails.
TEST(EngineCore, ValidationSwitchRefusesNonFiniteLogits) {
  EXPECT_TRUE(parse_engine_validation(std::string("1")));
  EXPECT_TRUE(parse_engine_validation(std::string("TRUE")));
  EXPECT_TRUE(parse_engine_validation(std::string("tRuE")));
  EXPECT_FALSE(parse_engine_validation(std::string("yes")));
  EXPECT_FALSE(parse_engine_validation(std::string("1 ")));
  EXPECT_FALSE(parse_engine_validation(std::nullopt));

  // Builds a new core on each call, so construction and both steps run under whichever override is
  // active at that moment. It returns the step's error text, empty on success, together with the
  // request's snapshot.
  auto run = [] {
    EngineCore core({4, 64, 0});
    EXPECT_TRUE(core.submit(testing::submission(1, testing::tokens(3), 4)).ok());
    EXPECT_TRUE(core.step(64, false).ok());
    core.runner = std::make_unique<testing::ScriptedRunner>([](const RunnerInput&, RunnerOutput& o) {
      o.logits_handles.clear();
      o.logits_outputs.push_back({RequestId{1}, {1.0f, std::nanf("")}});
    });
    auto out = core.step(64, false);
    return std::pair(out.ok() ? std::string() : out.error().message(), core.request_manager.snapshot(RequestId{1}));
  };
  {
    // The braces around this override end its lifetime before the next one is made, so the two
    // settings do not overlap.
    base::ScopedEnvOverride on("ZO_ENGINE_VALIDATION", "true");
    auto [message, s] = run();
    EXPECT_EQ(message, "runner contract violation at StepId(1): runner emitted invalid logits payload");
  }
  base::ScopedEnvOverride off("ZO_ENGINE_VALIDATION", std::nullopt);
  auto [message, s] = run();
  EXPECT_EQ(message, "");
  // The NaN is the arg-max under total order, so the sampler reports an error result.
  EXPECT_EQ(s->state, RequestState::Failed);
  EXPECT_EQ(s->last_error, "sampler reported stop_reason=Error");
}

}  // namespace
}  // namespace zo::core

namespace zo::core {
namespace {

// Throws as soon as it is asked for a token, which happens at the first decode and not while the
// prompt is computed.
class ThrowingSampler final : public TokenSampler {
 public:
  std::string debug_description() const override { return "ThrowingSampler"; }
  std::vector<SampledToken> sample(std::vector<SamplerRequest>) override { throw std::runtime_error("bad sampler"); }
};

// A sampler exception fails the step much as a runner exception does, and the message even has the
// same beginning. It must not add to the runner's count, or a bad sampler could push the runner to
// the limit where exceptions escape.
TEST(EngineCore, SamplerPanicFailsTheStepWithoutCountingRunnerPanics) {
  EngineCore core({4, 64, 0});
  ASSERT_TRUE(core.submit(testing::submission(1, testing::tokens(3), 4)).ok());
  ASSERT_TRUE(core.step(64, false).ok());
  // Installed after the prompt's step, so the exception falls in StepId(1), as the messages below
  // expect.
  core.sampler = std::make_unique<ThrowingSampler>();
  auto out = core.step(64, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "execution runner panicked at StepId(1): sampler panicked: bad sampler");
  EXPECT_EQ(core.consecutive_runner_panics(), 0u);
  EXPECT_EQ(core.request_manager.snapshot(RequestId{1})->last_error,
            "engine step failed: execution runner panicked at StepId(1): sampler panicked: bad sampler");
}

TEST(EngineCore, PlansAgainWithoutMemoryBlockedRequests) {
  // One 4-token block: request 1 (8 prompt tokens) can never get its blocks and takes the
  // whole budget, so request 2 is deferred; the second round plans request 2 alone. Request 1
  // cannot fit the pool even alone, so its blocked step fails it.
  EngineCore core({4, 1, 0});
  ASSERT_TRUE(core.submit(testing::submission(1, testing::tokens(8), 2)).ok());
  ASSERT_TRUE(core.submit(testing::submission(2, testing::tokens(4, 40), 2)).ok());
  // The budget of 8 equals request 1's prompt, so the first plan leaves nothing for request 2.
  // Without a second round the step would execute nothing, although the free block is enough for
  // request 2's 4 tokens.
  auto out = core.step(8, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->plan.scheduled_requests, std::vector<RequestId>{RequestId{2}});
  EXPECT_EQ(out->plan.memory_blocked_requests, std::vector<RequestId>{RequestId{1}});
  // The lists describe the combined result: request 2 was deferred in the first round, but it runs
  // in this step and so must no longer be listed as deferred.
  EXPECT_TRUE(out->plan.deferred_requests.empty());
  EXPECT_EQ(out->waiting_requests, 0u);
  EXPECT_EQ(core.request_manager.snapshot(RequestId{1})->state, RequestState::Failed);
  EXPECT_EQ(core.request_manager.snapshot(RequestId{2})->processed_prompt_tokens, 4u);
}

}  // namespace
}  // namespace zo::core

#include "base/log.h"

namespace zo::core {
namespace {

// Runs one ordinary step with trace logging for a single target and looks for the step's events in
// the captured text. The names and values of the fields are part of what is checked, so renaming
// one in the engine breaks this test.
TEST(EngineCore, StepEventsGoToTheEngineTarget) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  base::install_logging(*base::LogFilter::parse("zo_engine_core::engine=trace"), {.stream = sink});
  EngineCore core({4, 64, 0});
  ASSERT_TRUE(core.submit(testing::submission(1, testing::tokens(3), 4)).ok());
  ASSERT_TRUE(core.step(64, false).ok());
  // Logging is shut down before the stream is rewound, so no record can be written while the file
  // position is being used for reading.
  base::shutdown_logging();
  std::rewind(sink);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
  std::fclose(sink);
  for (const char* event : {"prepared step state cleanup_results=0 retried_memory_blocked=0 admitted_requests=1",
                            "scheduler produced initial plan scheduled_requests=1 deferred_requests=0 "
                            "memory_blocked_requests=0 has_execution_batch=true",
                            "dispatching runner step_id=0 scheduled_requests=1 scheduled_tokens=3",
                            "resolved KV allocation for scheduled request request_id=1",
                            "completed engine step step_id=0 scheduled_requests=1"}) {
    // Each event is searched for on its own, so their order and any records between them do not
    // matter. On failure the whole log is printed.
    EXPECT_NE(text.find(event), std::string::npos) << event << "\n" << text;
  }
}

}  // namespace
}  // namespace zo::core

#include "base/check.h"

namespace zo::core {
namespace {

// Fails through the project's check macro instead of an ordinary throw, so the panic text must be
// recovered from that kind of failure.
class CheckFailingSampler final : public TokenSampler {
 public:
  std::string debug_description() const override { return "CheckFailingSampler"; }
  std::vector<SampledToken> sample(std::vector<SamplerRequest>) override { ZO_FATAL_TEXT("sampler invariant broken"); }
};

// A runner or sampler that fails one of its own checks: the error record carries the panic text
// and, for the runner, the consecutive count, and nothing more (no location field), whether the
// panic is contained or re-raised at the threshold.
TEST(EngineCore, PanicRecordsCarryOnlyTheirFields) {
  struct Case {
    const char* name;
    bool sampler;
    // For the runner cases this is also the count the last record must show: 1 is contained, and 3
    // is the first that escapes from step().
    int steps;  // the last one's record is checked
    const char* record;
  };
  const Case cases[] = {
      {"contained runner", false, 1,
       "runner panicked; failing this step's scheduled requests and continuing panic=runner invariant broken "
       "consecutive_runner_panics=1"},
      {"runner at the threshold", false, 3,
       "runner panic threshold reached (or containment disabled); re-raising so the worker retires "
       "panic=runner invariant broken consecutive_runner_panics=3"},
      {"sampler", true, 1, "sampler panicked; failing this step's scheduled requests panic=sampler invariant broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // Colour is turned off because the record is compared character for character, and escape
    // codes would break the match. The error level keeps the lower-level step events out of the
    // text.
    base::install_logging(*base::LogFilter::parse("zo_engine_core::engine=error"),
                          {.stream = sink, .color = base::LogColor::kNever});
    EngineCore core({4, 64, 0});
    if (c.sampler) {
      // The first step is the prompt's; the sampler's panic comes at the next.
      ASSERT_TRUE(core.submit(testing::submission(9, testing::tokens(3), 4)).ok());
      ASSERT_TRUE(core.step(64, false).ok());
      core.sampler = std::make_unique<CheckFailingSampler>();
    } else {
      core.runner = std::make_unique<testing::ScriptedRunner>(
          [](const RunnerInput&, RunnerOutput&) { ZO_FATAL_TEXT("runner invariant broken"); });
    }
    for (int i = 1; i <= c.steps; ++i) {
      if (!c.sampler) {
        // A failing runner takes its request down with it, so each round submits another. The
        // sampler case runs one round and decodes request 9, which is already live.
        ASSERT_TRUE(core.submit(testing::submission(static_cast<std::uint64_t>(i), testing::tokens(3), 4)).ok());
      }
      try {
        EXPECT_FALSE(core.step(64, false).ok());
      } catch (const base::CheckFailure&) {
        // Only the third runner failure in a row may leave step(). An escape on an earlier round
        // is caught here too, but then fails this check.
        EXPECT_EQ(i, 3);
      }
    }
    base::shutdown_logging();
    std::rewind(sink);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
    std::fclose(sink);
    const std::size_t at = text.find(c.record);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t end = text.find('\n', at);
    // Finding the record is not enough, as extra fields could follow it. Comparing everything up
    // to the line's end proves that the record stops where expected.
    EXPECT_EQ(text.substr(at, end - at), c.record) << text;
    // Searches the whole log, so in the three-round case the records of the two contained failures
    // are covered as well.
    EXPECT_EQ(text.find("fault_at"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zo::core
