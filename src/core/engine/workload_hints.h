// Workload hints: what kind of output a request expects, taken from its free-form metadata.
//
// Merging only ever sets a budget (a later value replaces an earlier one) or raises a flag;
// nothing clears a flag. Merging never fails: malformed items and unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::base::json {
class Value;
}

namespace zo::core {

struct RequestWorkloadHints {
  std::optional<std::uint32_t> max_think_tokens;       // key "zo_max_think_tokens"
  std::optional<std::uint32_t> answer_reserve_tokens;  // key "zo_answer_reserve_tokens"
  bool tool_call = false;                              // a tool call is expected
  bool structured_output = false;                      // JSON or other structured output

  // Hints from free text: "key=value" items cut at ";" and ",", plus substring tests on the
  // normalised whole text ("tool_call", "json_mode", ...).
  void merge_text(std::string_view text);
  // Hints from a JSON value of any kind: strings go through merge_text, arrays element by
  // element, objects entry by entry in ascending key order (budget keys, flag keys with a
  // true value, and nested "mode", "task", "workload", "zo_workload" entries).
  void merge_json(const base::json::Value& value);

  // Hints of a request's metadata text: trimmed; empty gives nothing; JSON is merged as a
  // value, any other text through merge_text.
  static RequestWorkloadHints from_metadata(const std::optional<std::string>& metadata);

  friend bool operator==(const RequestWorkloadHints&, const RequestWorkloadHints&) = default;
};

// The normalised form of a hint key or value: trimmed of Unicode white space, ASCII letters
// lower-cased, every other character that is not an ASCII letter or digit replaced by one
// "_" (a multi-byte character counts once). "  Tool-Call " -> "tool_call".
std::string normalize_workload_hint_token(std::string_view text);

}  // namespace zo::core
