// The disk prefix cache's files as the programs above the engine session see them: the cache
// with its policy, key bytes and errors, the entry file's header, payload kinds and checksum,
// the page store's manifests and payload reader, and the plain file I/O they are read with. The
// benchmark reads and damages entries through these without running a model. These are the
// sdk's own types; the engine's cache behind them writes and reads the same files.
//
//   auto cache = sdk::DiskPrefixCache::with_policy(dir, sdk::DiskPrefixCachePolicy{});
//   const std::string path = sdk::DiskPrefixCache::path_for((*cache)->dir(), key_bytes);
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace zo::sdk {

// --- Plain file I/O --------------------------------------------------------------------------

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  WouldBlock,
  Other
};

// An I/O failure: what callers branch on and the text it is reported with ("No such file or
// directory (os error 2)").
struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;  // errno, 0 for the cache's own errors
  std::string message;

  static IoError from_errno(int e);
  static IoError of(IoKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
  static IoError unexpected_eof();
};

template <class T>
using IoResult = base::Result<T, IoError>;

// A file descriptor closed when it goes.
using Fd = base::UniqueFd;

// Opens a file for reading, never through a symbolic link.
IoResult<Fd> open_read(const std::string& path);
// lstat: none when the path does not exist.
IoResult<std::optional<struct stat>> lstat_path(const std::string& path);
// Reads exactly out.size() bytes; UnexpectedEof when the file ends first.
IoResult<void> read_exact_fd(int fd, std::span<std::uint8_t> out);
// Microseconds between two steady-clock readings in nanoseconds (0 when end < start).
std::uint64_t elapsed_micros(std::uint64_t start_ns, std::uint64_t end_ns);
std::uint64_t steady_ns();

// --- Entry files -----------------------------------------------------------------------------

inline constexpr std::uint32_t kEntryHeaderSize = 80;
inline constexpr std::uint32_t kPayloadKindBlob = 0;
inline constexpr std::uint32_t kPayloadKindManifest = 1;
inline constexpr std::uint32_t kNoSampledToken = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxManifestBytes = 16777216;

using Digest32 = std::array<std::uint8_t, 32>;

// The fixed header of an entry file.
struct EntryHeader {
  std::uint32_t payload_kind = kPayloadKindBlob;
  std::uint32_t key_len = 0;
  std::uint64_t payload_len = 0;
  Digest32 checksum{};
  std::uint32_t sampled_token = kNoSampledToken;
  std::uint64_t prefill_us = 0;
  std::uint64_t serialize_us = 0;
  bool well_formed = false;  // magic, version and header size as this build writes them

  static EntryHeader decode(std::span<const std::uint8_t, kEntryHeaderSize> bytes);
  bool well_formed_prefix() const { return well_formed; }
};

// The entry checksum's hasher after the header fields and the key; the payload follows.
base::Sha256 entry_sha256_hasher(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                 std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes);

// The canonical key bytes of one prefix; the error text of a component too long to encode.
base::Result<std::vector<std::uint8_t>, std::string> canonical_key_bytes(
    std::string_view model_id, std::string_view artifact_fingerprint, std::string_view route_policy,
    std::string_view identity, std::uint32_t layout, std::uint32_t block_size, std::uint32_t token_count,
    std::span<const std::uint32_t> tokens);

// --- Page store ------------------------------------------------------------------------------

struct PageDescriptor {
  Digest32 digest{};
  std::uint32_t length = 0;
};

// The manifest a paged entry carries in place of its payload.
struct PageManifest {
  std::uint32_t page_size = 0;
  std::uint64_t total_length = 0;
  Digest32 payload_digest{};
  std::vector<PageDescriptor> pages;

  // None on the first failed check.
  static std::optional<PageManifest> decode(std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint8_t> key_bytes, std::uint64_t max_total);
};

struct PageReadTiming {
  std::uint64_t read_us = 0;
  std::uint64_t checksum_us = 0;
  std::uint64_t bytes_read = 0;
};

// One streamed read of a paged payload from the page store at `root`.
class PagePayloadReader {
 public:
  PagePayloadReader(std::string root, PageManifest manifest);
  ~PagePayloadReader();
  PagePayloadReader(const PagePayloadReader&) = delete;
  PagePayloadReader& operator=(const PagePayloadReader&) = delete;
  // False on a failed read, whose error error() then gives.
  bool read_exact(std::span<std::uint8_t> out);
  std::optional<IoError> error() const;
  // The timing when exactly the whole payload was delivered and its digest matches.
  std::optional<PageReadTiming> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a page-store failure says the entry is broken (true) or is an I/O failure.
bool page_error_is_unparseable(const IoError& e);

// --- The cache -------------------------------------------------------------------------------

// What a program above the session chooses of a cache; every other rule keeps the engine's
// default.
struct DiskPrefixCachePolicy {
  std::uint64_t max_entry_bytes = 536870912ull;
  std::size_t io_chunk_bytes = 4194304;
  bool page_store = false;
  std::size_t page_bytes = 4194304;
};

struct DiskPrefixCacheError {
  enum class Kind : std::uint8_t { InvalidDirectory, Io };
  Kind kind = Kind::Io;
  std::string detail;  // InvalidDirectory: the directory
  IoError io;          // Io

  static DiskPrefixCacheError of_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  // "disk-cache directory invalid: ..." or "disk-cache IO error: ...".
  std::string to_string() const;
};

// The failure of one streamed entry read.
struct EntryReadFailure {
  enum class Kind : std::uint8_t { Missing, NoPageStore, Io, Unparseable };
  Kind kind = Kind::Unparseable;
  IoError io;
};

// The held exclusive lock of a cache directory; released when it goes.
class DiskPrefixCacheLock {
 public:
  DiskPrefixCacheLock(DiskPrefixCacheLock&&) noexcept;
  ~DiskPrefixCacheLock();

 private:
  friend class DiskPrefixCache;
  struct Impl;
  explicit DiskPrefixCacheLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One cache directory, opened as the engine opens it.
class DiskPrefixCache {
 public:
  ~DiskPrefixCache();
  // Opens (creating) the directory and its page store, as the engine does at start.
  static base::Result<std::shared_ptr<DiskPrefixCache>, DiskPrefixCacheError> with_policy(const std::string& dir,
                                                                                          DiskPrefixCachePolicy policy);
  // "<dir>/<key digest hex>.zokv".
  static std::string path_for(const std::string& dir, std::span<const std::uint8_t> key_bytes);
  static IoResult<DiskPrefixCacheLock> lock_exclusive(const std::string& dir);

  // Writes one entry under the lock, then evicts; the number of entries evicted.
  base::Result<std::uint32_t, DiskPrefixCacheError> insert_parts(std::span<const std::uint8_t> key_bytes,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::optional<std::uint32_t> sampled_token,
                                                                 std::uint64_t prefill_us, std::uint64_t serialize_us);
  // REQUIRES: the lock is held. Removes unreferenced pages and stale temporary page files.
  void gc_page_store_unlocked();

  const std::string& dir() const;
  const std::optional<std::string>& page_dir() const;
  const DiskPrefixCachePolicy& policy() const { return policy_; }

 private:
  struct Impl;
  DiskPrefixCache(std::unique_ptr<Impl> impl, DiskPrefixCachePolicy policy);
  std::unique_ptr<Impl> impl_;
  DiskPrefixCachePolicy policy_;
};

}  // namespace zo::sdk
