// Texts in the system's message style.
//
// Messages quote values the way the rest of the system always has: texts between double quotes
// with backslash escapes, optionals as Some(..)/None, operating-system failures as
// "<description> (os error N)", thread identities as ThreadId(N), shapes as "[a, b]", and floats
// in their shortest round-trip form. Every function here is pure (thread-safe) and returns a new
// string.
//
//   debug_quote("a\"b\n")                  -> "\"a\\\"b\\n\""
//   debug_optional(std::optional<int>(3))  -> "Some(3)"
//   os_error_text(ENOENT)                  -> "No such file or directory (os error 2)"
//   shape_text(std::vector<int64_t>{2, 3}) -> "[2, 3]"
//   float_display(1e-7)                    -> "0.0000001";  float_debug(1e-7) -> "1e-7"
#pragma once

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zo::base {

// A text between double quotes with the escapes of a debug-printed string: \t \r \n \\ \" \0
// as backslash pairs; control, format, separator (other than ' '), private-use, unassigned and
// combining (grapheme-extending) characters as \u{hex} with lower-case hex and no padding;
// everything else, including ' and printable non-ASCII text, as is. Bytes that are not valid
// UTF-8 are shown as U+FFFD.
std::string debug_quote(std::string_view text);

// The expanded (pretty) form of a compact debug rendering: every field of "Name { a: 1, b: 2 }",
// every value of "Name(x)" and every element of "[x, y]" on its own line, indented by four
// spaces per level and followed by a comma, the closing brace, parenthesis or bracket on its
// own line. Quoted texts are copied unchanged.
//   expand_debug("A { b: 1 }") -> "A {\n    b: 1,\n}"
std::string expand_debug(std::string_view compact);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal ill-formed subsequence by U+FFFD (the "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

// `text` as an error message may echo it: whole when it has at most `max_bytes` bytes, else its
// first `max_bytes` bytes (cut back to a UTF-8 character boundary) followed by "...", so that a
// huge value a client sent does not come back whole in the refusal.
std::string echo_prefix(std::string_view text, size_t max_bytes = 128);

// "<description> (os error N)" for an errno value, with the C library's description.
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error_text();

// An operating-system failure as a value: the errno and its message text. Converts to the text,
// so a Result<T, OsError> passes up through ZO_TRY into functions returning Result<T>.
struct OsError {
  int code = 0;
  std::string message;  // os_error_text(code), or a plain text when code is 0

  static OsError from_errno(int errnum) { return OsError{errnum, os_error_text(errnum)}; }
  static OsError last() { return from_errno(errno); }
  operator std::string() const { return message; }  // NOLINT: implicit by design
};

// ---- White space and letter case ----
//
// Leading and trailing white space removed, for one of four sets of white space:
//   trim_http_white_space     ' ' and '\t' (HTTP's optional white space)
//   trim_whatwg_white_space   ' ', '\t', '\n', '\f', '\r' (the web's ASCII white space: no '\v')
//   trim_ascii_white_space    those and '\v' (isspace in the "C" locale)
//   trim_unicode_white_space  the characters with the Unicode White_Space property (U+0009-000D,
//                             U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
//                             U+202F, U+205F, U+3000); bytes that are not well-formed UTF-8 are
//                             not white space
// The result views `text`.
std::string_view trim_http_white_space(std::string_view text);
std::string_view trim_whatwg_white_space(std::string_view text);
std::string_view trim_ascii_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);
bool is_whatwg_white_space(char c);
bool is_ascii_white_space(char c);
bool is_unicode_white_space(char32_t c);
// The first byte position at or after `pos` that does not start a Unicode white-space character
// (text.size() when there is none).
size_t skip_unicode_white_space(std::string_view text, size_t pos);

// ASCII letters lowered; every other byte kept.
std::string ascii_lowercase(std::string_view text);
// Equal but for the case of ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Whether `part` occurs in `text` (an empty part always does).
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// Whether `text` is exactly (byte for byte) one of `words`: the reader of the switches that
// accept their own spellings, such as {"1", "true", "TRUE", "yes", "YES"}.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words);

// The parts with `separator` between them ("" for no parts).
std::string join(std::span<const std::string> parts, std::string_view separator);

// "ThreadId(N)". Each thread gets a number the first time it asks, counting from 1; the thread
// that runs static initialisation (the main thread) is ThreadId(1).
std::uint64_t current_thread_number();
std::string thread_id_text(std::uint64_t number);
inline std::string current_thread_id_text() { return thread_id_text(current_thread_number()); }

// Shortest round-trip decimal text without an exponent: 1.0 -> "1", 0.1f -> "0.1",
// 1e-7 -> "0.0000001", 1e16 -> "10000000000000000", -0.0 -> "-0"; "inf", "-inf", "NaN".
std::string float_display(double value);
std::string float_display(float value);
// Debug form: as float_display but whole numbers keep ".0" ("1.0"), and magnitudes below 1e-4
// or from 1e16 up use an exponent without padding: "1e-7", "1.5e16", "-0.0".
std::string float_debug(double value);
std::string float_debug(float value);

template <class T>
std::string debug_optional(const std::optional<T>& value);

namespace text_internal {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace text_internal

// Debug form of one value: texts quoted, booleans true/false, integers in decimal, floats as
// float_debug, optionals as debug_optional.
template <class T>
std::string debug_text(const T& value) {
  if constexpr (text_internal::kIsOptional<T>) {
    return debug_optional(value);
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t>) {
    static_assert(sizeof(T) == 0, "debug_text: pass characters as text");
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_debug(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_quote(std::string_view(value));
  } else {
    static_assert(sizeof(T) == 0, "debug_text: no debug form for this type");
  }
}

// "Some(<debug form>)" or "None".
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? "Some(" + debug_text(*value) + ")" : std::string("None");
}

// "[a, b, c]"; "[]" for no elements.
template <class T>
std::string shape_text(std::span<const T> dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(dims[i]);
  }
  out += ']';
  return out;
}
template <class T>
std::string shape_text(const std::vector<T>& dims) {
  return shape_text(std::span<const T>(dims));
}

}  // namespace zo::base
