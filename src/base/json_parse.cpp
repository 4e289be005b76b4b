// Strict JSON reader building a Value tree.
//
// Error positions follow one rule: the reader tracks the index of the next unread byte; an error
// found on a byte already consumed is placed at that index, an error about the byte it is
// looking at (not consumed yet) one further. Line and column are then derived from the byte
// index (see position_error), which is what callers see as "at line L column C".
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/json_internal.h"

namespace zo::base::json {

Error position_error(std::string_view text, size_t pos, std::string message) {
  pos = std::min(pos, text.size());
  std::string_view before = text.substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  size_t line =
      1 + static_cast<size_t>(std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(line_start), '\n'));
  return Error{std::move(message), line, pos - line_start};
}

namespace {

// The check is depth + 1 >= kMaxDepth, so 127 nested containers are accepted and the 128th is
// refused. This bounds the recursion through parse_value and with it the stack use.
constexpr int kMaxDepth = 128;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as 1 to 4 bytes; 0xE9 becomes C3 A9. There is no check for surrogates
// here: parse_unicode_escape has to combine or reject them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Recursive descent over one text, with i_ as the shared cursor. parse_value wraps parse_any,
// which picks a reader by the first byte; arrays and objects call back into parse_value one level
// deeper. Every reader returns false on failure after storing error_, and callers must return at
// once so that the first error survives. While unwinding, the enclosing containers add their
// segments to error_path_. Nothing resets this state, so a Parser serves one document or one
// number.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value, Error> document() {
    Value v;
    if (!document(v)) return err(std::move(error_));
    return v;
  }

  // Reads the document into `root`; on failure `root` keeps what was read (see parse_partial).
  bool document(Value& root) {
    skip_ws();
    if (!parse_value(root, 0)) return false;
    skip_ws();
    // The root is already finished here and stays unmarked, which is how trailing text differs
    // from an error inside the value.
    if (i_ < s_.size()) return fail(peek_error(msg::kTrailingCharacters));
    return true;
  }

  const Error& error() const { return error_; }

  // Scans one number literal at i_; used by parse_value and number_from_text.
  bool parse_number(Value& out) {
    // REQUIRES: i_ < s_.size(), because the first byte is read unchecked. parse_any has looked at
    // that byte already, and number_from_text turns empty input away.
    size_t begin = i_;
    if (s_[i_] == '-') ++i_;
    // Integer part: one 0, or a non-zero digit and more digits.
    char c = next_or_null();
    if (c == '0') {
      // A zero ends the integer part, so "01" is refused at its second digit, which is still
      // unread.
      if (i_ < s_.size() && is_digit(s_[i_])) return fail(peek_error(msg::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      // next_or_null has already consumed the offending byte, hence error_here. For a lone "-"
      // nothing was left to consume and the position is the end of the text.
      return fail(error_here(msg::kInvalidNumber));
    }
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      size_t digits = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ == digits) {
        return fail(peek_error(i_ < s_.size() ? msg::kInvalidNumber : msg::kEofWhileParsingValue));
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!is_digit(next_or_null())) return fail(error_here(msg::kInvalidNumber));
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    Value::Number n;
    // The literal is kept as written next to the numeric value, so digits that a double can't hold
    // are still available.
    n.text.assign(text);
    // Stays true while neither a fraction nor an exponent is seen; "1.0" and "1e2" therefore
    // become floats even though their values are whole.
    if (integer && classify_integer(text, n)) {
      // u64 / i64 set by classify_integer.
    } else {
      n.kind = NumberKind::kF64;
      n.f = to_double(text);
    }
    out.data_ = std::move(n);
    // Offsets are set here as well because parse_any returns this result directly and skips its
    // own set_offsets.
    out.set_offsets(begin, i_);
    return true;
  }

  size_t index() const { return i_; }

  // The path of the value the last error belongs to ("a[0].b"; empty for the document).
  std::string error_path() const {
    // Segments were added from the inside out, so they are joined in reverse. For "a[0].b" the
    // list holds b, [0], a; a dot goes before a key unless it comes first, and none goes before an
    // index.
    std::string out;
    for (auto it = error_path_.rbegin(); it != error_path_.rend(); ++it) {
      if (!it->first && !out.empty()) out += '.';
      out += it->second;
    }
    return out;
  }

 private:
  // Non-negative integers become kU64 and negative ones kI64. False means the value fits neither,
  // and parse_number falls back to a double: 18446744073709551615 is still kU64, one more is a
  // float.
  static bool classify_integer(std::string_view text, Value::Number& n) {
    bool negative = text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec != std::errc()) return false;  // beyond 64 bits: a float
    if (!negative) {
      n.kind = NumberKind::kU64;
      n.u = mag;
      return true;
    }
    // The negative range reaches one further than the positive: a magnitude of 2^63 is valid, 2^63
    // + 1 is not.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    n.kind = NumberKind::kI64;
    // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is chosen directly.
    n.i = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    return true;
  }

  static double to_double(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc()) return d;
    // Out of range: strtod gives the signed infinity or zero.
    std::string copy(text);
    // strtod needs a terminated string, which a view into the middle of the text can't give, hence
    // the copy. "1e400" yields infinity, so an oversized number is not a syntax error.
    return std::strtod(copy.c_str(), nullptr);
  }

  // Record the enclosing segment while an error unwinds; always false.
  bool in_element(size_t index) {
    error_path_.emplace_back(true, "[" + std::to_string(index) + "]");
    return false;
  }
  bool in_member(const std::string& key) {
    error_path_.emplace_back(false, key);
    return false;
  }

  bool fail(Error e) {
    error_ = std::move(e);
    return false;
  }
  Error error_here(const char* m) const { return position_error(s_, i_, m); }
  // For "[1 2]" the reader stops at index 3, looking at the 2; one further gives column 4, the
  // 1-based place of that byte. At the end of the text there is no byte to point at, so the
  // position stays at the size.
  Error peek_error(const char* m) const { return position_error(s_, std::min(i_ + 1, s_.size()), m); }

  // Leaves i_ alone at the end of the text. A real NUL byte returns the same character but is
  // consumed; the callers accept neither as a digit.
  char next_or_null() { return i_ < s_.size() ? s_[i_++] : '\0'; }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  // `rest` is the word without its first letter, which the caller has consumed. A text that ends
  // early, such as "nul", is reported as end of input, a differing byte as a bad word.
  bool parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) return fail(error_here(msg::kEofWhileParsingValue));
      if (s_[i_++] != *p) return fail(error_here(msg::kExpectedIdent));
    }
    return true;
  }

  // REQUIRES: whitespace skipped. `depth`: containers already open around this value.
  // On failure `out` is marked incomplete: a container keeps the elements/members read so far
  // (the last one incomplete), anything else is a null placeholder.
  bool parse_value(Value& out, int depth) {
    size_t begin = i_;
    if (parse_any(out, depth)) return true;
    // The marks must come after parse_any, since parse_array and parse_object assign a whole new
    // Value to `out` and would wipe marks set earlier.
    out.incomplete_ = true;
    out.set_offsets(begin, i_);
    return false;
  }

  bool parse_any(Value& out, int depth) {
    if (i_ >= s_.size()) return fail(peek_error(msg::kEofWhileParsingValue));
    size_t begin = i_;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = Value();
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = Value(true);
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = Value(false);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return parse_number(out);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        // Assigned once the string is complete, so a broken string leaves no partial text in the
        // tree.
        out.data_ = std::move(s);
        break;
      }
      case '[':
        // Checked before the bracket is consumed, so the error points at the bracket that goes too
        // deep.
        if (depth + 1 >= kMaxDepth) return fail(peek_error(msg::kRecursionLimitExceeded));
        ++i_;
        if (!parse_array(out, depth + 1)) return false;
        break;
      case '{':
        if (depth + 1 >= kMaxDepth) return fail(peek_error(msg::kRecursionLimitExceeded));
        ++i_;
        if (!parse_object(out, depth + 1)) return false;
        break;
      default: return fail(peek_error(msg::kExpectedValue));
    }
    out.set_offsets(begin, i_);
    return true;
  }

  bool parse_array(Value& out, int depth) {
    Array items;
    bool ok = parse_elements(items, depth);
    // Runs on failure too: the elements read so far move into `out`, which is what parse_partial
    // hands to its caller.
    out = Value(std::move(items));
    return ok;
  }

  bool parse_elements(Array& items, int depth) {
    bool first = true;
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail(peek_error(msg::kEofWhileParsingList));
      char c = s_[i_];
      // A closing bracket is accepted here for an empty array or after an element. After a comma
      // the loop body goes on to the checks below, so "[1,]" gets its own message.
      if (c == ']') break;
      if (!first) {
        if (c != ',') return fail(peek_error(msg::kExpectedListCommaOrEnd));
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail(peek_error(msg::kEofWhileParsingValue));
        if (s_[i_] == ']') return fail(peek_error(msg::kTrailingComma));
      }
      first = false;
      // The slot is added before its value is read, so a failed element remains as the last item.
      // Deeper calls don't touch this array, so the reference from back() stays valid during the
      // recursion.
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return in_element(items.size() - 1);
    }
    ++i_;  // ']'
    return true;
  }

  bool parse_object(Value& out, int depth) {
    Object members;
    bool ok = parse_members(members, depth);
    out = Value(std::move(members));
    return ok;
  }

  bool parse_members(Object& members, int depth) {
    bool first = true;
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail(peek_error(msg::kEofWhileParsingObject));
      char c = s_[i_];
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail(peek_error(msg::kExpectedObjectCommaOrEnd));
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail(peek_error(msg::kEofWhileParsingValue));
        c = s_[i_];
      }
      first = false;
      // Reached with '}' just after a comma, since the test at the top of the loop has dealt with
      // "{}" and with an object that ends after a member.
      if (c == '}') return fail(peek_error(msg::kTrailingComma));
      if (c != '"') return fail(peek_error(msg::kKeyMustBeAString));
      std::string key;
      // An error inside a key has no member to belong to yet, so no segment is added and the path
      // names the object itself.
      if (!parse_string(key)) return false;
      skip_ws();
      // From here on errors belong to the member's value (kept as an incomplete placeholder).
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
      // Members are appended without looking for an equal key, so duplicates all stay, in text
      // order.
      Member& m = members.back();
      if (i_ >= s_.size() || s_[i_] != ':') {
        m.second.incomplete_ = true;
        // No value was read, so the placeholder gets an empty range at the spot where the colon
        // was expected.
        m.second.set_offsets(i_, i_);
        fail(peek_error(i_ >= s_.size() ? msg::kEofWhileParsingObject : msg::kExpectedColon));
        return in_member(m.first);
      }
      ++i_;
      skip_ws();
      if (!parse_value(m.second, depth)) return in_member(m.first);
    }
    ++i_;  // '}'
    return true;
  }

  // REQUIRES: s_[i_] == '"'. Decodes into `out`; UTF-8 of the raw bytes is checked once the
  // string is complete (the error then points past the closing quote).
  bool parse_string(std::string& out) {
    ++i_;
    bool high_bytes = false;
    while (true) {
      size_t start = i_;
      while (i_ < s_.size()) {
        // Unsigned, so that bytes from 0x80 up don't compare as negative and get taken for control
        // characters.
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high_bytes |= c >= 0x80;
        ++i_;
      }
      // Plain runs are copied in one piece; the loop stops for a quote, a backslash, a control
      // character or the end.
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) return fail(error_here(msg::kEofWhileParsingString));
      char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') return fail(error_here(msg::kControlCharacterWhileParsingString));
      if (!parse_escape(out)) return false;
    }
    // Escapes produce valid UTF-8 by themselves, so strings without raw high bytes skip the check.
    if (high_bytes && !is_valid_utf8(out)) return fail(error_here(msg::kInvalidUnicodeCodePoint));
    return true;
  }

  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail(error_here(msg::kEofWhileParsingString));
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(error_here(msg::kInvalidEscape));
    }
  }

  bool hex4(uint32_t& v) {
    // i_ never exceeds the size, so the subtraction can't wrap. With fewer than four bytes left
    // the cursor jumps to the end, which places the error there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail(error_here(msg::kEofWhileParsingString));
    }
    v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_ + static_cast<size_t>(k)]);
      ok &= h >= 0;
      // A bad digit gives h = -1; the mask keeps the shift well defined, and `ok` rejects the
      // result after all four bytes are consumed.
      v = (v << 4) | static_cast<uint32_t>(h & 0xF);
    }
    i_ += 4;
    if (!ok) return fail(error_here(msg::kInvalidEscape));
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(error_here(msg::kLoneLeadingSurrogateInHexEscape));
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail(error_here(msg::kEofWhileParsingString));
      if (s_[i_++] != want) return fail(error_here(msg::kUnexpectedEndOfHexEscape));
    }
    uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error_here(msg::kLoneLeadingSurrogateInHexEscape));
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  Error error_;
  std::vector<std::pair<bool, std::string>> error_path_;  // innermost first; true: an index
};

Result<Value, Error> parse(std::string_view text) { return Parser(text).document(); }

std::optional<Error> parse_partial(std::string_view text, Value& root, std::string& path) {
  Parser p(text);
  // `path` is left as it was on success; it is assigned just when an error is returned.
  if (p.document(root)) return std::nullopt;
  path = p.error_path();
  return p.error();
}

Value Value::number_from_text(std::string_view text) {
  if (text.empty()) return Value();
  Parser p(text);
  Value v;
  // The whole text must be one literal: "12x" stops at index 2 of 3 and gives null, as does a
  // leading space.
  if (!p.parse_number(v) || p.index() != text.size()) return Value();
  // The offsets parse_number stored refer to this short text and not to a document, so they are
  // cleared.
  v.set_offsets(0, 0);
  return v;
}

}  // namespace zo::base::json
