/*
 * Encodes and checks page manifests and streams a blob back out of the page files they name.
 * PagePayloadReader opens what it can at construction; each read_exact then runs through fill,
 * which moves from page to page and feeds every byte to two hashes, one for the current page and
 * one for the whole blob. Bytes reach the caller before their page is verified, so a result built
 * from them counts only once finish has returned a timing record. The functions at the end sort
 * failures into broken entries and I/O errors.
 */
#include "model/prefix_cache/disk_page_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/saturating.h"

namespace zo::model {

namespace {

IoError invalid_durable_page() { return IoError::of(IoKind::InvalidData, "invalid durable KV page"); }

}  // namespace

// The zero byte marks where the domain text ends, so equal data under two domains gives different
// digests.
base::Sha256 domain_hasher(std::string_view domain) {
  base::Sha256 h;
  h.update(domain);
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  return h;
}

// Takes the hasher by value, so a caller can keep a prepared state and use it for many pieces of
// data.
Digest32 digest_with_hasher(base::Sha256 hasher, std::span<const std::uint8_t> data) {
  hasher.update(data.data(), data.size());
  return hasher.finish();
}

Digest32 domain_digest(std::string_view domain, std::span<const std::uint8_t> data) {
  return digest_with_hasher(domain_hasher(domain), data);
}

std::string hash_hex(const Digest32& digest) { return base::hex_encode(digest.data(), digest.size()); }

std::string page_path(const std::string& root, const Digest32& digest) {
  return root + "/" + hash_hex(digest) + ".zopg";
}

std::vector<std::string> PageManifest::page_hashes_hex() const {
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (const PageDescriptor& p : pages) out.push_back(hash_hex(p.digest));
  return out;
}

std::vector<std::uint8_t> PageManifest::encode(std::span<const std::uint8_t> key_bytes) const {
  // The buffer starts zeroed, which leaves the reserved field at offset 20 at the 0 that decode
  // insists on.
  std::vector<std::uint8_t> b(kManifestHeaderSize + kManifestRecordSize * pages.size(), 0);
  std::memcpy(b.data(), "ZOPM", 4);
  put_u32(&b[4], 1);
  put_u32(&b[8], kManifestHeaderSize);
  put_u32(&b[12], page_size);
  put_u32(&b[16], static_cast<std::uint32_t>(pages.size()));
  put_u64(&b[24], total_length);
  std::memcpy(&b[32], payload_digest.data(), 32);
  const Digest32 key = domain_digest(kPageKeyDomain, key_bytes);
  std::memcpy(&b[64], key.data(), 32);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::uint8_t* r = &b[kManifestHeaderSize + kManifestRecordSize * i];
    put_u32(r, pages[i].length);
    std::memcpy(r + 4, pages[i].digest.data(), 32);
  }
  return b;
}

std::optional<PageManifest> PageManifest::decode(std::span<const std::uint8_t> b,
                                                 std::span<const std::uint8_t> key_bytes, std::uint64_t max_total) {
  if (b.size() < kManifestHeaderSize || std::memcmp(b.data(), "ZOPM", 4) != 0) return std::nullopt;
  const std::uint32_t count = get_u32(&b[16]);
  // Computed in 64 bits so that a large count cannot wrap. Three pages need exactly 96 + 3 * 36 =
  // 204 bytes; the match also bounds the resize below by the bytes really present.
  if (b.size() != kManifestHeaderSize + static_cast<std::uint64_t>(kManifestRecordSize) * count) return std::nullopt;
  PageManifest m;
  m.total_length = get_u64(&b[24]);
  if (m.total_length == 0 || m.total_length > max_total) return std::nullopt;
  m.page_size = get_u32(&b[12]);
  if (count == 0 || m.page_size == 0 || get_u32(&b[4]) != 1 || get_u32(&b[8]) != kManifestHeaderSize ||
      get_u32(&b[20]) != 0) {
    return std::nullopt;
  }
  const Digest32 key = domain_digest(kPageKeyDomain, key_bytes);
  // Ties the manifest to its entry's key, so one copied under another key is rejected.
  if (std::memcmp(&b[64], key.data(), 32) != 0) return std::nullopt;
  std::memcpy(m.payload_digest.data(), &b[32], 32);
  std::uint64_t sum = 0;
  m.pages.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = &b[kManifestHeaderSize + kManifestRecordSize * i];
    PageDescriptor& p = m.pages[i];
    p.length = get_u32(r);
    std::memcpy(p.digest.data(), r + 4, 32);
    if (p.length == 0 || p.length > m.page_size) return std::nullopt;
    // Only the last page may be short: 10 bytes in pages of 4 must be listed as 4, 4, 2, and the
    // lengths must add up to the total.
    if (i + 1 < count && p.length != m.page_size) return std::nullopt;
    if (__builtin_add_overflow(sum, p.length, &sum)) return std::nullopt;
  }
  if (sum != m.total_length) return std::nullopt;
  return m;
}

