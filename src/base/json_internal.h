// Internals shared by the JSON reader, writer and binder: the reader's message texts and a
// UTF-8 check. Not for use outside src/base/json_*.
#pragma once

#include <optional>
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
inline constexpr const char kLoneLeadingSurrogateInHexEscape[] = "lone leading surrogate in hex escape";
inline constexpr const char kTrailingComma[] = "trailing comma";
inline constexpr const char kTrailingCharacters[] = "trailing characters";
inline constexpr const char kUnexpectedEndOfHexEscape[] = "unexpected end of hex escape";
inline constexpr const char kRecursionLimitExceeded[] = "recursion limit exceeded";

}  // namespace zo::base::json::msg

namespace zo::base::json {

// JSON's four whitespace characters (RFC 8259).
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when none starts there.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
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
    return 0;
  }
  if (s.size() - i < len) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    unsigned char ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xBF) return 0;
  }
  return len;
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace zo::base::json

namespace zo::base::json {

// parse() that keeps what it read. On a syntax error, `root` holds the document up to the
// error: every container the error lies in is marked incomplete and keeps the elements/members
// read before it, the value at fault being an incomplete null placeholder (a member whose colon
// is missing keeps its key). `path` is set to the path of the value the error belongs to
// ("a[0].b"; empty for the document or a structural error of the top-level container).
// After a complete document followed by more text ("trailing characters"), `root` is complete.
std::optional<Error> parse_partial(std::string_view text, Value& root, std::string& path);

}  // namespace zo::base::json
