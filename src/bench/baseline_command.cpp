/*
 * Publishes a finished benchmark result directory as a named baseline directory. The command
 * handler checks the flags and directories, then hands over to the writer, which loads the
 * manifest, environment and metrics documents and condenses them into one JSON value. The Markdown
 * page is rendered from that value, not from the inputs, so both describe the same snapshot. All
 * files are first gathered in a staging directory beside the target, and a single rename gives it
 * the final name, so the target appears only once its contents are complete. The first error ends
 * the command and is returned to the caller.
 */
#include "bench/baseline_command.h"

#include <array>
#include <cmath>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "bench/artifact_files.h"
#include "bench/flags.h"
#include "bench/json_io.h"
#include "bench/recorded_route_readiness.h"
#include "bench/route_block.h"
#include "bench/run_artifacts.h"

namespace zo::bench {

namespace {

using base::json::Value;
namespace fs = std::filesystem;

// A flag that handle_baseline reads must also be listed here or among the switches, because
// reject_unknown_flags runs with these two lists before any flag is looked up.
constexpr std::array<std::string_view, 3> kBaselineValueFlags = {"--source", "--name", "--output-root"};
constexpr std::array<std::string_view, 1> kBaselineSwitches = {"--json"};

// For messages and JSON text only: a Linux path may hold bytes that are not UTF-8, and the lossy
// form may then no longer name the same file. File operations use the path itself.
std::string baseline_shown(const fs::path& p) { return base::utf8_lossy(p.string()); }

// One route flag: `key` is the name looked up first-hand and also the name written to the
// baseline, while the legacy names are alternatives handed to route_flag_value. An empty legacy2
// means that the flag has a single alternative.
struct FlagRow {
  std::string_view key;
  std::string_view legacy1;
  std::string_view legacy2;
};
// clang-format off
constexpr std::array<FlagRow, 8> kBaselineFlagRows = {{
    {"metal_complete_model_forward_supported", "metal_dispatch_complete_model_forward_supported", "metal_dispatch_runtime_complete_model_forward_supported"},
    {"metal_direct_decode_model_bound_ffn", "metal_dispatch_direct_decode_model_bound_ffn", ""},
    {"metal_direct_decode_tokens", "metal_dispatch_direct_decode_tokens", ""},
    {"metal_model_artifacts_validated", "metal_dispatch_model_artifacts_validated", ""},
    {"metal_model_conditioned_inputs", "metal_dispatch_model_conditioned_inputs", "metal_dispatch_runtime_model_conditioned_inputs"},
    {"metal_numeric_scaffold_only", "metal_dispatch_numeric_scaffold_only", ""},
    {"metal_real_model_forward", "metal_dispatch_real_model_forward", ""},
    {"metal_real_model_tensor_inputs", "metal_dispatch_real_model_tensor_inputs", "metal_dispatch_runtime_real_model_tensor_inputs"},
}};
// Pairs of the baseline's key and the legacy key for the same counter. The legacy name cannot be
// derived by adding a prefix (mlx_metal_rms_norm_f16_binding_count pairs with
// metal_dispatch_native_rms_norm_f16_binding_count), so each pair is spelled out. Row order has no
// effect on the file, whose keys are sorted when written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kBaselineCountRows = {{
    {"metal_prefix_cpu_reference_dispatch_count", "metal_dispatch_prefix_cpu_reference_dispatch_count"},
    {"mlx_metal_prefix_dispatch_count", "metal_dispatch_prefix_native_dispatch_count"},
    {"mlx_metal_projection_bf16_binding_count", "metal_dispatch_native_projection_bf16_binding_count"},
    {"mlx_metal_projection_f16_binding_count", "metal_dispatch_native_projection_f16_binding_count"},
    {"mlx_metal_projection_f32_binding_count", "metal_dispatch_native_projection_f32_binding_count"},
    {"mlx_metal_projection_source_quantized_binding_count", "metal_dispatch_native_projection_source_quantized_binding_count"},
    {"mlx_metal_projection_unsupported_binding_count", "metal_dispatch_native_projection_unsupported_binding_count"},
    {"mlx_metal_rms_norm_bf16_binding_count", "metal_dispatch_native_rms_norm_bf16_binding_count"},
    {"mlx_metal_rms_norm_f16_binding_count", "metal_dispatch_native_rms_norm_f16_binding_count"},
    {"mlx_metal_rms_norm_f32_binding_count", "metal_dispatch_native_rms_norm_f32_binding_count"},
    {"mlx_metal_rms_norm_source_quantized_binding_count", "metal_dispatch_native_rms_norm_source_quantized_binding_count"},
    {"mlx_metal_rms_norm_unsupported_binding_count", "metal_dispatch_native_rms_norm_unsupported_binding_count"},
}};
// clang-format on

