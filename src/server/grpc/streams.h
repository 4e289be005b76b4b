// What the three streaming methods of `zo_engine.v1.ZoEngine` share: the watch over one call
// (client gone, the server's per-call timeout), the pull of engine events from a model's
// generation worker, the stream tokenizer and text deltas, and the item producers that turn
// engine events into `GenerateStreamEvent`, `CompletionChunk` and `ChatCompletionChunk`.
//
// A producer runs on the call's own thread: it pulls an event (blocking), sends one message
// (blocking while the transport's flow control holds it back, so a slow client slows only its
// own stream) and repeats until the engine's stream ends, a send fails (the client is gone) or
// the engine reports an error, which it returns as the call's final status.
//
//   NativeEventPull pull(std::move(receiver), watch);
//   ::grpc::Status end = drive_grpc_generate_stream(pull, [&](proto::GenerateStreamEvent e) {
//     return writer->Write(e);
//   });
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/generation/service.h"
#include "server/grpc/conversions.h"
#include "server/openai/channel_filter.h"
#include "server/openai/client_stops.h"
#include "server/openai/incremental_decoder.h"
#include "server/state/app_state.h"
#include "server/state/owned_stream.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::grpc {

// One call as the engine side sees it: whether the client is gone (cancelled, disconnected, its
// own deadline passed) and the server's per-call time limit, if any.
struct CallWatch {
  std::function<bool()> cancelled = [] { return false; };
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool timed_out() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

// The next item of an engine stream, or none at its end (or once the client is gone).
using NextItem = std::function<std::optional<generation::StreamItem>()>;
template <class Message>
using SendItem = std::function<bool(Message)>;

// Pulls a native stream's items and notices a client that went away while the engine is busy:
// it then raises the receiver's cancellation flag, so the generation worker cancels the request
// at its next upkeep and frees its resources (a delegated stream's reading task stops before its
// next read), and reports the end of the stream.
//
// With stream limits, a stream without an item for the idle time, or past the maximum duration
// counted from the pull's creation, is given up the same way; `limit_status` then holds the
// DEADLINE_EXCEEDED status that ends the call. The limits are the server's stream deadlines
// (--stream-idle-timeout-secs, --stream-max-duration-secs), which bound every streamed response
// of the server, and a gRPC stream is one: without them a stream whose engine stalls, or that a
// client keeps open, would hold its call thread, its admission and its KV for as long as it
// lasts, since the per-call timeout stops counting once the stream has started. Unset, they
// leave the stream unbounded.
struct StreamLimits {
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
  std::optional<std::chrono::steady_clock::duration> max_duration;
};
// The server's stream limits (a zero duration counts as absent).
StreamLimits grpc_stream_limits(const state::ServerLimits& limits);

//
// For a stream read off the worker, `failure` is where its reading task records a crash: once
// the stream ends without its terminal item and a failure is recorded, the pull throws
// the failure's text (OwnedStreamFailure::throw_if_recorded) instead of reporting the end.

class NativeEventPull {
 public:
  NativeEventPull(generation::NativeEventReceiver receiver, const CallWatch& watch, StreamLimits limits = {},
                  std::shared_ptr<const state::OwnedStreamFailure> failure = nullptr)
      : receiver_(std::move(receiver)), watch_(watch), limits_(limits), failure_(std::move(failure)) {}
  std::optional<generation::StreamItem> operator()();
  // Set once a stream limit ended the stream.
  const std::optional<::grpc::Status>& limit_status() const { return limit_status_; }

