/*
 * Moves each delegated request from a slot that owns an open stream to one that holds just a
 * report. A step reads from the live slots, applies each chunk to its request's report and folds
 * the chunk's own numbers into one report for the whole step. Requests that end there or by
 * cancelling go through store_terminal, which replaces the slot, drops the stream with it and
 * queues the id for later eviction.
 */
#include "sdk/llama_cpp_lifecycle.h"

#include <algorithm>

#include "base/saturating.h"
#include "sdk/delegated_stream_state.h"

namespace zo::sdk {
namespace {

constexpr const char* kStreamPlan = "llama_cpp.server_completion_stream";

}  // namespace

LlamaCppLifecycleRequest LlamaCppLifecycleRequest::start(std::uint64_t request_id, const GenerateRequest& request,
                                                         LlamaCppStreamHandle handle) {
  SessionRequestReport r;
  r.request_id = request_id;
  r.model_id = request.model_id;
  r.prompt_tokens = request.input_tokens;
  // Clamped before narrowing: a size of 4294967296 would otherwise become 0. A request with text
  // alone has no input tokens and starts at 0.
  r.prompt_len = static_cast<std::uint32_t>(std::min<std::size_t>(request.input_tokens.size(), UINT32_MAX));
  r.max_output_tokens = request.max_output_tokens;
  r.state = SessionRequestState::Waiting;
  r.route.execution_plan = kStreamPlan;
  LlamaCppLifecycleRequest live{std::move(handle), std::move(r)};
  return live;
}

void LlamaCppLifecycle::insert_live(std::uint64_t request_id, LlamaCppLifecycleRequest request) {
  slots_.insert_or_assign(request_id, LlamaCppLifecycleRequestSlot(std::move(request)));
}

std::optional<SessionRequestReport> LlamaCppLifecycle::report(std::uint64_t request_id) const {
  auto it = slots_.find(request_id);
  if (it == slots_.end()) return std::nullopt;
  if (const auto* live = std::get_if<LlamaCppLifecycleRequest>(&it->second)) return live->report;
  return std::get<SessionRequestReport>(it->second);
}

std::size_t LlamaCppLifecycle::live_count() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& entry) {
    return std::holds_alternative<LlamaCppLifecycleRequest>(entry.second);
  }));
}

base::Result<void, EngineSessionError> LlamaCppLifecycle::cancel(std::uint64_t request_id) {
  auto it = slots_.find(request_id);
  if (it == slots_.end()) return base::err(EngineSessionError::missing_request_snapshot(request_id));
  auto* live = std::get_if<LlamaCppLifecycleRequest>(&it->second);
  // Cancelling an ended request succeeds without a change, so it keeps the finish reason it
  // already has.
  if (live == nullptr) return {};
  // Copied first because store_terminal destroys the live request; what the report has gathered so
  // far is kept.
  SessionRequestReport report = live->report;
  report.cancel_requested = true;
  report.finish_reason = GenerateFinishReason::Cancelled;
  report.terminal_stop_reason = core::StopReason::Cancelled;
  report.state = SessionRequestState::Cancelled;
  store_terminal(request_id, std::move(report));
  return {};
}

void LlamaCppLifecycle::store_terminal(std::uint64_t request_id, SessionRequestReport report) {
  auto it = slots_.find(request_id);
  // Must be read before the slot is overwritten. A second report for an ended id keeps its place
  // in the queue instead of queueing the id twice.
  const bool was_terminal = it != slots_.end() && std::holds_alternative<SessionRequestReport>(it->second);
  slots_.insert_or_assign(request_id, LlamaCppLifecycleRequestSlot(std::move(report)));
  if (!was_terminal) terminal_order_.push_back(request_id);
  // With 1024 ended ids queued, the next one drops the oldest, which then counts as unknown.
  while (terminal_order_.size() > kMaxLlamaCppTerminalSlots) {
    slots_.erase(terminal_order_.front());
    terminal_order_.pop_front();
  }
}

