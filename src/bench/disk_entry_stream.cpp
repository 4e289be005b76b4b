/*
 * Looks up one cache entry on disk by its key, reading and hashing the payload chunk by chunk
 * while adding up read time, hash time and bytes. streaming_get derives the path from the key and
 * turns the outcome of read_entry_streaming into a hit, a miss or an error. An entry holds either
 * the payload itself or a manifest, from which PageStore::read_payload joins the payload out of
 * stored pages. The lookup takes no lock, so a damaged entry is read a second time under the
 * exclusive lock before it is deleted.
 */
#include "bench/disk_entry_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/saturating.h"
#include "sdk/disk_prefix_files.h"

namespace zo::bench {

namespace {

using sdk::EntryReadFailure;
using FailKind = EntryReadFailure::Kind;

EntryReadFailure stream_failure(FailKind kind, sdk::IoError io = {}) { return EntryReadFailure{kind, std::move(io)}; }

// Reads exactly out.size() bytes, adding the time to `read_us`.
sdk::IoResult<void> timed_read_exact(int fd, std::span<std::uint8_t> out, std::uint64_t& read_us) {
  const std::uint64_t t0 = sdk::steady_ns();
  auto r = sdk::read_exact_fd(fd, out);
  // The time counts even when the read failed, and the sum stops at the maximum instead of
  // wrapping round.
  read_us = base::sat_add(read_us, sdk::elapsed_micros(t0, sdk::steady_ns()));
  return r;
}

// Append mode gives write access without writing anything. Non-blocking and not through a link:
// a FIFO or a link put at the path since the read must neither stall the lookup nor have another
// file's time changed.
void refresh_recency(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // Failing to open costs only the newer time; the entry already read is still returned.
  if (fd < 0) return;
  // The first element is the access time, left as it is; the second is the modification time, set
  // to now.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

// Under the lock: reads the entry again the same way and deletes it only if it is still
// damaged, then collects pages no entry references. A lock that cannot be taken, an entry that
// now reads well or a failed deletion change nothing.
void remove_unparseable_streamed_entry(sdk::DiskPrefixCache& cache, const std::string& path,
                                       std::span<const std::uint8_t> key_bytes) {
  // Held until the function returns, so the second read, the deletion and the page collection all
  // happen under it.
  auto lock = sdk::DiskPrefixCache::lock_exclusive(cache.dir());
  if (!lock.ok()) return;
  // Another process may have replaced the entry between the first read and the lock, so the
  // earlier verdict cannot be relied on.
  auto again = read_entry_streaming(cache, path, key_bytes);
  if (again.ok() || again.error().kind != FailKind::Unparseable) return;
  if (::unlink(path.c_str()) == 0) {
    ZO_WARN("zo_engine_bench::disk_cache", "removed unparseable disk prefix-cache entry path=\"{}\"", path);
    cache.gc_page_store_unlocked();
  }
}

}  // namespace

sdk::IoResult<std::pair<std::vector<std::uint8_t>, sdk::PageReadTiming>> PageStore::read_payload(
    const std::string& root, sdk::PageManifest manifest) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(manifest.total_length));
  // Copied out first, because the manifest is moved into the reader on the next line.
  const std::uint64_t total = manifest.total_length;
  sdk::PagePayloadReader reader(root, std::move(manifest));
  constexpr std::size_t kChunk = 1 << 20;
  while (bytes.size() < total) {
    // The last chunk is cut to what is left: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - bytes.size()));
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    // The pointer is taken after the resize, which may move the buffer. A failure for which the
    // reader holds no error is reported as an unexpected end of file.
    if (!reader.read_exact(std::span<std::uint8_t>(bytes.data() + at, n))) {
      return base::err(reader.error().value_or(sdk::IoError::unexpected_eof()));
    }
  }
  // Having all the bytes is not enough: without a timing from finish the payload is rejected as
  // invalid data.
  std::optional<sdk::PageReadTiming> timing = reader.finish();
  if (!timing) return base::err(sdk::IoError::of(sdk::IoKind::InvalidData, "invalid durable KV page"));
  return std::make_pair(std::move(bytes), *timing);
}

