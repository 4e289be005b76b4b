// EngineCore::dispatch_runner: the execution phase of a step, in its phases: the runner input,
// the runner inside the panic containment, its output held to the runner contract, the tokens
// it emitted and the sampler's tokens for returned logits, then the results applied with the
// KV accounting of multi-token output topped up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>
#include <string_view>

#include "base/check.h"
#include "base/env.h"
#include "base/saturating.h"
#include "core/engine/engine_core.h"
#include "core/engine/engine_log.h"

namespace zo::core {

namespace {

// The text of a caught panic: the payload when it is a text, else a fixed placeholder.
std::string panic_text(const std::exception_ptr& ep) {
  // Rethrowing is the standard way to get at the object behind an exception_ptr. Each handler
  // returns a std::string, so the text is copied before the handler ends and does not depend on
  // the exception's lifetime. A thrown int, for example, matches none of the typed handlers and
  // gives the placeholder.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

// Read anew at every caught panic, so that a change takes effect at the next one.
bool panic_containment_disabled() { return base::env_bytes_now("ZO_DISABLE_STEP_PANIC_CONTAINMENT") == "1"; }

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  // A negative duration cast to unsigned would become a huge time, so it counts as 0. The cast
  // below truncates: 1999 ns gives 1.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// How many tokens of prompt + output the sampler's penalties need.
std::size_t recent_token_count(const SamplingSettings& s, std::size_t available) {
  // With a penalty of 1 the history matters only to the n-gram rule, and with that off too the
  // result is 0. With a penalty on, a context size of 64 and an n-gram window of 20 give 64;
  // without a context size the whole history is taken. A NaN penalty therefore takes the penalty
  // branches.
  const bool penalty_off = s.repetition_penalty == 1.0f;  // NaN counts as not 1
  std::size_t n = 0;
  if (penalty_off) {
    n = s.no_repeat_ngram_size == 0 ? 0 : s.ngram_window;
  } else if (s.repetition_context_size) {
    n = std::max(*s.repetition_context_size, s.ngram_window);
  } else {
    n = available;
  }
  // The cap is a precondition of sampler_job_for, which starts reading at available - take: a
  // larger result would wrap that unsigned subtraction.
  return std::min(n, available);
}

// The runner's view of one request: its progress and sampling settings.
RunnerRequestContext runner_context_of(RequestId id, const RequestRecord& r) {
  RunnerRequestContext c;
  c.request_id = id;
  c.prompt_len = static_cast<std::uint32_t>(r.prompt_tokens.size());
  c.processed_prompt_tokens = r.processed_prompt_tokens;
  c.output_len = static_cast<std::uint32_t>(r.output_tokens.size());
  c.max_output_tokens = r.max_output_tokens;
  c.sampling = r.sampling;
  c.greedy = r.sampling.is_greedy();
  c.workload_hints = r.workload_hints;
  c.sampler_state = r.sampler_state;
  return c;
}

// The tokens an update emitted itself, the stop reason on the last of them. The runner's
// log-probabilities, when it reported them, go with their tokens: a request that asks for
// log-probabilities and whose tokens the runner chose itself would otherwise be answered with
// none, although it was accepted with the question.
void append_emitted_tokens(RequestId id, const RequestExecutionUpdate& u, std::vector<SampledToken>& sampled) {
  // Log-probabilities are indexed over output_token and output_tokens as one sequence. The list
  // may be shorter than the tokens; those past its end get none.
  auto logprob_at = [&u](std::size_t i) { return i < u.output_logprobs.size() ? u.output_logprobs[i] : std::nullopt; };
  if (u.output_token) {
    // With output_token 10 and output_tokens {11, 12}, token 10 carries no stop reason and 12
    // carries it. When output_tokens is empty, the single token is the last one and takes it here.
    sampled.push_back(
        SampledToken{id, *u.output_token, logprob_at(0), u.output_tokens.empty() ? u.stop_reason : std::nullopt});
  }
  // Index 0 belongs to output_token when there is one, so the extra tokens then start at 1;
  // otherwise they start at 0.
  const std::size_t first_extra = u.output_token ? 1 : 0;
  for (std::size_t i = 0; i < u.output_tokens.size(); ++i) {
    sampled.push_back(SampledToken{id, u.output_tokens[i], logprob_at(first_extra + i),
                                   i + 1 == u.output_tokens.size() ? u.stop_reason : std::nullopt});
  }
}

}  // namespace

// Validates the output and, on the way, fills the member maps from request to update, logits
// payload and logits handle that collect_sampled_tokens and sampler_job_for read afterwards. It
// needs item_by_request_ filled and the other maps empty, as build_runner_input leaves them for
// the same batch. No request record is changed here, so a violation ends the dispatch before a
// token is applied.
CoreResult<void> EngineCore::check_runner_output(const ExecutionBatch& batch, const RunnerOutput& output,
                                                 const std::set<RequestId>& prefill_completion) {
  const StepId step = batch.step_id;
  auto violation = [&](const char* text) { return base::err(EngineCoreError::contract(step, text)); };
  std::set<RequestId> decode_requests;
  for (const ExecutionItem& item : batch.items) {
    if (item.mode == ExecutionMode::Decode) decode_requests.insert(item.request_id);
  }
  for (std::size_t i = 0; i < output.updates.size(); ++i) {
    const RequestExecutionUpdate& u = output.updates[i];
    auto item_it = item_by_request_.find(u.request_id);
    if (item_it == item_by_request_.end())
      return violation("runner emitted update for request outside execution batch");
    // The emplace is both the duplicate test and the recording of the update's index; a second
    // update for the same id leaves the first index in place and is refused.
    if (!update_by_request_.emplace(u.request_id, i).second)
      return violation("runner emitted duplicate request update");
    const ExecutionItem& item = batch.items[item_it->second];
    // While part of the prompt is still to be processed, the next token is already given by the
    // prompt, so an emitted one would have no place in the sequence.
    if (item.mode == ExecutionMode::Prefill && !prefill_completion.count(u.request_id) && u.emits_tokens()) {
      return violation("prefill updates may only emit output tokens when completing the prompt");
    }
    // A count that differs would put the request's progress out of step with what was scheduled: 3
    // executed of 4 scheduled is refused. Failed updates may report another count, such as 0, and
    // so may an update that reports nothing but diffusion schedule progress, if its count is 0.
    if (!u.is_failed() && u.tokens_executed != item.scheduled_token_count &&
        !(u.tokens_executed == 0 && u.is_diffusion_schedule_progress_only())) {
      return violation("runner tokens_executed must match scheduled_token_count for non-failed updates");
    }
  }
  // Foreign and duplicate updates are already refused, so after this loop updates and scheduled
  // requests match one to one.
  for (const auto& [id, index] : item_by_request_) {
    if (!update_by_request_.count(id)) return violation("runner omitted update for one or more scheduled requests");
  }
  // Handles are accepted for decode requests alone. A prompt that completes in this step has to
  // deliver its logits as a payload, or a token of its own.
  for (RequestId id : output.logits_handles) {
    if (!decode_requests.count(id)) return violation("runner emitted logits handle for non-decode request");
    if (!logits_handle_requests_.insert(id).second) return violation("runner emitted duplicate logits handle");
  }
  const bool validate = engine_validation_enabled();
  for (std::size_t i = 0; i < output.logits_outputs.size(); ++i) {
    const LogitsOutput& payload = output.logits_outputs[i];
    if (!decode_requests.count(payload.request_id) && !prefill_completion.count(payload.request_id)) {
      return violation("runner emitted logits payload for non-sampleable request");
    }
    // An empty payload is refused in either mode, but the scan over every logit runs only with
    // validation on. Without it, non-finite values reach the sampler, which can fail the one
    // request instead of the whole step.
    if (payload.logits.empty() || (validate && std::any_of(payload.logits.begin(), payload.logits.end(),
                                                           [](float x) { return !std::isfinite(x); }))) {
      return violation("runner emitted invalid logits payload");
    }
    if (!logits_payload_by_request_.emplace(payload.request_id, i).second) {
      return violation("runner emitted duplicate logits payload");
    }
  }
  // This has to follow the payload loop, since it needs the complete payload map to find a request
  // that has both a handle and a payload.
  for (RequestId id : output.logits_handles) {
    if (logits_payload_by_request_.count(id)) return violation("runner emitted duplicate decode result source");
  }
  // A failed output is valid when it resolves each request as failed without tokens or logits. It
  // is then applied like a successful one, so that each request ends with the error from its own
  // update rather than one shared step error.
  if (output.execution_status == ExecutionStatus::Failed) {
    if (!output.logits_handles.empty() || !output.logits_outputs.empty()) {
      return violation("failed runner output must not provide sampler inputs");
    }
    for (const RequestExecutionUpdate& u : output.updates) {
      if (u.emits_tokens() || !u.is_failed())
        return violation("failed runner output must resolve each scheduled request as failed");
    }
    return {};
  }
  // A decode request needs exactly one source for its result: emitted tokens, a payload or a
  // handle. An emitted token plus a handle counts 2 and is refused, as the request would get a
  // sampled token on top. A failed update must have 0, and one with diffusion schedule progress
  // alone may have 0.
  for (RequestId id : decode_requests) {  // ascending request id
    auto update = update_by_request_.find(id);
    if (update == update_by_request_.end()) return violation("decode request_id missing from runner output updates");
    const RequestExecutionUpdate& u = output.updates[update->second];
    const int sources = (u.emits_tokens() ? 1 : 0) + (logits_payload_by_request_.count(id) ? 1 : 0) +
                        (logits_handle_requests_.count(id) ? 1 : 0);
    if (u.is_failed() && sources > 0) return violation("failed decode update must not provide decode result sources");
    if (!u.is_failed() && sources == 0 && !u.is_diffusion_schedule_progress_only()) {
      return violation("decode update must provide logits payload, logits handle, or output token");
    }
    if (sources > 1) return violation("decode update must not provide multiple decode result sources");
  }
  return {};
}

// The batch is taken out of the plan for the dispatch and put back only once the results are
// applied, so after an error the plan holds no batch. The order is fixed by shared member maps:
// build_runner_input clears them, check_runner_output fills them, collect_sampled_tokens reads
// them. A plan without a batch gives a default outcome and no runner call.
CoreResult<RunnerDispatchOutcome> EngineCore::dispatch_runner(SchedulePlan& plan) {
  RunnerDispatchOutcome outcome;
  if (!plan.execution_batch) return outcome;
  ExecutionBatch batch = std::move(*plan.execution_batch);
  // Moving out of an optional leaves it engaged with a moved-from batch, so it is emptied
  // explicitly.
  plan.execution_batch.reset();
  const StepId step = batch.step_id;
  ZO_TRACE(kEngineLogTarget, "dispatching runner step_id={} scheduled_requests={} scheduled_tokens={}", step.value,
           batch.items.size(), batch.total_scheduled_tokens);

  ZO_TRY(RunnerInput input, build_runner_input(batch));
  // The clock starts after the input is built and is read before the checks and the sampler, so
  // neither counts as runner time.
  const auto run_start = std::chrono::steady_clock::now();
  ZO_TRY(RunnerOutput output, run_runner_contained(std::move(input), plan, step));
  outcome.runner_time_us = micros_since(run_start);

  // Checked first, so that an output belonging to another step is never matched against this
  // batch.
  if (output.step_id != step) {
    return base::err(EngineCoreError::contract(step, "runner output step_id does not match scheduled batch"));
  }
  // Worked out before apply_dispatch_results changes the records, as it has to describe the
  // requests as this step was scheduled.
  ZO_TRY(const std::set<RequestId> prefill_completion, prefill_completion_request_ids(request_manager, batch.items));
  ZO_RETURN_IF_ERROR(check_runner_output(batch, output, prefill_completion));
  ZO_TRY(std::vector<SampledToken> sampled, collect_sampled_tokens(batch, output, prefill_completion, plan));
  ZO_TRY(outcome.ttft_events, apply_dispatch_results(batch, output, sampled));

  batch.route_metadata = output.route_metadata;
  plan.execution_batch = std::move(batch);
  ZO_DEBUG(kEngineLogTarget,
           "runner dispatch completed step_id={} execution_status={} sampled_tokens={} ttft_events={} "
           "runner_time_us={}",
           step.value, output.execution_status == ExecutionStatus::Success ? "Success" : "Failed", sampled.size(),
           outcome.ttft_events, outcome.runner_time_us);
  // Moved only after the log call above, which still reads the size of one and the status of the
  // other.
  outcome.sampled_tokens = std::move(sampled);
  outcome.runner_output = std::move(output);
  return outcome;
}

// The maps are members and outlive a step, so they are cleared on entry rather than on exit: an
// earlier dispatch may have returned early with an error, and a leftover update entry would make
// this step's first update look like a duplicate.
CoreResult<RunnerInput> EngineCore::build_runner_input(const ExecutionBatch& batch) {
  context_requests_.clear();
  update_by_request_.clear();
  logits_payload_by_request_.clear();
  logits_handle_requests_.clear();
  item_by_request_.clear();

  RunnerInput input;
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const RequestId id = batch.items[i].request_id;
    // The emplace keeps the first index, so for a request with several items this map leads to its
    // first item.
    item_by_request_.emplace(id, i);
    const BlockTable* table = kv_manager.block_table(id);
    if (table == nullptr) return base::err(EngineCoreError(KvManagerError::unknown(id)));
    // Added per item, while the contexts and multimodal inputs below are added once per request.
    input.block_tables.push_back(ResolvedBlockTable{id, table->block_ids, table->cache_group_id});
    if (!context_requests_.insert(id).second) continue;
    const RequestRecord* r = request_manager.find(id);
    if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
    if (!r->multimodal_inputs.is_empty()) input.multimodal_inputs.push_back({id, r->multimodal_inputs});
    input.request_contexts.push_back(runner_context_of(id, *r));
  }
  input.memory_pressure = memory_pressure_hint();
  input.block_size_tokens = kv_manager.block_size_tokens();
  // A copy, because the input is moved into the runner while the caller still needs the batch to
  // check and apply the output.
  input.execution_batch = batch;
  return input;
}

// Turns an exception from the runner into an error result for the first two in a row and lets the
// third one through. The exception is kept in a pointer and dealt with after the catch block,
// where the normal return and the panic path part.
CoreResult<RunnerOutput> EngineCore::run_runner_contained(RunnerInput input, const SchedulePlan& plan, StepId step) {
  RunnerOutput output;
  std::exception_ptr runner_panic;
  try {
    output = runner->run(std::move(input));
  } catch (...) {
    runner_panic = std::current_exception();
  }
  if (!runner_panic) {
    // A returned output ends the row, even if the contract check refuses it later. Panic, panic,
    // return, panic thus leaves the count at 1.
    consecutive_runner_panics_ = 0;
    return output;
  }
  const std::string text = panic_text(runner_panic);
  // The count stops at its maximum, as wrapping to 0 would start containment over.
  if (consecutive_runner_panics_ < UINT32_MAX) ++consecutive_runner_panics_;
  if (panic_containment_disabled() || consecutive_runner_panics_ > 2) {
    ZO_ERROR(kEngineLogTarget,
             "runner panic threshold reached (or containment disabled); re-raising so the worker retires "
             "panic={} consecutive_runner_panics={}",
             text, consecutive_runner_panics_);
    // Leaves the step so that the generation worker that owns this core retires.
    fail_unresolved_step_requests(plan.scheduled_requests, "engine step failed: runner panicked: " + text);
    // The original exception goes on, with its type kept. The requests had to be failed before
    // this, since a throw gives the caller no error result from which to do it.
    std::rethrow_exception(runner_panic);
  }
  ZO_ERROR(kEngineLogTarget,
           "runner panicked; failing this step's scheduled requests and continuing panic={} "
           "consecutive_runner_panics={}",
           text, consecutive_runner_panics_);
  return base::err(EngineCoreError::panicked(step, text));
}

// The result holds the runner's own tokens in batch order, followed by the sampler's tokens, so
// requests of a mixed batch need not appear in batch order.
CoreResult<std::vector<SampledToken>> EngineCore::collect_sampled_tokens(const ExecutionBatch& batch,
                                                                         const RunnerOutput& output,
                                                                         const std::set<RequestId>& prefill_completion,
                                                                         const SchedulePlan& plan) {
  const StepId step = batch.step_id;
  std::vector<SampledToken> sampled;
  std::vector<SamplerRequest> jobs;
  std::set<RequestId> visited;
  for (const ExecutionItem& item : batch.items) {
    const RequestId id = item.request_id;
    const bool decode = item.mode == ExecutionMode::Decode;
    // A request is visited once even when it has several items: the runner returns one update
    // per request, and visiting it again would append that update's tokens a second time and
    // sample a second token for one step's logits, corrupting the request's output.
    if (!(decode || prefill_completion.count(id)) || !visited.insert(id).second) continue;
    auto update_it = update_by_request_.find(id);
    if (update_it == update_by_request_.end()) {
      return base::err(EngineCoreError::contract(step, "runner omitted update for sampleable request"));
    }
    const RequestExecutionUpdate& u = output.updates[update_it->second];
    // Nothing to sample; the failure itself reaches the record through output.updates in
    // apply_dispatch_results.
    if (u.is_failed()) continue;
    append_emitted_tokens(id, u, sampled);
    // Emitted tokens are already this step's result, and pure diffusion progress has none yet, so
    // neither gets a sampler job.
    if (u.emits_tokens() || u.is_diffusion_schedule_progress_only()) continue;
    ZO_TRY(std::optional<SamplerRequest> job, sampler_job_for(batch, output, prefill_completion, id));
    if (job) jobs.push_back(std::move(*job));
  }
  if (jobs.empty()) return sampled;
  ZO_TRY(std::vector<SampledToken> results, run_sampler_contained(std::move(jobs), plan, step));
  for (SampledToken& t : results) sampled.push_back(std::move(t));
  return sampled;
}

// Builds the sampler's job for one request, or returns an empty optional when there is nothing to
// sample. Logits come from the payload if there is one; for a handle the job carries none.
CoreResult<std::optional<SamplerRequest>> EngineCore::sampler_job_for(const ExecutionBatch& batch,
                                                                      const RunnerOutput& output,
                                                                      const std::set<RequestId>& prefill_completion,
                                                                      RequestId id) const {
  const StepId step = batch.step_id;
  SamplerRequest job;
  job.request_id = id;
  // Looks through every item, because item_by_request_ knows just the first one and a decode item
  // may come later.
  const bool is_decode_request = std::any_of(batch.items.begin(), batch.items.end(), [&](const ExecutionItem& it) {
    return it.request_id == id && it.mode == ExecutionMode::Decode;
  });
  if (auto payload = logits_payload_by_request_.find(id); payload != logits_payload_by_request_.end()) {
    job.logits = output.logits_outputs[payload->second].logits;
  } else if (is_decode_request && logits_handle_requests_.count(id)) {
    job.logits.reset();
  } else if (prefill_completion.count(id)) {
    // A completed prompt without logits or a token is no error: the request simply gets no token
    // in this step.
    return std::optional<SamplerRequest>();
  } else {
    return base::err(
        EngineCoreError::contract(step, "decode request requires logits payload, logits handle, or output token"));
  }
  auto item_it = item_by_request_.find(id);
  if (item_it == item_by_request_.end()) {
    return base::err(EngineCoreError::contract(step, "runner logits handle missing from execution batch"));
  }
  const RequestRecord* r = request_manager.find(id);
  if (r == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
  const ExecutionItem& own_item = batch.items[item_it->second];
  // The call to back() below is undefined on an empty list.
  if (own_item.input_tokens.empty()) {
    return base::err(EngineCoreError::contract(step, "decode item missing previous token context"));
  }
  job.previous_token = own_item.input_tokens.back();
  const std::size_t available = r->prompt_tokens.size() + r->output_tokens.size();
  const std::size_t take = recent_token_count(r->sampling, available);
  // Reads prompt and output as one sequence and takes its tail. With 5 prompt tokens, 2 output
  // tokens and take 3, i runs from 4 to 6: the last prompt token, then both output tokens.
  for (std::size_t i = available - take; i < available; ++i) {
    job.recent_tokens.push_back(i < r->prompt_tokens.size() ? r->prompt_tokens[i]
                                                            : r->output_tokens[i - r->prompt_tokens.size()]);
  }
  job.generated_tokens = static_cast<std::uint32_t>(r->output_tokens.size());
  job.max_output_tokens = r->max_output_tokens;
  job.sampling = r->sampling;
  return std::optional<SamplerRequest>(std::move(job));
}

// Contains a sampler exception much as run_runner_contained does for the runner, but without a
// threshold: it leaves consecutive_runner_panics_ alone, so repeated sampler panics stay contained
// unless containment is disabled.
CoreResult<std::vector<SampledToken>> EngineCore::run_sampler_contained(std::vector<SamplerRequest> jobs,
                                                                        const SchedulePlan& plan, StepId step) {
  std::vector<SampledToken> results;
  std::exception_ptr sampler_panic;
  try {
    results = sampler->sample(std::move(jobs));
  } catch (...) {
    sampler_panic = std::current_exception();
  }
  if (!sampler_panic) return results;
  const std::string text = panic_text(sampler_panic);
  if (panic_containment_disabled()) {
    fail_unresolved_step_requests(plan.scheduled_requests, "engine step failed: sampler panicked: " + text);
    std::rethrow_exception(sampler_panic);
  }
  ZO_ERROR(kEngineLogTarget, "sampler panicked; failing this step's scheduled requests panic={}", text);
  return base::err(EngineCoreError::panicked(step, "sampler panicked: " + text));
}

CoreResult<std::uint32_t> EngineCore::apply_dispatch_results(const ExecutionBatch& batch, const RunnerOutput& output,
                                                             const std::vector<SampledToken>& sampled) {
  std::vector<RequestId> sampled_ids;
  sampled_ids.reserve(sampled.size());
  // One id per token, not per request: three tokens for request 1 give 1, 1, 1.
  for (const SampledToken& t : sampled) sampled_ids.push_back(t.request_id);
  auto applied = request_manager.apply_execution_results(output.updates, sampled, sampled_ids);
  // Runs even when the apply failed, because records updated before the failure may already hold
  // tokens that their block tables do not count. The apply error is the one returned; a reconcile
  // error beside it is only logged.
  auto reconciled = reconcile_runner_appended_kv(batch.items);
  if (!applied.ok()) {
    if (!reconciled.ok()) {
      ZO_ERROR(kEngineLogTarget, "KV reconcile failed after a partial apply error={} original_error={}",
               reconciled.error().message(), applied.error().message());
    }
    return base::err(EngineCoreError(applied.error()));
  }
  ZO_RETURN_IF_ERROR(std::move(reconciled));
  return *applied;
}

CoreResult<void> EngineCore::reconcile_runner_appended_kv(const std::vector<ExecutionItem>& items) {
  for (const ExecutionItem& item : items) {
    const RequestId id = item.request_id;
    const RequestRecord* r = request_manager.find(id);
    // A request preempted here for an earlier item holds no KV until its recompute.
    if (r == nullptr || r->state != RequestState::Runnable || r->recompute_pending) continue;
    // The newest output token is not in the KV cache until it is fed as input to the next step,
    // hence the decrement below. With 5 processed prompt tokens and 4 output tokens the target is
    // 8, so a table that counts 6 lacks 2. The sum is 64 bits wide so that it cannot wrap before
    // the clamp.
    std::uint64_t target = std::uint64_t{r->processed_prompt_tokens} + r->output_tokens.size();
    if (target > UINT32_MAX) target = UINT32_MAX;
    if (target > 0) --target;
    const BlockTable* table = kv_manager.block_table(id);
    if (table == nullptr) return base::err(EngineCoreError(KvManagerError::unknown(id)));
    // Accounting is only ever topped up here, never reduced; this also keeps the subtraction below
    // from wrapping.
    if (target <= table->logical_token_count) continue;
    const std::uint32_t surplus = static_cast<std::uint32_t>(target - table->logical_token_count);
    ZO_TRY_WITH(auto alloc, kv_manager.allocate(id, surplus), EngineCoreError);
    if (alloc.status == AllocationStatus::Allocated) {
      // The record keeps its own copy of the block table, which must equal the KV manager's after
      // each allocation.
      ZO_RETURN_IF_ERROR(sync_request_block_table(id));
      ZO_TRACE(kEngineLogTarget,
               "reconciled KV accounting for multi-token runner output request_id={} surplus_tokens={}", id.value,
               surplus);
      continue;
    }
    // The pool is short: younger requests give their blocks back, or this one does and
    // computes its context again later. Its tokens stay applied either way. Failing it here
    // would end a valid request for a shortage that lasts only while younger requests hold
    // blocks; like the schedule resolution, the step preempts for recompute instead.
    ZO_TRY(const bool room, make_room_after_runner_output(id, surplus));
    if (room) ZO_RETURN_IF_ERROR(sync_request_block_table(id));
  }
  return {};
}

// Returns true when the surplus was allocated, leaving the table sync to the caller, and false
// when the request itself was released for recompute.
CoreResult<bool> EngineCore::make_room_after_runner_output(RequestId id, std::uint32_t surplus) {
  const RequestRecord* own = request_manager.find(id);
  if (own == nullptr) return base::err(EngineCoreError(RequestManagerError::unknown(id)));
  // Copied up front, so the record pointer is not needed once requests are being released.
  const SequenceNo own_seq = own->sequence_no;
  std::set<RequestId> preempted;
  // Puts the request in the set handed to the next victim search and adds it to the preemption
  // counters, which saturate instead of wrapping.
  const auto count = [&](RequestId v, std::uint32_t lost) {
    preempted.insert(v);
    post_dispatch_preempted_requests_ = base::sat_add32(post_dispatch_preempted_requests_, 1);
    post_dispatch_preempted_tokens_ = base::sat_add32(post_dispatch_preempted_tokens_, lost);
  };
  // Takes one victim at a time and retries after each, so that no more requests lose their
  // progress than the surplus requires.
  for (;;) {
    const std::optional<RequestId> victim = youngest_victim(own_seq, preempted, true);
    if (!victim) break;
    ZO_TRY(const std::uint32_t lost, release_for_recompute(*victim));
    count(*victim, lost);
    ZO_TRY_WITH(auto retry, kv_manager.allocate(id, surplus), EngineCoreError);
    ZO_DEBUG(kEngineLogTarget,
             "preempted request to hold multi-token runner output preempted_request_id={} request_id={} "
             "surplus_tokens={} retry_status={}",
             victim->value, id.value, surplus,
             retry.status == AllocationStatus::Allocated ? "Allocated" : "InsufficientCapacity");
    if (retry.status == AllocationStatus::Allocated) return true;
  }
  // Reached when no victim is left and the surplus still does not fit, so the request gives up its
  // own blocks and counts as preempted too.
  ZO_TRY(const std::uint32_t lost, release_for_recompute(id));
  count(id, lost);
  ZO_DEBUG(kEngineLogTarget,
           "preempted request whose multi-token runner output does not fit the KV pool request_id={} "
           "surplus_tokens={}",
           id.value, surplus);
  return false;
}

}  // namespace zo::core
