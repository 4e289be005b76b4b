// Streams that do not run on a model's generation worker: a delegated backend's (llama.cpp,
// mlx-lm) stream over the model's stateless context, or a request in a single-use session of its
// own when that context runs natively. The worker cannot step such a stream, so it is opened on
// the blocking pool and read there; the stream holds its request's admission permit until it is
// done with it.
//
//   auto rx = start_owned_stream(live, std::move(request), request_id, std::move(permit));
//   if (!rx.ok()) return owned_stream_error_reply(rx.error()).to_http();
//   while (auto item = rx->recv()) ...;   // the same receiver a worker's stream gives
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "sdk/generate.h"
#include "sdk/stateless_context.h"
#include "server/generation/service.h"
#include "server/state/admission.h"
#include "server/state/errors.h"
#include "server/state/live_model.h"

namespace zo::server::state {

// A stream read off the model's worker, with the admission permit of its request.
struct OwnedStreamSource {
  std::shared_ptr<const sdk::StatelessGenerateContext> context;
  std::optional<sdk::EngineSession> session;  // the single-use session, when there is one
  sdk::GenerateStreamState state;
  AdmissionPermit permit;

  // The next event, the engine error that ends the stream, or none at its end. Blocks on the
  // delegated server's I/O.
  std::optional<generation::StreamItem> next();
};

// Why an owned stream did not open: the engine's refusal, or else the failure of the blocking
// job that opened it (its text).
struct OwnedStreamError {
  std::optional<sdk::EngineSessionError> session;
  std::string task_failure;
};

// The HTTP reply of an opening failure: the session error's (map_session_error), else 500
// "engine_error" "blocking server task failed: {}".
ErrorReply owned_stream_error_reply(const OwnedStreamError& error);

// Opens the stream of `live`'s request on the blocking pool and waits for it: a delegated
// backend opens its stream over the model's stateless context; a context that runs natively
// builds a session of its own for this request. The permit travels with the stream; it is let
// go at once when the stream does not open.
base::Result<std::shared_ptr<OwnedStreamSource>, OwnedStreamError> open_owned_stream(const LiveState& live,
                                                                                     sdk::GenerateRequest request,
                                                                                     std::uint64_t request_id,
                                                                                     AdmissionPermit permit);

// Where the task reading an owned stream leaves the text of its failure (it threw), for a
// consumer that reports the failure itself. The record is in place before the stream's channel
// closes, so a consumer that sees the stream end without its terminal item can look here.
class OwnedStreamFailure {
 public:
  void record(std::string what);  // the first failure stays
  std::optional<std::string> text() const;
  // Throws std::runtime_error with the recorded failure's text when the stream ended without its
  // terminal item (`item` is none or an engine error) and a failure is recorded: that crash is
  // the consuming stream task's own failure.
  void throw_if_recorded(const std::optional<generation::StreamItem>& item) const;

 private:
  mutable base::Mutex mu_;
  std::optional<std::string> text_ ZO_GUARDED_BY(mu_);
};

// The next item of an owned stream, none at its end; it may block, and it may throw (the reading
// task then fails). It owns what the stream holds (the source, its permit).
using OwnedStreamReader = std::function<std::optional<generation::StreamItem>()>;

// Reads `next` from a blocking-pool task into the receiver a worker's stream gives, so the
// stream's consumers need not know where it runs. The task stops after the stream's terminal
// item, or before its next read once the receiver is dropped or its dropped flag raised (the
// consumer went away); `next` (with the permit) is let go then, before the terminal item is
// handed on. A task that fails closes the channel without the terminal item, with its failure
// recorded in `failure` when given, else logged.
generation::NativeEventReceiver read_owned_stream(std::uint64_t request_id, OwnedStreamReader next,
                                                  std::shared_ptr<OwnedStreamFailure> failure = nullptr);

// Opens the stream as open_owned_stream does and reads it with read_owned_stream.
base::Result<generation::NativeEventReceiver, OwnedStreamError> start_owned_stream(
    const LiveState& live, sdk::GenerateRequest request, std::uint64_t request_id, AdmissionPermit permit,
    std::shared_ptr<OwnedStreamFailure> failure = nullptr);

// A delegated request's whole generation, started as one blocking-pool job over the model's
// stateless context. The job holds the permit until the delegated call returns, also when its
// caller stopped waiting for it (a deadline, a timeout, a client gone): the call is not
// interrupted, its result is dropped.
std::future<sdk::SessionResult<sdk::GenerateResponse>> submit_delegated_generate(const LiveState& live,
                                                                                 sdk::GenerateRequest request,
                                                                                 std::uint64_t request_id,
                                                                                 AdmissionPermit permit);

// submit_delegated_generate, waited for at most `limit` (none: no limit): the response, or 504
// (generation_deadline_response, no events observed) when the limit passes first, 500 when the
// job threw, the session error's reply when the engine refused the request.
base::Result<sdk::GenerateResponse, ErrorReply> run_delegated_generate(
    const LiveState& live, sdk::GenerateRequest request, std::uint64_t request_id, AdmissionPermit permit,
    std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace zo::server::state
