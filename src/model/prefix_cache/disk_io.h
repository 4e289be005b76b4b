// Small POSIX file helpers and the I/O error of the disk prefix cache: errors carry a kind
// (what the callers branch on: not found, invalid data, early end of file, time-out) and the
// text they are reported with ("No such file or directory (os error 2)").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zo::model {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  WouldBlock,
  Other
};

struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;  // errno, 0 for the cache's own errors
  std::string message;

  static IoError from_errno(int e);
  static IoError of(IoKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
  static IoError unexpected_eof() { return of(IoKind::UnexpectedEof, "failed to fill whole buffer"); }
};

template <class T>
using IoResult = base::Result<T, IoError>;

// A file descriptor closed when it goes.
using Fd = base::UniqueFd;

// Opens a file for reading, never through a symbolic link (ELOOP).
IoResult<Fd> open_read(const std::string& path);
// lstat: nullopt when the path does not exist.
IoResult<std::optional<struct stat>> lstat_path(const std::string& path);
// Reads exactly out.size() bytes; UnexpectedEof when the file ends first.
IoResult<void> read_exact_fd(int fd, std::span<std::uint8_t> out);
// Reads up to out.size() bytes (retrying interrupted reads); 0 at end of file.
IoResult<std::size_t> read_some_fd(int fd, std::span<std::uint8_t> out);
IoResult<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes);

// A stand-in for the file system under write_all_fd, for tests of a full disk: when installed,
// each write first asks it, with the descriptor and the byte count, for an errno to fail with
// (0 lets the write go). Install before the cache is used, clear (an empty function) after.
using DiskWriteFault = std::function<int(int fd, std::size_t bytes)>;
void set_disk_write_fault_for_testing(DiskWriteFault fault);
// Opens a directory read-only and syncs it.
IoResult<void> sync_dir(const std::string& dir);
// Microseconds between two steady-clock readings in nanoseconds (0 when end < start).
std::uint64_t elapsed_micros(std::uint64_t start_ns, std::uint64_t end_ns);
std::uint64_t steady_ns();

}  // namespace zo::model
