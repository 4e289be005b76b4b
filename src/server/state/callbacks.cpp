#include "server/state/callbacks.h"

#include <mutex>

namespace zo::server::state {

EngineStepSample step_sample(const sdk::EngineStepReport& r) {
  EngineStepSample s;
  s.scheduled_requests = r.scheduled_requests;
  s.scheduled_tokens = r.scheduled_tokens;
  s.prefix_hits = r.prefix_hits;
  s.kv_usage_blocks = r.kv_usage_blocks;
  s.waiting_requests = r.waiting_requests;
  s.kv_allocated_blocks_total = r.kv_allocated_blocks_total;
  s.kv_released_blocks_total = r.kv_released_blocks_total;
  s.kv_cache_evictions_total = r.kv_cache_evictions_total;
  s.kv_free_blocks = r.kv_free_blocks;
  s.kv_block_tables = r.kv_block_tables;
  s.kv_prompt_entries = r.kv_prompt_entries;
  s.kv_block_ref_entries = r.kv_block_ref_entries;
  s.kv_live_prefix_index_keys = r.kv_live_prefix_index_keys;
  s.kv_live_prefix_request_refs = r.kv_live_prefix_request_refs;
  s.kv_cached_blocks = r.kv_cached_blocks;
  s.kv_cached_child_index_keys = r.kv_cached_child_index_keys;
  s.kv_cached_child_edges = r.kv_cached_child_edges;
  s.request_active_records = r.request_active_records;
  s.request_terminal_snapshots = r.request_terminal_snapshots;
  s.request_terminal_snapshot_order = r.request_terminal_snapshot_order;
  s.request_terminal_snapshot_bytes = r.request_terminal_snapshot_bytes;
  if (r.route) s.route_decisions = r.route->crossover_decisions;
  return s;
}

void attach_live_state(const std::shared_ptr<const std::string>& model_id,
                       generation::ServiceState& service,
                       const std::shared_ptr<ServerMetrics>& metrics,
                       const std::shared_ptr<generation::ModelExecutionArbiter>& arbiter,
                       const std::shared_ptr<SharedRequestOwners>& owners) {
  service.set_execution_target(generation::ModelExecutionTarget{model_id, arbiter});
  std::weak_ptr<SharedRequestOwners> weak_owners = owners;
  std::weak_ptr<ServerMetrics> weak_metrics = metrics;
  service.stepwise_terminal_callback.set([weak_owners](std::uint64_t request_id) {
    std::shared_ptr<SharedRequestOwners> o = weak_owners.lock();
    if (!o) return;
    std::unique_lock lock(o->mu);
    o->owners.mark_terminal(request_id);
  });
  service.step_report_callback.set([weak_metrics, model_id](const sdk::EngineStepReport& report) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) {
      m->record_step(*model_id, step_sample(report));
    }
  });
  service.pressure_callback.set([weak_metrics](generation::GenerationPressureEvent event) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_pressure(event);
  });
  service.terminal_stats_callback.set(
      [weak_metrics](const generation::TerminalRequestStats& stats) {
        if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_terminal(stats);
      });
}

}  // namespace zo::server::state
