/*
 * Writes the files of a benchmark run into a new directory and prints the closing summary of a
 * command. Both writers create the directory first, because the run id it yields goes into the
 * later records, then write file after file and return at the first failure. The writer for
 * finished runs takes its data from a RunResult; the contract-failure writer has only the manifest
 * and an error text, from which the helpers work out a code, an advice, a tool mode and a runtime
 * block. The summary struct is filled by one of three factories and rendered as JSON or as
 * key=value lines.
 */
#include "bench/run_artifacts.h"

#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/text.h"
#include "bench/artifact_files.h"
#include "bench/metrics_record.h"
#include "bench/run_summary.h"

namespace zo::bench {

namespace {

using base::json::Value;

// A file name on Linux may hold any bytes, while JSON and Markdown need valid UTF-8, hence the
// lossy conversion. The result is for reading: for a name that is not UTF-8 it no longer equals
// the path on disk, so don't open files with it.
std::string display(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

// A system clock set before 1970 gives a negative count, and the cast would turn -5 into
// 18446744073709551611. In that case the start time stands in, so the run appears to last zero
// seconds.
std::uint64_t completed_secs(std::uint64_t started_at) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? started_at : static_cast<std::uint64_t>(secs);
}

// One row maps a phrase of an error text to its code and advice. The phrase is searched for as
// written, case included, so rewording the error message without changing the row sends that
// failure to the generic code.
struct ClassificationRow {
  const char* needle;
  const char* code;
  const char* action;
};

// These rows are tried before the llama_cpp_cli rule in classify_contract_failure, so a wrong
// backend setup keeps its own code even when the manifest names the CLI adapter. Moving a row to
// the trailing table changes the answer for such manifests.
constexpr ClassificationRow kLeadingRows[] = {
    {"runtime.backend_adapter is required", "llama_backend_adapter_required",
     "Set runtime.backend_adapter to a supported llama.cpp adapter before running delegated benchmark manifests."},
    {"runtime.backend_adapter kind does not match selected_backend", "backend_adapter_kind_mismatch",
     "Align runtime.selected_backend and runtime.backend_adapter.kind so they describe the same delegated backend."},
    {"runtime.backend_adapter must be omitted when selected_backend is mlx", "mlx_backend_adapter_forbidden",
     "Remove runtime.backend_adapter when selected_backend is mlx."},
    {"invalid benchmark runtime backend-resolution contract", "runtime_backend_resolution_contract_invalid",
     "Fix selected_backend, support_tier, resolution_policy, and fallback_reason so they satisfy the benchmark runtime "
     "contract."},
};

// These rows are reached only when the manifest is not a llama_cpp one with the llama_cpp_cli
// adapter. For that pair the answer is already given, whatever phrase of this table the message
// holds.
constexpr ClassificationRow kTrailingRows[] = {
    {"blocking llama.cpp benchmark adapters currently support scenario manifests only",
     "llama_cpp_blocking_replay_unsupported",
     "Use the llama.cpp server adapter for non-MLX llama.cpp workloads, or switch to an MLX-mode manifest for "
     "zo-engine MLX inference."},
    {"blocking llama.cpp benchmark adapters currently require shape.concurrency=1",
     "llama_cpp_blocking_concurrency_unsupported",
     "Reduce shape.concurrency to 1 for blocking llama.cpp benchmark adapters, or use the stepwise llama.cpp server "
     "adapter for multi-request delegated workloads."},
    {"blocking llama.cpp benchmark adapters do not support require_prefix_reuse",
     "llama_cpp_blocking_prefix_reuse_unsupported",
     "Disable require_prefix_reuse for blocking delegated adapters, or use the stepwise llama.cpp server adapter for "
     "delegated prompt-cache benchmark coverage."},
    {"scenario manifest must contain a shape object", "scenario_shape_required",
     "Add a valid shape object to the scenario manifest before rerunning zo-engine-bench scenario."},
};

// The three phrases share one code and one advice, so they need no full rows; a new replay schema
// error of the same kind only needs its phrase here.
constexpr const char* kReplaySchemaNeedles[] = {"submit event missing request_id", "cancel event missing request_id",
                                                "submit event missing prompt_ref"};

// A missing key and a value of another type both give "unknown". The summary needs this because a
// runtime block taken from the derived runtime is passed on without a check of its keys.
std::string string_or_unknown(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "unknown";
}

}  // namespace

// The route comes from annotated_route() and not from the stored route, since the record must also
// hold the decode batching flag that is worked out from the steps.
Value build_routes_json(const std::string& run_id, const RunResult& r) {
  Value out = Value::object();
  out.set("mode", r.tool_mode);
  out.set("route", r.annotated_route());
  out.set("run_id", run_id);
  out.set("runtime", r.runtime_block);
  out.set("schema_version", "zo.engine_bench.routes.v1");
  return out;
}

Value build_trace_json(const std::string& run_id, const RunResult& r) {
  Value steps = Value::array();
  // Only the JSON part of a step goes into the trace, in the order the steps ran. A run without
  // steps still gets an empty array, so the key is present in either case.
  for (const StepTrace& s : r.steps) steps.push_back(s.json);
  Value out = Value::object();
  out.set("mode", r.tool_mode);
  out.set("observation", r.observation);
  out.set("run_id", run_id);
  out.set("runtime", r.runtime_block);
  out.set("schema_version", "zo.engine_bench.trace.v1");
  out.set("steps", std::move(steps));
  return out;
}

CliResult<std::filesystem::path> write_execution_artifacts(const std::string& command,
                                                           const std::filesystem::path& manifest_path,
                                                           const RunManifest& manifest,
                                                           const std::filesystem::path& output_root,
                                                           std::uint64_t started_at, const RunResult& result,
                                                           bool write_trace, const HostProbe& probe) {
  // No label is passed here, unlike in the contract-failure writer. The directory has to exist
  // before anything else, as its run_id is written into the environment, metrics, routes and trace
  // records and the summary.
  ZO_TRY(const ResultDir dir, create_unique_result_dir(output_root, std::nullopt, manifest.id));
  // AsBuilt keeps the manifest's own member order. The other JSON files use the default order of
  // write_json_file, which the tests expect to be sorted by key.
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "manifest.json", manifest.typed_json, JsonKeyOrder::AsBuilt));
  // Building this record can fail by itself, apart from writing it. By then manifest.json is on
  // disk and stays there.
  ZO_TRY(const Value environment,
         build_environment_json(dir.run_id, command, manifest_path, output_root, started_at, result, probe));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "environment.json", environment));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "metrics.json", build_metrics_json(dir.run_id, result)));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "routes.json", build_routes_json(dir.run_id, result)));
  if (write_trace) ZO_RETURN_IF_ERROR(write_json_file(dir.path / "trace.json", build_trace_json(dir.run_id, result)));
  const std::string summary = build_execution_summary_markdown(dir.run_id, command, manifest_path, result);
  // Temporary name and rename, like the JSON files: an interrupted write leaves no half summary.
  if (auto w = base::write_file_atomic((dir.path / "summary.md").string(), summary); !w.ok()) {
    return base::err(
        CliError::runtime("failed to write summary.md in " + display(dir.path) + ": " + w.error().message));
  }
  return dir.path;
}