// Checks run from cheap to costly, and no buffer is sized from the header until its lengths fit
// the key, the file and the policy. Once the file is open, a failed read of header, key or payload
// counts as Unparseable, not as Io.
base::Result<StreamedEntry, EntryReadFailure> read_entry_streaming(const sdk::DiskPrefixCache& cache,
                                                                   const std::string& path,
                                                                   std::span<const std::uint8_t> key_bytes) {
  // The file itself (no links), opened, and its size.
  auto st = sdk::lstat_path(path);
  if (!st.ok()) return base::err(stream_failure(FailKind::Io, std::move(st).error()));
  if (!st.value().has_value()) return base::err(stream_failure(FailKind::Missing));
  // A link, a directory or a FIFO at the path is treated like a damaged entry.
  if (!S_ISREG(st.value()->st_mode)) return base::err(stream_failure(FailKind::Unparseable));
  auto opened = sdk::open_read(path);
  if (!opened.ok()) {
    sdk::IoError e = std::move(opened).error();
    // The file may vanish between the lstat and the open, which is a plain miss.
    return base::err(stream_failure(e.kind == sdk::IoKind::NotFound ? FailKind::Missing : FailKind::Io, std::move(e)));
  }
  const sdk::Fd fd = std::move(opened).value();
  struct stat fst {};
  // The size comes from the open descriptor, so it belongs to the file being read even if the path
  // has been replaced since.
  if (::fstat(fd.get(), &fst) != 0) return base::err(stream_failure(FailKind::Io, sdk::IoError::from_errno(errno)));
  const auto file_size = static_cast<std::uint64_t>(fst.st_size);
  const sdk::DiskPrefixCachePolicy& policy = cache.policy();

  // The header and its structural checks.
  StreamedEntry out;
  std::array<std::uint8_t, sdk::kEntryHeaderSize> head{};
  if (!timed_read_exact(fd.get(), head, out.read_us).ok()) return base::err(stream_failure(FailKind::Unparseable));
  const sdk::EntryHeader h = sdk::EntryHeader::decode(head);
  std::uint64_t expected = 0;
  // Without the overflow check a payload_len near 2^64 could wrap to a small sum that happens to
  // equal the file size.
  const bool sized =
      !__builtin_add_overflow(std::uint64_t{sdk::kEntryHeaderSize} + h.key_len, h.payload_len, &expected);
  // The size must match exactly, so extra bytes at the end reject the entry just as missing ones
  // do. A manifest has its own limit besides the policy's.
  if (!h.well_formed_prefix() || h.payload_kind > sdk::kPayloadKindManifest || h.key_len != key_bytes.size() ||
      !sized || expected != file_size || h.payload_len > policy.max_entry_bytes ||
      (h.payload_kind == sdk::kPayloadKindManifest && h.payload_len > sdk::kMaxManifestBytes)) {
    return base::err(stream_failure(FailKind::Unparseable));
  }
  // The key bytes.
  std::vector<std::uint8_t> key(h.key_len);
  // Guards against a file that holds another key. The header check has already made both lengths
  // equal, so the comparison cannot run past key_bytes.
  if (!timed_read_exact(fd.get(), key, out.read_us).ok() || !std::equal(key.begin(), key.end(), key_bytes.begin())) {
    return base::err(stream_failure(FailKind::Unparseable));
  }
  // The payload in chunks, each hashed as it arrives, then the checksum.
  base::Sha256 hash =
      sdk::entry_sha256_hasher(h.payload_kind, h.sampled_token, h.prefill_us, h.serialize_us, key_bytes);
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(h.payload_len));
  // A chunk size of 0 would keep the loop below from moving forward, so it is raised to 1.
  const std::size_t chunk = std::max<std::size_t>(1, policy.io_chunk_bytes);
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    // With 10 bytes and a chunk of 4 the reads are 4, 4 and 2; an empty payload skips the loop.
    const std::size_t n = std::min(chunk, payload.size() - at);
    if (!timed_read_exact(fd.get(), std::span<std::uint8_t>(payload.data() + at, n), out.read_us).ok()) {
      return base::err(stream_failure(FailKind::Unparseable));
    }
    const std::uint64_t t0 = sdk::steady_ns();
    hash.update(payload.data() + at, n);
    out.hash_us = base::sat_add(out.hash_us, sdk::elapsed_micros(t0, sdk::steady_ns()));
  }
  const std::uint64_t t0 = sdk::steady_ns();
  const sdk::Digest32 digest = hash.finish();
  out.hash_us = base::sat_add(out.hash_us, sdk::elapsed_micros(t0, sdk::steady_ns()));
  // The result's payload and header values are filled in only after this match.
  if (digest != h.checksum) return base::err(stream_failure(FailKind::Unparseable));
  out.bytes_read = base::sat_add(std::uint64_t{sdk::kEntryHeaderSize} + h.key_len, h.payload_len);
  // The reserved token value for "none" becomes an empty optional, so callers need not know it.
  out.optional_value = h.sampled_token == sdk::kNoSampledToken ? std::nullopt : std::optional(h.sampled_token);
  out.first_value = h.prefill_us;
  out.second_value = h.serialize_us;

  // A blob is the payload; a page manifest is reassembled from the page store.
  if (h.payload_kind == sdk::kPayloadKindBlob) {
    out.payload = std::move(payload);
    return out;
  }
  // Kept apart from Unparseable so that the entry is not deleted: it may be sound, but this cache
  // has no page directory to read it with.
  if (!cache.page_dir()) return base::err(stream_failure(FailKind::NoPageStore));
  // payload_len measured only the manifest itself, so the policy's entry limit is passed on here
  // as well.
  std::optional<sdk::PageManifest> manifest = sdk::PageManifest::decode(payload, key_bytes, policy.max_entry_bytes);
  if (!manifest) return base::err(stream_failure(FailKind::Unparseable));
  auto pages = PageStore::read_payload(*cache.page_dir(), std::move(*manifest));
  if (!pages.ok()) {
    sdk::IoError e = std::move(pages).error();
    // Damaged pages make the whole entry unparseable and so open to removal; other page errors
    // reach the caller as Io.
    if (sdk::page_error_is_unparseable(e)) return base::err(stream_failure(FailKind::Unparseable));
    return base::err(stream_failure(FailKind::Io, std::move(e)));
  }
  out.payload = std::move(pages->first);
  out.read_us = base::sat_add(out.read_us, pages->second.read_us);
  out.hash_us = base::sat_add(out.hash_us, pages->second.checksum_us);
  // The total covers the entry file and its pages: 300 and 4096 bytes give 4396.
  out.bytes_read = base::sat_add(out.bytes_read, pages->second.bytes_read);
  return out;
}

base::Result<std::optional<StreamedEntry>, sdk::DiskPrefixCacheError> streaming_get(
    sdk::DiskPrefixCache& cache, std::span<const std::uint8_t> key_bytes) {
  const std::string path = sdk::DiskPrefixCache::path_for(cache.dir(), key_bytes);
  auto r = read_entry_streaming(cache, path, key_bytes);
  if (r.ok()) {
    // Reached only after a complete, verified read, so a damaged entry never gets a newer time.
    refresh_recency(path);
    return std::optional<StreamedEntry>(std::move(r).value());
  }
  EntryReadFailure f = std::move(r).error();
  switch (f.kind) {
    case FailKind::Missing:
    case FailKind::NoPageStore: return std::optional<StreamedEntry>();
    case FailKind::Io: return base::err(sdk::DiskPrefixCacheError::of_io(std::move(f.io)));
    // A miss for the caller whether or not the file was deleted, so the removal need not report
    // its result.
    case FailKind::Unparseable:
      remove_unparseable_streamed_entry(cache, path, key_bytes);
      return std::optional<StreamedEntry>();
  }
  // The cases above all return, so only a kind without a case gets here, and it counts as a miss.
  return std::optional<StreamedEntry>();
}

}  // namespace zo::bench