// Opening the pages up front lets the read go on even if a page's name is removed meanwhile.
// Failures are passed over here; the slot stays invalid and open_current tries that page again.
PagePayloadReader::PagePayloadReader(std::string root, PageManifest manifest)
    : root_(std::move(root)), manifest_(std::move(manifest)), payload_hash_(domain_hasher(kPayloadDomain)) {
  opened_.resize(manifest_.pages.size());
  for (std::size_t i = 0; i < manifest_.pages.size(); ++i) {
    const std::string path = page_path(root_, manifest_.pages[i].digest);
    auto st = lstat_path(path);
    if (!st.ok() || !st.value().has_value()) continue;
    const struct stat& s = *st.value();
    if (!S_ISREG(s.st_mode) || static_cast<std::uint64_t>(s.st_size) != manifest_.pages[i].length) continue;
    if (auto fd = open_read(path); fd.ok()) opened_[i] = std::move(fd).value();
  }
}

IoResult<void> PagePayloadReader::open_current() {
  const std::uint64_t t0 = steady_ns();
  if (opened_[index_].valid()) {
    current_ = std::move(opened_[index_]);
  } else {
    const std::string path = page_path(root_, manifest_.pages[index_].digest);
    ZO_TRY(std::optional<struct stat> st, lstat_path(path));
    // Reported as not found, which page_read_error takes as a broken entry and not as an I/O
    // failure.
    if (!st.has_value()) return base::err(IoError::from_errno(ENOENT));
    if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != manifest_.pages[index_].length) {
      return base::err(invalid_durable_page());
    }
    ZO_TRY(current_, open_read(path));
  }
  timing_.read_us = base::sat_add(timing_.read_us, elapsed_micros(t0, steady_ns()));
  // Each page starts a fresh hash, while payload_hash_ runs on across all pages.
  page_hash_ = domain_hasher(kPageDomain);
  offset_ = 0;
  return IoResult<void>();
}

IoResult<void> PagePayloadReader::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (index_ >= manifest_.pages.size()) return base::err(IoError::unexpected_eof());
    if (!current_.valid()) ZO_RETURN_IF_ERROR(open_current());
    const PageDescriptor& page = manifest_.pages[index_];
    // Never reads past the current page: with 1 byte left in it and 10 wanted, this pass takes 1
    // and the next page supplies more.
    const std::uint64_t want =
        std::min<std::uint64_t>(std::min<std::uint64_t>(out.size() - done, page.length - offset_), 0x7fffffff);
    std::uint64_t t0 = steady_ns();
    ZO_TRY(const std::size_t n, read_some_fd(current_.get(), out.subspan(done, static_cast<std::size_t>(want))));
    timing_.read_us = base::sat_add(timing_.read_us, elapsed_micros(t0, steady_ns()));
    // The file ended before the length in the manifest. Its size was checked before opening, but
    // it may have shrunk since.
    if (n == 0) return base::err(invalid_durable_page());
    t0 = steady_ns();
    page_hash_->update(out.data() + done, n);
    payload_hash_.update(out.data() + done, n);
    timing_.checksum_us = base::sat_add(timing_.checksum_us, elapsed_micros(t0, steady_ns()));
    offset_ += n;
    done += n;
    timing_.bytes_read = base::sat_add(timing_.bytes_read, n);
    if (offset_ == page.length) {
      // One more byte is asked for at the end of a page, to catch a file that is longer than its
      // descriptor says.
      std::uint8_t extra = 0;
      ZO_TRY(const std::size_t more, read_some_fd(current_.get(), std::span<std::uint8_t>(&extra, 1)));
      if (more != 0) return base::err(invalid_durable_page());
      t0 = steady_ns();
      const Digest32 d = page_hash_->finish();
      page_hash_.reset();
      timing_.checksum_us = base::sat_add(timing_.checksum_us, elapsed_micros(t0, steady_ns()));
      if (d != page.digest) return base::err(invalid_durable_page());
      // Closing the page makes current_ invalid, which is what makes the loop open the next one.
      current_ = Fd();
      ++index_;
      offset_ = 0;
    }
  }
  return IoResult<void>();
}

bool PagePayloadReader::read_exact(std::span<std::uint8_t> out) {
  // The first error sticks, since a failed fill may have consumed part of a page and the stream
  // cannot be resumed.
  if (error_.has_value()) return false;
  auto r = fill(out);
  if (!r.ok()) error_ = std::move(r).error();
  return r.ok();
}

// Call once, after the last read, as it closes the pages and finishes the hash. A blob read only
// in part gives nullopt even if every byte so far was good.
std::optional<PageReadTiming> PagePayloadReader::finish() {
  opened_.clear();
  current_ = Fd();
  if (error_.has_value() || index_ != manifest_.pages.size() || timing_.bytes_read != manifest_.total_length) {
    return std::nullopt;
  }
  const std::uint64_t t0 = steady_ns();
  const Digest32 d = payload_hash_.finish();
  timing_.checksum_us = base::sat_add(timing_.checksum_us, elapsed_micros(t0, steady_ns()));
  if (d != manifest_.payload_digest) return std::nullopt;
  return timing_;
}

// These kinds mean that page data is missing or wrong; others, such as a denied permission, say
// nothing about the entry's content, so page_read_error passes them on.
bool page_error_is_unparseable(const IoError& e) {
  return e.kind == IoKind::NotFound || e.kind == IoKind::InvalidData || e.kind == IoKind::UnexpectedEof;
}

std::string PageStoreError::debug_string() const {
  if (kind == Kind::Invalid) return "Invalid";
  return "Io(" + io.message + ")";
}

std::optional<IoError> page_read_error(const PageStoreError& e) {
  if (e.kind == PageStoreError::Kind::Invalid || page_error_is_unparseable(e.io)) return std::nullopt;
  return e.io;
}

}  // namespace zo::model