// The first match wins, in the order leading rows, CLI adapter rule, trailing rows, replay
// phrases, generic code. For example, "scenario manifest must contain a shape object" gives
// scenario_shape_required for tier mlx_preview, but llama_cpp_cli_token_workload_unsupported for
// tier llama_cpp with adapter llama_cpp_cli.
std::pair<std::string, std::string> classify_contract_failure(const std::optional<std::string>& adapter_kind,
                                                              const std::string& support_tier,
                                                              const std::string& message) {
  for (const ClassificationRow& row : kLeadingRows) {
    // The phrase may stand anywhere in the message, so callers can put context before or after it.
    if (message.find(row.needle) != std::string::npos) return {row.code, row.action};
  }
  // This rule looks at the manifest alone and ignores the message. An empty adapter_kind compares
  // unequal to the string, so a manifest without an adapter goes on to the trailing rows.
  if (support_tier == "llama_cpp" && adapter_kind == "llama_cpp_cli") {
    return {"llama_cpp_cli_token_workload_unsupported",
            "Use runtime.backend_adapter.kind=llama_cpp_server_completion for token-based llama.cpp benchmark "
            "manifests."};
  }
  for (const ClassificationRow& row : kTrailingRows) {
    if (message.find(row.needle) != std::string::npos) return {row.code, row.action};
  }
  for (const char* needle : kReplaySchemaNeedles) {
    if (message.find(needle) != std::string::npos) {
      return {"replay_event_schema_invalid",
              "Repair the replay events so submit/cancel entries include the required request identifiers and prompt "
              "references."};
    }
  }
  return {"contract_validation_failed",
          "Review the manifest/runtime contract and rerun with a supported workload shape or runtime configuration."};
}

// A derived runtime, when present, takes precedence over the manifest's own fields. Without one
// the adapter kind alone decides: llama_cpp_server_completion gives the stepwise mode, and another
// kind or no adapter gives the blocking mode.
std::string contract_failure_tool_mode(const RunManifest& m) {
  if (m.derived_runtime) {
    if (m.derived_runtime->selected_backend == "mlx") return "mlx_runtime";
    return m.derived_runtime->backend_adapter_kind == "llama_cpp_server_completion" ? "llama_cpp_stepwise_runtime"
                                                                                    : "llama_cpp_blocking_runtime";
  }
  return m.backend_adapter_kind() == "llama_cpp_server_completion" ? "llama_cpp_stepwise_runtime"
                                                                   : "llama_cpp_blocking_runtime";
}

