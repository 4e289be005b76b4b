/*
 * Puts the engine's on-disk prefix cache behind SDK types. Calls convert their arguments to model
 * types where the two differ, run the model function and convert the result or error back; the
 * work on files, keys and locks happens in the model layer. Classes that own an engine object keep
 * it in an Impl defined here, while plain structs are copied field by field. The static_asserts
 * stop the build when shared constants, policy defaults or enum values drift apart.
 */
#include "sdk/disk_prefix_files.h"

#include <unistd.h>

#include "model/prefix_cache/disk_io.h"
#include "model/prefix_cache/disk_page_store.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_format.h"

namespace zo::sdk {
namespace {

// EntryHeader::decode hands a span of the SDK's kEntryHeaderSize to the model's decoder, and
// callers compare entry fields with the SDK's copies of the other constants, so a value changed on
// one side alone must not compile.
static_assert(kEntryHeaderSize == model::kEntryHeaderSize && kPayloadKindBlob == model::kPayloadKindBlob &&
              kPayloadKindManifest == model::kPayloadKindManifest && kNoSampledToken == model::kNoSampledToken &&
              kMaxManifestBytes == model::kMaxManifestBytes);
// The policy's defaults are the engine's.
static_assert(DiskPrefixCachePolicy{}.max_entry_bytes == model::DiskPrefixCachePolicy{}.max_entry_bytes &&
              DiskPrefixCachePolicy{}.io_chunk_bytes == model::DiskPrefixCachePolicy{}.io_chunk_bytes &&
              DiskPrefixCachePolicy{}.page_store == model::DiskPrefixCachePolicy{}.page_store &&
              DiskPrefixCachePolicy{}.page_bytes == model::DiskPrefixCachePolicy{}.page_bytes);

// The kinds of the engine's errors, converted by value.
template <class A, class B>
constexpr bool same_value(A a, B b) {
  return static_cast<int>(a) == static_cast<int>(b);
}
// The converters below cast the kind by number, so names that match are not enough: were NotFound
// 0 in one enum and 1 in the other, a missing file would arrive as a different kind. The assert
// compares just the pairs listed, so a new kind needs its own line here.
static_assert(same_value(IoKind::NotFound, model::IoKind::NotFound) &&
              same_value(IoKind::PermissionDenied, model::IoKind::PermissionDenied) &&
              same_value(IoKind::InvalidData, model::IoKind::InvalidData) &&
              same_value(IoKind::UnexpectedEof, model::IoKind::UnexpectedEof) &&
              same_value(IoKind::TimedOut, model::IoKind::TimedOut) &&
              same_value(IoKind::WouldBlock, model::IoKind::WouldBlock) &&
              same_value(IoKind::Other, model::IoKind::Other));
static_assert(same_value(DiskPrefixCacheError::Kind::InvalidDirectory,
                         model::DiskPrefixCacheError::Kind::InvalidDirectory) &&
              same_value(DiskPrefixCacheError::Kind::Io, model::DiskPrefixCacheError::Kind::Io));

IoError to_sdk(model::IoError e) { return {static_cast<IoKind>(e.kind), e.code, std::move(e.message)}; }
model::IoError to_model(IoError e) { return {static_cast<model::IoKind>(e.kind), e.code, std::move(e.message)}; }

DiskPrefixCacheError to_sdk(model::DiskPrefixCacheError e) {
  return {static_cast<DiskPrefixCacheError::Kind>(e.kind), std::move(e.detail), to_sdk(std::move(e.io))};
}

// Only the error changes type. The value passes through unconverted, so T has to be usable in both
// layers, as std::optional<struct stat> is for lstat_path.
template <class T>
IoResult<T> to_sdk(model::IoResult<T> r) {
  if (!r.ok()) return base::err(to_sdk(std::move(r).error()));
  // A void result has no value to move out, so success is built from empty braces; if constexpr
  // keeps the other branch from being instantiated for void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

PageManifest to_sdk(const model::PageManifest& m) {
  // The braces fill the fields by position and leave pages empty for the loop, which keeps the
  // page order.
  PageManifest out{m.page_size, m.total_length, m.payload_digest, {}};
  out.pages.reserve(m.pages.size());
  for (const model::PageDescriptor& p : m.pages) out.pages.push_back({p.digest, p.length});
  return out;
}

model::PageManifest to_model(const PageManifest& m) {
  model::PageManifest out;
  out.page_size = m.page_size;
  out.total_length = m.total_length;
  out.payload_digest = m.payload_digest;
  out.pages.reserve(m.pages.size());
  for (const PageDescriptor& p : m.pages) out.pages.push_back({p.digest, p.length});
  return out;
}

// Also positional: the two byte limits come first, so reordering the SDK struct's fields would put
// values in the wrong place.
DiskPrefixCachePolicy to_sdk(const model::DiskPrefixCachePolicy& p) {
  return {p.max_entry_bytes, p.io_chunk_bytes, p.page_store, p.page_bytes};
}

}  // namespace

IoError IoError::from_errno(int e) { return to_sdk(model::IoError::from_errno(e)); }
IoError IoError::unexpected_eof() { return to_sdk(model::IoError::unexpected_eof()); }

IoResult<Fd> open_read(const std::string& path) {
  auto opened = model::open_read(path);
  if (!opened.ok()) return base::err(to_sdk(std::move(opened).error()));
  return std::move(opened).value();
}

IoResult<std::optional<struct stat>> lstat_path(const std::string& path) { return to_sdk(model::lstat_path(path)); }

IoResult<void> read_exact_fd(int fd, std::span<std::uint8_t> out) { return to_sdk(model::read_exact_fd(fd, out)); }

std::uint64_t elapsed_micros(std::uint64_t start_ns, std::uint64_t end_ns) {
  return model::elapsed_micros(start_ns, end_ns);
}

std::uint64_t steady_ns() { return model::steady_ns(); }

// There is no error result: a header comes back even for malformed bytes. The last field stores
// the outcome of well_formed_prefix(), and callers should test it before relying on the rest.
EntryHeader EntryHeader::decode(std::span<const std::uint8_t, kEntryHeaderSize> bytes) {
  const model::EntryHeader h = model::EntryHeader::decode(bytes);
  return {h.payload_kind,  h.key_len,    h.payload_len,  h.checksum,
          h.sampled_token, h.prefill_us, h.serialize_us, h.well_formed_prefix()};
}

base::Sha256 entry_sha256_hasher(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                 std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes) {
  return model::entry_sha256_hasher(kind, sampled_token, prefill_us, serialize_us, key_bytes);
}

base::Result<std::vector<std::uint8_t>, std::string> canonical_key_bytes(
    std::string_view model_id, std::string_view artifact_fingerprint, std::string_view route_policy,
    std::string_view identity, std::uint32_t layout, std::uint32_t block_size, std::uint32_t token_count,
    std::span<const std::uint32_t> tokens) {
  return model::canonical_key_bytes(model_id, artifact_fingerprint, route_policy, identity, layout, block_size,
                                    token_count, tokens);
}

std::optional<PageManifest> PageManifest::decode(std::span<const std::uint8_t> bytes,
                                                 std::span<const std::uint8_t> key_bytes, std::uint64_t max_total) {
  std::optional<model::PageManifest> m = model::PageManifest::decode(bytes, key_bytes, max_total);
  if (!m) return std::nullopt;
  return to_sdk(*m);
}

struct PagePayloadReader::Impl {
  Impl(std::string root, model::PageManifest manifest) : reader(std::move(root), std::move(manifest)) {}
  model::PagePayloadReader reader;
};

PagePayloadReader::PagePayloadReader(std::string root, PageManifest manifest)
    : impl_(std::make_unique<Impl>(std::move(root), to_model(manifest))) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
PagePayloadReader::~PagePayloadReader() = default;

// False carries no reason; error() returns the one the engine's reader recorded, if there is one.
bool PagePayloadReader::read_exact(std::span<std::uint8_t> out) { return impl_->reader.read_exact(out); }

std::optional<IoError> PagePayloadReader::error() const {
  // Bound by reference and then copied by to_sdk, so the reader keeps its error and repeated calls
  // still find it.
  const std::optional<model::IoError>& e = impl_->reader.error();
  if (!e) return std::nullopt;
  return to_sdk(*e);
}

std::optional<PageReadTiming> PagePayloadReader::finish() {
  const std::optional<model::PageReadTiming> t = impl_->reader.finish();
  if (!t) return std::nullopt;
  return PageReadTiming{t->read_us, t->checksum_us, t->bytes_read};
}

// The model judges its own error type, so kind, code and message must survive the trip to the SDK
// type and back unchanged.
bool page_error_is_unparseable(const IoError& e) { return model::page_error_is_unparseable(to_model(e)); }

std::string DiskPrefixCacheError::to_string() const {
  return model::DiskPrefixCacheError{static_cast<model::DiskPrefixCacheError::Kind>(kind), detail, to_model(io)}
      .to_string();
}

struct DiskPrefixCacheLock::Impl {
  model::DiskPrefixCacheLock lock;
};

DiskPrefixCacheLock::DiskPrefixCacheLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source with a null impl_, so destroying the source does not touch the lock,
// which now belongs to the new object.
DiskPrefixCacheLock::DiskPrefixCacheLock(DiskPrefixCacheLock&&) noexcept = default;
DiskPrefixCacheLock::~DiskPrefixCacheLock() = default;

struct DiskPrefixCache::Impl {
  std::shared_ptr<model::DiskPrefixCache> cache;
};

DiskPrefixCache::DiskPrefixCache(std::unique_ptr<Impl> impl, DiskPrefixCachePolicy policy)
    : impl_(std::move(impl)), policy_(policy) {}

DiskPrefixCache::~DiskPrefixCache() = default;

base::Result<std::shared_ptr<DiskPrefixCache>, DiskPrefixCacheError> DiskPrefixCache::with_policy(
    const std::string& dir, DiskPrefixCachePolicy policy) {
  // Starts from the model's defaults, so a field added to the model's policy keeps its default
  // until it is copied here and in to_sdk.
  model::DiskPrefixCachePolicy p;
  p.max_entry_bytes = policy.max_entry_bytes;
  p.io_chunk_bytes = policy.io_chunk_bytes;
  p.page_store = policy.page_store;
  p.page_bytes = policy.page_bytes;
  auto opened = model::DiskPrefixCache::with_policy(dir, p);
  if (!opened.ok()) return base::err(to_sdk(std::move(opened).error()));
  std::shared_ptr<model::DiskPrefixCache> cache = std::move(opened).value();
  // Must run before the next statement, which moves cache into the Impl and leaves it null.
  // Reading the policy back from the engine, not from the argument, makes policy_ show what the
  // engine holds.
  const DiskPrefixCachePolicy effective = to_sdk(cache->policy());
  return std::shared_ptr<DiskPrefixCache>(
      new DiskPrefixCache(std::make_unique<Impl>(Impl{std::move(cache)}), effective));
}

std::string DiskPrefixCache::path_for(const std::string& dir, std::span<const std::uint8_t> key_bytes) {
  return model::DiskPrefixCache::path_for(dir, key_bytes);
}

// Works on a directory, so no open cache is needed. The model's lock lives inside the returned
// object and is destroyed with it; keep that object for as long as the lock is needed.
IoResult<DiskPrefixCacheLock> DiskPrefixCache::lock_exclusive(const std::string& dir) {
  auto lock = model::DiskPrefixCache::lock_exclusive(dir);
  if (!lock.ok()) return base::err(to_sdk(std::move(lock).error()));
  return DiskPrefixCacheLock(
      std::make_unique<DiskPrefixCacheLock::Impl>(DiskPrefixCacheLock::Impl{std::move(lock).value()}));
}

base::Result<std::uint32_t, DiskPrefixCacheError> DiskPrefixCache::insert_parts(
    std::span<const std::uint8_t> key_bytes, std::span<const std::uint8_t> payload,
    std::optional<std::uint32_t> sampled_token, std::uint64_t prefill_us, std::uint64_t serialize_us) {
  // An absent sampled_token is passed on as an empty optional; it is not replaced by
  // kNoSampledToken at this level.
  auto inserted = impl_->cache->insert_parts(key_bytes, payload, sampled_token, prefill_us, serialize_us);
  if (!inserted.ok()) return base::err(to_sdk(std::move(inserted).error()));
  return *inserted;
}

void DiskPrefixCache::gc_page_store_unlocked() { impl_->cache->gc_page_store_unlocked(); }

// The reference comes from the engine's cache, which impl_ keeps alive; copy the string if it has
// to outlive this object.
const std::string& DiskPrefixCache::dir() const { return impl_->cache->dir(); }

const std::optional<std::string>& DiskPrefixCache::page_dir() const { return impl_->cache->page_dir(); }

}  // namespace zo::sdk
