/*
 * Runs a built OpenAI generation request and turns the outcome into an HTTP response: one JSON
 * body, a live event stream, or a stream replayed from a finished answer.
 * run_openai_text_generation picks the path, and each path splits again between a delegated model,
 * run through the state helpers with its whole admission permit, and a native one, run by
 * live.service with the permit's leases. Admission may have been taken earlier by EarlyAdmission,
 * which parks the permit in a thread-local slot until admit() claims it, so both steps must happen
 * on one thread. Failures found before a stream is returned become plain HTTP errors; after that
 * they travel as stream events.
 */
#include "server/openai_routes/text_generation.h"

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "base/text.h"
#include "http/sse.h"
#include "http/stream.h"
#include "server/meta/capabilities.h"
#include "server/native/sse_stream.h"
#include "server/openai/buffered_tool_stream.h"
#include "server/openai/chat_response.h"
#include "server/openai/client_stops.h"
#include "server/openai/incremental_decoder.h"
#include "server/openai/non_stream.h"
#include "server/openai/stream_pipeline.h"
#include "server/openai/value_tests.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/state/owned_stream.h"
#include "server/state/served_model.h"
#include "server/state/session_errors.h"
#include "server/templates/chat_template.h"
#include "server/templates/output_decoding.h"

namespace zo::server::openai_routes {
namespace {

using openai::OpenAiStreamKind;

// Capacity of the channel between the pool task that writes a live stream and the HTTP side that
// reads it. The buffered replay makes its own, smaller channel.
constexpr size_t kStreamChannelCapacity = 128;

state::ErrorReply server_error(std::string message) {
  return state::error_response(500, "server_error", std::move(message));
}

// Chooses how the live stream separates reasoning from the answer; no value means it gets no
// reasoning mode. DeepSeek has a mode in both cases, because its non-thinking output is handled
// specially too, while ChatML and Gemma 4 get one just when thinking is on. With thinking off, for
// example, a DeepSeek chat yields kDeepSeekNonThinking and a ChatML chat yields nothing.
std::optional<openai::StreamReasoningMode> reasoning_mode(const state::LiveState& live, OpenAiStreamKind kind,
                                                          bool thinking) {
  if (kind != OpenAiStreamKind::kChat || meta::is_delegated(live)) return std::nullopt;
  switch (meta::template_of(live)) {
    case ChatPromptTemplate::QwenChatMl:
      if (thinking) return openai::StreamReasoningMode::kThinkTagSplit;
      return std::nullopt;
    case ChatPromptTemplate::DeepSeek:
      return thinking ? openai::StreamReasoningMode::kDeepSeekReasoningSplit
                      : openai::StreamReasoningMode::kDeepSeekNonThinking;
    case ChatPromptTemplate::Gemma4:
      if (thinking) return openai::StreamReasoningMode::kGemma4ThoughtChannel;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The engine's native stream as the OpenAI pipeline reads it. The reading task of a delegated
// stream that crashed closed the channel without the terminal item, its record in `failure` by
// then: that crash is the stream task's own failure and is raised here.
class NativeStreamSource final : public openai::StreamEventSource {
 public:
  NativeStreamSource(generation::NativeEventReceiver rx, std::shared_ptr<state::OwnedStreamFailure> failure)
      : rx_(std::move(rx)), failure_(std::move(failure)) {}

  // Waits for the next engine item and converts it; no value means the stream has ended. The
  // failure record has to be checked before the test for a missing item: a crashed reading task
  // also just closes the channel, so in the other order the crash would pass for a normal end. The
  // exception raised here is caught in monitor_stream_task.
  std::optional<openai::StreamEvent> next() override {
    std::optional<generation::StreamItem> item = rx_.recv();
    if (failure_) failure_->throw_if_recorded(item);
    if (!item) return std::nullopt;
    // An engine error is handed on as an ordinary event, not thrown, so the pipeline receives it
    // with its mapped API error. Exceptions are left for failures of the stream task itself.
    if (auto* error = std::get_if<sdk::EngineSessionError>(&*item)) {
      return openai::StreamErrorEvent{to_api_error(state::map_session_error(*error))};
    }
    auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    if (auto* request = std::get_if<sdk::GenerateStreamRequestEvent>(&event)) {
      return openai::StreamRequestEvent{counts_of(request->request)};
    }
    if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
      openai::StreamStepEvent out;
      out.request_id = step->request.request_id;
      out.model_id = step->request.model_id;
      out.counts = counts_of(step->request);
      out.delta_tokens = std::move(step->delta_tokens);
      out.delta_text = std::move(step->delta_text);
      return out;
    }
    // Request and step events were dealt with above, so the final response is what remains. An
    // event of another kind would make std::get throw, which monitor_stream_task would report as a
    // failed stream.
    auto& response = std::get<sdk::GenerateResponse>(event);
    openai::StreamResponseEvent out;
    // The id is copied first because the next line moves the response away.
    out.request_id = response.request_id;
    out.response = from_sdk_response(std::move(response));
    return out;
  }

 private:
  static openai::StreamCounts counts_of(const sdk::SessionRequestReport& report) {
    return {report.prompt_len, report.output_len, openai::served_prefix_reused_tokens(from_sdk_route(report.route))};
  }

  generation::NativeEventReceiver rx_;
  // Null for a native stream, in which case next() skips the crash check. For a delegated stream
  // it is shared with the side that starts and reads the stream.
  std::shared_ptr<state::OwnedStreamFailure> failure_;
};

// Formats each named event as SSE and passes on the channel's own result, so the code that writes
// events learns from send() whether the channel took one. The sink owns its sender, and destroying
// the sink gives that sender up.
class ChannelSink final : public openai::SseEventSink {
 public:
  explicit ChannelSink(http::StreamSender tx) : tx_(std::move(tx)) {}
  bool send(std::string_view name, std::string data) override { return tx_.send(http::sse_event(name, data)); }

 private:
  http::StreamSender tx_;
};

// Gets the served tokenizer or a 500 reply, telling a model without a tokenizer apart from one
// whose tokenizer failed to load. The argument `what` is either "stream" or "response" and shapes
// the message: without a tokenizer, "stream" gives "native MLX OpenAI streaming requires ..." and
// "response" gives "native MLX OpenAI response decode requires ...".
base::Result<tokenizer::EngineTokenizer, state::ErrorReply> load_tokenizer(const state::LiveState& live,
                                                                           std::string_view what) {
  const state::TokenizerHandle tok = state::served_tokenizer(live);
  if (!tok) {
    return base::err(server_error("native MLX OpenAI " +
                                  std::string(what == "stream" ? "streaming" : "response decode") +
                                  " requires mlx_model_artifacts_dir with tokenizer.json"));
  }
  if (!tok->ok()) {
    return base::err(server_error("failed to load tokenizer for native MLX OpenAI " + std::string(what) +
                                  " decode: " + tok->error().to_string()));
  }
  return tok->value();
}

// The returned pointer is borrowed from live.service, so `live` has to stay alive while it is
// used. A model without a service gets the not-implemented reply for the route, before any
// admission is taken.
base::Result<generation::NativeGenerationService*, state::ErrorReply> service_of(const state::LiveState& live,
                                                                                 std::string_view path) {
  if (!live.service) return base::err(state::not_implemented_response("POST", path));
  return live.service.get();
}

// The request's admission with its id: the permit an EarlyAdmission holds for `live` on this
// thread, else a new one.
base::Result<state::AdmittedRequest, state::ErrorReply> admit(const state::AppState& state,
                                                              const state::LiveState& live) {
  // Claiming empties the thread's slot, so a parked permit serves one request; a second call on
  // the same thread is admitted anew.
  ZO_TRY_WITH(auto admitted,
              state.admit_request(live, state::RequestIdOrder::kAfterAdmission, EarlyAdmission::claim(live)),
              state::admission_error_response);
  return admitted;
}

// A finished native generation with its decoded text and separated reasoning.
struct FinishedGeneration {
  uint64_t request_id = 0;
  openai::GenerateResponse response;
  std::optional<std::string> reasoning;
  std::optional<tokenizer::EngineTokenizer> tokenizer;  // for log-probability tokens
};

// Runs a request to its end and checks its output against the request's response format.
base::Result<FinishedGeneration, http::Response> run_to_end(const state::AppState& state, const state::LiveState& live,
                                                            openai::OpenAiBuiltRequest& built, OpenAiStreamKind kind,
                                                            std::string_view path,
                                                            std::shared_ptr<const std::atomic<bool>> client_gone) {
  // `built` is passed by reference and just its request is moved out by the call. The response
  // options stay intact, which is why this function and its callers can still read them
  // afterwards.
  auto generated = run_stateless_generate_request(state, live, built, path, std::move(client_gone));
  if (!generated.ok()) return base::err(generated.error().to_http());
  FinishedGeneration out;
  out.request_id = generated->request_id;
  out.response = std::move(generated->response);
  const openai::OpenAiResponseOptions& options = built.response_options;
  // Text must be filled in before the format check below. A native generation may arrive with
  // tokens and no text, and the check parses the text, so in the other order a valid JSON answer
  // would be refused with 502.
  auto reasoning =
      populate_native_mlx_output_text(live, out.response, kind == OpenAiStreamKind::kChat, options.reasoning_enabled);
  if (!reasoning.ok()) return base::err(reasoning.error().to_http());
  out.reasoning = std::move(reasoning).value();
  auto valid = validate_openai_response_format(out.response, options.json_schema.get(), options.json_object);
  if (!valid.ok()) return base::err(valid.error().to_http());
  out.tokenizer = response_decode_tokenizer(live);
  return out;
}

http::Response non_stream(const state::AppState& state, const state::LiveState& live, openai::OpenAiBuiltRequest built,
                          OpenAiStreamKind kind, std::string_view path,
                          std::shared_ptr<const std::atomic<bool>> client_gone) {
  auto done = run_to_end(state, live, built, kind, path, std::move(client_gone));
  if (!done.ok()) return std::move(done).error();
  const openai::OpenAiResponseOptions& options = built.response_options;
  // Points into `done`, which outlives the call that uses it. Null means that no tokenizer could
  // be had, and the reply is then built without one.
  const tokenizer::EngineTokenizer* tok = done->tokenizer ? &*done->tokenizer : nullptr;
  openai::NonStreamReply reply = openai::build_non_stream_response(kind, std::move(done->response), done->request_id,
                                                                   options, std::move(done->reasoning), tok);
  return http::Response::json(reply.status, std::move(reply.body));
}

// A streamed chat request with tools whose calls the live stream cannot read: generated whole,
// parsed like a non-stream answer, replayed as a few chunks. Every event is queued before the
// response is returned (the channel holds more than the at most five events).
http::Response stream_buffered_openai_tool_chat_response(const state::AppState& state, const state::LiveState& live,
                                                         openai::OpenAiBuiltRequest built, std::string_view path) {
  auto done = run_to_end(state, live, built, OpenAiStreamKind::kChat, path, nullptr);
  if (!done.ok()) return std::move(done).error();
  const openai::OpenAiResponseOptions& options = built.response_options;
  // The record is the same kind of object a non-streamed chat returns, with an id made from the
  // request id: request 7 becomes "chatcmpl-7". The replay below gets the same request id.
  auto record = openai::openai_chat_completion_response(done->response, "chatcmpl-" + std::to_string(done->request_id),
                                                        options, std::move(done->reasoning),
                                                        done->tokenizer ? &*done->tokenizer : nullptr);
  http::Stream channel = http::make_stream(8);
  {
    // The sender goes with the sink once the replay is queued.
    ChannelSink sink(std::move(channel.sender));
    auto replayed = openai::replay_buffered_tool_stream(record, done->request_id, options.include_usage, sink);
    // Nothing has been handed to the client yet, so a replay that fails can still be answered with
    // a plain HTTP error in place of the stream.
    if (!replayed.ok()) return to_reply(replayed.error()).to_http();
  }
  return native::build_keep_alive_stream(std::move(channel.receiver), native::stream_limits(state.limits()));
}

// Starts the generation, then leaves a pool task to feed the channel while the response goes back
// to the caller. Everything that can be refused with an HTTP status (service, admission,
// tokenizer) is settled before the channel is made, since a failure in the task can be reported
// only inside the stream.
http::Response live_stream(const state::AppState& state, const state::LiveState& live, openai::OpenAiBuiltRequest built,
                           OpenAiStreamKind kind, std::string_view path) {
  const openai::OpenAiResponseOptions& options = built.response_options;
  const bool is_chat = kind == OpenAiStreamKind::kChat;
  openai::OpenAiStreamPipeline pipeline;
  // Each scanner exists only when the request needs it: the tool scanner for a chat with tools,
  // the stop scanner for a request with stop sequences.
  if (is_chat && options.tools_enabled) pipeline.tool_scanner.emplace(options.tool_contract);
  if (!options.stop_sequences.empty()) pipeline.stop_scanner.emplace(options.stop_sequences);
  pipeline.include_usage = options.include_usage;

  openai::StreamOptions stream_options;
  stream_options.is_chat = is_chat;
  stream_options.reasoning_mode = reasoning_mode(live, kind, options.reasoning_enabled);

  if (!meta::is_delegated(live) && !live.service) return state::not_implemented_response("POST", path).to_http();
  // Admission comes first: a refused request is answered with the refusal whatever else it
  // lacks. A tokenizer that then fails to load drops the started stream, which cancels the
  // request and gives its admission back.
  auto failure = meta::is_delegated(live) ? std::make_shared<state::OwnedStreamFailure>() : nullptr;
  auto rx = build_stream_state(state, live, std::move(built.request), path, failure);
  if (!rx.ok()) return rx.error().to_http();
  if (!meta::is_delegated(live)) {
    auto tok = load_tokenizer(live, "stream");
    if (!tok.ok()) return tok.error().to_http();
    stream_options.tokenizer = std::move(tok).value();
  }

  http::Stream channel = http::make_stream(kStreamChannelCapacity);
  auto cancelled = channel.sender.cancel_flag();
  // The close callback below captures the receiver's dropped flag and not the receiver, because
  // the task moves the receiver into monitor_stream_task. It is registered before the task is
  // submitted, so it is in place by the time events start to flow.
  auto events = std::make_shared<generation::NativeEventReceiver>(std::move(rx).value());
  // When the response's channel closes (client gone, idle timeout or maximum duration reached),
  // the worker cancels the request, which also wakes the stream task waiting for its next event.
  channel.sender.on_close(
      [dropped = events->receiver_dropped_flag()] { dropped->store(true, std::memory_order_release); });
  // The task runs on after this function has returned and `built` is gone, so it captures what it
  // needs by value or by move. A reference to `options`, `live` or `state` must not be added to
  // the capture list.
  base::default_blocking_pool().submit([events, failure, tx = std::move(channel.sender), cancelled,
                                        stream_options = std::move(stream_options),
                                        pipeline = std::move(pipeline)]() mutable {
    ChannelSink sink(tx);
    // The options hold a bare pointer to the flag; the `cancelled` handle captured by the task
    // keeps the flag alive for the whole run.
    stream_options.cancelled = cancelled.get();
    monitor_stream_task(std::move(stream_options), std::move(pipeline), std::move(*events), std::move(failure), sink);
  });
  return native::build_keep_alive_stream(std::move(channel.receiver), native::stream_limits(state.limits()));
}

// A request on a delegated backend, run to its end as one blocking job over the model's shared
// stateless context (one of its configuration for a live state made without one): the job holds the admission permit
// until the delegated call returns, also when the wait for it ended at the generation deadline (the job is not
// interrupted; its result is dropped).
base::Result<StatelessGeneration, state::ErrorReply> run_delegated_stateless_request(const state::AppState& state,
                                                                                     const state::LiveState& live,
                                                                                     openai::GenerateRequest request) {
  ZO_TRY(state::AdmittedRequest admitted, admit(state, live));
  ZO_TRY(sdk::GenerateResponse generated,
         state::run_delegated_generate(live, to_sdk_request(std::move(request)), admitted.request_id,
                                       std::move(admitted.permit), state.limits().generate_max_duration));
  // A delegated call can return normally and still carry an error inside its response. That is
  // turned into an error reply here, so callers receive a StatelessGeneration only for a response
  // without an error.
  StatelessGeneration out{admitted.request_id, from_sdk_response(std::move(generated))};
  if (out.response.error) return base::err(to_reply(openai::generation_failed_error(out.response)));
  return out;
}

// The permit an EarlyAdmission holds for the request its thread is preparing, with the
// per-model controller it was taken on.
struct HeldAdmission {
  // Used purely as an identity to compare with live.admission; it is not dereferenced here. It
  // tells claim() whether the parked permit belongs to the model now being run.
  const state::AdmissionController* controller = nullptr;
  std::optional<state::AdmissionPermit> permit;
};
// One slot per thread. A permit parked on one thread is not found by a request that runs on
// another, which is then admitted separately.
thread_local HeldAdmission t_held;

}  // namespace

// The last place where a failure of the pool task can be caught. The response has already been
// returned by then, so an exception is logged and sent as an error event whose body carries the
// 500. Both handlers fill `what` and fall through to that one send, while a normal end returns
// from inside the try block.
void monitor_stream_task(openai::StreamOptions options, openai::OpenAiStreamPipeline pipeline,
                         generation::NativeEventReceiver events, std::shared_ptr<state::OwnedStreamFailure> failure,
                         openai::SseEventSink& sink) {
  std::string what;
  try {
    NativeStreamSource source(std::move(events), std::move(failure));
    openai::stream_openai_request(std::move(options), std::move(pipeline), source, sink);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  ZO_ERROR("zo_engine_server::openai", "generate stream task failed error={}", what);
  openai::send_stream_error(sink, openai::api_error(500, "engine_error", "generate stream task failed: " + what));
}

// Admits a native request early, so a refusal can be answered before the work of preparing it. A
// delegated model, a model without a service or a thread that already holds a permit gives an
// inactive object, not an error. In a nested call the inner object is therefore inactive, and its
// destructor leaves the outer one's permit alone.
base::Result<EarlyAdmission, state::ErrorReply> EarlyAdmission::take(const state::AppState& state,
                                                                     const state::LiveState& live) {
  EarlyAdmission out;
  if (meta::is_delegated(live) || !live.service || t_held.permit) return out;
  ZO_TRY_WITH(auto permit, state.try_admit(live), state::admission_error_response);
  t_held.controller = live.admission.get();
  t_held.permit = std::move(permit);
  out.active_ = true;
  return out;
}

// Gives back a permit that no generation claimed, for instance when preparing the request failed.
// After a claim the slot is already empty and the reset does nothing. The slot belongs to the
// current thread, so an active object must be destroyed on the thread that took it.
EarlyAdmission::~EarlyAdmission() {
  if (!active_) return;
  t_held.permit.reset();
  t_held.controller = nullptr;
}

// Hands over the parked permit only if it was taken on this model's controller. If it was taken
// for one model and another is run, the permit stays parked for the destructor to release, and the
// other model gets a permit of its own from admit().
std::optional<state::AdmissionPermit> EarlyAdmission::claim(const state::LiveState& live) {
  if (!t_held.permit || t_held.controller != live.admission.get()) return std::nullopt;
  std::optional<state::AdmissionPermit> out = std::move(t_held.permit);
  // Moving from an optional leaves it engaged, so the slot has to be cleared explicitly. Without
  // this the next claim would find a permit that had already been moved out, and take() would
  // believe one was still held.
  t_held.permit.reset();
  return out;
}

base::Result<StatelessGeneration, state::ErrorReply> run_stateless_generate_request(
    const state::AppState& state, const state::LiveState& live, openai::OpenAiBuiltRequest& built,
    std::string_view route_path, std::shared_ptr<const std::atomic<bool>> client_gone) {
  if (meta::is_delegated(live)) return run_delegated_stateless_request(state, live, std::move(built.request));
  ZO_TRY(generation::NativeGenerationService * service, service_of(live, route_path));
  ZO_TRY(state::AdmittedRequest admitted, admit(state, live));
  const uint64_t request_id = admitted.request_id;
  // Stays empty when the limits set no maximum duration, and the service is then given no
  // deadline.
  std::optional<std::chrono::steady_clock::duration> deadline;
  if (state.limits().generate_max_duration) deadline = *state.limits().generate_max_duration;
  // Only the leases go to the service; the rest of the permit stays in `admitted` until this
  // function returns. The delegated path instead moves the whole permit into its job.
  ZO_TRY_WITH(auto generated,
              service->generate(to_sdk_request(std::move(built.request)), std::move(admitted.permit.leases), request_id,
                                deadline, std::move(client_gone)),
              map_generation_service_error);
  StatelessGeneration out{request_id, from_sdk_response(std::move(generated))};
  if (out.response.error) return base::err(to_reply(openai::generation_failed_error(out.response)));
  return out;
}

// Starts the generation and returns the receiver of its events; the caller supplies the tokenizer
// and the reading task. `failure` matters just for a delegated model, where it goes to the
// stream's producer while the caller keeps a second handle for NativeStreamSource. The native
// branch ignores it.
base::Result<generation::NativeEventReceiver, state::ErrorReply> build_stream_state(
    const state::AppState& state, const state::LiveState& live, openai::GenerateRequest request,
    std::string_view route_path, std::shared_ptr<state::OwnedStreamFailure> failure) {
  if (meta::is_delegated(live)) {
    // The worker cannot step a delegated stream: it runs over the model's stateless context.
    ZO_TRY(state::AdmittedRequest admitted, admit(state, live));
    ZO_TRY_WITH(auto rx,
                state::start_owned_stream(live, to_sdk_request(std::move(request)), admitted.request_id,
                                          std::move(admitted.permit), std::move(failure)),
                state::owned_stream_error_reply);
    return rx;
  }
  ZO_TRY(generation::NativeGenerationService * service, service_of(live, route_path));
  ZO_TRY(state::AdmittedRequest admitted, admit(state, live));
  ZO_TRY_WITH(
      auto rx,
      service->start_stream(to_sdk_request(std::move(request)), std::move(admitted.permit.leases), admitted.request_id),
      map_generation_service_error);
  return rx;
}

// The lenient counterpart of load_tokenizer: a tokenizer that is missing or failed to load gives
// no value, so a finished generation is not turned into an error for want of it.
std::optional<tokenizer::EngineTokenizer> response_decode_tokenizer(const state::LiveState& live) {
  const state::TokenizerHandle tok = state::served_tokenizer(live);
  if (!tok || !tok->ok()) return std::nullopt;
  return tok->value();
}

// Writes the decoded answer into response.output_text and returns the separated reasoning, if
// there is any. A response that already has text, has no tokens or comes from a delegated model is
// left untouched, so text that is already there is not decoded over.
base::Result<std::optional<std::string>, state::ErrorReply> populate_native_mlx_output_text(
    const state::LiveState& live, openai::GenerateResponse& response, bool is_chat, bool thinking) {
  if (meta::is_delegated(live) || response.output_text || response.output_tokens.empty())
    return std::optional<std::string>();
  ZO_TRY(tokenizer::EngineTokenizer tok, load_tokenizer(live, "response"));
  const std::span<const uint32_t> ids = response.output_tokens;
  auto decode_failed = [](const std::string& message) {
    return server_error("failed to decode native MLX OpenAI response tokens: " + message);
  };
  if (!is_chat) {
    auto text = tok.decode(ids, true);
    if (!text.ok()) return base::err(decode_failed(text.error().to_string()));
    response.output_text = std::move(text).value();
    return std::optional<std::string>();
  }
  const ChatPromptTemplate t = meta::template_of(live);
  const tokenizer::Tokenizer& raw = tok.tokenizer();
  // These two families return before `thinking` is looked at, so their reasoning is not returned
  // separately even when it was asked for.
  if (t == ChatPromptTemplate::GptOssHarmony || t == ChatPromptTemplate::Glm) {
    auto text = t == ChatPromptTemplate::Glm ? decode_glm_chat_output(raw, ids) : decode_gpt_oss_chat_output(raw, ids);
    if (!text.ok()) return base::err(decode_failed(text.error()));
    response.output_text = std::move(text).value();
    return std::optional<std::string>();
  }
  // Apart from DeepSeek, all families that get this far share the Gemma 4 decoder, ChatML
  // included. A thinking Qwen answer, for example, is split by
  // decode_gemma4_chat_output_with_reasoning, so a change to that decoder reaches beyond Gemma.
  if (thinking) {
    ZO_TRY_WITH(auto reply,
                t == ChatPromptTemplate::DeepSeek ? decode_deepseek_chat_output_with_reasoning(raw, ids)
                                                  : decode_gemma4_chat_output_with_reasoning(raw, ids),
                decode_failed);
    response.output_text = std::move(reply.answer);
    return std::move(reply.reasoning);
  }
  ZO_TRY_WITH(auto text, decode_gemma4_chat_output(raw, ids), decode_failed);
  response.output_text =
      t == ChatPromptTemplate::DeepSeek ? sanitize_deepseek_non_thinking_output(text) : std::move(text);
  return std::optional<std::string>();
}

// Checks the finished text against the requested format and answers 502 when the model did not
// keep to it. Without a requested format any text passes. Surrounding white space is trimmed
// before parsing, but other text around the JSON makes the parse fail.
base::Result<void, state::ErrorReply> validate_openai_response_format(const openai::GenerateResponse& response,
                                                                      const openai::JsonSchemaContract* schema,
                                                                      bool json_object) {
  if (!json_object && !schema) return {};
  auto invalid = [](std::string message) { return state::error_response(502, "invalid_output", std::move(message)); };
  auto value = base::json::parse(base::trim_unicode_white_space(response.output_text.value_or("")));
  if (!value.ok()) {
    return base::err(invalid("model output did not satisfy response_format: " + value.error().to_string()));
  }
  // Valid JSON is not enough here: an answer of [1, 2] parses and is still refused, because
  // json_object requires an object at the top level.
  if (json_object && !value->is_object()) {
    return base::err(invalid("model output did not satisfy response_format json_object: expected a JSON object"));
  }
  if (schema) {
    auto ok = openai::validate_value_at(schema->schema, *value, "");
    if (!ok.ok()) {
      return base::err(invalid("model output did not satisfy response_format json_schema " +
                               schema->name.value_or("response") + ": " + ok.error()));
    }
  }
  return {};
}

// A request that is not streamed takes the whole-answer path, the only one given `client_gone`; a
// live stream learns of a lost client when its channel closes. The buffered replay is used just
// for streamed chats with tools, so a streamed chat without tools runs live for every family.
http::Response run_openai_text_generation(const state::AppState& state, const state::LiveState& live,
                                          openai::OpenAiBuiltRequest built, OpenAiStreamKind kind,
                                          std::string_view route_path,
                                          std::shared_ptr<const std::atomic<bool>> client_gone) {
  if (!built.stream) return non_stream(state, live, std::move(built), kind, route_path, std::move(client_gone));
  if (kind == OpenAiStreamKind::kChat && built.response_options.tools_enabled) {
    // The live stream reads the XML and DSML call syntaxes as they arrive; the other families'
    // answers (and delegated backends) are generated whole and replayed.
    const ChatPromptTemplate t = meta::template_of(live);
    // Being delegated outweighs the template: a delegated Qwen model is still generated whole and
    // replayed. A family added to this list must have a call syntax that the live tool scanner can
    // read.
    const bool live_calls =
        !meta::is_delegated(live) &&
        (t == ChatPromptTemplate::QwenChatMl || t == ChatPromptTemplate::Gemma4 || t == ChatPromptTemplate::DeepSeek);
    if (!live_calls) return stream_buffered_openai_tool_chat_response(state, live, std::move(built), route_path);
  }
  return live_stream(state, live, std::move(built), kind, route_path);
}

}  // namespace zo::server::openai_routes
