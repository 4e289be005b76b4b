/*
 * Tests the turn rotation as a pure function, then the blocking arbiter with real threads, and
 * last the worker code that depends on it. The threaded tests share a pattern: one turn is held,
 * other threads queue behind it, the test waits until they are registered, and the turn is
 * dropped. Messages sent while a turn is held show the order of grants. Several tests also edit
 * the arbiter's state through with_state to set up a situation directly.
 */
#include "server/generation/arbiter.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "core/engine/engine_core.h"
#include "sdk/session.h"
#include "server/generation/worker.h"

namespace zo::server::generation {
namespace {

using WC = ExecutionWorkClass;

// Spins until at least `models` different ids are waiting; two threads of one model count once. A
// waiter registers and first tests its grant under the same lock that with_state takes, so a
// thread seen here has already been refused its turn at least once. There is no time limit.
void wait_until_waiting(const ModelExecutionArbiter& arbiter, std::size_t models) {
  while (arbiter.with_state([](const ModelExecutionState& s) { return s.waiting.size(); }) < models)
    std::this_thread::yield();
}

TEST(ArbiterRotation, ServesWaitingModelsInIdOrderAfterTheLastGrant) {
  struct Case {
    std::vector<std::string> waiting;
    std::optional<std::string> last;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt}, {{"a", "b", "c"}, std::nullopt, "a"},
      {{"a", "b", "c"}, "b", "c"},      {{"a", "b", "c"}, "c", "a"},
      {{"a", "ab"}, "a", "ab"},  // the shorter id is smaller
  };
  for (const Case& c : cases) {
    // The state is filled in by hand, so the rotation rule is checked without threads or blocking.
    ModelExecutionState s;
    for (const auto& id : c.waiting) s.waiting[id] = 1;
    s.last_granted = c.last;
    EXPECT_EQ(next_waiting_model(s), c.expected);
  }
}

TEST(Arbiter, OnePlaceRotatesThroughWaitingModels) {
  ModelExecutionArbiter arbiter(1, true);
  auto [tx, rx] = base::channel<std::string>();
  std::vector<std::thread> threads;
  {
    // This turn occupies the only place, so the three threads below must queue.
    ModelExecutionTurn held = arbiter.acquire("x", WC::EngineStep);
    for (std::string id : {"a", "b", "c"}) {
      threads.emplace_back([&arbiter, id, tx = tx] {
        // The id is sent while the turn is still held. With one place, the next model cannot send
        // before this one is finished, so the order of messages is the order of grants.
        ModelExecutionTurn turn = arbiter.acquire(id, WC::BulkCommand);
        (void)tx.send(std::string(id));
      });
    }
    wait_until_waiting(arbiter, 3);
    // The mark would otherwise be "x", and the rotation would wrap and serve a, b, c, the same as
    // plain id order. Starting after "b" makes the wrap visible: c, then a, then b.
    arbiter.with_state([](ModelExecutionState& s) { s.last_granted = "b"; });
  }
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) order.push_back(*rx.recv());
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  // The joined threads have destroyed their turns, so the running and waiting sets must be empty
  // by now.
  arbiter.with_state([](const ModelExecutionState& s) {
    EXPECT_TRUE(s.running.empty());
    EXPECT_TRUE(s.waiting.empty());
    EXPECT_EQ(s.stats.at({"a", WC::BulkCommand}).turns, 1u);
    EXPECT_EQ(s.stats.at({"x", WC::EngineStep}).turns, 1u);
  });
}

TEST(Arbiter, SeveralPlacesGrantAtOnceUnlessAnExclusiveWindowIsOpen) {
  ModelExecutionArbiter arbiter(3, true);
  {
    ModelExecutionTurn a = arbiter.acquire("a", WC::EngineStep);
    // With a limit of 3 and one model running, two places are free for the one waiting model, so
    // the grant skips the rotation. The test thread itself would hang here if it did not.
    ModelExecutionTurn b = arbiter.acquire("b", WC::EngineStep);  // would block if not granted at once
    arbiter.with_state([](const ModelExecutionState& s) { EXPECT_EQ(s.running.size(), 2u); });
  }
  // An hour is far longer than the test runs, so the window stays open to the end.
  arbiter.with_state(
      [](ModelExecutionState& s) { s.exclusive_until = std::chrono::steady_clock::now() + std::chrono::hours(1); });
  auto [tx, rx] = base::channel<int>();
  std::thread second;
  {
    ModelExecutionTurn a = arbiter.acquire("a", WC::EngineStep);
    second = std::thread([&arbiter, tx = tx] {
      ModelExecutionTurn b = arbiter.acquire("b", WC::EngineStep);
      (void)tx.send(1);
    });
    // Once "b" is registered, the empty channel shows a refused turn and not merely a thread that
    // has not started.
    wait_until_waiting(arbiter, 1);
    EXPECT_FALSE(rx.try_recv().ok());  // the window admits one model at a time
  }
  // The window lowers the limit to 1 but does not stop grants: when "a" leaves, nothing is running
  // and "b" gets its turn with the window still open.
  EXPECT_EQ(rx.recv(), 1);
  second.join();
}

