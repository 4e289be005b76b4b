// The compare and matrix-compare commands.
//
// compare proves that a candidate run and a baseline run (a run's result directory or a trusted
// baseline) share one benchmark contract - the same manifest and the same recorded host,
// toolchain and runtime route, field by field - and only then creates a comparison directory with
// baseline.json, candidate.json, regression.json and comparison.md. A refused comparison leaves
// nothing on disk.
//
// matrix-compare proves that two matrix runs are the same matrix, both ran cleanly and hold the
// same members, runs the single-run comparison once per member (paired by manifest id, in
// ascending id order) under cases/<id>/, and rolls the members' reports up into
// matrix_regression.json and summary.md.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/cli_error.h"

namespace zo::bench {

CliResult<void> handle_compare(const Args& args);
// Returns the new comparison directory below output_root.
CliResult<std::filesystem::path> write_compare_artifacts(const std::filesystem::path& baseline,
                                                         const std::filesystem::path& candidate,
                                                         const std::filesystem::path& output_root);

CliResult<void> handle_matrix_compare(const Args& args);
CliResult<std::filesystem::path> write_matrix_compare_artifacts(const std::filesystem::path& baseline,
                                                                const std::filesystem::path& candidate,
                                                                const std::filesystem::path& output_root);

struct MatrixCompareMemberResult {
  std::string label;
  std::string manifest_id;
  std::filesystem::path compare_result_dir;
  std::string compare_mode;
  std::string tool_mode;
  std::string execution_semantics;
  std::string selected_backend;
  std::string support_tier;
  std::string resolution_policy;
  double ttft_ms_pct = 0.0;
  double decode_tok_s_pct = 0.0;
  double memory_peak_mb_pct = 0.0;
  double prefix_hit_rate_pct = 0.0;
};

// The members of a matrix.json by manifest id (ascending). Contract errors: "matrix result
// missing members array", "matrix result member missing manifest_id", "matrix result contains
// duplicate manifest_id={}".
CliResult<std::map<std::string, base::json::Value, std::less<>>> matrix_members_by_manifest_id(
    const base::json::Value& matrix);
// Contract "matrix compare member {} missing ttft_ms_pct" (and the three other deltas).
CliResult<MatrixCompareMemberResult> build_matrix_compare_member_result(const base::json::Value& baseline_member,
                                                                        const std::string& manifest_id,
                                                                        const std::filesystem::path& compare_dir,
                                                                        const base::json::Value& report);
base::json::Value build_matrix_regression_json(const std::string& matrix_id, const std::filesystem::path& baseline_dir,
                                               const std::filesystem::path& candidate_dir,
                                               const base::json::Value& baseline_matrix,
                                               const base::json::Value& candidate_matrix,
                                               const std::vector<MatrixCompareMemberResult>& members);
std::string build_matrix_compare_summary_markdown(const std::string& matrix_id,
                                                  const base::json::Value& baseline_matrix,
                                                  const base::json::Value& candidate_matrix,
                                                  const std::vector<MatrixCompareMemberResult>& members);

}  // namespace zo::bench
