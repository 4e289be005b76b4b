// EngineCore::resolve_kv_schedule_plan_level: turns the scheduler's plan into one the KV
// block pool can carry. Shares prompt prefixes to a fixed point, rolls back shares of
// requests that fell out of the plan, allocates blocks (preempting the youngest active
// prefill when blocks run out) and rebuilds the batch from the served items.
#include <algorithm>
#include <map>
#include <set>

#include "base/saturating.h"
#include "core/engine/engine_core.h"
#include "core/engine/engine_log.h"
#include "core/engine/scheduler.h"

namespace zo::core {

namespace {

using base::sat_add32;

void push_unique(std::vector<RequestId>& list, RequestId id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

CoreResult<ResolvedSchedulePlan> EngineCore::resolve_kv_schedule_plan_level(SchedulePlan plan,
                                                                            std::uint32_t global_token_budget) {
  std::map<RequestId, PrefixLookupResult> applied;

  // Undoes one applied share: the table and the record go back to empty.
  auto roll_back = [&](RequestId id, const PrefixLookupResult& lookup) -> CoreResult<void> {
    if (auto r = kv_manager.rollback_prefix_share(id, lookup); !r.ok()) return base::err(EngineCoreError(r.error()));
    RequestRecord* record = request_manager.find(id);
    if (record == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
    if (record->processed_prompt_tokens != lookup.matched_tokens) {
      return base::err(EngineCoreError(RequestManagerError::progress(
          id, "prefix reuse rollback target no longer matches processed prompt tokens")));
    }
    record->processed_prompt_tokens = 0;
    record->block_table = BlockTable::empty(request_manager.cache_group_id());
    return sync_request_block_table(id);
  };

  auto check_share = [&](RequestId id, const PrefixLookupResult& lookup) -> CoreResult<RequestRecord*> {
    RequestRecord* record = request_manager.find(id);
    if (record == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
    if (lookup.matched_tokens > record->prompt_tokens.size()) {
      return base::err(EngineCoreError(RequestManagerError::progress(id, "prefix reuse advanced past prompt length")));
    }
    if (lookup.matched_tokens < record->processed_prompt_tokens) {
      return base::err(
          EngineCoreError(RequestManagerError::progress(id, "prefix reuse moved processed prompt tokens backwards")));
    }
    return record;
  };

  // Phase 1: share prefixes, re-planning until no further share applies.
  while (prefix_reuse_enabled && plan.execution_batch) {
    std::vector<std::pair<RequestId, PrefixLookupResult>> pending;
    for (const ExecutionItem& item : plan.execution_batch->items) {
      if (item.mode != ExecutionMode::Prefill || applied.count(item.request_id)) continue;
      std::optional<RequestSnapshot> snap = request_manager.snapshot(item.request_id);
      if (!snap) return base::err(EngineCoreError(RequestManagerError::unknown(item.request_id)));
      auto lookup = kv_manager.lookup_prefix(item.request_id, snap->prompt_tokens);
      if (!lookup.ok()) return base::err(EngineCoreError(lookup.error()));
      if (!lookup->hit) continue;
      ZO_DEBUG(kEngineLogTarget,
               "reusing prompt prefix before scheduling runner work request_id={} matched_tokens={} "
               "matched_blocks={} retained_cache_hit={}",
               item.request_id.value, lookup->matched_tokens, lookup->block_ids.size(), lookup->retained_cache_hit);
      ZO_TRY(RequestRecord * checked, check_share(item.request_id, *lookup));
      (void)checked;
      if (auto v = kv_manager.validate_prefix_share(item.request_id, *lookup); !v.ok()) {
        return base::err(EngineCoreError(v.error()));
      }
      pending.emplace_back(item.request_id, std::move(lookup).value());
    }
    if (pending.empty()) break;
    for (auto& [id, lookup] : pending) {
      if (auto s = kv_manager.share_prefix(id, lookup); !s.ok()) return base::err(EngineCoreError(s.error()));
      ZO_RETURN_IF_ERROR(sync_request_block_table(id));
      ZO_TRY(RequestRecord * record, check_share(id, lookup));
      record->processed_prompt_tokens = lookup.matched_tokens;
      applied.emplace(id, std::move(lookup));
    }
    ZO_TRY(std::vector<RequestSnapshot> snapshots, snapshots_with_refreshed_plan_refs());
    plan = Scheduler::plan(scheduler_input(plan.step_id, std::move(snapshots), global_token_budget));
  }

  // Phase 2: roll back the shares of requests that have no item in the final plan.
  {
    std::set<RequestId> in_batch;
    if (plan.execution_batch) {
      for (const ExecutionItem& item : plan.execution_batch->items) in_batch.insert(item.request_id);
    }
    bool rolled_back = false;
    for (const auto& [id, lookup] : applied) {
      if (in_batch.count(id)) continue;
      ZO_RETURN_IF_ERROR(roll_back(id, lookup));
      ZO_DEBUG(kEngineLogTarget, "rolled back prefix reuse deferred by fixed-point replanning request_id={} "
               "matched_tokens={}", id.value, lookup.matched_tokens);
      rolled_back = true;
    }
    if (rolled_back) ZO_RETURN_IF_ERROR(refresh_execution_plan_refs());
  }

  // Phase 3: allocate blocks item by item, preempting younger active prefills when short.
  ResolvedSchedulePlan result;
  result.plan.step_id = plan.step_id;
  result.plan.memory_blocked_requests = plan.memory_blocked_requests;
  std::vector<RequestId> deferred = plan.deferred_requests;
  std::vector<RequestId> obtained;
  std::vector<ExecutionItem> served;
  std::set<RequestId> preempted;
  std::vector<RequestId>& blocked = result.plan.memory_blocked_requests;

  if (plan.execution_batch && !prefix_reuse_enabled) {
    plan.execution_batch->route_metadata.crossover_decisions.push_back({"core_prefix_reuse_disabled", 1});
  }
  const std::vector<ExecutionItem> planned_items =
      plan.execution_batch ? plan.execution_batch->items : std::vector<ExecutionItem>{};
  for (const ExecutionItem& item : planned_items) {
    const RequestId id = item.request_id;
    if (preempted.count(id)) {
      push_unique(blocked, id);
      continue;
    }
    auto alloc = kv_manager.allocate(id, item.scheduled_token_count);
    if (!alloc.ok()) return base::err(EngineCoreError(alloc.error()));
    AllocationStatus status = alloc->status;
    ZO_TRACE(kEngineLogTarget,
             "resolved KV allocation for scheduled request request_id={} scheduled_token_count={} "
             "allocation_status={}",
             id.value, item.scheduled_token_count, status == AllocationStatus::Allocated ? "Allocated" : "InsufficientCapacity");
    const RequestRecord* own = request_manager.find(id);
    if (own == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
    const SequenceNo own_seq = own->sequence_no;
    const std::uint64_t max_attempts = request_manager.live_count() + 1;
    for (std::uint64_t attempt = 0; status == AllocationStatus::InsufficientCapacity && attempt < max_attempts;
         ++attempt) {
      // The youngest request that is still in prefill and holds blocks gives them up.
      std::optional<RequestId> victim;
      SequenceNo victim_seq;
      for (RequestId candidate : request_manager.ids_by_request_id()) {
        const RequestRecord* r = request_manager.find(candidate);
        if (candidate == id || preempted.count(candidate) || !(r->sequence_no > own_seq) ||
            !r->output_tokens.empty() || r->processed_prompt_tokens == 0) {
          continue;
        }
        const BlockTable* table = kv_manager.block_table(candidate);
        if (table == nullptr || table->block_ids.empty()) continue;
        if (!victim || r->sequence_no >= victim_seq) {
          victim = candidate;
          victim_seq = r->sequence_no;
        }
      }
      if (!victim) break;
      const RequestId v = *victim;
      runner->release_request_state(v);
      if (auto freed = kv_manager.free(v); !freed.ok()) return base::err(EngineCoreError(freed.error()));
      if (auto reg = kv_manager.register_request(v, request_manager.find(v)->prompt_tokens); !reg.ok()) {
        return base::err(EngineCoreError(reg.error()));
      }
      auto lost = request_manager.preempt_for_recompute(v);
      if (!lost.ok()) return base::err(EngineCoreError(lost.error()));
      ZO_RETURN_IF_ERROR(sync_request_block_table(v));
      preempted.insert(v);
      std::erase(obtained, v);
      std::erase_if(served, [&](const ExecutionItem& s) { return s.request_id == v; });
      std::erase(deferred, v);
      result.preempted_requests = sat_add32(result.preempted_requests, 1);
      result.preempted_tokens = sat_add32(result.preempted_tokens, *lost);
      push_unique(blocked, v);
      alloc = kv_manager.allocate(id, item.scheduled_token_count);
      if (!alloc.ok()) return base::err(EngineCoreError(alloc.error()));
      status = alloc->status;
      ZO_DEBUG(kEngineLogTarget,
               "preempted active prefill to free KV capacity step_id={} preempted_request_id={} "
               "blocked_request_id={} retry_status={}",
               plan.step_id.value, v.value, id.value,
               status == AllocationStatus::Allocated ? "Allocated" : "InsufficientCapacity");
    }
    if (status == AllocationStatus::Allocated) {
      ZO_RETURN_IF_ERROR(sync_request_block_table(id));
      obtained.push_back(id);
      served.push_back(item);
    } else {
      if (auto share = applied.find(id); share != applied.end()) {
        ZO_RETURN_IF_ERROR(roll_back(id, share->second));
      }
      push_unique(blocked, id);
    }
  }

  result.plan.scheduled_requests = std::move(obtained);
  result.plan.deferred_requests = std::move(deferred);
  result.prefix_hits = static_cast<std::uint32_t>(std::min<std::size_t>(applied.size(), UINT32_MAX));
  if (served.empty()) return result;

  // Phase 4: the served batch with its context tokens and prefix-reuse decisions.
  std::set<RequestId> served_ids;
  for (ExecutionItem& item : served) {
    served_ids.insert(item.request_id);
    const RequestRecord* r = request_manager.find(item.request_id);
    if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(item.request_id)));
    const auto& prompt = r->prompt_tokens;
    if (auto share = applied.find(item.request_id); share != applied.end()) {
      const std::size_t n = std::min<std::size_t>(prompt.size(), share->second.matched_tokens);
      item.context_tokens.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(n));
      item.reused_prefix_tokens = share->second.matched_tokens;
      item.reused_prefix_blocks = static_cast<std::uint32_t>(share->second.block_ids.size());
    } else if (item.mode == ExecutionMode::Decode) {
      const std::size_t n = std::min<std::size_t>(prompt.size(), r->processed_prompt_tokens);
      item.context_tokens.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(n));
      item.context_tokens.insert(item.context_tokens.end(), r->output_tokens.begin(), r->output_tokens.end());
    } else {
      item.context_tokens.clear();
    }
  }
  std::uint32_t live_hits = 0, retained_hits = 0, reused_blocks = 0, reused_tokens = 0;
  std::uint32_t blocked_reqs = 0, blocked_blocks = 0, blocked_tokens = 0, max_blocks = 0;
  for (const auto& [id, lookup] : applied) {
    const std::uint32_t nblocks = static_cast<std::uint32_t>(lookup.block_ids.size());
    (lookup.retained_cache_hit ? retained_hits : live_hits) += 1;
    reused_blocks = sat_add32(reused_blocks, nblocks);
    reused_tokens = sat_add32(reused_tokens, lookup.matched_tokens);
    max_blocks = std::max(max_blocks, nblocks);
    if (!served_ids.count(id)) {
      blocked_reqs = sat_add32(blocked_reqs, 1);
      blocked_blocks = sat_add32(blocked_blocks, nblocks);
      blocked_tokens = sat_add32(blocked_tokens, lookup.matched_tokens);
    }
  }
  std::uint32_t branch_prefill = 0, branch_decode = 0, branch_prefill_tokens = 0, branch_decode_tokens = 0;
  std::uint64_t total = 0;
  for (const ExecutionItem& item : served) {
    total += item.scheduled_token_count;
    if (item.reused_prefix_tokens == 0) continue;
    if (item.mode == ExecutionMode::Prefill) {
      branch_prefill = sat_add32(branch_prefill, 1);
      branch_prefill_tokens = sat_add32(branch_prefill_tokens, item.scheduled_token_count);
    } else {
      branch_decode = sat_add32(branch_decode, 1);
      branch_decode_tokens = sat_add32(branch_decode_tokens, item.scheduled_token_count);
    }
  }
  ExecutionBatch batch = std::move(*plan.execution_batch);
  batch.items = std::move(served);
  batch.total_scheduled_tokens = total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
  auto& d = batch.route_metadata.crossover_decisions;
  d.push_back({"prefix_reused_requests", result.prefix_hits});
  d.push_back({"live_share_hits", live_hits});
  d.push_back({"retained_cache_hits", retained_hits});
  d.push_back({"prefix_reused_blocks", reused_blocks});
  d.push_back({"prefix_reused_tokens", reused_tokens});
  d.push_back({"blocked_prefix_reuse_requests", blocked_reqs});
  d.push_back({"blocked_prefix_reuse_blocks", blocked_blocks});
  d.push_back({"blocked_prefix_reuse_tokens", blocked_tokens});
  d.push_back({"branch_prefill_requests", branch_prefill});
  d.push_back({"branch_decode_requests", branch_decode});
  d.push_back({"branch_prefill_tail_tokens", branch_prefill_tokens});
  d.push_back({"branch_decode_tokens", branch_decode_tokens});
  d.push_back({"max_prefix_blocks_reused_per_request", max_blocks});
  if (applied.empty()) {
    batch.route_metadata.prefix_cache_path = "metadata_lookup";
  } else if (live_hits == 0) {
    batch.route_metadata.prefix_cache_path = "retained_prompt_prefix_cache";
  } else if (retained_hits == 0) {
    batch.route_metadata.prefix_cache_path = "live_request_share";
  } else {
    batch.route_metadata.prefix_cache_path = "mixed_live_and_retained";
  }
  result.plan.execution_batch = std::move(batch);
  return result;
}

}  // namespace zo::core
