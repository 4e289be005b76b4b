/*
 * Turns a prefix key into canonical bytes and converts entry headers to and from their 80-byte
 * disk form. The key bytes feed two separate digests: their own SHA-256 names the entry, and they
 * are hashed again, with the metadata and payload, into the entry checksum. Integers are written
 * byte by byte through the put and get helpers, so the result does not depend on the host's byte
 * order. Changing a domain string, field order or offset changes digests or layout, and existing
 * entries stop matching.
 */
#include "model/prefix_cache/disk_prefix_format.h"

#include <cstring>

namespace zo::model {

namespace {

constexpr std::string_view kKeyDomain = "zo.mlx.disk_prefix_key.v3";
constexpr std::string_view kEntryDomain = "zo.mlx.zokv.entry.v3";

}  // namespace

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Starts at the most significant byte, p[3], and shifts it up as lower ones arrive: bytes 01 02
  // 00 00 give 0x0201 = 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

base::Result<void, std::string> push_lp_string(std::vector<std::uint8_t>& out, std::string_view text) {
  // Checked before the narrowing cast below and before anything is appended, so a failure leaves
  // out unchanged.
  if (text.size() > UINT32_MAX) return base::err(std::string("key string too long"));
  std::uint8_t len[4];
  put_u32(len, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), text.begin(), text.end());
  return base::Result<void, std::string>();
}

base::Result<std::vector<std::uint8_t>, std::string> canonical_key_bytes(
    std::string_view model_id, std::string_view artifact_fingerprint, std::string_view route_policy,
    std::string_view identity, std::uint32_t layout, std::uint32_t block_size, std::uint32_t token_count,
    std::span<const std::uint32_t> tokens) {
  std::vector<std::uint8_t> out;
  // 89 is the fixed part: five 4-byte lengths (20), the 25-byte domain, three u32 values (12) and
  // the 32-byte token digest.
  out.reserve(89 + model_id.size() + artifact_fingerprint.size() + route_policy.size() + identity.size());
  ZO_RETURN_IF_ERROR(push_lp_string(out, kKeyDomain));
  // The length prefixes keep neighbouring texts apart: "ab","c" and "a","bc" yield different
  // bytes.
  for (std::string_view text : {model_id, artifact_fingerprint, route_policy, identity}) {
    ZO_RETURN_IF_ERROR(push_lp_string(out, text));
  }
  for (std::uint32_t v : {layout, block_size, token_count}) {
    std::uint8_t b[4];
    put_u32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  base::Sha256 h;
  // Tokens are serialized as little-endian before hashing, and only the digest enters the key, so
  // key size does not grow with the prompt.
  std::vector<std::uint8_t> le(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) put_u32(le.data() + 4 * i, tokens[i]);
  h.update(le.data(), le.size());
  const base::Sha256::Digest d = h.finish();
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

std::string key_sha256_hex(std::span<const std::uint8_t> key_bytes) {
  base::Sha256 h;
  h.update(key_bytes.data(), key_bytes.size());
  return h.finish_hex();
}

std::array<std::uint8_t, kEntryHeaderSize> EntryHeader::encode() const {
  std::array<std::uint8_t, kEntryHeaderSize> b{};
  std::memcpy(b.data(), "ZOKV", 4);
  put_u32(&b[4], version);
  put_u32(&b[8], header_size);
  put_u32(&b[12], payload_kind);
  put_u32(&b[16], key_len);
  put_u64(&b[20], payload_len);
  std::memcpy(&b[28], checksum.data(), 32);
  put_u32(&b[60], sampled_token);
  put_u64(&b[64], prefill_us);
  put_u64(&b[72], serialize_us);
  return b;
}

// Validates nothing: a wrong magic is only recorded in magic_ok, so callers need
// well_formed_prefix() before relying on the other fields.
EntryHeader EntryHeader::decode(std::span<const std::uint8_t, kEntryHeaderSize> b) {
  EntryHeader h;
  h.magic_ok = std::memcmp(b.data(), "ZOKV", 4) == 0;
  h.version = get_u32(&b[4]);
  h.header_size = get_u32(&b[8]);
  h.payload_kind = get_u32(&b[12]);
  h.key_len = get_u32(&b[16]);
  h.payload_len = get_u64(&b[20]);
  std::memcpy(h.checksum.data(), &b[28], 32);
  h.sampled_token = get_u32(&b[60]);
  h.prefill_us = get_u64(&b[64]);
  h.serialize_us = get_u64(&b[72]);
  return h;
}

base::Sha256 entry_sha256_hasher(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                 std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes) {
  base::Sha256 h;
  // The domain fills bytes 0 to 19 and byte 20 stays zero from the initializer, so the fields
  // start at 21 and end at 45. A domain of another length would shift every offset.
  std::uint8_t prefix[45] = {};
  std::memcpy(prefix, kEntryDomain.data(), kEntryDomain.size());  // then one zero byte
  put_u32(prefix + 21, kind);
  put_u32(prefix + 25, sampled_token);
  put_u64(prefix + 29, prefill_us);
  put_u64(prefix + 37, serialize_us);
  h.update(prefix, sizeof(prefix));
  h.update(key_bytes.data(), key_bytes.size());
  return h;
}

Digest32 entry_checksum_oneshot(std::uint32_t kind, std::uint32_t sampled_token, std::uint64_t prefill_us,
                                std::uint64_t serialize_us, std::span<const std::uint8_t> key_bytes,
                                std::span<const std::uint8_t> payload) {
  // Sharing the hasher means a payload streamed through it in chunks gives the same digest as this
  // single call.
  base::Sha256 h = entry_sha256_hasher(kind, sampled_token, prefill_us, serialize_us, key_bytes);
  h.update(payload.data(), payload.size());
  return h.finish();
}

}  // namespace zo::model
