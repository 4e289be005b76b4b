// Small pure readers shared by the comparing commands: the informational diff entry of the
// regression report, the compare result label that names the kind of comparison, and the compare
// mode read back from a regression report. None of them fails or touches a file.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "bench/json_io.h"

namespace zo::bench {

// {"baseline": value or null, "candidate": value or null, "changed": the two differ as JSON
// values, absent counting as null}.
base::json::Value informational_diff_entry(const base::json::Value& baseline, const base::json::Value& candidate,
                                           JsonPath path);

// The fixed label of a comparison of runs with this tool mode and execution semantics:
// "llama_cpp_stepwise_compare", "metal_real_model_forward_compare", ..., "engine_bringup_compare".
std::string_view compare_result_label(std::string_view tool_mode, std::string_view execution_semantics);

// summary.result of a regression report when it is a text; else the label of the report's tool
// mode and execution semantics, inferring the mode from its runtime when it reads "unknown".
std::string explicit_or_inferred_compare_mode(const base::json::Value& report);

}  // namespace zo::bench
