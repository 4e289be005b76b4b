/*
 * Runs generation requests over either the in-process engine core or a delegated backend, and
 * offers them as single calls, as event streams or as manual steps. A native request is validated,
 * submitted to the core and then advanced by stepping; each step serves whatever the core
 * schedules, and a stream picks out its own request's new tokens. Delegated requests branch off
 * early to their own helpers. The session also keeps an accumulated route report per native
 * request, separate from the core's records and pruned as it grows. Streams refer back to the
 * session and cancel an unfinished native request when destroyed. Speech transcription is a
 * separate path that needs a loaded whisper model.
 */
#include "sdk/session.h"

#include "model/whisper/whisper_transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "base/log.h"
#include "core/engine/engine_core.h"
#include "core/engine/request_state.h"
#include "core/manifest/architecture_registry.h"
#include "model/hardware/device_memory.h"
#include "model/layers/compile_cache.h"
#include "sdk/delegated_generate.h"
#include "sdk/generate_performance.h"
#include "sdk/native_session.h"
#include "sdk/stateless_context.h"

namespace zo::sdk {
namespace {

using Clock = std::chrono::steady_clock;
using K = EngineSessionError::Kind;

// A target and not a hard limit: pruning keeps the entries of live requests, so more than 1024 of
// them can hold the map above it.
constexpr std::size_t kMaxRouteReports = 1024;

// The finish reason is worked out from the converted state, so r.state has to be set before it.
// The route copied here is only the snapshot's; request_report replaces it when the session has an
// accumulated one.
SessionRequestReport report_from_snapshot(const core::RequestSnapshot& s) {
  SessionRequestReport r;
  r.request_id = s.request_id.value;
  r.model_id = s.model_id;
  r.state = session_state(s.state);
  r.prompt_tokens = s.prompt_tokens;
  r.processed_prompt_tokens = s.processed_prompt_tokens;
  r.output_tokens = s.output_tokens;
  r.output_token_logprobs = s.output_token_logprobs;
  r.prompt_len = s.prompt_len;
  r.output_len = s.output_len;
  r.max_output_tokens = s.max_output_tokens;
  r.cancel_requested = s.cancel_requested;
  r.execution_plan_ref = s.execution_plan_ref;
  r.route = GenerateRouteReport::from_route(s.route);
  r.terminal_stop_reason = s.terminal_stop_reason;
  r.finish_reason = finish_reason_for(r.state, s.terminal_stop_reason);
  r.last_error = s.last_error;
  return r;
}

// The per-step copy a live stream's step event carries: the step's own counters, without the
// KV and request-store totals, the route and the Metal dispatch.
EngineStepReport reduced(const EngineStepReport& s) {
  EngineStepReport r;
  r.step_id = s.step_id;
  r.scheduled_requests = s.scheduled_requests;
  r.scheduled_tokens = s.scheduled_tokens;
  r.ttft_events = s.ttft_events;
  r.prefix_hits = s.prefix_hits;
  r.kv_usage_blocks = s.kv_usage_blocks;
  r.waiting_requests = s.waiting_requests;
  r.evictions = s.evictions;
  r.preempted_requests = s.preempted_requests;
  r.preempted_tokens = s.preempted_tokens;
  r.cpu_time_us = s.cpu_time_us;
  r.runner_time_us = s.runner_time_us;
  return r;
}

// True if at least one of the listed decode counters is present and non-zero. A missing counter
// counts as zero, so a route that has seen only prompt processing gives false.
bool has_decode_step(const GenerateRouteReport& route) {
  for (const char* name : {"zo_mlx_direct_pipeline_steps", "zo_mlx_single_decode_steps", "zo_mlx_ngram_decode_steps",
                           "zo_mlx_decode_steps"}) {
    auto it = route.crossover_decisions.find(name);
    if (it != route.crossover_decisions.end() && it->second != 0) return true;
  }
  return false;
}

}  // namespace

// Valid ids run from 0 to vocab - 1: with a vocabulary of 100, id 99 passes and id 100 is refused.
// A runner that reports no vocabulary size switches the check off, and an empty prompt passes.
SessionResult<void> check_tokens_in_vocabulary(const core::ExecutionRunner& runner,
                                               std::span<const std::uint32_t> tokens) {
  const std::optional<std::uint64_t> vocab = runner.vocab_size();
  if (!vocab) return {};
  for (const std::uint32_t t : tokens) {
    if (t >= *vocab) return base::err(EngineSessionError::input_token_outside_vocabulary(t, *vocab));
  }
  return {};
}

// Checks run in a fixed order and the first failure is the one reported. Nothing is changed here,
// so a refused request leaves no trace in the session. Text and tokens are both accepted at this
// point; the native path later refuses text itself.
SessionResult<void> validate_generate_request_for_backend(SelectedBackend backend, std::uint32_t max_batch_tokens,
                                                          std::uint64_t request_id, const GenerateRequest& request) {
  if (request_id == 0) return base::err(EngineSessionError::of(K::InvalidRequestId));
  if (request.max_output_tokens == 0) return base::err(EngineSessionError::of(K::InvalidMaxOutputTokens));
  const auto& s = request.sampling;
  // The n-gram must fit inside the window that is searched: size 3 with window 2 is refused, size
  // 3 with window 3 passes. Size 0 skips the check.
  if (s.no_repeat_ngram_size != 0 && s.no_repeat_ngram_size > s.ngram_window) {
    return base::err(EngineSessionError::invalid_no_repeat_ngram(s.no_repeat_ngram_size, s.ngram_window));
  }
  // NaN and infinities reach the sampler unchecked otherwise: a NaN temperature divides every
  // logit into NaN and a NaN top_p or min_p makes the cut-off comparisons all false.
  const std::pair<const char*, std::optional<float>> floats[] = {{"temperature", s.temperature},
                                                                 {"top_p", s.top_p},
                                                                 {"min_p", s.min_p},
                                                                 {"repetition_penalty", s.repetition_penalty}};
  for (const auto& [field, value] : floats) {
    if (value && !std::isfinite(*value)) return base::err(EngineSessionError::invalid_sampling_value(field));
  }
  // Out of range, the sampler would drop the filter without a word: a negative temperature
  // decodes greedily as if it were 0, a top_p of 0 (or above 1) samples from the whole
  // distribution, a min_p above 1 removes every token but the first and a penalty of 0 or below
  // divides by zero or turns the logits' order around.
  if (!(s.temperature >= 0.0f)) {
    return base::err(EngineSessionError::invalid_sampling_value("temperature", "at least 0"));
  }
  if (!(s.top_p > 0.0f && s.top_p <= 1.0f)) {
    return base::err(EngineSessionError::invalid_sampling_value("top_p", "greater than 0 and at most 1"));
  }
  if (s.min_p && !(*s.min_p >= 0.0f && *s.min_p <= 1.0f)) {
    return base::err(EngineSessionError::invalid_sampling_value("min_p", "between 0 and 1"));
  }
  if (!(s.repetition_penalty > 0.0f)) {
    return base::err(EngineSessionError::invalid_sampling_value("repetition_penalty", "greater than 0"));
  }
  // An empty text counts as no text, so a request with "" and no tokens is refused as empty input.
  const bool has_text = request.input_text && !request.input_text->empty();
  if (request.input_tokens.empty() && !has_text) return base::err(EngineSessionError::of(K::EmptyInputTokens));
  if (request.multimodal_inputs.is_empty()) return {};
  if (backend != SelectedBackend::Mlx) return base::err(EngineSessionError::multimodal_requires_native(backend));
  // The multimodal prompt is held to the batch limit: with a limit of 2048, 2048 tokens pass and
  // 2049 do not. Prompts without multimodal inputs have returned before this.
  if (request.input_tokens.size() > max_batch_tokens) {
    // The error takes a 32-bit count, so a larger size is capped at UINT32_MAX instead of wrapping
    // round to a small number.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(request.input_tokens.size(), UINT32_MAX));
    return base::err(EngineSessionError::multimodal_prompt_too_long(n, max_batch_tokens));
  }
  // With text alone there are no token positions to match the multimodal inputs against, so the
  // check below can't be made.
  if (request.input_tokens.empty()) return {};
  ZO_RETURN_IF_ERROR_WITH(request.multimodal_inputs.validate_for_prompt_tokens(request.input_tokens),
                          [](RequestMultimodalInputError e) { return EngineSessionError(std::move(e)); });
  return {};
}

// Out of line: the engine core is an incomplete type where the header is included.
EngineSession::EngineSession(EngineSession&&) noexcept = default;
EngineSession& EngineSession::operator=(EngineSession&&) noexcept = default;
EngineSession::~EngineSession() = default;

// The embedding flag is read from runtime_, the member, because the parameter has been moved from
// by then. Members are initialised in the order of their declaration in the class, so runtime_
// must stay declared before embedding_model_.
EngineSession::EngineSession(EngineSessionConfig config, std::unique_ptr<core::EngineCore> core, RuntimeReport runtime)
    : config_(std::move(config)),
      core_(std::move(core)),
      runtime_(std::move(runtime)),
      embedding_model_(runtime_.mlx_model && core::embedding_family(runtime_.mlx_model->model_family)) {}

// Validation comes first so that the core is built only from an accepted configuration. The core
// builder still reads config, so config is moved in the last step.
SessionResult<EngineSession> EngineSession::create(EngineSessionConfig config) {
  ZO_RETURN_IF_ERROR(config.validate());
  ZO_TRY(std::unique_ptr<core::EngineCore> core, build_native_core(config));
  return from_validated_config_and_core(std::move(config), std::move(core));
}

// Expects a configuration that has been validated already and a core that is not null, since its
// runner is read here. The order matters: the whisper model, the runtime report and the model
// report all use config or core, and both are moved into the session afterwards.
SessionResult<EngineSession> EngineSession::from_validated_config_and_core(EngineSessionConfig config,
                                                                           std::unique_ptr<core::EngineCore> core) {
  ZO_TRY(std::shared_ptr<const model::whisper::WhisperModel> whisper, load_native_whisper_model(config));
  RuntimeReport runtime = config.runtime_report();
  runtime.mlx_model = native_model_report(config, core->runner.get());
  EngineSession session(std::move(config), std::move(core), std::move(runtime));
  session.whisper_ = std::move(whisper);
  return session;
}

// Writes each setting twice, to the session's configuration and to the running core, so that the
// two agree. Setting only config_ would leave the engine with its old values.
void EngineSession::set_fair_prefill(bool enabled, std::uint32_t max_prefill_tokens_per_request_per_step) {
  config_.multi_prefill_fair = enabled;
  config_.max_prefill_tokens_per_request_per_step = max_prefill_tokens_per_request_per_step;
  core_->fair_multi_prefill_enabled = enabled;
  core_->fair_multi_prefill_chunk_tokens = max_prefill_tokens_per_request_per_step;
}

// Adds the admission cap to the two settings of the other overload, which leaves the cap as it
// was.
void EngineSession::set_fair_prefill(bool enabled, std::uint32_t max_prefill_tokens_per_request_per_step,
                                     std::uint32_t max_inflight_prefill_requests) {
  set_fair_prefill(enabled, max_prefill_tokens_per_request_per_step);
  config_.max_inflight_prefill_requests = max_inflight_prefill_requests;
  core_->fair_multi_prefill_admission_cap = max_inflight_prefill_requests;
}

// Keeps next_request_id_ above each id it is given, and never lowers it: from 5, id 9 gives 10,
// and id 3 afterwards leaves 10. The largest 64-bit id has no successor, so it is used as it is to
// avoid wrapping to 0, which validation refuses as an id.
void EngineSession::raise_watermark(std::uint64_t request_id) {
  const std::uint64_t next = request_id == std::numeric_limits<std::uint64_t>::max() ? request_id : request_id + 1;
  next_request_id_ = std::max(next_request_id_, next);
}

// ---- submission, cancellation, reports -----------------------------------------------------

SessionResult<std::uint64_t> EngineSession::submit_generate_with_request_id(std::uint64_t request_id,
                                                                            GenerateRequest request) {
  if (whisper_) return base::err(EngineSessionError::of(EngineSessionError::Kind::WhisperTextGenerationUnsupported));
  ZO_RETURN_IF_ERROR(
      validate_generate_request_for_backend(config_.selected_backend, config_.max_batch_tokens, request_id, request));
  if (config_.selected_backend == SelectedBackend::MlxLmDelegated) {
    return base::err(EngineSessionError::mlx_lm_lifecycle("submit_generate"));
  }
  if (config_.selected_backend == SelectedBackend::LlamaCpp) {
    // Checked before the watermark moves and before a stream is opened, so a duplicate id does not
    // disturb the request that already owns it.
    if (llama_requests_.contains(request_id)) return base::err(EngineSessionError::duplicate_request_id(request_id));
    raise_watermark(request_id);
    ZO_TRY(LlamaCppStreamStart opened, start_llama_cpp_stream_prevalidated(config_, runtime_, request));
    // Registered only once the stream is open. If opening fails, no live entry remains, but the
    // watermark has already moved past the id.
    llama_requests_.insert_live(request_id,
                                LlamaCppLifecycleRequest::start(request_id, request, std::move(opened.handle)));
    return request_id;
  }
  if (request.input_text) return base::err(EngineSessionError::of(K::MlxBackendRequiresTokenizedInput));
  if (!request.stop_sequences.empty()) {
    // The request still goes ahead. Only the warning tells the caller that generation will not end
    // at those strings.
    ZO_WARN("zo_engine_sdk::session",
            "native MLX session ignores stop_sequences; apply stop strings on the decoded text stop_sequences={}",
            request.stop_sequences.size());
  }
  // An embedding encoder has no decode path: its first step would fail (or produce garbage),
  // so the request is refused here, before the engine holds any state for it.
  if (embedding_model_) {
    return base::err(EngineSessionError::of(K::EmbeddingModelTextGenerationUnsupported));
  }
  // A prompt id at or past the vocabulary would index past the embedding table's rows.
  if (core_->runner) ZO_RETURN_IF_ERROR(check_tokens_in_vocabulary(*core_->runner, request.input_tokens));
  // A request that needs more KV blocks than the whole pool could never finish: preempted for
  // recompute again and again, it would never end and never report a failure.
  if (auto refusal =
          core::kv_pool_refusal(request.input_tokens.size(), request.max_output_tokens, core_->kv_manager.config())) {
    return base::err(EngineSessionError::request_exceeds_kv_pool(std::move(*refusal)));
  }
  // From here on the id counts as used, even if the core then refuses the submission. The refusals
  // above leave the watermark where it was.
  raise_watermark(request_id);
  core::RequestSubmission submission;
  submission.request_id = core::RequestId{request_id};
  submission.model_id = std::move(request.model_id);
  // The vocabulary and KV checks needed these tokens, so the moves out of request have to come
  // after them.
  submission.input_tokens = std::move(request.input_tokens);
  submission.max_output_tokens = request.max_output_tokens;
  submission.sampling = core::SamplingSettings::from_generate(request.sampling, config_.deterministic);
  submission.multimodal_inputs = std::move(request.multimodal_inputs);
  submission.metadata = std::move(request.metadata);
  ZO_RETURN_IF_ERROR(core_->submit(std::move(submission)));
  return request_id;
}

SessionResult<void> EngineSession::cancel_request(std::uint64_t request_id) {
  if (!is_native()) return llama_requests_.cancel(request_id);
  ZO_RETURN_IF_ERROR(core_->cancel(core::RequestId{request_id}));
  return {};
}

// An unknown id gives nullopt. For a native request the report combines two sources: the core's
// snapshot for state and tokens, and the session's own map for the route, which covers the
// request's earlier steps and so takes precedence.
std::optional<SessionRequestReport> EngineSession::request_report(std::uint64_t request_id) const {
  if (!is_native()) return llama_requests_.report(request_id);
  auto snapshot = core_->request_manager.snapshot(core::RequestId{request_id});
  if (!snapshot) return std::nullopt;
  SessionRequestReport report = report_from_snapshot(*snapshot);
  if (auto it = route_reports_.find(request_id); it != route_reports_.end()) report.route = it->second;
  return report;
}

void EngineSession::store_terminal_llama_report(std::uint64_t request_id, SessionRequestReport report) {
  llama_requests_.store_terminal(request_id, std::move(report));
}

// ---- stepping ------------------------------------------------------------------------------

void EngineSession::prune_route_reports() {
  // Bounds the loop to one pass over the queue as it stood at the start. Live entries go to the
  // back, so without this bound a queue full of live requests would rotate for ever.
  std::size_t looked_at = 0;
  const std::size_t limit = route_report_order_.size();
  while (route_report_order_.size() > kMaxRouteReports && looked_at < limit) {
    ++looked_at;
    const std::uint64_t oldest = route_report_order_.front();
    route_report_order_.pop_front();
    const core::RequestRecord* record = core_->request_manager.find(core::RequestId{oldest});
    // An entry goes if its request has ended or the core no longer knows it. With 1025 entries
    // whose oldest is live and second oldest has ended, the first moves to the back, the second is
    // erased, and the loop stops at 1024.
    if (record != nullptr && !core::is_terminal(record->state)) {
      route_report_order_.push_back(oldest);
    } else {
      // The id has already left the queue, so erasing the map entry here keeps the two containers
      // matched.
      route_reports_.erase(oldest);
    }
  }
}

// Advances the whole engine by one step, not one particular request, and returns the ids served so
// that a caller with several streams knows which to update. Route bookkeeping is skipped for a
// plain decode step whose route is already on record.
SessionResult<std::pair<EngineStepReport, std::vector<std::uint64_t>>> EngineSession::step_report_with_request_ids() {
  if (!is_native()) return llama_requests_.step(config_.selected_backend);
  ZO_TRY(const core::EngineStepOutcome outcome, core_->step(config_.max_batch_tokens, config_.deterministic));
  EngineStepReport report = EngineStepReport::from_outcome(outcome);

  std::vector<std::uint64_t> served;
  served.reserve(outcome.plan.scheduled_requests.size());
  for (const auto& id : outcome.plan.scheduled_requests) served.push_back(id.value);
  // A request that this step failed without running it (blocked on KV capacity it could not
  // have even alone) is listed too: its stream must see it end, or it would wait for a step
  // that never comes while the worker keeps stepping.
  for (const auto& id : outcome.plan.memory_blocked_requests) {
    const std::optional<core::RequestSnapshot> r = core_->request_manager.snapshot(id);
    if (r && core::is_terminal(r->state)) served.push_back(id.value);
  }

  if (outcome.runner_output && core_->runner) report.metal_dispatch = core_->runner->metal_dispatch_trace();

  // One scheduled token, no first-token event and a known route mean that the step can probably
  // skip the route work; the checks below can still demand it. Two requests decoding together
  // schedule 2 tokens and so go through the full path.
  bool bookkeeping = report.scheduled_tokens > 1 || report.ttft_events != 0 || route_reports_.empty();
  for (std::size_t i = 0; !bookkeeping && i < served.size(); ++i) {
    auto it = route_reports_.find(served[i]);
    // A request whose route is unknown or shows no decode step yet must be recorded, or its report
    // would lack the decode counters.
    if (it == route_reports_.end() || !has_decode_step(it->second)) bookkeeping = true;
  }
  if (!bookkeeping && outcome.runner_output) {
    for (const auto& u : outcome.runner_output->updates) {
      // A step that ends a request is recorded, so its final report includes the last route.
      if (u.stop_reason) bookkeeping = true;
    }
  }
  if (!bookkeeping) {
    report.ttft_events = 0;
    return std::pair{std::move(report), std::move(served)};
  }
  const auto& batch = outcome.plan.execution_batch;
  if (batch && !batch->route_metadata.is_empty()) {
    report.route = GenerateRouteReport::from_route(batch->route_metadata);
    // The route describes the batch as a whole, so each request in the batch receives the same
    // one, merged into what its earlier steps left.
    for (const auto& item : batch->items) {
      const std::uint64_t id = item.request_id.value;
      if (auto it = route_reports_.find(id); it != route_reports_.end()) {
        merge_native_route_into(it->second, *report.route);
      } else {
        // A new map entry and its place in the queue are added together, which is what lets
        // pruning find the oldest entry. Merging into an existing entry does not change its place.
        route_reports_.emplace(id, *report.route);
        route_report_order_.push_back(id);
      }
      prune_route_reports();
    }
  }
  return std::pair{std::move(report), std::move(served)};
}

// ---- streams -------------------------------------------------------------------------------

SessionResult<GenerateStreamState> EngineSession::stream_generate_state_with_request_id(std::uint64_t request_id,
                                                                                        GenerateRequest request) {
  if (!is_native()) {
    ZO_RETURN_IF_ERROR(
        validate_generate_request_for_backend(config_.selected_backend, config_.max_batch_tokens, request_id, request));
    // A llama.cpp stream must not reuse an id held by the step-driven request registry. The stream
    // opened here is not entered in that registry; its state belongs to the caller.
    if (config_.selected_backend == SelectedBackend::LlamaCpp && llama_requests_.contains(request_id)) {
      return base::err(EngineSessionError::duplicate_request_id(request_id));
    }
    raise_watermark(request_id);
    return open_delegated_stream_state(config_, runtime_, request_id, std::move(request));
  }
  ZO_TRY(std::uint64_t id, submit_generate_with_request_id(request_id, std::move(request)));
  return stream_state(id);
}

// Opens a stream on a request that already exists. Tokens produced before this point count as
// emitted, so they appear in the opening request event's report and not as deltas.
SessionResult<GenerateStreamState> EngineSession::stream_state(std::uint64_t request_id) const {
  auto report = request_report(request_id);
  if (!report) return base::err(EngineSessionError::missing_request_snapshot(request_id));
  NativeGenerateStreamState s;
  s.runtime = runtime_;
  s.request_id = request_id;
  s.emitted = report->output_tokens.size();
  // A limit on counted steps that grows with the request: a prompt of 10 and 20 output tokens give
  // 286. The cast makes the sum 64-bit, so large lengths can't overflow it. It has to be read
  // before the report is moved away below.
  s.max_steps = static_cast<std::uint64_t>(report->prompt_len) + report->max_output_tokens + 256;
  s.report = std::move(*report);
  return GenerateStreamState{std::move(s)};
}

SessionResult<std::optional<GenerateStreamEvent>> EngineSession::next_stream_event(GenerateStreamState& state) {
  if (auto* llama = std::get_if<LlamaCppGenerateStreamState>(&state)) {
    return next_llama_cpp_stream_event(*llama, config_.selected_backend);
  }
  if (auto* mlx_lm = std::get_if<MlxLmGenerateStreamState>(&state)) return next_mlx_lm_stream_event(*mlx_lm);
  return next_native_event(std::get<NativeGenerateStreamState>(state));
}

// Each call yields at most one event, and the phase decides which: first the request event, then
// step events until the request is terminal, then the response, and after that an empty optional.
// A request that was already terminal at opening goes from the request event straight to the
// response.
SessionResult<std::optional<GenerateStreamEvent>> EngineSession::next_native_event(NativeGenerateStreamState& s) {
  if (s.phase == NativeStreamPhase::Delivered) return std::optional<GenerateStreamEvent>{};
  if (s.phase == NativeStreamPhase::RequestEventDue) {
    s.phase = NativeStreamPhase::Stepping;
    return std::optional<GenerateStreamEvent>{GenerateStreamRequestEvent{s.report, s.runtime}};
  }
  if (!is_terminal(s.report.state)) {
    // This steps the engine for all its requests, so others may advance too. Their streams catch
    // up later, because they compare their own emitted count with the core's record.
    ZO_TRY(auto stepped, step_report_with_request_ids());
    ZO_TRY(GenerateStreamStepEvent event, apply_native_stream_step(s, std::move(stepped.first)));
    // After the first output token, token-less steps of a live request are folded into the
    // next step that adds tokens (or ends the request).
    while (s.ttft_step && !is_terminal(s.report.state) && event.delta_tokens.empty()) {
      ZO_TRY(auto next, step_report_with_request_ids());
      ZO_TRY(GenerateStreamStepEvent more, apply_native_stream_step(s, std::move(next.first)));
      more.delta_tokens.insert(more.delta_tokens.begin(), event.delta_tokens.begin(), event.delta_tokens.end());
      more.delta_token_logprobs.insert(more.delta_token_logprobs.begin(), event.delta_token_logprobs.begin(),
                                       event.delta_token_logprobs.end());
      event = std::move(more);
    }
    return std::optional<GenerateStreamEvent>{std::move(event)};
  }
  // The report is fetched afresh because the response needs the complete token lists and the
  // stored route.
  auto report = request_report(s.request_id);
  if (!report) return base::err(EngineSessionError::missing_request_snapshot(s.request_id));
  // Set only after the report has been found. From now on further calls return no event, and the
  // stream's destructor sees that there is nothing to cancel.
  s.phase = NativeStreamPhase::Delivered;
  GenerateResponse response;
  response.request_id = report->request_id;
  response.model_id = report->model_id;
  response.prompt_tokens = std::move(report->prompt_tokens);
  response.output_tokens = std::move(report->output_tokens);
  response.output_token_logprobs = std::move(report->output_token_logprobs);
  response.status = status_from_state(report->state);
  response.finish_reason =
      report->finish_reason ? report->finish_reason : finish_reason_for(report->state, report->terminal_stop_reason);
  if (response.status == GenerateStatus::Failed) response.error = failure_text(*report);
  response.step_count = s.steps;
  response.ttft_step = s.ttft_step;
  response.runtime = s.runtime;
  response.route = std::move(report->route);
  // Reads the route from the response, since the one in the report has just been moved out.
  response.performance.mtp = GenerateMtpReport::from_route(&response.route.crossover_decisions);
  return std::optional<GenerateStreamEvent>{std::move(response)};
}

// Turns the request's state after a step into one stream event and brings the stream's own view up
// to date. It reads the core's record directly when it can and builds a full report otherwise. The
// new tokens are those past s.emitted: with 3 emitted and 5 in the record, the delta is the tokens
// at index 3 and 4.
SessionResult<GenerateStreamStepEvent> EngineSession::apply_native_stream_step(NativeGenerateStreamState& s,
                                                                               EngineStepReport step) {
  std::vector<std::uint32_t> delta_tokens;
  std::vector<std::optional<float>> delta_logprobs;
  SessionRequestState state{};
  std::optional<core::StopReason> stop_reason;
  std::uint32_t processed = 0, prompt_len = 0, max_output = 0;
  std::uint64_t output_count = 0;
  bool cancel_requested = false;

  bool gathered = false;
  if (const core::RequestRecord* rec =
          is_native() ? core_->request_manager.find(core::RequestId{s.request_id}) : nullptr) {
    const std::size_t count = rec->output_tokens.size();
    // Capped at the current count, so the iterator below never starts past the end. If there is
    // nothing new, the delta is empty.
    const std::size_t start = std::min<std::uint64_t>(s.emitted, count);
    const std::size_t lp = rec->output_token_logprobs.size();
    // The direct path needs one logprob per token or none at all. Any other length goes to the
    // report path, which checks the lengths and returns an error if they don't match.
    if (lp == count || lp == 0) {
      delta_tokens.assign(rec->output_tokens.begin() + static_cast<std::ptrdiff_t>(start), rec->output_tokens.end());
      if (lp == count) {
        delta_logprobs.assign(rec->output_token_logprobs.begin() + static_cast<std::ptrdiff_t>(start),
                              rec->output_token_logprobs.end());
      } else {
        // Keeps the two delta lists the same length, so consumers can pair them by index even when
        // no logprobs were recorded.
        delta_logprobs.assign(delta_tokens.size(), std::nullopt);
      }
      state = session_state(rec->state);
      stop_reason = rec->terminal_stop_reason;
      processed = rec->processed_prompt_tokens;
      prompt_len = static_cast<std::uint32_t>(rec->prompt_tokens.size());
      max_output = rec->max_output_tokens;
      output_count = count;
      cancel_requested = rec->cancel_requested;
      gathered = true;
    }
  }
  if (!gathered) {
    auto report = request_report(s.request_id);
    if (!report) return base::err(EngineSessionError::missing_request_snapshot(s.request_id));
    const std::size_t count = report->output_tokens.size();
    const std::size_t start = std::min<std::uint64_t>(s.emitted, count);
    // Must come before the assignment below, where a start beyond the end of the logprobs would
    // form an invalid iterator range.
    if (report->output_token_logprobs.size() < start) {
      return base::err(EngineSessionError::report_invariant(
          s.request_id, "output token logprobs shorter than emitted output length"));
    }
    delta_tokens.assign(report->output_tokens.begin() + static_cast<std::ptrdiff_t>(start),
                        report->output_tokens.end());
    delta_logprobs.assign(report->output_token_logprobs.begin() + static_cast<std::ptrdiff_t>(start),
                          report->output_token_logprobs.end());
    if (delta_logprobs.size() != delta_tokens.size()) {
      return base::err(EngineSessionError::report_invariant(
          s.request_id, "output token logprobs length diverged from output token delta"));
    }
    state = report->state;
    stop_reason = report->terminal_stop_reason;
    processed = report->processed_prompt_tokens;
    prompt_len = report->prompt_len;
    max_output = report->max_output_tokens;
    output_count = count;
    cancel_requested = report->cancel_requested;
  }

  const bool terminal = is_terminal(state);
  // Counts a step for this stream only if it brought tokens, moved the prompt forward or ended the
  // request. Steps in which the engine served only others don't use up max_steps.
  if (!delta_tokens.empty() || processed != s.report.processed_prompt_tokens || terminal) {
    ++s.steps;
    // The limit itself is already an error: with max_steps at 286, the 285th counted step passes
    // and the 286th fails, even if it is the one that ends the request.
    if (s.steps >= s.max_steps) return base::err(EngineSessionError::did_not_terminate(s.request_id, s.max_steps));
    // Recorded once, as a number of counted steps: a prompt that takes two steps and yields its
    // first token in the second gives 2. A stream opened after tokens already existed never sets
    // it.
    if (!delta_tokens.empty() && !s.ttft_step && s.emitted == 0) s.ttft_step = s.steps;
  }
  // Updated only after the checks that can fail, so an error above leaves the emitted count where
  // it was.
  s.emitted = output_count;
  s.report.processed_prompt_tokens = processed;
  s.report.prompt_len = prompt_len;
  // The running total is kept in 64 bits, while the report's field holds 32, so it is capped and
  // can't wrap.
  s.report.output_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(output_count, UINT32_MAX));
  s.report.max_output_tokens = max_output;
  s.report.cancel_requested = cancel_requested;
  s.report.finish_reason = finish_reason_for(state, stop_reason);
  s.report.terminal_stop_reason = stop_reason;
  s.report.state = state;

