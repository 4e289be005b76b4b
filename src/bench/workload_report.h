// The record one serving-stress workload fills (WorkloadReport), its latency sample sets with
// their percentile summaries, and the outcome the command prints (schema
// "zo.serving_workload.report.v1"). All JSON objects here are written with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace zo::bench {

struct LatencySamples {
  std::string name;
  std::vector<std::uint64_t> samples;  // microseconds, in recording order

  // The element at round(p x (n - 1)) of the sorted samples (p clamped to [0, 1], halves away
  // from zero); none without samples.
  static std::optional<std::uint64_t> percentile_us(const std::vector<std::uint64_t>& samples, double p);
  // {"count", "max_us", "mean_us", "min_us", "name", "p50_us", "p95_us", "p99_us"}; every key but
  // name and count null without samples.
  base::json::Value to_summary_json() const;
};

struct PostRestartCacheCounters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t rejected_model_mismatch = 0;
  std::uint64_t rejected_policy_mismatch = 0;
  std::uint64_t rejected_layout_mismatch = 0;
  std::uint64_t rejected_block_size_mismatch = 0;
  std::uint64_t rejected_token_payload_mismatch = 0;
  std::uint64_t rejected_format_version_mismatch = 0;
  std::uint64_t rejected_dtype_mismatch = 0;
  std::uint64_t rejected_other = 0;
};

struct WorkloadReport {
  std::string workload;
  std::uint64_t started_at_unix_secs = 0;
  std::uint64_t elapsed_us = 0;
  LatencySamples foreground_ttft{"foreground_ttft", {}};
  LatencySamples foreground_itl{"foreground_itl", {}};
  LatencySamples cancellation_tail{"cancellation_tail", {}};
  LatencySamples concurrent_short_insert_delta{"concurrent_short_insert_delta", {}};
  std::vector<LatencySamples> extras;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, std::uint64_t>> decisions;
  PostRestartCacheCounters post_restart_cache;

  // A report named `workload`, started now.
  static WorkloadReport create(std::string workload);
  void note(std::string text) { notes.push_back(std::move(text)); }
  void decide(std::string key, std::uint64_t value) { decisions.emplace_back(std::move(key), value); }
  base::json::Value to_json() const;
};

struct WorkloadSkipped {
  std::string reason;
};
struct WorkloadCompleted {
  WorkloadReport report;
};
struct WorkloadFailed {
  std::string error;
  std::optional<WorkloadReport> partial;
};
using WorkloadOutcome = std::variant<WorkloadSkipped, WorkloadCompleted, WorkloadFailed>;

base::json::Value outcome_to_json(const WorkloadOutcome& outcome);

}  // namespace zo::bench
