/*
 * Computes SHA-256 through OpenSSL, converts bytes to and from hex and base64 text, and computes a
 * keyed SipHash. A Sha256 object owns one OpenSSL context that takes updates until finish closes
 * it, and the one-shot functions run that same sequence on a local object. The base64 encoder and
 * decoder work on 6-bit groups and must agree on the alphabet. Misuse of a digest object stops at
 * a ZO_CHECK, while bad base64 input comes back as an error.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zo::base {

namespace {

// OpenSSL frees its per-thread state tables from an exit handler by default. A thread still
// running when the process exits (a detached generation worker finishing its last command)
// then frees its own state into freed tables from its thread-exit hook and crashes the exit.
// Initialised before any other use, OpenSSL leaves its state to the operating system instead.
[[maybe_unused]] const bool kOpenSslInitialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  bool finished = false;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  ZO_CHECK_MSG(ctx_->md != nullptr, "EVP_MD_CTX_new failed");
  ZO_CHECK(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1);
}
// Defaulted here and not in the header, because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  // ctx_ is null once the object has been moved from, so this check catches that as well as use
  // after finish.
  ZO_CHECK(ctx_ && !ctx_->finished);
  // An empty view may carry a null pointer, which is not passed on.
  if (size == 0) return;
  ZO_CHECK(EVP_DigestUpdate(ctx_->md, data, size) == 1);
}

Sha256::Digest Sha256::finish() {
  ZO_CHECK(ctx_ && !ctx_->finished);
  Digest out{};
  unsigned int len = 0;
  ZO_CHECK(EVP_DigestFinal_ex(ctx_->md, out.data(), &len) == 1 && len == kDigestSize);
  ctx_->finished = true;
  return out;
}

std::string Sha256::finish_hex() {
  Digest d = finish();
  return hex_encode(d.data(), d.size());
}

Sha256::Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string hex_encode(const void* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

namespace {

const char* alphabet_chars(Base64Alphabet a) {
  return a == Base64Alphabet::kStandard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Inverse of alphabet_chars: 'A' is 0, 'a' is 26, '0' is 52. The last two values depend on the
// alphabet, so '+' gives -1 under kUrlSafe. A change to one function needs the same change in the
// other.
int decode_char(char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Base64Alphabet::kStandard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet_chars(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through uint8_t because a plain char may be signed: a byte from 0x80 up would otherwise
  // extend its sign over the neighbouring bytes.
  auto b = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One left-over byte fills two characters, its low bits padded with zeros: 'b' (0x62) gives 24
  // and 32, so "Yg". Two bytes fill three characters.
  if (rest == 1) {
    const std::uint32_t v = b(i) << 16;
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
  size_t body = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return err("invalid base64 length");
    // At most two '=' are stripped. Any further one stays in the body and is reported as bad
    // padding by the loop, as is each '=' when `pad` is false.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  // A lone character in the last group carries only 6 bits: never a whole byte.
  if (body % 4 == 1) return err(pad ? "invalid base64 padding" : "invalid base64 length");
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int nbits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int v = decode_char(text[i], alphabet);
    if (v < 0) {
      if (text[i] == '=') return err("invalid base64 padding");
      return err("invalid base64 character at offset " + std::to_string(i));
    }
    // Old bits may run off the top of acc, which is harmless: at most 12 bits are still wanted at
    // any time. For "Zg", 25 and 32 give 1632; its upper 8 bits are 102, 'f', and 4 bits remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((acc >> nbits) & 0xFF);
    }
  }
  // Without this, several texts would decode to the same bytes: "Zh==" would also give 'f', but
  // its left-over bits are 0001.
  if (nbits > 0 && (acc & ((1u << nbits) - 1)) != 0) return err("invalid base64 trailing bits");
  return out;
}

namespace {

inline std::uint64_t rotl64(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipHashState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl64(v1, 13);
    v1 ^= v0;
    v0 = rotl64(v0, 32);
    v2 += v3;
    v3 = rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl64(v1, 17);
    v1 ^= v2;
    v2 = rotl64(v2, 32);
  }
  // The word enters v3 before the round and v0 after it; both steps are part of the SipHash
  // definition, and changing their order changes every hash.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHashState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Assembles the word with shifts, lowest byte first, so the result does not depend on the
    // machine's byte order.
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    s.absorb(m);
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below: "abc" gives 0x0300000000636261. It is absorbed even when no bytes are left, so empty
  // input also takes one round here.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zo::base
