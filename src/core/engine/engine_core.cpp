/*
 * Holds the request life cycle around an engine step: admission, cancellation, clean-up of ended
 * requests, and the refresh of plan references and scheduler input. The request manager keeps the
 * records and the KV manager keeps the blocks, both keyed by request id, and the methods here keep
 * the two in agreement. A request is registered with the KV manager before its record is inserted;
 * at the end its runner state goes first, then its blocks, then the record is marked clean. Errors
 * return at once and leave earlier changes in place.
 */
#include "core/engine/engine_core.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <strings.h>
#include "base/env.h"

#include "core/engine/deterministic.h"
#include "core/engine/engine_log.h"

namespace zo::core {

// An unset variable means off. The digit must match exactly and the word matches in any case, so
// "TRUE" turns validation on while "yes" or "1 " leaves it off.
bool parse_engine_validation(const std::optional<std::string>& value) {
  if (!value) return false;
  return *value == "1" || strcasecmp(value->c_str(), "true") == 0;
}

bool engine_validation_enabled() { return parse_engine_validation(base::env_var("ZO_ENGINE_VALIDATION")); }

// The request manager takes its cache group from the same configuration as the KV manager, because
// submit builds each new record's empty block table from the request manager's group.
EngineCore::EngineCore(KvManagerConfig kv_config)
    : request_manager(kv_config.cache_group_id),
      kv_manager(kv_config),
      plan_resolver(std::make_unique<DeterministicExecutionPlanResolver>()),
      runner(std::make_unique<DeterministicRunner>()),
      sampler(std::make_unique<DeterministicSampler>()) {
  // Room for 56 entries up front avoids rehashing in small batches; it is no limit, and the tables
  // grow past it.
  context_requests_.reserve(56);
  update_by_request_.reserve(56);
  logits_payload_by_request_.reserve(56);
  logits_handle_requests_.reserve(56);
  item_by_request_.reserve(56);
}

// Compares whole blocks, not tokens. A prompt of 17 with 16 output tokens needs 17 + 16 - 1 = 32
// tokens, which is 2 blocks of 16; one more prompt token makes 33 and needs 3. The sums are done
// in 64 bits.
std::optional<std::string> kv_pool_refusal(std::uint64_t prompt_tokens, std::uint32_t max_output_tokens,
                                           const KvManagerConfig& pool) {
  // The newest output token is never fed back, so it needs no KV.
  const std::uint64_t needed = prompt_tokens + std::uint64_t{max_output_tokens} - (max_output_tokens > 0 ? 1 : 0);
  // A configured block size of 0 counts as 1, which keeps the division below defined.
  const std::uint64_t block = std::max<std::uint32_t>(pool.block_size_tokens, 1);
  if ((needed + block - 1) / block <= pool.total_blocks) return std::nullopt;
  return "request needs " + std::to_string(needed) + " KV tokens (" + std::to_string(prompt_tokens) + " prompt + " +
         std::to_string(max_output_tokens) + " output) but the KV pool holds only " +
         std::to_string(block * pool.total_blocks) + " tokens";
}

CoreResult<RequestId> EngineCore::submit(RequestSubmission s) {
  const RequestId id = s.request_id;
  if (s.input_tokens.empty()) {
    return base::err(EngineCoreError::invalid_submission(id, "input_tokens must not be empty"));
  }
  if (s.max_output_tokens == 0) {
    return base::err(EngineCoreError::invalid_submission(id, "max_output_tokens must be greater than 0"));
  }
  // This check must come before the KV registration: the undo path below frees by id, and for a
  // live request that would release blocks still in use.
  if (request_manager.contains_live(id)) {
    return base::err(EngineCoreError(RequestManagerError::of(RequestManagerError::Kind::DuplicateRequest, id)));
  }
  // The KV manager reads the prompt here, before the tokens are moved into the record further
  // down.
  if (auto reg = kv_manager.register_request(id, s.input_tokens); !reg.ok()) {
    return base::err(EngineCoreError(reg.error()));
  }
  // An id whose request has ended but is still retained is refused too, since a new record would
  // clash with the progress callers can still read under that id.
  if (request_manager.contains_retained(id)) {
    (void)kv_manager.free(id);  // undo the registration; its result does not matter
    return base::err(EngineCoreError(RequestManagerError::of(RequestManagerError::Kind::DuplicateRequest, id)));
  }
  RequestRecord r;
  r.request_id = id;
  // The age used when choosing whom to preempt follows the id, not the time of submission: request
  // 3 submitted after request 7 still counts as the older one.
  r.sequence_no = SequenceNo{id.value};
  r.model_id = std::move(s.model_id);
  r.state = RequestState::Waiting;
  r.prompt_tokens = std::move(s.input_tokens);
  r.max_output_tokens = s.max_output_tokens;
  r.sampling = s.sampling;
  r.workload_hints = RequestWorkloadHints::from_metadata(s.metadata);
  r.multimodal_inputs = std::move(s.multimodal_inputs);
  r.generation_kind = generation_kind;
  r.block_table = BlockTable::empty(request_manager.cache_group_id());
  request_manager.insert(std::move(r));
  return id;
}

// The flag is set in every state, but only a request that is not running ends here. A Running one
// keeps its state and its blocks, because the current step still works on them. The clean-up then
// covers all terminal requests, not just this id, so an error returned here may concern another
// request.
CoreResult<void> EngineCore::cancel(RequestId id) {
  RequestRecord* r = request_manager.find(id);
  if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
  r->cancel_requested = true;
  if (r->state == RequestState::Waiting || r->state == RequestState::Runnable ||
      r->state == RequestState::BlockedOnMemory) {
    r->terminal_stop_reason = StopReason::Cancelled;
    r->state = RequestState::Cancelled;
  }
  ZO_RETURN_IF_ERROR(drain_terminal_cleanup());
  return {};
}

// Stops at the first failure. Requests handled before it stay cleaned up although their results
// are not returned; the failing one and those after it are not marked complete.
CoreResult<std::vector<FreeResult>> EngineCore::drain_terminal_cleanup() {
  std::vector<FreeResult> results;
  for (RequestId id : request_manager.terminal_ids()) {
    // The runner drops its state for the request before the blocks are freed, so it holds none for
    // blocks that can be handed to another request.
    runner->release_request_state(id);
    ZO_TRY(FreeResult freed, kv_manager.free(id));
    ZO_RETURN_IF_ERROR(request_manager.mark_cleanup_complete(id));
    results.push_back(std::move(freed));
  }
  return results;
}

// Only requests still Running are failed. Ids that are gone, or that already reached another state
// during the step, keep what they have. A refused transition ends the loop, yet the clean-up below
// still runs for those already failed.
void EngineCore::fail_unresolved_step_requests(const std::vector<RequestId>& ids, const std::string& message) {
  for (RequestId id : ids) {
    RequestRecord* r = request_manager.find(id);
    if (r == nullptr || r->state != RequestState::Running) continue;
    r->last_error = message;
    auto marked = request_manager.transition(id, RequestState::Failed);
    if (!marked.ok()) {
      ZO_ERROR(kEngineLogTarget,
               "failed to mark scheduled requests failed after engine step error error={} original_error={}",
               marked.error().message(), message);
      break;
    }
  }
  // A failing clean-up here cannot change the step's answer: the caller returns the original
  // error, and the next step's clean-up tries again.
  auto cleaned = drain_terminal_cleanup();
  if (!cleaned.ok()) {
    ZO_ERROR(kEngineLogTarget, "failed to complete terminal cleanup after engine step error error={} original_error={}",
             cleaned.error().message(), message);
  }
}

// Writes each resolved plan to both the snapshot and the record, so the scheduler's view and the
// stored request agree. An unknown id ends the loop, with the records before it already updated.
CoreResult<std::vector<RequestSnapshot>> EngineCore::snapshots_with_refreshed_plan_refs() {
  std::vector<RequestSnapshot> snapshots = request_manager.snapshots();
  for (RequestSnapshot& s : snapshots) {
    std::optional<ExecutionPlanBinding> binding = plan_resolver->resolve(s);
    if (binding) {
      s.execution_plan_ref = std::move(binding->plan_ref);
      s.route = std::move(binding->route);
    } else {
      // A request without a plan, such as one whose output is full, must not keep the reference
      // and route of an earlier step.
      s.execution_plan_ref.reset();
      s.route = RouteMetadata{};
    }
    RequestRecord* r = request_manager.find(s.request_id);
    if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(s.request_id)));
    r->execution_plan_ref = s.execution_plan_ref;
    r->route = s.route;
  }
  return snapshots;
}

