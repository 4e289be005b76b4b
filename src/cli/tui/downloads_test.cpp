// The download queue and the Downloads screen, driven through the App with a stand-in for the
// `download` command (a shell script) and read back from frames drawn off screen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/temp_dir.h"
#include "cli/tui/app.h"
#include "cli/tui/app_testing.h"

namespace zo::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace testing;

// Label, repo and target share one string, so a test can find the task in toasts and rows by that
// name; a test that must tell them apart overwrites the target. The watch directory is a path that
// should not exist, so files on the machine do not count as progress. Without `expected` the task
// has no total to compute a percentage from.
DownloadTask task(std::string repo, std::optional<std::uint64_t> expected = std::nullopt) {
  DownloadTask t;
  t.label = repo;
  t.repo = repo;
  t.target = repo;
  t.watch_dir = "/nonexistent/zo-watch";
  t.expected_bytes = expected;
  return t;
}

// A job that looks running to the screen (no child behind it) or exited with `code`.
Job fake_job(std::optional<int> code, std::vector<std::string> log = {}) {
  // Job::failed gives a Job without launching a program; its log and exit code are then replaced.
  // An empty `code` makes the job count as running, 0 as finished and another number as failed.
  Job job = Job::failed("");
  job.log = std::move(log);
  job.exit_code = code;
  return job;
}

