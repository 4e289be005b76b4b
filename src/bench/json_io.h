// Reading the JSON documents of result directories: loading a file, reading texts and metrics
// along key paths, one-line labels of values, the tool mode a run recorded or implies, and the
// checks that a baseline and a candidate agree on a field before their numbers are compared.
// Numbers compare by their literal text ("1" and "1.0" differ).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bench/cli_error.h"
#include "sdk/backend.h"

namespace zo::bench {

using JsonPath = std::initializer_list<std::string_view>;

// The value at the path, or nullptr when a key is missing or a step is not an object.
const base::json::Value* json_at_path(const base::json::Value& doc, JsonPath path);

// Runtime "failed to read {}: {}"; Contract "failed to parse {} as JSON: {}".
CliResult<base::json::Value> load_json_value(const std::filesystem::path& path);
// None when the path is not a regular file; else as load_json_value.
CliResult<std::optional<base::json::Value>> load_optional_json_value(const std::filesystem::path& path);
// Contract "missing string field {}" (the keys joined with ".").
CliResult<std::string> nested_string(const base::json::Value& doc, JsonPath path);
// Compact JSON text, object keys sorted.
std::string json_value_label(const base::json::Value& v);
// Contract "benchmark contract mismatch for {}: baseline={}, candidate={}".
CliResult<void> validate_matching_values(std::string_view path_text, const base::json::Value& baseline,
                                         const base::json::Value& candidate);
// Required in both ("baseline missing {}" first, then "candidate missing {}"), then equal.
CliResult<void> validate_matching_json_field(const base::json::Value& baseline, const base::json::Value& candidate,
                                             JsonPath path);
// Absent in both passes; present in one only is the other's "missing"; else equal.
CliResult<void> validate_matching_optional_json_field(const base::json::Value& baseline,
                                                      const base::json::Value& candidate, JsonPath path);

// The label the session's reports write for the value: "mlx_certified", "mlx", "prefer_mlx", ...
std::string json_string_label(sdk::SupportTier value);
std::string json_string_label(sdk::SelectedBackend value);
std::string json_string_label(sdk::ResolutionPolicy value);

// metrics.<name> as a finite double. Contract "metrics artifact field {} is null (the metric was
// not measured)" or "metrics artifact missing numeric field {}".
CliResult<double> metric_number(const base::json::Value& metrics_doc, std::string_view name);
// The text at the path, else "unknown".
std::string string_at_path_or_unknown(const base::json::Value& doc, JsonPath path);
// The tool mode a recorded runtime object implies, if any.
std::optional<std::string> inferred_tool_mode_from_runtime_json(const base::json::Value& runtime);
// The text at the path, else the mode inferred from the document's runtime, else the fallback.
std::string explicit_or_inferred_tool_mode(const base::json::Value& doc, JsonPath path, std::string_view fallback);

// Readings of the Markdown pages, each never failing: "true" only for a JSON true; the decimal
// count of a number written as plain digits that fits 64 bits, else "0"; the compact label of any
// present value, else the fallback; a finite number with exactly two decimals, else "0.00".
std::string flag_text_at_path(const base::json::Value& doc, JsonPath path);
std::string count_text_at_path(const base::json::Value& doc, JsonPath path);
std::string label_text_at_path(const base::json::Value& doc, JsonPath path, std::string_view fallback);
std::string two_decimals_at_path(const base::json::Value& doc, JsonPath path);
// The finite value of a number, else none.
std::optional<double> finite_number_at_path(const base::json::Value& doc, JsonPath path);
// "%.2f" of the value.
std::string two_decimals(double value);

}  // namespace zo::bench