CoreResult<void> EngineCore::refresh_execution_plan_refs() {
  ZO_RETURN_IF_ERROR(snapshots_with_refreshed_plan_refs());
  return {};
}

// Exhaustion is tested first, as 0 free blocks would also pass the low-memory test. With 1024
// blocks in total, 204 free gives 1020 and raises the hint; 205 gives 1025 and does not.
std::optional<std::string> EngineCore::memory_pressure_hint() const {
  const std::uint64_t available = kv_manager.available_blocks();
  const std::uint64_t total = kv_manager.total_blocks();
  if (available == 0) return std::string("kv_exhausted");
  if (5 * available <= total) {
    return "kv_low_free_blocks:" + std::to_string(available) + "/" + std::to_string(total);
  }
  return std::nullopt;
}

// Block counts and the pressure hint are read at the time of the call, so the input describes the
// pool as it is now; build it again after blocks have been allocated or freed.
SchedulerInput EngineCore::scheduler_input(StepId step_id, std::vector<RequestSnapshot> snapshots,
                                           std::uint32_t global_token_budget) const {
  SchedulerInput in;
  in.snapshots = std::move(snapshots);
  in.memory_pressure = memory_pressure_hint();
  in.step_id = step_id;
  in.global_token_budget = global_token_budget;
  in.fair_multi_prefill_enabled = fair_multi_prefill_enabled;
  in.fair_multi_prefill_chunk_tokens = fair_multi_prefill_chunk_tokens;
  in.fair_multi_prefill_admission_cap = fair_multi_prefill_admission_cap;
  in.block_size_tokens = kv_manager.block_size_tokens();
  in.free_blocks = kv_manager.available_blocks();
  in.total_blocks = kv_manager.total_blocks();
  return in;
}

