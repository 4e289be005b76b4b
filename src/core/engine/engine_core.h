// EngineCore: the engine state of one model session. It admits requests, plans every step
// under a global token budget, accounts KV blocks with prompt-prefix sharing, hands the
// planned work to an ExecutionRunner, checks what comes back against the runner contract,
// samples where the runner returned logits and applies the results to the request records.
//
// Thread rules: the core takes no locks and starts no threads. One owner (the session) calls
// submit, cancel, step and the snapshot operations one at a time; the runner, the sampler and
// the plan resolver are called synchronously on that thread.
//
// Usage:
//   EngineCore core(KvManagerConfig{16, 1024, 0});
//   core.submit(submission);                    // request starts Waiting
//   auto outcome = core.step(512, false);       // admits, plans, executes, applies
//   core.request_manager.snapshot(id);          // progress, also after clean-up
//
// Failures are EngineCoreError values. Nothing is rolled back when an operation fails part
// way; the next step cleans up what became terminal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "core/engine/errors.h"
#include "core/engine/kv_counters.h"
#include "core/engine/kv_manager.h"
#include "core/engine/request_manager.h"
#include "core/engine/runner.h"
#include "core/engine/schedule_plan.h"

namespace zo::core {

template <class T>
using CoreResult = base::Result<T, EngineCoreError>;

// What a caller hands to EngineCore::submit.
struct RequestSubmission {
  RequestId request_id;
  ModelId model_id;
  std::vector<std::uint32_t> input_tokens;
  std::uint32_t max_output_tokens = 0;
  SamplingSettings sampling;
  RequestMultimodalInputs multimodal_inputs;
  std::optional<std::string> metadata;  // free-form; carries the workload hints
};

// The result of one successful step.
struct EngineStepOutcome {
  StepId step_id;
  KvCounters kv;
  std::uint64_t request_active_records = 0;
  std::uint64_t request_terminal_snapshots = 0;
  std::uint64_t request_terminal_snapshot_order = 0;
  std::uint64_t request_terminal_snapshot_bytes = 0;
  std::uint64_t cpu_time_us = 0;
  std::uint64_t runner_time_us = 0;
  std::uint32_t scheduled_requests = 0;
  std::uint32_t scheduled_tokens = 0;
  std::uint32_t ttft_events = 0;
  std::uint32_t prefix_hits = 0;
  std::uint32_t kv_usage_blocks = 0;
  std::uint32_t waiting_requests = 0;
  std::uint32_t evictions = 0;
  std::uint32_t preempted_requests = 0;
  std::uint32_t preempted_tokens = 0;
  std::vector<RequestId> admitted_requests;
  std::vector<FreeResult> cleanup_results;
  SchedulePlan plan;
  std::vector<SampledToken> sampled_tokens;
  std::optional<RunnerOutput> runner_output;
};

// The plan after KV resolution, with what the resolution did.
struct ResolvedSchedulePlan {
  SchedulePlan plan;
  std::uint32_t prefix_hits = 0;
  std::uint32_t preempted_requests = 0;
  std::uint32_t preempted_tokens = 0;
};

struct RunnerDispatchOutcome {
  std::vector<SampledToken> sampled_tokens;
  std::optional<RunnerOutput> runner_output;
  std::uint32_t ttft_events = 0;
  std::uint64_t runner_time_us = 0;
};

class EngineCore {
 public:
  // An empty core on the deterministic runner, sampler and plan resolver.
  explicit EngineCore(KvManagerConfig kv_config);
  static EngineCore with_kv_config(KvManagerConfig kv_config) { return EngineCore(kv_config); }

  // Registers a new request in Waiting. Refuses an empty prompt, a zero output limit and an
  // id that is live or still retained; a refused submission leaves no KV registration.
  CoreResult<RequestId> submit(RequestSubmission submission);
  // Asks a live request to stop: a request not yet running is Cancelled and cleaned up at
  // once; a Running one becomes Cancelled when its step result is applied.
  CoreResult<void> cancel(RequestId id);
  // Advances every live request by one step.
  CoreResult<EngineStepOutcome> step(std::uint32_t global_token_budget, bool deterministic_mode);

