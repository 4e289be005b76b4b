// Unsigned integers from command-line texts, with the reason texts the programs print when a
// value does not parse.
//
//   parse_unsigned_text("+42", 65535)  -> 42
//   parse_unsigned_text("", 255)       -> error "cannot parse integer from empty string"
//   parse_unsigned_text("-1", 255)     -> error "invalid digit found in string"
//   parse_unsigned_text("256", 255)    -> error "number too large to fit in target type"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zo::base {

// Digits with one optional leading '+', at most `max`; nothing else (no white space, no '-').
Result<std::uint64_t, std::string> parse_unsigned_text(std::string_view text, std::uint64_t max);

}  // namespace zo::base
