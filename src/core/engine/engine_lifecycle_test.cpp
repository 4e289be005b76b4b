// Request lifecycles through the step loop: a cancel in every state, every way a runner or
// the sampler can end a request, the finish reasons, and a request that can never fit. After
// each ending the request's KV blocks must all be back (free, or held only by the retained
// prefix cache) and the KV bookkeeping must pass its audit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/engine_core.h"
#include "core/engine/engine_test_support.h"

namespace zo::core {
namespace lifecycle_test {

using testing::ScriptedRunner;
using testing::submission;
using testing::tokens;

RequestSnapshot snap(const EngineCore& core, std::uint64_t id) {
  auto s = core.request_manager.snapshot(RequestId{id});
  EXPECT_TRUE(s.has_value()) << id;
  return s.value_or(RequestSnapshot{});
}

// No block is held by a request any more: every block is free or only retained by the cache.
void expect_no_leaked_blocks(const EngineCore& core) {
  EXPECT_EQ(core.kv_manager.block_table_count(), 0u);
  EXPECT_EQ(core.kv_manager.available_blocks(), core.kv_manager.total_blocks());
  auto audit = core.kv_manager.audit();
  EXPECT_TRUE(audit.ok()) << (audit.ok() ? "" : audit.error());
}

RequestExecutionUpdate* update_of(RunnerOutput& out, RequestId id) {
  for (RequestExecutionUpdate& u : out.updates) {
    if (u.request_id == id) return &u;
  }
  return nullptr;
}

void drop_handle(RunnerOutput& out, RequestId id) { std::erase(out.logits_handles, id); }

TEST(EngineLifecycle, CancelInEveryActiveState) {
  // Waiting: cleaned up by the cancel itself, never scheduled.
  {
    EngineCore core({4, 8, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(6), 4)).ok());
    ASSERT_TRUE(core.cancel(RequestId{1}).ok());
    EXPECT_EQ(core.request_manager.live_count(), 0u);
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Cancelled);
    EXPECT_EQ(s.terminal_stop_reason, StopReason::Cancelled);
    EXPECT_EQ(s.processed_prompt_tokens, 0u);
    auto out = core.step(64, false);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->plan.scheduled_requests.empty());
    expect_no_leaked_blocks(core);
  }
  // Runnable with half its prompt processed: its blocks come back at once.
  {
    EngineCore core({4, 8, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(10), 4)).ok());
    ASSERT_TRUE(core.step(4, false).ok());
    ASSERT_EQ(core.request_manager.find(RequestId{1})->state, RequestState::Runnable);
    ASSERT_EQ(core.kv_manager.block_table(RequestId{1})->block_ids.size(), 1u);
    ASSERT_TRUE(core.cancel(RequestId{1}).ok());
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Cancelled);
    EXPECT_EQ(s.terminal_stop_reason, StopReason::Cancelled);
    expect_no_leaked_blocks(core);
  }
  // BlockedOnMemory: the older request keeps running to its end.
  {
    EngineCore core({4, 1, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(3), 1)).ok());
    ASSERT_TRUE(core.submit(submission(2, tokens(3, 20), 1)).ok());
    ASSERT_TRUE(core.step(64, false).ok());
    ASSERT_EQ(core.request_manager.find(RequestId{2})->state, RequestState::BlockedOnMemory);
    ASSERT_TRUE(core.cancel(RequestId{2}).ok());
    EXPECT_EQ(snap(core, 2).state, RequestState::Cancelled);
    EXPECT_EQ(snap(core, 2).terminal_stop_reason, StopReason::Cancelled);
    for (int i = 0; i < 4 && core.request_manager.live_count() > 0; ++i) ASSERT_TRUE(core.step(64, false).ok());
    EXPECT_EQ(snap(core, 1).state, RequestState::Finished);
    expect_no_leaked_blocks(core);
  }
}