// Finds the prefill items that finish their prompt in this batch and so lead to a first token.
// With 3 of 8 prompt tokens processed, an item of 5 qualifies and an item of 4 does not. A request
// that already has output is left out.
base::Result<std::set<RequestId>, RequestManagerError> EngineCore::prefill_completion_request_ids(
    const RequestManager& records, const std::vector<ExecutionItem>& items) {
  std::set<RequestId> out;
  for (const ExecutionItem& item : items) {
    if (item.mode != ExecutionMode::Prefill) continue;
    const RequestRecord* r = records.find(item.request_id);
    if (r == nullptr) return base::err(RequestManagerError::unknown(item.request_id));
    // Adding in 64 bits keeps a large sum from wrapping round to a value that happens to equal the
    // prompt length.
    const std::uint64_t sum = std::uint64_t{r->processed_prompt_tokens} + item.scheduled_token_count;
    if (sum <= UINT32_MAX && sum == r->prompt_tokens.size() && r->output_tokens.empty()) out.insert(item.request_id);
  }
  return out;
}

// The KV manager's table is the source and the record holds a copy, so this has to run again after
// the manager changes the table. If either side does not know the id, the record is left
// unchanged.
CoreResult<void> EngineCore::sync_request_block_table(RequestId id) {
  const BlockTable* table = kv_manager.block_table(id);
  if (table == nullptr) return base::err(EngineCoreError(KvManagerError::unknown(id)));
  BlockTable copy = *table;
  RequestRecord* r = request_manager.find(id);
  if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
  r->block_table = std::move(copy);
  return {};
}

}  // namespace zo::core
