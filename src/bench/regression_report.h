// The regression report of a comparison (regression.json) and its Markdown page (comparison.md).
//
// The report sets the candidate run beside the baseline run from the documents both left behind:
// the four percent deltas of their metrics, the runtime identity and route observations of each
// side (read from environment.json), their MLX Metal readiness verdicts and, when the baseline is
// a trusted baseline, its identity. It judges nothing: the gates are fixed words and every report
// asks for human review. Both builders are pure; only a metric that cannot be read fails.
#pragma once

#include <string>

#include "base/json.h"
#include "bench/cli_error.h"

namespace zo::bench {

// (c - b) / b * 100; 0.0 when both are zero (below 2^-52 in magnitude), null when only the
// baseline is; a non-finite result is null.
base::json::Value percent_delta(double baseline, double candidate);

// The report object (keys sorted when written). Contract errors of metric_number for the four
// metrics ttft_ms, decode_tok_s, memory_peak_mb, prefix_hit_rate (baseline before candidate).
CliResult<base::json::Value> build_regression_json(const base::json::Value& baseline_metrics,
                                                   const base::json::Value& candidate_metrics,
                                                   const base::json::Value& baseline_environment,
                                                   const base::json::Value& candidate_environment,
                                                   const base::json::Value* trusted_baseline);

// comparison.md: one bullet per fact of the report, the table of deltas and a closing note chosen
// by the tool mode and execution semantics. Never fails; missing values read as placeholders.
std::string build_compare_summary_markdown(const base::json::Value& baseline_metrics,
                                           const base::json::Value& candidate_metrics, const base::json::Value& report,
                                           const base::json::Value* trusted_baseline);

}  // namespace zo::bench