// A derived runtime already carries its finished block, which is returned unchanged. Otherwise the
// block is put together from the manifest's fields, so a run that failed before a runtime was
// derived still records what was asked for.
Value serialize_contract_failure_runtime(const RunManifest& m) {
  if (m.derived_runtime) return m.derived_runtime->runtime_block;
  Value out = Value::object();
  out.set("selected_backend", m.selected_backend);
  out.set("support_tier", m.support_tier);
  out.set("resolution_policy", m.resolution_policy);
  // Optional fields that are not set are left out and not written as null. Readers must therefore
  // look a key up before using it, as the summary below does for the adapter.
  if (m.fallback_reason) out.set("fallback_reason", *m.fallback_reason);
  if (m.backend_adapter) out.set("backend_adapter", *m.backend_adapter);
  if (m.llama_cpp_preset) out.set("llama_cpp_preset", *m.llama_cpp_preset);
  out.set("deterministic", m.deterministic);
  out.set("max_batch_tokens", m.max_batch_tokens);
  if (m.kv_total_blocks) out.set("kv_total_blocks", *m.kv_total_blocks);
  if (m.mlx_model_artifacts_dir) out.set("mlx_model_artifacts_dir", *m.mlx_model_artifacts_dir);
  Value flags = Value::object();
  flags.set("prefix_cache", m.prefix_cache);
  out.set("flags", std::move(flags));
  return out;
}

CliResult<std::filesystem::path> write_contract_failure_artifacts(
    const std::string& command, const std::filesystem::path& manifest_path, const RunManifest& manifest,
    const std::filesystem::path& output_root, std::uint64_t started_at, const std::string& message) {
  // The label becomes part of the directory name, which sets these directories apart from those of
  // finished runs below the same output root.
  ZO_TRY(const ResultDir dir, create_unique_result_dir(output_root, "contract-failure", manifest.id));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "manifest.json", manifest.typed_json, JsonKeyOrder::AsBuilt));
  const std::uint64_t completed = completed_secs(started_at);
  // The error_code overload reports a missing or unreadable working directory as a value and does
  // not throw. On that return the new directory remains, holding only manifest.json.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    return base::err(CliError::runtime("failed to resolve current working directory for contract failure artifact: " +
                                       base::os_error_text(ec.value())));
  }
  const auto [code, action] =
      classify_contract_failure(manifest.backend_adapter_kind(), manifest.support_tier, message);
  // The same block goes into contract_failure.json and supplies the backend lines of summary.md,
  // so the two files can't disagree about the runtime.
  const Value runtime = serialize_contract_failure_runtime(manifest);

  Value benchmark = Value::object();
  benchmark.set("completed_at_unix_s", completed);
  benchmark.set("cwd", display(cwd));
  benchmark.set("manifest_path", display(manifest_path));
  benchmark.set("output_root", display(output_root));
  benchmark.set("started_at_unix_s", started_at);
  Value failure = Value::object();
  failure.set("class", "contract");
  failure.set("code", code);
  failure.set("message", message);
  failure.set("recommended_action", action);
  Value manifest_info = Value::object();
  manifest_info.set("class", manifest.manifest_class);
  manifest_info.set("id", manifest.id);
  manifest_info.set("scenario", manifest.scenario);
  Value record = Value::object();
  record.set("benchmark", std::move(benchmark));
  record.set("command", command);
  record.set("failure", std::move(failure));
  record.set("manifest", std::move(manifest_info));
  record.set("run_id", dir.run_id);
  record.set("runtime", runtime);
  record.set("schema_version", "zo.engine_bench.contract_failure.v1");
  record.set("status", "contract_failure");
  record.set("tool_mode", contract_failure_tool_mode(manifest));
  ZO_RETURN_IF_ERROR(write_json_file(dir.path / "contract_failure.json", record));

  // This pointer refers into `runtime`, which must stay alive and unchanged until the adapter line
  // is written. It is null when the manifest has no adapter, and the line then shows the JSON
  // string "none", quotes included.
  const Value* adapter = runtime.find("backend_adapter");
  std::string md = "# Benchmark Contract Failure\n\n";
  auto line = [&](std::string_view label, const std::string& value) {
    md += "- ";
    md += label;
    md += ": `" + value + "`\n";
  };
  line("run_id", dir.run_id);
  line("command", "zo-engine-bench " + command);
  line("manifest", display(manifest_path));
  line("status", "contract_failure");
  line("code", code);
  line("selected_backend", string_or_unknown(runtime, "selected_backend"));
  line("support_tier", string_or_unknown(runtime, "support_tier"));
  line("resolution_policy", string_or_unknown(runtime, "resolution_policy"));
  // The value label of the record's adapter: compact JSON with its keys in byte order.
  line("backend_adapter",
       base::json::write(adapter != nullptr ? *adapter : Value("none"), base::json::WriteOptions{.sort_keys = true}));
  line("scenario", manifest.scenario);
  // The message is inserted as it stands and outside backticks, so Markdown signs in it take
  // effect when the summary is rendered.
  md += "\nFailure reason:\n\n" + message + "\n\nRecommended action:\n\n" + action + "\n";
  // Temporary name and rename, like the JSON files: an interrupted write leaves no half summary.
  if (auto w = base::write_file_atomic((dir.path / "summary.md").string(), md); !w.ok()) {
    return base::err(CliError::runtime("failed to write contract-failure summary.md in " + display(dir.path) + ": " +
                                       w.error().message));
  }
  return dir.path;
}

