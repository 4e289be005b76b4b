// Digests and encodings: SHA-256 (OpenSSL libcrypto), strict base64 (RFC 4648), FNV-1a.
//
//   Sha256 h;                      // incremental: feed pieces, then finish once
//   h.update("zo.media.v1");
//   h.update(std::string_view("\0", 1));
//   std::string hex = h.finish_hex();
//
//   base64_encode(bytes)           -> "Zm9vYg=="
//   base64_decode("Zm9vYg==")      -> Result holding "foob"; bad characters or padding are errors
//
// Sha256 objects are not shared between threads; the free functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zo::base {

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Appends bytes to the message. REQUIRES: finish() not called yet.
  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // Ends the message and returns its digest. After this, the object accepts nothing more.
  Digest finish();
  // finish() as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// One-shot forms.
Sha256::Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of bytes.
std::string hex_encode(const void* data, size_t size);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(bytes.data(), bytes.size()); }

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

// Encodes with '=' padding to a multiple of four characters unless `pad` is false.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard, bool pad = true);

// Decodes canonical base64 only: characters of the alphabet, no white space, padding exactly as
// the encoder writes it (required when `pad`, refused otherwise), and unused low bits of the
// last character zero. Errors: "invalid base64 character at offset N", "invalid base64 length",
// "invalid base64 padding", "invalid base64 trailing bits".
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                  bool pad = true);

// SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds) of `bytes`
// under the 128-bit key (k0, k1): the keyed 64-bit hash of Rust's standard hasher.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// FNV-1a over bytes, with the standard offset bases and primes.
constexpr std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t hash = 0x811C9DC5u) {
  for (char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x01000193u;
  }
  return hash;
}
constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = 0xCBF29CE484222325ull) {
  for (char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x00000100000001B3ull;
  }
  return hash;
}

}  // namespace zo::base
