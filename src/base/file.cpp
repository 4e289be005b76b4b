/*
 * Wraps POSIX descriptor calls into whole-file reads and replace-by-rename writes that report
 * system failures as OsError. Both public writers run one shared routine and differ only in how
 * temporary names are numbered. FdGuard closes descriptors on early returns; code that closes one
 * itself sets fd to -1 first or straight after.
 */
#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zo::base {
namespace {

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// One write may take only part of the bytes, so the rest is offered again. On false, errno still
// holds the cause and the caller must read it before any other call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Gives threads of one process different temporary names; the PID in the name separates processes.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

Result<std::string, OsError> read_file(const std::string& path) {
  FdGuard f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return err(OsError::last());
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation. The loop below reads until end of file, so a file
  // that grows meanwhile, or a pipe with no size, is still read whole.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(OsError::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// The shared body. Temporary names are ".NAME.tmp.PID.N" beside the file, N the attempt's number
// when `numbered`, else the next value of a process-wide counter.
Result<void, OsError> write_atomic(const std::string& path, std::string_view bytes, int attempts, bool numbered) {
  const size_t slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "d/a.txt" gives "d".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty path or one ending in '/' names no file, and is refused before anything is created.
  if (base.empty()) return err(OsError::from_errno(EISDIR));

  std::string temp;
  FdGuard f;
  const std::string prefix = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
                             ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < attempts; ++attempt) {
    temp = prefix + std::to_string(numbered ? unsigned(attempt) : g_temp_counter.fetch_add(1));
    f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another try. Other errors, such as a missing folder, would meet
    // the next name too, so the loop stops with errno intact.
    if (f.fd >= 0 || errno != EEXIST) break;
  }
  if (f.fd < 0) return err(OsError::last());

  // The error number is passed in because close and unlink may overwrite errno. Clearing fd stops
  // the guard from closing the same number again, which another thread may have been given by
  // then.
  auto fail = [&](int errnum) {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(temp.c_str());
    return OsError::from_errno(errnum);
  };
  if (!write_all(f.fd, bytes)) return err(fail(errno));
  if (::fsync(f.fd) != 0) return err(fail(errno));
  // Closed by hand, not by the guard, so that an error reported only at close stops the rename.
  if (::close(f.fd) != 0) {
    f.fd = -1;
    const int e = errno;
    ::unlink(temp.c_str());
    return err(OsError::from_errno(e));
  }
  f.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return err(OsError::from_errno(e));
  }
  // The rename is durable only once the directory entry is on disk. Some file systems refuse
  // fsync on directories (EINVAL); the data itself is already safe then.
  FdGuard d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0 && ::fsync(d.fd) != 0 && errno != EINVAL) return err(OsError::last());
  return {};
}

}  // namespace

Result<void, OsError> write_file_atomic(const std::string& path, std::string_view bytes) {
  return write_atomic(path, bytes, 100, false);
}

Result<void, OsError> write_file_atomic_numbered(const std::string& path, std::string_view bytes, int attempts) {
  return write_atomic(path, bytes, attempts, true);
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zo::base
