// Reading one tool call out of model output written in the XML wrapper
// "<tool_call>" ... "</tool_call>". The body between the tags may be a JSON object with the name
// and the arguments, a function element with parameter elements ("<function=NAME>" with
// "<parameter=KEY>VALUE</parameter>"), or a bare name followed by "<arg_key>"/"<arg_value>"
// pairs. Nothing here fails: a body that fits none of the forms is "no call" and the caller
// keeps the text as it was. Stateless; byte offsets throughout.
//
//   if (auto call = extract_xml_tool_call_payload(text, pos, /*allow_unterminated=*/true)) {
//     use(call->name, call->arguments);   // arguments: compact JSON, object keys sorted
//     text = call->remaining;             // the input with the whole call cut out
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zo::server::openai {

inline constexpr std::string_view kXmlToolCallOpen = "<tool_call>";
inline constexpr std::string_view kXmlToolCallClose = "</tool_call>";

struct ParsedToolCall {
  std::string name;
  std::string arguments;  // compact JSON text
};

struct ExtractedToolCall {
  std::string name;
  std::string arguments;
  std::string remaining;  // the text with the call, wrapper included, removed
};

// A tool name: one or more ASCII letters, digits, "_", "-" or ".".
bool is_valid_tool_name(std::string_view name);

// REQUIRES: pos <= text.size(). The text at `pos` must begin with "<tool_call>". Each
// "</tool_call>" after it is tried in turn (a closer inside an argument value does not end the
// call); with `allow_unterminated`, a call without a closer is read from the whole rest.
std::optional<ExtractedToolCall> extract_xml_tool_call_payload(std::string_view text, size_t pos,
                                                               bool allow_unterminated);

// The call at `pos` closed by the "</tool_call>" at `close`, or nothing when the body up to that
// closer does not parse (or `close` is no closer after the opener at `pos`). A reader that has
// already tried the earlier closers of a growing text tries only a new one with this.
std::optional<ExtractedToolCall> extract_xml_tool_call_closed_at(std::string_view text, size_t pos, size_t close);

// The body between the tags, already trimmed: JSON form, then function-element form, then
// key-value-element form.
std::optional<ParsedToolCall> parse_tool_call_body(std::string_view body);

// "&lt;" -> "<", then "&gt;" -> ">", then "&amp;" -> "&", each over the previous result.
std::string unescape_xml_text(std::string_view text);

// "{}" without a value; a JSON string's own text unchecked (arguments already encoded);
// otherwise the value as compact JSON with object keys sorted and the last of equal keys kept.
std::string serialize_tool_arguments(const base::json::Value* value);

// Compact JSON with every object's keys in byte order, the last of equal keys kept.
std::string write_canonical_json(const base::json::Value& value);

}  // namespace zo::server::openai
