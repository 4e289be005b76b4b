/*
 * Turns one observed engine step into its trace entry and counts its decode items. The JSON method
 * builds the item objects first, then gathers them with the step's figures, its request-id lists
 * and the serialized route in one object; both methods only read the entry, so they can be called
 * repeatedly.
 */
#include "bench/step_trace.h"

#include <string_view>

#include "bench/route_block.h"

namespace zo::bench {

namespace {

using base::json::Value;

// An empty list becomes an empty array, not null, so a reader can walk the id members without a
// null check.
Value id_array(const std::vector<std::uint64_t>& ids) {
  Value out = Value::array();
  for (std::uint64_t id : ids) out.push_back(id);
  return out;
}

}  // namespace

Value StepTraceEntry::json() const {
  Value items_json = Value::array();
  for (const StepTraceItem& item : items) {
    Value v = Value::object();
    v.set("request_id", item.request_id);
    v.set("input_token_count", item.input_token_count);
    v.set("position_start", item.position_start);
    v.set("position_end_exclusive", item.position_end_exclusive);
    v.set("scheduled_token_count", item.scheduled_token_count);
    v.set("prefix_tokens_reused", item.prefix_tokens_reused);
    v.set("prefix_blocks_reused", item.prefix_blocks_reused);
    v.set("mode", item.decode ? "Decode" : "Prefill");
    items_json.push_back(std::move(v));
  }
  Value out = Value::object();
  out.set("t_ms", t_ms);
  // A step without an id writes null, which keeps it distinct from a step whose id is 0.
  out.set("step_id", step_id ? Value(*step_id) : Value());
  out.set("admitted_request_ids", id_array(admitted_request_ids));
  out.set("selected_request_ids", id_array(selected_request_ids));
  out.set("deferred_request_ids", id_array(deferred_request_ids));
  out.set("memory_blocked_request_ids", id_array(memory_blocked_request_ids));
  out.set("cleanup_request_ids", id_array(cleanup_request_ids));
  out.set("scheduled_tokens", scheduled_tokens);
  out.set("prefix_hits", prefix_hits);
  out.set("cpu_time_us", cpu_time_us);
  out.set("runner_time_us", runner_time_us);
  out.set("kv_usage_blocks", kv_usage_blocks);
  out.set("evictions", evictions);
  out.set("preempted_requests", preempted_requests);
  out.set("preempted_tokens", preempted_tokens);
  out.set("runner_executed", runner_executed);
  out.set("route", serialize_route_metadata(route));
  out.set("items", std::move(items_json));
  return out;
}

// Prefill items add 0: two decode items and one prefill item give 2.
std::uint32_t StepTraceEntry::decode_item_count() const {
  std::uint32_t n = 0;
  for (const StepTraceItem& item : items) n += item.decode ? 1 : 0;
  return n;
}

}  // namespace zo::bench
