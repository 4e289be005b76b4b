/*
 * Compares two finished benchmark runs and produces a JSON regression report and a Markdown page.
 * Each environment is first reduced to a ComparedRunObservations, from which the report's summary
 * (baseline only), contract and readiness sections (both sides) are written; the metric deltas
 * come from the metrics documents. The page is then rendered from that report, using the metrics
 * documents only for run ids, so the report has to be built first and the key names on both sides
 * must agree. Shared tables of route keys fix which observations appear and in what order.
 */
#include "bench/regression_report.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "bench/compare_json.h"
#include "bench/json_io.h"
#include "bench/recorded_route_readiness.h"
#include "bench/route_block.h"
#include "bench/route_readiness.h"

namespace zo::bench {

namespace {

using base::json::Value;

// The route observations a comparison reports for each run: eleven flags and fourteen counters,
// each read under its route key first and then under its legacy keys in crossover_decisions.
struct ComparedRouteRow {
  // Serves both as the lookup key in the route and as the name under which the value is reported.
  std::string_view key;
  // Chooses the reader: true for route_flag_value(), false for route_counter_value().
  bool flag;
  std::string_view legacy1;
  // Used for flags only, and empty where there is no second name; a count row's second name would
  // never be read.
  std::string_view legacy2;
};
// clang-format off
constexpr std::array<ComparedRouteRow, 25> kComparedRouteRows = {{
    {"metal_numeric_scaffold_only", true, "metal_dispatch_numeric_scaffold_only", ""},
    {"metal_complete_model_forward_supported", true, "metal_dispatch_complete_model_forward_supported", "metal_dispatch_runtime_complete_model_forward_supported"},
    {"metal_real_model_forward", true, "metal_dispatch_real_model_forward", ""},
    {"metal_model_conditioned_inputs", true, "metal_dispatch_model_conditioned_inputs", "metal_dispatch_runtime_model_conditioned_inputs"},
    {"mlx_metal_prefix_layers_attention", true, "metal_dispatch_prefix_layers_native_attention", ""},
    {"metal_prefix_layers_cpu_reference", true, "metal_dispatch_prefix_layers_cpu_reference", ""},
    {"mlx_metal_prefix_dispatch_count", false, "metal_dispatch_prefix_native_dispatch_count", ""},
    {"metal_prefix_cpu_reference_dispatch_count", false, "metal_dispatch_prefix_cpu_reference_dispatch_count", ""},
    {"mlx_metal_projection_f32_binding_count", false, "metal_dispatch_native_projection_f32_binding_count", ""},
    {"mlx_metal_projection_f16_binding_count", false, "metal_dispatch_native_projection_f16_binding_count", ""},
    {"mlx_metal_projection_bf16_binding_count", false, "metal_dispatch_native_projection_bf16_binding_count", ""},
    {"mlx_metal_projection_unsupported_binding_count", false, "metal_dispatch_native_projection_unsupported_binding_count", ""},
    {"metal_direct_decode_tokens", true, "metal_dispatch_direct_decode_tokens", ""},
    {"metal_direct_decode_batching_opportunity_observed", true, "metal_direct_decode_batching_opportunity_observed", ""},
    {"metal_direct_decode_model_bound_ffn", true, "metal_dispatch_direct_decode_model_bound_ffn", ""},
    {"metal_direct_decode_batched_logits_group_count", false, "metal_dispatch_direct_decode_batched_logits_group_count", ""},
    {"metal_direct_decode_batched_logits_token_count", false, "metal_dispatch_direct_decode_batched_logits_token_count", ""},
    {"metal_direct_decode_batched_group_fallback_count", false, "metal_dispatch_direct_decode_batched_group_fallback_count", ""},
    {"metal_direct_decode_batched_group_fallback_token_count", false, "metal_dispatch_direct_decode_batched_group_fallback_token_count", ""},
    {"metal_real_model_tensor_inputs", true, "metal_dispatch_real_model_tensor_inputs", "metal_dispatch_runtime_real_model_tensor_inputs"},
    {"metal_model_artifacts_validated", true, "metal_dispatch_model_artifacts_validated", ""},
    {"mlx_metal_rms_norm_f32_binding_count", false, "metal_dispatch_native_rms_norm_f32_binding_count", ""},
    {"mlx_metal_rms_norm_f16_binding_count", false, "metal_dispatch_native_rms_norm_f16_binding_count", ""},
    {"mlx_metal_rms_norm_bf16_binding_count", false, "metal_dispatch_native_rms_norm_bf16_binding_count", ""},
    {"mlx_metal_rms_norm_unsupported_binding_count", false, "metal_dispatch_native_rms_norm_unsupported_binding_count", ""},
}};
// clang-format on

// What the report says of one run, all of it read from its environment.json.
struct ComparedRunObservations {
  std::string tool_mode;
  std::string selected_backend;
  std::string support_tier;
  std::string resolution_policy;
  // Left unset when the environment lacks the value, so that the report can tell a missing side
  // from a recorded one.
  std::optional<Value> backend_adapter;
  std::optional<Value> llama_cpp_preset;
  // A copy of the recorded route, or an empty object when there is none.
  Value route;
  std::string execution_semantics;
  std::string prefix_cache_path;
  std::string prefix_cache_evidence;
  std::string prefix_reuse_provenance;
  // Entry i belongs to kComparedRouteRows[i]. The sections that write these values take the key
  // from that table by the same index.
  std::array<Value, kComparedRouteRows.size()> route_values;  // booleans and counts
  std::optional<Value> cached_prompt_tokens;
  // Parallel to kKvTelemetryDecisions, in the same way.
  std::array<std::uint32_t, kKvTelemetryDecisions.size()> kv{};
  MlxMetalReadiness readiness;
};

// Copies the value whatever its type, so the result does not depend on the document staying alive.
std::optional<Value> present_copy(const Value& doc, JsonPath path) {
  const Value* v = json_at_path(doc, path);
  return v != nullptr ? std::optional<Value>(*v) : std::nullopt;
}

// Cannot fail: missing text goes through the or-unknown helper, missing flags and counts become
// false and 0, and the optional fields stay unset.
ComparedRunObservations observe_compared_run(const Value& environment) {
  ComparedRunObservations o;
  o.tool_mode = string_at_path_or_unknown(environment, {"software", "tool_mode"});
  o.selected_backend = string_at_path_or_unknown(environment, {"runtime", "selected_backend"});
  o.support_tier = string_at_path_or_unknown(environment, {"runtime", "support_tier"});
  o.resolution_policy = string_at_path_or_unknown(environment, {"runtime", "resolution_policy"});
  o.backend_adapter = present_copy(environment, {"runtime", "backend_adapter"});
  o.llama_cpp_preset = present_copy(environment, {"runtime", "llama_cpp_preset"});
  const Value* model = json_at_path(environment, {"runtime", "mlx_model"});
  // Without a recorded model report the run is treated as not dequantized, and the null pointer is
  // never dereferenced.
  const bool dense_dequantized = model != nullptr && native_dense_dequantized_source_from_native_model_json(*model);
  // An empty object in place of a missing route lets the lookups below run without a separate case
  // for it.
  o.route = present_copy(environment, {"route"}).value_or(Value::object());
  // Takes the whole environment, not o.route, because that function finds the route itself and
  // prefers a label stored there.
  o.execution_semantics = route_execution_semantics_from_environment_json(environment);
  o.prefix_cache_path = string_at_path_or_unknown(o.route, {"prefix_cache_path"});
  o.prefix_cache_evidence = string_at_path_or_unknown(o.route, {"prefix_cache_evidence"});
  o.prefix_reuse_provenance = string_at_path_or_unknown(o.route, {"prefix_reuse_provenance"});
  for (size_t i = 0; i < kComparedRouteRows.size(); ++i) {
    const ComparedRouteRow& row = kComparedRouteRows[i];
    if (!row.flag) {
      // Stored as a JSON number, while the branches below store JSON booleans. The page relies on
      // that difference when it picks a text helper for each line.
      o.route_values[i] = route_counter_value(o.route, row.key, row.legacy1);
    } else if (row.legacy2.empty()) {
      // Passes a single name so that the empty second one is not looked up as a key.
      o.route_values[i] = route_flag_value(o.route, row.key, {row.legacy1});
    } else {
      o.route_values[i] = route_flag_value(o.route, row.key, {row.legacy1, row.legacy2});
    }
  }
  o.cached_prompt_tokens = present_copy(o.route, {"backend_reported_cached_prompt_tokens"});
  for (size_t i = 0; i < kKvTelemetryDecisions.size(); ++i) {
    // Looks for the same name at the top level of the route and then in crossover_decisions.
    o.kv[i] = route_counter_from_json(o.route, kKvTelemetryDecisions[i]);
  }
  // Must come after tool_mode, selected_backend and route are filled in, since the verdict is
  // drawn from them.
  o.readiness = mlx_metal_readiness_from_route_json(o.tool_mode, o.selected_backend, o.route, dense_dequantized);
  return o;
}

// Both arguments have the same type, so the compiler will not notice a swap; baseline goes first
// at every call.
Value side_pair(Value baseline, Value candidate) {
  Value out = Value::object();
  out.set("baseline", std::move(baseline));
  out.set("candidate", std::move(candidate));
  return out;
}

// A pair of optional values, null for a missing side; none when both are missing.
std::optional<Value> optional_pair(const std::optional<Value>& baseline, const std::optional<Value>& candidate) {
  // No value means that the caller leaves the key out altogether. With one side present the other
  // is written as null, so a setting found in only one run still shows up.
  if (!baseline && !candidate) return std::nullopt;
  return side_pair(baseline.value_or(Value()), candidate.value_or(Value()));
}

// Describes one run; the report passes the baseline here. The candidate's values have to be read
// from the contract and readiness sections.
Value summary_section(const ComparedRunObservations& b, std::string_view result) {
  Value s = Value::object();
  s.set("result", result);
  // Written as true in every case; no result or delta clears it.
  s.set("requires_human_review", true);
  s.set("tool_mode", b.tool_mode);
  s.set("selected_backend", b.selected_backend);
  s.set("support_tier", b.support_tier);
  s.set("resolution_policy", b.resolution_policy);
  s.set("execution_semantics", b.execution_semantics);
  for (size_t i = 0; i < kComparedRouteRows.size(); ++i) s.set(kComparedRouteRows[i].key, b.route_values[i]);
  s.set("mlx_metal_readiness", b.readiness.status);
  s.set("mlx_metal_hot_path_cpu_fallback_free", b.readiness.hot_path_cpu_fallback_free);
  s.set("mlx_metal_batched_direct_decode_logits_ready", b.readiness.batched_direct_decode_logits_ready);
  // A share that could not be computed is written as null and not as 0, which would read as a run
  // with no native dispatch.
  s.set("mlx_metal_prefix_min_dispatch_share", base::json::or_null(b.readiness.prefix_min_mlx_metal_dispatch_share));
  s.set("mlx_metal_direct_decode_min_dispatch_share",
        base::json::or_null(b.readiness.direct_decode_min_mlx_metal_dispatch_share));
  Value blockers = Value::array();
  for (const std::string& blocker : b.readiness.blockers) blockers.push_back(blocker);
  s.set("mlx_metal_readiness_blockers", std::move(blockers));
  s.set("prefix_cache_path", b.prefix_cache_path);
  s.set("prefix_cache_evidence", b.prefix_cache_evidence);
  s.set("prefix_reuse_provenance", b.prefix_reuse_provenance);
  for (size_t i = 0; i < kKvTelemetryDecisions.size(); ++i) s.set(kKvTelemetryDecisions[i], b.kv[i]);
  // The key is omitted when the baseline did not report the count, and the page then prints none.
  if (b.cached_prompt_tokens) s.set("backend_reported_cached_prompt_tokens", *b.cached_prompt_tokens);
  return s;
}

// Sets the observations of both runs side by side without judging them: differing values are
// recorded and not rejected here.
Value contract_section(const ComparedRunObservations& b, const ComparedRunObservations& c) {
  Value runtime = Value::object();
  // The adapter and preset keys appear only if at least one run recorded them, unlike the three
  // text settings below, which always have both sides.
  if (auto pair = optional_pair(b.backend_adapter, c.backend_adapter)) runtime.set("backend_adapter", *pair);
  if (auto pair = optional_pair(b.llama_cpp_preset, c.llama_cpp_preset)) runtime.set("llama_cpp_preset", *pair);
  runtime.set("resolution_policy", side_pair(b.resolution_policy, c.resolution_policy));
  runtime.set("selected_backend", side_pair(b.selected_backend, c.selected_backend));
  runtime.set("support_tier", side_pair(b.support_tier, c.support_tier));

  Value out = Value::object();
  out.set("tool_mode", side_pair(b.tool_mode, c.tool_mode));
  out.set("runtime", std::move(runtime));
  out.set("execution_semantics", side_pair(b.execution_semantics, c.execution_semantics));
  // The route keys sit directly in the contract object, next to tool_mode, and not under a nested
  // route object.
  for (size_t i = 0; i < kComparedRouteRows.size(); ++i) {
    out.set(kComparedRouteRows[i].key, side_pair(b.route_values[i], c.route_values[i]));
  }
  out.set("prefix_cache_path", side_pair(b.prefix_cache_path, c.prefix_cache_path));
  out.set("prefix_cache_evidence", side_pair(b.prefix_cache_evidence, c.prefix_cache_evidence));
  out.set("prefix_reuse_provenance", side_pair(b.prefix_reuse_provenance, c.prefix_reuse_provenance));
  for (size_t i = 0; i < kKvTelemetryDecisions.size(); ++i) {
    out.set(kKvTelemetryDecisions[i], side_pair(b.kv[i], c.kv[i]));
  }
  if (auto pair = optional_pair(b.cached_prompt_tokens, c.cached_prompt_tokens)) {
    out.set("backend_reported_cached_prompt_tokens", *pair);
  }
  return out;
}

// Reads the environment directly and keeps tool_mode beside the runtime settings, although it
// comes from the software section. Adapter and preset are left out when absent, while the text
// fields are always present.
Value runtime_identity(const Value& environment) {
  Value out = Value::object();
  if (auto v = present_copy(environment, {"runtime", "backend_adapter"})) out.set("backend_adapter", *v);
  if (auto v = present_copy(environment, {"runtime", "llama_cpp_preset"})) out.set("llama_cpp_preset", *v);
  out.set("resolution_policy", string_at_path_or_unknown(environment, {"runtime", "resolution_policy"}));
  out.set("selected_backend", string_at_path_or_unknown(environment, {"runtime", "selected_backend"}));
  out.set("support_tier", string_at_path_or_unknown(environment, {"runtime", "support_tier"}));
  out.set("tool_mode", string_at_path_or_unknown(environment, {"software", "tool_mode"}));
  return out;
}

// Keeps only what identifies the stored baseline. A missing creation time becomes null, as it is
// otherwise a time value, and the other missing fields become the text unknown.
Value trusted_baseline_identity(const Value& document) {
  Value out = Value::object();
  out.set("created_at_unix_s", present_copy(document, {"created_at_unix_s"}).value_or(Value()));
  for (const char* key : {"name", "slug", "source_result_dir", "source_run_id"}) {
    out.set(key, present_copy(document, {key}).value_or(Value("unknown")));
  }
  return out;
}

// A run_id that is missing or not a string gives way to the fallback, so the report and the page
// name a run in the same way.
std::string run_id_or(const Value& metrics, std::string_view fallback) {
  const Value* v = json_at_path(metrics, {"run_id"});
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

// Each name is read from both metrics documents and reported with _pct appended. The table rows of
// the Markdown page spell out those longer keys, so a change here has to be carried over there.
constexpr std::array<std::string_view, 4> kComparedMetrics = {"ttft_ms", "decode_tok_s", "memory_peak_mb",
                                                              "prefix_hit_rate"};

}  // namespace

// The change relative to the baseline in percent, or null where no meaningful figure exists. From
// 200 to 150 gives (150 - 200) / 200 * 100 = -25. The sign says nothing about better or worse: a
// drop is welcome for ttft_ms and unwelcome for decode_tok_s.
Value percent_delta(double baseline, double candidate) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  // Division by a baseline of practically zero is avoided. Zero to zero is reported as no change,
  // 0.0, while zero to 5 has no percentage and becomes null.
  if (std::fabs(baseline) < kEpsilon) return std::fabs(candidate) < kEpsilon ? Value(0.0) : Value();
  const double delta = (candidate - baseline) / baseline * 100.0;
  // Catches NaN inputs, which pass the check above because comparisons with NaN are false, and
  // quotients that overflow to infinity.
  return std::isfinite(delta) ? Value(delta) : Value();
}

// Needs both metrics and both environments; trusted_baseline may be null and only adds a section.
// An unreadable metric ends the build with an error, while gaps in the environments are filled
// with defaults.
CliResult<Value> build_regression_json(const Value& baseline_metrics, const Value& candidate_metrics,
                                       const Value& baseline_environment, const Value& candidate_environment,
                                       const Value* trusted_baseline) {
  const ComparedRunObservations b = observe_compared_run(baseline_environment);
  const ComparedRunObservations c = observe_compared_run(candidate_environment);
  // The result label follows the baseline's mode and semantics; the candidate has no say in it.
  const std::string_view result = compare_result_label(b.tool_mode, b.execution_semantics);

  Value report = Value::object();
  report.set("schema_version", "zo.engine_bench.regression.v1");
  report.set("baseline_run_id", run_id_or(baseline_metrics, "baseline"));
  report.set("candidate_run_id", run_id_or(candidate_metrics, "candidate"));
  // The top-level runtime block is the baseline's. Differences between the runs appear under
  // contract.
  report.set("runtime", runtime_identity(baseline_environment));
  Value tuning = Value::object();
  // These tuning values are allowed to differ between the runs. They are listed for the reader and
  // affect neither the deltas nor the gates.
  tuning.set("kv_total_blocks",
             informational_diff_entry(baseline_environment, candidate_environment, {"runtime", "kv_total_blocks"}));
  tuning.set("max_batch_tokens",
             informational_diff_entry(baseline_environment, candidate_environment, {"runtime", "max_batch_tokens"}));
  tuning.set("prefix_cache", informational_diff_entry(baseline_environment, candidate_environment,
                                                      {"runtime", "flags", "prefix_cache"}));
  Value informational = Value::object();
  informational.set("runtime_tuning", std::move(tuning));
  report.set("informational_diff", std::move(informational));

  Value comparison = Value::object();
  for (std::string_view metric : kComparedMetrics) {
    // Both values must be read before the delta is formed. A failure on either side returns at
    // once, so a report never goes out with only some of its metrics.
    ZO_TRY(const double before, metric_number(baseline_metrics, metric));
    ZO_TRY(const double after, metric_number(candidate_metrics, metric));
    comparison.set(std::string(metric) + "_pct", percent_delta(before, after));
  }
  report.set("comparison", std::move(comparison));

  Value gates = Value::object();
  // The gates are constants at this point. No comparison is made here to earn the pass, and the
  // other three say inspect however large the deltas are.
  gates.set("benchmark_contract", "pass");
  for (const char* gate : {"correctness", "determinism", "performance"}) gates.set(gate, "inspect");
  report.set("gates", std::move(gates));
  report.set("summary", summary_section(b, result));
  report.set("contract", contract_section(b, c));
  // Holds the full verdict of each side, blockers included, and is where the page gets its
  // baseline_ and candidate_ readiness lines.
  report.set("readiness", side_pair(b.readiness.to_json(), c.readiness.to_json()));
  if (trusted_baseline != nullptr) report.set("trusted_baseline", trusted_baseline_identity(*trusted_baseline));
  return report;
}

namespace {

// The closing note of the comparison page, by tool mode first and execution semantics second.
std::string_view compare_closing_note(std::string_view tool_mode, std::string_view semantics) {
  // The two llama.cpp modes are settled before the semantics are looked at, because there the
  // timings belong to a delegated backend whatever label the route carries.
  if (tool_mode == "llama_cpp_blocking_runtime") {
    return "This comparison reflects the current llama.cpp llama.cpp benchmark path. TTFT, prefill throughput, and "
           "decode throughput should be read as delegated llama.cpp wall-time proxies rather than MLX-mode scheduler "
           "measurements.";
  }
  if (tool_mode == "llama_cpp_stepwise_runtime") {
    return "This comparison reflects the delegated llama.cpp benchmark path over the stepwise `llama.cpp /completion` "
           "adapter. Throughput and prefix-reuse deltas should be read as delegated request-cadence and "
           "backend-managed prompt-cache evidence, not as DE Durevo scheduler, KV, or runner evidence.";
  }
  // clang-format off
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNotes = {{
      {"metal_real_model_forward", "This comparison reflects Metal runs that explicitly marked real model forward execution. Compare only against the same execution semantics and validated model provenance."},
      {"metal_numeric_scaffold_only", "This comparison reflects Metal numeric scaffold bring-up runs. The command queue, kernels, and runtime may be real, but the workload is still not a full model forward."},
      {"metal_model_bound_ffn_decode", "This comparison reflects Metal runs that consumed real model tensor inputs and reported model-bound FFN direct decode continuation. It is stronger evidence than tensor-input bring-up alone, but it is still not a full release-grade native forward path."},
      {"metal_real_model_tensor_inputs", "This comparison reflects Metal runs with real model tensor inputs present, but without a reported real model forward pass. Treat deltas as model-bound bring-up progress rather than final inference performance."},
      {"metal_multilayer_model_incomplete", "This comparison reflects Metal runs that loaded validated multi-layer model artifacts, but did not report a complete real model forward path. Treat these runs as partial MLX Metal bring-up milestones rather than final dense inference performance."},
      {"metal_multilayer_mixed_prefix_attention", "This comparison reflects multi-layer Metal runs where some prefix-layer attention already executed through MLX Metal dispatch while part of the prefix path still fell back to CPU reference. Read it as partial MLX dense-forward progress, not as full MLX prefix coverage or release-grade inference."},
      {"metal_multilayer_native_prefix_attention", "This comparison reflects Metal runs where validated multi-layer model artifacts were present and at least part of prefix-layer attention already executed through MLX Metal dispatch, but the full dense forward path still remained incomplete. Treat these runs as stronger bring-up evidence than CPU-reference multilayer staging, but not as release-grade MLX inference."},
      {"metal_model_conditioned_numeric_scaffold", "This comparison reflects Metal runs with model-conditioned staged inputs that still remain numeric scaffold bring-up paths. Do not use these deltas as release-grade inference conclusions."},
  }};
  // clang-format on
  for (const auto& [label, note] : kNotes) {
    // An exact match is required. The view returned refers to a string literal, so it stays valid
    // after the call.
    if (label == semantics) return note;
  }
  // Reached by labels without a note of their own, such as delegated_backend_runtime and
  // none_observed, and by unknown.
  return "This comparison reflects the current engine bring-up benchmark path and still requires human review before "
         "performance conclusions are used for release decisions.";
}

// Shares are stored as fractions, so 0.25 is scaled to 25 before formatting. A null, missing or
// non-finite share is shown as n/a and stays distinct from a true zero.
std::string share_text(const Value& doc, JsonPath path) {
  const std::optional<double> share = finite_number_at_path(doc, path);
  return share ? two_decimals(*share * 100.0) + "%" : "n/a";
}

// The route lines of the page, in page order; true for a flag, false for a count.
// clang-format off
constexpr std::array<std::pair<std::string_view, bool>, 25> kSummaryRouteLines = {{
    {"metal_numeric_scaffold_only", true}, {"metal_complete_model_forward_supported", true},
    {"metal_model_conditioned_inputs", true}, {"mlx_metal_prefix_layers_attention", true},
    {"metal_prefix_layers_cpu_reference", true}, {"mlx_metal_prefix_dispatch_count", false},
    {"metal_prefix_cpu_reference_dispatch_count", false}, {"mlx_metal_projection_f32_binding_count", false},
    {"mlx_metal_projection_f16_binding_count", false}, {"mlx_metal_projection_bf16_binding_count", false},
    {"mlx_metal_projection_unsupported_binding_count", false}, {"metal_direct_decode_tokens", true},
    {"metal_direct_decode_batching_opportunity_observed", true}, {"metal_direct_decode_model_bound_ffn", true},
    {"metal_direct_decode_batched_logits_group_count", false}, {"metal_direct_decode_batched_logits_token_count", false},
    {"metal_direct_decode_batched_group_fallback_count", false}, {"metal_direct_decode_batched_group_fallback_token_count", false},
    {"metal_real_model_tensor_inputs", true}, {"metal_real_model_forward", true},
    {"metal_model_artifacts_validated", true}, {"mlx_metal_rms_norm_f32_binding_count", false},
    {"mlx_metal_rms_norm_f16_binding_count", false}, {"mlx_metal_rms_norm_bf16_binding_count", false},
    {"mlx_metal_rms_norm_unsupported_binding_count", false},
}};
// clang-format on

}  // namespace

// Expects a report laid out as build_regression_json() writes it. It returns no error: gaps in the
// report are covered by the text helpers, and their fallbacks appear on the page.
std::string build_compare_summary_markdown(const Value& baseline_metrics, const Value& candidate_metrics,
                                           const Value& report, const Value* trusted_baseline) {
  std::string out = "# Benchmark Compare\n\n";
  // Appends to out by reference, so the order of the calls is the order of the lines on the page.
  const auto bullet = [&](std::string_view name, std::string_view value) {
    out += "- ";
    out += name;
    out += ": `";
    out += value;
    out += "`\n";
  };
  bullet("baseline", run_id_or(baseline_metrics, "baseline"));
  if (trusted_baseline != nullptr) {
    // The line is skipped when the trusted baseline has no text name; the comparison itself is
    // unaffected.
    if (const Value* name = json_at_path(*trusted_baseline, {"name"}); name != nullptr && name->is_string()) {
      bullet("trusted_baseline", name->as_string());
    }
  }
  bullet("candidate", run_id_or(candidate_metrics, "candidate"));
  bullet("mode", explicit_or_inferred_compare_mode(report));
  // Kept in a variable because it also selects the closing note at the end of the page.
  const std::string tool_mode =
      explicit_or_inferred_tool_mode(report, {"summary", "tool_mode"}, "engine_bringup_runtime");
  bullet("tool_mode", tool_mode);
  // Read from summary, so these lines speak for the baseline, as do the route lines further down.
  for (const char* key : {"selected_backend", "support_tier", "resolution_policy"}) {
    bullet(key, string_at_path_or_unknown(report, {"summary", key}));
  }
  bullet("backend_adapter", label_text_at_path(report, {"runtime", "backend_adapter"}, "none"));
  const std::string semantics = string_at_path_or_unknown(report, {"summary", "execution_semantics"});
  bullet("execution_semantics", semantics);
  // The side name is used twice, as the prefix of the printed label and as the step in the path
  // under readiness, so both runs get the same five lines.
  for (const char* side : {"baseline", "candidate"}) {
    const std::string prefix = std::string(side) + "_";
    bullet(prefix + "mlx_metal_readiness", string_at_path_or_unknown(report, {"readiness", side, "status"}));
    bullet(prefix + "mlx_metal_hot_path_cpu_fallback_free",
           flag_text_at_path(report, {"readiness", side, "hot_path_cpu_fallback_free"}));
    bullet(prefix + "mlx_metal_batched_direct_decode_logits_ready",
           flag_text_at_path(report, {"readiness", side, "batched_direct_decode_logits_ready"}));
    bullet(prefix + "prefix_min_mlx_metal_dispatch_share",
           share_text(report, {"readiness", side, "prefix_min_mlx_metal_dispatch_share"}));
    bullet(prefix + "direct_decode_min_mlx_metal_dispatch_share",
           share_text(report, {"readiness", side, "direct_decode_min_mlx_metal_dispatch_share"}));
    bullet(prefix + "mlx_metal_readiness_blockers", label_text_at_path(report, {"readiness", side, "blockers"}, "[]"));
  }
  // The flag in each row must agree with the type stored under summary, since it chooses between
  // the flag and count formatters. A new observation needs a row both here and in
  // kComparedRouteRows to be recorded and shown.
  for (const auto& [name, flag] : kSummaryRouteLines) {
    bullet(name, flag ? flag_text_at_path(report, {"summary", name}) : count_text_at_path(report, {"summary", name}));
  }
  for (std::string_view name : kKvTelemetryDecisions) {
    // A report without the baseline and candidate pair for this name can still supply the baseline
    // figure from summary. The candidate line has no such second source, because summary holds
    // only the baseline.
    const bool recorded = json_at_path(report, {"contract", name, "baseline"}) != nullptr;
    bullet("baseline_" + std::string(name), recorded ? count_text_at_path(report, {"contract", name, "baseline"})
                                                     : count_text_at_path(report, {"summary", name}));
    bullet("candidate_" + std::string(name), count_text_at_path(report, {"contract", name, "candidate"}));
  }
  for (const char* key : {"prefix_cache_path", "prefix_cache_evidence", "prefix_reuse_provenance"}) {
    bullet(key, string_at_path_or_unknown(report, {"summary", key}));
  }
  bullet("backend_reported_cached_prompt_tokens",
         label_text_at_path(report, {"summary", "backend_reported_cached_prompt_tokens"}, "none"));
  // The leading blank line ends the bullet list, which Markdown needs before it will read the next
  // lines as a table.
  out += "\n| Metric | Delta % |\n| --- | ---: |\n";
  // The second names are the comparison keys, each a metric name with _pct added. A key that does
  // not match one written by the report would leave its row without a delta.
  const std::pair<const char*, const char*> rows[] = {{"TTFT", "ttft_ms_pct"},
                                                      {"Decode tok/s", "decode_tok_s_pct"},
                                                      {"Memory peak MB", "memory_peak_mb_pct"},
                                                      {"Prefix hit rate", "prefix_hit_rate_pct"}};
  for (const auto& [title, key] : rows) {
    out += "| ";
    out += title;
    out += " | " + two_decimals_at_path(report, {"comparison", key}) + " |\n";
  }
  out += "\n";
  // Uses the tool mode and semantics already printed above, so the note agrees with the labels on
  // the page.
  out += compare_closing_note(tool_mode, semantics);
  out += "\n";
  return out;
}

}  // namespace zo::bench
