// Workload hints from JSON metadata.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "core/engine/workload_hints.h"

namespace zo::core {

namespace {

namespace json = base::json;

// null is false; a boolean is itself; a number is true when not zero; a string is false when
// its normalised form is empty, "0", "off", "none", "null" or "false"; containers when empty.
bool is_truthy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return false;
    case json::Kind::kBool: return v.as_bool();
    case json::Kind::kNumber: {
      if (auto u = v.as_u64()) return *u != 0;
      if (auto i = v.as_i64()) return *i != 0;
      auto f = v.as_f64();
      return !f || *f != 0.0;  // a literal too large for a double is not zero
    }
    case json::Kind::kString: {
      const std::string n = normalize_workload_hint_token(v.as_string());
      return !(n.empty() || n == "0" || n == "off" || n == "none" || n == "null" || n == "false");
    }
    case json::Kind::kArray:
    case json::Kind::kObject: return v.size() != 0;
  }
  return false;
}

std::optional<std::uint32_t> json_budget(const json::Value& v) {
  if (!v.is_number() || !v.is_u64()) return std::nullopt;
  std::uint64_t n = *v.as_u64();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void RequestWorkloadHints::merge_json(const json::Value& value) {
  if (value.is_string()) {
    merge_text(value.as_string());
    return;
  }
  if (value.is_array()) {
    for (const json::Value& item : value.items()) merge_json(item);
    return;
  }
  if (!value.is_object()) return;
  // Entries in ascending byte order of their keys; a repeated key counts once, with its last
  // value, as a map built from the document holds it.
  std::vector<std::string> keys;
  for (const json::Member& m : value.members()) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& raw_key : keys) {
    const json::Value& entry = *value.find(raw_key);
    const std::string key = normalize_workload_hint_token(raw_key);
    if (key == "zo_answer_reserve_tokens") {
      if (auto n = json_budget(entry)) answer_reserve_tokens = n;
    } else if (key == "zo_max_think_tokens") {
      if (auto n = json_budget(entry)) max_think_tokens = n;
    }
    if (is_truthy(entry)) {
      if (base::is_one_of(key, {"tools", "tool_call", "tool_choice", "openai_tools", "tool_call_mode",
                                "zo_speculative_tool_call"})) {
        tool_call = true;
      }
      if (base::is_one_of(key, {"json_mode", "json_object", "strict_json", "structured_output",
                                "structured_output_mode", "zo_speculative_structured_output"})) {
        structured_output = true;
      }
    }
    if (base::is_one_of(key, {"mode", "task", "workload", "zo_workload"})) merge_json(entry);
  }
}

RequestWorkloadHints RequestWorkloadHints::from_metadata(const std::optional<std::string>& metadata) {
  RequestWorkloadHints hints;
  if (!metadata) return hints;
  const std::string_view trimmed = base::trim_unicode_white_space(*metadata);
  if (trimmed.empty()) return hints;
  auto parsed = json::parse(trimmed);
  if (parsed.ok()) {
    hints.merge_json(*parsed);
  } else {
    hints.merge_text(trimmed);
  }
  return hints;
}

}  // namespace zo::core
