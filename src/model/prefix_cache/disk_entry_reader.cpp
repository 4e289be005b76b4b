// Reading entries of the disk prefix cache back (lock-free), and the page-store collector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "model/prefix_cache/disk_prefix_cache.h"

namespace zo::model {

namespace {

constexpr const char* kReaderTarget = "vi_vazare_rur::prefix_cache";

EntryReadFailure read_failure(EntryReadFailure::Kind kind, IoError io = {}) {
  return EntryReadFailure{kind, std::move(io)};
}
// Unparseable is the kind on which get_restored_timed goes on to remove the file, so returning it
// from a new place makes that condition a reason for deletion.
EntryReadFailure entry_unparseable() { return read_failure(EntryReadFailure::Kind::Unparseable); }

// The kind-0 payload as the KV blob reader's byte source: reads never pass the payload's end,
// and every byte is timed and absorbed into the running entry checksum.
class HashingRead final : public kv_blob::ByteSource {
 public:
  // Borrows the descriptor, `hash` and `timing`, so all three must outlive this object. The
  // descriptor must already stand at the payload's first byte, since reads go on from its current
  // position.
  HashingRead(int fd, std::uint64_t limit, base::Sha256& hash, PageReadTiming& timing)
      : fd_(fd), left_(limit), hash_(hash), timing_(timing) {}

  bool read_exact(std::span<std::uint8_t> out) override {
    if (error_.has_value()) return false;
    // Refused before the descriptor is touched: with 10 bytes left, a request for 16 fails as a
    // whole and the 10 stay unread.
    if (out.size() > left_) {
      error_ = IoError::unexpected_eof();
      return false;
    }
    std::uint64_t t0 = steady_ns();
    auto r = read_exact_fd(fd_, out);
    timing_.read_us = base::sat_add(timing_.read_us, elapsed_micros(t0, steady_ns()));
    if (!r.ok()) {
      error_ = std::move(r).error();
      return false;
    }
    t0 = steady_ns();
    hash_.update(out.data(), out.size());
    timing_.checksum_us = base::sat_add(timing_.checksum_us, elapsed_micros(t0, steady_ns()));
    timing_.bytes_read = base::sat_add(timing_.bytes_read, out.size());
    left_ -= out.size();
    return true;
  }
  std::optional<std::uint64_t> remaining() const override { return left_; }