 private:
  generation::NativeEventReceiver receiver_;
  const CallWatch& watch_;
  StreamLimits limits_;
  std::shared_ptr<const state::OwnedStreamFailure> failure_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::optional<::grpc::Status> limit_status_;
};

// How often a waiting call looks at its watch.
inline constexpr std::chrono::milliseconds kCallWatchInterval{50};

// Waits for `job` under `watch`, looking at the watch every kCallWatchInterval: OK once the job
// is done; CANCELLED "the client cancelled the call" when the client leaves first, CANCELLED
// "Timeout expired" when the per-call timeout passes first.
template <class T>
::grpc::Status wait_under_watch(const std::future<T>& job, const CallWatch& watch) {
  using Clock = std::chrono::steady_clock;
  while (true) {
    Clock::time_point wake = Clock::now() + kCallWatchInterval;
    if (watch.deadline) wake = std::min(wake, *watch.deadline);
    if (job.wait_until(wake) == std::future_status::ready) return ::grpc::Status::OK;
    if (watch.cancelled()) return ::grpc::Status(::grpc::StatusCode::CANCELLED, "the client cancelled the call");
    if (watch.timed_out()) return ::grpc::Status(::grpc::StatusCode::CANCELLED, "Timeout expired");
  }
}

// Admits the request, takes its id from the server's request counter and starts it on the
// model's generation worker, or for a delegated backend over the model's stateless context on
// the blocking pool (the stream holds the admission until it is done; the receiver's
// cancellation flag stops it). Statuses: admission refusals, UNIMPLEMENTED for a model this
// build cannot serve, the worker's refusal through generation_service_status, a delegated
// stream's opening error through session_error_status (INTERNAL with the failure's text when
// the job that opened it failed).
//
// A delegated stream is opened by a blocking-pool job that the call waits for under `watch`:
// when the client leaves (CANCELLED) or the per-call timeout passes first (CANCELLED "Timeout
// expired"), the call answers at once and the job's stream, once open, is dropped, which lets
// its admission go.
//
// A stream read off the worker comes with the record of its reading task's failure.
struct StreamStateSource {
  generation::NativeEventReceiver receiver;
  std::shared_ptr<const state::OwnedStreamFailure> failure;  // none for a worker's stream
};
GrpcResult<StreamStateSource> build_grpc_stream_state(const state::AppState& app, const state::LiveState& live,
                                                      sdk::GenerateRequest request, const CallWatch& watch = {});

// Runs one call's producer and watches it: its status, or when the producer or the task reading
// its engine stream crashed, an error log record "gRPC stream task failed" with the task's label and the
// failure, and INTERNAL "{label} task failed: {failure}". The labels are "grpc generate
// stream", "grpc completion stream" and "grpc chat stream".
// grpc++ runs each synchronous call on a thread of its own that stays with the call until it
// answers, so the producer runs on that thread: there is no separate worker, queue or watcher
// task to start, and the monitor is this wrapper around the producer.
::grpc::Status monitor_grpc_stream_task(std::string_view label, const std::function<::grpc::Status()>& produce);

// The tokenizer that turns a stream's tokens into text: none for a delegated model (its steps
// carry text); for a native model the artefact directory's (cached). INTERNAL "native MLX gRPC
// streaming requires mlx_model_artifacts_dir with tokenizer.json" without a directory,
// INTERNAL "failed to load tokenizer for native MLX gRPC stream decode: {}" when it fails.
GrpcResult<std::optional<tokenizer::EngineTokenizer>> native_grpc_stream_tokenizer(const state::LiveState& live);

// The text of one step: the step's own text when it has one (the decoder is not touched); else
// what the decoder releases for the ids (possibly empty while a character is incomplete); else
// none. INTERNAL "failed to decode native MLX gRPC stream tokens: {}" on a decode error.
GrpcResult<std::optional<std::string>> grpc_stream_delta_text(const std::optional<std::string>& delta_text,
                                                              std::span<const std::uint32_t> delta_tokens,
                                                              openai::IncrementalDecoder* decoder);

// A chunk "chatcmpl-{id}", "chat.completion.chunk", created now, with one choice (index 0) whose
// message holds the role and content and whose finish reason is empty.
proto::ChatCompletionChunk chat_delta_chunk_proto(std::uint64_t request_id, std::string model_id, std::string role,
                                                  std::string content);

// The per-stream state of the completion and chat producers.
struct TextStreamContext {
  std::string model_id;
  std::optional<openai::IncrementalDecoder> decoder;      // native models
  std::optional<openai::ChatChannelStreamFilter> filter;  // chat on channel-marking families
  // The client's stop strings on a native model: text that may begin one is held back, and the
  // stream ends with finish reason "stop" where one is reached.
  std::optional<openai::StopSequenceScanner> stops;
};
// The context of a stream over `tokenizer` (none for delegated models); chat adds the channel
// filter of the tokenizer's family.
TextStreamContext text_stream_context(std::string model_id, std::optional<tokenizer::EngineTokenizer> tokenizer,
                                      bool chat);

// The producers. Each returns OK when the stream ended or the client went away, else the status
// of the engine or decode error that ended it.
::grpc::Status drive_grpc_generate_stream(const NextItem& next, const SendItem<proto::GenerateStreamEvent>& send);
::grpc::Status drive_grpc_completion_stream(const NextItem& next, TextStreamContext& context,
                                            const SendItem<proto::CompletionChunk>& send);
::grpc::Status drive_grpc_chat_stream(const NextItem& next, TextStreamContext& context,
                                      const SendItem<proto::ChatCompletionChunk>& send);

}  // namespace zo::server::grpc
