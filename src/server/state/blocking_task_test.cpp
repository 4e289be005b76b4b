#include "server/state/blocking_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace zo::server::state {
namespace {

using Outcome = base::Result<int, ErrorReply>;

TEST(BlockingTaskTest, ControlChecks) {
  BlockingTaskControl c(std::chrono::hours(1));
  EXPECT_TRUE(c.check().ok());
  BlockingTaskControl copy = c;
  copy.cancel();
  EXPECT_EQ(c.check().error(), "media preprocessing was cancelled");
  BlockingTaskControl late(std::chrono::seconds(0));
  EXPECT_EQ(late.check().error(), "media preprocessing exceeded its time limit");
}

TEST(BlockingTaskTest, MediaSlotsFollowTheJobs) {
  MediaPreprocessor media(1, std::chrono::milliseconds(30));
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> stopped_by_check{false};
  // The job outlives the caller's 408: it stops at its next check, and its slot stays taken
  // until then.
  Outcome slow = media.run<int>([&](const BlockingTaskControl& control) -> Outcome {
    ran = true;
    while (!release.load()) std::this_thread::yield();
    stopped_by_check = !control.check().ok();
    return 1;
  });
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().status, 408);
  EXPECT_EQ(slow.error().body.error.message, "media preprocessing exceeded its time limit");
  Outcome refused = media.run<int>([](const BlockingTaskControl&) -> Outcome { return 2; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().body.error.code, "media_capacity_exceeded");
  release = true;
  while (media.in_use() != 0) std::this_thread::yield();
  // A loaded machine may start the job only after its deadline: its first check then ends it
  // before the body runs.
  if (ran.load()) {
    EXPECT_TRUE(stopped_by_check.load());
  }
  MediaPreprocessor roomy;
  EXPECT_EQ(roomy.run<int>([](const BlockingTaskControl&) -> Outcome { return 3; }).value(), 3);
  Outcome thrown =
      roomy.run<int>([](const BlockingTaskControl&) -> Outcome { throw std::runtime_error("decoder exploded"); });
  EXPECT_EQ(thrown.error().body.error.message, "blocking server task failed: decoder exploded");
  EXPECT_EQ(thrown.error().status, 500);
}

// Whatever way a media job ends (a value, its own error reply, an exception), its slot is back
// when run returns, and its own error reply reaches the caller unchanged.
TEST(BlockingTaskTest, EveryEndingOfAMediaJobGivesItsSlotBack) {
  MediaPreprocessor media(1, std::chrono::hours(1));
  const ErrorReply invalid_audio = error_response(400, "invalid_audio", "unsupported audio format");
  const struct {
    const char* name;
    std::function<Outcome(const BlockingTaskControl&)> job;
    int status;
    std::string message;
  } cases[] = {
      {"value", [](const BlockingTaskControl&) -> Outcome { return 5; }, 200, ""},
      {"own error", [&](const BlockingTaskControl&) -> Outcome { return base::err(invalid_audio); }, 400,
       "unsupported audio format"},
      {"throws", [](const BlockingTaskControl&) -> Outcome { throw std::runtime_error("bad frame"); }, 500,
       "blocking server task failed: bad frame"},
  };
  for (int round = 0; round < 2; ++round) {  // the single slot is free again every time
    for (const auto& c : cases) {
      Outcome out = media.run<int>(c.job);
      EXPECT_EQ(media.in_use(), 0u) << c.name;
      if (c.status == 200) {
        EXPECT_EQ(out.value(), 5) << c.name;
        continue;
      }
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().status, c.status) << c.name;
      EXPECT_EQ(out.error().body.error.message, c.message) << c.name;
      if (c.status == 400) {
        EXPECT_EQ(out.error().body, invalid_audio.body);
      }
    }
  }
}

// A client that disconnects while its media decodes: the wait ends with the cancellation
// text, the job sees the flag at its next check, and the slot is back once the job has ended.
TEST(BlockingTaskTest, AClientLeavingEndsTheWaitAndCancelsTheJob) {
  MediaPreprocessor media(1, std::chrono::hours(1));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> job_saw_cancel{false};
  std::atomic<bool> started{false};
  std::thread leaver([&] {
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gone->store(true);
  });
  Outcome out = media.run<int>(
      [&](const BlockingTaskControl& control) -> Outcome {
        started = true;
        // Gives up by itself after a while, so a wait that ignored the client fails, not hangs.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (control.check().ok() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        job_saw_cancel = control.is_cancelled();
        return 1;
      },
      gone);
  leaver.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().status, 408);
  EXPECT_EQ(out.error().body.error.code, "media_timeout");
  EXPECT_EQ(out.error().body.error.message, "media preprocessing was cancelled");
  while (media.in_use() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(job_saw_cancel.load());
  // A client still there gets the job's result.
  auto here = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(media.run<int>([](const BlockingTaskControl&) -> Outcome { return 7; }, here).value(), 7);
}

TEST(BlockingTaskTest, BlockingJobErrorsBecomeReplies) {
  auto ok = run_blocking_task<int>([]() -> Outcome { return 4; });
  EXPECT_EQ(ok.value(), 4);
  auto failed = run_blocking_task<int>([]() -> Outcome { throw std::runtime_error("x"); });
  EXPECT_EQ(failed.error().body.error.code, "engine_error");
}

// A session job's value passes; its session error becomes the session mapping's reply; a job
// that throws becomes 500 "blocking server task failed: ...".
TEST(BlockingTaskTest, SessionJobsMapTheirSessionErrors) {
  using SessionOutcome = base::Result<int, sdk::EngineSessionError>;
  auto ok = run_blocking_session_task<int>([]() -> SessionOutcome { return 9; });
  EXPECT_EQ(ok.value(), 9);
  struct Case {
    sdk::EngineSessionError error;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {sdk::EngineSessionError::of(sdk::EngineSessionError::Kind::EmptyInputTokens), 400, "invalid_request",
       "generate request requires input_tokens or input_text"},
      {sdk::EngineSessionError::embedding_failed("boom"), 500, "engine_error", "embedding failed: boom"},
      {sdk::EngineSessionError::of(sdk::EngineSessionError::Kind::MissingMlxLmConfig), 503, "unsupported_host",
       "mlx-lm delegated backend requires mlx_lm_backend config"},
  };
  for (const Case& c : cases) {
    auto got = run_blocking_session_task<int>([&]() -> SessionOutcome { return base::err(c.error); });
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().status, c.status) << c.message;
    EXPECT_EQ(got.error().body.error.code, c.code) << c.message;
    EXPECT_EQ(got.error().body.error.message, c.message);
  }
  auto thrown = run_blocking_session_task<int>([]() -> SessionOutcome { throw std::runtime_error("lost"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().status, 500);
  EXPECT_EQ(thrown.error().body.error.message, "blocking server task failed: lost");
}

}  // namespace
}  // namespace zo::server::state
