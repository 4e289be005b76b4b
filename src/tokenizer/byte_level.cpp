/*
 * Builds both directions of the byte-to-character mapping once, on first use, and answers lookups
 * from it.
 */
#include "tokenizer/byte_level.h"

#include <array>

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

struct Tables {
  std::array<std::string, 256> chars;
  std::array<int, 324> bytes;  // code point -> byte, -1 for none; all code points are < 324
  Tables() {
    bytes.fill(-1);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      // 188 bytes keep their own code point and the other 68 get 256 to 323 in byte order: a
      // space, the 33rd of them, becomes U+0120.
      int cp = printable ? b : next++;
      chars[b] = to_utf8(static_cast<char32_t>(cp));
      bytes[cp] = b;
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::string& byte_level_char(unsigned char byte) { return tables().chars[byte]; }

void append_byte_level(std::string& out, std::string_view text) {
  const auto& t = tables();
  for (char c : text) out += t.chars[static_cast<unsigned char>(c)];
}

std::optional<unsigned char> byte_level_byte(char32_t c) {
  if (c >= 324) return std::nullopt;
  int b = tables().bytes[c];
  // A plain space ends here, since it is not the character that stands for any byte.
  if (b < 0) return std::nullopt;
  return static_cast<unsigned char>(b);
}

}  // namespace zo::tokenizer
