// DiskPrefixCache: prompt-prefix KV snapshots kept in one directory, one content-addressed
// entry file per snapshot (disk_prefix_format.h), with an optional page store
// (disk_page_store.h), across processes.
//
//   auto cache = DiskPrefixCache::with_policy(dir, DiskPrefixCachePolicy::from_env());
//   cache->insert_parts(key_bytes, payload, sampled, prefill_us, serialize_us);  // under the lock
//   auto hit = cache->get_restored_timed(key_bytes);   // lock-free read, checksum verified
//
// Durability: every file is written under a temporary name created exclusively with mode 0600,
// synced, renamed over its final name, and the directory synced; readers therefore see either
// no entry or a complete one. A lock file (".zokv.lock", an exclusive flock taken without
// blocking, polled every 25 ms for at most 2 s) serialises writers, eviction, garbage
// collection and the removal of broken entries across threads and processes. Broken, foreign
// or truncated files are never trusted: a reader treats them as a miss and removes them under
// the lock. Eviction keeps the directory within the byte and entry budgets, least valuable
// (prefill time saved per byte) first; unreferenced pages go once older than the grace period.
// A failed write (a full file system included) fails that insert with an I/O error; the next
// insert tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/kv/kv_cache.h"
#include "model/prefix_cache/disk_io.h"
#include "model/prefix_cache/disk_page_store.h"
#include "model/prefix_cache/disk_prefix_policy.h"

namespace zo::model {

struct DiskPrefixCacheError {
  enum class Kind : std::uint8_t { InvalidDirectory, Io };
  Kind kind = Kind::Io;
  std::string detail;  // InvalidDirectory: the directory
  IoError io;          // Io

  static DiskPrefixCacheError invalid_directory(std::string dir) {
    return {Kind::InvalidDirectory, std::move(dir), {}};
  }
  static DiskPrefixCacheError of_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  // "disk-cache directory invalid: ..." or "disk-cache IO error: ...".
  std::string to_string() const;
};

// The held exclusive lock of a cache directory; released when it goes.
class DiskPrefixCacheLock {
 public:
  explicit DiskPrefixCacheLock(Fd fd) : fd_(std::move(fd)) {}
  DiskPrefixCacheLock(DiskPrefixCacheLock&&) noexcept = default;
  ~DiskPrefixCacheLock();

 private:
  Fd fd_;
};

struct DiskRestoredEntry {
  MlxKVCache cache;
  std::optional<std::uint32_t> sampled_token;
  std::uint64_t prefill_us = 0;
  std::uint64_t serialize_us = 0;
  PageReadTiming timing;
};

struct EntryReadFailure {
  enum class Kind : std::uint8_t { Missing, NoPageStore, Io, Unparseable };
  Kind kind = Kind::Unparseable;
  IoError io;
};

class DiskPrefixCache {
 public:
  // Opens (creating with mode 0700) the directory and its page store, removes temporary files
  // of earlier processes, evicts down to the policy and collects unreferenced pages.
  static base::Result<std::shared_ptr<DiskPrefixCache>, DiskPrefixCacheError> with_policy(const std::string& dir,
                                                                                          DiskPrefixCachePolicy policy);
  // "<dir>/<key digest hex>.zokv".
  static std::string path_for(const std::string& dir, std::span<const std::uint8_t> key_bytes);
  // The entry checksum over the stored kind, sampled token, times, key bytes and payload section
  // (disk_prefix_format.h); the writer and the page collector's manifest check use it.
  static Digest32 entry_checksum_oneshot(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                         std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes,
                                         std::span<const std::uint8_t> payload);
  // The running checksum with everything but the payload section absorbed; the reader feeds the
  // payload into it as it streams the file.
  static base::Sha256 entry_sha256_hasher(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                          std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes);
  static IoResult<DiskPrefixCacheLock> lock_exclusive(const std::string& dir);

  // Writes one entry (and its pages) under the lock, then evicts; the number of entries
  // evicted. An entry over the budgets is skipped with a warning (0, nothing written).
  base::Result<std::uint32_t, DiskPrefixCacheError> insert_parts(std::span<const std::uint8_t> key_bytes,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::optional<std::uint32_t> sampled_token,
                                                                 std::uint64_t prefill_us, std::uint64_t serialize_us);
  // REQUIRES: the lock is held. Removes entries, least valuable first, until both budgets hold.
  std::uint32_t evict_until_within_policy_unlocked();
  // REQUIRES: the lock is held. Removes unreferenced pages and temporary page files older than
  // the policy's grace period.
  void gc_page_store_unlocked();

  // A hit, a miss (nullopt), or an I/O error. Broken entries are removed and read as misses.
  base::Result<std::optional<DiskRestoredEntry>, DiskPrefixCacheError> get_restored_timed(
      std::span<const std::uint8_t> key_bytes);
  // One read attempt, without lock and without changing the disk.
  base::Result<DiskRestoredEntry, EntryReadFailure> read_entry_restored(const std::string& path,
                                                                        std::span<const std::uint8_t> key_bytes);
  // The manifest of a readable paged entry, nullopt for anything else, or an I/O error.
  static IoResult<std::optional<PageManifest>> read_page_manifest_for_gc(const std::string& path,
                                                                         std::uint64_t max_bytes,
                                                                         std::uint64_t max_entry_bytes);
  // True when an entry file exists for the key bytes.
  bool entry_exists(std::span<const std::uint8_t> key_bytes) const;

  const std::string& dir() const { return dir_; }
  const std::optional<std::string>& page_dir() const { return page_dir_; }
  const DiskPrefixCachePolicy& policy() const { return policy_; }

 private:
  DiskPrefixCache(std::string dir, std::optional<std::string> page_dir, DiskPrefixCachePolicy policy)
      : dir_(std::move(dir)), page_dir_(std::move(page_dir)), policy_(policy) {}

  // Writes the payload's pages; the manifest bytes that stand for it.
  base::Result<std::vector<std::uint8_t>, DiskPrefixCacheError> write_pages(std::span<const std::uint8_t> key_bytes,
                                                                            std::span<const std::uint8_t> payload);
  // Removes an entry that still reads as broken under the lock.
  void remove_unparseable_entry(const std::string& path, std::span<const std::uint8_t> key_bytes);
  // REQUIRES: the lock is held. The pages (when the page store is on) and the entry file.
  base::Result<void, DiskPrefixCacheError> write_entry_unlocked(std::span<const std::uint8_t> key_bytes,
                                                                std::span<const std::uint8_t> payload,
                                                                std::optional<std::uint32_t> sampled_token,
                                                                std::uint64_t prefill_us, std::uint64_t serialize_us);

  std::string dir_;
  std::optional<std::string> page_dir_;
  DiskPrefixCachePolicy policy_;
};

// Lists the names in a directory ('.' and '..' left out), or the error of opening or reading it;
// `opened`, when given, tells whether the listing started (the directory could be opened).
IoResult<std::vector<std::string>> list_dir_names(const std::string& dir, bool* opened = nullptr);
// The same for an open directory (the descriptor stays open and the caller's).
IoResult<std::vector<std::string>> list_dirfd_names(int dir_fd);
// True for a name whose extension (text after the last dot, that dot not first) is `ext`.
bool has_extension(std::string_view name, std::string_view ext);

}  // namespace zo::model
