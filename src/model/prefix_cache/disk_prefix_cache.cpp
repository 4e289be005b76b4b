/*
 * Opens the cache directory, stores snapshots in it and evicts entries to keep it within its
 * budgets. An insert estimates its size, takes the directory lock, writes the page files if paging
 * is on, then the entry file that refers to them, syncs the directory and evicts, all under that
 * one lock. The methods with "unlocked" in their name take no lock themselves and rely on the
 * caller holding it. Opening takes the same lock three separate times, to sweep stale temporary
 * files, to evict and to collect pages. Eviction keeps no running index: it rebuilds its picture
 * from the directory listing and the entry headers at each call.
 */
#include "model/prefix_cache/disk_prefix_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"

namespace zo::model {

namespace {

constexpr const char* kDiskTarget = "vi_vazare_rur::prefix_cache";

// Nanoseconds since the epoch, with a clock set before the epoch read as 0 so the cast cannot
// wrap. It serves to make temporary page names distinct, not to measure time.
std::uint64_t disk_wall_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Writes `parts` to a new file at `tmp` (created exclusively, mode 0600), syncs it and renames
// it over `final_path`; on failure the temporary path is removed.
IoResult<void> write_durably(const std::string& tmp, const std::string& final_path,
                             std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The steps sit in a lambda so that each early return passes through the single cleanup below.
  // The order matters: the data is synced before the rename, so the final name does not come to
  // point at contents still waiting to be written. Syncing the directory, which makes the rename
  // itself durable, is left to the caller.
  auto attempt = [&]() -> IoResult<void> {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::err(IoError::from_errno(errno));
    Fd owned(fd);
    for (std::span<const std::uint8_t> part : parts) ZO_RETURN_IF_ERROR(write_all_fd(fd, part));
    if (::fsync(fd) != 0) return base::err(IoError::from_errno(errno));
    // Ownership is released first so that the descriptor is closed just once, and closing it by
    // hand lets a late write error fail the operation before the rename.
    if (::close(owned.release()) != 0) return base::err(IoError::from_errno(errno));
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) return base::err(IoError::from_errno(errno));
    return IoResult<void>();
  };
  auto r = attempt();
  // This also runs when the exclusive create failed, so a leftover under the same name costs one
  // failed write and does not block the later ones.
  if (!r.ok()) ::unlink(tmp.c_str());
  return r;
}

// A page file that exists with exactly this content.
bool disk_page_matches(const std::string& path, std::span<const std::uint8_t> page, const Digest32& digest) {
  // The size comparison is a cheap filter before any hashing. Since lstat does not follow links, a
  // symbolic link under the page's name fails the regular-file test and counts as no match.
  auto st = lstat_path(path);
  if (!st.ok() || !st.value().has_value() || !S_ISREG(st.value()->st_mode) ||
      static_cast<std::uint64_t>(st.value()->st_size) != page.size()) {
    return false;
  }
  auto fd = open_read(path);
  if (!fd.ok()) return false;
  // The hasher must use the same domain as the digest computed in write_pages; with another one no
  // stored page would match and each would be rewritten on every insert.
  base::Sha256 h = domain_hasher(kPageDomain);
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_some_fd(fd.value().get(), buf);
    if (!n.ok()) return false;
    if (n.value() == 0) break;
    h.update(buf.data(), n.value());
    total += n.value();
  }
  // The length is checked again on the bytes actually read, because the file can change between
  // the lstat and the end of the loop.
  return total == page.size() && h.finish() == digest;
}

// What eviction knows of one entry. file_bytes is the size of the entry file alone and counts
// toward the byte budget; logical_bytes adds the full payload length of a paged entry and is used
// only for ranking. For an inline entry the two are equal.
struct DiskEntryStat {
  std::string path;
  std::vector<std::string> page_names;
  std::int64_t modified_ns = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t prefill_us = 0;
  bool unparseable = false;
};

// Prefill microseconds per million logical bytes; a lower result is evicted sooner. For example,
// 2,000,000 us over 500,000,000 bytes gives 2,000,000,000,000 / 500,000,000 = 4000. A prefill time
// of 0 counts as 1, so such entries still rank by size, smaller ones being worth more. The 128-bit
// product keeps large times from wrapping, and the quotient is capped to fit the result.
std::uint64_t disk_value_density(const DiskEntryStat& e) {
  if (e.logical_bytes == 0) return 0;
  const unsigned __int128 num = static_cast<unsigned __int128>(std::max<std::uint64_t>(e.prefill_us, 1)) * 1000000u;
  const unsigned __int128 q = num / e.logical_bytes;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
}

