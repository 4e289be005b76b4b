/*
 * Keeps the live records, applies each step's results to them and retains a bounded set of
 * snapshots of finished work. A request enters through insert, must be Running when its runner
 * update arrives, and leaves that update Runnable or terminal. Preemption sends a request back for
 * recomputation. Once it is terminal, mark_cleanup_complete swaps the record for a snapshot, and
 * the oldest snapshots are dropped when the retention limits are exceeded. Listings by arrival
 * share one cached order, which inserting or removing a record marks as stale.
 */
#include "core/engine/request_manager.h"

#include <algorithm>
#include <set>

namespace zo::core {

RequestManager::RequestManager(std::uint16_t cache_group_id, RetentionLimits limits)
    : cache_group_id_(cache_group_id), limits_(limits) {}

// A live record takes precedence over a retained snapshot with the same id. An id that was evicted
// gives nullopt, just like one that never existed.
std::optional<RequestSnapshot> RequestManager::snapshot(RequestId id) const {
  if (auto it = records_.find(id); it != records_.end()) return it->second.snapshot();
  if (auto it = terminal_snapshots_.find(id); it != terminal_snapshots_.end()) return it->second;
  return std::nullopt;
}

// Sorted by sequence number, with the id breaking ties. State changes do not affect this order, so
// only insert and mark_cleanup_complete set the stale flag. The returned reference is to the cache
// itself, which a later call may rebuild.
const std::vector<RequestId>& RequestManager::ordered_ids() {
  if (order_stale_) {
    cached_order_.clear();
    for (const auto& [id, record] : records_) cached_order_.push_back(id);
    std::stable_sort(cached_order_.begin(), cached_order_.end(), [&](RequestId a, RequestId b) {
      return std::pair(records_.at(a).sequence_no, a) < std::pair(records_.at(b).sequence_no, b);
    });
    order_stale_ = false;
  }
  return cached_order_;
}

std::vector<RequestSnapshot> RequestManager::snapshots() {
  std::vector<RequestSnapshot> out;
  for (RequestId id : ordered_ids()) {
    if (auto it = records_.find(id); it != records_.end()) out.push_back(it->second.snapshot());
  }
  return out;
}

void RequestManager::insert(RequestRecord record) {
  // The id is read before the record is moved from.
  RequestId id = record.request_id;
  records_.emplace(id, std::move(record));
  order_stale_ = true;
}

// The pointer leads into the live map and is no longer valid once mark_cleanup_complete has erased
// the record.
RmResult<RequestRecord*> RequestManager::record(RequestId id) {
  auto it = records_.find(id);
  if (it == records_.end()) return base::err(RequestManagerError::unknown(id));
  return &it->second;
}

const RequestRecord* RequestManager::find(RequestId id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

RequestRecord* RequestManager::find(RequestId id) {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

// The route that consults the transition check. Preemption and apply_execution_results test the
// current state themselves and then write the new one directly.
RmResult<void> RequestManager::transition(RequestId id, RequestState to) {
  RequestRecord* r = find(id);
  if (r == nullptr) return base::err(RequestManagerError::unknown(id));
  ZO_RETURN_IF_ERROR_WITH(r->transition_to(to), [&](auto e) { return RequestManagerError::transition(id, e); });
  return {};
}

std::vector<RequestId> RequestManager::ids_in_state(RequestState state) {
  std::vector<RequestId> out;
  for (RequestId id : ordered_ids()) {
    const RequestRecord* r = find(id);
    if (r != nullptr && r->state == state) out.push_back(id);
  }
  return out;
}

std::vector<RequestId> RequestManager::terminal_ids() {
  std::vector<RequestId> out;
  for (RequestId id : ordered_ids()) {
    const RequestRecord* r = find(id);
    if (r != nullptr && is_terminal(r->state)) out.push_back(id);
  }
  return out;
}

std::vector<RequestId> RequestManager::ids_by_request_id() const {
  std::vector<RequestId> out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(id);
  return out;
}

RmResult<void> RequestManager::mark_cleanup_complete(RequestId id) {
  auto it = records_.find(id);
  if (it == records_.end()) return base::err(RequestManagerError::unknown(id));
  if (!is_terminal(it->second.state)) {
    return base::err(RequestManagerError::progress(id, "cannot mark cleanup complete for non-terminal request"));
  }
  // Taken before the erase, since it reads from the record.
  RequestSnapshot snap = it->second.snapshot();
  records_.erase(it);
  order_stale_ = true;
  terminal_snapshot_bytes_ += snap.size_estimate();
  if (auto old = terminal_snapshots_.find(id); old != terminal_snapshots_.end()) {
    // Replacing a retained snapshot under the same id: its bytes leave with it, and its
    // older queue position must not evict the newer snapshot later.
    terminal_snapshot_bytes_ -= std::min(terminal_snapshot_bytes_, old->second.size_estimate());
    terminal_order_.erase(std::remove(terminal_order_.begin(), terminal_order_.end(), id), terminal_order_.end());
    old->second = std::move(snap);
  } else {
    terminal_snapshots_.emplace(id, std::move(snap));
  }
  terminal_order_.push_back(id);
  // The count limit is strict, so a limit of 0 keeps nothing. The byte limit spares the newest
  // snapshot: with a limit of 100, sizes 60 and 70 evict the 60, but a single snapshot of 150
  // stays.
  while (terminal_order_.size() > limits_.max_snapshots ||
         (terminal_snapshot_bytes_ > limits_.max_bytes && terminal_order_.size() > 1)) {
    RequestId oldest = terminal_order_.front();
    terminal_order_.pop_front();
    if (auto victim = terminal_snapshots_.find(oldest); victim != terminal_snapshots_.end()) {
      // The min keeps the unsigned total from wrapping below zero.
      terminal_snapshot_bytes_ -= std::min(terminal_snapshot_bytes_, victim->second.size_estimate());
      terminal_snapshots_.erase(victim);
    }
  }
  return {};
}

namespace {

// A preempted request is Runnable again; one in any other state than these two cannot be
// preempted.
RmResult<void> make_runnable_for_preemption(RequestRecord& r) {
  if (r.state == RequestState::BlockedOnMemory) {
    r.state = RequestState::Runnable;
  } else if (r.state != RequestState::Runnable) {
    RequestManagerError e = RequestManagerError::of(RequestManagerError::Kind::PreemptInvalidState, r.request_id);
    e.state = r.state;
    return base::err(std::move(e));
  }
  return {};
}

}  // namespace

RmResult<std::uint32_t> RequestManager::preempt_for_recompute(RequestId id) {
  RequestRecord* r = find(id);
  if (r == nullptr) return base::err(RequestManagerError::unknown(id));
  // Tested before make_runnable_for_preemption, which may change the state, so that a refused
  // request is left as it was.
  if (!r->output_tokens.empty())
    return base::err(RequestManagerError::of(RequestManagerError::Kind::PreemptDecodeStage, id));
  ZO_RETURN_IF_ERROR(make_runnable_for_preemption(*r));
  // Read before the reset: a request that had processed 300 of 500 prompt tokens returns 300 and
  // starts again from 0.
  std::uint32_t lost = r->processed_prompt_tokens;
  r->processed_prompt_tokens = 0;
  r->block_table = BlockTable::empty(cache_group_id_);
  return lost;
}

RmResult<std::uint32_t> RequestManager::preempt_generated_for_recompute(RequestId id) {
  RequestRecord* r = find(id);
  if (r == nullptr) return base::err(RequestManagerError::unknown(id));
  ZO_RETURN_IF_ERROR(make_runnable_for_preemption(*r));
  // With 100 processed prompt tokens and 5 output tokens, held is 105 and the call returns 104.
  // The tokens themselves stay in the record, and recompute_pending tells later steps that they
  // must be computed again. The test for 0 below keeps the subtraction from wrapping.
  const std::uint64_t held = std::uint64_t{r->processed_prompt_tokens} + r->output_tokens.size();
  r->recompute_pending = !r->output_tokens.empty();
  r->block_table = BlockTable::empty(cache_group_id_);
  const std::uint64_t lost = held > 0 ? held - 1 : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, UINT32_MAX));
}

namespace {

// Ends a request whose runner or sampler reported failure: a cancel that was asked for wins.
void fail_or_cancel(RequestRecord& r, const std::string& error) {
  // When the cancel wins, the error text is not stored in last_error.
  if (r.cancel_requested) {
    r.terminal_stop_reason = StopReason::Cancelled;
    r.state = RequestState::Cancelled;
  } else {
    r.last_error = error;
    r.state = RequestState::Failed;
  }
}

}  // namespace

// Handles the updates in order and returns how many requests sampled for the first time. An error
// return stops at the update that caused it, and the updates already handled keep their effect.
RmResult<std::uint32_t> RequestManager::apply_execution_results(const std::vector<RequestExecutionUpdate>& updates,
                                                                const std::vector<SampledToken>& sampled_tokens,
                                                                const std::vector<RequestId>& sampleable_request_ids) {
  // Groups the sampled tokens by request in their given order. The groups hold pointers into
  // sampled_tokens, and each one is removed when its update consumes it, so what remains after the
  // loop belongs to no sampling update.
  std::map<RequestId, std::vector<const SampledToken*>> grouped;
  for (const SampledToken& t : sampled_tokens) grouped[t.request_id].push_back(&t);
  const std::set<RequestId> sampleable(sampleable_request_ids.begin(), sampleable_request_ids.end());
  std::set<RequestId> seen;
  std::uint32_t first_tokens = 0;

  for (const RequestExecutionUpdate& u : updates) {
    const RequestId id = u.request_id;
    if (!seen.insert(id).second) {
      return base::err(RequestManagerError::of(RequestManagerError::Kind::DuplicateRunnerUpdate, id));
    }
    RequestRecord* r = find(id);
    if (r == nullptr) return base::err(RequestManagerError::unknown(id));
    if (r->state != RequestState::Running) {
      return base::err(RequestManagerError::progress(id, "runner updates require request to be Running"));
    }
    if (u.error) {
      fail_or_cancel(*r, *u.error);
      continue;
    }
    if (u.stop_reason == StopReason::Error) {
      fail_or_cancel(*r, "runner reported stop_reason=Error");
      continue;
    }
    const std::uint32_t prompt_len = static_cast<std::uint32_t>(r->prompt_tokens.size());
    std::optional<StopReason> effective;
    if (sampleable.count(id)) {
      auto group_it = grouped.find(id);
      if (group_it == grouped.end()) {
        return base::err(RequestManagerError::progress(id, "sampleable update missing sampled token"));
      }
      std::vector<const SampledToken*> group = std::move(group_it->second);
      grouped.erase(group_it);
      // Looks through the whole group before anything is applied, so a sampler error adds none of
      // the group's tokens and leaves the prompt counter alone.
      if (std::any_of(group.begin(), group.end(),
                      [](const SampledToken* t) { return t->stop_reason == StopReason::Error; })) {
        fail_or_cancel(*r, "sampler reported stop_reason=Error");
        continue;
      }
      if (r->processed_prompt_tokens < prompt_len) {
        // Sampling during prefill requires this step to finish the prompt. With 6 of 10 tokens
        // processed, executing 4 is accepted, while 3 or 5 is refused. The 64-bit sum lets the
        // overflow test see a value that 32 bits would wrap.
        std::uint64_t sum = std::uint64_t{r->processed_prompt_tokens} + u.tokens_executed;
        if (sum > UINT32_MAX)
          return base::err(RequestManagerError::progress(id, "processed prompt token counter overflowed"));
        if (sum > prompt_len) {
          return base::err(RequestManagerError::progress(id, "runner advanced prompt past available prompt tokens"));
        }
        if (sum != prompt_len) {
          return base::err(RequestManagerError::progress(
              id, "prefill request may only sample when the scheduled step completes the prompt"));
        }
        r->processed_prompt_tokens = prompt_len;
      }
      // Counted before tokens are appended, so a group of several tokens counts once, and a
      // request whose first token is the end token counts too.
      if (r->output_tokens.empty()) ++first_tokens;
      const SampledToken* ended_by = nullptr;
      for (const SampledToken* t : group) {
        // The end token is not added to the output. A token with any other stop reason is added
        // first and then ends the group, and the tokens after it are dropped.
        if (t->stop_reason == StopReason::EosToken) {
          ended_by = t;
          break;
        }
        // With a limit of 3 and 2 tokens already present, a group of two without a stop reason
        // adds the first and is refused at the second.
        if (r->output_tokens.size() >= r->max_output_tokens) {
          return base::err(RequestManagerError::progress(id, "sampled output exceeded max_output_tokens"));
        }
        r->output_tokens.push_back(t->token);
        r->output_token_logprobs.push_back(t->logprob);
        if (t->stop_reason) {
          ended_by = t;
          break;
        }
      }
      // The reason on the token that ended the group wins over the one on the update.
      effective = ended_by != nullptr ? ended_by->stop_reason : u.stop_reason;
    } else {
      // Without sampling, a step may leave the prompt unfinished: 4 processed plus 4 executed
      // gives 8 of 10. Once the prompt is complete, only an update with 0 executed tokens passes.
      std::uint64_t sum = std::uint64_t{r->processed_prompt_tokens} + u.tokens_executed;
      if (sum > UINT32_MAX)
        return base::err(RequestManagerError::progress(id, "processed prompt token counter overflowed"));
      if (sum > prompt_len) {
        return base::err(RequestManagerError::progress(id, "runner advanced prompt past available prompt tokens"));
      }
      r->processed_prompt_tokens = static_cast<std::uint32_t>(sum);
      effective = u.stop_reason;
    }
    // An update without a generator state leaves the last reported one in place.
    if (u.sampler_state) r->sampler_state = u.sampler_state;
    if (u.schedule_phase != kNoSchedulePhase) {
      r->schedule_position = u.schedule_position;
      r->schedule_flag = u.schedule_flag;
      r->schedule_phase = u.schedule_phase;
    }
    // Cancellation is decided before completion, so a request that was asked to cancel ends as
    // Cancelled even if this step also reached its output limit.
    if (effective == StopReason::Cancelled) {
      r->cancel_requested = true;
      r->terminal_stop_reason = StopReason::Cancelled;
      r->state = RequestState::Cancelled;
    } else if (r->cancel_requested) {
      r->terminal_stop_reason = StopReason::Cancelled;
      r->state = RequestState::Cancelled;
    } else if (r->output_tokens.size() >= r->max_output_tokens || effective == StopReason::EosToken ||
               effective == StopReason::MaxOutputTokens || effective == StopReason::LoopDetected) {
      // A request that reaches its limit with no reported reason gets MaxOutputTokens; a reported
      // reason is kept.
      r->terminal_stop_reason = effective.value_or(StopReason::MaxOutputTokens);
      r->state = RequestState::Finished;
    } else {
      r->state = RequestState::Runnable;
    }
  }
  if (!grouped.empty()) {
    return base::err(RequestManagerError::progress(grouped.begin()->first,
                                                   "sampled token was provided for a request without runner logits"));
  }
  return first_tokens;
}

}  // namespace zo::core
