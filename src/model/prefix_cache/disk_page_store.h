// The disk prefix cache's page store: with the page-store policy on, an entry's KV blob is cut
// into pages stored once each under the digest of their content ("<64 hex>.zopg" in the cache's
// ".pages" directory), and the entry's payload section holds a page manifest:
//
//   0 "ZOPM"  4 version (1)  8 header size (96)  12 page size  16 page count  20 reserved (0)
//   24 total length (u64)  32 payload digest  64 key digest  96 + 36 i: length (u32), digest
//
// Every digest is SHA-256 over a domain text and one zero byte, then the data: pages
// "zo.mlx.disk_prefix_page.v1", the whole blob "zo.mlx.disk_prefix_payload.v1", the entry's key
// bytes "zo.mlx.disk_prefix_page_key.v1". The reader streams a blob back out of its pages,
// checking every page and the whole blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "model/kv/blob/kv_blob_format.h"
#include "model/prefix_cache/disk_io.h"
#include "model/prefix_cache/disk_prefix_format.h"

namespace zo::model {

inline constexpr std::uint32_t kManifestHeaderSize = 96;
inline constexpr std::uint32_t kManifestRecordSize = 36;
inline constexpr std::string_view kPageDomain = "zo.mlx.disk_prefix_page.v1";
inline constexpr std::string_view kPayloadDomain = "zo.mlx.disk_prefix_payload.v1";
inline constexpr std::string_view kPageKeyDomain = "zo.mlx.disk_prefix_page_key.v1";

// A SHA-256 state that has absorbed `domain` and one zero byte.
base::Sha256 domain_hasher(std::string_view domain);
// The digest of a state that has absorbed a domain text and its zero byte, after `data`; every
// digest of the page store is made this way.
Digest32 digest_with_hasher(base::Sha256 hasher, std::span<const std::uint8_t> data);
// The digest of `data` under `domain`.
Digest32 domain_digest(std::string_view domain, std::span<const std::uint8_t> data);
std::string hash_hex(const Digest32& digest);
// "<hex>.zopg" inside `root`.
std::string page_path(const std::string& root, const Digest32& digest);

struct PageDescriptor {
  Digest32 digest{};
  std::uint32_t length = 0;
};

struct PageManifest {
  std::uint32_t page_size = 0;
  std::uint64_t total_length = 0;
  Digest32 payload_digest{};
  std::vector<PageDescriptor> pages;

  std::vector<std::string> page_hashes_hex() const;
  std::vector<std::uint8_t> encode(std::span<const std::uint8_t> key_bytes) const;
  // nullopt (Invalid) on the first failed check.
  static std::optional<PageManifest> decode(std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint8_t> key_bytes, std::uint64_t max_total);
};

struct PageReadTiming {
  std::uint64_t read_us = 0;
  std::uint64_t checksum_us = 0;
  std::uint64_t bytes_read = 0;
};

// One streamed read of a paged blob, the KV blob reader's byte source. Page files present with
// the right size are opened when the reader is made; a failed read leaves its error in error().
class PagePayloadReader final : public kv_blob::ByteSource {
 public:
  PagePayloadReader(std::string root, PageManifest manifest);
  bool read_exact(std::span<std::uint8_t> out) override;
  const std::optional<IoError>& error() const { return error_; }
  // The timing record when exactly the whole blob was delivered and its digest matches.
  std::optional<PageReadTiming> finish();

 private:
  IoResult<void> fill(std::span<std::uint8_t> out);
  IoResult<void> open_current();

  std::string root_;
  PageManifest manifest_;
  std::vector<Fd> opened_;
  std::size_t index_ = 0;
  Fd current_;
  std::uint64_t offset_ = 0;
  std::optional<base::Sha256> page_hash_;
  base::Sha256 payload_hash_;
  PageReadTiming timing_;
  std::optional<IoError> error_;
};

// Whether a page-store failure says the entry is broken (true) or is an I/O failure.
bool page_error_is_unparseable(const IoError& e);

// A failure of the page store: Invalid (the manifest or the page data is not what it must be)
// or Io (carries the I/O error).
struct PageStoreError {
  enum class Kind : std::uint8_t { Invalid, Io };
  Kind kind = Kind::Invalid;
  IoError io;

  static PageStoreError invalid() { return {Kind::Invalid, {}}; }
  static PageStoreError of_io(IoError e) { return {Kind::Io, std::move(e)}; }
  // "Invalid", or "Io(...)" with the I/O error.
  std::string debug_string() const;
};

// How the entry reader takes a page-store failure: none when the entry counts as broken
// (Invalid, or an Io error of kind not-found, invalid-data or unexpected-end-of-file, dropped),
// else the I/O failure it carries.
std::optional<IoError> page_read_error(const PageStoreError& e);

// The page store of a disk cache: a view over its page directory (the root).
struct PageStore {
  // A streamed read of the blob `manifest` describes, from the pages under `root`. Never fails:
  // a page missing or of another size at this point is looked up again when it is reached.
  static PagePayloadReader reader(const std::string& root, PageManifest manifest) {
    return PagePayloadReader(root, std::move(manifest));
  }
};

}  // namespace zo::model
