// Small tests over the raw JSON values of a request (tools, tool_choice, response_format, ...)
// and the text helpers they share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zo::server::openai {

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim_unicode(std::string_view s);
// Lowers ASCII capitals only.
std::string ascii_lower(std::string_view s);

// Whether an optional request value counts as given: null never; a boolean when true; a number
// when not zero; a string with a non-blank character; a non-empty array or object.
bool openai_value_is_present(const base::json::Value& value);
// Whether a `tool_choice` demands a tool call ("off", "auto", "none", "false" do not).
bool openai_tool_choice_enables_tool_call(const base::json::Value& value);
// Whether a `tool_choice` switches tools off (false, "off", "none", "false", "disabled").
bool openai_tool_choice_disables_tools(const base::json::Value& value);

// An object's members, one per key (the last of equal keys), in ascending byte order of the
// keys. REQUIRES: value.is_object().
std::vector<const base::json::Member*> sorted_members(const base::json::Value& value);

}  // namespace zo::server::openai
