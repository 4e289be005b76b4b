// Small tests over the raw JSON values of a request (tools, tool_choice, response_format, ...)
// and the text helpers they share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zo::server::openai {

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