TEST(Arbiter, SecondTurnOfTheSameModelWaitsForTheFirst) {
  // Four places rule out the limit as the reason for waiting; what blocks the second turn is that
  // "m" is already in the running set.
  ModelExecutionArbiter arbiter(4, false);
  auto [tx, rx] = base::channel<int>();
  std::thread second;
  {
    ModelExecutionTurn first = arbiter.acquire("m", WC::EngineStep);
    second = std::thread([&arbiter, tx = tx] {
      ModelExecutionTurn again = arbiter.acquire("m", WC::BulkCommand);
      (void)tx.send(2);
    });
    wait_until_waiting(arbiter, 1);
    EXPECT_FALSE(rx.try_recv().ok());
  }
  EXPECT_EQ(rx.recv(), 2);
  second.join();
}

TEST(Arbiter, TracksMultipleModelsOnceASecondModelWasSeen) {
  ModelExecutionArbiter arbiter(0, true);
  // A limit of 0 is raised to 1; with no place at all, acquire could never return.
  EXPECT_EQ(arbiter.max_concurrent(), 1u);
  EXPECT_FALSE(arbiter.tracks_multiple_models("a"));
  { ModelExecutionTurn t = arbiter.acquire("a", WC::EngineStep); }
  EXPECT_FALSE(arbiter.tracks_multiple_models("a"));
  // The turn of "a" is over, but its last-activity entry remains, and seen from "b" that is
  // another model.
  EXPECT_TRUE(arbiter.tracks_multiple_models("b"));
}

TEST(SiblingPrefillCap, MovesTowardsFortyMillisecondSteps) {
  struct Case {
    std::uint64_t t;
    std::uint32_t n, a, expected;
  };
  // Worked by hand, 30000 us for 100 tokens is 300 us per token, so about 133 tokens fit in 40 ms,
  // and halfway from 200 down to that is 167. In the second case the cap moves from 64 halfway to
  // 256, which is 160.
  const std::vector<Case> cases = {
      {120000, 1000, 64, 256},                     // slow step: drop to the target at once
      {20000, 400, 64, 160},                       // below target: halfway up
      {30000, 300, 256, 256},                      // at target
      {30000, 100, 200, 167},                      // above target: halfway down
      {30000, 1, 77, 77},                          // decode step keeps the cap
      {30000, 1, 0, 1},        {0, 10, 300, 256},  // no timing yet
  };
  for (const Case& c : cases) EXPECT_EQ(sibling_prefill_cap(c.t, c.n, c.a), c.expected) << c.t << " " << c.n;
}

// The cap reaches the scheduler: with a sibling active the session's fair multi-prefill
// settings take the cap in both copies (configuration and engine core); alone, fair prefill
// goes off again and the adaptive cap returns to the latency cap.
TEST(SiblingPolicy, WritesTheSessionsFairPrefillSettings) {
  auto session = sdk::EngineSession::from_validated_config_and_core(
      sdk::EngineSessionConfig{}, std::make_unique<core::EngineCore>(core::KvManagerConfig{16, 256, 0}));
  ASSERT_TRUE(session.ok());
  sdk::EngineSession& s = session.value();
  WorkerTuning tuning;
  tuning.long_prefill_exclusive = false;
  ServiceState state(tuning);
  auto arbiter = std::make_shared<ModelExecutionArbiter>(2, false);
  // Reads the session configuration and the engine core together, so a setting written to just one
  // of them fails the comparison.
  auto fair = [&] {
    return std::tuple(s.config().multi_prefill_fair, s.config().max_prefill_tokens_per_request_per_step,
                      s.core().fair_multi_prefill_enabled, s.core().fair_multi_prefill_chunk_tokens);
  };

  // 400 tokens in 20 ms is below the 40 ms target, so the cap of 64 rises halfway to 256 and both
  // copies must show 160.
  state.last_step_time_us.store(20000);
  state.last_step_tokens.store(400);
  state.adaptive_prefill_chunk.store(64);
  apply_sibling_policy(s, true, state, arbiter);
  EXPECT_EQ(state.adaptive_prefill_chunk.load(), 160u);
  EXPECT_EQ(fair(), std::tuple(true, 160u, true, 160u));
  EXPECT_TRUE(SIBLING_CONTENTION.load());

  // The cap of 160 carries over from the call before. At 300 us per token about 133 tokens fit the
  // target, and halfway between the two is 147.
  state.last_step_time_us.store(30000);
  state.last_step_tokens.store(100);
  apply_sibling_policy(s, true, state, arbiter);  // above the 40 ms target: halfway down
  EXPECT_EQ(fair(), std::tuple(true, 147u, true, 147u));

  apply_sibling_policy(s, false, state, arbiter);
  EXPECT_EQ(state.adaptive_prefill_chunk.load(), 64u);
  EXPECT_EQ(fair(), std::tuple(false, 0u, false, 0u));
  EXPECT_FALSE(SIBLING_CONTENTION.load());
}

