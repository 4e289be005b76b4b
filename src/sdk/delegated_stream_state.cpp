/*
 * Drives a delegated generation by pulling parsed chunks or updates from a stream handle and
 * folding each one into a running request report, which is then copied into the step event sent to
 * the caller. The phase in the state decides what a call does: the first call gives the request
 * event without touching the server, later calls read the handle, and the end of the stream gives
 * the response built from the accumulated state. Both backends share the setup, the terminal
 * handling and the response, but differ in how a chunk updates the report. The end of the body is
 * accepted as success only after a terminal chunk was seen; otherwise it becomes an error.
 */
#include "sdk/delegated_stream_state.h"

#include <algorithm>

#include "base/text.h"
#include "sdk/finish_reason.h"

namespace zo::sdk {

namespace {

constexpr const char* kLlamaStreamPlan = "llama_cpp.server_completion_stream";
constexpr const char* kMlxStreamPlan = "mlx_lm_delegated.server_completion_stream";
constexpr const char* kMlxAdapter = "mlx-lm delegated backend";

using EventResult = base::Result<std::optional<GenerateStreamEvent>, EngineSessionError>;

// Moves the model id and the tokens out of the caller's request, which is why it takes a mutable
// reference. The input text is left in place for the state builder to take afterwards.
SessionRequestReport waiting_report(std::uint64_t request_id, GenerateRequest& request, const char* plan) {
  SessionRequestReport r;
  r.request_id = request_id;
  r.model_id = std::move(request.model_id);
  // The length must be read before the next line moves the tokens away.
  r.prompt_len = static_cast<std::uint32_t>(request.input_tokens.size());
  r.prompt_tokens = std::move(request.input_tokens);
  r.max_output_tokens = request.max_output_tokens;
  r.state = SessionRequestState::Waiting;
  r.execution_plan_ref = plan;
  r.route.execution_plan = plan;
  return r;
}

// Narrows the finish reasons to the core's stop reasons: a content filter has no counterpart of
// its own in this mapping and becomes Error. The return after the switch covers values outside the
// listed enumerators.
core::StopReason terminal_stop_reason_of(GenerateFinishReason reason) {
  switch (reason) {
    case GenerateFinishReason::Stop: return core::StopReason::EosToken;
    case GenerateFinishReason::MaxOutputTokens: return core::StopReason::MaxOutputTokens;
    case GenerateFinishReason::Cancelled: return core::StopReason::Cancelled;
    case GenerateFinishReason::ContentFilter:
    case GenerateFinishReason::Error: return core::StopReason::Error;
  }
  return core::StopReason::Error;
}

// An empty reason compares unequal to both values, so a missing reason does not count as a
// failure.
bool is_failure(std::optional<GenerateFinishReason> reason) {
  return reason == GenerateFinishReason::Error || reason == GenerateFinishReason::ContentFilter;
}

// A chunk without a reason leaves an earlier recorded reason in place, and the two report fields
// change together.
void record_finish_reason(SessionRequestReport& report, std::optional<GenerateFinishReason> reason) {
  if (!reason) return;
  report.finish_reason = reason;
  report.terminal_stop_reason = terminal_stop_reason_of(*reason);
}

// Ends the report as the server ended the generation: failed with a message for errors and
// content filters, finished otherwise.
void settle_terminal(SessionRequestReport& report, std::optional<GenerateFinishReason> reason,
                     const std::string& terminal_text) {
  // A terminal chunk with no mapped reason takes the else branch and ends as Finished.
  if (is_failure(reason)) {
    report.last_error = "delegated generation failed: " + terminal_text;
    report.state = SessionRequestState::Failed;
  } else {
    report.last_error.reset();
    report.state = SessionRequestState::Finished;
  }
}

// Guards the move to Running, so that a chunk arriving after the terminal one cannot reopen a
// settled report.
bool is_pre_terminal(SessionRequestState s) {
  return s == SessionRequestState::Waiting || s == SessionRequestState::Runnable || s == SessionRequestState::Running ||
         s == SessionRequestState::BlockedOnMemory;
}

}  // namespace

namespace {

// Both stream states start alike: phase not started, a waiting report naming the plan, no output.
template <class State, class Handle>
State new_stream_state(std::uint64_t request_id, GenerateRequest request, RuntimeReport runtime, Handle handle,
                       const char* plan) {
  SessionRequestReport report = waiting_report(request_id, request, plan);
  // Designated initializers must follow the declaration order of both state structs. The members
  // left out, such as the counters and the phase, take their default initializers.
  return State{.first_output_step = std::nullopt,
               .runtime = std::move(runtime),
               .report = std::move(report),
               .output_text = {},
               .handle = std::move(handle),
               .prompt_text = std::move(request.input_text),
               .request_id = request_id};
}

}  // namespace

LlamaCppGenerateStreamState build_llama_cpp_stream_state(std::uint64_t request_id, GenerateRequest request,
                                                         RuntimeReport runtime, LlamaCppStreamHandle handle) {
  return new_stream_state<LlamaCppGenerateStreamState>(request_id, std::move(request), std::move(runtime),
                                                       std::move(handle), kLlamaStreamPlan);
}

MlxLmGenerateStreamState build_mlx_lm_stream_state(std::uint64_t request_id, GenerateRequest request,
                                                   RuntimeReport runtime, MlxLmStreamHandle handle) {
  return new_stream_state<MlxLmGenerateStreamState>(request_id, std::move(request), std::move(runtime),
                                                    std::move(handle), kMlxStreamPlan);
}

bool apply_llama_cpp_prompt_progress(SessionRequestReport& report,
                                     const std::optional<LlamaCppPromptProgress>& progress,
                                     std::uint32_t& cached_prompt_tokens, bool& prompt_cache_reported) {
  if (progress) {
    // A reported total replaces the prompt length, even downwards, while zero is treated as not
    // reported. The processed and cached counts below only grow, so a late smaller value cannot
    // take them back.
    if (progress->total != 0) report.prompt_len = progress->total;
    report.processed_prompt_tokens = std::max(report.processed_prompt_tokens, progress->processed);
    cached_prompt_tokens = std::max(cached_prompt_tokens, progress->cache);
  } else if (report.prompt_len != 0 && report.processed_prompt_tokens == 0) {
    // A chunk without progress, while nothing is counted yet, is taken to mean that the whole
    // prompt was processed: with a prompt length of 12 and 0 processed, the count becomes 12.
    report.processed_prompt_tokens = report.prompt_len;
  }
  if (cached_prompt_tokens == 0) return false;
  report.route.prefix_cache_path = "delegated_prompt_cache";
  report.route.crossover_decisions["delegated_cached_tokens"] = cached_prompt_tokens;
  // The route is refreshed on each call once tokens are cached, but the hit is reported once.
  // Chunks with cache values 0, 8 and 8 return false, true and false.
  if (prompt_cache_reported) return false;
  prompt_cache_reported = true;
  return true;
}

AppliedLlamaCppChunk apply_llama_cpp_stream_chunk(
    SessionRequestReport& report, std::optional<std::uint32_t>& prompt_token_count,
    std::optional<std::uint32_t>& output_token_count, std::uint32_t& cached_prompt_tokens, bool& prompt_cache_reported,
    std::uint64_t& step_count, std::optional<std::uint64_t>& first_output_step, LlamaCppStreamChunk chunk) {
  // Incremented before use, so steps are numbered from 1, and chunks that carry nothing are
  // counted too.
  const std::uint64_t step_number = ++step_count;
  const bool first_hit =
      apply_llama_cpp_prompt_progress(report, chunk.prompt_progress, cached_prompt_tokens, prompt_cache_reported);
  if (chunk.prompt_token_count) {
    prompt_token_count = chunk.prompt_token_count;
    report.prompt_len = std::max(report.prompt_len, *chunk.prompt_token_count);
    report.processed_prompt_tokens = std::max(report.processed_prompt_tokens, *chunk.prompt_token_count);
  }
  if (chunk.output_token_count) {
    output_token_count = chunk.output_token_count;
    // The output length is the larger of the server's count and the tokens collected so far. With
    // 3 tokens collected and a count of 5 it is 5, and text-only chunks can raise it through the
    // count alone.
    report.output_len = std::max(report.output_len, *chunk.output_token_count);
  }
  const bool has_output = !chunk.tokens.empty() || !chunk.content.empty();
  // A chunk that carries just token counts is not active: it schedules no request and leaves the
  // state as it was.
  const bool active = chunk.prompt_progress || has_output || chunk.stop;
  bool ttft = false;
  if (!first_output_step && has_output) {
    first_output_step = step_number;
    ttft = true;
  }
  report.output_tokens.insert(report.output_tokens.end(), chunk.tokens.begin(), chunk.tokens.end());
  // Keeps the logprob list as long as the token list, adding default entries because the chunk
  // type has no logprobs.
  report.output_token_logprobs.resize(report.output_token_logprobs.size() + chunk.tokens.size());
  report.output_len = std::max(report.output_len, static_cast<std::uint32_t>(report.output_tokens.size()));

  const std::optional<std::string_view> stop_type =
      chunk.stop_type ? std::optional<std::string_view>(*chunk.stop_type) : std::nullopt;
  const std::optional<GenerateFinishReason> reason = finish_reason_from_stop_type(chunk.stop, stop_type);
  record_finish_reason(report, reason);
  if (chunk.stop) {
    // The stop flag, not the reason, ends the report. The text is built for each stop chunk but
    // used on failure alone, where a missing stop type reads "None".
    settle_terminal(report, reason,
                    "llama.cpp terminal chunk stop_type " + (stop_type ? base::debug_quote(*stop_type) : "None"));
  } else if (active && is_pre_terminal(report.state)) {
    report.state = SessionRequestState::Running;
  }

  AppliedLlamaCppChunk out;
  out.step.scheduled_requests = active ? 1 : 0;
  out.step.scheduled_tokens = static_cast<std::uint32_t>(chunk.tokens.size());
  out.step.ttft_events = ttft ? 1 : 0;
  out.step.prefix_hits = first_hit ? 1 : 0;
  out.step.route = report.route;
  // The tokens and content are moved last, after the report and the step counts above have read
  // them.
  out.tokens = std::move(chunk.tokens);
  out.content = std::move(chunk.content);
  out.report = report;
  out.stop = chunk.stop;
  return out;
}

GenerateStreamStepEvent LlamaCppGenerateStreamState::step_event_from_chunk(LlamaCppStreamChunk chunk) {
  AppliedLlamaCppChunk applied =
      apply_llama_cpp_stream_chunk(report, prompt_token_count, output_token_count, cached_prompt_tokens,
                                   prompt_cache_reported, step_count, first_output_step, std::move(chunk));
  // Must come before the content is moved into the event below; the full text is needed again for
  // the response.
  output_text += applied.content;
  if (applied.stop) terminal_seen = true;
  GenerateStreamStepEvent event;
  event.request = std::move(applied.report);
  event.step = std::move(applied.step);
  // Sized before the tokens are moved out, so both delta lists have the same length.
  event.delta_token_logprobs.resize(applied.tokens.size());
  event.delta_tokens = std::move(applied.tokens);
  if (!applied.content.empty()) event.delta_text = std::move(applied.content);
  return event;
}

GenerateResponse delegated_stream_response(std::uint64_t request_id, const SessionRequestReport& report,
                                           const RuntimeReport& runtime, std::optional<std::string> prompt_text,
                                           std::string output_text, std::optional<std::uint32_t> prompt_token_count,
                                           std::optional<std::uint32_t> output_token_count, std::uint64_t step_count,
                                           std::optional<std::uint64_t> first_output_step) {
  GenerateResponse r;
  r.request_id = request_id;
  r.model_id = report.model_id;
  r.prompt_tokens = report.prompt_tokens;
  r.output_tokens = report.output_tokens;
  r.output_token_logprobs = report.output_token_logprobs;
  r.prompt_text = std::move(prompt_text);
  r.output_text = std::move(output_text);
  r.prompt_token_count = prompt_token_count;
  r.output_token_count = output_token_count;
  // Any state other than Cancelled or Failed is reported as Finished.
  r.status = report.state == SessionRequestState::Cancelled ? GenerateStatus::Cancelled
             : report.state == SessionRequestState::Failed  ? GenerateStatus::Failed
                                                            : GenerateStatus::Finished;
  r.finish_reason = report.finish_reason;
  if (r.status == GenerateStatus::Failed) r.error = failure_text(report);
  r.step_count = step_count;
  // This is the number of the first step with output, not a duration; it stays empty if no output
  // came.
  r.ttft_step = first_output_step;
  r.route = report.route;
  r.runtime = runtime;
  r.performance = GeneratePerformanceReport{};
  return r;
}

namespace {

// The events that need no read from the server: the request event first, none once finished.
template <class State>
std::optional<EventResult> event_without_reading(State& s) {
  switch (s.stream_phase) {
    case DelegatedStreamPhase::NotStarted:
      s.stream_phase = DelegatedStreamPhase::Streaming;
      return EventResult(std::optional<GenerateStreamEvent>(GenerateStreamRequestEvent{s.report, s.runtime}));
    case DelegatedStreamPhase::Finished: return EventResult(std::optional<GenerateStreamEvent>{});
    case DelegatedStreamPhase::Streaming: break;
  }
  return std::nullopt;
}

template <class State>
GenerateResponse finish_stream(State& s) {
  s.stream_phase = DelegatedStreamPhase::Finished;
  return delegated_stream_response(s.request_id, s.report, s.runtime, s.prompt_text, std::move(s.output_text),
                                   s.prompt_token_count, s.output_token_count, s.step_count, s.first_output_step);
}

}  // namespace

EventResult next_llama_cpp_stream_event(LlamaCppGenerateStreamState& s, SelectedBackend selected_backend) {
  if (auto early = event_without_reading(s)) return std::move(*early);
  ZO_TRY(std::optional<LlamaCppStreamChunk> chunk, s.handle.next_chunk());
  // A stop chunk is still delivered as a step event. The response follows on a later call, when
  // the handle reports the end.
  if (chunk) return std::optional<GenerateStreamEvent>(s.step_event_from_chunk(std::move(*chunk)));
  if (!s.terminal_seen) return base::err(EngineSessionError::llama_cpp_stream_ended(s.request_id, selected_backend));
  return std::optional<GenerateStreamEvent>(finish_stream(s));
}

EventResult next_mlx_lm_stream_event(MlxLmGenerateStreamState& s) {
  if (auto early = event_without_reading(s)) return std::move(*early);
  ZO_TRY(std::optional<MlxLmStreamUpdate> next, s.handle.next_chunk());
  // Without a finish reason seen earlier, the end of the body counts as a broken stream and not as
  // a completed response.
  if (!next) {
    if (!s.finish_seen) return base::err(EngineSessionError::mlx_lm_stream_ended(s.request_id));
    return std::optional<GenerateStreamEvent>(finish_stream(s));
  }
  MlxLmStreamUpdate& u = *next;
  const std::uint64_t step_number = ++s.step_count;
  if (u.finish_reason) s.finish_seen = true;
  bool ttft = false;
  if (!s.first_output_step && !u.text.empty()) {
    s.first_output_step = step_number;
    ttft = true;
  }
  s.output_text += u.text;
  const std::optional<std::string_view> raw_reason =
      u.finish_reason ? std::optional<std::string_view>(*u.finish_reason) : std::nullopt;
  const std::optional<GenerateFinishReason> reason = finish_reason_from_openai_reason(raw_reason, kMlxAdapter);
  record_finish_reason(s.report, reason);
  // The server's latest counts replace earlier ones. These updates carry no token ids, so the
  // token lists in the step event stay empty.
  if (u.prompt_tokens) s.prompt_token_count = u.prompt_tokens;
  if (u.completion_tokens) s.output_token_count = u.completion_tokens;
  // An update with neither text nor a finish reason, such as one with usage alone, leaves the
  // state unchanged, though it still takes a step number.
  if (!u.finish_reason) {
    if (!u.text.empty()) s.report.state = SessionRequestState::Running;
  } else {
    settle_terminal(s.report, reason, "mlx-lm terminal chunk finish_reason " + base::debug_quote(*u.finish_reason));
  }
  GenerateStreamStepEvent event;
  // Copied after the state is settled, so the event shows the report as it stands after this
  // update.
  event.request = s.report;
  event.step.scheduled_requests = (!u.text.empty() || u.finish_reason) ? 1 : 0;
  event.step.ttft_events = ttft ? 1 : 0;
  // The text is moved last because the scheduled count above still tests it.
  if (!u.text.empty()) event.delta_text = std::move(u.text);
  return std::optional<GenerateStreamEvent>(std::move(event));
}

}  // namespace zo::sdk
