/*
 * Wraps the POSIX calls that the disk cache reads, writes and syncs with, turning errno into an
 * IoError whose kind callers can branch on. The exact read and the full write loop over partial
 * transfers, so a caller sees either the whole buffer done or an error. Writes first pass a test
 * hook, kept in a mutex-guarded function with an atomic flag in front. The clock helpers supply
 * the timings.
 */
#include "model/prefix_cache/disk_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/mutex.h"
#include "base/text.h"

namespace zo::model {

namespace {

std::atomic<bool> g_write_fault_installed{false};
base::Mutex g_write_fault_mu;
DiskWriteFault g_write_fault ZO_GUARDED_BY(g_write_fault_mu);

// The errno the installed stand-in fails this write with, 0 when none is installed.
int injected_write_error(int fd, std::size_t bytes) {
  // Keeps the mutex out of ordinary writes. The function is tested again under the lock, since it
  // may have been cleared after the flag was read.
  if (!g_write_fault_installed.load(std::memory_order_acquire)) return 0;
  base::MutexLock lock(g_write_fault_mu);
  return g_write_fault ? g_write_fault(fd, bytes) : 0;
}

}  // namespace

void set_disk_write_fault_for_testing(DiskWriteFault fault) {
  base::MutexLock lock(g_write_fault_mu);
  // The flag is taken from `fault` before the move below, which leaves `fault` in an unspecified
  // state.
  g_write_fault_installed.store(static_cast<bool>(fault), std::memory_order_release);
  g_write_fault = std::move(fault);
}

IoError IoError::from_errno(int e) {
  IoKind kind = IoKind::Other;
  if (e == ENOENT) kind = IoKind::NotFound;
  if (e == EACCES || e == EPERM) kind = IoKind::PermissionDenied;
  if (e == EWOULDBLOCK) kind = IoKind::WouldBlock;
  return IoError{kind, e, base::os_error_text(e)};
}

IoResult<Fd> open_read(const std::string& path) {
  // Non-blocking so that a FIFO put in place of a checked regular file cannot stall the open;
  // regular files read the same either way. Not through a link either: a link put in place of
  // a file checked with lstat (every caller's check) must not lead the read outside the cache.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::err(IoError::from_errno(errno));
  return Fd(fd);
}

IoResult<std::optional<struct stat>> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that does not exist is an answer and not a failure; other errors, such as a denied
    // directory, are reported.
    if (errno == ENOENT) return std::optional<struct stat>();
    return base::err(IoError::from_errno(errno));
  }
  return std::optional<struct stat>(st);
}

IoResult<std::size_t> read_some_fd(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::err(IoError::from_errno(errno));
  }
}

IoResult<void> read_exact_fd(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 0x7fffffff);
    ZO_TRY(const std::size_t n, read_some_fd(fd, out.subspan(done, chunk)));
    // A read may return less than asked, so only 0 means the end: if 96 bytes are wanted and the
    // file has 40, the first pass gets 40 and the next fails here.
    if (n == 0) return base::err(IoError::unexpected_eof());
    done += n;
  }
  return IoResult<void>();
}

IoResult<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 0x7fffffff);
    if (const int e = injected_write_error(fd, chunk); e != 0) return base::err(IoError::from_errno(e));
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(IoError::from_errno(errno));
    }
    // The chunk is never empty, so 0 means no progress, and going on could loop for ever.
    if (n == 0) return base::err(IoError::of(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return IoResult<void>();
}

IoResult<void> sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::err(IoError::from_errno(errno));
  Fd owned(fd);
  if (::fsync(fd) != 0) return base::err(IoError::from_errno(errno));
  return IoResult<void>();
}

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t elapsed_micros(std::uint64_t start_ns, std::uint64_t end_ns) {
  // Rounds down: 2500 ns give 2, and anything under 1000 ns gives 0.
  return end_ns > start_ns ? (end_ns - start_ns) / 1000 : 0;
}

}  // namespace zo::model
