/*
 * Turns switch text into bools, integers and floats, with nullopt standing for refused text. The
 * integer readers are layered: the 64-bit digit reader does the scan, and the 32-bit, stripped and
 * positive forms narrow its result, so a change there reaches them too. The float reader checks
 * the spelling before it converts. The environment forms fetch a variable and hand its text to the
 * matching reader.
 */
#include "model/fastpath/parse.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/env.h"
#include "base/text.h"

namespace zo::model::fastpath {

bool parse_bool_value(std::string_view text) { return base::parse_flag(base::trim_whatwg_white_space(text)); }

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::int32_t cp = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
    const auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(text[i++]);
      continue;
    }
    i += static_cast<std::size_t>(n);
    // utf8proc_tolower maps one code point to one code point, so this longer result has to be
    // written out by hand.
    if (cp == 0x130) {  // capital I with dot above lower-cases to two code points
      out += "i\xCC\x87";
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

std::optional<std::uint64_t> parse_u64_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Only digits are left by now, so what fails here is overflow: 18446744073709551616 is one past
  // the 64-bit maximum.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_u32_digits(std::string_view text) {
  const auto v = parse_u64_digits(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> parse_i32_digits(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_u64_digits(text);
  // parse_u64_digits takes a '+' of its own, so "+-1" fails there, but "-+1" and "++1" would pass
  // without the second test.
  if (!magnitude || (!text.empty() && text.front() == '+')) return std::nullopt;
  // The negative side reaches one further: 2147483648 is accepted after '-' and refused without
  // it.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (*magnitude > limit) return std::nullopt;
  // Negated in 64 bits, because the magnitude 2147483648 does not fit a signed 32-bit integer.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                  : static_cast<std::int32_t>(*magnitude);
}

std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text) {
  return parse_u64_digits(base::trim_unicode_white_space(text));
}

std::optional<std::uint64_t> parse_positive_usize(std::string_view text) {
  const auto v = parse_unsigned_integer(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<float> parse_nonnegative_f32(std::string_view text) {
  text = base::trim_unicode_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  // One sign is already gone, so a second one, as in "+-5", is not numeric and is refused.
  const bool numeric = (first >= '0' && first <= '9') || first == '.';
  if (numeric) {
    // Plain decimal syntax only: from_chars alone would also take "nan(...)" spellings.
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        return std::nullopt;
      }
    }
  } else {
    const std::string lower = base::ascii_lowercase(text);
    if (lower != "inf" && lower != "infinity" && lower != "nan") return std::nullopt;
    return std::nullopt;  // infinity and NaN parse but are never accepted
  }
  float value = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, value, std::chars_format::general);
  // A partial read is refused: "1e" stops before the 'e', and "1.2.3" before the second point.
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the float range: overflow becomes infinity (rejected), underflow rounds to zero.
    double wide = 0;
    // Reading as double separates the cases: 1e-60 fits a double and becomes 0 as a float, while
    // 1e39 becomes infinity and fails the finite test below.
    auto rd = std::from_chars(text.data(), end, wide, std::chars_format::general);
    if (rd.ptr != end) return std::nullopt;
    if (rd.ec == std::errc()) {
      value = static_cast<float>(wide);
    } else {
      const auto e = text.find_first_of("eE");
      // When the double range is exceeded too, the exponent's sign decides: 1e-400 gives zero,
      // 1e400 gives nullopt.
      const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
      if (!tiny) return std::nullopt;
      value = 0;
    }
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) value = -value;
  // Negative zero is not below zero, so "-0" passes while "-0.1" is refused.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_positive_usize_env(std::string_view variable) {
  const auto raw = base::env_var(variable);
  return raw ? parse_positive_usize(*raw) : std::nullopt;
}

std::optional<float> parse_nonnegative_f32_env(std::string_view variable) {
  const auto raw = base::env_var(variable);
  return raw ? parse_nonnegative_f32(*raw) : std::nullopt;
}

}  // namespace zo::model::fastpath
