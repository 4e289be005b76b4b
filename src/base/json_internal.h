// Internals shared by the JSON reader, writer and binder: the reader's message texts and a
// UTF-8 check. Not for use outside src/base/json_*.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace zo::base::json::msg {

inline constexpr const char kEofWhileParsingList[] = "EOF while parsing a list";
inline constexpr const char kEofWhileParsingObject[] = "EOF while parsing an object";
inline constexpr const char kEofWhileParsingString[] = "EOF while parsing a string";
inline constexpr const char kEofWhileParsingValue[] = "EOF while parsing a value";
inline constexpr const char kExpectedColon[] = "expected `:`";
inline constexpr const char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
inline constexpr const char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
inline constexpr const char kExpectedIdent[] = "expected ident";
inline constexpr const char kExpectedValue[] = "expected value";
inline constexpr const char kInvalidEscape[] = "invalid escape";
inline constexpr const char kInvalidNumber[] = "invalid number";
inline constexpr const char kNumberOutOfRange[] = "number out of range";
inline constexpr const char kInvalidUnicodeCodePoint[] = "invalid unicode code point";
inline constexpr const char kControlCharacterWhileParsingString[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char kKeyMustBeAString[] = "key must be a string";
inline constexpr const char kLoneLeadingSurrogateInHexEscape[] =
    "lone leading surrogate in hex escape";
inline constexpr const char kTrailingComma[] = "trailing comma";
inline constexpr const char kTrailingCharacters[] = "trailing characters";
inline constexpr const char kUnexpectedEndOfHexEscape[] = "unexpected end of hex escape";
inline constexpr const char kRecursionLimitExceeded[] = "recursion limit exceeded";

}  // namespace zo::base::json::msg

namespace zo::base::json {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace zo::base::json

namespace zo::base::json {

// parse(), also giving the path of the value a syntax error belongs to ("a[0].b"; empty for the
// document itself or a structural error of the top-level container).
Result<Value, Error> parse_with_error_path(std::string_view text, std::string& path);

}  // namespace zo::base::json