// A cancel that arrives while the request runs wins over whatever the step reports for it.
TEST(EngineLifecycle, CancelWhileRunningWinsOverTheStepResult) {
  struct Case {
    const char* name;
    std::function<void(RunnerOutput&)> result;
  };
  const std::vector<Case> cases = {
      {"sampled token", [](RunnerOutput&) {}},
      {"end of sequence",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->output_token = 0;
         update_of(out, RequestId{1})->stop_reason = StopReason::EosToken;
       }},
      {"runner error",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->error = "decode failed";
       }},
  };
  for (const Case& c : cases) {
    EngineCore core({4, 8, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(5), 8)).ok());
    ASSERT_TRUE(core.step(64, false).ok());  // the prefill
    EngineCore* self = &core;
    core.runner = std::make_unique<ScriptedRunner>([self, &c](const RunnerInput&, RunnerOutput& out) {
      EXPECT_TRUE(self->cancel(RequestId{1}).ok());
      EXPECT_TRUE(self->cancel(RequestId{1}).ok());  // still live: a second cancel is harmless
      c.result(out);
    });
    auto out = core.step(64, false);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Cancelled) << c.name;
    EXPECT_EQ(s.terminal_stop_reason, StopReason::Cancelled) << c.name;
    EXPECT_FALSE(s.last_error.has_value()) << c.name;
    expect_no_leaked_blocks(core);
  }
}

// Every way a decode step can fail its request: the request ends Failed with the reason, the
// other request of the batch is untouched, and the failed request's blocks come back.
TEST(EngineLifecycle, FailuresReleaseTheRequestsBlocks) {
  struct Case {
    const char* name;
    std::function<void(RunnerOutput&)> script;  // changes the output for request 1
    bool step_fails;
    std::string last_error;
  };
  const auto boom = [](RunnerOutput&) -> void { throw std::runtime_error("boom"); };
  const std::vector<Case> cases = {
      {"update error",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->error = "decode failed";
       },
       false, "decode failed"},
      {"stop reason error",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->stop_reason = StopReason::Error;
       },
       false, "runner reported stop_reason=Error"},
      {"unusable logits",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         const float inf = std::numeric_limits<float>::infinity();
         out.logits_outputs.push_back({RequestId{1}, {-inf, -inf}});
       },
       false, "sampler reported stop_reason=Error"},
      {"empty logits",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         out.logits_outputs.push_back({RequestId{1}, {}});
       },
       true, "engine step failed: runner contract violation at StepId(1): runner emitted invalid logits payload"},
      {"no result source", [](RunnerOutput& out) { drop_handle(out, RequestId{1}); }, true,
       "engine step failed: runner contract violation at StepId(1): decode update must provide logits payload, "
       "logits handle, or output token"},
      {"runner panic", boom, true, "engine step failed: execution runner panicked at StepId(1): boom"},
  };
  for (const Case& c : cases) {
    EngineCore core({4, 8, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(5), 8)).ok());
    ASSERT_TRUE(core.submit(submission(2, tokens(5, 40), 8)).ok());
    ASSERT_TRUE(core.step(64, false).ok());  // both prefills
    core.runner = std::make_unique<ScriptedRunner>([&c](const RunnerInput&, RunnerOutput& out) { c.script(out); });
    auto out = core.step(64, false);
    EXPECT_EQ(out.ok(), !c.step_fails) << c.name;
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Failed) << c.name;
    EXPECT_EQ(s.last_error, c.last_error) << c.name;
    EXPECT_FALSE(s.terminal_stop_reason.has_value()) << c.name;
    EXPECT_EQ(core.kv_manager.block_table(RequestId{1}), nullptr) << c.name;
    if (c.step_fails) {
      // A step-level failure fails every scheduled request, the sibling included.
      EXPECT_EQ(snap(core, 2).state, RequestState::Failed) << c.name;
      EXPECT_EQ(snap(core, 2).last_error, c.last_error) << c.name;
    } else {
      EXPECT_EQ(snap(core, 2).state, RequestState::Runnable) << c.name;
      EXPECT_EQ(snap(core, 2).output_tokens.size(), 1u) << c.name;
      ASSERT_TRUE(core.cancel(RequestId{2}).ok());
    }
    expect_no_leaked_blocks(core);
    // The core goes on: a fresh request runs to its end with the deterministic runner.
    core.runner = std::make_unique<DeterministicRunner>();
    ASSERT_TRUE(core.submit(submission(9, tokens(3, 70), 2)).ok());
    for (int i = 0; i < 4 && core.request_manager.live_count() > 0; ++i) ASSERT_TRUE(core.step(64, false).ok());
    EXPECT_EQ(snap(core, 9).state, RequestState::Finished) << c.name;
    expect_no_leaked_blocks(core);
  }
}

