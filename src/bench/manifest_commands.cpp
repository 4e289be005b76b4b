/*
 * Runs the scenario and replay commands: checks the flags, loads and validates a manifest,
 * executes it, writes the artifacts, prints a summary and turns failed gates into the command's
 * error. The two handlers share one driver and differ in the command name and the expected class.
 * Execution yields a RuntimeResult holding the observation, the runtime configuration and two
 * verdicts; run_manifest_of and run_result_of flatten manifest and result into the records the
 * artifact writers take. Gates are enforced last, so a run that fails them still leaves its
 * artifacts behind.
 */
#include "bench/manifest_commands.h"

#include <array>
#include <filesystem>
#include <limits>
#include <string_view>

#include "base/text.h"
#include "bench/artifact_files.h"
#include "bench/environment_record.h"
#include "bench/flags.h"
#include "bench/json_io.h"
#include "bench/manifest_loading.h"
#include "bench/manifest_workloads.h"
#include "bench/route_block.h"
#include "bench/run_artifacts.h"

namespace zo::bench {

namespace {

using base::json::Value;

constexpr std::array<std::string_view, 2> kValueFlags = {"--manifest", "--output-root"};
constexpr std::array<std::string_view, 2> kSwitches = {"--json", "--no-trace"};

// Tells whether empty output would be a failure. For a replay one submit event with a positive
// target is enough; an absent target counts as 0, and targets on cancel events are ignored. A
// scenario without a shape asks for nothing.
bool asks_for_output(const BenchmarkManifest& m) {
  if (m.manifest_class == ManifestClass::Replay) {
    for (const ReplayEventManifest& e : m.events) {
      if (e.type == ReplayEventKind::Submit && e.output_tokens_target.value_or(0) > 0) return true;
    }
    return false;
  }
  return m.shape && m.shape->output_tokens_target > 0;
}

// The checks run in a fixed order and the first failure supplies the only reason. Failed requests
// are looked for before non-terminal ones because "Failed" is neither "Finished" nor "Cancelled"
// and would otherwise be reported as still live.
GateVerdict correctness_gate(const BenchmarkManifest& m, const RuntimeObservation& obs) {
  const auto fail = [](const char* reason) { return GateVerdict{false, std::string(reason)}; };
  for (const FinalRequestRecord& s : obs.final_requests) {
    if (s.state == "Failed") return fail("one or more requests reached Failed in engine bring-up execution");
  }
  for (const FinalRequestRecord& s : obs.final_requests) {
    if (s.state != "Finished" && s.state != "Cancelled") {
      return fail("engine execution completed with non-terminal live requests");
    }
  }
  // Cancelled requests may end without tokens; only finished ones must have produced some. The
  // check covers the whole run, so in a replay where one submit asks for output, every finished
  // request has to show tokens.
  if (asks_for_output(m) && !obs.final_requests.empty()) {
    for (const FinalRequestRecord& s : obs.final_requests) {
      if (s.state == "Finished" && s.generated_tokens.empty()) {
        return fail("one or more finished requests produced zero output tokens");
      }
    }
  }
  if (m.checks.require_prefix_reuse) {
    // Testing the total first avoids dividing by zero and counts a run that selected nothing as
    // having no reuse. Otherwise the hit rate in percent is compared with epsilon: 1 hit in 200
    // selections is 0.5 and passes, 0 hits fail.
    const bool none = obs.selected_request_total == 0 ||
                      static_cast<double>(obs.prefix_hits) / static_cast<double>(obs.selected_request_total) * 100.0 <=
                          std::numeric_limits<double>::epsilon();
    if (none) return fail("manifest requires prefix reuse but runtime reported zero prefix hits");
  }
  for (std::uint64_t id : obs.cancelled_request_ids) {
    // Starts as false so that a cancelled id with no final record at all fails too, not only one
    // that ended in another state.
    bool cancelled = false;
    for (const FinalRequestRecord& s : obs.final_requests) {
      if (s.request_id == id) {
        cancelled = s.state == "Cancelled";
        break;
      }
    }
    if (!cancelled) return fail("cancelled replay request did not finish in Cancelled state");
  }
  return {};
}

// Needs both signs: the export note among the runtime notes and a source that contained quantized
// tensors. Without a report or its source quantization the answer is false.
bool dequantized_dense_source(const std::optional<sdk::NativeModelReport>& report) {
  if (!report || !report->source_quantization) return false;
  for (const std::string& note : report->runtime_status.notes) {
    if (note == "source_quantization_dequantized_for_dense_native_export") {
      return report->source_quantization->contains_quantized_tensors;
    }
  }
  return false;
}

// Cheap checks come first, so nothing is created under the output root for bad flags or a missing
// manifest. Errors from loading or validation return directly; contract failure artifacts are
// written only for a contract error raised by execution.
CliResult<void> run_manifest_command(const std::string& command, ManifestClass expected, const Args& args) {
  ZO_RETURN_IF_ERROR(reject_unknown_flags(command, args, kValueFlags, kSwitches));
  ZO_TRY(const std::string manifest_arg, required_flag(args, "--manifest"));
  ZO_TRY(const std::string output_arg, required_flag(args, "--output-root"));
  const bool json = has_flag(args, "--json");
  const bool write_trace = !has_flag(args, "--no-trace");
  const std::filesystem::path manifest_path(manifest_arg);
  const std::filesystem::path output_root(output_arg);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined yields false and is
  // reported like a missing file.
  if (!std::filesystem::is_regular_file(manifest_path, ec)) {
    return base::err(CliError::contract("manifest file does not exist: " + base::utf8_lossy(manifest_arg)));
  }
  ZO_RETURN_IF_ERROR(ensure_output_root(output_root));
  ZO_TRY(const BenchmarkManifest manifest, load_manifest(manifest_path));
  ZO_TRY(const std::uint64_t started_at, unix_timestamp_secs());
  ZO_RETURN_IF_ERROR(validate_manifest(manifest, expected));

  // Built before execution because the success path and the contract failure path both need it.
  const RunManifest record = run_manifest_of(manifest);
  auto executed = execute_manifest_runtime(manifest);
  if (!executed.ok()) {
    // Other kinds of error pass through unchanged and leave no artifacts. A contract error is
    // recorded and summarized, then returned with the artifact directory appended, so the command
    // still fails.
    if (executed.error().kind != CliErrorKind::Contract) return base::err(executed.error());
    const std::string& message = executed.error().message;
    ZO_TRY(const std::filesystem::path dir,
           write_contract_failure_artifacts(command, manifest_path, record, output_root, started_at, message));
    ZO_RETURN_IF_ERROR(print_benchmark_artifact_summary(
        BenchmarkArtifactSummary::manifest_run(command, manifest_path, output_root, dir, "contract_failure"), json));
    return base::err(CliError::contract(message + "\nartifact_dir=" + base::utf8_lossy(dir.string())));
  }
  const RuntimeResult& result = *executed;
  const RunResult run = run_result_of(result);
  ZO_TRY(const std::filesystem::path dir,
         write_execution_artifacts(command, manifest_path, record, output_root, started_at, run, write_trace,
                                   [] { return probe_host(); }));
  // Affects only the status word in the summary. The verdicts become an error in
  // enforce_runtime_gates, after the artifacts and the summary are out.
  const bool passed = result.correctness.passed && result.determinism.passed;
  ZO_RETURN_IF_ERROR(print_benchmark_artifact_summary(
      BenchmarkArtifactSummary::manifest_run(command, manifest_path, output_root, dir,
                                             passed ? "ok" : "completed_with_failures"),
      json));
  return enforce_runtime_gates(result);
}

}  // namespace

// Reduces a result to its requests so that differences elsewhere in it do not count as
// nondeterminism. A missing key becomes null, which means two results that both lack requests
// compare equal.
Value deterministic_runtime_digest(const Value& result_json) {
  Value out = Value::object();
  const Value* requests = result_json.is_object() ? result_json.find("requests") : nullptr;
  out.set("requests", requests != nullptr ? *requests : Value());
  return out;
}

// Correctness is judged on the first run alone, and that run's observation is the one kept. With
// expect_deterministic the manifest runs a second time under the same configuration, only to
// compare digests; an error in the rerun is returned as an error, not as a failed verdict.
CliResult<RuntimeResult> execute_manifest_runtime(const BenchmarkManifest& manifest) {
  ZO_TRY(RuntimeConfig runtime, runtime_config_from_manifest(manifest));
  ZO_TRY(RuntimeObservation observation, execute_manifest_with_runtime(manifest, runtime));
  RuntimeResult result;
  result.correctness = correctness_gate(manifest, observation);
  if (manifest.checks.expect_deterministic) {
    ZO_TRY(RuntimeObservation rerun, execute_manifest_with_runtime(manifest, runtime));
    if (!(deterministic_runtime_digest(observation.result_json) == deterministic_runtime_digest(rerun.result_json))) {
      result.determinism = {false, std::string("deterministic rerun produced a different runtime digest")};
    }
  }
  // Has to read the configuration before it is moved into the result below.
  result.tool_mode =
      runtime.selected_backend == sdk::SelectedBackend::LlamaCpp ? "llama_cpp_stepwise_runtime" : "mlx_runtime";
  result.observation = std::move(observation);
  result.runtime = std::move(runtime);
  return result;
}

// When both gates failed, only the correctness reason is reported; the fixed texts serve verdicts
// that carry no reason.
CliResult<void> enforce_runtime_gates(const RuntimeResult& result) {
  if (!result.correctness.passed) {
    return base::err(CliError::correctness(result.correctness.reason.value_or("correctness gate failed")));
  }
  if (!result.determinism.passed) {
    return base::err(CliError::correctness(result.determinism.reason.value_or("determinism gate failed")));
  }
  return {};
}

RunManifest run_manifest_of(const BenchmarkManifest& m) {
  RunManifest out;
  out.typed_json = manifest_json(m);
  out.id = m.id;
  out.manifest_class = std::string(manifest_class_label(m.manifest_class));
  out.scenario = m.scenario;
  const RuntimeManifest& r = m.runtime;
  out.selected_backend = json_string_label(r.selected_backend);
  out.support_tier = json_string_label(r.support_tier);
  out.resolution_policy = json_string_label(r.resolution_policy);
  out.fallback_reason = r.fallback_reason;
  if (r.backend_adapter) out.backend_adapter = adapter_json(*r.backend_adapter);
  if (r.llama_cpp_preset) out.llama_cpp_preset = preset_json(*r.llama_cpp_preset);
  out.deterministic = r.deterministic;
  out.max_batch_tokens = r.max_batch_tokens;
  out.kv_total_blocks = r.kv_total_blocks;
  out.mlx_model_artifacts_dir = r.mlx_model_artifacts_dir;
  out.prefix_cache = r.flags.prefix_cache;
  // A configuration error is dropped here and leaves derived_runtime empty.
  // execute_manifest_runtime repeats the same conversion and returns the error, so it still
  // reaches the caller.
  if (auto config = runtime_config_from_manifest(m); config.ok()) {
    DerivedRuntime derived;
    derived.selected_backend = json_string_label(config->selected_backend);
    if (config->backend_adapter) derived.backend_adapter_kind = std::string(adapter_kind(*config->backend_adapter));
    // Null stands for the runtime report, which does not exist before execution; run_result_of
    // passes the real one if there is any.
    derived.runtime_block = serialize_runtime_metadata(*config, nullptr);
    out.derived_runtime = std::move(derived);
  }
  return out;
}

// Measurements come from the observation, while backend, tier, policy and adapter come from the
// configuration that was used, not from the manifest's own text.
RunResult run_result_of(const RuntimeResult& result) {
  const RuntimeObservation& o = result.observation;
  const RuntimeConfig& c = result.runtime;
  RunResult r;
  r.ttft_ms = o.first_token_ms;
  r.latency_ms = o.e2e_latency_ms;
  r.step_count = o.step_count;
  r.prefill_tokens = o.prefill_tokens;
  r.decode_tokens = o.decode_tokens;
  r.prefill_steps = o.prefill_steps;
  r.scheduled_token_total = o.scheduled_token_total;
  r.selected_request_total = o.selected_request_total;
  r.prefix_hits = o.prefix_hits;
  r.memory_blocked_steps = o.memory_blocked_steps;
  r.memory_blocked_request_events = o.memory_blocked_request_events;
  r.cpu_time_total_us = o.cpu_time_us_total;
  r.runner_time_total_us = o.runner_time_us_total;
  r.prefill_time_us = o.prefill_runner_time_us;
  r.decode_time_us = o.decode_runner_time_us;
  r.evictions = o.evictions;
  r.kv_peak_blocks = o.kv_peak_blocks;
  r.block_size_tokens = c.block_size_tokens;
  r.llama_cpp_processing_request_events = o.llama_cpp_processing_request_events;
  r.llama_cpp_deferred_request_events = o.llama_cpp_deferred_request_events;
  r.cancel_expected = o.cancelled_request_ids;
  for (const FinalRequestRecord& s : o.final_requests) r.final_states.push_back({s.request_id, s.state});
  r.correctness = {result.correctness.passed, result.correctness.reason};
  r.determinism = {result.determinism.passed, result.determinism.reason};
  for (const core::RouteDecision& d : o.route.crossover_decisions) r.route_decisions.emplace(d.name, d.value);
  r.route = serialize_route_metadata(o.route);
  r.execution_semantics = std::string(route_execution_semantics_label(o.route));
  r.prefix_reuse_provenance = prefix_reuse_provenance_label(o.route);
  for (const StepTraceEntry& e : o.steps) r.steps.push_back({e.json(), e.decode_item_count()});
  r.runtime_block = serialize_runtime_metadata(c, o.runtime_report ? &*o.runtime_report : nullptr);
  r.observation = o.result_json;
  r.tool_mode = result.tool_mode;
  r.selected_backend = json_string_label(c.selected_backend);
  r.support_tier = json_string_label(c.support_tier);
  r.resolution_policy = json_string_label(c.resolution_policy);
  if (c.backend_adapter) r.backend_adapter = adapter_json(*c.backend_adapter);
  if (c.llama_cpp_preset) r.llama_cpp_preset = preset_json(*c.llama_cpp_preset);
  r.fallback_reason = c.fallback_reason;
  // The model report observed during the run takes precedence; the configuration's report is the
  // fallback when the run supplied none.
  r.native_dense_dequantized_source = dequantized_dense_source(
      o.runtime_report && o.runtime_report->mlx_model ? o.runtime_report->mlx_model : c.native_model_report());
  return r;
}

CliResult<void> handle_scenario(const Args& args) {
  return run_manifest_command("scenario", ManifestClass::Scenario, args);
}
CliResult<void> handle_replay(const Args& args) { return run_manifest_command("replay", ManifestClass::Replay, args); }

}  // namespace zo::bench
