// The server's counters and statistics: HTTP and gRPC request counts, generation pressure,
// serving latency statistics and per-model engine-step statistics.
//
// One ServerMetrics per process, shared by the middleware (HTTP counters), the gRPC service
// and the generation workers' callbacks (callbacks.h). Counters are relaxed atomic additions;
// the three statistics records each have their own mutex and no operation holds two of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "core/engine/kv_counters.h"
#include "sdk/step_report.h"
#include "server/generation/service_state.h"

namespace zo::server::state {

// KV memory figures of the latest step that reported KV request snapshots.
struct ModelMemoryGauges {
  std::uint64_t kv_logical_bytes = 0;
  std::uint64_t kv_capacity_bytes = 0;
  std::uint64_t kv_linear_state_bytes = 0;
  std::uint64_t kv_paged_pool_slab_bytes = 0;
  std::uint64_t prefix_cache_bytes = 0;
  std::uint64_t kv_full_attention_layers = 0;
  std::uint64_t kv_sliding_window_layers = 0;
  std::uint64_t kv_rotated_ring_layers = 0;
  std::uint64_t kv_linear_state_layers = 0;
  std::uint64_t kv_paged_pool_slabs = 0;

  // KV linear-state bytes + (paged slab bytes when non-zero, else contiguous capacity),
  // saturating.
  std::uint64_t physical_kv_bytes() const;
};

// Per-model engine-step statistics. "Folded" fields are cumulative counters that survive the
// model's retirement in the retired totals; the others are latest values.
struct EngineStepStats {
  // Folded.
  std::uint64_t steps_total = 0;
  std::uint64_t scheduled_requests_total = 0;
  std::uint64_t scheduled_tokens_total = 0;
  std::uint64_t prefix_hits_total = 0;
  std::map<std::string, std::uint64_t> route_totals;  // tracked and summed route counters
  // The totals are folded, the sizes are latest values.
  core::KvCounters kv;
  // Latest values.
  std::uint64_t scheduled_requests = 0;
  std::uint64_t scheduled_tokens = 0;
  std::uint64_t kv_usage_blocks = 0;
  std::uint64_t waiting_requests = 0;
  std::uint64_t request_active_records = 0;
  std::uint64_t request_terminal_snapshots = 0;
  std::uint64_t request_terminal_snapshot_order = 0;
  std::uint64_t request_terminal_snapshot_bytes = 0;
  std::map<std::string, std::uint64_t> route_last;    // last value of each tracked counter
  std::map<std::string, std::uint64_t> route_latest;  // values stored as latest
  std::optional<ModelMemoryGauges> memory;

  void apply(const sdk::EngineStepReport& sample);
  // Adds the folded counters into `totals` (saturating).
  void fold_into(EngineStepStats& totals) const;
};

struct ServingStats {
  static constexpr std::size_t kTtftWindow = 512;
  std::optional<double> decode_tok_per_sec_ewma;
  std::deque<std::uint64_t> ttft_window_ms;  // oldest first
};

class ServerMetrics {
 public:
  std::atomic<std::uint64_t> http_requests_total{0};
  std::atomic<std::uint64_t> http_requests_in_flight{0};
  std::atomic<std::uint64_t> http_status_2xx_total{0};
  std::atomic<std::uint64_t> http_status_4xx_total{0};
  std::atomic<std::uint64_t> http_status_5xx_total{0};
  std::atomic<std::uint64_t> grpc_requests_total{0};
  std::atomic<std::uint64_t> grpc_requests_in_flight{0};
  std::atomic<std::uint64_t> grpc_status_ok_total{0};
  std::atomic<std::uint64_t> grpc_status_error_total{0};
  std::atomic<std::uint64_t> generation_saturated_commands_total{0};
  std::atomic<std::uint64_t> generation_stream_backlog_overflows_total{0};
  std::atomic<std::uint64_t> generation_completed_requests_total{0};

  // Worker callbacks.
  void record_step(const std::string& model_id, const sdk::EngineStepReport& sample);
  void record_pressure(generation::GenerationPressureEvent event);
  void record_terminal(const generation::TerminalRequestStats& stats);

  // Forgets a model's step statistics, adding its folded counters to the retired totals.
  void retire_model_steps(const std::string& model_id);

  // Copies for readers (the metrics endpoint).
  ServingStats serving() const;
  EngineStepStats retired_step_totals() const;
  std::map<std::string, EngineStepStats> step_stats() const;

 private:
  mutable base::Mutex serving_mu_;
  ServingStats serving_ ZO_GUARDED_BY(serving_mu_);
  mutable base::Mutex retired_mu_;
  EngineStepStats retired_ ZO_GUARDED_BY(retired_mu_);
  mutable base::Mutex steps_mu_;
  std::map<std::string, EngineStepStats> steps_ ZO_GUARDED_BY(steps_mu_);
};

}  // namespace zo::server::state
