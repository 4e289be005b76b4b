/*
 * Summarizes latency samples and turns a workload's report and outcome into JSON. A report is
 * created with its name and start time, filled by the workload, and serialized at the end, when
 * each sample set computes its own summary. The outcome wraps that report with a status, or
 * carries a skip reason or an error in its place. Serialization leaves the samples in recording
 * order.
 */
#include "bench/workload_report.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zo::bench {

namespace {

using base::json::Value;

Value report_optional_u64(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// Nearest-rank lookup without interpolation. For 10 samples and p = 0.95 the rank is 0.95 x 9 =
// 8.55, rounded to index 9, so the largest sample is returned. The empty check must come first,
// since size() - 1 would wrap.
std::optional<std::uint64_t> LatencySamples::percentile_us(const std::vector<std::uint64_t>& samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  // NaN is replaced before the clamp because std::clamp would pass it through, and converting NaN
  // to an integer index is undefined.
  const double clamped = std::clamp(std::isnan(p) ? 0.0 : p, 0.0, 1.0);
  const auto index = static_cast<std::size_t>(std::round(clamped * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(index, sorted.size() - 1)];
}

Value LatencySamples::to_summary_json() const {
  Value out = Value::object();
  out.set("name", name);
  out.set("count", static_cast<std::uint64_t>(samples.size()));
  if (samples.empty()) {
    // The keys stay present with null values, so a set without samples has the same shape as a
    // full one and cannot be mistaken for zero latency.
    for (const char* key : {"min_us", "max_us", "mean_us", "p50_us", "p95_us", "p99_us"}) out.set(key, Value());
    return out;
  }
  // Summed in 128 bits so that large microsecond values cannot overflow a 64-bit total before the
  // division.
  unsigned __int128 sum = 0;
  for (std::uint64_t s : samples) sum += s;
  out.set("min_us", *std::min_element(samples.begin(), samples.end()));
  out.set("max_us", *std::max_element(samples.begin(), samples.end()));
  out.set("mean_us", static_cast<double>(sum) / static_cast<double>(samples.size()));
  out.set("p50_us", report_optional_u64(percentile_us(samples, 0.50)));
  out.set("p95_us", report_optional_u64(percentile_us(samples, 0.95)));
  out.set("p99_us", report_optional_u64(percentile_us(samples, 0.99)));
  return out;
}

WorkloadReport WorkloadReport::create(std::string workload) {
  WorkloadReport r;
  r.workload = std::move(workload);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before the epoch gives a negative count, which would become a huge number
  // when cast to unsigned; it is stored as 0.
  r.started_at_unix_secs = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  return r;
}

Value WorkloadReport::to_json() const {
  Value cache = Value::object();
  const PostRestartCacheCounters& c = post_restart_cache;
  cache.set("hits", c.hits);
  cache.set("misses", c.misses);
  cache.set("rejected_model_mismatch", c.rejected_model_mismatch);
  cache.set("rejected_policy_mismatch", c.rejected_policy_mismatch);
  cache.set("rejected_layout_mismatch", c.rejected_layout_mismatch);
  cache.set("rejected_block_size_mismatch", c.rejected_block_size_mismatch);
  cache.set("rejected_token_payload_mismatch", c.rejected_token_payload_mismatch);
  cache.set("rejected_format_version_mismatch", c.rejected_format_version_mismatch);
  cache.set("rejected_dtype_mismatch", c.rejected_dtype_mismatch);
  cache.set("rejected_other", c.rejected_other);

  Value extra_sets = Value::object();
  // Extra sets are keyed by their own names, so each needs a name distinct from the others in the
  // report.
  for (const LatencySamples& s : extras) extra_sets.set(s.name, s.to_summary_json());
  Value decision_list = Value::array();
  // Decisions are written as a list of pairs, which keeps their recording order and any repeated
  // key.
  for (const auto& [key, value] : decisions) {
    Value d = Value::object();
    d.set("key", key);
    d.set("value", value);
    decision_list.push_back(std::move(d));
  }
  Value note_list = Value::array();
  for (const std::string& n : notes) note_list.push_back(n);

  Value out = Value::object();
  out.set("schema", "zo.serving_workload.report.v1");
  out.set("workload", workload);
  out.set("started_at_unix_secs", started_at_unix_secs);
  out.set("elapsed_us", elapsed_us);
  out.set("foreground_ttft", foreground_ttft.to_summary_json());
  out.set("foreground_itl", foreground_itl.to_summary_json());
  out.set("cancellation_tail", cancellation_tail.to_summary_json());
  out.set("concurrent_short_insert_delta", concurrent_short_insert_delta.to_summary_json());
  out.set("post_restart_cache", std::move(cache));
  out.set("extras", std::move(extra_sets));
  out.set("decisions", std::move(decision_list));
  out.set("notes", std::move(note_list));
  return out;
}

Value outcome_to_json(const WorkloadOutcome& outcome) {
  Value out = Value::object();
  if (const auto* s = std::get_if<WorkloadSkipped>(&outcome)) {
    out.set("reason", s->reason);
    out.set("status", "skipped");
  } else if (const auto* c = std::get_if<WorkloadCompleted>(&outcome)) {
    out.set("report", c->report.to_json());
    out.set("status", "completed");
  } else {
    // The two tests above leave one alternative, so this std::get matches; a fourth outcome type
    // would need its own branch before it.
    const auto& f = std::get<WorkloadFailed>(outcome);
    out.set("error", f.error);
    // A failure that happened before a report existed writes null here.
    out.set("partial", f.partial ? f.partial->to_json() : Value());
    out.set("status", "failed");
  }
  return out;
}

}  // namespace zo::bench