 private:
  int fd_;
  std::uint64_t left_;
  base::Sha256& hash_;
  PageReadTiming& timing_;
  std::optional<IoError> error_;
};

// Reads `n` bytes, timing them into `timing`.
IoResult<std::vector<std::uint8_t>> entry_timed_read(int fd, std::size_t n, PageReadTiming& timing) {
  // The buffer is allocated before a byte is read, so callers bound `n` first: the key length
  // against the caller's key, a manifest against kMaxManifestBytes.
  std::vector<std::uint8_t> out(n);
  const std::uint64_t t0 = steady_ns();
  auto r = read_exact_fd(fd, out);
  timing.read_us = base::sat_add(timing.read_us, elapsed_micros(t0, steady_ns()));
  ZO_RETURN_IF_ERROR(std::move(r));
  timing.bytes_read = base::sat_add(timing.bytes_read, n);
  return out;
}

// Marks an entry as used by setting its modification time to now and leaving its access time. A
// failure is dropped, and the hit is returned all the same.
void touch_recency(const std::string& path) {
  // Non-blocking and not through a link: a FIFO or a link put there since the read must
  // neither stall the lookup nor have another file's time changed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

std::int64_t page_mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Goes from cheap checks to costly ones: file type, header, sizes, key, then the payload. It takes
// no lock, so the file may be replaced or removed between two steps; the failure kind tells
// get_restored_timed what to do. A cache is returned only after the entry checksum matched and,
// for a manifest, the pages were verified too.
base::Result<DiskRestoredEntry, EntryReadFailure> DiskPrefixCache::read_entry_restored(
    const std::string& path, std::span<const std::uint8_t> key_bytes) {
  using Kind = EntryReadFailure::Kind;
  auto st = lstat_path(path);
  if (!st.ok()) return base::err(read_failure(Kind::Io, std::move(st).error()));
  if (!st.value().has_value()) return base::err(read_failure(Kind::Missing));
  if (!S_ISREG(st.value()->st_mode)) return base::err(entry_unparseable());
  auto opened = open_read(path);
  if (!opened.ok()) {
    IoError e = std::move(opened).error();
    if (e.code == ELOOP) return base::err(entry_unparseable());  // turned into a link since the lstat
    return base::err(read_failure(e.kind == IoKind::NotFound ? Kind::Missing : Kind::Io, std::move(e)));
  }
  const Fd fd = std::move(opened).value();
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return base::err(read_failure(Kind::Io, IoError::from_errno(errno)));
  // Taken from the open descriptor and not from the earlier lstat, since another file may have
  // taken the path in between.
  const std::uint64_t file_size = static_cast<std::uint64_t>(fst.st_size);

  PageReadTiming timing;
  auto head = entry_timed_read(fd.get(), kEntryHeaderSize, timing);
  if (!head.ok()) return base::err(entry_unparseable());
  const EntryHeader h =
      EntryHeader::decode(std::span<const std::uint8_t, kEntryHeaderSize>(head.value().data(), kEntryHeaderSize));
  // payload_len is a 64-bit value from the file, so the sum could wrap round to the real file
  // size; an overflow fails the check below instead.
  std::uint64_t expected_size = 0;
  const bool sized =
      !__builtin_add_overflow(std::uint64_t{kEntryHeaderSize} + h.key_len, h.payload_len, &expected_size);
  // These checks come before any allocation sized by the header. The size must match exactly, so
  // truncated files and trailing bytes both fail: a 16-byte key and a 1000-byte payload need a
  // file of kEntryHeaderSize + 1016 bytes.
  if (!h.well_formed_prefix() || h.payload_kind > kPayloadKindManifest || h.key_len != key_bytes.size() || !sized ||
      expected_size != file_size || h.payload_len > policy_.max_entry_bytes ||
      (h.payload_kind == kPayloadKindManifest && h.payload_len > kMaxManifestBytes)) {
    return base::err(entry_unparseable());
  }
  auto key = entry_timed_read(fd.get(), h.key_len, timing);
  // Comparing the stored key byte for byte keeps an entry from being returned for another key with
  // the same path. std::equal relies on the lengths having been found equal above.
  if (!key.ok() || !std::equal(key.value().begin(), key.value().end(), key_bytes.begin()))
    return base::err(entry_unparseable());
  // The hasher starts from header fields and the key, so a changed sampled token or timing is
  // caught along with a changed payload.
  base::Sha256 hash =
      DiskPrefixCache::entry_sha256_hasher(h.payload_kind, h.sampled_token, h.prefill_us, h.serialize_us, key_bytes);

  std::optional<MlxKVCache> cache;
  if (h.payload_kind == kPayloadKindBlob) {
    HashingRead source(fd.get(), h.payload_len, hash, timing);
    auto decoded = MlxKVCache::try_deserialize_from_reader(source);
    // A decoder that succeeds but stops early would leave payload bytes out of the checksum, so
    // anything left over makes the entry broken.
    if (!decoded.ok() || source.remaining().value_or(1) != 0) return base::err(entry_unparseable());
    const std::uint64_t t0 = steady_ns();
    const Digest32 d = hash.finish();
    timing.checksum_us = base::sat_add(timing.checksum_us, elapsed_micros(t0, steady_ns()));
    if (d != h.checksum) return base::err(entry_unparseable());
    // Handed on only now, because the decoder ran before the checksum was known; on a mismatch its
    // result is dropped.
    cache = std::move(decoded).value();
  } else {
    auto manifest_bytes = entry_timed_read(fd.get(), static_cast<std::size_t>(h.payload_len), timing);
    if (!manifest_bytes.ok()) return base::err(entry_unparseable());
    const std::uint64_t t0 = steady_ns();
    hash.update(manifest_bytes.value().data(), manifest_bytes.value().size());
    const Digest32 d = hash.finish();
    timing.checksum_us = base::sat_add(timing.checksum_us, elapsed_micros(t0, steady_ns()));
    if (d != h.checksum) return base::err(entry_unparseable());
    // Checked after the checksum, so a damaged entry is still Unparseable, while an intact one
    // stays on disk and counts as a miss for a cache without a page directory.
    if (!page_dir_.has_value()) return base::err(read_failure(Kind::NoPageStore));
    // A page-store failure is broken entry or I/O failure as page_read_error classifies it.
    auto page_failure = [](const PageStoreError& e) {
      std::optional<IoError> io = page_read_error(e);
      return io ? read_failure(Kind::Io, std::move(*io)) : entry_unparseable();
    };
    // Here max_entry_bytes bounds the blob's total length; the header check could bound just the
    // size of the manifest.
    std::optional<PageManifest> m = PageManifest::decode(manifest_bytes.value(), key_bytes, policy_.max_entry_bytes);
    if (!m.has_value()) return base::err(page_failure(PageStoreError::invalid()));
    PagePayloadReader reader = PageStore::reader(*page_dir_, std::move(*m));
    auto decoded = MlxKVCache::try_deserialize_from_reader(reader);
    if (!decoded.ok()) {
      // Decoding fails for two reasons: a page could not be read, and then the reader holds the
      // error, or the pages read well but hold no valid cache, which is a broken entry.
      if (reader.error().has_value()) return base::err(page_failure(PageStoreError::of_io(*reader.error())));
      return base::err(entry_unparseable());
    }
    // Must follow the decoding and precede use of its result: it checks that the blob was consumed
    // to the end and that the digest of the whole matches.
    std::optional<PageReadTiming> pages = reader.finish();
    if (!pages.has_value()) return base::err(page_failure(PageStoreError::invalid()));
    timing.read_us = base::sat_add(timing.read_us, pages->read_us);
    timing.checksum_us = base::sat_add(timing.checksum_us, pages->checksum_us);
    timing.bytes_read = base::sat_add(timing.bytes_read, pages->bytes_read);
    cache = std::move(decoded).value();
  }
  DiskRestoredEntry hit{
      std::move(*cache),
      h.sampled_token == kNoSampledToken ? std::nullopt : std::optional<std::uint32_t>(h.sampled_token), h.prefill_us,
      h.serialize_us, timing};
  return hit;
}

// Missing files, entries that need an absent page store and broken entries all come back as an
// empty optional. Failures of kind Io become errors, so the caller can tell a miss from failing
// storage. Only a hit refreshes the entry's time.
base::Result<std::optional<DiskRestoredEntry>, DiskPrefixCacheError> DiskPrefixCache::get_restored_timed(
    std::span<const std::uint8_t> key_bytes) {
  const std::string path = path_for(dir_, key_bytes);
  auto r = read_entry_restored(path, key_bytes);
  if (r.ok()) {
    touch_recency(path);
    return std::optional<DiskRestoredEntry>(std::move(r).value());
  }
  EntryReadFailure f = std::move(r).error();
  switch (f.kind) {
    case EntryReadFailure::Kind::Missing:
    case EntryReadFailure::Kind::NoPageStore: return std::optional<DiskRestoredEntry>();
    case EntryReadFailure::Kind::Io: return base::err(DiskPrefixCacheError::of_io(std::move(f.io)));
    case EntryReadFailure::Kind::Unparseable:
      remove_unparseable_entry(path, key_bytes);
      return std::optional<DiskRestoredEntry>();
  }
  return std::optional<DiskRestoredEntry>();
}

// The first read ran without the lock, so the entry may have been replaced since. It is read again
// under the exclusive lock and removed if still Unparseable; any other outcome, including a
// failure to lock, leaves the file alone.
void DiskPrefixCache::remove_unparseable_entry(const std::string& path, std::span<const std::uint8_t> key_bytes) {
  auto lock = lock_exclusive(dir_);
  if (!lock.ok()) return;
  auto again = read_entry_restored(path, key_bytes);
  if (again.ok() || again.error().kind != EntryReadFailure::Kind::Unparseable) return;
  if (::unlink(path.c_str()) == 0) {
    ZO_WARN(kReaderTarget, "removed unparseable disk prefix-cache entry path=\"{}\"", path);
    // The removed entry may have been the last to reference some pages. `lock` is still held here,
    // and the collector takes none itself.
    gc_page_store_unlocked();
  }
}

namespace {

// Fills `buf` from `fd`: true when filled, false when the file ended first (a short entry is
// skipped by the collector, not an error), or any other read error.
IoResult<bool> read_exact_gc(int fd, std::span<std::uint8_t> buf) {
  auto r = read_exact_fd(fd, buf);
  if (r.ok()) return true;
  if (r.error().kind == IoKind::UnexpectedEof) return false;
  return base::err(std::move(r).error());
}

}  // namespace

// nullopt means the file holds no valid manifest and so protects no pages. An error means this
// could not be found out, and gc_page_store_unlocked then gives up before removing anything.
IoResult<std::optional<PageManifest>> DiskPrefixCache::read_page_manifest_for_gc(const std::string& path,
                                                                                 std::uint64_t max_bytes,
                                                                                 std::uint64_t max_entry_bytes) {
  using Out = std::optional<PageManifest>;
  ZO_TRY(const std::optional<struct stat> st, lstat_path(path));
  if (!st.has_value() || !S_ISREG(st->st_mode)) return Out();
  auto opened = open_read(path);
  if (!opened.ok()) {
    if (opened.error().kind == IoKind::NotFound) return Out();
    return base::err(std::move(opened).error());
  }
  const Fd fd = std::move(opened).value();
  auto read_or_end = [&](std::vector<std::uint8_t>& buf) { return read_exact_gc(fd.get(), buf); };
  std::vector<std::uint8_t> head(kEntryHeaderSize);
  ZO_TRY(const bool got_head, read_or_end(head));
  if (!got_head) return Out();
  const EntryHeader h =
      EntryHeader::decode(std::span<const std::uint8_t, kEntryHeaderSize>(head.data(), kEntryHeaderSize));
  if (!h.well_formed_prefix() || h.payload_kind != kPayloadKindManifest) return Out();
  std::uint64_t expected = 0;
  if (__builtin_add_overflow(std::uint64_t{kEntryHeaderSize} + h.key_len, h.payload_len, &expected) ||
      h.payload_len > kMaxManifestBytes || expected != static_cast<std::uint64_t>(st->st_size)) {
    return Out();
  }
  std::vector<std::uint8_t> key(h.key_len);
  ZO_TRY(const bool got_key, read_or_end(key));
  if (!got_key) return Out();
  std::vector<std::uint8_t> manifest(static_cast<std::size_t>(h.payload_len));
  ZO_TRY(const bool got_manifest, read_or_end(manifest));
  if (!got_manifest) return Out();
  // The key comes from the file, as the collector has none to expect; the checksum ties it to the
  // manifest.
  if (DiskPrefixCache::entry_checksum_oneshot(kPayloadKindManifest, h.sampled_token, h.prefill_us, h.serialize_us, key,
                                              manifest) != h.checksum) {
    return Out();
  }
  // The larger limit keeps more manifests valid, and so their pages live: with limits of 100 and
  // 40 bytes, the pages of a 70-byte blob are still protected.
  return PageManifest::decode(manifest, key, std::max(max_bytes, max_entry_bytes));
}

// Mark and sweep: collects the page names that manifests reference, then removes files that are
// outside that set and old enough. remove_unparseable_entry calls it with the directory's
// exclusive lock held.
void DiskPrefixCache::gc_page_store_unlocked() {
  if (!page_dir_.has_value()) return;
  // 1. The live set: every page some entry's manifest references. Any doubt stops the run
  // before anything is removed.
  bool listing_started = false;
  auto names = list_dir_names(dir_, &listing_started);
  if (!names.ok()) {
    if (listing_started) {
      ZO_WARN(kReaderTarget, "page-era prefix-cache GC enumeration failed; skipping sweep error=\"{}\" dir=\"{}\"",
              names.error().message, dir_);
    } else {
      ZO_WARN(kReaderTarget,
              "page-era prefix-cache GC could not list the directory; skipping sweep error=\"{}\" dir=\"{}\"",
              names.error().message, dir_);
    }
    return;
  }
  std::unordered_set<std::string> live;
  for (const std::string& name : names.value()) {
    if (!has_extension(name, "zokv")) continue;
    const std::string path = dir_ + "/" + name;
    auto m = read_page_manifest_for_gc(path, policy_.max_bytes, policy_.max_entry_bytes);
    if (!m.ok()) {
      ZO_WARN(kReaderTarget,
              "page-era prefix-cache GC could not read a manifest; skipping sweep error=\"{}\" path=\"{}\"",
              m.error().message, path);
      return;
    }
    if (m.value().has_value()) {
      for (std::string& page : m.value()->page_hashes_hex()) live.insert(std::move(page));
    }
  }
  // 2. The sweep of the page store.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The cap keeps the product within a signed 64-bit value; a grace of 60000 ms becomes
  // 60000000000 ns.
  const std::int64_t grace_ns =
      static_cast<std::int64_t>(std::min<std::uint64_t>(policy_.page_gc_grace_ms, INT64_MAX / 1000000) * 1000000);
  // The page store is swept through one descriptor of its directory, opened without following
  // a link: if ".pages" was swapped for a link since the cache was opened, the sweep must not
  // remove files of the directory it leads to. Inspection and removal are relative to it.
  const int root_fd = ::open(page_dir_->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    ZO_WARN(kReaderTarget, "page-era prefix-cache GC failed; leaving blobs for a later sweep error=\"{}\"",
            IoError::from_errno(errno).message);
    return;
  }
  const Fd root(root_fd);
  auto pages = list_dirfd_names(root.get());
  if (!pages.ok()) {
    ZO_WARN(kReaderTarget, "page-era prefix-cache GC failed; leaving blobs for a later sweep error=\"{}\"",
            pages.error().message);
    return;
  }
  std::uint64_t removed = 0;
  for (const std::string& name : pages.value()) {
    if (!base::is_valid_utf8(name)) continue;  // never one of the store's own names
    const bool temp = name.find(".tmp.") != std::string::npos;
    // A page name is 64 characters of digest plus the 5 of ".zopg", 69 in all; the first 64 are
    // what the live set holds.
    const bool page = !temp && name.size() == 64 + 5 && has_extension(name, "zopg");
    if (!temp && !page) continue;
    if (page && live.count(name.substr(0, 64)) != 0) continue;
    struct stat st {};
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (page && !S_ISREG(st.st_mode)) continue;
    const std::int64_t modified = page_mtime_ns(st);
    // Age protects files that no manifest references yet: with a grace of 60 s, one 59 s old stays
    // and one 60 s old goes. A time in the future counts as too young.
    if (modified > now_ns || now_ns - modified < grace_ns) continue;
    if (::unlinkat(root.get(), name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) (void)::fsync(root.get());
}

}  // namespace zo::model
