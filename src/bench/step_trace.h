// One observed engine step of a manifest run: which requests the scheduler admitted, selected,
// deferred, blocked on memory and cleaned up, what each scheduled item did, the route of the
// executed batch, and the step's timings and KV figures. trace.json lists these entries in order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.h"
#include "core/engine/route_metadata.h"

namespace zo::bench {

struct StepTraceItem {
  std::uint64_t request_id = 0;
  std::uint64_t input_token_count = 0;
  std::uint32_t position_start = 0;
  std::uint32_t position_end_exclusive = 0;
  std::uint32_t scheduled_token_count = 0;
  std::uint32_t prefix_tokens_reused = 0;
  std::uint32_t prefix_blocks_reused = 0;
  bool decode = false;  // written as "Decode", else "Prefill"
};

// The runner of this platform never reports a Metal dispatch trace, so entries carry none and
// their JSON has no "metal_dispatch" member.
struct StepTraceEntry {
  std::optional<std::uint64_t> step_id;
  std::vector<std::uint64_t> admitted_request_ids;
  std::vector<std::uint64_t> selected_request_ids;
  std::vector<std::uint64_t> deferred_request_ids;
  std::vector<std::uint64_t> memory_blocked_request_ids;
  std::vector<std::uint64_t> cleanup_request_ids;
  core::RouteMetadata route;  // the executed batch's route; empty when no batch ran
  std::vector<StepTraceItem> items;
  std::uint64_t t_ms = 0;
  std::uint64_t cpu_time_us = 0;
  std::uint64_t runner_time_us = 0;
  std::uint32_t scheduled_tokens = 0;
  std::uint32_t prefix_hits = 0;
  std::uint32_t kv_usage_blocks = 0;
  std::uint32_t evictions = 0;
  std::uint32_t preempted_requests = 0;
  std::uint32_t preempted_tokens = 0;
  bool runner_executed = false;

  // The entry as an object assembled as a value (written with sorted keys); the route as its
  // route block.
  base::json::Value json() const;
  std::uint32_t decode_item_count() const;
};

}  // namespace zo::bench
