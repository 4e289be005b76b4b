#include "cli/tui/jobs.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "cli/tui/catalog.h"

namespace zo::tui {
namespace {

// Reads `fd` (which it owns) to its end and sends each line. A line that is not valid UTF-8
// stops the delivery; the pipe is still drained so the child never blocks on it.
void read_lines(int fd, base::Sender<std::string> tx) {
  LineSplitter splitter;
  bool delivering = true;
  auto deliver = [&](std::string line) {
    if (!delivering) return;
    if (!base::is_valid_utf8(line) || !tx.send(std::move(line)).ok()) delivering = false;
  };
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::string& line : splitter.feed(std::string_view(buf, std::size_t(n)))) deliver(std::move(line));
  }
  if (auto last = splitter.finish()) deliver(std::move(*last));
  ::close(fd);
}

void write_all_and_close(int fd, std::string bytes) {
  // A child that exits without reading its input must not take this process down with
  // SIGPIPE: the signal is blocked on this thread (and dropped with it), the write fails.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += std::size_t(n);
  }
  ::close(fd);
}

// The registry of running jobs' process groups: 0 marks a free slot. Plain atomics, so the
// signal handler reads it without locks.
constexpr int kGroupSlots = 256;
std::atomic<pid_t> g_job_groups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the registry");

}  // namespace

void kill_running_job_groups() noexcept {
  for (std::atomic<pid_t>& slot : g_job_groups) {
    const pid_t group = slot.load();
    if (group > 0) (void)::kill(-group, SIGKILL);
  }
}

std::size_t running_job_group_count() noexcept {
  std::size_t n = 0;
  for (const std::atomic<pid_t>& slot : g_job_groups) n += slot.load() > 0 ? 1 : 0;
  return n;
}

JobGroupEntry::JobGroupEntry(pid_t group) {
  for (int i = 0; i < kGroupSlots; ++i) {
    pid_t expected = 0;
    if (g_job_groups[i].compare_exchange_strong(expected, group)) {
      slot_ = i;
      return;
    }
  }
}

JobGroupEntry& JobGroupEntry::operator=(JobGroupEntry&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = std::exchange(o.slot_, -1);
  }
  return *this;
}

