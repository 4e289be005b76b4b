// The shared reading rules of execution switches.
//
// Every execution switch is an environment variable read once per process (see switch_cell.h);
// these are the rules that turn its text into a value. They are pure and thread-safe, and the
// readers of other subsystems call them too, so every on/off switch accepts the same words.
//
//   parse_bool_value(" TRUE\t")           -> true   (ASCII white space stripped, any case)
//   parse_bool_value("true\u00a0")        -> false  (a no-break space is not stripped)
//   parse_unsigned_integer(" +007 ")      -> 7      (Unicode white space stripped)
//   parse_nonnegative_f32(".5")           -> 0.5f;  parse_nonnegative_f32("-0.1") -> nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::model::fastpath {

// Truthy test: after stripping ASCII white space (space, tab, line feed, form feed, carriage
// return; not vertical tab), true exactly for "1", "on", "yes" or "true" in any ASCII letter
// case. Every other text is false, the empty text included; there are no words for off.
bool parse_bool_value(std::string_view text);

// Unicode lower case (full mapping of the few characters whose lower case is longer).
std::string unicode_lower(std::string_view text);

// Integer rule without stripping: one optional '+' then ASCII digits and nothing else, within
// 64 (or 32) bits; leading zeros allowed. nullopt for anything else (signs alone, '-', spaces,
// '_', '.', exponents, hex prefixes, overflow).
std::optional<std::uint64_t> parse_u64_digits(std::string_view text);
std::optional<std::uint32_t> parse_u32_digits(std::string_view text);
// Signed 32-bit: an optional '+' or '-' then digits; no stripping.
std::optional<std::int32_t> parse_i32_digits(std::string_view text);

// The integer rule of counts: Unicode white space stripped, then parse_u64_digits.
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text);
// parse_unsigned_integer, with 0 also giving nullopt.
std::optional<std::uint64_t> parse_positive_usize(std::string_view text);

// Number rule: Unicode white space stripped; a decimal number ("5", "5.", ".5", "1e-3", with an
// optional sign) or the words inf/infinity/nan in any case, rounded to the nearest float; kept
// only when finite and not below zero ("-0" reads as zero).
std::optional<float> parse_nonnegative_f32(std::string_view text);

// The same rules applied to a variable read through the process environment registry (unset
// and non-UTF-8 values give nullopt). These read the variable each call; switches cache them.
std::optional<std::uint64_t> parse_positive_usize_env(std::string_view variable);
std::optional<float> parse_nonnegative_f32_env(std::string_view variable);

}  // namespace zo::model::fastpath