// The stand-in for `zo-engine download`: the target's owner picks the behaviour.
class DownloadQueueTest : public ::testing::Test {
 protected:
  // The script branches on its second argument, which is where the target arrives. `gate/` blocks
  // until a file named `go` appears in the temporary directory, so a test decides when that
  // download ends. `slow/` prints the pid of its background sleep, so a test can check that this
  // grandchild dies too, and `wait` keeps the shell alive meanwhile.
  void SetUp() override {
    script_ = (dir_.path() / "download.sh").string();
    // The stream is a temporary, so the script is flushed and closed at the end of this statement.
    // A file still open for writing could not be executed on Linux.
    std::ofstream(script_)
        << "#!/bin/sh\n"
           "case \"$2\" in\n"
           "  ok/*) echo '{\"event\":\"progress\",\"done\":1,\"total\":2,\"file\":\"model.safetensors\"}'\n"
           "        echo '{\"schema_version\":\"zo.download_model.v1\",\"dest\":\"/models/ok\"}'; exit 0;;\n"
           "  fail/*) echo 'Error: repository not found' >&2\n"
           "          echo '{\"schema_version\":\"zo.download_model.v1\",\"errors\":[\"repository not found: "
           "fail/x\"]}'; exit 1;;\n"
           "  gate/*) while [ ! -e '" +
               (dir_.path() / "go").string() +
               "' ]; do sleep 0.02; done; exit 0;;\n"
               "  slow/*) sleep 30 & echo $!; wait;;\n"
               "esac\n";
    ::chmod(script_.c_str(), 0755);
    app_.hub_loading = false;
    app_.download_program = script_;
    probe_finds_nothing(app_);
  }
  // Ticks until `done` holds (at most 5 s).
  template <class F>
  bool tick_until(F done) {
    // The condition is checked right after each tick, so on success the app is in the state left
    // by the very tick that fulfilled it; callers rely on that to check what happened in the same
    // tick. On timeout the result is false, and the callers' ASSERT stops the test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      app_.tick();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Declared before the app so that it is destroyed after it: the script and the gate file still
  // exist while the app is torn down.
  base::TempDir dir_{"zo-tui-dl"};
  std::string script_;
  App app_;
};

TEST_F(DownloadQueueTest, RunsOneAtATimeAndStartsTheNextInTheSameTick) {
  // The first task starts inside add_download, without a tick, and stays running because the gate
  // file does not exist yet. The second one therefore has to queue.
  app_.add_download(task("gate/a"));
  app_.add_download(task("ok/b"));
  EXPECT_EQ(app_.screen, Screen::kDownloads);
  EXPECT_FALSE(app_.downloads_library);
  // Adding a task moves the selection to it, here to index 1.
  EXPECT_EQ(app_.selected_download, 1u);
  EXPECT_TRUE(toasted(app_, "ok/b queued"));
  ASSERT_TRUE(app_.downloads[0].running());
  EXPECT_EQ(app_.downloads[1].status_label(), "queued");
  // Several ticks with the first job still running must not start the second.
  for (int i = 0; i < 5; ++i) app_.tick();
  EXPECT_FALSE(app_.downloads[1].job);

  // Creating the empty file opens the gate, and the first script exits with 0.
  std::ofstream(dir_.path() / "go") << "";
  // No tick runs between seeing the exit and the next check, so the second job must have been
  // started by the same tick.
  ASSERT_TRUE(tick_until([&] { return app_.downloads[0].job->exited(); }));
  EXPECT_TRUE(app_.downloads[1].job) << "the next task starts in the tick that saw the exit";
  EXPECT_EQ(app_.downloads[0].status_label(), "ready");

  ASSERT_TRUE(tick_until([&] { return app_.downloads[1].finished_ok(); }));
  const DownloadTask& b = app_.downloads[1];
  // Both values come from what the script printed: the output from `dest` in the result line, the
  // current file from the progress event.
  EXPECT_EQ(b.output, "/models/ok");
  EXPECT_EQ(b.current_file, "model.safetensors");
  EXPECT_TRUE(toasted(app_, "ok/b ready — Enter to serve"));
  EXPECT_EQ(app_.selected_download, 1u);

  // Enter on the finished task offers to serve it.
  app_.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(app_.modal);
  EXPECT_TRUE(std::holds_alternative<StartServerForDownload>(*app_.modal));
}

TEST_F(DownloadQueueTest, FailureShowsTheErrorSummaryAndTheRawLog) {
  app_.add_download(task("fail/x"));
  // The last lines may arrive a few ticks after the exit.
  ASSERT_TRUE(tick_until([&] {
    // The script writes one line to stderr and one to stdout, so two log lines mean both streams
    // have been read. Waiting for the count keeps the test independent of the order in which they
    // arrive.
    const std::optional<Job>& job = app_.downloads[0].job;
    return app_.downloads[0].failed() && job->log.size() == 2;
  }));
  EXPECT_TRUE(toasted(app_, "fail/x failed — press r to retry"));
  EXPECT_EQ(app_.downloads[0].status_label(), "failed (1)");
  auto rows = frame_rows(app_, 120, 30);
  EXPECT_TRUE(shows(rows, "Failed — press r to retry · ⌫ remove · d clear finished"));
  EXPECT_TRUE(shows(rows, " Download failed · v full log "));
  // The summary is taken from the `errors` array of the JSON line; the stderr line lacks the
  // repository name. The raw log shown after v has the stderr text.
  EXPECT_TRUE(shows(rows, "repository not found: fail/x"));
  EXPECT_TRUE(shows(rows, "✗ failed (1)"));
  app_.on_key(char_key('v'));
  rows = frame_rows(app_, 120, 30);
  EXPECT_TRUE(shows(rows, " Log · v error summary "));
  EXPECT_TRUE(shows(rows, "Error: repository not found"));

  // Retry queues it again and starts it at once.
  app_.on_key(char_key('r'));
  EXPECT_TRUE(toasted(app_, "fail/x re-queued"));
  // Nothing else is running, so the key press itself starts the retry; no tick is needed.
  EXPECT_TRUE(app_.downloads[0].running());
}

TEST_F(DownloadQueueTest, CancelKillsTheRunningDownloadsProcessGroup) {
  app_.add_download(task("slow/x"));
  app_.add_download(task("ok/next"));
  pid_t grandchild = 0;
  ASSERT_TRUE(tick_until([&] {
    // The log of this script holds nothing but the pid, so the line can be parsed as a number.
    // Until it arrives the loop body does not run and the pid stays 0, which keeps the wait going.
    for (const std::string& l : app_.downloads[0].job->log) grandchild = pid_t(std::stol(l));
    return grandchild > 0;
  }));
  // Adding the second task moved the selection to it, and x acts on the selected task.
  app_.selected_download = 0;
  app_.on_key(char_key('x'));
  ASSERT_TRUE(app_.modal && std::holds_alternative<CancelDownload>(*app_.modal));
  app_.on_key(char_key('y'));
  EXPECT_FALSE(app_.modal);
  // No tick runs after the confirmation: marking the task, setting its exit code and starting the
  // next one all happen while the key is handled.
  EXPECT_EQ(app_.downloads[0].status_label(), "cancelled");
  EXPECT_EQ(app_.downloads[0].job->exit_code, kJobCancelled);
  EXPECT_TRUE(toasted(app_, "slow/x cancelled"));
  EXPECT_TRUE(app_.downloads[1].job) << "the next queued download starts";
  // The signal takes effect asynchronously, so the end of the grandchild is polled for. It sleeps
  // 30 s, longer than both 5 s waits together, so it cannot pass by ending on its own.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild)) << "orphan left: " << grandchild;
  // Later ticks must not report the killed job a second time as a failure.
  for (int i = 0; i < 5; ++i) app_.tick();
  EXPECT_FALSE(toasted(app_, "slow/x failed — press r to retry"));
}

TEST_F(DownloadQueueTest, QuitCancelsQueuedAndRunningTasks) {
  app_.add_download(task("slow/x"));
  app_.add_download(task("ok/y"));
  // Unlike cancelling a single task, this must not let the queue move on: the second task ends up
  // cancelled without ever having had a job.
  app_.cancel_all_downloads();
  EXPECT_EQ(app_.downloads[0].job->exit_code, kJobCancelled);
  EXPECT_TRUE(app_.downloads[0].cancelled);
  EXPECT_TRUE(app_.downloads[1].cancelled);
  EXPECT_FALSE(app_.downloads[1].job);
}

TEST_F(DownloadQueueTest, ALaunchFailureBecomesAFailedTask) {
  app_.download_program = (dir_.path() / "missing").string();
  app_.add_download(task("ok/a"));
  ASSERT_TRUE(app_.downloads[0].job);
  // A launch that fails still leaves a job behind, with exit code -1 and the error as its single
  // log line, so the screen can treat it like other failures. The same line is shown as a toast.
  EXPECT_EQ(app_.downloads[0].job->exit_code, -1);
  ASSERT_EQ(app_.downloads[0].job->log.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message depends on the system.
  EXPECT_EQ(app_.downloads[0].job->log[0].rfind("failed to launch download: ", 0), 0u);
  EXPECT_TRUE(toasted(app_, app_.downloads[0].job->log[0]));
}

// The error summary is no log: the wheel over it moves the queue selection and the paging keys
// leave the hidden log alone; with the raw log shown (v) both scroll the log.
TEST(TuiDownloadsTest, TheErrorSummaryPaneIsNoLogPane) {
  App app;
  probe_finds_nothing(app);
  app.hub_loading = false;
  app.screen = Screen::kDownloads;
  app.downloads_library = false;
  app.downloads.push_back(task("o/a"));
  std::vector<std::string> log;
  // Fifty lines are more than a frame of 40 rows can show, so the raw log has room to scroll.
  for (int i = 0; i < 50; ++i) log.push_back("line " + std::to_string(i));
  app.downloads.push_back(task("o/failed"));
  app.downloads[1].job = fake_job(1, log);
  app.selected_download = 1;
  std::vector<std::string> rows = frame_rows(app, 120, 40);
  ASSERT_TRUE(shows(rows, " Download failed · v full log "));
  // Drawing the frame sets this area, and the mouse and paging keys depend on it, so the frame is
  // drawn before they are tried. Height 0 means no log is on screen.
  EXPECT_EQ(app.log_area.height, 0);
  // The pane's centre: the right half of a wide body, below the progress panel.
  app.scroll(KeyCode::kUp, 90, 30);
  EXPECT_EQ(app.selected_download, 0u);
  EXPECT_FALSE(app.downloads_log_scrolled);
  // The wheel moved the selection to the first task, which has no job; go back to the failed one
  // before trying the paging key.
  app.selected_download = 1;
  app.on_key(key(KeyCode::kPageUp));
  EXPECT_FALSE(app.downloads_log_scrolled);

  app.on_key(char_key('v'));
  rows = frame_rows(app, 120, 40);
  ASSERT_TRUE(shows(rows, " Log · v error summary "));
  EXPECT_GT(app.log_area.height, 2);
  // Same position and direction as before, but now the pane is a log: the selection stays at 1 and
  // the log scrolls instead.
  app.scroll(KeyCode::kUp, 90, 30);
  EXPECT_EQ(app.selected_download, 1u);
  EXPECT_TRUE(app.downloads_log_scrolled);
}

TEST(TuiDownloadsTest, TransferViewKeys) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kDownloads;
  app.downloads_library = false;
  for (const char* repo : {"o/queued", "o/running", "o/done"}) app.downloads.push_back(task(repo));
  app.downloads[1].expected_bytes = 100;
  app.downloads[1].job = fake_job(std::nullopt);
  // 42 of 100 expected bytes, which Enter reports as 42% further down.
  app.downloads[1].job->bytes_on_disk = 42;
  app.downloads[2].job = fake_job(0);

  // x on a queued task cancels it at once; a second x does nothing; r queues it again.
  app.selected_download = 0;
  app.on_key(char_key('x'));
  EXPECT_TRUE(app.downloads[0].cancelled);
  EXPECT_TRUE(toasted(app, "o/queued removed from queue"));
  // Emptied so that the next check sees just what the second x produces.
  app.toasts.clear();
  app.on_key(char_key('x'));
  EXPECT_TRUE(app.toasts.empty());
  EXPECT_FALSE(app.modal);
  app.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(toasted(app, "cancelled — press r to retry"));
  app.download_program = "/nonexistent/zo-download";  // the retry must not start anything real
  app.on_key(char_key('r'));
  EXPECT_TRUE(toasted(app, "o/queued re-queued"));
  EXPECT_FALSE(app.downloads[0].cancelled);
  // The running task at index 1 blocks the queue, so the retried task waits without a job.
  EXPECT_FALSE(app.downloads[0].job) << "one download at a time";

  // The running task: Enter reports progress, Backspace refuses, x asks first.
  app.on_key(key(KeyCode::kDown));
  EXPECT_EQ(app.selected_download, 1u);
  app.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(toasted(app, "still downloading — 42%"));
  app.on_key(key(KeyCode::kBackspace));
  EXPECT_TRUE(toasted(app, "cancel the download first (x)"));
  app.on_key(char_key('r'));
  EXPECT_TRUE(toasted(app, "only failed or cancelled downloads can be retried"));
  app.on_key(char_key('x'));
  ASSERT_TRUE(app.modal && std::holds_alternative<CancelDownload>(*app.modal));
  app.on_key(key(KeyCode::kEsc));
  EXPECT_FALSE(app.modal);
  // Esc closes the question without cancelling, so the task is still running for the steps that
  // follow.
  EXPECT_FALSE(app.downloads[1].cancelled);

  // A link download has no expected size.
  app.downloads[1].expected_bytes.reset();
  app.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(toasted(app, "still downloading"));

  // x on a finished task does nothing; d clears it; Up at the top focuses the tabs.
  app.on_key(key(KeyCode::kDown));
  app.toasts.clear();
  app.on_key(char_key('x'));
  EXPECT_TRUE(app.toasts.empty());
  EXPECT_FALSE(app.modal);
  app.on_key(char_key('d'));
  EXPECT_TRUE(toasted(app, "cleared 1 finished item"));
  // Clearing removes the task that exited with 0 and leaves the queued and the running one.
  EXPECT_EQ(app.downloads.size(), 2u);
  app.on_key(char_key('d'));
  EXPECT_TRUE(toasted(app, "no finished items to clear"));
  app.downloads.push_back(task("o/c1"));
  app.downloads.push_back(task("o/c2"));
  app.downloads.push_back(task("o/c3"));
  // Indices 2 to 4 are the three tasks just added. Cancelled tasks count as finished for d, even
  // though they never had a job.
  for (std::size_t i = 2; i < 5; ++i) app.downloads[i].cancelled = true;
  app.on_key(char_key('d'));
  EXPECT_TRUE(toasted(app, "cleared 3 finished items"));
  app.selected_download = 0;
  app.on_key(key(KeyCode::kUp));
  EXPECT_TRUE(app.tabs_focused);

  // l and t switch between the library and the transfers.
  app.tabs_focused = false;
  app.on_key(char_key('l'));
  EXPECT_TRUE(app.downloads_library);
  app.on_key(char_key('t'));
  EXPECT_FALSE(app.downloads_library);
}

TEST(TuiDownloadsTest, TheFileManagerWritesNothingIntoTheFrame) {
  // A file manager helper that talks on both streams: none of it may reach the terminal the
  // interface draws on, whether it is waited for or left running.
  base::TempDir dir("zo-tui-open");
  const std::string seen = (dir.path() / "seen").string();
  for (const char* name : {"xdg-open", "open"}) {
    const std::string script = (dir.path() / name).string();
    std::ofstream(script) << "#!/bin/sh\necho NOISE-out\necho NOISE-err >&2\necho \"$1\" >> " << seen << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // Copied into a string because the setenv below may invalidate the pointer returned by getenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  const std::string captured = (dir.path() / "terminal").string();
  // Keep the real stdout and stderr so they can be put back. The check on the sink comes before
  // the redirection, so its failure message still reaches the terminal.
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(sink, 0);
  ::dup2(sink, 1);
  ::dup2(sink, 2);
  // The results are stored and checked after the streams are restored; a failure message printed
  // now would land in the captured file.
  const bool waited = open_in_file_manager("/models/a", true);
  const bool started = open_in_file_manager("/models/b", false);
  // The second helper is not waited for, so its entry is polled for, at most 500 times 10 ms, or 5
  // s. The script records its argument after writing the noise, so once the entry is there the
  // noise has been written as well.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(seen);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find("/models/b") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(sink);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(started);
  std::ifstream seen_in(seen);
  std::string calls((std::istreambuf_iterator<char>(seen_in)), {});
  // The exact match shows that each call ran the helper once, and that the waited call had
  // finished before the other one wrote.
  EXPECT_EQ(calls, "/models/a\n/models/b\n");
  std::ifstream term_in(captured);
  std::string written((std::istreambuf_iterator<char>(term_in)), {});
  EXPECT_EQ(written.find("NOISE"), std::string::npos) << written;
}

TEST(TuiDownloadsTest, ProgressPanelAndQueueRows) {
  // Sizes are shown in binary units. 2.5 of 10 GiB is 25%; the missing 7.5 GiB are 7680 MiB, which
  // at 50 MiB/s take 153.6 s, shown as 2m33s with the fraction dropped.
  constexpr std::uint64_t kOneGiB = 1ull << 30, kMiB = 1ull << 20;
  App app;
  app.hub_loading = false;
  app.screen = Screen::kDownloads;
  app.downloads_library = false;
  DownloadTask t = task("Zo Alpha 4-bit", 10 * kOneGiB);
  t.target = "Quorvane/Zo-Alpha-MLX-4bit";
  t.job = fake_job(std::nullopt);
  // Multiply first: the integer expression 5 / 2 alone would be 2 and lose the half.
  t.job->bytes_on_disk = kOneGiB * 5 / 2;
  t.job->bytes_per_sec = double(50 * kMiB);
  t.job->speed_history = {1, 2, 3};
  t.current_file = "model-00001.safetensors";
  app.downloads.push_back(std::move(t));
  app.downloads.push_back(task("o/link"));
  app.downloads[1].dest = "/tmp/dl/mine";
  auto rows = frame_rows(app, 120, 30);
  EXPECT_TRUE(shows(rows, "25% · 2.5 GB of ~10.0 GB · 50.0 MB/s · ETA 2m33s")) << rows[5];
  EXPECT_TRUE(shows(rows, "phase:  model-00001.safetensors"));
  EXPECT_TRUE(shows(rows, "target: Quorvane/Zo-Alpha-MLX-4bit"));
  EXPECT_TRUE(shows(rows, "output: pending"));
  EXPECT_TRUE(shows(rows, "● running⠋  25% Zo Alpha 4-bit"));
  EXPECT_TRUE(shows(rows, "cache"));
  EXPECT_TRUE(shows(rows, "… queued       o/link"));
  // A task with a destination shows the last part of that path, here `mine`; the one without a
  // destination is expected to show `cache`.
  EXPECT_TRUE(shows(rows, "o/link                       mine"));
  EXPECT_TRUE(shows(rows, "▃"));
  // The number on the tab counts the running and the queued task together.
  EXPECT_TRUE(shows(rows, " 3 Downloads ·2 "));
  EXPECT_TRUE(shows(rows, "↓ Zo Alpha 4-bit 25%"));
  // The ETA at its borders.
  struct Case {
    std::uint64_t seconds;
    std::string_view text;
  };
  for (const Case& c : {Case{3600, "ETA 1h00m"}, Case{59, "ETA 59s"}, Case{60, "ETA 1m00s"}}) {
    // With nothing on disk and 1000 bytes per second, a total of seconds * 1000 leaves exactly
    // that many seconds. So 59 stays in seconds, 60 turns into 1m00s, and 3600 into 1h00m, where
    // seconds are no longer shown.
    app.downloads[0].job->bytes_on_disk = 0;
    app.downloads[0].expected_bytes = c.seconds * 1000;
    app.downloads[0].job->bytes_per_sec = 1000;
    EXPECT_TRUE(shows(frame_rows(app, 120, 30), c.text)) << c.text;
  }
  // A link download shows size and speed only.
  app.selected_download = 1;
  // Set by hand next to the other running job, which the queue itself would not do. The task has
  // no expected size, so there is no percentage or ETA to show.
  app.downloads[1].job = fake_job(std::nullopt);
  rows = frame_rows(app, 120, 30);
  EXPECT_TRUE(shows(rows, "0.0 B · 0.0 B/s"));
  EXPECT_TRUE(shows(rows, "output: /tmp/dl/mine"));
  // Finished: a full gauge and the serve banner.
  app.downloads[1].job->exit_code = 0;
  // The exit code alone makes the gauge full: this task has neither an expected size nor bytes on
  // disk.
  rows = frame_rows(app, 90, 30);
  EXPECT_TRUE(shows(rows, "100% · complete"));
  EXPECT_TRUE(shows(rows, "Ready — press b or click to serve this model"));
  EXPECT_TRUE(shows(rows, "phase:  done"));
  // No tasks at all.
  app.downloads.clear();
  rows = frame_rows(app, 90, 30);
  EXPECT_TRUE(shows(rows, "No downloads yet"));
  EXPECT_TRUE(shows(rows, "Press 2 Models to pick a model and queue a download."));
}

// The library list: the header is "  Repository      Disk  Status" at every width ("Repository"
// only cut to the name column, never padded to it), while each row pads its name to the row
// width less 27 columns, then the size right-aligned in 9 columns and the status.
TEST(TuiDownloadsTest, LibraryHeaderAndRowsAtTheirWidths) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kDownloads;
  app.downloads_library = true;
  app.local_models.push_back(LocalModel{"owner/model", "/cache/s", "/cache", 2048, 1, true});
  for (std::uint16_t width : {std::uint16_t(120), std::uint16_t(80), std::uint16_t(60)}) {
    SCOPED_TRACE(width);
    auto rows = frame_rows(app, width, 30);
    // The header text takes 30 columns and the two borders 2, so width - 32 blanks fill the line,
    // for example 28 at width 60.
    EXPECT_TRUE(shows(rows, "│  Repository      Disk  Status" + std::string(width - 32, ' ') + "│"));
    // At width 60 the name column is 29 wide, so the 11 characters of `owner/model` are followed
    // by 18 blanks. The 2048 bytes appear as `2.0 KB`, right-aligned in 9 columns after one
    // separating blank.
    const std::size_t name_width = width - 4u - 27u;  // the list spans the frame
    EXPECT_TRUE(shows(rows, "│› owner/model" + std::string(name_width - 11, ' ') + "    2.0 KB  Ready"));
  }
}

// The selected-model panel does not wrap: a snapshot path wider than the panel is cut at its
// border and the revision line keeps its row.
TEST(TuiDownloadsTest, SelectedModelPanelCutsLongLines) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kDownloads;
  app.downloads_library = true;
  // 104 characters, far wider than the frame of 60, so the tail could appear only if the line were
  // wrapped.
  const std::string snapshot = "/cache/" + std::string(80, 's') + "/tail-of-the-path";
  app.local_models.push_back(LocalModel{"owner/model", snapshot, "/cache", 2048, 2, true});
  auto rows = frame_rows(app, 60, 30);
  EXPECT_TRUE(shows(rows, "Snapshot: /cache/sss"));
  EXPECT_FALSE(shows(rows, "tail-of-the-path"));
  EXPECT_TRUE(shows(rows, "2 cached revision(s). Delete"));
}

