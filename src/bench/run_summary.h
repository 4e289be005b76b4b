// summary.md of a run: one Markdown bullet per fact (label, then the value in backticks) and a
// closing paragraph that says how far the numbers can be trusted for the path that ran.
#pragma once

#include <filesystem>
#include <string>

#include "bench/route_readiness.h"
#include "bench/run_record.h"

namespace zo::bench {

// The readiness verdict's input as the run's route decisions give it.
MlxMetalReadinessInput readiness_input_from_run(const RunResult& result);

// Cannot fail.
std::string build_execution_summary_markdown(const std::string& run_id, const std::string& command,
                                             const std::filesystem::path& manifest_path, const RunResult& result);

}  // namespace zo::bench
