#include "base/integer_text.h"

namespace zo::base {

Result<std::uint64_t, std::string> parse_unsigned_text(std::string_view text, std::uint64_t max) {
  if (text.empty()) return err(std::string("cannot parse integer from empty string"));
  const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return err(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return err(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d > max  <=>  value > (max - d) / 10, without overflowing.
    if (!overflow && value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return err(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace zo::base
