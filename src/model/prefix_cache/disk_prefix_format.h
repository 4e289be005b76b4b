// The disk prefix cache's key bytes and entry file format.
//
// A snapshot is found again only through its key: the runner's prefix key becomes a canonical
// byte string (the key bytes), the entry file is named after their SHA-256 digest
// ("<64 hex digits>.zokv"), and the file carries the key bytes again so that a reader proves it
// opened the right entry. Entry file layout (little-endian, no gaps):
//
//   0  "ZOKV"   4 version (3)   8 header size (80)   12 payload kind (0 blob, 1 page manifest)
//   16 key length   20 payload length (u64)   28 checksum (32 bytes)
//   60 sampled token (0xFFFFFFFF = none)   64 prefill_us (u64)   72 serialize_us (u64)
//   80 key bytes, then the payload section; nothing follows it.
//
// The checksum is SHA-256 over "zo.mlx.zokv.entry.v3\0", the kind, the sampled token, the two
// timings, the key bytes and the payload section; magic, version and lengths are checked
// structurally instead.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/result.h"

namespace zo::model {

inline constexpr std::uint32_t kEntryVersion = 3;
inline constexpr std::uint32_t kEntryHeaderSize = 80;
inline constexpr std::uint32_t kPayloadKindBlob = 0;
inline constexpr std::uint32_t kPayloadKindManifest = 1;
inline constexpr std::uint32_t kNoSampledToken = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxManifestBytes = 16777216;

using Digest32 = std::array<std::uint8_t, 32>;

// Appends a text as u32 length plus bytes; "key string too long" for 2^32 bytes or more.
base::Result<void, std::string> push_lp_string(std::vector<std::uint8_t>& out, std::string_view text);

// The canonical key bytes: domain "zo.mlx.disk_prefix_key.v3", the four texts (model id,
// artifact fingerprint, route policy, identity), the layout number, block size, token count and
// the SHA-256 of the token ids (each a u32).
base::Result<std::vector<std::uint8_t>, std::string> canonical_key_bytes(
    std::string_view model_id, std::string_view artifact_fingerprint, std::string_view route_policy,
    std::string_view identity, std::uint32_t layout, std::uint32_t block_size, std::uint32_t token_count,
    std::span<const std::uint32_t> tokens);

// 64 lowercase hex digits of the SHA-256 of the key bytes.
std::string key_sha256_hex(std::span<const std::uint8_t> key_bytes);

struct EntryHeader {
  std::uint32_t version = kEntryVersion;
  std::uint32_t header_size = kEntryHeaderSize;
  std::uint32_t payload_kind = kPayloadKindBlob;
  std::uint32_t key_len = 0;
  std::uint64_t payload_len = 0;
  Digest32 checksum{};
  std::uint32_t sampled_token = kNoSampledToken;
  std::uint64_t prefill_us = 0;
  std::uint64_t serialize_us = 0;
  bool magic_ok = true;

  std::array<std::uint8_t, kEntryHeaderSize> encode() const;
  static EntryHeader decode(std::span<const std::uint8_t, kEntryHeaderSize> bytes);
  // Magic "ZOKV", version 3 and header size 80.
  bool well_formed_prefix() const { return magic_ok && version == kEntryVersion && header_size == kEntryHeaderSize; }
};

// A running SHA-256 that has absorbed everything of the entry checksum but the payload section.
base::Sha256 entry_sha256_hasher(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                 std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes);
// The whole entry checksum at once.
Digest32 entry_checksum_oneshot(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes,
                                std::span<const std::uint8_t> payload);

// Little-endian helpers of the disk formats.
void put_u32(std::uint8_t* p, std::uint32_t v);
void put_u64(std::uint8_t* p, std::uint64_t v);
std::uint32_t get_u32(const std::uint8_t* p);
std::uint64_t get_u64(const std::uint8_t* p);

}  // namespace zo::model