// The result depends on the order of calls, which in step is ascending id. Chunks with 1 and 2
// scheduled tokens and with 5 and 3 waiting requests fold to 3 tokens and 5 waiting.
void fold_llama_cpp_chunk_report(EngineStepReport& into, const EngineStepReport& c) {
  if (!into.step_id) into.step_id = c.step_id;
  if (!into.route) into.route = c.route;
  if (!into.metal_dispatch) into.metal_dispatch = c.metal_dispatch;
  into.scheduled_requests = base::sat_add32(into.scheduled_requests, c.scheduled_requests);
  into.scheduled_tokens = base::sat_add32(into.scheduled_tokens, c.scheduled_tokens);
  into.ttft_events = base::sat_add32(into.ttft_events, c.ttft_events);
  into.prefix_hits = base::sat_add32(into.prefix_hits, c.prefix_hits);
  into.evictions = base::sat_add32(into.evictions, c.evictions);
  into.preempted_requests = base::sat_add32(into.preempted_requests, c.preempted_requests);
  into.preempted_tokens = base::sat_add32(into.preempted_tokens, c.preempted_tokens);
  into.cpu_time_us = base::sat_add(into.cpu_time_us, c.cpu_time_us);
  into.runner_time_us = base::sat_add(into.runner_time_us, c.runner_time_us);
  into.kv.merge_later(c.kv);
  into.kv_usage_blocks = std::max(into.kv_usage_blocks, c.kv_usage_blocks);
  into.waiting_requests = std::max(into.waiting_requests, c.waiting_requests);
  into.request_active_records = c.request_active_records;
  into.request_terminal_snapshots = c.request_terminal_snapshots;
  into.request_terminal_snapshot_order = c.request_terminal_snapshot_order;
  into.request_terminal_snapshot_bytes = c.request_terminal_snapshot_bytes;
}

base::Result<std::pair<EngineStepReport, std::vector<std::uint64_t>>, EngineSessionError> LlamaCppLifecycle::step(
    SelectedBackend selected_backend) {
  // Ids are collected first because store_terminal can erase slots during the loop below, which
  // could invalidate an iterator over the map.
  std::vector<std::uint64_t> pending;
  for (const auto& [id, slot] : slots_) {
    const auto* live = std::get_if<LlamaCppLifecycleRequest>(&slot);
    if (live != nullptr && !is_terminal(live->report.state)) pending.push_back(id);
  }
  EngineStepReport report;
  std::vector<std::uint64_t> served;
  for (const std::uint64_t id : pending) {
    auto it = slots_.find(id);
    auto* live = it == slots_.end() ? nullptr : std::get_if<LlamaCppLifecycleRequest>(&it->second);
    if (live == nullptr) return base::err(EngineSessionError::missing_request_snapshot(id));
    auto chunk = live->handle.next_chunk();
    // An error ends the whole step: requests handled earlier keep their progress in their slots,
    // but the partial report and served ids are not returned.
    if (!chunk.ok()) return base::err(EngineSessionError(std::move(chunk).error()));
    // No chunk while the request is unfinished means the stream closed too early, so this is an
    // error and not a normal end.
    if (!*chunk) return base::err(EngineSessionError::llama_cpp_stream_ended(id, selected_backend));
    AppliedLlamaCppChunk applied = apply_llama_cpp_stream_chunk(
        live->report, live->prompt_token_count, live->output_token_count, live->cached_prompt_tokens,
        live->prompt_cache_reported, live->step_count, live->first_output_step, std::move(**chunk));
    // A chunk that scheduled nothing is still folded into the report but does not make its request
    // served.
    if (applied.step.scheduled_requests != 0) served.push_back(id);
    fold_llama_cpp_chunk_report(report, applied.step);
    if (!is_terminal(live->report.state)) continue;
    // The request ended: what the server still sends can only refine the prompt progress.
    while (true) {
      // A failed read just stops the draining, since the request already has its outcome.
      auto rest = live->handle.next_chunk();
      if (!rest.ok() || !*rest) break;
      apply_llama_cpp_prompt_progress(live->report, (*rest)->prompt_progress, live->cached_prompt_tokens,
                                      live->prompt_cache_reported);
    }
    // `live` dangles after this call, because its slot now holds the plain report.
    store_terminal(id, live->report);  // releases the stream
  }
  return std::pair{std::move(report), std::move(served)};
}

}  // namespace zo::sdk
