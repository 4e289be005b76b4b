/*
 * Drives jobs through tick() on the test thread, the way the interface does. Most tests run real
 * short-lived commands, whose output and exit arrive at unpredictable moments, so they poll until
 * a condition holds or a 5 s deadline passes. The process-group tests have the shell print the id
 * of a background sleep and then look for that process directly. The log and speed tests instead
 * hold the sending end of a channel, or pass made-up times to tick(), so their numbers are exact
 * and no child is needed.
 */
#include "cli/tui/jobs.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/temp_dir.h"
#include "cli/tui/app_testing.h"

namespace zo::tui {

// Gives tests a job fed by a channel they hold.
struct JobTesting {
  // Turns a failed job back into a running one: clearing the exit code makes running() true again,
  // and the given receiver stands in for a child's output. The emptied log lets the tests count
  // lines from zero.
  static Job fed_by(base::Receiver<std::string> rx) {
    Job job = Job::failed("");
    job.log.clear();
    job.exit_code.reset();
    job.rx_ = std::move(rx);
    return job;
  }
  // True once the child's own exit status was collected. This can come earlier than exited(),
  // which also waits for the output streams to end.
  static bool reaped(const Job& job) { return job.child_ && job.child_->status().has_value(); }
};

namespace {

using namespace std::chrono_literals;
using testing::process_gone;

// Ticks until the job exited and its output stopped arriving (at most 5 s).
void run_to_end(Job& job) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int quiet_ticks = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    Job::TickResult r = job.tick();
    // A tick that brings lines, or finds the job still running, sets the count back to zero, so
    // returning takes five silent ticks in a row, about 50 ms. Past the deadline the loop ends
    // without a failure of its own; the caller's check of exit_code then shows that the job hung.
    quiet_ticks = job.exited() && r.lines.empty() ? quiet_ticks + 1 : 0;
    if (quiet_ticks >= 5) return;
    std::this_thread::sleep_for(10ms);
  }
}

// For the chunks "par" and "tial\nlast", the first feed returns nothing and holds "par" back, the
// second returns "partial", and finish() hands out "last". A CR that is not directly before an LF
// stays in its line.
TEST(TuiJobTest, LinesSplitAtLineFeedsOnly) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\r\nb"}, {"a", "b"}},
      {{"a\rb\n"}, {"a\rb"}},
      {{"par", "tial\nlast"}, {"partial", "last"}},
      {{"x\n", "\n"}, {"x", ""}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) {
      for (std::string& l : s.feed(chunk)) got.push_back(std::move(l));
    }
    // Nothing held back means no extra line: the chunk "" gives no lines at all, while "x\n" and
    // "\n" give "x" and an empty line, because that empty line was ended by its own LF.
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << c.chunks[0];
  }
}

TEST(TuiJobTest, ReadsBothStreamsFeedsStdinAndRecordsTheExit) {
  // cat ends only when its input is closed, so reaching exit 3 also shows that the job closes the
  // pipe after the last byte. The printf text has no LF and must still come out as a line.
  auto job = Job::spawn_with_stdin({"sh", "-c", "cat; printf 'no newline'; echo oops >&2; exit 3"},
                                   std::string("hello\nworld\n"), std::nullopt);
  ASSERT_TRUE(job.ok());
  run_to_end(*job);
  EXPECT_EQ(job->exit_code, 3);
  // Standard output and standard error are separate pipes, so the order in which their lines meet
  // in the log is not fixed. Sorting a copy makes the comparison independent of it.
  std::vector<std::string> sorted = job->log;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"hello", "no newline", "oops", "world"}));
  // Cancelling an exited job changes nothing.
  job->cancel();
  EXPECT_EQ(job->exit_code, 3);
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action would end the whole test
// program. Getting to the end of this test is therefore part of what it checks.
TEST(TuiJobTest, AChildThatIgnoresItsInputCostsNoSignal) {
  // Far more than a pipe holds, to a child that exits at once: the writer sees EPIPE.
  auto job = Job::spawn_with_stdin({"true"}, std::string(1 << 20, 'x'), std::nullopt);
  ASSERT_TRUE(job.ok());
  run_to_end(*job);
  EXPECT_EQ(job->exit_code, 0);
  std::this_thread::sleep_for(100ms);  // the writer thread has met the closed pipe by now
}

