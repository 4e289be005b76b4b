// The scenario and replay commands: load and validate a manifest, run it step by step on an
// in-process engine session, apply the run gates (correctness, prefix reuse, determinism), write
// the run's result directory and print a one-object summary.
//
// Exit status: 0 when both gates pass; 2 for a refused contract (a contract-failure result
// directory is written unless the manifest file is missing or fails to load); 3 when a gate
// fails (the normal result directory is written first); 1 for usage and runtime failures.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "bench/cli_error.h"
#include "bench/manifest.h"
#include "bench/run_record.h"
#include "bench/runtime_config.h"
#include "bench/runtime_observation.h"

namespace zo::bench {

struct GateVerdict {
  bool passed = true;
  std::optional<std::string> reason;
};

// The outcome of one manifest execution: the first run's finalised observation, the runtime it
// ran on, both gates and the tool mode ("mlx_runtime" or "llama_cpp_stepwise_runtime").
struct RuntimeResult {
  RuntimeObservation observation;
  RuntimeConfig runtime;
  GateVerdict correctness;
  GateVerdict determinism;
  std::string tool_mode;
};

CliResult<void> handle_scenario(const Args& args);
CliResult<void> handle_replay(const Args& args);

// Runs the manifest (twice when checks.expect_deterministic) and applies both gates.
CliResult<RuntimeResult> execute_manifest_runtime(const BenchmarkManifest& manifest);
// Correctness error with the failed gate's reason (correctness first).
CliResult<void> enforce_runtime_gates(const RuntimeResult& result);
// {"requests": <the result object's "requests">} or {"requests": null}.
base::json::Value deterministic_runtime_digest(const base::json::Value& result_json);

// What the result-directory writers read of a manifest and of a finished run.
RunManifest run_manifest_of(const BenchmarkManifest& manifest);
RunResult run_result_of(const RuntimeResult& result);

}  // namespace zo::bench
