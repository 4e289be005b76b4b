// The matrix command: runs the scenario manifests of a matrix manifest one after another through
// the manifest runner, keeps each member's ordinary result directory under cases/<manifest id>/,
// rolls the members up into matrix_manifest.json, matrix.json and summary.md, prints the
// artefact summary and only then gates the run: any member with a contract failure ends it with
// a Contract error, any member with a failed gate with a Correctness error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/cli_error.h"
#include "bench/manifest.h"

namespace zo::bench {

struct MatrixMemberResult {
  std::string label;  // the member's label, else the member manifest's id
  std::string manifest_id;
  std::filesystem::path manifest_path;  // resolved
  std::string scenario;
  std::string model_family;
  std::string status;  // "ok", "completed_with_failures" or "contract_failure"
  std::string tool_mode;
  std::string selected_backend;
  std::string support_tier;
  std::string resolution_policy;
  std::filesystem::path result_dir;
  std::optional<double> ttft_ms;
  std::optional<double> decode_tok_s;
  std::optional<double> prefix_hit_rate;
  std::optional<bool> correctness_passed;
  std::optional<bool> determinism_passed;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_message;
};

struct MatrixExecutionResult {
  std::filesystem::path result_dir;
  std::string status;
  std::vector<MatrixMemberResult> members;
};

CliResult<void> handle_matrix(const Args& args);

// Runtime "failed to read matrix manifest {}: {}"; Contract "failed to parse matrix manifest {}
// as JSON: {}".
CliResult<BenchmarkMatrixManifest> load_matrix_manifest(const std::filesystem::path& path);
// Contract "matrix manifest members array must not be empty".
CliResult<void> validate_matrix_manifest(const BenchmarkMatrixManifest& manifest);
CliResult<MatrixExecutionResult> execute_matrix_manifest(const std::filesystem::path& manifest_path,
                                                         const BenchmarkMatrixManifest& manifest,
                                                         const std::filesystem::path& output_root, bool write_trace);
CliResult<void> enforce_matrix_gates(const MatrixExecutionResult& result);

// "contract_failure" when any member failed its contract, else "ok" when all are "ok", else
// "completed_with_failures".
std::string matrix_status(const std::vector<MatrixMemberResult>& members);
// matrix.json (sorted keys); the only failure is reading the manifest file for its fingerprint.
CliResult<base::json::Value> build_matrix_json(const std::string& run_id, const std::filesystem::path& manifest_path,
                                               const BenchmarkMatrixManifest& manifest,
                                               const std::filesystem::path& result_dir,
                                               const std::vector<MatrixMemberResult>& members);
std::string build_matrix_summary_markdown(const BenchmarkMatrixManifest& manifest,
                                          const std::vector<MatrixMemberResult>& members, const std::string& status);

}  // namespace zo::bench
