/*
 * Runs real programs such as sh, cat and sleep to check spawning, stream handling, timeouts and
 * reaping. Most tests go through run(); those that need a live child, its pid or its pipe ends use
 * Child::spawn directly. Short bounds force the timeout paths, while bounds of 10 or 60 seconds
 * only keep a hang from blocking the suite. Expected messages contain Linux errno numbers and
 * texts, and fully_gone() reads /proc.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/temp_dir.h"

namespace zo::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// True when pid is neither running nor a zombie of ours.
bool fully_gone(pid_t pid) {
  int raw = 0;
  // ECHILD means the pid was reaped earlier. Were it still a zombie, this call would reap it and
  // return the pid, so the check fails as it should.
  const bool not_our_child = ::waitpid(pid, &raw, WNOHANG) < 0 && errno == ECHILD;
  return not_our_child && !fs::exists("/proc/" + std::to_string(pid));
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  base::TempDir tmp_{"zo-process-test"};
  fs::path dir_;
};

TEST_F(ProcessTest, CollectsOutputAndExitStatus) {
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_data, "out\n");
  EXPECT_EQ(r->stderr_data, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.text(), "exit status: 3");
  EXPECT_FALSE(r->timed_out);

  // Filled in by hand: code stays empty, which sends text() down its signal branch without a
  // crashing child.
  ExitStatus killed;
  killed.signal = SIGKILL;
  EXPECT_EQ(killed.text(), "signal: 9 (SIGKILL)");
  killed.signal = SIGSEGV;
  killed.core_dumped = true;
  EXPECT_EQ(killed.text(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST_F(ProcessTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  constexpr size_t kTen = 10 * 1024 * 1024;
  // Each stream carries far more than a pipe holds, so reading one to its end before the other
  // would leave the child blocked. The first head runs in the background to make both write at
  // once.
  auto r =
      run({"sh", "-c", "head -c 10485760 /dev/zero & head -c 10485760 /dev/zero >&2; wait"}, {}, milliseconds(60000));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->status.text();
  EXPECT_EQ(r->stdout_data.size(), kTen);
  EXPECT_EQ(r->stderr_data.size(), kTen);
  // Input and output at once: cat echoes 4 MB while we are still writing.
  std::string input(4 * 1024 * 1024, 'x');
  // Marks at changing letters ('a' at 0, 'p' at 4097, 'e' at 8194) make swapped or repeated pieces
  // visible, which a uniform fill would hide.
  for (size_t i = 0; i < input.size(); i += 4097) input[i] = static_cast<char>('a' + i % 26);
  auto c = run({"cat"}, {}, milliseconds(60000), input);
  ASSERT_TRUE(c.ok());
  // Compared as a bool so that a failure does not print two 4 MB strings.
  EXPECT_TRUE(c->stdout_data == input);
}

TEST_F(ProcessTest, SpawnErrorsAreOsErrors) {
  // The rows fail at different points: the PATH search, posix_spawn itself, the empty argv check
  // and the NUL check. The explicit length 3 keeps the string from ending at its NUL.
  const struct {
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {{"zo-no-such-program-4711"}, "No such file or directory (os error 2)"},
      {{"/nonexistent/dir/prog"}, "No such file or directory (os error 2)"},
      {{}, "Invalid argument (os error 22)"},
      {{"echo", std::string("a\0b", 3)}, "nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    auto r = Child::spawn(c.argv);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
  ProcessOptions bad_cwd;
  // The directory change runs in the child, yet its failure still comes back as the spawn's error.
  bad_cwd.cwd = (dir_ / "missing").string();
  auto r = run({"true"}, bad_cwd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, EnvironmentWorkingDirectoryAndPathLookup) {
  ::setenv("ZO_PROCESS_TEST_DROP", "present", 1);
  ProcessOptions opts;
  opts.env_set["ZO_A"] = "x y";
  opts.env_remove = {"ZO_PROCESS_TEST_DROP"};
  opts.cwd = dir_.string();
  // The form ${NAME-unset} prints "unset" only when the variable is absent, so a variable left
  // behind with an empty value would fail the test.
  auto r = run({"sh", "-c", "echo \"$ZO_A\"; echo ${ZO_PROCESS_TEST_DROP-unset}; pwd"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_data, "x y\nunset\n" + fs::canonical(dir_).string() + "\n");

  ProcessOptions clear;
  clear.env_clear = true;
  clear.env_set["ONLY"] = "1";
  // An absolute path needs no PATH, and env adds no variables of its own as a shell might, so the
  // output is the exact environment.
  auto e = run({"/usr/bin/env"}, clear);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->stdout_data, "ONLY=1\n");

  // Lookup goes through the child's PATH, skipping entries that are not executable.
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  // Mode 0644 makes this a regular file that cannot be run: the search must pass over it and reach
  // the one in "b".
  ASSERT_TRUE(write_file_atomic((dir_ / "a" / "zo-fake-tool").string(), "#!/bin/sh\necho not me\n").ok());
  ::chmod((dir_ / "a" / "zo-fake-tool").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic((dir_ / "b" / "zo-fake-tool").string(), "#!/bin/sh\necho fake \"$@\"\n").ok());
  ::chmod((dir_ / "b" / "zo-fake-tool").c_str(), 0755);
  ProcessOptions path;
  path.env_set["PATH"] = (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":/usr/bin:/bin";
  auto f = run({"zo-fake-tool", "1"}, path);
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->stdout_data, "fake 1\n");
  // With only "a" left, the file is found but nothing can be run, so the error is EACCES and not
  // ENOENT.
  path.env_set["PATH"] = (dir_ / "a").string();
  auto denied = run({"zo-fake-tool"}, path);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
}

TEST_F(ProcessTest, TimeoutKillsAndReaps) {
  // SIGTERM ends a plain sleeper.
  auto r = run({"sleep", "30"}, {}, milliseconds(100));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGTERM);

  // A child that closes its pipes and then hangs is still bounded.
  auto closed = run({"sh", "-c", "exec >/dev/null 2>&1; exec sleep 30"}, {}, milliseconds(100));
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed->timed_out);
  EXPECT_EQ(closed->status.signal, SIGTERM);

  // A child that ignores SIGTERM is killed after the grace, with its whole group. The bound leaves
  // the shell time to install its trap even on a loaded machine.
  ProcessOptions group;
  group.new_process_group = true;
  // An ignored signal stays ignored across exec, so sleep survives SIGTERM too. It also holds the
  // output pipe, which is why SIGKILL has to reach the whole group.
  auto stubborn = run({"sh", "-c", "trap '' TERM; echo started; sleep 30; echo never"}, group, milliseconds(1500),
                      std::nullopt, milliseconds(100));
  ASSERT_TRUE(stubborn.ok());
  EXPECT_TRUE(stubborn->timed_out);
  EXPECT_EQ(stubborn->status.signal, SIGKILL);
  EXPECT_EQ(stubborn->stdout_data, "started\n");

  auto child = Child::spawn({"sleep", "30"});
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  auto w = child->wait_with_timeout(milliseconds(50), milliseconds(50));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->timed_out);
  EXPECT_TRUE(fully_gone(pid));

  auto quick = Child::spawn({"true"});
  ASSERT_TRUE(quick.ok());
  auto q = quick->wait_with_timeout(milliseconds(10000));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->timed_out);
  EXPECT_TRUE(q->status.success());
}

TEST_F(ProcessTest, DestructorKillsAndReapsRunningChild) {
  // Declared outside the block because it is checked after the Child has been destroyed.
  pid_t pid;
  {
    ProcessOptions opts;
    opts.stdout_mode = Stdio::kPipe;
    opts.stdin_mode = Stdio::kPipe;
    auto child = Child::spawn({"sleep", "30"}, opts);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // Both objects are destroyed at the end of the block; the moved-from one holds pid -1 and must
    // do nothing.
    Child moved = std::move(*child);  // ownership moves; only the new owner reaps
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(fully_gone(pid));
}

TEST_F(ProcessTest, StreamsLinesAndWritesStdin) {
  ProcessOptions opts;
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  // The output covers a normal line, an empty one and a last line without a newline.
  auto child = Child::spawn({"sh", "-c", "read x; printf 'got %s\\nb\\n\\nlast' \"$x\""}, opts);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->write_stdin("hello\n").ok());
  child->close_stdin();
  LineReader lines(child->stdout_fd());
  std::vector<std::string> got;
  while (auto line = lines.next()) got.push_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{"got hello", "b", "", "last"}));
  EXPECT_FALSE(lines.error());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());

  // Writing to a child that has exited is an error value, not a SIGPIPE.
  auto gone = Child::spawn({"true"}, opts);
  ASSERT_TRUE(gone.ok());
  // Uses wait_until() because wait() would close our stdin end, and the write would then give
  // EBADF instead of EPIPE.
  ASSERT_TRUE(gone->wait_until(std::chrono::steady_clock::now() + milliseconds(10000)).ok());
  auto w = gone->write_stdin(std::string(1 << 20, 'z'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "Broken pipe (os error 32)");
}

// A caller-made descriptor becomes the child's stream; the caller keeps its own copy, and the
// Child holds no end for that stream.
TEST_F(ProcessTest, GivenDescriptorBecomesTheChildStream) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  ProcessOptions opts;
  opts.stdout_mode = Stdio::kFd;
  opts.stdout_fd = ends[1];
  auto child = Child::spawn({"sh", "-c", "printf given"}, opts);
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ(child->stdout_fd(), -1);
  // Waiting before reading works here because the few bytes fit into the pipe.
  ASSERT_TRUE(child->wait().ok());
  ::close(ends[1]);
  // Our write end had to be closed first, or the second next() would wait for more data instead of
  // seeing the end.
  LineReader lines(ends[0]);
  EXPECT_EQ(lines.next(), std::optional<std::string>("given"));
  EXPECT_EQ(lines.next(), std::nullopt);
  ::close(ends[0]);
  // A kFd stream without a descriptor is refused while the streams are set up, before any process
  // starts.
  opts.stdout_fd = -1;
  auto missing = Child::spawn({"true"}, opts);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, EBADF);
}

}  // namespace
}  // namespace zo::base
