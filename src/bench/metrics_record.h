// metrics.json: the number sheet of one run (throughput, latency, time per token, prefix reuse,
// KV usage, the verdicts and the replay and churn checks) that comparisons read back.
#pragma once

#include <string>

#include "base/json.h"
#include "bench/run_record.h"

namespace zo::bench {

// Every quotient is 0.0 when its divisor is zero. Cannot fail.
base::json::Value build_metrics_json(const std::string& run_id, const RunResult& result);

// The rates metrics.json and summary.md share.
struct RunRates {
  double prefill_tok_s = 0.0;
  double decode_tok_s = 0.0;
  double cpu_time_per_token_us = 0.0;
  double runner_time_per_token_us = 0.0;
  double runner_time_share_pct = 0.0;
  double prefix_hit_rate = 0.0;

  static RunRates of(const RunResult& r);
};

}  // namespace zo::bench