// A bulk job is over (its pending count released) before its turn passes to the next model: a
// sibling that was waiting for the turn already sees the job completed when it is granted.
TEST(BulkCommandTurn, JobCompletesBeforeTheTurnIsReleased) {
  auto session = sdk::EngineSession::from_validated_config_and_core(
      sdk::EngineSessionConfig{}, std::make_unique<core::EngineCore>(core::KvManagerConfig{16, 256, 0}));
  ASSERT_TRUE(session.ok());
  auto arbiter = std::make_shared<ModelExecutionArbiter>(1, false);
  ServiceState state(WorkerTuning{});
  state.set_execution_target(ModelExecutionTarget{std::make_shared<const std::string>("m"), arbiter});
  // The command is handed over directly below, without a queue, so the test itself sets the count
  // of one pending job.
  state.pending_jobs.store(1);

  // A job that starts a sibling thread from inside its own turn and returns only when that thread
  // is waiting. The sibling therefore gets its turn at the moment the command gives up the single
  // place, and records the pending count it finds. The thread copies the pointers instead of
  // capturing the job, so it does not depend on the job's lifetime.
  struct SiblingWaits final : BulkJob {
    ModelExecutionArbiter* arbiter;
    ServiceState* state;
    std::thread* sibling;
    std::uint64_t* seen;
    void run(sdk::EngineSession&) override {
      *sibling = std::thread([a = arbiter, st = state, out = seen] {
        auto turn = a->acquire("other", WC::BulkCommand);
        *out = st->pending_jobs.load();
      });
      wait_until_waiting(*arbiter, 1);
    }
  };
  std::thread sibling;
  // Neither 0 nor 1, so a sibling that never wrote its result cannot pass for either outcome.
  std::uint64_t seen = 99;
  auto job = std::make_unique<SiblingWaits>();
  job->arbiter = arbiter.get();
  job->state = &state;
  job->sibling = &sibling;
  job->seen = &seen;
  StreamMap streams;
  StepwiseRequests stepwise;
  EXPECT_FALSE(handle_command(ExecuteCommand{std::move(job)}, session.value(), streams, stepwise, state));
  // Joining comes before the read of `seen`, which the sibling writes without any lock.
  sibling.join();
  // A value of 1 would mean that the turn was passed on while the job still counted as pending.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(state.pending_jobs.load(), 0u);
}

TEST(ArbiterForget, DropsTheModelsStatisticsAndGrantMarkButKeepsActivityAndLiveWaiters) {
  ModelExecutionArbiter arbiter(2, true);
  { auto a = arbiter.acquire("a", WC::EngineStep); }
  { auto a = arbiter.acquire("a", WC::BulkCommand); }
  { auto b = arbiter.acquire("b", WC::EngineStep); }
  // Both counts are planted by hand, with no thread behind them: the 1 for "b" stands for a waiter
  // that forget_model must leave alone.
  arbiter.with_state([](ModelExecutionState& s) {
    s.waiting["a"] = 0;  // a stale zero count is dropped, a live one kept
    s.waiting["b"] = 1;
  });
  // "b" had the last grant, so this call is the one that clears the mark. The call for "a" then
  // removes its statistics under both work classes.
  arbiter.forget_model("b");
  arbiter.forget_model("a");
  arbiter.with_state([](const ModelExecutionState& s) {
    EXPECT_TRUE(s.stats.empty());
    EXPECT_EQ(s.waiting, (std::map<std::string, std::uint64_t>{{"b", 1}}));
    EXPECT_EQ(s.last_granted, std::nullopt);
    EXPECT_EQ(s.last_activity.size(), 2u);  // never pruned
  });
  // "b" has been forgotten, yet it still counts as another model through its last activity and its
  // waiting entry.
  EXPECT_TRUE(arbiter.tracks_multiple_models("a"));
  arbiter.with_state([](ModelExecutionState& s) { s.waiting.clear(); });
  { auto c = arbiter.acquire("c", WC::EngineStep); }
  arbiter.forget_model("a");  // the last grant names another model: kept
  arbiter.with_state([](const ModelExecutionState& s) {
    EXPECT_EQ(s.last_granted, "c");
    // What remains is the single entry made by the turn of "c".
    EXPECT_EQ(s.stats.size(), 1u);
  });
}

}  // namespace
}  // namespace zo::server::generation