  GenerateStreamStepEvent event;
  event.delta_tokens = std::move(delta_tokens);
  event.delta_token_logprobs = std::move(delta_logprobs);
  if (!terminal) {
    // For a live request only the counters and state in s.report are refreshed. Its token lists
    // stay as they were when the stream opened; a consumer gets new tokens from the deltas.
    event.request = s.report;
    event.step = reduced(step);
    return event;
  }
  // On the last step the whole report is read again, so the final event has the complete token
  // lists. It also carries the unreduced step report.
  auto full = request_report(s.request_id);
  if (!full) return base::err(EngineSessionError::missing_request_snapshot(s.request_id));
  if (step.route) merge_native_route_into(full->route, *step.route);
  if (auto it = route_reports_.find(s.request_id); it != route_reports_.end()) {
    merge_native_route_into(full->route, it->second);
  }
  s.report = std::move(*full);
  event.request = s.report;
  event.step = std::move(step);
  return event;
}

// ---- generation to completion --------------------------------------------------------------

SessionResult<GenerateResponse> EngineSession::generate_with_request_id(std::uint64_t request_id,
                                                                        GenerateRequest request) {
  if (!is_native()) {
    ZO_RETURN_IF_ERROR(
        validate_generate_request_for_backend(config_.selected_backend, config_.max_batch_tokens, request_id, request));
    raise_watermark(request_id);
    return run_delegated_generate_prevalidated(config_, runtime_, request_id, request);
  }
  return generate_native(request_id, std::move(request));
}

