/*
 * Builds entries and mode labels for comparing two benchmark reports. The label lookup checks the
 * tool mode before the execution semantics, and the mode reader goes through it whenever a report
 * names its mode. Reports that name no mode take a shorter path based on their runtime section.
 * Nothing here keeps state between calls, so the functions can be used in any order.
 */
#include "bench/compare_json.h"

#include <array>
#include <utility>

namespace zo::bench {

using base::json::Value;

Value informational_diff_entry(const Value& baseline, const Value& candidate, JsonPath path) {
  const Value* b = json_at_path(baseline, path);
  const Value* c = json_at_path(candidate, path);
  Value out = Value::object();
  out.set("baseline", b != nullptr ? *b : Value());
  out.set("candidate", c != nullptr ? *c : Value());
  out.set("changed", !((b != nullptr ? *b : Value()) == (c != nullptr ? *c : Value())));
  return out;
}

// The two llama.cpp modes win whatever the semantics say; other modes are told apart by semantics
// alone. The returned view points at string literals, so it stays valid after the call.
std::string_view compare_result_label(std::string_view tool_mode, std::string_view execution_semantics) {
  if (tool_mode == "llama_cpp_stepwise_runtime") return "llama_cpp_stepwise_compare";
  if (tool_mode == "llama_cpp_blocking_runtime") return "llama_cpp_blocking_compare";
  // clang-format off
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kBySemantics = {{
      {"metal_real_model_forward", "metal_real_model_forward_compare"},
      {"metal_numeric_scaffold_only", "metal_numeric_scaffold_compare"},
      {"metal_model_bound_ffn_decode", "metal_model_bound_ffn_decode_compare"},
      {"metal_real_model_tensor_inputs", "metal_real_model_tensor_inputs_compare"},
      {"metal_multilayer_model_incomplete", "metal_multilayer_model_incomplete_compare"},
      {"metal_multilayer_mixed_prefix_attention", "metal_multilayer_mixed_prefix_attention_compare"},
      {"metal_multilayer_native_prefix_attention", "metal_multilayer_native_prefix_attention_compare"},
      {"metal_model_conditioned_numeric_scaffold", "metal_model_conditioned_scaffold_compare"},
  }};
  // clang-format on
  for (const auto& [semantics, label] : kBySemantics) {
    if (semantics == execution_semantics) return label;
  }
  return "engine_bringup_compare";
}

std::string explicit_or_inferred_compare_mode(const Value& report) {
  if (const Value* result = json_at_path(report, {"summary", "result"}); result != nullptr && result->is_string()) {
    return result->as_string();
  }
  const std::string tool_mode = explicit_or_inferred_tool_mode(report, {"summary", "tool_mode"}, "unknown");
  if (tool_mode != "unknown") {
    return std::string(
        compare_result_label(tool_mode, string_at_path_or_unknown(report, {"summary", "execution_semantics"})));
  }
  // Execution semantics are not consulted on this path, so a report without a usable mode can only
  // get one of the two llama.cpp labels or the default.
  const Value* runtime = json_at_path(report, {"runtime"});
  const std::optional<std::string> inferred =
      runtime != nullptr ? inferred_tool_mode_from_runtime_json(*runtime) : std::nullopt;
  // An empty optional compares unequal to a text, so a missing or unrecognised runtime needs no
  // test of its own and falls through to the default.
  if (inferred == "llama_cpp_stepwise_runtime") return "llama_cpp_stepwise_compare";
  if (inferred == "llama_cpp_blocking_runtime") return "llama_cpp_blocking_compare";
  return "engine_bringup_compare";
}

}  // namespace zo::bench