TEST(TuiDownloadsTest, OutputPathsFromLogs) {
  struct Case {
    std::vector<std::string> log;
    std::optional<std::string> path;
  };
  // Values are trimmed. A null `dest` falls back to the `Path:` line before it, and another schema
  // version is ignored. A serve command counts only with an absolute path, and its further options
  // are dropped. After a `ready at` line the path must be on the very next line; a blank line
  // between them gives no result.
  const Case cases[] = {
      {{}, std::nullopt},
      {{R"({"schema_version":"zo.download_model.v1","dest":"  /models/a  "})"}, "/models/a"},
      {{"Path: /models/old", R"({"schema_version":"zo.download_model.v1","dest":null})"}, "/models/old"},
      {{R"({"schema_version":"zo.download_model.v2","dest":"/x"})"}, std::nullopt},
      {{"run: zo-engine serve /models/a --port 1"}, "/models/a"},
      {{"run: zo-engine serve models/a"}, std::nullopt},
      {{"Output dir:  /out "}, "/out"},
      {{"Sidecar ready at:", "/models/s"}, "/models/s"},
      {{"Sidecar ready at:", "", "/models/s"}, std::nullopt},
      {{"MTP package ready at", "  /models/p"}, "/models/p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_output_path_from_log(c.log), c.path) << (c.log.empty() ? "" : c.log[0]);
  }
  struct Event {
    std::string_view line;
    std::optional<std::string> file;
  };
  // A line counts as progress only with the event name `progress`, a file, and both counts as
  // non-negative integers. The largest 64-bit value is accepted, while 3.0 and -1 are rejected.
  // Blanks around the object do not matter.
  const Event events[] = {
      {R"({"event":"progress","done":3,"total":10,"file":"model.safetensors"})", "model.safetensors"},
      {R"(  {"event":"progress","done":0,"total":18446744073709551615,"file":"a"}  )", "a"},
      {R"({"event":"progress","done":3.0,"total":10,"file":"model.safetensors"})", std::nullopt},
      {R"({"event":"progress","done":3,"total":10})", std::nullopt},
      {R"({"event":"progress","done":-1,"total":10,"file":"x"})", std::nullopt},
      {R"({"event":"done","done":3,"total":10,"file":"x"})", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const Event& e : events) EXPECT_EQ(progress_event_file(e.line), e.file) << e.line;

  // The order of choice: the first text in `errors`, with non-strings such as 3 skipped, then the
  // first plain line that is neither blank nor the JSON object, then the exit code. The chosen
  // text is cut at its first line break and at 300 characters. An empty error string gives the
  // generic message, but one that starts with a line break gives an empty summary.
  EXPECT_EQ(download_error_summary(fake_job(2, {"{}", "  ", "first plain\r\nsecond"})), "first plain");
  EXPECT_EQ(download_error_summary(fake_job(2, {"{}"})), "Download exited with code 2");
  EXPECT_EQ(download_error_summary(fake_job(2, {R"({"errors":[3,"boom\nmore"]})", "plain"})), "boom");
  EXPECT_EQ(download_error_summary(fake_job(2, {std::string(400, 'e')})), std::string(300, 'e'));
  EXPECT_EQ(download_error_summary(fake_job(2, {R"({"errors":[""]})"})), "Download failed");
  EXPECT_EQ(download_error_summary(fake_job(2, {R"({"errors":["\r\nlater"]})"})), "");
}

}  // namespace
}  // namespace zo::tui

