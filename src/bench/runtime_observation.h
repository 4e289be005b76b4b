// What a manifest run sees of its engine session while it steps it: run-wide counters, the run's
// merged route with the route variants seen, one StepTraceEntry per step, and at the end the
// final state of every request and the runtime result object that the gates and the artefact
// writers read.
//
// Two ways of watching, one per runtime: the native runtime hands over each EngineCore step
// outcome (observe_step); the delegated llama.cpp runtime hands over the session's step report
// and the request reports before and after the step (observe_llama_cpp_session_step).
//
//   RuntimeObservation obs(session.runtime_report());
//   while (...) { ZO_TRY(auto outcome, core.step(...)); obs.observe_step(core, outcome, t_ms); }
//   ZO_RETURN_IF_ERROR(obs.finalize(core, ids, external_ids, end_ms, 16));
//
// Single-threaded: owned by the thread that steps the session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "bench/step_trace.h"
#include "bench/synthetic_requests.h"
#include "core/engine/engine_core.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session.h"
#include "sdk/step_report.h"

namespace zo::bench {

struct FinalRequestRecord {
  std::string external_id;
  std::uint64_t request_id = 0;
  std::string state;  // "Waiting", ..., "Finished", "Cancelled", "Failed"
  std::uint32_t processed_prompt_tokens = 0;
  std::vector<std::uint32_t> generated_tokens;
  bool cancel_requested = false;
  std::optional<std::string> last_error;

  base::json::Value json() const;
};

using RequestReports = std::map<std::uint64_t, sdk::SessionRequestReport>;

class RuntimeObservation {
 public:
  explicit RuntimeObservation(std::optional<sdk::RuntimeReport> report = std::nullopt)
      : runtime_report(std::move(report)) {}

  void observe_step(const core::EngineCore& core, const core::EngineStepOutcome& outcome, std::uint64_t t_ms);
  void observe_llama_cpp_session_step(const RequestReports& previous, const RequestReports& current,
                                      const sdk::EngineStepReport& report, std::uint64_t t_ms);
  // Folds one route into `route` and the sets of variants seen.
  void merge_route_metadata(const core::RouteMetadata& incoming);
  // Error "missing request snapshot RequestId(n)" leaves the earlier results in place.
  base::Result<void, std::string> finalize(const core::EngineCore& core, const std::vector<std::uint64_t>& ids,
                                           const std::map<std::uint64_t, std::string>& external_ids,
                                           std::uint64_t end_ms, std::uint32_t block_size_tokens);
  void finalize_llama_cpp(std::vector<std::pair<SyntheticRequestSpec, sdk::SessionRequestReport>> pairs,
                          std::uint64_t end_ms);

  std::optional<std::uint64_t> first_token_ms;
  core::RouteMetadata route;
  std::vector<StepTraceEntry> steps;
  std::vector<FinalRequestRecord> final_requests;
  std::optional<sdk::RuntimeReport> runtime_report;
  base::json::Value result_json;
  std::uint64_t step_count = 0;
  std::uint64_t e2e_latency_ms = 0;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t decode_tokens = 0;
  std::uint64_t prefill_steps = 0;
  std::uint64_t decode_steps = 0;
  std::uint64_t scheduled_token_total = 0;
  std::uint64_t selected_request_total = 0;
  std::uint64_t prefix_hits = 0;
  std::uint64_t memory_blocked_steps = 0;
  std::uint64_t memory_blocked_request_events = 0;
  std::uint64_t cpu_time_us_total = 0;
  std::uint64_t runner_time_us_total = 0;
  std::uint64_t prefill_runner_time_us = 0;
  std::uint64_t decode_runner_time_us = 0;
  double memory_peak_mb = 0.0;
  std::uint64_t evictions = 0;
  std::uint64_t preempted_requests = 0;
  std::uint64_t preempted_tokens = 0;
  std::uint64_t cleanup_count = 0;
  std::uint64_t llama_cpp_processing_request_events = 0;
  std::uint64_t llama_cpp_deferred_request_events = 0;
  std::set<std::uint64_t> cancelled_request_ids;
  std::set<std::string> seen_execution_plans;
  std::set<std::string> seen_attention_routes;
  std::set<std::string> seen_kv_modes;
  std::set<std::string> seen_barrier_modes;
  std::uint32_t kv_peak_blocks = 0;

 private:
  void store_result_json();
};

// Whether any of the ids is Waiting, Runnable, Running or BlockedOnMemory; "missing request
// snapshot RequestId(n)" when the core does not know one.
base::Result<bool, std::string> has_live_requests(const core::EngineCore& core, const std::vector<std::uint64_t>& ids);
// The same through the session's request reports ("missing llama.cpp request n").
base::Result<bool, std::string> llama_cpp_session_has_live_requests(const sdk::EngineSession& session,
                                                                    const std::vector<std::uint64_t>& ids);
base::Result<RequestReports, std::string> llama_cpp_reports_for_session(const sdk::EngineSession& session,
                                                                        const std::vector<std::uint64_t>& ids);
bool llama_cpp_reports_changed(const RequestReports& previous, const RequestReports& current);

// Current absent: incoming; both present and different: the mixed label; otherwise current.
std::optional<std::string> merge_route_variant(const std::optional<std::string>& current,
                                               const std::optional<std::string>& incoming, const std::string& mixed);
// Absent for no values, the value for one, the mixed label for more.
std::optional<std::string> aggregate_route_variant(const std::set<std::string>& values, const std::string& mixed);

}  // namespace zo::bench
