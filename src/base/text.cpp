/*
 * Turns text, numbers and system errors into printable strings, and validates, trims and compares
 * text. Two UTF-8 readers serve different callers: next_code_point decodes characters for quoting
 * and Unicode trimming, while valid_sequence only measures them for validation and lossy repair.
 * They treat ill-formed input differently: the cut-off bytes E2 82 become two U+FFFD in
 * debug_quote but one in utf8_lossy. The float functions share format_float, and the trim
 * functions return views into the caller's text. Thread numbers come from one atomic counter and
 * are cached per thread.
 */
#include "base/text.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <utf8proc.h>

namespace zo::base {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns U+FFFD and consumes one byte when the bytes
// there are not a valid, shortest-form encoding of a scalar value.
char32_t next_code_point(std::string_view text, size_t& i) {
  // char may be signed, so without the cast a byte such as 0xE2 would turn negative and fail the
  // range tests.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // min is the smallest code point that needs len bytes; it exposes overlong forms after decoding.
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Tested before the loop, which would otherwise read past the end of a cut-off sequence.
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF, for example, decodes to 0x2F, below the two-byte minimum 0x80, and is refused.
  // Surrogates and values above 0x10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// The lead byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Printable in the debug sense: not a control, format, surrogate, private-use or unassigned
// character and not a separator other than the plain space.
bool is_printable(char32_t cp) {
  // Settles printable ASCII without a table lookup, and lets the plain space through before the ZS
  // case below rejects other spaces.
  if (cp >= 0x20 && cp < 0x7F) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

// Grapheme_Extend: the grapheme-cluster "Extend" class minus the emoji skin-tone modifiers,
// which that class also holds but which are ordinary printable symbols.
bool is_grapheme_extend(char32_t cp) {
  // No combining mark lies below U+0300, so common text skips the property lookup.
  if (cp < 0x300) return false;
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

void append_unicode_escape(std::string& out, char32_t cp) {
  char hex[16];
  auto r = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(cp), 16);
  out += "\\u{";
  out.append(hex, r.ptr);
  out += '}';
}

// Shortest round-trip digits of a finite, non-zero |value|: value = 0.DIGITS * 10^point.
template <class F>
void shortest_digits(F value, std::string& digits, int& point) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same F. 1234.5
  // gives 1.2345e+03, hence digits "12345" and point 4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  const size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  point = exp + 1;
}

// The debug form marks the value as a float, so 1 prints as "1.0", and uses an exponent for very
// small or large magnitudes. The display form prints "1" and writes all the zeros out.
template <class F>
std::string format_float(F value, bool debug) {
  if (std::isnan(value)) return "NaN";
  // signbit rather than a comparison, because -0.0 is not less than zero and must still print its
  // sign.
  const std::string sign = std::signbit(value) ? "-" : "";
  if (std::isinf(value)) return sign + "inf";
  // Zero has to leave here, as shortest_digits expects a non-zero value.
  if (value == 0) return sign + (debug ? "0.0" : "0");
  std::string digits;
  int point = 0;
  shortest_digits(value, digits, point);
  const F mag = std::fabs(value);
  if (debug && (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16))) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    // point counts from before the first digit, while the exponent form has one digit in front of
    // the dot, hence the minus one: 1.5e20 has point 21.
    return out + "e" + std::to_string(point - 1);
  }
  std::string out = sign;
  const int n = static_cast<int>(digits.size());
  // The three layouts by example: 0.001 has point -2 and gets two zeros after "0."; 1500 has
  // digits "15" and point 4 and gets two zeros appended; 1234.5 has the dot set inside its digits.
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(point - n, '0');
    if (debug) out += ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

// Zero in t_thread_number means not numbered yet, so counting starts at 1. Both variables are
// constant-initialised and thus ready when g_main_thread_number's initialiser runs.
std::atomic<std::uint64_t> g_next_thread_number{1};
thread_local std::uint64_t t_thread_number = 0;
// Numbers the main thread first, during static initialisation.
[[maybe_unused]] const std::uint64_t g_main_thread_number = current_thread_number();

}  // namespace

