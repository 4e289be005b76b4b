/*
 * Accumulates what a benchmark run did, step by step, and closes it into final request records and
 * a result JSON object. On one path observe_step and finalize read the engine core; on the other
 * observe_llama_cpp_session_step infers activity by comparing two sets of request reports, and
 * finalize_llama_cpp closes the run. Both feed the same counters, step trace and run-wide route,
 * which merge_route_metadata rebuilds from the variants seen so far. Steps must be observed in
 * order and the finalizer called last, because it stores a snapshot of the counters. The free
 * functions at the end tell whether requests are still live and whether reports have moved.
 */
#include "bench/runtime_observation.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "bench/route_block.h"
#include "core/engine/request_state.h"

namespace zo::bench {

namespace {

using base::sat_add;
using base::json::Value;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// runner_time x part / total in 128-bit arithmetic, truncated and saturated.
std::uint64_t apportion(std::uint64_t runner_time, std::uint64_t part, std::uint64_t total) {
  // The product of two 64-bit values fits in 128 bits, so it cannot overflow before the division.
  // total must not be zero; observe_step tests its sum first. A runner time of 100 with 30 of 40
  // tokens gives 75. Truncation can lose a little: shares of 1 and 2 out of 3 give 33 and 66, not
  // 100 together.
  const unsigned __int128 v = static_cast<unsigned __int128>(runner_time) * part / total;
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

// Any state not listed counts as no longer live. The overload below applies the same four states
// to session reports, and the two have to stay in step for both paths to agree on when a run is
// over.
bool is_live_state(core::RequestState s) {
  return s == core::RequestState::Waiting || s == core::RequestState::Runnable || s == core::RequestState::Running ||
         s == core::RequestState::BlockedOnMemory;
}
bool is_live_state(sdk::SessionRequestState s) {
  return s == sdk::SessionRequestState::Waiting || s == sdk::SessionRequestState::Runnable ||
         s == sdk::SessionRequestState::Running || s == sdk::SessionRequestState::BlockedOnMemory;
}

std::vector<std::uint64_t> raw_ids(const std::vector<core::RequestId>& ids) {
  std::vector<std::uint64_t> out;
  out.reserve(ids.size());
  for (core::RequestId id : ids) out.push_back(id.value);
  return out;
}

std::string missing_snapshot(std::uint64_t id) {
  return "missing request snapshot " + core::debug_string(core::RequestId{id});
}

// Adds each incoming decision to the one of the same name (saturating at the 32-bit maximum);
// the result in ascending name order.
std::map<std::string, std::uint32_t> summed_decisions(const std::vector<core::RouteDecision>& current,
                                                      const std::vector<core::RouteDecision>& incoming) {
  std::map<std::string, std::uint32_t> out;
  // emplace keeps the first entry if current repeats a name, while repeats in incoming are added
  // up by the loop below.
  for (const core::RouteDecision& d : current) out.emplace(d.name, d.value);
  for (const core::RouteDecision& d : incoming) {
    // A name not seen before starts at zero, so its first value is taken over unchanged.
    std::uint32_t& v = out[d.name];
    v = base::sat_add32(v, d.value);
  }
  return out;
}

std::vector<core::RouteDecision> decision_list(const std::map<std::string, std::uint32_t>& m) {
  std::vector<core::RouteDecision> out;
  out.reserve(m.size());
  for (const auto& [name, value] : m) out.push_back({name, value});
  return out;
}

// Defines what llama_cpp_reports_changed regards as movement: a field that is not compared here
// can change without being noticed.
bool same_report(const sdk::SessionRequestReport& a, const sdk::SessionRequestReport& b) {
  return a.request_id == b.request_id && a.model_id == b.model_id && a.state == b.state &&
         a.prompt_tokens == b.prompt_tokens && a.processed_prompt_tokens == b.processed_prompt_tokens &&
         a.output_tokens == b.output_tokens && a.output_token_logprobs == b.output_token_logprobs &&
         a.prompt_len == b.prompt_len && a.output_len == b.output_len && a.max_output_tokens == b.max_output_tokens &&
         a.cancel_requested == b.cancel_requested && a.execution_plan_ref == b.execution_plan_ref &&
         a.route == b.route && a.finish_reason == b.finish_reason && a.terminal_stop_reason == b.terminal_stop_reason &&
         a.last_error == b.last_error;
}

// The stable sort keeps records with equal ids in the order they were handed in.
void sort_by_request_id(std::vector<FinalRequestRecord>& states) {
  std::stable_sort(states.begin(), states.end(), [](const FinalRequestRecord& a, const FinalRequestRecord& b) {
    return a.request_id < b.request_id;
  });
}

}  // namespace

Value FinalRequestRecord::json() const {
  Value tokens = Value::array();
  for (std::uint32_t t : generated_tokens) tokens.push_back(t);
  Value out = Value::object();
  out.set("external_id", external_id);
  out.set("request_id", request_id);
  out.set("state", state);
  out.set("processed_prompt_tokens", processed_prompt_tokens);
  out.set("generated_tokens", std::move(tokens));
  out.set("cancel_requested", cancel_requested);
  // The key is written in either case, with null when there was no error.
  out.set("last_error", last_error ? Value(*last_error) : Value());
  return out;
}

// Folds values one at a time: absent with "a" gives "a", "a" with absent stays "a", and "a" with
// "b" gives the mixed label. The label then differs from any ordinary value that follows, so the
// result stays mixed.
std::optional<std::string> merge_route_variant(const std::optional<std::string>& current,
                                               const std::optional<std::string>& incoming, const std::string& mixed) {
  if (!current) return incoming;
  if (incoming && *incoming != *current) return mixed;
  return current;
}

// Works on all distinct values seen, so repeats do not matter: {"a"} gives "a", {"a", "b"} gives
// the mixed label, and an empty set gives none.
std::optional<std::string> aggregate_route_variant(const std::set<std::string>& values, const std::string& mixed) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return *values.begin();
  return mixed;
}

// Folds one step's or one request's route into the run-wide one. The four variant fields are
// derived afresh from the sets on each call, not from the previous label, and the sets therefore
// have to live as long as the observation.
void RuntimeObservation::merge_route_metadata(const core::RouteMetadata& incoming) {
  if (incoming.execution_plan) seen_execution_plans.insert(*incoming.execution_plan);
  if (incoming.attention_route) seen_attention_routes.insert(*incoming.attention_route);
  if (incoming.kv_mode) seen_kv_modes.insert(*incoming.kv_mode);
  if (incoming.barrier_mode) seen_barrier_modes.insert(*incoming.barrier_mode);
  route.execution_plan = aggregate_route_variant(seen_execution_plans, "mixed_step_plans");
  route.attention_route = aggregate_route_variant(seen_attention_routes, "mixed_attention_routes");
  route.kv_mode = aggregate_route_variant(seen_kv_modes, "mixed_kv_modes");
  route.barrier_mode = aggregate_route_variant(seen_barrier_modes, "mixed_barrier_modes");

  std::map<std::string, std::uint32_t> decisions =
      summed_decisions(route.crossover_decisions, incoming.crossover_decisions);
  // These counts are assigned after the summing on purpose of order: the map already holds the
  // counts of the previous call, and adding to them would inflate them. After plans A, B and A
  // again the value is 2.
  decisions["execution_plan_variants"] = static_cast<std::uint32_t>(seen_execution_plans.size());
  decisions["attention_route_variants"] = static_cast<std::uint32_t>(seen_attention_routes.size());
  decisions["kv_mode_variants"] = static_cast<std::uint32_t>(seen_kv_modes.size());
  decisions["barrier_mode_variants"] = static_cast<std::uint32_t>(seen_barrier_modes.size());
  const auto nonzero = [&](const char* name) {
    auto it = decisions.find(name);
    return it != decisions.end() && it->second != 0;
  };
  // Tested on the summed decisions, so one hit anywhere in the run keeps its influence on the path
  // for all later calls.
  const bool live = nonzero("live_share_hits");
  const bool retained = nonzero("retained_cache_hits");
  route.crossover_decisions = decision_list(decisions);
  if (live && retained) {
    route.prefix_cache_path = "mixed_live_and_retained";
  } else if (live) {
    route.prefix_cache_path = "live_request_share";
  } else if (retained) {
    route.prefix_cache_path = "retained_prompt_prefix_cache";
  } else {
    // While no hit has been counted, the path follows the latest incoming metadata and is not
    // merged with earlier ones.
    route.prefix_cache_path = incoming.prefix_cache_path.value_or("metadata_lookup");
  }
}

// Takes in one finished engine step: run totals first, then the trace entry. It reads block usage
// from the core's KV manager at the time of the call, so it should run before the next step
// changes that usage.
void RuntimeObservation::observe_step(const core::EngineCore& core, const core::EngineStepOutcome& o,
                                      std::uint64_t t_ms) {
  step_count += 1;
  selected_request_total += o.plan.scheduled_requests.size();
  scheduled_token_total += o.scheduled_tokens;
  prefix_hits += o.prefix_hits;
  // Steps and requests are counted separately: one step that blocks three requests adds 1 to the
  // first counter and 3 to the second.
  if (!o.plan.memory_blocked_requests.empty()) {
    memory_blocked_steps += 1;
    memory_blocked_request_events += o.plan.memory_blocked_requests.size();
  }
  cpu_time_us_total += o.cpu_time_us;
  runner_time_us_total += o.runner_time_us;
  evictions = sat_add(evictions, o.evictions);
  preempted_requests = sat_add(preempted_requests, o.preempted_requests);
  preempted_tokens = sat_add(preempted_tokens, o.preempted_tokens);
  const std::uint32_t total = core.kv_manager.total_blocks();
  const std::uint32_t free = core.kv_manager.available_blocks();
  // Guards the unsigned subtraction, which would wrap to a huge peak if free ever exceeded total.
  // 100 blocks with 60 free give 40 in use.
  const std::uint32_t in_use = total > free ? total - free : 0;
  kv_peak_blocks = std::max(kv_peak_blocks, in_use);
  cleanup_count += o.cleanup_results.size();
  // Set once, by the first step with a first-token event; later events leave it alone.
  if (!first_token_ms && o.ttft_events != 0) first_token_ms = t_ms;

  StepTraceEntry entry;
  entry.step_id = o.step_id.value;
  entry.admitted_request_ids = raw_ids(o.admitted_requests);
  entry.selected_request_ids = raw_ids(o.plan.scheduled_requests);
  entry.deferred_request_ids = raw_ids(o.plan.deferred_requests);
  entry.memory_blocked_request_ids = raw_ids(o.plan.memory_blocked_requests);
  for (const core::FreeResult& f : o.cleanup_results) entry.cleanup_request_ids.push_back(f.request_id.value);
  // A step without a batch still gets a trace entry, with no items and a default route, and leaves
  // the prefill and decode figures untouched.
  if (const std::optional<core::ExecutionBatch>& batch = o.plan.execution_batch) {
    std::uint64_t prefill_sum = 0;
    std::uint64_t decode_sum = 0;
    bool any_prefill = false;
    bool any_decode = false;
    for (const core::ExecutionItem& item : batch->items) {
      // Every mode other than Decode is booked as prefill.
      const bool decode = item.mode == core::ExecutionMode::Decode;
      if (decode) {
        decode_tokens += item.scheduled_token_count;
        decode_sum += item.scheduled_token_count;
        any_decode = true;
      } else {
        prefill_tokens += item.scheduled_token_count;
        prefill_sum += item.scheduled_token_count;
        any_prefill = true;
      }
      entry.items.push_back({item.request_id.value, item.input_tokens.size(), item.position_start, item.position_end,
                             item.scheduled_token_count, item.reused_prefix_tokens, item.reused_prefix_blocks, decode});
    }
    // The step has a single runner time, so it is split between prefill and decode by their token
    // shares. The test for a positive sum also keeps apportion from dividing by zero.
    const std::uint64_t sum = sat_add(prefill_sum, decode_sum);
    if (sum > 0) {
      if (o.runner_time_us != 0 && prefill_sum != 0) {
        prefill_runner_time_us = sat_add(prefill_runner_time_us, apportion(o.runner_time_us, prefill_sum, sum));
      }
      if (o.runner_time_us != 0 && decode_sum != 0) {
        decode_runner_time_us = sat_add(decode_runner_time_us, apportion(o.runner_time_us, decode_sum, sum));
      }
    }
    // A step with both kinds of item counts in both totals, so the two together can exceed
    // step_count. An item with zero scheduled tokens is enough to count.
    if (any_prefill) prefill_steps += 1;
    if (any_decode) decode_steps += 1;
    entry.route = batch->route_metadata;
  }
  // The run-wide route comes from what the runner returned, while the trace entry above keeps the
  // route planned for the batch. A step without runner output does not alter the run-wide route.
  if (o.runner_output) merge_route_metadata(o.runner_output->route_metadata);

  entry.t_ms = t_ms;
  entry.cpu_time_us = o.cpu_time_us;
  entry.runner_time_us = o.runner_time_us;
  entry.scheduled_tokens = o.scheduled_tokens;
  entry.prefix_hits = o.prefix_hits;
  entry.kv_usage_blocks = in_use;
  entry.evictions = o.evictions;
  entry.preempted_requests = o.preempted_requests;
  entry.preempted_tokens = o.preempted_tokens;
  entry.runner_executed = o.runner_output.has_value();
  steps.push_back(std::move(entry));
}

// Works out which requests took part by comparing their reports in previous and current, since the
// step report is used only for totals. The two maps must enclose exactly this step, or progress is
// credited to the wrong one.
void RuntimeObservation::observe_llama_cpp_session_step(const RequestReports& previous, const RequestReports& current,
                                                        const sdk::EngineStepReport& r, std::uint64_t t_ms) {
  step_count += 1;
  selected_request_total += r.scheduled_requests;
  scheduled_token_total += r.scheduled_tokens;
  // All scheduled tokens are booked as decode on this path; finalize_llama_cpp sets the prefill
  // total from the prompt lengths.
  decode_tokens += r.scheduled_tokens;
  if (r.scheduled_tokens != 0) decode_steps += 1;
  prefix_hits += r.prefix_hits;
  cpu_time_us_total += r.cpu_time_us;
  runner_time_us_total += r.runner_time_us;
  evictions = sat_add(evictions, r.evictions);
  preempted_requests = sat_add(preempted_requests, r.preempted_requests);
  preempted_tokens = sat_add(preempted_tokens, r.preempted_tokens);
  kv_peak_blocks = std::max(kv_peak_blocks, r.kv_usage_blocks);
  if (!first_token_ms && r.ttft_events != 0) first_token_ms = t_ms;

  StepTraceEntry entry;
  std::vector<std::uint64_t> live;
  for (const auto& [id, report] : current) {
    if (is_live_state(report.state)) live.push_back(id);
  }
  core::RouteMetadata step_route;
  std::vector<core::RouteDecision> step_decisions;
  for (const auto& [id, report] : current) {
    auto before = previous.find(id);
    const bool has_before = before != previous.end();
    // A request counts as selected if its output or processed prompt grew, or its state changed.
    // An id without an earlier report is always selected.
    if (has_before && report.output_len <= before->second.output_len &&
        report.processed_prompt_tokens <= before->second.processed_prompt_tokens &&
        report.state == before->second.state) {
      continue;
    }
    entry.selected_request_ids.push_back(id);
    const std::uint32_t start = has_before ? before->second.output_len : 0;
    // Only new output makes an item. Going from 3 to 5 output tokens gives positions 3 to 5 and a
    // count of 2; a request that merely changed state is listed as selected without an item.
    if (report.output_len > start) {
      entry.items.push_back({id, 0, start, report.output_len, report.output_len - start, 0, 0, true});
    }
    const core::RouteMetadata incoming = route_metadata_from_generate_route(report.route);
    merge_route_metadata(incoming);
    // step_route covers this step alone, next to the run-wide merge just above. That is why it
    // uses the pairwise merge, which needs no sets, and why its prefix path can become a mixed
    // label of its own.
    step_route.execution_plan =
        merge_route_variant(step_route.execution_plan, incoming.execution_plan, "mixed_step_plans");
    step_route.attention_route =
        merge_route_variant(step_route.attention_route, incoming.attention_route, "mixed_attention_routes");
    step_route.kv_mode = merge_route_variant(step_route.kv_mode, incoming.kv_mode, "mixed_kv_modes");
    step_route.prefix_cache_path =
        merge_route_variant(step_route.prefix_cache_path, incoming.prefix_cache_path, "mixed_prefix_cache_paths");
    step_route.barrier_mode =
        merge_route_variant(step_route.barrier_mode, incoming.barrier_mode, "mixed_barrier_modes");
    step_decisions = decision_list(summed_decisions(step_decisions, incoming.crossover_decisions));
  }
  step_route.crossover_decisions = std::move(step_decisions);
  // Deferred means live but without visible progress in this step. A request that finished in it
  // is selected yet not live, so it never appears here.
  for (std::uint64_t id : live) {
    if (std::find(entry.selected_request_ids.begin(), entry.selected_request_ids.end(), id) ==
        entry.selected_request_ids.end()) {
      entry.deferred_request_ids.push_back(id);
    }
  }
  // Both counters add up per step: three live requests over four steps give 12 processing events.
  // The first includes the deferred ones.
  llama_cpp_processing_request_events = sat_add(llama_cpp_processing_request_events, live.size());
  llama_cpp_deferred_request_events = sat_add(llama_cpp_deferred_request_events, entry.deferred_request_ids.size());

  entry.step_id = r.step_id;
  entry.route = std::move(step_route);
  entry.t_ms = t_ms;
  entry.cpu_time_us = r.cpu_time_us;
  entry.runner_time_us = r.runner_time_us;
  entry.scheduled_tokens = r.scheduled_tokens;
  entry.prefix_hits = r.prefix_hits;
  entry.kv_usage_blocks = r.kv_usage_blocks;
  entry.evictions = r.evictions;
  entry.preempted_requests = r.preempted_requests;
  entry.preempted_tokens = r.preempted_tokens;
  entry.runner_executed = false;
  steps.push_back(std::move(entry));
}

// Closes a run on the core path. If a snapshot is missing it returns the error with final_requests
// and result_json as they were, though the latency and memory figures are already set.
base::Result<void, std::string> RuntimeObservation::finalize(const core::EngineCore& core,
                                                             const std::vector<std::uint64_t>& ids,
                                                             const std::map<std::uint64_t, std::string>& external_ids,
                                                             std::uint64_t end_ms, std::uint32_t block_size_tokens) {
  e2e_latency_ms = end_ms;
  // The factors are converted to double before multiplying, which avoids 32-bit overflow. Blocks
  // of 16 tokens and a peak of 128 blocks give 16 x 128 x 16.0 / 1024.0 = 32.0.
  memory_peak_mb = static_cast<double>(block_size_tokens) * static_cast<double>(kv_peak_blocks) * 16.0 / 1024.0;
  std::vector<FinalRequestRecord> states;
  states.reserve(ids.size());
  for (std::uint64_t id : ids) {
    std::optional<core::RequestSnapshot> snap = core.request_manager.snapshot(core::RequestId{id});
    if (!snap) return base::err(missing_snapshot(id));
    FinalRequestRecord s;
    auto ext = external_ids.find(id);
    // A request without an external id gets one made from its number, such as "req-7".
    s.external_id = ext != external_ids.end() ? ext->second : "req-" + std::to_string(id);
    s.request_id = id;
    s.state = std::string(core::request_state_debug_name(snap->state));
    s.processed_prompt_tokens = snap->processed_prompt_tokens;
    s.generated_tokens = snap->output_tokens;
    s.cancel_requested = snap->cancel_requested;
    s.last_error = snap->last_error;
    states.push_back(std::move(s));
  }
  sort_by_request_id(states);
  final_requests = std::move(states);
  store_result_json();
  return {};
}

// Takes the pairs by value because the second loop moves tokens and errors out of the reports. The
// first loop has to read its totals from them before that.
void RuntimeObservation::finalize_llama_cpp(
    std::vector<std::pair<SyntheticRequestSpec, sdk::SessionRequestReport>> pairs, std::uint64_t end_ms) {
  e2e_latency_ms = end_ms;
  memory_peak_mb = 0.0;
  std::uint64_t prompt_total = 0;
  std::uint32_t cached = 0;
  for (const auto& [spec, report] : pairs) {
    prompt_total += report.prompt_len;
    auto it = report.route.crossover_decisions.find("delegated_cached_tokens");
    if (it != report.route.crossover_decisions.end()) cached += it->second;  // 32-bit, wrapping
  }
  // Assigned, not added: the prompt lengths are the only source of prefill tokens for this path.
  prefill_tokens = prompt_total;
  if (cached != 0) {
    // A path left by merge_route_metadata is kept. The label is used only if no path was set, as
    // when no step merged a route.
    if (!route.prefix_cache_path) route.prefix_cache_path = "delegated_prompt_cache";
    core::upsert_route_decision(route.crossover_decisions, "delegated_cached_tokens", cached);
  }
  std::vector<FinalRequestRecord> states;
  states.reserve(pairs.size());
  for (auto& [spec, report] : pairs) {
    FinalRequestRecord s;
    s.external_id = spec.external_id;
    s.request_id = spec.request_id;
    switch (report.state) {
      case sdk::SessionRequestState::Finished: s.state = "Finished"; break;
      case sdk::SessionRequestState::Cancelled: s.state = "Cancelled"; break;
      case sdk::SessionRequestState::Failed: s.state = "Failed"; break;
      // Any state that is not terminal, Waiting for instance, is recorded as "Running".
      default: s.state = "Running"; break;
    }
    s.generated_tokens = std::move(report.output_tokens);
    s.processed_prompt_tokens = report.processed_prompt_tokens;
    s.cancel_requested = report.cancel_requested;
    s.last_error = std::move(report.last_error);
    states.push_back(std::move(s));
  }
  sort_by_request_id(states);
  final_requests = std::move(states);
  store_result_json();
}

// Builds the whole object from the current fields, so it must run after final_requests and the
// route have their last values. Later changes to the counters do not show in result_json.
void RuntimeObservation::store_result_json() {
  Value requests = Value::array();
  for (const FinalRequestRecord& s : final_requests) requests.push_back(s.json());
  Value out = Value::object();
  out.set("step_count", step_count);
  // Null when no first-token event was observed, which keeps that case apart from a first token at
  // 0 ms.
  out.set("ttft_ms", first_token_ms ? Value(*first_token_ms) : Value());
  out.set("prefill_tokens", prefill_tokens);
  out.set("decode_tokens", decode_tokens);
  out.set("prefix_hits", prefix_hits);
  out.set("preempted_requests", preempted_requests);
  out.set("preempted_tokens", preempted_tokens);
  out.set("memory_blocked_steps", memory_blocked_steps);
  out.set("memory_blocked_request_events", memory_blocked_request_events);
  out.set("cleanup_count", cleanup_count);
  out.set("llama_cpp_processing_request_events", llama_cpp_processing_request_events);
  out.set("llama_cpp_deferred_request_events", llama_cpp_deferred_request_events);
  out.set("route", serialize_route_metadata(route));
  out.set("requests", std::move(requests));
  result_json = std::move(out);
}

// Stops at the first live request, so a missing id is reported only if it comes before one. An
// empty id list gives false.
base::Result<bool, std::string> has_live_requests(const core::EngineCore& core, const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    std::optional<core::RequestSnapshot> snap = core.request_manager.snapshot(core::RequestId{id});
    if (!snap) return base::err(missing_snapshot(id));
    if (is_live_state(snap->state)) return true;
  }
  return false;
}

