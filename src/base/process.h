// Child processes: spawn without a shell, talk over pipes, wait with a bound, never leave a
// zombie.
//
//   ProcessOptions opts;
//   opts.stdout_mode = Stdio::kPipe;
//   opts.env_set["LC_ALL"] = "C";
//   ZO_TRY(Child child, Child::spawn({"ffmpeg", "-version"}, opts));
//   LineReader lines(child.stdout_fd());
//   while (auto line = lines.next()) ...            // streaming stdout, line by line
//   ZO_TRY(WaitOutcome w, child.wait_with_timeout(std::chrono::seconds(5)));
//
//   // Or all at once: stdout and stderr collected concurrently, so a child that fills both
//   // pipes cannot block against us; killed (SIGTERM, then SIGKILL after a grace) at timeout.
//   ZO_TRY(Output out, run({"sysctl", "-n", "hw.memsize"}, {}, std::chrono::seconds(2)));
//
// Programs without a '/' are looked up on PATH (the child's PATH when the options set one) the
// way execvp does. Errors are OsError values with the system's text, e.g. a missing program
// gives "No such file or directory (os error 2)".
//
// A Child belongs to one thread at a time. Its destructor kills (SIGKILL) and reaps a child
// that is still running, so no code path leaves a zombie behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace zo::base {

enum class Stdio {
  kInherit,  // the child shares our descriptor
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
  kFd,       // a descriptor the caller made (ProcessOptions::*_fd); the caller keeps and closes it
};

struct ProcessOptions {
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // The descriptors the child gets as its standard streams where the mode is kFd (a socket
  // end, for one); the Child holds no parent end for such a stream.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Environment: start from ours (or from nothing when env_clear), drop env_remove, then apply
  // env_set.
  bool env_clear = false;
  std::vector<std::string> env_remove;
  std::map<std::string, std::string> env_set;
  // Working directory of the child; ours when unset.
  std::optional<std::string> cwd;
  // Puts the child in a new process group and sends every signal to that group, so helpers the
  // child starts are stopped with it.
  bool new_process_group = false;
  // Closes every descriptor above standard error in the child, also those opened without
  // close-on-exec (the network library's sockets, for one), so a program that reads outside
  // input cannot reach the server's listening socket or its clients' connections.
  bool close_other_fds = false;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // exit code when it exited
  int signal = 0;           // terminating signal when it was killed
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
};

struct WaitOutcome {
  ExitStatus status;
  bool timed_out = false;  // the bound passed and the child was killed
};

inline constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

class Child {
 public:
  // Starts argv[0] with arguments argv[1..]. Errors: the spawn's OsError; empty argv gives
  // EINVAL; a NUL byte in any text gives "nul byte found in provided data".
  static Result<Child, OsError> spawn(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes (-1 unless that stream is kPipe). The Child keeps ownership; the
  // close_* calls close them early (closing stdin sends EOF to the child).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Writes all bytes to the child's stdin (blocking). EPIPE when the child closed it.
  Result<void, OsError> write_stdin(std::string_view bytes);

  // Sends a signal (to the group with new_process_group). No effect once reaped.
  void signal(int sig);

  // Returns the status if the child has ended (reaping it), nullopt while it runs.
  Result<std::optional<ExitStatus>, OsError> try_wait();
  // Closes our end of its stdin (as a child reading it would wait for us forever), blocks until
  // the child ends and reaps it.
  Result<ExitStatus, OsError> wait();
  // Waits up to `timeout`; then sends SIGTERM, waits up to `grace`, sends SIGKILL and reaps.
  Result<WaitOutcome, OsError> wait_with_timeout(std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds grace = kDefaultKillGrace);

  // Waits until the child ends (reaping it) or `deadline` passes; nullopt while it still runs.
  Result<std::optional<ExitStatus>, OsError> wait_until(std::chrono::steady_clock::time_point deadline);

  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel has no pidfd_open
  bool group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool timed_out = false;
};

// Runs a child to completion, collecting stdout and stderr concurrently. `input`, when given,
// is written to its stdin (then closed); otherwise stdin is /dev/null. The stream modes of
// `opts` are ignored. With a timeout the child is stopped (SIGTERM, then SIGKILL after
// `grace`) when it runs longer, and the output read so far is returned with timed_out set.
// Without a timeout, run() reads until both pipes close, so a helper the child leaves running
// with the pipes open keeps it waiting; pass a timeout (and new_process_group) for such tools.
Result<Output, OsError> run(const std::vector<std::string>& argv, const ProcessOptions& opts = {},
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                            std::optional<std::string_view> input = std::nullopt,
                            std::chrono::milliseconds grace = kDefaultKillGrace);

// Reads lines from a descriptor it does not own (e.g. Child::stdout_fd()).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its '\n' (a final line without '\n' is returned too); nullopt at end
  // of stream. A read error ends the stream and is kept in error().
  std::optional<std::string> next();
  const std::optional<OsError>& error() const { return error_; }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  std::optional<OsError> error_;
};

// The program execvp would run for `name` with `path_var` (a PATH value): names with a '/' are
// returned as they are. Errors: ENOENT when not found, EACCES when found but not executable.
Result<std::string, OsError> find_program(const std::string& name, std::string_view path_var);

}  // namespace zo::base
