// EngineStepReport: what one session step did (counters of the engine core, the step's route
// decisions when it needed route bookkeeping, the runner's Metal dispatch trace when it has one).
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.h"
#include "core/engine/kv_counters.h"
#include "core/metal_dispatch_trace.h"
#include "sdk/route_report.h"

namespace zo::core {
struct EngineStepOutcome;
}

namespace zo::sdk {

struct EngineStepReport {
  std::optional<std::uint64_t> step_id;
  std::uint32_t scheduled_requests = 0;
  std::uint32_t scheduled_tokens = 0;
  std::uint32_t ttft_events = 0;
  std::uint32_t prefix_hits = 0;
  std::uint32_t kv_usage_blocks = 0;
  core::KvCounters kv;
  std::uint64_t request_active_records = 0;
  std::uint64_t request_terminal_snapshots = 0;
  std::uint64_t request_terminal_snapshot_order = 0;
  std::uint64_t request_terminal_snapshot_bytes = 0;
  std::uint32_t waiting_requests = 0;
  std::uint32_t evictions = 0;
  std::uint32_t preempted_requests = 0;
  std::uint32_t preempted_tokens = 0;
  std::uint64_t cpu_time_us = 0;
  std::uint64_t runner_time_us = 0;
  std::optional<GenerateRouteReport> route;
  std::optional<core::MetalDispatchTrace> metal_dispatch;

  // The counters of an engine-core step outcome (route and Metal dispatch left to the caller).
  static EngineStepReport from_outcome(const core::EngineStepOutcome& outcome);
};

// Compact JSON in declaration order; `step_id` is null when absent; `route` and `metal_dispatch`
// only when present.
base::json::Value to_json(const EngineStepReport& r);

}  // namespace zo::sdk
