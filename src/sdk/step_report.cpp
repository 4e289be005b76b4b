#include "sdk/step_report.h"

#include "core/engine/engine_core.h"

namespace zo::sdk {

using base::json::Value;

EngineStepReport EngineStepReport::from_outcome(const core::EngineStepOutcome& o) {
  EngineStepReport r;
  r.step_id = o.step_id.value;
  r.scheduled_requests = o.scheduled_requests;
  r.scheduled_tokens = o.scheduled_tokens;
  r.ttft_events = o.ttft_events;
  r.prefix_hits = o.prefix_hits;
  r.kv_usage_blocks = o.kv_usage_blocks;
  r.kv = o.kv;
  r.request_active_records = o.request_active_records;
  r.request_terminal_snapshots = o.request_terminal_snapshots;
  r.request_terminal_snapshot_order = o.request_terminal_snapshot_order;
  r.request_terminal_snapshot_bytes = o.request_terminal_snapshot_bytes;
  r.waiting_requests = o.waiting_requests;
  r.evictions = o.evictions;
  r.preempted_requests = o.preempted_requests;
  r.preempted_tokens = o.preempted_tokens;
  r.cpu_time_us = o.cpu_time_us;
  r.runner_time_us = o.runner_time_us;
  return r;
}

Value to_json(const EngineStepReport& r) {
  Value out = Value::object();
  // An absent step id is written as null rather than left out: the engine step report's own
  // record defines `step_id` as null when no step ran, and an idle delegated session answers
  // /v1/step with exactly that empty report, which its clients read as {"step_id":null,...}.
  out.set("step_id", r.step_id ? Value(*r.step_id) : Value());
  out.set("scheduled_requests", r.scheduled_requests);
  out.set("scheduled_tokens", r.scheduled_tokens);
  out.set("ttft_events", r.ttft_events);
  out.set("prefix_hits", r.prefix_hits);
  out.set("kv_usage_blocks", r.kv_usage_blocks);
  out.set("kv_allocated_blocks_total", r.kv.allocated_blocks_total);
  out.set("kv_released_blocks_total", r.kv.released_blocks_total);
  out.set("kv_cache_evictions_total", r.kv.cache_evictions_total);
  out.set("kv_free_blocks", r.kv.free_blocks);
  out.set("kv_block_tables", r.kv.block_tables);
  out.set("kv_prompt_entries", r.kv.prompt_entries);
  out.set("kv_block_ref_entries", r.kv.block_ref_entries);
  out.set("kv_live_prefix_index_keys", r.kv.live_prefix_index_keys);
  out.set("kv_live_prefix_request_refs", r.kv.live_prefix_request_refs);
  out.set("kv_cached_blocks", r.kv.cached_blocks);
  out.set("kv_cached_child_index_keys", r.kv.cached_child_index_keys);
  out.set("kv_cached_child_edges", r.kv.cached_child_edges);
  out.set("request_active_records", r.request_active_records);
  out.set("request_terminal_snapshots", r.request_terminal_snapshots);
  out.set("request_terminal_snapshot_order", r.request_terminal_snapshot_order);
  out.set("request_terminal_snapshot_bytes", r.request_terminal_snapshot_bytes);
  out.set("waiting_requests", r.waiting_requests);
  out.set("evictions", r.evictions);
  out.set("preempted_requests", r.preempted_requests);
  out.set("preempted_tokens", r.preempted_tokens);
  out.set("cpu_time_us", r.cpu_time_us);
  out.set("runner_time_us", r.runner_time_us);
  if (r.route) out.set("route", to_json(*r.route));
  // No runner of this CPU runtime launches Metal kernels, so the trace is always empty and the
  // member never appears (docs/switches-metal-only.md, "Reports that stay empty").
  if (r.metal_dispatch) {
    const auto& t = *r.metal_dispatch;
    Value md = Value::object();
    md.set("runtime", t.runtime);
    md.set("command_buffer_status", core::metal_command_buffer_status_json(t.command_buffer_status));
    md.set("binary_archive_state", core::metal_binary_archive_state_json(t.binary_archive_state));
    Value kernels = Value::array();
    for (const auto& k : t.kernels) {
      Value kv = Value::object();
      kv.set("kernel_name", k.kernel_name);
      kv.set("threadgroups", k.threadgroups);
      kv.set("threads_per_threadgroup", k.threads_per_threadgroup);
      kernels.push_back(std::move(kv));
    }
    md.set("kernels", std::move(kernels));
    out.set("metal_dispatch", std::move(md));
  }
  return out;
}

}  // namespace zo::sdk