// The caller chooses the status here, while the other two factories fix it to "written". Fields
// that don't apply stay empty, and both output forms leave them out.
BenchmarkArtifactSummary BenchmarkArtifactSummary::manifest_run(std::string command,
                                                                const std::filesystem::path& manifest,
                                                                const std::filesystem::path& output_root,
                                                                const std::filesystem::path& result_dir,
                                                                std::string status) {
  BenchmarkArtifactSummary s;
  s.command = std::move(command);
  s.manifest = display(manifest);
  s.output_root = display(output_root);
  s.result_dir = display(result_dir);
  s.status = std::move(status);
  return s;
}

BenchmarkArtifactSummary BenchmarkArtifactSummary::comparison(std::string command,
                                                              const std::filesystem::path& baseline,
                                                              const std::filesystem::path& candidate,
                                                              const std::filesystem::path& output_root,
                                                              const std::filesystem::path& result_dir) {
  BenchmarkArtifactSummary s;
  s.command = std::move(command);
  s.baseline = display(baseline);
  s.candidate = display(candidate);
  s.output_root = display(output_root);
  s.result_dir = display(result_dir);
  // text() prints no status line for this value, but the JSON form still carries it.
  s.status = "written";
  return s;
}

BenchmarkArtifactSummary BenchmarkArtifactSummary::baseline_publication(const std::filesystem::path& source,
                                                                        std::string name,
                                                                        const std::filesystem::path& output_root,
                                                                        const std::filesystem::path& result_dir) {
  BenchmarkArtifactSummary s;
  // The command is fixed because only one command publishes a baseline; `name` is the name it is
  // published under.
  s.command = "baseline";
  s.source = display(source);
  s.name = std::move(name);
  s.output_root = display(output_root);
  s.result_dir = display(result_dir);
  s.status = "written";
  return s;
}

// The order of the calls is the order of the keys in the printed JSON, as the summary is written
// without sorting. Moving a line changes the output that scripts and the tests see.
Value BenchmarkArtifactSummary::to_json() const {
  Value out = Value::object();
  out.set("schema_version", schema_version);
  out.set("command", command);
  if (manifest) out.set("manifest", *manifest);
  if (baseline) out.set("baseline", *baseline);
  if (candidate) out.set("candidate", *candidate);
  if (source) out.set("source", *source);
  if (name) out.set("name", *name);
  out.set("output_root", output_root);
  out.set("result_dir", result_dir);
  out.set("status", status);
  return out;
}

std::string BenchmarkArtifactSummary::text() const {
  std::string out = "zo-engine-bench " + command + "\n";
  if (manifest) out += "manifest=" + *manifest + "\n";
  if (baseline) out += "baseline=" + *baseline + "\n";
  if (candidate) out += "candidate=" + *candidate + "\n";
  if (source) out += "source=" + *source + "\n";
  if (name) out += "name=" + *name + "\n";
  out += "output_root=" + output_root + "\n";
  out += "result_dir=" + result_dir + "\n";
  // The line appears only for a status that tells more than that the files exist: "ok" prints
  // status=ok, "written" prints nothing.
  if (status != "written") out += "status=" + status + "\n";
  return out;
}

// The JSON writer has no failure mode, so there is no serialisation error here. A write to
// standard output that fails (a closed pipe, a full disk) is an error: reported as success, a
// script reading the summary would take a lost result directory for a written one.
CliResult<void> print_benchmark_artifact_summary(const BenchmarkArtifactSummary& summary, bool json) {
  // text() already ends in a line feed, the JSON text does not, so one is added for the latter
  // alone.
  const std::string text = json ? base::json::write_pretty(summary.to_json()) + "\n" : summary.text();
  // Standard output is buffered, so fwrite can accept every byte although the disk is full. The
  // flush forces the real write while the error can still be returned to the caller.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::err(CliError::runtime("failed to write benchmark artifact summary: " + base::last_os_error_text()));
  }
  return {};
}

}  // namespace zo::bench
