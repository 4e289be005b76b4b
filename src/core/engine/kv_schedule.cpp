// EngineCore::resolve_kv_schedule_plan_level: turns the scheduler's plan into one the KV
// block pool can carry, in four phases: prompt prefixes are shared to a fixed point, the
// shares of requests that fell out of the plan are rolled back, blocks are allocated item by
// item (preempting the youngest active prefill when blocks run out), and the batch is rebuilt
// from the served items with their context tokens and prefix-reuse decisions.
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

// Keeps first-seen order and ignores repeats. A request can be reported blocked more than once: by
// the scheduler's plan, again when it is preempted, and again when its own item comes up later.
void push_unique(std::vector<RequestId>& list, RequestId id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Two names cover three statuses: Deferred is logged as InsufficientCapacity as well.
const char* allocation_status_name(AllocationStatus status) {
  return status == AllocationStatus::Allocated ? "Allocated" : "InsufficientCapacity";
}

// Prefix-reuse counters of a served batch, reported as route decisions.
struct PrefixReuseCounts {
  // The two hit counters split the applied shares by source and add up to their number, whether or
  // not the request was served in the end.
  std::uint32_t live_hits = 0;
  std::uint32_t retained_hits = 0;
  std::uint32_t reused_blocks = 0;
  std::uint32_t reused_tokens = 0;
  // The blocked counters are a subset of the reused ones above, not an addition to them: shares
  // whose request has no served item.
  std::uint32_t blocked_requests = 0;
  std::uint32_t blocked_blocks = 0;
  std::uint32_t blocked_tokens = 0;
  std::uint32_t max_blocks = 0;
  // The branch counters come from the served items instead of the shares, and their token counts
  // are what is still scheduled to run, not what was reused.
  std::uint32_t branch_prefill = 0;
  std::uint32_t branch_decode = 0;
  std::uint32_t branch_prefill_tokens = 0;
  std::uint32_t branch_decode_tokens = 0;
};

// Walks the shares first, then the served items. With shares A (3 blocks, 48 tokens) and B (2
// blocks, 32 tokens) and only A served, reused_blocks is 5, reused_tokens 80, blocked_requests 1,
// blocked_blocks 2, blocked_tokens 32 and max_blocks 3.
PrefixReuseCounts count_prefix_reuse(const std::map<RequestId, PrefixLookupResult>& applied,
                                     const std::vector<ExecutionItem>& served) {
  std::set<RequestId> served_ids;
  for (const ExecutionItem& item : served) served_ids.insert(item.request_id);
  PrefixReuseCounts c;
  for (const auto& [id, lookup] : applied) {
    const std::uint32_t nblocks = static_cast<std::uint32_t>(lookup.block_ids.size());
    (lookup.retained_cache_hit ? c.retained_hits : c.live_hits) += 1;
    c.reused_blocks = sat_add32(c.reused_blocks, nblocks);
    c.reused_tokens = sat_add32(c.reused_tokens, lookup.matched_tokens);
    c.max_blocks = std::max(c.max_blocks, nblocks);
    if (!served_ids.count(id)) {
      c.blocked_requests = sat_add32(c.blocked_requests, 1);
      c.blocked_blocks = sat_add32(c.blocked_blocks, nblocks);
      c.blocked_tokens = sat_add32(c.blocked_tokens, lookup.matched_tokens);
    }
  }
  for (const ExecutionItem& item : served) {
    if (item.reused_prefix_tokens == 0) continue;
    if (item.mode == ExecutionMode::Prefill) {
      c.branch_prefill = sat_add32(c.branch_prefill, 1);
      c.branch_prefill_tokens = sat_add32(c.branch_prefill_tokens, item.scheduled_token_count);
    } else {
      c.branch_decode = sat_add32(c.branch_decode, 1);
      c.branch_decode_tokens = sat_add32(c.branch_decode_tokens, item.scheduled_token_count);
    }
  }
  return c;
}

// The served batch: the plan's batch with only the served items and the prefix-reuse decisions.
ExecutionBatch served_batch(ExecutionBatch batch, std::vector<ExecutionItem> served,
                            const std::map<RequestId, PrefixLookupResult>& applied, std::uint32_t prefix_hits) {
  // Has to be counted before served is moved into the batch below.
  const PrefixReuseCounts c = count_prefix_reuse(applied, served);
  // Summed in 64 bits so that a total above UINT32_MAX is capped when it is stored instead of
  // wrapping around.
  std::uint64_t total = 0;
  for (const ExecutionItem& item : served) total += item.scheduled_token_count;
  batch.items = std::move(served);
  batch.total_scheduled_tokens = total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
  auto& d = batch.route_metadata.crossover_decisions;
  d.push_back({"prefix_reused_requests", prefix_hits});
  d.push_back({"live_share_hits", c.live_hits});
  d.push_back({"retained_cache_hits", c.retained_hits});
  d.push_back({"prefix_reused_blocks", c.reused_blocks});
  d.push_back({"prefix_reused_tokens", c.reused_tokens});
  d.push_back({"blocked_prefix_reuse_requests", c.blocked_requests});
  d.push_back({"blocked_prefix_reuse_blocks", c.blocked_blocks});
  d.push_back({"blocked_prefix_reuse_tokens", c.blocked_tokens});
  d.push_back({"branch_prefill_requests", c.branch_prefill});
  d.push_back({"branch_decode_requests", c.branch_decode});
  d.push_back({"branch_prefill_tail_tokens", c.branch_prefill_tokens});
  d.push_back({"branch_decode_tokens", c.branch_decode_tokens});
  d.push_back({"max_prefix_blocks_reused_per_request", c.max_blocks});
  // The path is named after the shares that were applied, including those rolled back later. Two
  // live hits and no retained one give live_request_share, one of each gives the mixed name, and
  // no share at all, as when reuse is disabled, gives metadata_lookup.
  if (applied.empty()) {
    batch.route_metadata.prefix_cache_path = "metadata_lookup";
  } else if (c.live_hits == 0) {
    batch.route_metadata.prefix_cache_path = "retained_prompt_prefix_cache";
  } else if (c.retained_hits == 0) {
    batch.route_metadata.prefix_cache_path = "live_request_share";
  } else {
    batch.route_metadata.prefix_cache_path = "mixed_live_and_retained";
  }
  return batch;
}

}  // namespace