// A failed runner output that resolves every scheduled request as failed is applied, not
// refused; each request carries its own reason.
TEST(EngineLifecycle, FailedRunnerOutputFailsEachRequest) {
  EngineCore core({4, 8, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(5), 8)).ok());
  ASSERT_TRUE(core.submit(submission(2, tokens(6, 40), 8)).ok());
  core.runner = std::make_unique<ScriptedRunner>([](const RunnerInput&, RunnerOutput& out) {
    out.execution_status = ExecutionStatus::Failed;
    out.logits_handles.clear();
    for (RequestExecutionUpdate& u : out.updates) {
      u.tokens_executed = 0;
      u.error = "device lost for " + std::to_string(u.request_id.value);
    }
  });
  auto out = core.step(64, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(snap(core, 1).state, RequestState::Failed);
  EXPECT_EQ(snap(core, 1).last_error, "device lost for 1");
  EXPECT_EQ(snap(core, 2).last_error, "device lost for 2");
  EXPECT_EQ(out->cleanup_results.size(), 2u);
  expect_no_leaked_blocks(core);
}

TEST(EngineLifecycle, FinishReasons) {
  struct Case {
    const char* name;
    std::function<void(RunnerOutput&)> script;
    StopReason reason;
    std::vector<std::uint32_t> output;
  };
  const std::vector<Case> cases = {
      {"end of sequence token is not kept",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->output_token = 2;
         update_of(out, RequestId{1})->stop_reason = StopReason::EosToken;
       },
       StopReason::EosToken,
       {}},
      {"loop detection keeps its token",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->output_token = 77;
         update_of(out, RequestId{1})->stop_reason = StopReason::LoopDetected;
       },
       StopReason::LoopDetected,
       {77}},
      {"output limit reached by several emitted tokens",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->output_token = 10;
         update_of(out, RequestId{1})->output_tokens = {11, 12};
       },
       StopReason::MaxOutputTokens,
       {10, 11, 12}},
      {"runner's own stop reason for the limit",
       [](RunnerOutput& out) {
         drop_handle(out, RequestId{1});
         update_of(out, RequestId{1})->output_token = 10;
         update_of(out, RequestId{1})->stop_reason = StopReason::MaxOutputTokens;
       },
       StopReason::MaxOutputTokens,
       {10}},
  };
  for (const Case& c : cases) {
    EngineCore core({4, 8, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(5), 3)).ok());
    ASSERT_TRUE(core.step(64, false).ok());
    core.runner = std::make_unique<ScriptedRunner>([&c](const RunnerInput&, RunnerOutput& out) { c.script(out); });
    auto out = core.step(64, false);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->ttft_events, 1u) << c.name;
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Finished) << c.name;
    EXPECT_EQ(s.terminal_stop_reason, c.reason) << c.name;
    EXPECT_EQ(s.output_tokens, c.output) << c.name;
    EXPECT_FALSE(s.last_error.has_value()) << c.name;
    expect_no_leaked_blocks(core);
  }
}

// A prompt longer than the whole pool can never get its blocks: it fails at its first blocked
// step with a message that gives the counts, whether it was planned whole or in chunks that
// took the pool part of the way, and leaves no block held. A request that fits runs beside it.
TEST(EngineLifecycle, RequestLargerThanThePoolFailsAtItsFirstBlockedStep) {
  for (std::uint32_t budget : {64u, 8u}) {
    EngineCore core({4, 4, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(20), 4)).ok());
    int steps = 0;
    while (core.request_manager.live_count() > 0 && steps < 80) {
      auto out = core.step(budget, false);
      ASSERT_TRUE(out.ok()) << out.error().message();
      ++steps;
    }
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Failed) << budget;
    EXPECT_EQ(s.last_error, "request needs 23 KV tokens (20 prompt + 4 output) but the KV pool holds only 16 tokens")
        << budget;
    EXPECT_TRUE(s.output_tokens.empty()) << budget;
    expect_no_leaked_blocks(core);
  }
  // A prompt that fits but whose output outgrows the pool keeps the tokens it produced.
  {
    EngineCore core({4, 2, 0});
    ASSERT_TRUE(core.submit(submission(1, tokens(7), 10)).ok());
    int steps = 0;
    while (core.request_manager.live_count() > 0 && steps < 80) {
      ASSERT_TRUE(core.step(64, false).ok());
      ++steps;
    }
    RequestSnapshot s = snap(core, 1);
    EXPECT_EQ(s.state, RequestState::Failed);
    EXPECT_EQ(s.last_error, "request needs 16 KV tokens (7 prompt + 10 output) but the KV pool holds only 8 tokens");
    EXPECT_EQ(s.output_tokens, std::vector<std::uint32_t>{8});
    EXPECT_EQ(steps, 3);  // prefill, the first decode, the blocked step
    expect_no_leaked_blocks(core);
  }
  // Planned whole, it never takes a block, so an older request that fits is served beside it.
  EngineCore core({4, 4, 0});
  ASSERT_TRUE(core.submit(submission(1, tokens(3, 50), 2)).ok());
  ASSERT_TRUE(core.submit(submission(2, tokens(20), 4)).ok());
  auto out = core.step(64, false);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->plan.scheduled_requests, std::vector<RequestId>{RequestId{1}});
  EXPECT_EQ(out->plan.memory_blocked_requests, std::vector<RequestId>{RequestId{2}});
  EXPECT_EQ(snap(core, 2).state, RequestState::Failed);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core.step(64, false).ok());
  EXPECT_EQ(snap(core, 1).state, RequestState::Finished);
  EXPECT_EQ(snap(core, 1).output_tokens.size(), 2u);
}