// The same early exit as has_live_requests, but reading the session's request reports.
base::Result<bool, std::string> llama_cpp_session_has_live_requests(const sdk::EngineSession& session,
                                                                    const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    std::optional<sdk::SessionRequestReport> report = session.request_report(id);
    if (!report) return base::err("missing llama.cpp request " + std::to_string(id));
    if (is_live_state(report->state)) return true;
  }
  return false;
}

// One missing id fails the whole call, so a caller never compares a partial set. A repeated id
// ends up as a single entry.
base::Result<RequestReports, std::string> llama_cpp_reports_for_session(const sdk::EngineSession& session,
                                                                        const std::vector<std::uint64_t>& ids) {
  RequestReports out;
  for (std::uint64_t id : ids) {
    std::optional<sdk::SessionRequestReport> report = session.request_report(id);
    if (!report) return base::err("missing llama.cpp request " + std::to_string(id));
    out.insert_or_assign(id, std::move(*report));
  }
  return out;
}

bool llama_cpp_reports_changed(const RequestReports& previous, const RequestReports& current) {
  // Has to come first: the loop below tests only the end of previous and would run past current if
  // that were shorter.
  if (previous.size() != current.size()) return true;
  for (auto a = previous.begin(), b = current.begin(); a != previous.end(); ++a, ++b) {
    if (a->first != b->first || !same_report(a->second, b->second)) return true;
  }
  return false;
}

}  // namespace zo::bench
