// The common back half of the chat-completions and completions routes: runs a built request on
// the live model's generation service and answers with one JSON body, or with a live
// server-sent-event stream whose body runs on the blocking pool and writes into a 128-event
// channel (a slow client slows only its own stream; a client that goes away ends it at its next
// event).
//
//   return run_openai_text_generation(state, live, std::move(built), OpenAiStreamKind::kChat, req.path);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "http/message.h"
#include "server/generation/service.h"
#include "server/openai/engine_request.h"
#include "server/openai/json_schema.h"
#include "server/openai/request_build.h"
#include "server/openai/responses.h"
#include "server/openai/stream_pipeline.h"
#include "server/state/app_state.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::state {
class OwnedStreamFailure;
}  // namespace zo::server::state

namespace zo::server::openai_routes {

// `route_path` names the route in the 501 answer of a model this build cannot serve. A
// non-streamed request is cancelled when `client_gone` rises (the HTTP request's disconnected
// flag); a streamed one notices its client through the stream.
http::Response run_openai_text_generation(const state::AppState& state, const state::LiveState& live,
                                          openai::OpenAiBuiltRequest built, openai::OpenAiStreamKind kind,
                                          std::string_view route_path,
                                          std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);

// The admission of a request on a native model, taken before its prompt is rendered and
// tokenised. Admitting only after the build would leave the concurrency caps unable to bound
// the work a client can start: any number of requests could render and tokenise at once (a
// template render, a prompt of up to the body limit, its token list), so a flood of large
// prompts would exhaust the host's memory and CPU before a single one was refused. Taken here,
// the caps count the requests being prepared and a saturated server refuses at once (429); the
// cost is that a request which would fail its build answers 429 rather than 400 while saturated.
// While it lives, run_stateless_generate_request and build_stream_state on the same thread and
// the same live model run under this permit instead of admitting again; a permit they did not
// take is released when it goes. A no-op for delegated models and models without a service,
// which admit where they run.
//
//   ZO_TRY(EarlyAdmission admitted, EarlyAdmission::take(state, live));
//   ... build the request, then run_stateless_generate_request(state, live, built, ...);
class EarlyAdmission {
 public:
  static base::Result<EarlyAdmission, state::ErrorReply> take(const state::AppState& state,
                                                              const state::LiveState& live);
  EarlyAdmission(EarlyAdmission&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  EarlyAdmission& operator=(EarlyAdmission&&) = delete;
  ~EarlyAdmission();

  // The permit held on this thread for `live`, taken out of it; none when there is none.
  static std::optional<state::AdmissionPermit> claim(const state::LiveState& live);

 private:
  EarlyAdmission() = default;
  bool active_ = false;  // this object filled the thread's slot
};

// A built request run to its end on the live model's generation service (the whole-reply path
// of every chat-like route): admission, a request id from the server's counter, generation to
// its end (client stops cut the finished text), and a failed generation turned into its error
// reply. 501 for a model this build cannot serve.
struct StatelessGeneration {
  std::uint64_t request_id = 0;
  openai::GenerateResponse response;
};
base::Result<StatelessGeneration, state::ErrorReply> run_stateless_generate_request(
    const state::AppState& state, const state::LiveState& live, openai::OpenAiBuiltRequest& built,
    std::string_view route_path, std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);

// Admits a built request and starts its event stream on the live model's generation service
// (the streamed path of every route), or for a delegated backend over the model's stateless
// context on the blocking pool (the stream then holds the admission until it is done); the
// request id is the receiver's. A crash of the task reading a delegated stream is recorded in
// `failure` when given, for the stream's consumer to report.
base::Result<generation::NativeEventReceiver, state::ErrorReply> build_stream_state(
    const state::AppState& state, const state::LiveState& live, openai::GenerateRequest request,
    std::string_view route_path, std::shared_ptr<state::OwnedStreamFailure> failure = nullptr);

// Runs and watches the body of one live OpenAI stream, the pipeline over `events` into `sink`,
// on the blocking-pool thread the route hands it to (the pool's job gives no join handle to
// await, so the watch wraps the body itself). A body that fails,
// or a delegated stream whose reading task crashed (recorded in `failure`), is logged as
// "generate stream task failed" and ends the stream with the error event
// "generate stream task failed: {failure}" and "[DONE]".
void monitor_stream_task(openai::StreamOptions options, openai::OpenAiStreamPipeline pipeline,
                         generation::NativeEventReceiver events, std::shared_ptr<state::OwnedStreamFailure> failure,
                         openai::SseEventSink& sink);

// The tokenizer of the live model's artefacts directory (process-wide cache); none without a
// directory or when it cannot be loaded.
std::optional<tokenizer::EngineTokenizer> response_decode_tokenizer(const state::LiveState& live);

// Decodes a native response's output ids into its text (chat: with the chat template's output
// decoder, splitting reasoning off when `thinking`); returns the separated reasoning. Does
// nothing for delegated models, responses that carry text, or responses without output ids.
base::Result<std::optional<std::string>, state::ErrorReply> populate_native_mlx_output_text(
    const state::LiveState& live, openai::GenerateResponse& response, bool is_chat, bool thinking);

// The finished output against `response_format`: 502 "invalid_output" when it is not JSON, not
// an object where one was asked for, or breaks the schema.
base::Result<void, state::ErrorReply> validate_openai_response_format(const openai::GenerateResponse& response,
                                                                      const openai::JsonSchemaContract* schema,
                                                                      bool json_object);

}  // namespace zo::server::openai_routes
