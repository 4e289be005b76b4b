// GET /metrics: every metric of the server as one Prometheus text page (format 0.0.4).
//
// Nothing is registered in advance or cached: each scrape copies the server state (live
// models, request owners, step statistics, serving statistics, arbiter statistics) and writes
// seven groups of families in a fixed order: 1 server traffic, 2 admission and generation
// workers, 3 request-owner index, 4 engine steps (only once a step was observed), 5
// fleet-dispatch summary, 6 device arbiter (only with arbiter entries of loaded models), 7
// memory. Locks are taken one at a time and never nested; counters are read one by one, so
// the families are not one consistent instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "server/state/app_state.h"
#include "server/state/metrics.h"

namespace zo::server::metrics {

// The handler: 200, content-type "text/plain; version=0.0.4", the page as body. Never fails.
http::Response prometheus_metrics(const state::AppState& state);

// The page itself.
std::string metrics_page(const state::AppState& state);

// What the array library and the operating system measure for the whole process.
struct ProcessMemory {
  std::optional<std::uint64_t> active_bytes;
  std::optional<std::uint64_t> cache_bytes;
  std::optional<std::uint64_t> peak_bytes;
  std::uint64_t recommended_working_set_bytes = 0;   // 0: not reported
  std::optional<std::uint64_t> host_resident_bytes;  // peak resident set size of the process
};
ProcessMemory read_process_memory();

// The memory figures of one loaded model.
struct ModelMemorySample {
  std::string model_id;
  std::optional<state::ModelMemoryGauges> kv;  // the latest runner KV report, if any
  std::uint64_t weight_artifact_bytes = 0;
  bool weight_artifact_available = false;
};
// One sample per live model, in the list's order: its KV report from `steps` and the weight
// bytes of its artifacts directory, measured now.
std::vector<ModelMemorySample> model_memory_samples(const std::vector<state::LiveState>& live,
                                                    const std::map<std::string, state::EngineStepStats>& steps);

// Group 7, the memory families.
void append_memory_metrics(std::string& out, const std::vector<ModelMemorySample>& models,
                           const ProcessMemory& process);

}  // namespace zo::server::metrics
