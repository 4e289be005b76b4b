/*
 * Starts child processes with posix_spawn, connects their standard streams and waits for them with
 * or without a time bound. Child::spawn finds the program, records the stream setup as file
 * actions and hands the parent's pipe ends to a Child, which owns them along with the pid. Once a
 * wait call has stored status_, the pid counts as reaped and is neither signalled nor waited for
 * again. run() builds on Child with a single poll loop that feeds stdin and drains both outputs
 * before it reaps. LineReader stands apart and only borrows its descriptor.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace zo::base {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  // The variable becomes -1, so a second close does nothing; release() and ~PipeEnds rely on this
  // for descriptors already closed or handed on.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above the standard three so that the child's dup2 onto 0/1/2 can never
// clobber another pipe end.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  // Takes over fd: the original is closed even when the copy fails, and the caller then gets -1.
  // If this process runs with descriptor 0 closed, pipe2 may return 0, which moves to the lowest
  // free number from 3 up.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Fills in either code or signal. After exit 3, code is 3 and signal stays 0; after SIGKILL, code
// stays empty and signal is 9. ExitStatus::text() chooses its wording by whether code is set.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
    s.core_dumped = WCOREDUMP(raw);
  }
  return s;
}

// Writes without letting SIGPIPE kill the process when the reader is gone (even in programs
// that did not call ignore_sigpipe): SIGPIPE is blocked for this thread during the write and a
// signal raised by it is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write was not raised by it, so it must be left for
  // whoever expects it.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // Takes the signal before the old mask comes back, since unblocking it while pending would
    // deliver it. The zero timeout keeps this from sleeping: with nothing pending the call fails
    // with EAGAIN and the loop ends.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The signal calls above may change errno, and callers test it for EAGAIN.
  errno = saved;
  return n;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

OsError nul_error() { return OsError{0, "nul byte found in provided data"}; }

std::vector<std::string> child_environment(const ProcessOptions& opts) {
  std::vector<std::string> env;
  // Keys in env_set are dropped from the inherited part as well, so the child does not see two
  // entries for one name: inherited LANG=de with env_set LANG=C yields just LANG=C.
  auto dropped = [&](std::string_view key) {
    for (const auto& r : opts.env_remove)
      if (r == key) return true;
    return opts.env_set.count(std::string(key)) > 0;
  };
  if (!opts.env_clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      // An entry without '=' has no key to compare and is passed on unchanged.
      if (eq == std::string_view::npos || !dropped(entry.substr(0, eq))) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : opts.env_set) env.push_back(k + "=" + v);
  return env;
}

// Owns the posix_spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Holds one stream's descriptors while a spawn is under way. An early error return closes both;
// after a successful spawn the parent end has been taken out and only the child's end is closed
// here.
struct PipeEnds {
  int parent = -1;
  int child = -1;
  ~PipeEnds() {
    close_fd(parent);
    close_fd(child);
  }
};

// Arranges one standard stream: returns 0 or an errno.
int setup_stream(SpawnSetup& s, Stdio mode, int given_fd, int target, PipeEnds& ends) {
  if (mode == Stdio::kInherit) return 0;
  if (mode == Stdio::kNull) {
    // The open happens in the child, so a failure shows up as the result of posix_spawn, not here.
    return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (mode == Stdio::kFd) {
    if (given_fd < 0) return EBADF;
    // A private copy above the standard three, closed once the child has its own.
    ends.child = ::fcntl(given_fd, F_DUPFD_CLOEXEC, 3);
    if (ends.child < 0) return errno;
    // The duplicate on the target number does not inherit close-on-exec, so it survives exec while
    // the private copy disappears.
    return posix_spawn_file_actions_adddup2(&s.actions, ends.child, target);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  const int r = above_stdio(fds[0]);
  const int w = above_stdio(fds[1]);
  if (r < 0 || w < 0) {
    const int e = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return e;
  }
  // Data flows the other way for stdin: the parent keeps the write end there, and the read end for
  // stdout and stderr.
  ends.parent = target == 0 ? w : r;
  ends.child = target == 0 ? r : w;
  return posix_spawn_file_actions_adddup2(&s.actions, ends.child, target);
}

std::string signal_name(int sig) {
  // Null for a number without a known name; text() then prints the bare number.
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string(" (SIG") + abbrev + ")" : std::string();
}

}  // namespace

std::string ExitStatus::text() const {
  if (code) return "exit status: " + std::to_string(*code);
  std::string out = "signal: " + std::to_string(signal) + signal_name(signal);
  if (core_dumped) out += " (core dumped)";
  return out;
}

Result<std::string, OsError> find_program(const std::string& name, std::string_view path_var) {
  if (name.empty()) return err(OsError::from_errno(ENOENT));
  // A name with a slash is not checked here; if it does not exist, posix_spawn reports that.
  if (name.find('/') != std::string::npos) return name;
  bool saw_eacces = false;
  size_t pos = 0;
  // Walks the colon-separated entries. For "/x::/y" the candidates lie in "/x", "." and "/y", as
  // an empty entry means the current directory. The last entry has no colon after it, which ends
  // the loop.
  for (;;) {
    const size_t colon = path_var.find(':', pos);
    std::string_view dir = path_var.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // Remembered rather than returned, because a later directory may still hold an executable
      // file of that name.
      saw_eacces = true;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return err(OsError::from_errno(saw_eacces ? EACCES : ENOENT));
}

Result<Child, OsError> Child::spawn(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return err(OsError::from_errno(EINVAL));
  // The spawn interface takes C strings, so text after a NUL byte would be cut off silently. An
  // env_set key that is empty or contains '=' is refused too, as "A=B" with value "c" would read
  // back as A with value "B=c".
  for (const auto& a : argv)
    if (has_nul(a)) return err(nul_error());
  for (const auto& [k, v] : opts.env_set)
    if (has_nul(k) || has_nul(v) || k.empty() || k.find('=') != std::string::npos)
      return err(has_nul(k) || has_nul(v) ? nul_error() : OsError::from_errno(EINVAL));
  if (opts.cwd && has_nul(*opts.cwd)) return err(nul_error());

  std::string path_var;
  // Only env_set changes the lookup path. With env_clear or env_remove the program is still
  // searched for on our own PATH, even though the child does not receive that variable.
  if (auto it = opts.env_set.find("PATH"); it != opts.env_set.end()) {
    path_var = it->second;
  } else if (std::optional<std::string> p = env_bytes_now("PATH")) {
    path_var = std::move(*p);
  } else {
    path_var = "/bin:/usr/bin";
  }
  // Looking the program up before any pipe is made lets a missing one fail without starting a
  // process.
  ZO_TRY(std::string program, find_program(argv[0], path_var));

  SpawnSetup s;
  PipeEnds in, out, errp;
  if (int e = setup_stream(s, opts.stdin_mode, opts.stdin_fd, 0, in)) return err(OsError::from_errno(e));
  if (int e = setup_stream(s, opts.stdout_mode, opts.stdout_fd, 1, out)) return err(OsError::from_errno(e));
  if (int e = setup_stream(s, opts.stderr_mode, opts.stderr_fd, 2, errp)) return err(OsError::from_errno(e));
  if (opts.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, opts.cwd->c_str())) return err(OsError::from_errno(e));
  }
  if (opts.close_other_fds) {
    // File actions run in the order they were added. This one must follow the dup2 actions, whose
    // source descriptors are all 3 or higher and would otherwise be closed before they are copied.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return err(OsError::from_errno(e));
  }
  // The child starts with no blocked signals and with SIGPIPE at its default action (we
  // ignore it; an ignored disposition would survive exec).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // posix_spawn ignores the attributes set above unless their flags are given.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what lets signal()
    // address it as -pid_. It is in place before exec, so a signal sent right after spawn reaches
    // the group.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // cenv points into these strings, so env must neither change nor go away until posix_spawn
  // returns.
  std::vector<std::string> env = child_environment(opts);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  if (int e = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data())) {
    return err(OsError::from_errno(e));
  }
  Child c;
  c.pid_ = pid;
  c.group_ = opts.new_process_group;
  // The child has not been reaped yet, so its pid cannot have been reused. A failure is not an
  // error: pidfd_ stays -1 and wait_until() polls with sleeps instead.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c.pidfd_ >= 0) ::fcntl(c.pidfd_, F_SETFD, FD_CLOEXEC);
  // Takes the parent ends away from PipeEnds, whose destructors then close our copies of the
  // child's ends. Those must go: while we hold a write end of stdout, reading it would never reach
  // end of file.
  c.stdin_fd_ = std::exchange(in.parent, -1);
  c.stdout_fd_ = std::exchange(out.parent, -1);
  c.stderr_fd_ = std::exchange(errp.parent, -1);
  return c;
}

// Setting the source's pid_ to -1 disarms its destructor, so exactly one object kills and reaps
// the child.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      group_(o.group_),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // A child still held by the target is killed and reaped before the new one moves in; the
    // self-check keeps an object from doing that to its own child.
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    group_ = o.group_;
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // With status_ set the child is already reaped, and the pid may belong to another process.
  // Otherwise SIGKILL, which cannot be caught or ignored, keeps the blocking waitpid short.
  if (pid_ > 0 && !status_) {
    signal(SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd_);
  pid_ = -1;
}

void Child::close_stdin() { close_fd(stdin_fd_); }
void Child::close_stdout() { close_fd(stdout_fd_); }
void Child::close_stderr() { close_fd(stderr_fd_); }

Result<void, OsError> Child::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return err(OsError::from_errno(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = write_no_sigpipe(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Happens only when the descriptor was made non-blocking; waiting for room keeps the call
      // blocking for its caller.
      if (errno == EAGAIN) {
        pollfd p{stdin_fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return err(OsError::last());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Child::signal(int sig) {
  // A reaped pid may already belong to another process: never signal it.
  if (pid_ <= 0 || status_) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

Result<std::optional<ExitStatus>, OsError> Child::try_wait() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return err(OsError::from_errno(ECHILD));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(OsError::last());
  if (r == 0) return std::optional<ExitStatus>();
  // Storing the status is also what turns signal() and release() away from this pid from now on.
  status_ = decode_status(raw);
  close_fd(pidfd_);
  return status_;
}

Result<ExitStatus, OsError> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return err(OsError::from_errno(ECHILD));
  close_stdin();  // a child reading stdin would otherwise wait for us forever
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(OsError::last());
  status_ = decode_status(raw);
  close_fd(pidfd_);
  return *status_;
}

Result<std::optional<ExitStatus>, OsError> Child::wait_until(Clock::time_point deadline) {
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    // Checked before the clock, so even a deadline already past collects a child that has ended.
    ZO_TRY(std::optional<ExitStatus> s, try_wait());
    if (s) return s;
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // The cast rounds down; without the extra millisecond, a remainder of 0.4 ms would become 0
    // and the loop would spin until the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      // The pidfd becomes readable when the child ends, and the next round reaps it. poll takes an
      // int, so longer waits are cut to 1 << 30 ms, about 12 days, and the loop continues from
      // there.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r < 0 && errno != EINTR) return err(OsError::last());
    } else {
      std::this_thread::sleep_for(std::min(backoff, left));
      // The pause grows 1, 2, 4, 8, 16, 32 and then stays at 50 ms, so short-lived children are
      // noticed quickly and long ones cost little.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
  }
}

Result<WaitOutcome, OsError> Child::wait_with_timeout(std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds grace) {
  close_stdin();
  ZO_TRY(std::optional<ExitStatus> s, wait_until(Clock::now() + timeout));
  if (s) return WaitOutcome{*s, false};
  signal(SIGTERM);
  ZO_TRY(s, wait_until(Clock::now() + grace));
  if (!s) {
    signal(SIGKILL);
    ZO_TRY(ExitStatus killed, wait());
    s = killed;
  }
  // Reported as timed out even if the child exited by itself during the grace; the status tells
  // how it ended.
  return WaitOutcome{*s, true};
}

Result<Output, OsError> run(const std::vector<std::string>& argv, const ProcessOptions& opts,
                            std::optional<std::chrono::milliseconds> timeout, std::optional<std::string_view> input,
                            std::chrono::milliseconds grace) {
  ProcessOptions o = opts;
  o.stdin_mode = input ? Stdio::kPipe : Stdio::kNull;
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  ZO_TRY(Child child, Child::spawn(argv, o));
  Output out;

  std::string_view pending = input.value_or(std::string_view());
  // These locals mirror the Child's descriptors, with -1 for a finished stream. Each close_* call
  // must be paired with a reset here, or poll would watch a closed number.
  int in_fd = child.stdin_fd();
  // A blocking write larger than the pipe's free room would stall here while the child stalls on a
  // full stdout, and neither would move again.
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (pending.empty()) child.close_stdin(), in_fd = -1;
  }
  int out_fd = child.stdout_fd();
  int err_fd = child.stderr_fd();

  // Stages of a timeout: SIGTERM at term_at, SIGKILL `grace` later, and then at most a short
  // drain, since helpers the child started may hold the pipes open after it died.
  constexpr auto kDrainAfterKill = std::chrono::milliseconds(200);
  const auto start = Clock::now();
  std::optional<Clock::time_point> next_event;
  int stage = 0;  // 0 running, 1 SIGTERM sent, 2 SIGKILL sent
  if (timeout) next_event = start + *timeout;

  char buf[65536];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    const auto now = Clock::now();
    // With a timeout of 100 ms and a grace of 2000 ms, SIGTERM goes out at about 100, SIGKILL at
    // 2100, and reading stops at 2300 at the latest.
    if (next_event && now >= *next_event) {
      if (stage == 0) {
        out.timed_out = true;
        child.signal(SIGTERM);
        next_event = now + grace;
      } else if (stage == 1) {
        child.signal(SIGKILL);
        next_event = now + kDrainAfterKill;
      } else {
        break;
      }
      ++stage;
      if (in_fd >= 0) child.close_stdin(), in_fd = -1;
      continue;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    int wait_ms = -1;
    if (next_event) {
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*next_event - now).count() + 1);
    }
    const int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(OsError::last());
    }
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR count as well; the read or write below then reports end of file or the
      // error.
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in_fd) {
        const ssize_t w = write_no_sigpipe(fd, pending.data(), std::min<size_t>(pending.size(), 65536));
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading early, giving EPIPE, ends the input but does not fail the
        // run; its output and status still matter.
        if ((w < 0 && errno != EAGAIN) || pending.empty()) child.close_stdin(), in_fd = -1;
        continue;
      }
      ssize_t got;
      do {
        got = ::read(fd, buf, sizeof buf);
      } while (got < 0 && errno == EINTR);
      if (got > 0) {
        (fd == out_fd ? out.stdout_data : out.stderr_data).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        if (fd == out_fd) {
          child.close_stdout();
          out_fd = -1;
        } else {
          child.close_stderr();
          err_fd = -1;
        }
      }
    }
  }
  child.close_stdout();
  child.close_stderr();

  if (!timeout) {
    ZO_TRY(out.status, child.wait());
    return out;
  }
  const auto left = start + *timeout - Clock::now();
  // Both outputs closed before the timeout, but the child may still be running, so the rest of the
  // bound applies. That rest can be negative by now and is raised to 0.
  if (stage == 0) {
    ZO_TRY(WaitOutcome w, child.wait_with_timeout(std::max(std::chrono::milliseconds(0),
                                                           std::chrono::duration_cast<std::chrono::milliseconds>(left)),
                                                  grace));
    out.status = w.status;
    out.timed_out = w.timed_out;
    return out;
  }
  if (stage == 1) {
    // The pipes closed after SIGTERM; next_event still holds the moment when the grace runs out.
    ZO_TRY(std::optional<ExitStatus> s, child.wait_until(*next_event));
    if (s) {
      out.status = *s;
      return out;
    }
    child.signal(SIGKILL);
  }
  ZO_TRY(out.status, child.wait());
  return out;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // start_ marks the first byte not yet returned. With "ab\ncd" buffered, this call returns "ab"
    // and sets start_ to 3; the next finds no newline, moves "cd" to the front and reads more.
    const size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      return line;
    }
    if (eof_) {
      // Only a non-empty rest counts as a line, so a stream ending in '\n' yields no extra empty
      // one.
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return line;
      }
      return std::nullopt;
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    ssize_t n;
    do {
      n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) error_ = OsError::last();
    if (n <= 0) {
      // A read error ends the stream the same way, after the partial line already buffered has
      // been returned.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace zo::base