// Drives the same stream that a streaming caller would use and discards the intermediate events
// after timing them, so both forms of generation share one path.
SessionResult<GenerateResponse> EngineSession::generate_native(std::uint64_t request_id, GenerateRequest request) {
  ZO_TRY(std::uint64_t id, submit_generate_with_request_id(request_id, std::move(request)));
  ZO_TRY(GenerateStreamState opened, stream_state(id));
  // Owns the request from here on: if an error returns early from the loop, the destructor cancels
  // the request, which would otherwise remain live in the engine.
  GenerateStream stream(*this, std::move(opened));
  GeneratePerformanceMeter meter(Clock::now());
  std::uint64_t events = 0;
  while (true) {
    ZO_TRY(std::optional<GenerateStreamEvent> event, next_stream_event(stream.state()));
    // Taken directly after the event arrives, so the meter's own work is not counted in that
    // event's time.
    const Clock::time_point arrived = Clock::now();
    // A stream is expected to deliver its response before it ends. The number of events seen goes
    // into the error to show how far it got.
    if (!event) return base::err(EngineSessionError::stream_ended_without_response(id, events));
    ++events;
    if (auto* step = std::get_if<GenerateStreamStepEvent>(&*event)) {
      meter.observe_step(*step, arrived);
      continue;
    }
    auto* response = std::get_if<GenerateResponse>(&*event);
    if (response == nullptr) continue;  // the request event
    meter.fill(*response, arrived);
    return std::move(*response);
  }
}

