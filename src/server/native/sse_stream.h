// The server-sent-event transport of the streaming routes: the bounded event channel a route
// produces into, the keep-alive response over it, the optional idle and maximum-duration
// limits, the producer task with its disconnect watch, and error events.
//
// A route produces framed SSE chunks (http::sse_event) into a channel of 128 and returns
// build_keep_alive_stream over its receiver. With a stream limit configured, a relay thread
// sits between the route's channel and the response: it forwards events and ends the stream
// with an error event when no event came within the idle timeout or the maximum duration
// passed. Without limits the response reads the route's channel directly.
//
//   auto [tx, rx] = http::make_stream(kEventChannelCapacity);
//   spawn_stream_task(std::move(tx), nullptr, [](http::StreamSender& tx, const std::atomic<bool>& gone) {
//     while (!gone.load(std::memory_order_relaxed)) { ... if (!tx.send(event)) return; }
//   });
//   return build_keep_alive_stream(std::move(rx), stream_limits(state.limits()));
//
// An error ends a stream: one "error" event with the JSON error envelope, then an unnamed
// event whose data is "[DONE]". A stream that ends normally gets no "[DONE]".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/stream.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::native {

inline constexpr std::size_t kEventChannelCapacity = 128;
// How long the relay waits for room in the response's channel (and for its error events).
inline constexpr std::chrono::milliseconds kRelaySendTimeout{30000};
// Sent when an error envelope cannot be serialised.
inline constexpr std::string_view kStreamErrorFallbackBody =
    R"({"error":{"type":"server_error","code":"engine_error","param":null,"message":"failed to serialize stream error"}})";

struct StreamLimits {
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> max_duration;
};
// The server's stream limits; a zero duration counts as absent.
StreamLimits stream_limits(const state::ServerLimits& limits);

// type "server_error", code "engine_error", no param.
state::ErrorResponse stream_engine_error(std::string message);

// The "error" event and the "[DONE]" event, framed.
std::string stream_error_event(const state::ErrorResponse& error);
inline constexpr std::string_view kDoneData = "[DONE]";

// Sends the error event, then "[DONE]", each with a blocking send. For producer threads; the
// streams are driven by threads, not by tasks of an asynchronous runtime, so there is no
// awaiting variant. Send failures (client gone) are ignored.
void send_stream_error(http::StreamSender& tx, const state::ErrorResponse& error);
// The same with both sends together bounded by `budget`.
void send_stream_error_within(http::StreamSender& tx, const state::ErrorResponse& error,
                              std::chrono::milliseconds budget);

// The 200 text/event-stream response over `rx` with a ": keep-alive" comment after 5 s
// without events. With a limit, spawns the relay (a thread per stream) that enforces it.
http::Response build_keep_alive_stream(std::shared_ptr<http::StreamReceiver> rx, StreamLimits limits);

// A producer loop: runs until the stream ends, sending into `tx`, and stops when
// `client_disconnected` is raised or a send fails.
using ProducerLoop = std::function<void(http::StreamSender& tx, const std::atomic<bool>& client_disconnected)>;

// Starts the stream's disconnect watch and runs `loop` on the blocking pool. When the route's
// receiver goes (client gone, relay ended), the client-disconnected flag is raised and so is
// `receiver_dropped` (release store) when given, which makes a native worker cancel the
// request. A loop that throws is logged ("generate stream task failed") and ends the stream
// with the error event "generate stream task failed: {what}".
void spawn_stream_task(http::StreamSender tx, std::shared_ptr<std::atomic<bool>> receiver_dropped, ProducerLoop loop);

// As spawn_stream_task for the chat streams of delegated backends: the failure is logged as
// "SSE stream task failed" with the label, and its event says "{label} task failed: {what}".
void spawn_sse_blocking_stream_task(std::string label, http::StreamSender tx, ProducerLoop loop);

}  // namespace zo::server::native
