/*
 * Loads JSON documents and reads fields from them by key path, for comparing a baseline with a
 * candidate and for printing report text. The helpers fall into two groups: loaders, validators
 * and metric_number return an error that names the file or the dotted path, while the text and
 * label helpers replace a missing or mistyped field with a fallback and cannot fail. Lookups go
 * through json_at_path, where a null pointer means absent; a field holding JSON null is present.
 * Unreadable files are Runtime errors, and bad content is a Contract error.
 */
#include "bench/json_io.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/file.h"
#include "base/text.h"

namespace zo::bench {

namespace {

using base::json::Value;

// Joins the keys with dots for messages: {"metrics", "ttft"} becomes "metrics.ttft".
std::string joined_keys(JsonPath path) {
  std::string out;
  for (std::string_view key : path) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

// A path may hold bytes that are not UTF-8; the lossy conversion keeps the messages printable.
std::string json_io_shown(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

}  // namespace

const Value* json_at_path(const Value& doc, JsonPath path) { return doc.find_path(path); }

CliResult<Value> load_json_value(const std::filesystem::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok())
    return base::err(CliError::runtime("failed to read " + json_io_shown(path) + ": " + text.error().message));
  // Checked before parsing, so bad encoding is reported as a read failure (Runtime) and not as a
  // JSON error (Contract).
  if (!base::is_valid_utf8(*text)) {
    return base::err(
        CliError::runtime("failed to read " + json_io_shown(path) + ": stream did not contain valid UTF-8"));
  }
  auto v = base::json::parse(*text);
  if (!v.ok()) {
    return base::err(
        CliError::contract("failed to parse " + json_io_shown(path) + " as JSON: " + v.error().to_string()));
  }
  return std::move(v).value();
}

CliResult<std::optional<Value>> load_optional_json_value(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, and it returns false when the status cannot be read. A
  // missing path, a directory and such a failure therefore all give an empty optional, while a
  // regular file that fails to load or parse is still an error.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<Value>();
  ZO_TRY(Value v, load_json_value(path));
  return std::optional<Value>(std::move(v));
}

CliResult<std::string> nested_string(const Value& doc, JsonPath path) {
  const Value* v = json_at_path(doc, path);
  // A field of another type gets the same "missing" message as an absent one.
  if (v == nullptr || !v->is_string())
    return base::err(CliError::contract("missing string field " + joined_keys(path)));
  return v->as_string();
}

// Sorted keys make the text independent of the member order in the source document.
std::string json_value_label(const Value& v) { return base::json::write(v, {.sort_keys = true}); }

CliResult<void> validate_matching_values(std::string_view path_text_view, const Value& baseline,
                                         const Value& candidate) {
  if (baseline == candidate) return {};
  return base::err(CliError::contract("benchmark contract mismatch for " + std::string(path_text_view) + ": baseline=" +
                                      json_value_label(baseline) + ", candidate=" + json_value_label(candidate)));
}

CliResult<void> validate_matching_json_field(const Value& baseline, const Value& candidate, JsonPath path) {
  const Value* b = json_at_path(baseline, path);
  // The baseline is checked first, so a field absent from both sides is reported as missing from
  // the baseline.
  if (b == nullptr) return base::err(CliError::contract("baseline missing " + joined_keys(path)));
  const Value* c = json_at_path(candidate, path);
  if (c == nullptr) return base::err(CliError::contract("candidate missing " + joined_keys(path)));
  return validate_matching_values(joined_keys(path), *b, *c);
}

CliResult<void> validate_matching_optional_json_field(const Value& baseline, const Value& candidate, JsonPath path) {
  const Value* b = json_at_path(baseline, path);
  const Value* c = json_at_path(candidate, path);
  // Absent on both sides counts as a match; absent on one side is an error. An explicit null
  // against an absent field is therefore a mismatch.
  if (b == nullptr && c == nullptr) return {};
  if (c == nullptr) return base::err(CliError::contract("candidate missing " + joined_keys(path)));
  if (b == nullptr) return base::err(CliError::contract("baseline missing " + joined_keys(path)));
  return validate_matching_values(joined_keys(path), *b, *c);
}

std::string json_string_label(sdk::SupportTier value) { return std::string(sdk::name(value)); }
std::string json_string_label(sdk::SelectedBackend value) { return std::string(sdk::name(value)); }
std::string json_string_label(sdk::ResolutionPolicy value) { return std::string(sdk::name(value)); }

CliResult<double> metric_number(const Value& metrics_doc, std::string_view name) {
  const Value* v = json_at_path(metrics_doc, {"metrics", name});
  // Null is handled apart from the general failure below so that a metric that was not measured
  // can be told from one that is absent or not a number.
  if (v != nullptr && v->is_null()) {
    return base::err(
        CliError::contract("metrics artifact field " + std::string(name) + " is null (the metric was not measured)"));
  }
  if (v != nullptr && v->is_number()) {
    const std::optional<double> d = v->as_f64();
    // A number with no finite double value falls through to the "missing numeric field" error.
    if (d && std::isfinite(*d)) return *d;
  }
  return base::err(CliError::contract("metrics artifact missing numeric field " + std::string(name)));
}

std::string string_at_path_or_unknown(const Value& doc, JsonPath path) {
  const Value* v = json_at_path(doc, path);
  return v != nullptr && v->is_string() ? v->as_string() : "unknown";
}

// The tests run from most to least specific, and the first match decides. An adapter kind is
// looked at before selected_backend, so the server completion kind gives the stepwise mode even
// though the backend name alone would give the blocking one.
std::optional<std::string> inferred_tool_mode_from_runtime_json(const Value& runtime) {
  if (!runtime.is_object()) return std::nullopt;
  if (const Value* r = json_at_path(runtime, {"mlx_runtime", "runner"});
      r != nullptr && r->is_string() && r->as_string() == "metal_bringup") {
    return "engine_bringup_runtime";
  }
  if (const Value* k = json_at_path(runtime, {"backend_adapter", "kind"}); k != nullptr && k->is_string()) {
    return k->as_string() == "llama_cpp_server_completion" ? "llama_cpp_stepwise_runtime"
                                                           : "llama_cpp_blocking_runtime";
  }
  if (const Value* b = runtime.find("selected_backend"); b != nullptr && b->is_string()) {
    // The backend name alone does not settle the mode for mlx, so the caller's fallback applies.
    if (b->as_string() == "mlx") return std::nullopt;
    return "llama_cpp_blocking_runtime";
  }
  return std::nullopt;
}

// An explicit string at the path wins, then the mode inferred from the document's top-level
// "runtime" member, then the fallback.
std::string explicit_or_inferred_tool_mode(const Value& doc, JsonPath path, std::string_view fallback) {
  if (const Value* v = json_at_path(doc, path); v != nullptr && v->is_string()) return v->as_string();
  if (const Value* runtime = json_at_path(doc, {"runtime"})) {
    if (auto mode = inferred_tool_mode_from_runtime_json(*runtime)) return *mode;
  }
  return std::string(fallback);
}

std::string flag_text_at_path(const Value& doc, JsonPath path) {
  const Value* v = json_at_path(doc, path);
  // Only a JSON boolean true gives "true"; the string "true" or the number 1 gives "false".
  return v != nullptr && v->is_bool() && v->as_bool() ? "true" : "false";
}

std::string count_text_at_path(const Value& doc, JsonPath path) {
  const Value* v = json_at_path(doc, path);
  if (v == nullptr || !v->is_number()) return "0";
  // Tests the number as written, so 3.0, 1e3 and -1 all give "0". A run of digits too large for 64
  // bits passes this loop and is caught by the conversion below.
  for (char c : v->number_text()) {
    if (c < '0' || c > '9') return "0";
  }
  const std::optional<std::uint64_t> n = v->as_u64();
  return n ? std::to_string(*n) : "0";
}

std::string label_text_at_path(const Value& doc, JsonPath path, std::string_view fallback) {
  const Value* v = json_at_path(doc, path);
  // The label is JSON text, so a string keeps its quotes and a present null gives "null" instead
  // of the fallback.
  return v != nullptr ? json_value_label(*v) : std::string(fallback);
}

std::optional<double> finite_number_at_path(const Value& doc, JsonPath path) {
  const Value* v = json_at_path(doc, path);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::optional<double> d = v->as_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::string two_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", value);
  return buf;
}

std::string two_decimals_at_path(const Value& doc, JsonPath path) {
  // An absent or non-numeric field prints as "0.00", the same as a real zero; use
  // finite_number_at_path where the difference matters.
  return two_decimals(finite_number_at_path(doc, path).value_or(0.0));
}

}  // namespace zo::bench