void JobGroupEntry::release() noexcept {
  if (slot_ >= 0) g_job_groups[slot_].store(0);
  slot_ = -1;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  pending_.append(bytes);
  std::size_t start = 0;
  while (true) {
    std::size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    if (end > start && pending_[end - 1] == '\r') --end;
    out.emplace_back(pending_.substr(start, end - start));
    start = lf + 1;
  }
  pending_.erase(0, start);
  return out;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

base::Result<Job, base::OsError> Job::spawn_with_stdin(const std::vector<std::string>& argv,
                                                       std::optional<std::string> stdin_bytes,
                                                       std::optional<std::string> watch_dir,
                                                       const base::ProcessOptions& options) {
  base::ProcessOptions opts = options;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  if (stdin_bytes) opts.stdin_mode = base::Stdio::kPipe;
  opts.new_process_group = true;
  ZO_TRY(auto child, base::Child::spawn(argv, opts));

  // The threads get their own copies of the pipe ends; the child handle closes its copies.
  if (child.stdin_fd() >= 0) {
    int fd = ::dup(child.stdin_fd());
    child.close_stdin();
    if (fd >= 0) {
      if (stdin_bytes) {
        std::thread(write_all_and_close, fd, std::move(*stdin_bytes)).detach();
      } else {
        ::close(fd);
      }
    }
  }
  auto [tx, rx] = base::bounded_channel<std::string>(kJobChannelCapacity);
  for (int source : {child.stdout_fd(), child.stderr_fd()}) {
    int fd = ::dup(source);
    if (fd >= 0) std::thread(read_lines, fd, tx).detach();
  }
  child.close_stdout();
  child.close_stderr();

  Job job;
  job.rx_ = std::move(rx);
  job.group_entry_ = JobGroupEntry(child.pid());
  job.child_ = std::move(child);
  job.watch_dir = std::move(watch_dir);
  return job;
}

Job Job::failed(std::string message) {
  Job job;
  auto [tx, rx] = base::channel<std::string>();
  tx.close();
  job.rx_ = std::move(rx);
  job.log.push_back(std::move(message));
  job.exit_code = -1;
  return job;
}

std::optional<pid_t> Job::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void Job::push_log(std::string line) {
  log.push_back(std::move(line));
  if (log.size() > kJobLogLines) {
    const std::size_t extra = log.size() - kJobLogLines;
    log.erase(log.begin(), log.begin() + std::ptrdiff_t(extra));
    dropped_lines += extra;
  }
}

Job::TickResult Job::tick(TimePoint now) {
  TickResult out;
  // 1. Drain.
  if (rx_) {
    while (true) {
      auto line = rx_->try_recv();
      if (!line.ok()) {
        if (line.error() == base::RecvError::kClosed) output_done_ = true;
        break;
      }
      push_log(*line);
      out.lines.push_back(std::move(*line));
    }
  }
  if (!out.lines.empty()) out.changed = true;
  // 2. Exit check. The exit is reported once the child's output has all arrived (both pipes
  // closed), so whoever reacts to it sees the last lines; a child whose pipes stay open in a
  // program it left behind is reported a second after it was reaped.
  if (!exit_code && child_) {
    std::optional<base::ExitStatus> status = child_->status();
    if (!status) {
      auto polled = child_->try_wait();
      if (polled.ok()) status = *polled;
      if (status) reaped_at_ = now;
    }
    if (status && (output_done_ || !reaped_at_ || now - *reaped_at_ >= std::chrono::seconds(1))) {
      exit_code = status->code.value_or(-1);
      group_entry_.release();
      out.changed = true;
    }
  }
  // 3. Size sample.
  if (watch_dir) {
    const bool due = !last_sample_at || std::chrono::duration<double>(now - *last_sample_at).count() >= 1.0;
    if (due) {
      const std::uint64_t size = dir_size(*watch_dir);
      if (last_sample_at) {
        const double elapsed = std::chrono::duration<double>(now - *last_sample_at).count();
        if (elapsed > 0) {
          const double rate = size > last_sample_bytes ? double(size - last_sample_bytes) / elapsed : 0.0;
          bytes_per_sec = bytes_per_sec == 0 ? rate : 0.4 * rate + 0.6 * bytes_per_sec;
        }
      }
      last_sample_at = now;
      last_sample_bytes = size;
      bytes_on_disk = size;
      speed_history.push_back(std::uint64_t(bytes_per_sec));
      while (speed_history.size() > kJobSpeedSamples) speed_history.pop_front();
      out.changed = true;
    }
  }
  // 4. Spinner.
  spinner_frame = (spinner_frame + 1) % 10;
  return out;
}

void Job::cancel() {
  if (exit_code || !child_) return;
  // SIGKILL to the whole group first (the child leads it), then to the child itself. The
  // group is signalled even when the child was already reaped: its exit is reported only once
  // its output ended, and until then programs it left behind may still hold the pipes (the
  // group keeps the leader's id while any member lives, so the id cannot name another group).
  //
  // The group is signalled by `/bin/kill -s KILL -- -<pid>` with its output discarded; when that
  // program cannot be run the signal is sent directly, so the group never outlives a cancel.
  const std::string group = "-" + std::to_string(child_->pid());
  auto killed = base::run({"/bin/kill", "-s", "KILL", "--", group}, {}, std::chrono::seconds(10));
  if (!killed.ok() || killed->timed_out) (void)::kill(-child_->pid(), SIGKILL);
  if (!child_->status()) child_->signal(SIGKILL);
  child_->close_stdin();
  if (!child_->status()) (void)child_->wait();
  group_entry_.release();
  exit_code = kJobCancelled;
}

}  // namespace zo::tui
