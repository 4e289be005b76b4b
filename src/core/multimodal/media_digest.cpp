/*
 * Hashes media values with SHA-256 and folds an ordered list of such digests into one key. Payload
 * code builds an identity text first, digests each item under it, then hashes the digests in
 * order. Both hashes write integers as fixed-width little-endian bytes and put a length or count
 * before variable-length data, so neighbouring fields cannot run together and the host's byte
 * order does not matter.
 */
#include "core/multimodal/media_digest.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/hash.h"

namespace zo::core {

namespace {

void update_le64(base::Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}

void update_le32(base::Sha256& h, std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}

}  // namespace

std::string media_digest_f32(std::span<const float> values, std::uint32_t soft_token_count,
                             std::string_view model_identity) {
  base::Sha256 h;
  // The explicit length 12 keeps the trailing 0x00 in the hashed bytes; a view made from the bare
  // literal would stop before it.
  h.update(std::string_view("zo.media.v1\0", 12));
  update_le64(h, static_cast<std::uint64_t>(values.size()) * 4);
  // A little-endian host already stores the floats as the bytes to hash; other hosts convert each
  // value, so both branches feed the same stream.
  if constexpr (std::endian::native == std::endian::little) {
    h.update(values.data(), values.size_bytes());
  } else {
    for (float v : values) update_le32(h, std::bit_cast<std::uint32_t>(v));
  }
  update_le32(h, soft_token_count);
  update_le64(h, model_identity.size());
  h.update(model_identity);
  return h.finish_hex();
}

std::string ordered_media_digests_key(std::span<const std::string> digests) {
  base::Sha256 h;
  h.update(std::string_view("zo.media.prefix.v1\0", 19));
  update_le64(h, digests.size());
  for (const std::string& d : digests) {
    // Without the length, {"ab", "c"} and {"a", "bc"} would feed the same text bytes.
    update_le64(h, d.size());
    h.update(d);
  }
  return h.finish_hex();
}

std::string media_item_identity(std::string_view model_identity, std::span<const std::int64_t> layout) {
  std::string out(model_identity);
  out.append(std::string_view("\0zo.media.layout\0", 17));
  auto put = [&out](std::uint64_t v) {
    for (size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
  };
  put(layout.size());
  // The cast keeps the two's complement bits, so -1 is written as eight 0xff bytes.
  for (std::int64_t v : layout) put(static_cast<std::uint64_t>(v));
  return out;
}

std::string media_item_identity(std::string_view model_identity, std::initializer_list<std::int64_t> layout) {
  return media_item_identity(model_identity, std::span<const std::int64_t>(layout.begin(), layout.size()));
}

}  // namespace zo::core