// An empty string fails, although all_of alone would accept it; this is what rejects a temporary
// name whose number is missing.
bool all_of_class(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex_digit(char c) { return decimal_digit(c) || (c >= 'a' && c <= 'f'); }

// The temporary names this cache makes in its directory: "<64 hex>.tmp.<pid>" for an entry
// being written and ".calib.tmp.<pid>.<sequence>" for a throughput probe. Only these are
// swept at start-up: removing every name that contains ".tmp." would delete a user's or another
// program's file kept in the directory ("notes.tmp.txt") at every start, which is lost data.
// The page store is the cache's own directory and keeps the wider rule (gc_page_store_unlocked).
bool is_own_temp_name(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp.";
  // The length test demands at least one character after the marker and keeps both substr calls in
  // range. A name with the marker at position 64 is decided here and does not reach the probe
  // check.
  if (name.size() > 64 + kTmp.size() && name.substr(64, kTmp.size()) == kTmp) {
    return all_of_class(name.substr(0, 64), lower_hex_digit) &&
           all_of_class(name.substr(64 + kTmp.size()), decimal_digit);
  }
  constexpr std::string_view kCalib = ".calib.tmp.";
  if (name.substr(0, kCalib.size()) != kCalib) return false;
  const std::string_view rest = name.substr(kCalib.size());
  // Splits at the first dot, so "4242.7" gives "4242" and "7" and is accepted, while "4242.7.1"
  // leaves "7.1", which is not all digits, and is refused.
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && all_of_class(rest.substr(0, dot), decimal_digit) &&
         all_of_class(rest.substr(dot + 1), decimal_digit);
}

// Formats the mode without a leading zero, for example 755.
std::string disk_octal_mode(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%o", mode);
  return buf;
}

}  // namespace

std::string DiskPrefixCacheError::to_string() const {
  if (kind == Kind::InvalidDirectory) return "disk-cache directory invalid: " + detail;
  return "disk-cache IO error: " + io.message;
}

// The check skips the unlock when no descriptor is held, as after the lock has been moved into
// another object.
DiskPrefixCacheLock::~DiskPrefixCacheLock() {
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

// A leading dot does not start an extension, so ".zokv" has none. The lock file ".zokv.lock" has
// the extension "lock", which keeps eviction from taking it for an entry.
bool has_extension(std::string_view name, std::string_view ext) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == ext;
}

