/*
 * Drives Scheduler::plan with small hand-built inputs and checks which requests run, which wait
 * and how many tokens each item gets. runnable makes a request snapshot, input_of wraps a list of
 * them with a budget and roomy KV figures, and ids spells the expected request lists. Each test
 * then changes only the setting it is about, such as the step id, the pressure text or the free
 * block count. The last test covers plan_prefill_cohorts, which takes bare candidates and needs
 * none of those helpers.
 */
#include "core/engine/scheduler.h"

#include <gtest/gtest.h>

#include "core/engine/engine_test_support.h"
#include "core/engine/prefill_cohort.h"

namespace zo::core {
namespace {

using testing::decision;
using testing::tokens;

// The id doubles as the sequence number, so a lower id is considered first. It also sets the
// prompt's token values: request 4 has the prompt 4000, 4001 and so on, which lets a test tell
// from a token which request and position it came from. A request whose processed count equals its
// prompt length is planned as decode, one with less as prefill.
RequestSnapshot runnable(std::uint64_t id, std::uint32_t prompt_len, std::uint32_t processed, std::uint32_t outputs = 0,
                         std::string model = "m") {
  RequestSnapshot s;
  s.request_id = RequestId{id};
  s.sequence_no = SequenceNo{id};
  s.model_id = std::move(model);
  s.state = RequestState::Runnable;
  s.prompt_tokens = tokens(prompt_len, static_cast<std::uint32_t>(id * 1000));
  s.prompt_len = prompt_len;
  s.processed_prompt_tokens = processed;
  s.output_tokens = tokens(outputs, 7);
  s.output_len = outputs;
  s.max_output_tokens = 100;
  return s;
}

// The defaults leave 100 free blocks of 16 tokens, 1600 in all, so the token budget is the only
// limit unless a test lowers the block counts or sets a pressure text.
SchedulerInput input_of(std::vector<RequestSnapshot> snapshots, std::uint32_t budget) {
  SchedulerInput in;
  in.snapshots = std::move(snapshots);
  in.global_token_budget = budget;
  in.block_size_tokens = 16;
  in.free_blocks = 100;
  in.total_blocks = 100;
  return in;
}

std::vector<RequestId> ids(std::initializer_list<std::uint64_t> v) {
  std::vector<RequestId> out;
  for (std::uint64_t i : v) out.push_back(RequestId{i});
  return out;
}

TEST(Scheduler, NothingRunnableOrZeroBudget) {
  SchedulePlan empty = Scheduler::plan(input_of({}, 64));
  EXPECT_TRUE(empty.scheduled_requests.empty() && empty.deferred_requests.empty());
  EXPECT_FALSE(empty.execution_batch.has_value());
  SchedulePlan zero = Scheduler::plan(input_of({runnable(3, 4, 0), runnable(1, 4, 0), runnable(2, 4, 4)}, 0));
  // The snapshots went in as 3, 1, 2 and request 2 is a decode, yet the deferred list comes back
  // in sequence order, not in the order given or decode first.
  EXPECT_EQ(zero.deferred_requests, ids({1, 2, 3}));
  EXPECT_FALSE(zero.execution_batch.has_value());
}

// A request preempted after generating computes its prompt and outputs again in one decode
// item, which may take more than the budget left but leaves nothing for the prefills after it.
TEST(Scheduler, RecomputeDecodeCarriesTheWholeContext) {
  // The prompt counts as fully processed, so only the recompute flag set next turns this from a
  // one-token decode into 40 + 30 = 70 tokens.
  RequestSnapshot again = runnable(2, 40, 40, 30);
  again.recompute_pending = true;
  // Request 1 takes 1 of the 64 tokens. The recompute needs 70 with 63 left and still runs, which
  // brings the batch to 71 and leaves request 3 nothing.
  SchedulePlan plan = Scheduler::plan(input_of({runnable(1, 8, 8, 2), again, runnable(3, 8, 0)}, 64));
  ASSERT_TRUE(plan.execution_batch.has_value());
  ASSERT_EQ(plan.execution_batch->items.size(), 2u);
  const ExecutionItem& item = plan.execution_batch->items[1];
  EXPECT_EQ(item.request_id, RequestId{2});
  EXPECT_EQ(item.mode, ExecutionMode::Decode);
  EXPECT_EQ(item.scheduled_token_count, 70u);
  // Only the last output token is listed as input, although the item counts 70 tokens.
  EXPECT_EQ(item.input_tokens, std::vector<std::uint32_t>{again.output_tokens.back()});
  EXPECT_EQ(plan.execution_batch->total_scheduled_tokens, 71u);
  EXPECT_EQ(plan.deferred_requests, ids({3}));
}

TEST(Scheduler, RotatesModelsByStep) {
  SchedulerInput in = input_of({runnable(1, 4, 0, 0, "A"), runnable(2, 4, 0, 0, "B")}, 64);
  // Models A and B are both waiting, and step 7 lands on the second (7 mod 2 = 1). Request 1 is
  // deferred for its model alone, since both prompts together need just 8 of the 64 tokens.
  in.step_id = StepId{7};
  SchedulePlan plan = Scheduler::plan(in);
  EXPECT_EQ(plan.scheduled_requests, ids({2}));
  EXPECT_EQ(plan.deferred_requests, ids({1}));
  EXPECT_EQ(plan.execution_batch->model_id, "B");
}

// The prefill has id 4 and is given first, so its place at the end shows the decodes going ahead.
// They use 3 of the 5 tokens and the prompt of 10 gets a chunk of 2, with 8 counted as skipped.
TEST(Scheduler, DecodeFirstThenPrefillUnderTheBudget) {
  SchedulePlan plan =
      Scheduler::plan(input_of({runnable(4, 10, 0), runnable(1, 3, 3, 1), runnable(2, 3, 3, 2), runnable(3, 3, 3)}, 5));
  EXPECT_EQ(plan.scheduled_requests, ids({1, 2, 3, 4}));
  const ExecutionBatch& b = *plan.execution_batch;
  ASSERT_EQ(b.items.size(), 4u);
  EXPECT_EQ(b.items[0].mode, ExecutionMode::Decode);
  EXPECT_EQ(b.items[0].input_tokens, std::vector<std::uint32_t>{7});  // last output token
  // Prompt length 3 plus 1 output.
  EXPECT_EQ(b.items[0].position_start, 4u);
  // Request 3 has no output yet, so its decode starts from the end of its prompt.
  EXPECT_EQ(b.items[2].input_tokens, std::vector<std::uint32_t>{3002});  // last prompt token
  EXPECT_EQ(b.items[3].mode, ExecutionMode::Prefill);
  EXPECT_EQ(b.items[3].scheduled_token_count, 2u);
  EXPECT_EQ(b.items[3].input_tokens, (std::vector<std::uint32_t>{4000, 4001}));
  EXPECT_EQ(b.total_scheduled_tokens, 5u);
  EXPECT_EQ(decision(b.route_metadata, "zo_scheduler_scheduled_prefill_tokens"), 2u);
  EXPECT_EQ(decision(b.route_metadata, "zo_scheduler_scheduled_decode_tokens"), 3u);
  EXPECT_EQ(decision(b.route_metadata, "zo_scheduler_skipped_prefill_tokens"), 8u);
  EXPECT_EQ(decision(b.route_metadata, "zo_scheduler_mixed_prefill_decode_batches"), 1u);
  EXPECT_EQ(b.route_metadata.execution_plan, "phase2.token_budget");
  EXPECT_EQ(b.execution_plan, "phase2.token_budget");
  EXPECT_EQ(b.route_metadata.attention_route, "mixed_prefill_decode");
  EXPECT_EQ(decision(b.route_metadata, "zo_mlx_generation_work_unit"), 1u);

  // The budget limits decodes too: 2 tokens serve two of the three, and the last in order waits.
  SchedulePlan two = Scheduler::plan(input_of({runnable(1, 3, 3), runnable(2, 3, 3), runnable(3, 3, 3)}, 2));
  EXPECT_EQ(two.scheduled_requests, ids({1, 2}));
  EXPECT_EQ(two.deferred_requests, ids({3}));
  EXPECT_EQ(decision(two.execution_batch->route_metadata, "zo_scheduler_skipped_decode_tokens"), 1u);
}

TEST(Scheduler, MemoryPressureThrottlesPrefill) {
  SchedulerInput low = input_of({runnable(1, 200, 0), runnable(2, 200, 0)}, 1000);
  // Under this text the two chunks add up to 256 tokens although the budget is 1000: the first
  // prompt fits with 200 and the second gets the remaining 56.
  low.memory_pressure = "kv_low_free_blocks:20/100";
  SchedulePlan plan = Scheduler::plan(low);
  ASSERT_EQ(plan.execution_batch->items.size(), 2u);
  EXPECT_EQ(plan.execution_batch->items[0].scheduled_token_count, 200u);
  EXPECT_EQ(plan.execution_batch->items[1].scheduled_token_count, 56u);

  SchedulerInput other = input_of({runnable(1, 200, 0)}, 1000);
  // A pressure text of no known form is still taken as pressure, here cutting prefill to a single
  // token.
  other.memory_pressure = "something else";
  EXPECT_EQ(Scheduler::plan(other).execution_batch->total_scheduled_tokens, 1u);

  SchedulerInput exhausted = input_of({runnable(1, 25, 20), runnable(2, 25, 0), runnable(3, 64, 0)}, 1000);
  exhausted.memory_pressure = "kv_exhausted";
  // Capacity becomes 4 x 16 = 64 tokens, which separates the two outcomes below. Request 1 has 20
  // tokens in two blocks, leaving 32 - 20 = 12 slots. Request 2 has no started block to fill, but
  // its 25 tokens are under the capacity, so it is deferred and not blocked.
  exhausted.total_blocks = 4;
  SchedulePlan e = Scheduler::plan(exhausted);
  EXPECT_EQ(e.scheduled_requests, ids({1}));  // 5 remaining fit the 12 free tail slots
  EXPECT_EQ(e.deferred_requests, ids({2}));
  EXPECT_EQ(e.memory_blocked_requests, ids({3}));  // 64 >= 4 blocks x 16
}

// The budget of 1000 divided between two waiting prompts gives 500 each, less than the 800 either
// one wants, so both are cut to the same size. The cap of 3 admits more requests than there are.
TEST(Scheduler, FairMultiPrefill) {
  SchedulerInput in = input_of({runnable(1, 800, 0), runnable(2, 800, 0)}, 1000);
  in.fair_multi_prefill_enabled = true;
  SchedulePlan plan = Scheduler::plan(in);
  const RouteMetadata& r = plan.execution_batch->route_metadata;
  EXPECT_EQ(decision(r, "zo_scheduler_fair_multi_prefill_chunk_tokens"), 500u);
  EXPECT_EQ(decision(r, "zo_scheduler_fair_multi_prefill_admission_cap"), 3u);  // 100 / 32
  EXPECT_EQ(decision(r, "zo_scheduler_fair_multi_prefill_admitted"), 2u);
  EXPECT_EQ(plan.execution_batch->items[0].scheduled_token_count, 500u);
  EXPECT_EQ(plan.execution_batch->items[1].scheduled_token_count, 500u);

  // With no free block the fair path admits nobody, so both prompts are deferred and there is no
  // batch at all.
  in.free_blocks = 0;
  SchedulePlan none = Scheduler::plan(in);
  EXPECT_FALSE(none.execution_batch.has_value());
  EXPECT_EQ(none.deferred_requests, ids({1, 2}));
}

TEST(Scheduler, MediaIsNeverSplitAndRoutesMustAgree) {
  RequestSnapshot media = runnable(1, 600, 0);
  media.has_multimodal_inputs = true;
  // The 600 tokens exceed the budget of 500. A text prompt would be cut to fit, but this one waits
  // whole, even with nothing else to run.
  SchedulePlan plan = Scheduler::plan(input_of({media}, 500));
  EXPECT_FALSE(plan.execution_batch.has_value());
  EXPECT_EQ(plan.deferred_requests, ids({1}));

  RequestSnapshot a = runnable(1, 3, 3), b = runnable(2, 3, 3);
  // Both decodes fit the budget easily, so the differing route is the only reason the second
  // waits. The first request in order sets the route for the batch.
  a.route.attention_route = "x";
  b.route.attention_route = "y";
  SchedulePlan routes = Scheduler::plan(input_of({a, b}, 64));
  EXPECT_EQ(routes.scheduled_requests, ids({1}));
  EXPECT_EQ(routes.deferred_requests, ids({2}));
  EXPECT_EQ(routes.execution_batch->route_metadata.attention_route, "x");
}

TEST(PrefillCohorts, GroupsRunsOfBatchableItems) {
  // x differs from its neighbours in the first member and y in the last, and each of these keeps a
  // candidate out of a shared batch. The second member is the token count.
  const PrefillCohortCandidate x{1, 10, false}, b1{0, 60, false}, b2{0, 30, false}, y{0, 5, true};
  auto unbounded = plan_prefill_cohorts({x, b1, b2, y}, 0, 0);
  EXPECT_EQ(unbounded, (std::vector<PrefillCohort>{{{0}, true}, {{1, 2}, false}, {{3}, true}}));
  // Rows are charged at the longest one's width: b1 with b2 would cost 2 x 60 = 120, over 100.
  // Nobody can share, so all four neighbours form one cohort with the flag true, the mark of items
  // not batched together.
  auto budgeted = plan_prefill_cohorts({x, b1, b2, y}, 100, 0);
  EXPECT_EQ(budgeted, (std::vector<PrefillCohort>{{{0, 1, 2, 3}, true}}));
  const PrefillCohortCandidate s{0, 10, false};
  // Zero means no limit for either number; here the last argument caps a cohort at two rows, so
  // five equal candidates split 2, 2, 1.
  auto capped = plan_prefill_cohorts({s, s, s, s, s}, 0, 2);
  EXPECT_EQ(capped, (std::vector<PrefillCohort>{{{0, 1}, false}, {{2, 3}, false}, {{4}, true}}));
  auto fits = plan_prefill_cohorts({s, s, s, s}, 30, 0);  // 3 rows x 10 fit, the 4th does not
  EXPECT_EQ(fits, (std::vector<PrefillCohort>{{{0, 1, 2}, false}, {{3}, true}}));
  EXPECT_TRUE(plan_prefill_cohorts({}, 0, 0).empty());
}

}  // namespace
}  // namespace zo::core