// Random runs in which the runner also panics now and then (never three times in a row) and
// requests are cancelled while they run: failed steps fail their scheduled requests, and at
// every point the KV bookkeeping holds and each live record's table matches the KV manager's;
// once everything ended no block is held.
TEST(EngineLifecycle, RandomPanicsAndCancelsWhileRunningLeakNothing) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    auto uniform = [&](std::uint32_t lo, std::uint32_t hi) {
      return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    EngineCore core({4, 10, 0});
    EngineCore* self = &core;
    int panics_in_a_row = 0;
    bool panicked = false;
    core.runner = std::make_unique<ScriptedRunner>([&](const RunnerInput& in, RunnerOutput& out) {
      panicked = false;
      if (panics_in_a_row < 2 && uniform(0, 9) == 0) {
        ++panics_in_a_row;
        panicked = true;
        throw std::runtime_error("scripted panic");
      }
      panics_in_a_row = 0;
      for (const RunnerRequestContext& c : in.request_contexts) {
        if (uniform(0, 7) == 0) {
          EXPECT_TRUE(self->cancel(c.request_id).ok());
        }
      }
      for (RequestExecutionUpdate& u : out.updates) {
        if (uniform(0, 9) != 0) continue;
        drop_handle(out, u.request_id);
        u.error = "scripted failure";
      }
    });
    std::uint64_t next_id = 1;
    for (int op = 0; op < 120; ++op) {
      const std::string where = "seed " + std::to_string(seed) + " op " + std::to_string(op);
      if (uniform(0, 3) == 0) {
        ASSERT_TRUE(core.submit(submission(next_id++, tokens(uniform(1, 14), uniform(1, 50)), uniform(1, 5))).ok());
        continue;
      }
      std::vector<RequestId> before = core.request_manager.ids_by_request_id();
      auto out = core.step(uniform(1, 16), false);
      ASSERT_EQ(out.ok(), !panicked) << where << ": " << (out.ok() ? "" : out.error().message());
      if (!out.ok()) {
        EXPECT_EQ(out.error().message().rfind("execution runner panicked at StepId(", 0), 0u) << where;
        panicked = false;
      }
      auto audit = core.kv_manager.audit();
      ASSERT_TRUE(audit.ok()) << where << ": " << audit.error();
      ASSERT_EQ(core.kv_manager.block_table_count(), core.request_manager.live_count()) << where;
      for (RequestId id : core.request_manager.ids_by_request_id()) {
        ASSERT_NE(core.kv_manager.block_table(id), nullptr) << where;
        ASSERT_EQ(*core.kv_manager.block_table(id), core.request_manager.find(id)->block_table) << where;
        ASSERT_FALSE(is_terminal(core.request_manager.find(id)->state)) << where;
      }
      // Whatever left the live records ended with a reason of its own.
      for (RequestId id : before) {
        if (core.request_manager.contains_live(id)) continue;
        RequestSnapshot ended = snap(core, id.value);
        ASSERT_TRUE(is_terminal(ended.state)) << where;
        if (ended.state == RequestState::Failed) {
          EXPECT_TRUE(ended.last_error.has_value()) << where;
        } else {
          EXPECT_TRUE(ended.terminal_stop_reason.has_value()) << where;
        }
      }
    }
    for (RequestId id : core.request_manager.ids_by_request_id()) ASSERT_TRUE(core.cancel(id).ok());
    expect_no_leaked_blocks(core);
    EXPECT_EQ(core.kv_manager.live_prefix_request_refs(), 0u);
  }
}

}  // namespace lifecycle_test
}  // namespace zo::core