  // Shared step operations.
  CoreResult<std::vector<FreeResult>> drain_terminal_cleanup();
  void fail_unresolved_step_requests(const std::vector<RequestId>& ids, const std::string& message);
  CoreResult<std::vector<RequestSnapshot>> snapshots_with_refreshed_plan_refs();
  CoreResult<void> refresh_execution_plan_refs();
  SchedulerInput scheduler_input(StepId step_id, std::vector<RequestSnapshot> snapshots,
                                 std::uint32_t global_token_budget) const;
  static base::Result<std::set<RequestId>, RequestManagerError> prefill_completion_request_ids(
      const RequestManager& records, const std::vector<ExecutionItem>& items);
  CoreResult<ResolvedSchedulePlan> resolve_kv_schedule_plan_level(SchedulePlan plan, std::uint32_t global_token_budget);
  // Runs the plan's batch. The batch is taken out of `plan` and put back, with the runner's
  // route metadata, only on success.
  CoreResult<RunnerDispatchOutcome> dispatch_runner(SchedulePlan& plan);
  CoreResult<void> reconcile_runner_appended_kv(const std::vector<ExecutionItem>& items);
  CoreResult<void> sync_request_block_table(RequestId id);

  // The memory-pressure hint of the scheduler and the runner: "kv_exhausted" when no block
  // is available, "kv_low_free_blocks:{available}/{total}" when 5 x available <= total.
  std::optional<std::string> memory_pressure_hint() const;

  // Components; the session replaces `runner` once, before the first step.
  RequestManager request_manager;
  KvManager kv_manager;
  std::unique_ptr<ExecutionPlanResolver> plan_resolver;
  std::unique_ptr<ExecutionRunner> runner;
  std::unique_ptr<TokenSampler> sampler;

  // Settings the session sets right after construction.
  bool fair_multi_prefill_enabled = false;
  std::uint32_t fair_multi_prefill_chunk_tokens = 0;
  std::uint32_t fair_multi_prefill_admission_cap = 0;
  bool prefix_reuse_enabled = true;
  GenerationKind generation_kind = GenerationKind::Autoregressive;

  std::uint64_t next_step_id() const { return next_step_id_; }
  std::uint32_t consecutive_runner_panics() const { return consecutive_runner_panics_; }
  void set_next_step_id_for_testing(std::uint64_t id) { next_step_id_ = id; }

 private:
  // The phases of step before the dispatch, in order.
  // Memory-blocked, then waiting requests become Runnable; `admitted` gets the waiting ones.
  // Returns how many memory-blocked requests were retried.
  CoreResult<std::size_t> readmit_requests(std::vector<RequestId>& admitted);
  // Plans again without the requests that could not get blocks, while that helps.
  CoreResult<ResolvedSchedulePlan> replan_without_memory_blocked(StepId step_id, ResolvedSchedulePlan resolved,
                                                                 std::uint32_t global_token_budget);
  // Every listed request exists once, every Runnable one is listed, scheduled ones are Runnable.
  CoreResult<void> check_plan_against_records(const SchedulePlan& plan);
  // Scheduled requests start Running; memory-blocked ones wait, or fail past the step limit.
  CoreResult<void> commit_plan_states(const SchedulePlan& plan);

  CoreResult<ResolvedSchedulePlan> plan_and_resolve(StepId step_id, std::vector<RequestSnapshot> snapshots,
                                                    std::uint32_t global_token_budget);
  CoreResult<void> check_runner_output(const ExecutionBatch& batch, const RunnerOutput& output,
                                       const std::set<RequestId>& prefill_completion);