TEST(TuiJobTest, InvalidUtf8EndsThatStream) {
  // The shell's printf turns \377 into the byte 0xFF, which never occurs in valid UTF-8. The line
  // before it is kept, and "after" is missing although it is valid itself, because reading stops
  // at the bad line. The exit code is not affected.
  auto job = Job::spawn_with_stdin({"sh", "-c", "printf 'ok\\n\\377bad\\nafter\\n'"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(job.ok());
  run_to_end(*job);
  EXPECT_EQ(job->log, std::vector<std::string>{"ok"});
  EXPECT_EQ(job->exit_code, 0);
}

TEST(TuiJobTest, ExitCodesOfSignalsSpawnFailuresAndCancels) {
  // $$ is the shell's own id, so the job's direct child dies from the signal. That is recorded as
  // -1, not as the 137 a shell would report.
  auto killed = Job::spawn_with_stdin({"sh", "-c", "kill -9 $$"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(killed.ok());
  run_to_end(*killed);
  EXPECT_EQ(killed->exit_code, -1);

  // A program that cannot be started gives an error instead of a job; Job::failed is what a caller
  // uses to show such an error as a job.
  auto missing = Job::spawn_with_stdin({"/nonexistent/zo-program"}, std::nullopt, std::nullopt);
  EXPECT_FALSE(missing.ok());

  Job failed = Job::failed("x");
  EXPECT_EQ(failed.log, std::vector<std::string>{"x"});
  EXPECT_EQ(failed.exit_code, -1);
  // The message is in the log from the start and did not arrive during this tick, so the tick
  // reports neither lines nor a change.
  Job::TickResult r = failed.tick();
  EXPECT_TRUE(r.lines.empty());
  EXPECT_FALSE(r.changed);
  // A failed job counts as exited, so cancelling keeps -1 and does not turn it into -130.
  failed.cancel();
  EXPECT_EQ(failed.exit_code, -1);
}

TEST(TuiJobTest, CancelKillsTheWholeProcessGroup) {
  // The child starts a grandchild and reports its id; cancelling must end both.
  auto job = Job::spawn_with_stdin({"sh", "-c", "sleep 30 & echo $!; wait"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(job.ok());
  pid_t grandchild = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (grandchild == 0 && std::chrono::steady_clock::now() < deadline) {
    // The only line the shell prints is $!, the id of the sleep it put in the background. Its wait
    // keeps the shell alive, so both processes exist when the cancel comes.
    for (const std::string& line : job->tick().lines) grandchild = pid_t(std::stol(line));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  // Taken before the cancel, to look for this process afterwards.
  const pid_t child = *job->pid();
  EXPECT_FALSE(process_gone(grandchild));
  job->cancel();
  EXPECT_EQ(job->exit_code, kJobCancelled);
  EXPECT_TRUE(process_gone(child));
  // cancel() reaps the child itself, so that one is gone at once. The grandchild is not a child of
  // this process and is collected elsewhere after the kill, so its end has to be polled for.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild)) << "orphan left: " << grandchild;
}

TEST(TuiJobTest, CancelAfterTheLeaderExitedStillEndsWhatItLeftBehind) {
  // The child starts a grandchild that keeps the output pipes open and exits at once: the job
  // has reaped the child but still counts as running, and cancelling it must end the group.
  auto job = Job::spawn_with_stdin({"sh", "-c", "sleep 30 & echo $!"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(job.ok());
  pid_t grandchild = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Both conditions are needed and either may come first: the id arrives through the channel, the
  // reaping through the poll of the child. Without a wait in the script, the shell exits right
  // after the echo.
  while ((grandchild == 0 || !JobTesting::reaped(*job)) && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : job->tick().lines) grandchild = pid_t(std::stol(line));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(JobTesting::reaped(*job));
  ASSERT_TRUE(job->running()) << "the exit is reported only once the output ended";
  EXPECT_FALSE(process_gone(grandchild));
  job->cancel();
  EXPECT_EQ(job->exit_code, kJobCancelled);
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild)) << "orphan left: " << grandchild;
  // Only reached with a live grandchild when the check above failed; it keeps the sleep from
  // outliving the test by up to 30 s.
  if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(TuiJobTest, RunningJobsGroupsCanBeKilledFromASignalHandler) {
  // The registry is shared by the whole process, so the counts below are compared with this
  // starting value and not with zero.
  const std::size_t before = running_job_group_count();
  // A job that exits leaves the registry once its exit is recorded; a cancelled one at once.
  auto done = Job::spawn_with_stdin({"true"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(running_job_group_count(), before + 1);
  run_to_end(*done);
  EXPECT_EQ(running_job_group_count(), before);
  auto cancelled = Job::spawn_with_stdin({"sleep", "30"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(cancelled.ok());
  cancelled->cancel();
  EXPECT_EQ(running_job_group_count(), before);
  {
    // Never ticked or cancelled: here it is the destructor at the end of the scope that has to
    // give the entry back.
    auto dropped = Job::spawn_with_stdin({"true"}, std::nullopt, std::nullopt);
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(running_job_group_count(), before + 1);
  }
  EXPECT_EQ(running_job_group_count(), before);

  // What the signal handler runs ends a running job's child and what it started.
  auto job = Job::spawn_with_stdin({"sh", "-c", "sleep 30 & echo $!; wait"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(job.ok());
  pid_t grandchild = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (grandchild == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : job->tick().lines) grandchild = pid_t(std::stol(line));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  // This only sends the signal and records nothing in the job. The job learns of the death through
  // its normal ticks, which is why the exit code is -1 and not kJobCancelled.
  kill_running_job_groups();
  run_to_end(*job);
  EXPECT_EQ(job->exit_code, -1) << "ended by the signal";
  EXPECT_TRUE(process_gone(grandchild)) << "orphan left: " << grandchild;
  EXPECT_EQ(running_job_group_count(), before);
}

TEST(TuiJobTest, LogKeepsTheNewestThousandLines) {
  auto [tx, rx] = base::channel<std::string>();
  Job job = JobTesting::fed_by(std::move(rx));
  // All lines are sent before the tick that drains them, on the same thread, so the channel has to
  // take them without waiting for a reader.
  for (int i = 0; i < 600; ++i) (void)tx.send("old " + std::to_string(i));
  EXPECT_EQ(job.tick().lines.size(), 600u);
  for (int i = 0; i < 1500; ++i) (void)tx.send("new " + std::to_string(i));
  Job::TickResult r = job.tick();
  // The tick hands out every line that arrived, even those the log has already trimmed again.
  EXPECT_EQ(r.lines.size(), 1500u);
  EXPECT_TRUE(r.changed);
  ASSERT_EQ(job.log.size(), kJobLogLines);
  // 600 + 1500 = 2100 lines went in and 1000 are kept, so 1100 were dropped: all 600 old ones and
  // "new 0" to "new 499".
  EXPECT_EQ(job.dropped_lines, 1100u);
  EXPECT_EQ(job.log.front(), "new 500");
  EXPECT_EQ(job.log.back(), "new 1499");
}

TEST(TuiJobTest, DirectorySamplesGiveSmoothedSpeed) {
  base::TempDir dir("zo-tui-job");
  auto [tx, rx] = base::channel<std::string>();
  Job job = JobTesting::fed_by(std::move(rx));
  job.watch_dir = dir.path().string();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(job.tick(t0).changed);  // the first tick samples at once
  EXPECT_EQ(job.bytes_per_sec, 0.0);
  // The temporary stream is closed at the end of this statement, so the 1000 bytes are written
  // before the next tick measures the directory.
  std::ofstream(dir.path() / "a.bin") << std::string(1000, 'x');
  EXPECT_FALSE(job.tick(t0 + 500ms).changed);  // not due yet
  EXPECT_EQ(job.bytes_on_disk, 0u);
  job.tick(t0 + 1s);
  EXPECT_EQ(job.bytes_on_disk, 1000u);
  EXPECT_DOUBLE_EQ(job.bytes_per_sec, 1000.0);  // the first rate replaces 0
  // The size falls from 1000 to 0. Counted as a rate of 0, it gives 0.4 * 0 + 0.6 * 1000 = 600.
  std::filesystem::remove(dir.path() / "a.bin");
  job.tick(t0 + 2s);
  EXPECT_DOUBLE_EQ(job.bytes_per_sec, 600.0);  // shrinking counts as 0, blended 0.4 / 0.6
  EXPECT_EQ(job.speed_history, (std::deque<std::uint64_t>{0, 1000, 600}));
  // 197 more samples one second apart, on top of the three so far, make 200; the history must keep
  // just 120 of them.
  for (int i = 3; i < 200; ++i) job.tick(t0 + std::chrono::seconds(i));
  EXPECT_EQ(job.speed_history.size(), kJobSpeedSamples);
}

}  // namespace
}  // namespace zo::tui