namespace {

// The names of an open directory stream ('.' and '..' left out); closes the stream.
IoResult<std::vector<std::string>> read_dir_stream(DIR* d) {
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::err(IoError::from_errno(err));
      return out;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

}  // namespace

IoResult<std::vector<std::string>> list_dir_names(const std::string& dir, bool* opened) {
  DIR* d = ::opendir(dir.c_str());
  if (opened != nullptr) *opened = d != nullptr;
  if (d == nullptr) return base::err(IoError::from_errno(errno));
  return read_dir_stream(d);
}

IoResult<std::vector<std::string>> list_dirfd_names(int dir_fd) {
  // Closing a directory stream also closes its descriptor, so the stream is given a duplicate and
  // the caller's descriptor stays open.
  const int own = ::dup(dir_fd);
  if (own < 0) return base::err(IoError::from_errno(errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    // fdopendir takes ownership only on success, so the duplicate must be closed here, with errno
    // saved first.
    const int err = errno;
    ::close(own);
    return base::err(IoError::from_errno(err));
  }
  ::rewinddir(d);  // the duplicate shares its offset with the caller's descriptor
  return read_dir_stream(d);
}

std::string DiskPrefixCache::path_for(const std::string& dir, std::span<const std::uint8_t> key_bytes) {
  return dir + "/" + key_sha256_hex(key_bytes) + ".zokv";
}

Digest32 DiskPrefixCache::entry_checksum_oneshot(std::uint32_t kind, std::uint32_t sampled_token,
                                                 std::uint64_t prefill_us, std::uint64_t serialize_us,
                                                 std::span<const std::uint8_t> key_bytes,
                                                 std::span<const std::uint8_t> payload) {
  // The model:: qualifier is essential: without it the name would resolve to this member function
  // and recurse without end. The same holds for entry_sha256_hasher below.
  return model::entry_checksum_oneshot(kind, sampled_token, prefill_us, serialize_us, key_bytes, payload);
}

base::Sha256 DiskPrefixCache::entry_sha256_hasher(std::uint32_t kind, std::uint32_t sampled_token,
                                                  std::uint64_t prefill_us, std::uint64_t serialize_us,
                                                  std::span<const std::uint8_t> key_bytes) {
  return model::entry_sha256_hasher(kind, sampled_token, prefill_us, serialize_us, key_bytes);
}

// Tests only that something exists under the entry's name. The contents are not checked, so a
// broken entry also counts, and a failed lstat of any cause reads as absent.
bool DiskPrefixCache::entry_exists(std::span<const std::uint8_t> key_bytes) const {
  struct stat st {};
  return ::lstat(path_for(dir_, key_bytes).c_str(), &st) == 0;
}

IoResult<DiskPrefixCacheLock> DiskPrefixCache::lock_exclusive(const std::string& dir) {
  const std::string path = dir + "/.zokv.lock";
  // Not through a link: a link planted under the lock's name in a directory others can write
  // would otherwise make every start create or open a file of the link's choosing elsewhere.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::err(IoError::from_errno(errno));
  Fd owned(fd);
  // A steady clock keeps the limit independent of changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // flock belongs to the open file description, and each call opens its own, so threads of one
    // process exclude each other just as processes do. It also means that a thread already holding
    // this lock would time out if it called this function again.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DiskPrefixCacheLock(std::move(owned));
    if (errno != EWOULDBLOCK) return base::err(IoError::from_errno(errno));
    // Checked after the attempt, so a free lock is taken at once without sleeping. With pauses of
    // 25 ms, the 2 s limit allows roughly 80 tries.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::err(IoError::of(IoKind::TimedOut, "disk prefix-cache lock acquisition timed out"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

base::Result<std::shared_ptr<DiskPrefixCache>, DiskPrefixCacheError> DiskPrefixCache::with_policy(
    const std::string& dir, DiskPrefixCachePolicy policy) {
  std::error_code ec;
  // Must be read before create_directories, since afterwards the directory exists either way and a
  // new one could not be told from the user's own.
  const bool existed = std::filesystem::is_directory(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    if (ec == std::errc::permission_denied) return base::err(DiskPrefixCacheError::invalid_directory(dir));
    return base::err(DiskPrefixCacheError::of_io(IoError::from_errno(ec.value())));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // Only a directory created here has its mode set. An existing one keeps its mode and gets a
    // warning if group or others have any access: 0755 & 077 is 055 and warns, 0700 gives 0 and
    // does not.
    if (!existed) {
      (void)::chmod(dir.c_str(), 0700);
    } else if ((st.st_mode & 077) != 0) {
      ZO_WARN(kDiskTarget,
              "disk prefix-cache directory is broader than owner-only; entries contain prompt-derived activations "
              "dir=\"{}\" mode={}",
              dir, disk_octal_mode(st.st_mode & 0777));
    }
  }
  std::optional<std::string> page_dir;
  const std::string pages = dir + "/.pages";
  // The page store is the cache's own subdirectory, never a link: the collector removes files
  // in it, and a planted link would send it into another program's directory.
  struct stat pst {};
  const bool pages_present = ::lstat(pages.c_str(), &pst) == 0;
  const bool pages_is_dir = pages_present && S_ISDIR(pst.st_mode);
  if (policy.page_store && pages_present && !pages_is_dir) {
    return base::err(DiskPrefixCacheError::of_io(
        IoError::of(IoKind::InvalidData, "page store \"" + pages + "\" is not a directory of the cache")));
  }
  // An existing page directory is adopted even when the policy has paging off, so eviction still
  // counts its pages and the collector still runs. page_dir_ being set therefore does not mean
  // that new entries are paged.
  if (policy.page_store || pages_is_dir) {
    std::filesystem::create_directories(pages, ec);
    if (ec) return base::err(DiskPrefixCacheError::of_io(IoError::from_errno(ec.value())));
    if (::chmod(pages.c_str(), 0700) != 0) return base::err(DiskPrefixCacheError::of_io(IoError::from_errno(errno)));
    page_dir = pages;
  }
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<DiskPrefixCache> cache(new DiskPrefixCache(dir, page_dir, policy));

  // Temporary files of an earlier process (entries it was writing, calibration probes).
  if (auto lock = lock_exclusive(dir); lock.ok()) {
    std::uint64_t removed = 0;
    if (auto names = list_dir_names(dir); names.ok()) {
      for (const std::string& name : names.value()) {
        if (is_own_temp_name(name) && ::unlink((dir + "/" + name).c_str()) == 0) ++removed;
      }
    }
    if (removed > 0) {
      ZO_INFO(kDiskTarget, "removed stale disk prefix-cache temp files from a previous process dir=\"{}\" removed={}",
              dir, removed);
    }
  }
  // The previous lock was released at the end of its if statement. Nesting these blocks would make
  // the cache wait for its own lock until the timeout.
  if (auto lock = lock_exclusive(dir); lock.ok()) {
    (void)cache->evict_until_within_policy_unlocked();
  } else {
    ZO_WARN(kDiskTarget, "disk prefix-cache failed to acquire eviction lock; skipping eviction dir=\"{}\"", dir);
  }
  if (cache->page_dir_.has_value()) {
    // A separate attempt, so collection still gets its turn when the eviction step could not take
    // the lock or list the directory.
    if (auto lock = lock_exclusive(dir); lock.ok()) cache->gc_page_store_unlocked();
  }
  return cache;
}

base::Result<std::vector<std::uint8_t>, DiskPrefixCacheError> DiskPrefixCache::write_pages(
    std::span<const std::uint8_t> key_bytes, std::span<const std::uint8_t> payload) {
  ZO_CHECK_MSG(page_dir_.has_value(), "enabled page store must be opened with the cache");
  const std::string& root = *page_dir_;
  PageManifest m;
  m.page_size = static_cast<std::uint32_t>(policy_.page_bytes);
  m.total_length = payload.size();
  // Every page but the last is full: 10,000 bytes with 4,000-byte pages give 4,000, 4,000 and
  // 2,000. The page size must not be zero, or the loop would not advance.
  for (std::size_t at = 0; at < payload.size(); at += policy_.page_bytes) {
    const std::span<const std::uint8_t> page = payload.subspan(at, std::min(policy_.page_bytes, payload.size() - at));
    const Digest32 digest = domain_digest(kPageDomain, page);
    const std::string path = page_path(root, digest);
    // Pages are named by their content, so equal pages of different entries share one file and are
    // written once. A file that is missing or damaged is written anew, which repairs it for every
    // entry that refers to it.
    if (!disk_page_matches(path, page, digest)) {
      const std::string tmp =
          root + "/" + hash_hex(digest) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(disk_wall_ns());
      if (auto w = write_durably(tmp, path, {page}); !w.ok()) {
        return base::err(DiskPrefixCacheError::of_io(std::move(w).error()));
      }
      (void)sync_dir(root);
    }
    // Page lengths are stored in 32 bits; this check keeps the narrowing below exact.
    if (page.size() > UINT32_MAX || m.pages.size() >= UINT32_MAX) {
      return base::err(
          DiskPrefixCacheError::of_io(IoError::of(IoKind::InvalidData, "invalid durable KV page-store operation")));
    }
    m.pages.push_back(PageDescriptor{digest, static_cast<std::uint32_t>(page.size())});
  }
  m.payload_digest = domain_digest(kPayloadDomain, payload);
  return m.encode(key_bytes);
}

base::Result<std::uint32_t, DiskPrefixCacheError> DiskPrefixCache::insert_parts(
    std::span<const std::uint8_t> key_bytes, std::span<const std::uint8_t> payload,
    std::optional<std::uint32_t> sampled_token, std::uint64_t prefill_us, std::uint64_t serialize_us) {
  // The size estimate, before the lock.
  std::uint64_t estimate = base::sat_add(base::sat_add(kEntryHeaderSize, key_bytes.size()), payload.size());
  if (policy_.page_store) {
    // An empty payload or a zero page size gives no usable page count, so the estimate stays at
    // the maximum and exceeds any smaller budget.
    std::uint64_t manifest = UINT64_MAX;
    if (!payload.empty() && policy_.page_bytes != 0) {
      // Rounds up: 10,000 bytes with 4,000-byte pages is 13,999 / 4,000 = 3 pages.
      const std::uint64_t pages = (payload.size() + policy_.page_bytes - 1) / policy_.page_bytes;
      manifest = base::sat_add(kManifestHeaderSize, base::sat_mul(kManifestRecordSize, pages));
    }
    estimate = base::sat_add(estimate, manifest);
  }
  if (estimate > policy_.max_bytes || estimate > policy_.max_entry_bytes) {
    ZO_WARN(
        kDiskTarget,
        "disk prefix-cache entry exceeds the byte budget; skipping store file_len={} max_bytes={} max_entry_bytes={}",
        estimate, policy_.max_bytes, policy_.max_entry_bytes);
    // Success with 0, the same result as an insert that evicted nothing; a caller cannot tell the
    // two apart by the value.
    return std::uint32_t{0};
  }
  // The lock, held until the insert returns.
  auto lock = lock_exclusive(dir_);
  if (!lock.ok()) return base::err(DiskPrefixCacheError::of_io(std::move(lock).error()));
  ZO_RETURN_IF_ERROR(write_entry_unlocked(key_bytes, payload, sampled_token, prefill_us, serialize_us));
  // The directory, then eviction.
  ZO_RETURN_IF_ERROR_WITH(sync_dir(dir_), DiskPrefixCacheError::of_io);
  // The new entry competes like the others, so it may itself be removed if it ranks lowest.
  return evict_until_within_policy_unlocked();
}

base::Result<void, DiskPrefixCacheError> DiskPrefixCache::write_entry_unlocked(
    std::span<const std::uint8_t> key_bytes, std::span<const std::uint8_t> payload,
    std::optional<std::uint32_t> sampled_token, std::uint64_t prefill_us, std::uint64_t serialize_us) {
  // Pages, or the blob inline.
  std::vector<std::uint8_t> manifest;
  std::uint32_t kind = kPayloadKindBlob;
  std::span<const std::uint8_t> section = payload;
  if (policy_.page_store) {
    // Pages go to disk before the entry, so an entry does not appear ahead of the pages it names.
    // If the entry write then fails, the pages remain for the collector.
    ZO_TRY(manifest, write_pages(key_bytes, payload));
    kind = kPayloadKindManifest;
    section = manifest;
  }
  // Header, key and payload section under a temporary name, then renamed into place.
  ZO_CHECK_MSG(key_bytes.size() <= UINT32_MAX, "key too long");
  EntryHeader h;
  h.payload_kind = kind;
  h.key_len = static_cast<std::uint32_t>(key_bytes.size());
  h.payload_len = section.size();
  h.sampled_token = sampled_token.value_or(kNoSampledToken);
  h.prefill_us = prefill_us;
  h.serialize_us = serialize_us;
  // Computed over the section as stored, which is the manifest for a paged entry and not the
  // payload, and over the substituted token value when none was given.
  h.checksum =
      DiskPrefixCache::entry_checksum_oneshot(kind, h.sampled_token, prefill_us, serialize_us, key_bytes, section);
  std::vector<std::uint8_t> head;
  head.reserve(kEntryHeaderSize + key_bytes.size());
  const auto header = h.encode();
  head.insert(head.end(), header.begin(), header.end());
  head.insert(head.end(), key_bytes.begin(), key_bytes.end());
  // The process id is enough to make the name unique because the lock admits one writer at a time.
  // The form must stay in step with is_own_temp_name, or leftovers would no longer be swept.
  const std::string tmp = dir_ + "/" + key_sha256_hex(key_bytes) + ".tmp." + std::to_string(::getpid());
  if (auto w = write_durably(tmp, path_for(dir_, key_bytes), {head, section}); !w.ok()) {
    return base::err(DiskPrefixCacheError::of_io(std::move(w).error()));
  }
  return {};
}

std::uint32_t DiskPrefixCache::evict_until_within_policy_unlocked() {
  auto names = list_dir_names(dir_);
  if (!names.ok()) {
    ZO_WARN(kDiskTarget, "disk prefix-cache directory walk failed during eviction; skipping error=\"{}\" dir=\"{}\"",
            names.error().message, dir_);
    return 0;
  }
  const std::uint64_t manifest_limit = std::max(policy_.max_bytes, policy_.max_entry_bytes);
  std::vector<DiskEntryStat> entries;
  for (const std::string& name : names.value()) {
    if (!has_extension(name, "zokv")) continue;
    DiskEntryStat e;
    e.path = dir_ + "/" + name;
    struct stat st {};
    // An entry that has vanished since the listing is simply left out.
    if (::lstat(e.path.c_str(), &st) != 0) continue;
    e.file_bytes = static_cast<std::uint64_t>(st.st_size);
    e.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Only a regular file is opened for its header: opening a FIFO or a device named like an
    // entry could block the writer while it holds the lock. Anything else reads as broken.
    if (!S_ISREG(st.st_mode)) {
      // Marking it broken puts it first in line for eviction; it is not removed while the budgets
      // hold.
      e.unparseable = true;
    } else if (auto fd = open_read(e.path); fd.ok()) {
      std::array<std::uint8_t, kEntryHeaderSize> hb{};
      // A file shorter than the header counts as broken. One that cannot be opened does not, but
      // its prefill time stays 0, so it ranks low.
      if (read_exact_fd(fd.value().get(), hb).ok()) {
        const EntryHeader h = EntryHeader::decode(hb);
        e.unparseable = !h.magic_ok || h.version != kEntryVersion;
        e.prefill_us = h.prefill_us;
      } else {
        e.unparseable = true;
      }
    }
    e.logical_bytes = e.file_bytes;
    if (auto m = read_page_manifest_for_gc(e.path, policy_.max_bytes, manifest_limit); m.ok() && m.value()) {
      e.page_names = m.value()->page_hashes_hex();
      e.logical_bytes = base::sat_add(e.file_bytes, m.value()->total_length);
    }
    entries.push_back(std::move(e));
  }
  // Page references and sizes.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> pages;  // name -> (refs, size)
  std::uint64_t total = 0;
  for (const DiskEntryStat& e : entries) {
    total = base::sat_add(total, e.file_bytes);
    for (const std::string& name : e.page_names) {
      // Each page's size enters the total once, at its first mention, while every mention adds a
      // reference. Two 1,000-byte entries sharing a 4,000-byte page total 6,000. A page file that
      // is not there counts as 0 bytes.
      auto [it, fresh] = pages.try_emplace(name, 0, 0);
      ++it->second.first;
      if (fresh && page_dir_.has_value()) {
        struct stat st {};
        const std::string path = *page_dir_ + "/" + name + ".zopg";
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          it->second.second = static_cast<std::uint64_t>(st.st_size);
        total = base::sat_add(total, it->second.second);
      }
    }
  }
  std::uint64_t count = entries.size();
  // Broken entries come first, then those of lowest value, then the oldest.
  std::stable_sort(entries.begin(), entries.end(), [](const DiskEntryStat& a, const DiskEntryStat& b) {
    if (a.unparseable != b.unparseable) return a.unparseable;
    const std::uint64_t da = disk_value_density(a);
    const std::uint64_t db = disk_value_density(b);
    if (da != db) return da < db;
    return a.modified_ns < b.modified_ns;
  });
  std::uint32_t removed = 0;
  for (const DiskEntryStat& e : entries) {
    if (total <= policy_.max_bytes && count <= policy_.max_entries) break;
    const int err = ::unlink(e.path.c_str()) == 0 ? 0 : errno;
    // On any other failure the entry's bytes and count stay in the totals, so the loop goes on to
    // further candidates to make up for it.
    if (err != 0 && err != ENOENT) {
      ZO_WARN(kDiskTarget,
              "disk prefix-cache failed to remove entry during eviction; skipping error=\"{}\" path=\"{}\"",
              base::os_error_text(err), e.path);
      continue;
    }
    // A file already gone still frees its share of the budget but is not reported as evicted.
    const bool gone_before = err == ENOENT;
    total = total > e.file_bytes ? total - e.file_bytes : 0;
    for (const std::string& name : e.page_names) {
      auto& [refs, size] = pages[name];
      // A page's size is released only with its last reference. In the 6,000-byte example above,
      // removing the first entry leaves 5,000 and removing the second leaves 0.
      if (refs <= 1) total = total > size ? total - size : 0;
      if (refs > 0) --refs;
    }
    --count;
    if (!gone_before && removed != UINT32_MAX) ++removed;
  }
  // Unlinking entries only drops references; the page files themselves go here. The totals above
  // already treat released pages as gone, although those within the grace period stay on disk
  // until a later collection.
  gc_page_store_unlocked();
  return removed;
}

}  // namespace zo::model