// Neither call takes a session or a model, so the effect is not tied to this session's own model.
void EngineSession::clear_native_model_compile_caches() {
  model::layers::clear_compile_caches();
  model::clear_device_cache();
}

// Only native streams need this clean-up here. The session is used through a pointer, so it must
// outlive a native stream that has not delivered its response.
GenerateStream::~GenerateStream() {
  auto* native = std::get_if<NativeGenerateStreamState>(&state_);
  if (native == nullptr || native->phase == NativeStreamPhase::Delivered) return;
  const core::RequestRecord* rec = session_->core().request_manager.find(core::RequestId{native->request_id});
  // A request that has ended or is no longer known needs no cancelling. A destructor has no way to
  // return an error, so the result is dropped on purpose.
  if (rec != nullptr && !core::is_terminal(rec->state)) (void)session_->cancel_request(native->request_id);
  native->phase = NativeStreamPhase::Delivered;
}

// Uses the whisper model loaded at creation and does not touch the engine core. A session that
// holds such a model refuses text generation, and one without it refuses this call.
SessionResult<SpeechTranscription> EngineSession::transcribe_speech(std::span<const float> samples,
                                                                    const std::optional<std::string>& language,
                                                                    bool translate) {
  if (!whisper_) return base::err(EngineSessionError::of(EngineSessionError::Kind::WhisperUnavailable));
  auto result = model::whisper::transcribe_speech(*whisper_, samples, language, translate);
  if (!result.ok()) {
    const model::whisper::WhisperError& e = result.error();
    // Kept apart from other failures because the caller can correct it by choosing another
    // language. The remaining kinds are passed on as one general error with their text.
    if (e.kind() == model::whisper::WhisperError::Kind::UnsupportedLanguage) {
      return base::err(EngineSessionError::whisper_invalid_language(e.text()));
    }
    return base::err(EngineSessionError::whisper_failed(e.to_string()));
  }
  return SpeechTranscription{std::move(result->text), std::move(result->language)};
}

}  // namespace zo::sdk
