// EngineCore::step: plan, resolve against KV memory, execute and apply one step.
#include <algorithm>
#include <chrono>
#include <set>

#include "base/saturating.h"
#include "core/engine/engine_core.h"
#include "core/engine/engine_log.h"
#include "core/engine/scheduler.h"

namespace zo::core {

namespace {

using base::sat_add32;
using base::saturate_u32;

std::vector<RequestId> sorted_union(const std::vector<RequestId>& a, const std::vector<RequestId>& b) {
  std::set<RequestId> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return std::vector<RequestId>(s.begin(), s.end());
}

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A retried plan merged into the one before it: the retry's batch and scheduled requests, the
// union of both memory-blocked lists, the deferred requests of both that neither scheduled
// nor blocked, and the summed counters.
ResolvedSchedulePlan merge_replanned(StepId step_id, ResolvedSchedulePlan prev, ResolvedSchedulePlan next) {
  std::vector<RequestId> blocked = sorted_union(prev.plan.memory_blocked_requests, next.plan.memory_blocked_requests);
  std::vector<RequestId> deferred = sorted_union(prev.plan.deferred_requests, next.plan.deferred_requests);
  std::set<RequestId> drop_ids(next.plan.scheduled_requests.begin(), next.plan.scheduled_requests.end());
  drop_ids.insert(blocked.begin(), blocked.end());
  std::erase_if(deferred, [&](RequestId id) { return drop_ids.count(id) != 0; });
  ResolvedSchedulePlan merged;
  merged.plan.step_id = step_id;
  merged.plan.scheduled_requests = std::move(next.plan.scheduled_requests);
  merged.plan.execution_batch = std::move(next.plan.execution_batch);
  merged.plan.memory_blocked_requests = std::move(blocked);
  merged.plan.deferred_requests = std::move(deferred);
  merged.prefix_hits = sat_add32(prev.prefix_hits, next.prefix_hits);
  merged.preempted_requests = sat_add32(prev.preempted_requests, next.preempted_requests);
  merged.preempted_tokens = sat_add32(prev.preempted_tokens, next.preempted_tokens);
  return merged;
}

}  // namespace

CoreResult<ResolvedSchedulePlan> EngineCore::plan_and_resolve(StepId step_id, std::vector<RequestSnapshot> snapshots,
                                                              std::uint32_t global_token_budget) {
  SchedulePlan plan = Scheduler::plan(scheduler_input(step_id, std::move(snapshots), global_token_budget));
  return resolve_kv_schedule_plan_level(std::move(plan), global_token_budget);
}

CoreResult<EngineStepOutcome> EngineCore::step(std::uint32_t global_token_budget, bool deterministic_mode) {
  (void)deterministic_mode;  // recorded on traces only; it changes nothing in the step
  const auto start = std::chrono::steady_clock::now();
  pending_evictions_ = sat_add32(pending_evictions_, kv_manager.take_evictions_since_report());
  if (next_step_id_ == UINT64_MAX) return base::err(EngineCoreError::step_overflow());
  const StepId step_id{next_step_id_++};

  EngineStepOutcome outcome;
  outcome.step_id = step_id;
  ZO_TRY(outcome.cleanup_results, drain_terminal_cleanup());
  // The logger has no spans: the step's "engine.step" span is one debug line carrying its three
  // fields, written once the step id it records is known.
  ZO_DEBUG(kEngineLogTarget, "engine.step global_token_budget={} deterministic_mode={} step_id={}", global_token_budget,
           deterministic_mode, step_id.value);

  ZO_TRY(const std::size_t retried, readmit_requests(outcome.admitted_requests));
  ZO_TRACE(kEngineLogTarget, "prepared step state cleanup_results={} retried_memory_blocked={} admitted_requests={}",
           outcome.cleanup_results.size(), retried, outcome.admitted_requests.size());
  ZO_TRY(std::vector<RequestSnapshot> snapshots, snapshots_with_refreshed_plan_refs());
  SchedulePlan initial = Scheduler::plan(scheduler_input(step_id, std::move(snapshots), global_token_budget));
  ZO_TRACE(kEngineLogTarget,
           "scheduler produced initial plan scheduled_requests={} deferred_requests={} memory_blocked_requests={} "
           "has_execution_batch={}",
           initial.scheduled_requests.size(), initial.deferred_requests.size(), initial.memory_blocked_requests.size(),
           initial.execution_batch.has_value());
  ZO_TRY(ResolvedSchedulePlan first, resolve_kv_schedule_plan_level(std::move(initial), global_token_budget));
  ZO_TRY(ResolvedSchedulePlan resolved, replan_without_memory_blocked(step_id, std::move(first), global_token_budget));
  SchedulePlan& plan = resolved.plan;
  ZO_TRACE(kEngineLogTarget,
           "resolved schedule plan against KV state scheduled_requests={} deferred_requests={} "
           "memory_blocked_requests={} has_execution_batch={} prefix_hits={} preempted_requests={} "
           "preempted_tokens={}",
           plan.scheduled_requests.size(), plan.deferred_requests.size(), plan.memory_blocked_requests.size(),
           plan.execution_batch.has_value(), resolved.prefix_hits, resolved.preempted_requests,
           resolved.preempted_tokens);
  ZO_RETURN_IF_ERROR(check_plan_against_records(plan));
  ZO_RETURN_IF_ERROR(commit_plan_states(plan));

  auto dispatched = dispatch_runner(plan);
  if (!dispatched.ok()) {
    fail_unresolved_step_requests(plan.scheduled_requests, "engine step failed: " + dispatched.error().message());
    return base::err(std::move(dispatched).error());
  }
  RunnerDispatchOutcome dispatch = std::move(dispatched).value();

  ZO_TRY(std::vector<FreeResult> late_cleanup, drain_terminal_cleanup());
  for (FreeResult& f : late_cleanup) outcome.cleanup_results.push_back(std::move(f));

  outcome.kv = kv_manager.counters();
  outcome.request_active_records = request_manager.live_count();
  outcome.request_terminal_snapshots = request_manager.retained_count();
  outcome.request_terminal_snapshot_order = request_manager.terminal_order_length();
  outcome.request_terminal_snapshot_bytes = request_manager.terminal_snapshot_bytes();
  outcome.runner_time_us = dispatch.runner_time_us;
  outcome.scheduled_requests = saturate_u32(plan.scheduled_requests.size());
  outcome.scheduled_tokens = plan.execution_batch ? plan.execution_batch->total_scheduled_tokens : 0;
  outcome.ttft_events = dispatch.ttft_events;
  outcome.prefix_hits = resolved.prefix_hits;
  outcome.kv_usage_blocks = kv_manager.total_blocks() - kv_manager.free_block_count();
  std::uint64_t waiting = plan.deferred_requests.size() + request_manager.ids_in_state(RequestState::Waiting).size() +
                          request_manager.ids_in_state(RequestState::BlockedOnMemory).size();
  outcome.waiting_requests = saturate_u32(waiting);
  outcome.evictions = sat_add32(pending_evictions_, kv_manager.take_evictions_since_report());
  pending_evictions_ = 0;
  // Requests preempted for recompute while the runner's multi-token output was being placed
  // freed their blocks in this step too; leaving them out would under-report the step's
  // preemptions in its report.
  outcome.preempted_requests = sat_add32(resolved.preempted_requests, post_dispatch_preempted_requests_);
  outcome.preempted_tokens = sat_add32(resolved.preempted_tokens, post_dispatch_preempted_tokens_);
  post_dispatch_preempted_requests_ = 0;
  post_dispatch_preempted_tokens_ = 0;
  outcome.sampled_tokens = std::move(dispatch.sampled_tokens);
  outcome.runner_output = std::move(dispatch.runner_output);
  outcome.plan = std::move(plan);
  outcome.cpu_time_us = elapsed_us(start);
  // The step's span is a single line (see above), so this event carries the span's step_id
  // itself: without it a reader could not tell which step a completion line belongs to.
  ZO_DEBUG(kEngineLogTarget,
           "completed engine step step_id={} scheduled_requests={} scheduled_tokens={} ttft_events={} prefix_hits={} "
           "kv_usage_blocks={} evictions={} preempted_requests={} preempted_tokens={} cpu_time_us={} "
           "runner_time_us={} cleanup_results={} runner_executed={}",
           step_id.value, outcome.scheduled_requests, outcome.scheduled_tokens, outcome.ttft_events,
           outcome.prefix_hits, outcome.kv_usage_blocks, outcome.evictions, outcome.preempted_requests,
           outcome.preempted_tokens, outcome.cpu_time_us, outcome.runner_time_us, outcome.cleanup_results.size(),
           outcome.runner_output.has_value());
  return outcome;
}

CoreResult<std::size_t> EngineCore::readmit_requests(std::vector<RequestId>& admitted) {
  // Ids are collected before any state changes.
  const std::vector<RequestId> retried = request_manager.ids_in_state(RequestState::BlockedOnMemory);
  for (RequestId id : retried) ZO_RETURN_IF_ERROR(request_manager.transition(id, RequestState::Runnable));
  admitted = request_manager.ids_in_state(RequestState::Waiting);
  for (RequestId id : admitted) ZO_RETURN_IF_ERROR(request_manager.transition(id, RequestState::Runnable));
  return retried.size();
}

CoreResult<ResolvedSchedulePlan> EngineCore::replan_without_memory_blocked(StepId step_id,
                                                                           ResolvedSchedulePlan resolved,
                                                                           std::uint32_t global_token_budget) {
  std::set<RequestId> excluded;
  while (!resolved.plan.execution_batch) {
    if (resolved.plan.memory_blocked_requests.empty() || resolved.plan.deferred_requests.empty()) break;
    bool grew = false;
    for (RequestId id : resolved.plan.memory_blocked_requests) grew |= excluded.insert(id).second;
    if (!grew) break;
    ZO_DEBUG(kEngineLogTarget,
             "retrying scheduler after KV capacity blocked the initial batch step_id={} blocked_requests={} "
             "deferred_requests={}",
             step_id.value, resolved.plan.memory_blocked_requests.size(), resolved.plan.deferred_requests.size());
    std::vector<RequestSnapshot> retry = request_manager.snapshots();
    std::erase_if(retry, [&](const RequestSnapshot& s) { return excluded.count(s.request_id) != 0; });
    ZO_TRY(ResolvedSchedulePlan next, plan_and_resolve(step_id, std::move(retry), global_token_budget));
    resolved = merge_replanned(step_id, std::move(resolved), std::move(next));
  }
  return resolved;
}

CoreResult<void> EngineCore::check_plan_against_records(const SchedulePlan& plan) {
  std::set<RequestId> listed;
  for (const auto* list : {&plan.scheduled_requests, &plan.deferred_requests, &plan.memory_blocked_requests}) {
    for (RequestId id : *list) {
      if (request_manager.find(id) == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
      if (!listed.insert(id).second) {
        return base::err(EngineCoreError(RequestManagerError::of(RequestManagerError::Kind::DuplicatePlanRequest, id)));
      }
    }
  }
  for (RequestId id : request_manager.ids_in_state(RequestState::Runnable)) {
    if (!listed.count(id)) {
      return base::err(
          EngineCoreError(RequestManagerError::progress(id, "runnable request missing from schedule plan")));
    }
  }
  for (RequestId id : plan.scheduled_requests) {
    if (request_manager.find(id)->state != RequestState::Runnable) {
      return base::err(
          EngineCoreError(RequestManagerError::progress(id, "schedule plan selects a request that is not Runnable")));
    }
  }
  return {};
}

CoreResult<void> EngineCore::commit_plan_states(const SchedulePlan& plan) {
  for (RequestId id : plan.scheduled_requests) {
    RequestRecord* r = request_manager.find(id);
    r->memory_blocked_steps = 0;
    r->recompute_pending = false;  // its item computes the context again
    ZO_RETURN_IF_ERROR(request_manager.transition(id, RequestState::Running));
  }
  // A blocked request that fits the pool alone waits however long it takes: the oldest request
  // can always preempt every younger one for recompute, so the pool never deadlocks and each
  // request is served in its turn. A fixed limit of consecutive blocked steps would therefore
  // fail a valid request that is only waiting behind longer generations, reporting a failure
  // for a request the engine would have completed; the counter is kept for reports only. A
  // request that cannot fit even alone would wait for ever: it fails now, its last_error saying
  // how many KV tokens it needs against the pool's size.
  for (RequestId id : plan.memory_blocked_requests) {
    RequestRecord* r = request_manager.find(id);
    r->memory_blocked_steps = sat_add32(r->memory_blocked_steps, 1);
    if (auto refusal = kv_pool_refusal(r->prompt_tokens.size(), r->max_output_tokens, kv_manager.config())) {
      r->last_error = std::move(*refusal);
      ZO_RETURN_IF_ERROR(request_manager.transition(id, RequestState::Failed));
      continue;
    }
    ZO_RETURN_IF_ERROR(request_manager.transition(id, RequestState::BlockedOnMemory));
  }
  return {};
}

}  // namespace zo::core
