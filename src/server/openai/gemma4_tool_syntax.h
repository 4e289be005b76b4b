// Reading Gemma 4 tool calls out of model output. Gemma 4 writes a call as
// "<|tool_call>call:NAME{ARGS}<tool_call|>", and some outputs drop the wrapper and start the
// answer with "call:NAME{ARGS}". ARGS is the family's compact value syntax: bare or quoted keys,
// strings fenced by the five-character quote token <|"|> (taken verbatim, nothing escaped),
// bare scalars, nested [..] and {..}. Nothing here fails: text that does not follow the syntax
// is "no call" and the caller keeps it. Stateless; byte offsets throughout.
//
//   if (auto call = extract_gemma4_tool_call_payload_at(text, pos)) {
//     use(call->name, call->arguments);   // arguments: compact JSON, keys in byte order
//     text = call->remaining;
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "server/openai/tool_call_extract.h"

namespace zo::server::openai {

inline constexpr std::string_view kGemma4ToolCallOpen = "<|tool_call>";
inline constexpr std::string_view kGemma4ToolCallClose = "<tool_call|>";
inline constexpr std::string_view kGemma4CallPrefix = "call:";
inline constexpr std::string_view kGemma4Quote = "<|\"|>";

// The wrapped form at `pos`: "<|tool_call>call:", a name, "{", a closed argument list and
// "<tool_call|>" right after its closing brace. REQUIRES: pos <= text.size().
std::optional<ExtractedToolCall> extract_gemma4_tool_call_payload_at(std::string_view text, size_t pos);

// The bare form: the first "call:" of the whole text must be at `pos` with only white space
// before it; no closing marker. REQUIRES: pos <= text.size().
std::optional<ExtractedToolCall> extract_bare_gemma4_tool_call_payload_at(std::string_view text, size_t pos);

// Result of scanning an argument list for its closing brace. Complete: `index` is that brace.
// Incomplete: `index` is where scanning stopped (an unclosed quote's start, or the text's end)
// and `depth` the brace depth there, from which a later scan with more text resumes.
struct Gemma4ScanResult {
  bool complete = false;
  size_t index = 0;
  size_t depth = 0;
};
// From `start` (just after "{", or a previous incomplete index) at brace depth `depth` (1 for a
// fresh list). Braces inside quoted strings do not count.
Gemma4ScanResult scan_gemma4_object_body(std::string_view text, size_t start, size_t depth);

// The text between the braces of an argument list as compact JSON (keys in byte order, the last
// of equal keys kept), or nothing when it does not follow the syntax.
std::optional<std::string> parse_gemma4_arguments(std::string_view body);

}  // namespace zo::server::openai
