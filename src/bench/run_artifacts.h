// The result directory of a scenario or replay run: the execution artefacts of a finished run
// (manifest.json, environment.json, metrics.json, routes.json, trace.json unless switched off,
// summary.md), the contract-failure record of a run that broke its manifest's contract, and the
// summary every artefact-writing command prints last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "bench/cli_error.h"
#include "bench/environment_record.h"
#include "bench/run_record.h"

namespace zo::bench {

base::json::Value build_routes_json(const std::string& run_id, const RunResult& result);
base::json::Value build_trace_json(const std::string& run_id, const RunResult& result);

// Creates a new result directory below the output root and writes the run's files in their
// fixed order; returns the directory. A failure leaves the files written before it. `probe` asks
// the host for the environment record's facts (tests hand in fixed facts).
CliResult<std::filesystem::path> write_execution_artifacts(const std::string& command,
                                                           const std::filesystem::path& manifest_path,
                                                           const RunManifest& manifest,
                                                           const std::filesystem::path& output_root,
                                                           std::uint64_t started_at, const RunResult& result,
                                                           bool write_trace, const HostProbe& probe);

// The stable code and recommended action of a contract failure's error text.
std::pair<std::string, std::string> classify_contract_failure(const std::optional<std::string>& adapter_kind,
                                                              const std::string& support_tier,
                                                              const std::string& message);
std::string contract_failure_tool_mode(const RunManifest& manifest);
base::json::Value serialize_contract_failure_runtime(const RunManifest& manifest);

// Writes manifest.json, contract_failure.json and summary.md into a new directory labelled
// "contract-failure"; returns the directory.
CliResult<std::filesystem::path> write_contract_failure_artifacts(const std::string& command,
                                                                  const std::filesystem::path& manifest_path,
                                                                  const RunManifest& manifest,
                                                                  const std::filesystem::path& output_root,
                                                                  std::uint64_t started_at, const std::string& message);

struct BenchmarkArtifactSummary {
  std::string schema_version = "zo.benchmark_artifact.v1";
  std::string command;
  std::optional<std::string> manifest;
  std::optional<std::string> baseline;
  std::optional<std::string> candidate;
  std::optional<std::string> source;
  std::optional<std::string> name;
  std::string output_root;
  std::string result_dir;
  std::string status;

  static BenchmarkArtifactSummary manifest_run(std::string command, const std::filesystem::path& manifest,
                                               const std::filesystem::path& output_root,
                                               const std::filesystem::path& result_dir, std::string status);
  static BenchmarkArtifactSummary comparison(std::string command, const std::filesystem::path& baseline,
                                             const std::filesystem::path& candidate,
                                             const std::filesystem::path& output_root,
                                             const std::filesystem::path& result_dir);
  // The publication constructor: a static member function cannot share the name `baseline`
  // with the field above, so it carries the longer name.
  static BenchmarkArtifactSummary baseline_publication(const std::filesystem::path& source, std::string name,
                                                       const std::filesystem::path& output_root,
                                                       const std::filesystem::path& result_dir);

  // The JSON form (declared member order, absent optionals left out).
  base::json::Value to_json() const;
  // The key=value lines, each ending in a line feed.
  std::string text() const;
};

// Prints the summary on standard output (pretty JSON with --json); Runtime error when writing
// fails.
CliResult<void> print_benchmark_artifact_summary(const BenchmarkArtifactSummary& summary, bool json);

}  // namespace zo::bench