  // The phases of resolve_kv_schedule_plan_level, in order. Shares applied so far, by request:
  using PrefixShares = std::map<RequestId, PrefixLookupResult>;
  struct BlockAllocation;
  // Shares prompt prefixes of the plan's prefills and plans again, until no share applies.
  CoreResult<void> share_prefixes_to_fixed_point(SchedulePlan& plan, PrefixShares& applied,
                                                 std::uint32_t global_token_budget);
  // Rolls back the shares of requests that have no item in the final plan.
  CoreResult<void> roll_back_unplanned_shares(const SchedulePlan& plan, const PrefixShares& applied);
  // Allocates one item's blocks, preempting younger active prefills when short; an item that
  // still gets none is memory-blocked and its share rolled back.
  CoreResult<void> allocate_item_blocks(const ExecutionItem& item, const PrefixShares& applied, StepId step_id,
                                        BlockAllocation& alloc, ResolvedSchedulePlan& result);
  // The context tokens and prefix-reuse counts of the served items.
  CoreResult<void> fill_context_tokens(std::vector<ExecutionItem>& served, const PrefixShares& applied);
  // Undoes one applied share: the table and the record go back to empty.
  CoreResult<void> roll_back_prefix_share(RequestId id, const PrefixLookupResult& lookup);
  // The record of a request a share may advance, checked against the share.
  CoreResult<RequestRecord*> shareable_record(RequestId id, const PrefixLookupResult& lookup);
  // The youngest request younger than `own_seq`, holding blocks and not preempted yet, that is
  // still in prefill (some prompt processed, nothing generated) or, with `generating`, has
  // generated tokens. With `after_dispatch`, only Runnable and BlockedOnMemory requests are
  // candidates: after a dispatch the step's own requests are still Running and some have ended
  // with their blocks not yet freed, and neither may be preempted.
  std::optional<RequestId> youngest_preemptible(SequenceNo own_seq, const std::set<RequestId>& preempted,
                                                bool generating, bool after_dispatch) const;
  // The victim that frees blocks for a request of `own_seq`: the youngest preemptible prefill,
  // else the youngest preemptible generating request.
  std::optional<RequestId> youngest_victim(SequenceNo own_seq, const std::set<RequestId>& preempted,
                                           bool after_dispatch) const;
  CoreResult<void> preempt_for_recompute(RequestId victim, BlockAllocation& alloc, ResolvedSchedulePlan& result);
  // Drops a request's runner state and KV blocks and resets its record for recompute; returns
  // the KV tokens it lost.
  CoreResult<std::uint32_t> release_for_recompute(RequestId victim);
  // Frees room for `surplus` more tokens of request `id` by preempting younger requests, then
  // `id` itself; true when `id` got the tokens.
  CoreResult<bool> make_room_after_runner_output(RequestId id, std::uint32_t surplus);

  // The phases of dispatch_runner, in order.
  // Fills the dispatch scratch tables and the runner's input for `batch`.
  CoreResult<RunnerInput> build_runner_input(const ExecutionBatch& batch);
  // Runs the runner; a panic fails the step (or, past the threshold or with containment off,
  // fails the plan's requests and is raised again).
  CoreResult<RunnerOutput> run_runner_contained(RunnerInput input, const SchedulePlan& plan, StepId step);
  // The tokens the runner emitted, then the sampler's tokens for the logits it returned.
  CoreResult<std::vector<SampledToken>> collect_sampled_tokens(const ExecutionBatch& batch, const RunnerOutput& output,
                                                               const std::set<RequestId>& prefill_completion,
                                                               const SchedulePlan& plan);
  // The sampler job of a request that returned logits; none for a completed prefill without a
  // payload.
  CoreResult<std::optional<SamplerRequest>> sampler_job_for(const ExecutionBatch& batch, const RunnerOutput& output,
                                                            const std::set<RequestId>& prefill_completion,
                                                            RequestId id) const;
  CoreResult<std::vector<SampledToken>> run_sampler_contained(std::vector<SamplerRequest> jobs,
                                                              const SchedulePlan& plan, StepId step);
  // Applies updates and sampled tokens, then reconciles the KV of multi-token output; the
  // number of first-token events.
  CoreResult<std::uint32_t> apply_dispatch_results(const ExecutionBatch& batch, const RunnerOutput& output,
                                                   const std::vector<SampledToken>& sampled);

  std::uint64_t next_step_id_ = 0;
  std::uint32_t consecutive_runner_panics_ = 0;
  std::uint32_t pending_evictions_ = 0;
  // Preemptions made after the dispatch (room for multi-token output), counted into the step.
  std::uint32_t post_dispatch_preempted_requests_ = 0;
  std::uint32_t post_dispatch_preempted_tokens_ = 0;

  // Dispatch scratch tables: emptied and refilled at every dispatch.
  std::unordered_set<RequestId> context_requests_;
  std::unordered_map<RequestId, std::size_t> update_by_request_;
  std::unordered_map<RequestId, std::size_t> logits_payload_by_request_;
  std::unordered_set<RequestId> logits_handle_requests_;
  std::unordered_map<RequestId, std::size_t> item_by_request_;
};

// Why a request of `prompt_tokens` and `max_output_tokens` can never be served by `pool` even
// alone (its prompt and output, less the newest output token, need more blocks than the pool
// has), or none when it fits. A request that fits alone always finishes in its turn: the
// oldest request can preempt every younger one.
std::optional<std::string> kv_pool_refusal(std::uint64_t prompt_tokens, std::uint32_t max_output_tokens,
                                           const KvManagerConfig& pool);

// ZO_ENGINE_VALIDATION is "1" or "true" in any case; read once per process. When on, the
// dispatch also refuses runner logits that are not finite.
bool engine_validation_enabled();
// Parses a ZO_ENGINE_VALIDATION value (exposed for tests).
bool parse_engine_validation(const std::optional<std::string>& value);

}  // namespace zo::core