// The running state of the allocation phase.
struct EngineCore::BlockAllocation {
  std::vector<RequestId> deferred;  // the plan's deferred requests, less the preempted ones
  std::vector<RequestId> obtained;  // got their blocks, in planning order
  // Runs parallel to obtained: both gain an entry when an item gets its blocks and both lose it
  // when that request is preempted for a later item.
  std::vector<ExecutionItem> served;
  // Ids are not removed during a resolution. That keeps a request from being chosen as victim
  // twice and from taking blocks again in the pass that preempted it.
  std::set<RequestId> preempted;
};

// The plan is taken by value because sharing may replace it with a new one several times. The
// result starts with the plan's blocked requests and gains those that fail here;
// scheduled_requests ends up holding only requests that got their blocks.
CoreResult<ResolvedSchedulePlan> EngineCore::resolve_kv_schedule_plan_level(SchedulePlan plan,
                                                                            std::uint32_t global_token_budget) {
  // Filled by the sharing phase and only read afterwards. A share that is rolled back keeps its
  // entry, so it still counts in prefix_hits and shows up in the blocked counters.
  PrefixShares applied;
  ZO_RETURN_IF_ERROR(share_prefixes_to_fixed_point(plan, applied, global_token_budget));
  ZO_RETURN_IF_ERROR(roll_back_unplanned_shares(plan, applied));

  ResolvedSchedulePlan result;
  result.plan.step_id = plan.step_id;
  result.plan.memory_blocked_requests = plan.memory_blocked_requests;
  BlockAllocation alloc;
  alloc.deferred = plan.deferred_requests;
  // Recorded on the plan's batch because served_batch builds on that batch's route metadata. It
  // reaches the result only if at least one item is served.
  if (plan.execution_batch && !prefix_reuse_enabled) {
    plan.execution_batch->route_metadata.crossover_decisions.push_back({"core_prefix_reuse_disabled", 1});
  }
  // Preemption edits alloc.served, not this list, so the item of a victim still comes up in the
  // loop, where allocate_item_blocks turns it away.
  const std::vector<ExecutionItem> planned_items =
      plan.execution_batch ? plan.execution_batch->items : std::vector<ExecutionItem>{};
  for (const ExecutionItem& item : planned_items) {
    ZO_RETURN_IF_ERROR(allocate_item_blocks(item, applied, plan.step_id, alloc, result));
  }
  result.plan.scheduled_requests = std::move(alloc.obtained);
  result.plan.deferred_requests = std::move(alloc.deferred);
  result.prefix_hits = static_cast<std::uint32_t>(std::min<std::size_t>(applied.size(), UINT32_MAX));
  // With nothing served the result carries no batch, and the prefix-reuse decisions are dropped
  // with it.
  if (alloc.served.empty()) return result;

  // Must run before served_batch: it sets reused_prefix_tokens on the items, which
  // count_prefix_reuse reads to tell the branch requests from the others.
  ZO_RETURN_IF_ERROR(fill_context_tokens(alloc.served, applied));
  result.plan.execution_batch =
      served_batch(std::move(*plan.execution_batch), std::move(alloc.served), applied, result.prefix_hits);
  return result;
}