// Re-lays one-line debug text over indented lines in a single pass, with a trailing comma after
// the last item. "P { a: [1, 2] }" puts a at four spaces, 1 and 2 at eight, and both closers on
// their own lines. Empty "()" and "[]" stay as they are.
std::string expand_debug(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  const auto newline = [&] {
    out += '\n';
    // Clamped so that unbalanced closers cannot turn a negative depth into a huge size.
    out.append(static_cast<size_t>(depth > 0 ? depth : 0) * 4, ' ');
  };
  bool in_text = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_text) {
      out += c;
      // Copies the escaped character along with its backslash, so that an escaped quote does not
      // end the text.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    const std::string_view rest = compact.substr(i);
    if (c == '"') {
      in_text = true;
      out += c;
    } else if (rest.starts_with(" { ")) {
      out += " {";
      ++depth;
      newline();
      // The loop's own ++i consumes the last character of the token, so each branch adds one less
      // than the token's length.
      i += 2;
    } else if (rest.starts_with(" }")) {
      out += ',';
      --depth;
      newline();
      out += '}';
      i += 1;
    } else if (rest.starts_with(", ")) {
      out += ',';
      newline();
      i += 1;
    } else if ((c == '(' || c == '[') && i + 1 < compact.size() && compact[i + 1] != (c == '(' ? ')' : ']')) {
      out += c;
      ++depth;
      newline();
    } else if ((c == ')' || c == ']') && i > 0 && compact[i - 1] != (c == ')' ? '(' : '[')) {
      out += ',';
      --depth;
      newline();
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (is_grapheme_extend(cp) || !is_printable(cp)) {
      append_unicode_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with *bad set to the length of the maximal
// ill-formed prefix (at least 1), following the Unicode "maximal subpart" rule.
size_t valid_sequence(std::string_view s, size_t i, size_t* bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need = 0;
  // Bounds for the second byte only. Narrowing them rules out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4) without decoding.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // With E2 82 41 the third byte fails at k = 2, so bad is 2 and the caller resumes at 41, which
  // is kept as "A".
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const unsigned char d = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const size_t n = valid_sequence(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The limit covers the text only; the dots come on top. "aé" is 61 C3 A9, so a limit of 2 would
// split the é and the result is "a...".
std::string echo_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // A continuation byte (10xxxxxx) would split a character: step back to its lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const size_t n = valid_sequence(bytes, i, &bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop advances on ill-formed input too.
      i += bad;
    }
  }
  return out;
}

bool is_whatwg_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_ascii_white_space(char c) { return is_whatwg_white_space(c) || c == '\v'; }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Works bytewise, which suits UTF-8 because the predicates passed in match ASCII only, and such
// bytes do not occur inside a longer sequence.
template <class IsSpace>
std::string_view trim_bytes(std::string_view text, IsSpace is_space) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view trim_http_white_space(std::string_view text) {
  return trim_bytes(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim_whatwg_white_space(std::string_view text) { return trim_bytes(text, is_whatwg_white_space); }

std::string_view trim_ascii_white_space(std::string_view text) { return trim_bytes(text, is_ascii_white_space); }

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    // Ill-formed bytes decode to U+FFFD, which is not white space, so trimming stops at them.
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = begin;  // end of the last character that is not white space
  // Scans forward, since next_code_point cannot decode backwards. For "a b " end moves to 1, then
  // to 3, and the last space is left out.
  for (size_t pos = begin; pos < text.size();) {
    const bool white = is_unicode_white_space(next_code_point(text, pos));
    if (!white) end = pos;
  }
  return text.substr(begin, end - begin);
}

// pos should be at the start of a character; at or past the end it comes back unchanged.
size_t skip_unicode_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, pass
// unchanged.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* desc = strerror_r(errnum, buf, sizeof buf);
  return std::string(desc) + " (os error " + std::to_string(errnum) + ")";
}

// Reads errno as it stands at the call, so ask before another call can change it.
std::string last_os_error_text() { return os_error_text(errno); }

// Numbers are given on a thread's first call and are not reused after it ends.
std::uint64_t current_thread_number() {
  if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1);
  return t_thread_number;
}

std::string thread_id_text(std::uint64_t number) { return "ThreadId(" + std::to_string(number) + ")"; }

std::string float_display(double value) { return format_float(value, false); }
// A separate overload keeps float precision: 0.1f prints "0.1", where widening it to double would
// print 0.10000000149011612.
std::string float_display(float value) { return format_float(value, false); }
std::string float_debug(double value) { return format_float(value, true); }
std::string float_debug(float value) { return format_float(value, true); }

}  // namespace zo::base