namespace zo::tui {
namespace {

TEST_F(DownloadQueueTest, QuickStartServesTheFinishedDownloadAndOpensChat) {
  const std::string server = (dir_.path() / "server.sh").string();
  // Prints the address line and then stays alive; exec replaces the shell, so the sleep is the
  // job's own process and no extra child is left behind.
  std::ofstream(server) << "#!/bin/sh\necho 'Listening on http://127.0.0.1:1'\nexec sleep 30\n";
  ::chmod(server.c_str(), 0755);
  app_.server_program = server;
  app_.serve_port = "1";
  // Together these two carry the app from the finished download to a running server and then to
  // the chat screen without a key press. The first is used up when the server is started, as
  // checked below.
  app_.serve_after_download = true;
  app_.chat_when_ready = true;
  DownloadTask t = task("ok/quick");
  t.preset = "p";
  app_.add_download(std::move(t));
  ASSERT_TRUE(tick_until([&] { return app_.server_ready; }));
  EXPECT_TRUE(toasted(app_, "ok/quick ready — starting server…"));
  EXPECT_FALSE(app_.serve_after_download);
  EXPECT_EQ(app_.screen, Screen::kChat);
  EXPECT_TRUE(toasted(app_, "Server ready — type a message"));
  // Only the last four arguments are compared: the preset comes from the task, and the directory
  // is the `dest` that the download script printed.
  const std::vector<std::string> tail(app_.last_server_argv.end() - 4, app_.last_server_argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--preset", "p", "--mlx-model-artifacts-dir", "/models/ok"}));
  app_.server_job->cancel();
}

}  // namespace
}  // namespace zo::tui