// Undoes a share in the KV manager first, then in the request record. The share had set
// processed_prompt_tokens to matched_tokens, so a different value means the request has moved
// since, and resetting it to 0 would discard other progress. After a share of 48 tokens, the
// rollback goes through only while the record still says 48.
CoreResult<void> EngineCore::roll_back_prefix_share(RequestId id, const PrefixLookupResult& lookup) {
  ZO_RETURN_IF_ERROR(kv_manager.rollback_prefix_share(id, lookup));
  RequestRecord* record = request_manager.find(id);
  if (record == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
  if (record->processed_prompt_tokens != lookup.matched_tokens) {
    return base::err(EngineCoreError(
        RequestManagerError::progress(id, "prefix reuse rollback target no longer matches processed prompt tokens")));
  }
  record->processed_prompt_tokens = 0;
  record->block_table = BlockTable::empty(request_manager.cache_group_id());
  return sync_request_block_table(id);
}

// Returns the record only if the match lies between the tokens already processed and the prompt
// length, both ends included. With a prompt of 40 tokens and 16 processed, a match of 32 passes,
// while 0 and 48 are refused.
CoreResult<RequestRecord*> EngineCore::shareable_record(RequestId id, const PrefixLookupResult& lookup) {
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
}

// Sharing shortens the remaining prefill, which can make room in the budget for requests the
// earlier plan left out, so the plan is made again and the new items are looked up in turn. The
// loop ends because a request in applied is skipped: each further round must add at least one new
// request, and a round that adds none breaks out.
CoreResult<void> EngineCore::share_prefixes_to_fixed_point(SchedulePlan& plan, PrefixShares& applied,
                                                           std::uint32_t global_token_budget) {
  while (prefix_reuse_enabled && plan.execution_batch) {
    // Lookups and checks run for the whole round before the first share is made, so an error among
    // them leaves none of this round's shares applied.
    std::vector<std::pair<RequestId, PrefixLookupResult>> pending;
    for (const ExecutionItem& item : plan.execution_batch->items) {
      if (item.mode != ExecutionMode::Prefill || applied.count(item.request_id)) continue;
      std::optional<RequestSnapshot> snap = request_manager.snapshot(item.request_id);
      if (!snap) return base::err(EngineCoreError(RequestManagerError::unknown(item.request_id)));
      // Tokens alone do not say what a prompt with media holds (the same placeholder tokens
      // stand for any picture): such a request takes no shared prefix, so its prefill always
      // runs and the runner reuses cached state only under the media's own key. A claim of the
      // whole prompt would otherwise skip the prefill and rebuild the prefix as plain text.
      if (snap->has_multimodal_inputs) continue;
      ZO_TRY(PrefixLookupResult lookup, kv_manager.lookup_prefix(item.request_id, snap->prompt_tokens));
      if (!lookup.hit) continue;
      ZO_DEBUG(kEngineLogTarget,
               "reusing prompt prefix before scheduling runner work request_id={} matched_tokens={} "
               "matched_blocks={} retained_cache_hit={}",
               item.request_id.value, lookup.matched_tokens, lookup.block_ids.size(), lookup.retained_cache_hit);
      // Called for its checks alone; the record is fetched again when the share is applied.
      ZO_RETURN_IF_ERROR(shareable_record(item.request_id, lookup));
      ZO_RETURN_IF_ERROR(kv_manager.validate_prefix_share(item.request_id, lookup));
      pending.emplace_back(item.request_id, std::move(lookup));
    }
    if (pending.empty()) break;
    for (auto& [id, lookup] : pending) {
      ZO_RETURN_IF_ERROR(kv_manager.share_prefix(id, lookup));
      ZO_RETURN_IF_ERROR(sync_request_block_table(id));
      ZO_TRY(RequestRecord * record, shareable_record(id, lookup));
      // The matched tokens count as processed from here on, so the prefill continues behind them.
      // roll_back_prefix_share later compares against exactly this value.
      record->processed_prompt_tokens = lookup.matched_tokens;
      applied.emplace(id, std::move(lookup));
    }
    // Taken after the shares have advanced processed_prompt_tokens, so that the new plan is made
    // from the shortened prefills.
    ZO_TRY(std::vector<RequestSnapshot> snapshots, snapshots_with_refreshed_plan_refs());
    // Replaces the whole plan, including its deferred and blocked lists, under the same step id
    // and token budget. A request shared in an earlier round may be missing from the new batch.
    plan = Scheduler::plan(scheduler_input(plan.step_id, std::move(snapshots), global_token_budget));
  }
  return {};
}

// A request that was shared and then dropped by replanning does not run in this step, so it gives
// back its shared blocks and the progress they stood for. If the final plan has no batch, in_batch
// stays empty and every share is undone.
CoreResult<void> EngineCore::roll_back_unplanned_shares(const SchedulePlan& plan, const PrefixShares& applied) {
  std::set<RequestId> in_batch;
  if (plan.execution_batch) {
    for (const ExecutionItem& item : plan.execution_batch->items) in_batch.insert(item.request_id);
  }
  bool rolled_back = false;
  for (const auto& [id, lookup] : applied) {
    if (in_batch.count(id)) continue;
    ZO_RETURN_IF_ERROR(roll_back_prefix_share(id, lookup));
    ZO_DEBUG(kEngineLogTarget,
             "rolled back prefix reuse deferred by fixed-point replanning request_id={} "
             "matched_tokens={}",
             id.value, lookup.matched_tokens);
    rolled_back = true;
  }
  // The rollbacks changed request records, so the plan references are refreshed once after the
  // loop; without a rollback there is nothing to renew.
  if (rolled_back) ZO_RETURN_IF_ERROR(refresh_execution_plan_refs());
  return {};
}

// Ends in one of two ways unless an error occurs: the item is served with its blocks, or its
// request is added to the blocked list. Victims preempted along the way stay preempted even if the
// item itself ends up blocked.
CoreResult<void> EngineCore::allocate_item_blocks(const ExecutionItem& item, const PrefixShares& applied,
                                                  StepId step_id, BlockAllocation& alloc,
                                                  ResolvedSchedulePlan& result) {
  const RequestId id = item.request_id;
  std::vector<RequestId>& blocked = result.plan.memory_blocked_requests;
  // Its blocks, and with them its prefix share, went back in release_for_recompute, so there is no
  // share left to roll back here.
  if (alloc.preempted.count(id)) {
    push_unique(blocked, id);
    return {};
  }
  ZO_TRY(AllocationResult first, kv_manager.allocate(id, item.scheduled_token_count));
  AllocationStatus status = first.status;
  ZO_TRACE(kEngineLogTarget,
           "resolved KV allocation for scheduled request request_id={} scheduled_token_count={} "
           "allocation_status={}",
           id.value, item.scheduled_token_count, allocation_status_name(status));
  const RequestRecord* own = request_manager.find(id);
  if (own == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
  const SequenceNo own_seq = own->sequence_no;
  // Every round preempts a request that was not preempted before, so the rounds cannot outnumber
  // the live requests; the limit bounds the loop independently of the victim search.
  const std::uint64_t max_attempts = request_manager.live_count() + 1;
  for (std::uint64_t attempt = 0; status == AllocationStatus::InsufficientCapacity && attempt < max_attempts;
       ++attempt) {
    // Only requests younger than this one qualify, so two requests cannot evict each other in
    // turn. If sequence 5 needs blocks while 7 and 9 are active prefills holding some, 9 goes
    // first, and 7 follows only if the retry still falls short.
    const std::optional<RequestId> victim = youngest_victim(own_seq, alloc.preempted, false);
    if (!victim) break;
    ZO_RETURN_IF_ERROR(preempt_for_recompute(*victim, alloc, result));
    ZO_TRY(AllocationResult retry, kv_manager.allocate(id, item.scheduled_token_count));
    status = retry.status;
    ZO_DEBUG(kEngineLogTarget,
             "preempted active prefill to free KV capacity step_id={} preempted_request_id={} "
             "blocked_request_id={} retry_status={}",
             step_id.value, victim->value, id.value, allocation_status_name(status));
  }
  if (status == AllocationStatus::Allocated) {
    ZO_RETURN_IF_ERROR(sync_request_block_table(id));
    alloc.obtained.push_back(id);
    alloc.served.push_back(item);
    return {};
  }
  // A blocked request must not keep the blocks and prompt progress of a share whose prefill will
  // not run in this step.
  if (auto share = applied.find(id); share != applied.end()) {
    ZO_RETURN_IF_ERROR(roll_back_prefix_share(id, share->second));
  }
  push_unique(blocked, id);
  return {};
}

// Scans the live requests for the highest sequence number above own_seq among those that hold
// blocks. With own_seq 3 and candidates 4, 9 and 7, it picks 9. The generating flag selects
// between requests with output tokens and prefills without any.
std::optional<RequestId> EngineCore::youngest_preemptible(SequenceNo own_seq, const std::set<RequestId>& preempted,
                                                          bool generating, bool after_dispatch) const {
  std::optional<RequestId> victim;
  SequenceNo victim_seq;
  for (RequestId candidate : request_manager.ids_by_request_id()) {
    const RequestRecord* r = request_manager.find(candidate);
    if (preempted.count(candidate) || !(r->sequence_no > own_seq)) continue;
    // A request with neither output nor processed prompt tokens is passed over in both modes,
    // since it has no progress to recompute.
    if (generating ? r->output_tokens.empty() : (!r->output_tokens.empty() || r->processed_prompt_tokens == 0))
      continue;
    // Before a dispatch a victim in another state fails the resolution when it is preempted.
    if (after_dispatch && r->state != RequestState::Runnable && r->state != RequestState::BlockedOnMemory) continue;
    // Preempting a request without blocks would give nothing back to the pool.
    const BlockTable* table = kv_manager.block_table(candidate);
    if (table == nullptr || table->block_ids.empty()) continue;
    // On equal sequence numbers the later candidate in the iteration wins. victim_seq is read only
    // once a victim has been set.
    if (!victim || r->sequence_no >= victim_seq) {
      victim = candidate;
      victim_seq = r->sequence_no;
    }
  }
  return victim;
}

// The youngest active prefill goes first. When none holds blocks, a younger request that has
// already generated is preempted for recompute instead: with prefills alone as victims, an
// older request could stay blocked for good behind younger decoding requests that fill the
// pool, and it would never be served. The recomputed request keeps its output tokens and
// computes them again when it is next scheduled.
std::optional<RequestId> EngineCore::youngest_victim(SequenceNo own_seq, const std::set<RequestId>& preempted,
                                                     bool after_dispatch) const {
  std::optional<RequestId> victim = youngest_preemptible(own_seq, preempted, false, after_dispatch);
  return victim ? victim : youngest_preemptible(own_seq, preempted, true, after_dispatch);
}

// Takes everything from a live request without ending it: runner state, blocks and progress go,
// then the request is registered again with its prompt so that a later step can allocate for it.
// Returns the number of tokens lost, which the caller adds to its totals.
CoreResult<std::uint32_t> EngineCore::release_for_recompute(RequestId v) {
  runner->release_request_state(v);
  ZO_RETURN_IF_ERROR(kv_manager.free(v));
  const RequestRecord* record = request_manager.find(v);
  if (record == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(v)));
  // Read before the reset, because it picks which of the two request manager calls applies.
  const bool generated = !record->output_tokens.empty();
  ZO_RETURN_IF_ERROR(kv_manager.register_request(v, record->prompt_tokens));
  ZO_TRY(const std::uint32_t lost,
         generated ? request_manager.preempt_generated_for_recompute(v) : request_manager.preempt_for_recompute(v));
  ZO_RETURN_IF_ERROR(sync_request_block_table(v));
  if (generated) {
    ZO_DEBUG(kEngineLogTarget,
             "preempted generating request for recompute to free KV capacity request_id={} output_tokens={} "
             "lost_kv_tokens={}",
             v.value, request_manager.find(v)->output_tokens.size(), lost);
  }
  return lost;
}

// The release comes first, so if it fails the lists and counters below are still unchanged. The
// victim may already have been served earlier in this pass, or may be on the deferred list; it is
// removed from both, so that it is reported as memory-blocked and nothing else.
CoreResult<void> EngineCore::preempt_for_recompute(RequestId v, BlockAllocation& alloc, ResolvedSchedulePlan& result) {
  ZO_TRY(const std::uint32_t lost, release_for_recompute(v));
  alloc.preempted.insert(v);
  std::erase(alloc.obtained, v);
  std::erase_if(alloc.served, [&](const ExecutionItem& s) { return s.request_id == v; });
  std::erase(alloc.deferred, v);
  result.preempted_requests = sat_add32(result.preempted_requests, 1);
  result.preempted_tokens = sat_add32(result.preempted_tokens, lost);
  push_unique(result.plan.memory_blocked_requests, v);
  return {};
}

// Sets the tokens that precede the item's scheduled work. A share of 32 tokens over two blocks
// gives the first 32 prompt tokens; a decode without a share, with 40 prompt tokens processed and
// 3 output tokens, gives 43; a prefill without a share gets an empty list.
CoreResult<void> EngineCore::fill_context_tokens(std::vector<ExecutionItem>& served, const PrefixShares& applied) {
  for (ExecutionItem& item : served) {
    const RequestRecord* r = request_manager.find(item.request_id);
    if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(item.request_id)));
    const auto& prompt = r->prompt_tokens;
    // Tested before the mode, because a request whose whole prompt was shared may come back from
    // replanning as a decode item.
    if (auto share = applied.find(item.request_id); share != applied.end()) {
      // shareable_record has already refused matches longer than the prompt; the minimum keeps the
      // iterator within range regardless.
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
  return {};
}

}  // namespace zo::core