// Copies the member of `from` into `to` under the same key when present (null included).
void copy_if_present(const Value& from, std::string_view key, Value& to) {
  // The runtime section comes from a loaded file and may be any JSON type; one that is not an
  // object adds nothing to `to`.
  if (!from.is_object()) return;
  if (const Value* v = from.find(key)) to.set(key, *v);
}

// The JSON document and the Markdown page both take their text fields through this one rule, so a
// change here affects both.
std::string text_rule(const Value& doc, JsonPath path) { return string_at_path_or_unknown(doc, path); }

}  // namespace

// Makes the directory name from the baseline name: trims white space, replaces characters through
// sanitize_component, then strips '-' from both ends. " My Run! " becomes "My-Run-" and then
// "My-Run"; "../x" becomes "---x" and then "x", so no path separator or dot survives. Inner runs
// of '-' and letter case are kept, and '_' counts as content. Different names can share a slug:
// "v1.0" and "v1 0" both give "v1-0". An empty result means nothing was left, which the caller
// refuses.
std::string baseline_slug(std::string_view name) {
  std::string slug = sanitize_component(base::trim_unicode_white_space(name));
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  // A character other than '-' is known to exist here, so this search succeeds and the length
  // below is at least 1.
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

CliResult<Value> build_trusted_baseline_json(const std::string& name, const std::string& slug, const fs::path& source,
                                             const Value& manifest, const Value& environment, const Value& metrics) {
  ZO_TRY(const std::uint64_t now, unix_timestamp_secs());
  // `route` below is a reference, so its fallback must outlive the expression that picks it; a
  // static object does, and avoids copying the route section.
  static const Value kEmpty = Value::object();
  const Value* route_found = environment.is_object() ? environment.find("route") : nullptr;
  // This can still be something other than an object when the environment holds, say, a number
  // under route, hence the is_object checks further down.
  const Value& route = route_found != nullptr ? *route_found : kEmpty;
  const Value* runtime_found = environment.is_object() ? environment.find("runtime") : nullptr;

  Value m = Value::object();
  m.set("class", text_rule(manifest, {"class"}));
  m.set("id", text_rule(manifest, {"id"}));
  m.set("model_family", text_rule(manifest, {"model", "family"}));
  m.set("scenario", text_rule(manifest, {"scenario"}));

  Value t = Value::object();
  t.set("resolution_policy", text_rule(environment, {"runtime", "resolution_policy"}));
  t.set("selected_backend", text_rule(environment, {"runtime", "selected_backend"}));
  t.set("support_tier", text_rule(environment, {"runtime", "support_tier"}));
  // Worked out once because it is used twice: in the runtime section and in the software section
  // made up when the environment has none.
  const std::string tool_mode = explicit_or_inferred_tool_mode(environment, {"software", "tool_mode"}, "unknown");
  t.set("tool_mode", tool_mode);

  Value r = Value::object();
  r.set("execution_semantics", route_execution_semantics_from_environment_json(environment));
  for (const FlagRow& row : kBaselineFlagRows) {
    // The split keeps an empty legacy2 from being passed on as if it were a key to look up.
    r.set(row.key, row.legacy2.empty() ? route_flag_value(route, row.key, {row.legacy1})
                                       : route_flag_value(route, row.key, {row.legacy1, row.legacy2}));
  }
  for (const auto& [key, legacy] : kBaselineCountRows) r.set(key, route_counter_value(route, key, legacy));
  // Copied as it stands, whatever its JSON type; an absent checksum is recorded as 0, the same
  // text the summary page falls back to.
  if (const Value* checksum = route.is_object() ? route.find("metal_direct_decode_checksum_lo") : nullptr) {
    r.set("metal_direct_decode_checksum_lo", *checksum);
  } else {
    r.set("metal_direct_decode_checksum_lo", 0);
  }
  r.set("prefix_cache_evidence", text_rule(route, {"prefix_cache_evidence"}));
  r.set("prefix_cache_path", text_rule(route, {"prefix_cache_path"}));
  r.set("prefix_reuse_provenance", text_rule(route, {"prefix_reuse_provenance"}));

  Value machine;
  if (const Value* v = environment.is_object() ? environment.find("machine") : nullptr) {
    machine = *v;
  } else {
    machine = Value::object();
    machine.set("device", "unknown");
  }
  Value software;
  // A software section that is present is copied whole and not completed, so it may lack
  // tool_mode; the resolved mode is then found only under runtime.
  if (const Value* v = environment.is_object() ? environment.find("software") : nullptr) {
    software = *v;
  } else {
    software = Value::object();
    software.set("tool_mode", tool_mode);
  }

  // Unlike the other metrics, ttft_ms may be null: the key must exist, but null is accepted and
  // carried into the baseline. A number must be finite, and a string such as "12" is refused.
  const Value* ttft = json_at_path(metrics, {"metrics", "ttft_ms"});
  if (ttft == nullptr) return base::err(CliError::contract("metrics artifact missing field ttft_ms"));
  if (!ttft->is_null()) {
    const std::optional<double> d = ttft->is_number() ? ttft->as_f64() : std::nullopt;
    if (!d || !std::isfinite(*d)) {
      return base::err(CliError::contract("metrics artifact field ttft_ms is not numeric: " + json_value_label(*ttft)));
    }
  }
  Value x = Value::object();
  x.set("ttft_ms", *ttft);
  for (const char* key : {"decode_tok_s", "memory_peak_mb", "prefix_hit_rate"}) {
    ZO_TRY(const double v, metric_number(metrics, key));
    x.set(key, v);
  }

  // These members get no placeholder: when the source lacks them the baseline lacks them too, and
  // the page shows "none" for the ones it lists.
  if (route.is_object()) copy_if_present(route, "backend_reported_cached_prompt_tokens", r);
  if (runtime_found != nullptr) {
    for (const char* key : {"backend_adapter", "mlx_runtime", "mlx_model"}) copy_if_present(*runtime_found, key, t);
  }

  // The run id sits at the top level of the metrics document, beside the inner metrics object that
  // holds the measurements.
  const Value* run_id = metrics.is_object() ? metrics.find("run_id") : nullptr;
  Value out = Value::object();
  out.set("created_at_unix_s", now);
  out.set("machine", std::move(machine));
  out.set("manifest", std::move(m));
  out.set("metrics", std::move(x));
  out.set("name", name);
  out.set("route", std::move(r));
  out.set("runtime", std::move(t));
  out.set("schema_version", "zo.engine_bench.trusted_baseline.v1");
  out.set("slug", slug);
  out.set("software", std::move(software));
  out.set("source_result_dir", baseline_shown(source));
  out.set("source_run_id", run_id != nullptr && run_id->is_string() ? run_id->as_string() : "unknown");
  return out;
}

// Renders the page from the finished baseline document, so the paths follow its layout: tool_mode,
// for example, is read from runtime, where the builder puts the resolved value. The order of the
// calls is the order of the bullets on the page.
std::string build_trusted_baseline_summary_markdown(const Value& d) {
  std::string out = "# Trusted Benchmark Baseline\n\n";
  const auto bullet = [&](std::string_view key, const std::string& value) {
    out += "- ";
    out += key;
    out += ": `" + value + "`\n";
  };
  bullet("name", text_rule(d, {"name"}));
  bullet("source_run_id", text_rule(d, {"source_run_id"}));
  bullet("source_result_dir", text_rule(d, {"source_result_dir"}));
  bullet("manifest_id", text_rule(d, {"manifest", "id"}));
  bullet("manifest_class", text_rule(d, {"manifest", "class"}));
  bullet("scenario", text_rule(d, {"manifest", "scenario"}));
  bullet("model_family", text_rule(d, {"manifest", "model_family"}));
  bullet("tool_mode", text_rule(d, {"runtime", "tool_mode"}));
  bullet("selected_backend", text_rule(d, {"runtime", "selected_backend"}));
  bullet("support_tier", text_rule(d, {"runtime", "support_tier"}));
  bullet("resolution_policy", text_rule(d, {"runtime", "resolution_policy"}));
  bullet("backend_adapter", label_text_at_path(d, {"runtime", "backend_adapter"}, "none"));
  bullet("execution_semantics", text_rule(d, {"route", "execution_semantics"}));
  for (const char* key :
       {"metal_numeric_scaffold_only", "metal_complete_model_forward_supported", "metal_model_conditioned_inputs",
        "mlx_metal_prefix_layers_attention", "metal_prefix_layers_cpu_reference"}) {
    bullet(key, flag_text_at_path(d, {"route", key}));
  }
  bullet("mlx_metal_prefix_dispatch_count", count_text_at_path(d, {"route", "mlx_metal_prefix_dispatch_count"}));
  bullet("metal_prefix_cpu_reference_dispatch_count",
         count_text_at_path(d, {"route", "metal_prefix_cpu_reference_dispatch_count"}));
  bullet("metal_direct_decode_tokens", flag_text_at_path(d, {"route", "metal_direct_decode_tokens"}));
  bullet("metal_direct_decode_batching_opportunity_observed",
         label_text_at_path(d, {"route", "metal_direct_decode_batching_opportunity_observed"}, "unknown"));
  bullet("metal_direct_decode_model_bound_ffn", flag_text_at_path(d, {"route", "metal_direct_decode_model_bound_ffn"}));
  bullet("metal_direct_decode_checksum_lo", label_text_at_path(d, {"route", "metal_direct_decode_checksum_lo"}, "0"));
  for (const char* key :
       {"metal_direct_decode_batched_logits_group_count", "metal_direct_decode_batched_logits_token_count",
        "metal_direct_decode_batched_group_fallback_count", "metal_direct_decode_batched_group_fallback_token_count"}) {
    bullet(key, count_text_at_path(d, {"route", key}));
  }
  for (const char* key :
       {"metal_real_model_tensor_inputs", "metal_real_model_forward", "metal_model_artifacts_validated"}) {
    bullet(key, flag_text_at_path(d, {"route", key}));
  }
  for (const char* key : {"mlx_metal_projection_f32_binding_count", "mlx_metal_projection_f16_binding_count",
                          "mlx_metal_projection_bf16_binding_count", "mlx_metal_projection_unsupported_binding_count",
                          "mlx_metal_rms_norm_f32_binding_count", "mlx_metal_rms_norm_f16_binding_count",
                          "mlx_metal_rms_norm_bf16_binding_count", "mlx_metal_rms_norm_unsupported_binding_count"}) {
    bullet(key, count_text_at_path(d, {"route", key}));
  }
  const Value* route = json_at_path(d, {"route"});
  for (std::string_view key : kKvTelemetryDecisions) {
    bullet(key, std::to_string(route != nullptr ? route_counter_from_json(*route, key) : 0));
  }
  bullet("prefix_cache_path", text_rule(d, {"route", "prefix_cache_path"}));
  bullet("prefix_cache_evidence", text_rule(d, {"route", "prefix_cache_evidence"}));
  bullet("prefix_reuse_provenance", text_rule(d, {"route", "prefix_reuse_provenance"}));
  bullet("backend_reported_cached_prompt_tokens",
         label_text_at_path(d, {"route", "backend_reported_cached_prompt_tokens"}, "none"));
  // Of these four, only ttft_ms can be null in a document made by the builder; the others were
  // stored as numbers.
  for (const char* key : {"ttft_ms", "decode_tok_s", "memory_peak_mb", "prefix_hit_rate"}) {
    bullet(key, two_decimals_at_path(d, {"metrics", key}));
  }
  out +=
      "\nThis directory is a named trusted baseline snapshot. Compare future benchmark runs against this directory "
      "instead of overwriting it in place.\n";
  return out;
}

// Runs the checks on the source files, the slug and the target before creating anything, so a
// refusal at that stage leaves the output root as it was.
CliResult<fs::path> write_trusted_baseline_artifacts(const fs::path& source, const std::string& name,
                                                     const fs::path& output_root) {
  ZO_TRY(const Value manifest, load_json_value(source / "manifest.json"));
  ZO_TRY(const Value environment, load_json_value(source / "environment.json"));
  ZO_TRY(const Value metrics, load_json_value(source / "metrics.json"));
  std::error_code ec;
  // summary.md is not parsed, only copied later, so its presence is tested here; otherwise its
  // absence would show up only after staging had begun. The error_code overload returns false on
  // failure instead of throwing.
  if (!fs::is_regular_file(source / "summary.md", ec)) {
    return base::err(CliError::contract("benchmark artifact missing summary.md: " + baseline_shown(source)));
  }
  const std::string slug = baseline_slug(name);
  if (slug.empty()) return base::err(CliError::usage("baseline name must contain at least one alphanumeric character"));
  const fs::path target = output_root / slug;
  // Any entry with this name blocks publication, including a baseline whose different name led to
  // the same slug.
  if (fs::exists(target, ec) && !ec) {
    return base::err(
        CliError::contract("trusted baseline already exists and will not be overwritten: " + baseline_shown(target)));
  }
  // Staging is created directly under the output root, next to the target, because a rename cannot
  // cross file systems. Its name has the form seconds, hex token, baseline-staging and slug,
  // joined by hyphens.
  ZO_TRY(const ResultDir staging, create_unique_result_dir(output_root, "baseline-staging", slug));
  ZO_TRY(const Value document, build_trusted_baseline_json(name, slug, source, manifest, environment, metrics));
  ZO_RETURN_IF_ERROR(write_json_file(staging.path / "trusted_baseline.json", document));
  const std::string md = build_trusted_baseline_summary_markdown(document);
  // Temporary name and rename, as every artefact file: an interrupted write leaves no half page.
  if (auto w = base::write_file_atomic((staging.path / "trusted_baseline.md").string(), md); !w.ok()) {
    return base::err(CliError::runtime("failed to write trusted_baseline.md in " + baseline_shown(staging.path) + ": " +
                                       w.error().message));
  }
  // The inputs are copied byte for byte rather than written again from the parsed values, so the
  // baseline keeps the run's files exactly. One that has vanished since the checks above still
  // stops publication.
  for (const char* file : {"manifest.json", "environment.json", "metrics.json", "summary.md"}) {
    ZO_RETURN_IF_ERROR(copy_required_artifact_file(source, staging.path, file));
  }
  // A run may lack these two, which is no error; one that exists but cannot be copied still fails
  // the command.
  for (const char* file : {"routes.json", "trace.json"}) {
    ZO_RETURN_IF_ERROR(copy_optional_artifact_file(source, staging.path, file));
  }
  // The step that makes the baseline visible, so it must come after every write and copy. rename
  // does not replace a directory that has entries, so a baseline published under this slug since
  // the check above makes this fail instead of being overwritten.
  fs::rename(staging.path, target, ec);
  if (ec) {
    return base::err(CliError::runtime("failed to publish trusted baseline " + baseline_shown(staging.path) + " -> " +
                                       baseline_shown(target) + ": " + base::os_error_text(ec.value())));
  }
  // The staging path no longer exists after the rename, so callers get the final one.
  return target;
}

CliResult<void> handle_baseline(const Args& args) {
  ZO_RETURN_IF_ERROR(reject_unknown_flags("baseline", args, kBaselineValueFlags, kBaselineSwitches));
  ZO_TRY(const std::string source_arg, required_flag(args, "--source"));
  ZO_TRY(const std::string name, required_flag(args, "--name"));
  ZO_TRY(const std::string output_arg, required_flag(args, "--output-root"));
  const bool json = has_flag(args, "--json");
  const fs::path source(source_arg);
  const fs::path output_root(output_arg);
  // The source is checked before the output root is dealt with, so a missing directory or a
  // contract-failure result is refused first.
  ZO_RETURN_IF_ERROR(require_existing_dir(source));
  ZO_RETURN_IF_ERROR(reject_contract_failure_artifact_dir(source, "source"));
  // Must precede the writer: the staging directory is made with a one-level mkdir, which needs the
  // root to exist.
  ZO_RETURN_IF_ERROR(ensure_output_root(output_root));
  ZO_TRY(const fs::path published, write_trusted_baseline_artifacts(source, name, output_root));
  // The summary record's publication constructor (named apart from its `baseline` field).
  return print_benchmark_artifact_summary(
      BenchmarkArtifactSummary::baseline_publication(source, name, output_root, published), json);
}

}  // namespace zo::bench
