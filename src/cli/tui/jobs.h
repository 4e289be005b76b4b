// Background jobs: one child process the interface runs (a download, the server, a chat
// request), its output read line by line on background threads into a bounded channel, the
// most recent lines kept as its log, and, for downloads, the size of a watched directory
// measured once per second for progress and speed.
//
//   auto job = Job::spawn_with_stdin({"curl", "-sN", url}, body, std::nullopt);
//   if (!job.ok()) ... Job::failed("failed to launch curl: " + job.error().message);
//   auto [lines, changed] = job->tick();   // on the interface thread, never waits
//   job->cancel();                          // kills the child's whole process group
//
// The child leads its own process group, so cancelling reaches the programs it started.
// Everything but the reader and writer threads runs on the interface thread that owns the Job.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/process.h"
#include "base/result.h"

namespace zo::tui {

inline constexpr std::size_t kJobChannelCapacity = 1024;
inline constexpr std::size_t kJobLogLines = 1000;
inline constexpr std::size_t kJobSpeedSamples = 120;
// The exit code of a job that was cancelled.
inline constexpr int kJobCancelled = -130;

// The process groups of the children of running jobs, kept where a signal handler can reach
// them: when the interface is killed (its terminal closed, a SIGTERM) instead of quitting,
// the handler ends these groups as the quit steps would. Async-signal-safe.
void kill_running_job_groups() noexcept;
// How many running jobs' groups are registered (for tests).
std::size_t running_job_group_count() noexcept;

// A job's entry in that registry: taken at spawn, released when the exit is recorded, on
// cancel and when the job is dropped (a group id is free for reuse once its members are gone).
class JobGroupEntry {
 public:
  JobGroupEntry() = default;
  explicit JobGroupEntry(pid_t group);
  JobGroupEntry(JobGroupEntry&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}
  JobGroupEntry& operator=(JobGroupEntry&& o) noexcept;
  ~JobGroupEntry() { release(); }
  void release() noexcept;

 private:
  int slot_ = -1;
};

class Job {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts `argv` as the leader of a new process group with standard output and error piped.
  // Standard input is a pipe fed with `stdin_bytes` (then closed) when they are given, and
  // inherited otherwise. Errors: the operating system's error of the spawn.
  static base::Result<Job, base::OsError> spawn_with_stdin(const std::vector<std::string>& argv,
                                                           std::optional<std::string> stdin_bytes,
                                                           std::optional<std::string> watch_dir,
                                                           const base::ProcessOptions& options = {});
  // A job that never ran: its log is the message and its exit code -1.
  static Job failed(std::string message);

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  struct TickResult {
    std::vector<std::string> lines;  // arrived during this call, in order
    bool changed = false;            // something shown may have changed
  };
  // Drains the channel, polls the child without waiting and measures the watched directory
  // when a sample is due (the first tick, then at least one second apart).
  TickResult tick(TimePoint now = std::chrono::steady_clock::now());
  // Kills the child's process group and reaps the child; exit code -130. Nothing once exited.
  void cancel();

  bool running() const { return !exit_code.has_value(); }
  bool exited() const { return exit_code.has_value(); }
  std::optional<pid_t> pid() const;

  std::vector<std::string> log;             // newest last, at most 1000
  std::deque<std::uint64_t> speed_history;  // bytes per second, at most 120
  std::optional<std::string> watch_dir;
  std::optional<int> exit_code;  // exit status, -1 for a signal or a failed start, -130 cancelled
  std::optional<TimePoint> last_sample_at;
  std::uint64_t last_sample_bytes = 0;
  std::uint64_t dropped_lines = 0;  // lines removed from the front of log so far
  std::uint64_t bytes_on_disk = 0;
  double bytes_per_sec = 0;
  unsigned spinner_frame = 0;  // 0..9

 private:
  Job() = default;
  // Appends a line, trimming the log to its last 1000 lines.
  void push_log(std::string line);

  std::optional<base::Receiver<std::string>> rx_;
  std::optional<base::Child> child_;
  JobGroupEntry group_entry_;
  bool output_done_ = false;            // both output streams ended and were drained
  std::optional<TimePoint> reaped_at_;  // when the tick found the child gone
  friend struct JobTesting;
};

// Splits a byte stream into lines at LF, dropping a CR right before it; a last line without LF
// comes out at finish(). Used by the job's reader threads.
class LineSplitter {
 public:
  // The complete lines in `bytes` (with what was held back before them).
  std::vector<std::string> feed(std::string_view bytes);
  // The held-back last line, if there is one.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace zo::tui
