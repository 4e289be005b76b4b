#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/log.h"
#include "http/json_extract.h"
#include "http/sse.h"
#include "server/meta/capabilities.h"
#include "server/native/generate_body.h"
#include "server/native/handlers.h"
#include "server/native/sse_stream.h"
#include "server/state/owned_stream.h"
#include "server/state/session_errors.h"

namespace zo::server::native {

namespace {

constexpr const char* kStreamRouteLogTarget = "zo_engine_server::generation::streaming";

// The event's name by its kind, and its payload as JSON.
std::string_view event_name(const sdk::GenerateStreamEvent& event) {
  if (std::holds_alternative<sdk::GenerateStreamRequestEvent>(event)) return "request";
  if (std::holds_alternative<sdk::GenerateStreamStepEvent>(event)) return "step";
  return "response";
}
base::json::Value event_payload(const sdk::GenerateStreamEvent& event) {
  if (const auto* r = std::get_if<sdk::GenerateStreamRequestEvent>(&event)) return sdk::to_json(*r);
  if (const auto* s = std::get_if<sdk::GenerateStreamStepEvent>(&event)) return sdk::to_json(*s);
  return sdk::to_json(std::get<sdk::GenerateResponse>(event));
}

// The next item of a stream's source: an event, the error that ends it, or none at its end.
using NextStreamItem = std::function<std::optional<generation::StreamItem>()>;

// The producer loop of the route: source events become SSE events until the source ends, an
// error was sent, or the client is gone.
void drive_generate_stream_state(http::StreamSender& tx, const std::atomic<bool>& client_disconnected,
                                 const NextStreamItem& next) {
  while (true) {
    if (client_disconnected.load(std::memory_order_relaxed)) {
      ZO_DEBUG(kStreamRouteLogTarget, "stream cancelled: client disconnected");
      return;
    }
    std::optional<generation::StreamItem> item = next();
    if (!item) return;
    if (const auto* error = std::get_if<sdk::EngineSessionError>(&*item)) {
      send_stream_error(tx, state::map_session_error(*error).body);
      return;
    }
    const auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    const std::string_view name = event_name(event);
    std::string chunk;
    try {
      chunk = http::sse_event(name, base::json::write(event_payload(event)));
    } catch (const std::exception& e) {
      send_stream_error(tx, stream_engine_error("failed to serialize " + std::string(name) + " event: " + e.what()));
      return;
    }
    if (!tx.send(std::move(chunk))) return;
  }
}

}  // namespace

namespace {

// Where a generate stream's events come from: the native worker's event receiver, or the
// owned stream of a delegated backend (read over the model's stateless context, or over a
// session of its own for a context that runs natively). The two delegated forms are one
// source: state::OwnedStreamSource opens whichever the model's context needs and yields the
// same items, so the route has nothing to tell apart.
struct StreamStateSource {
  std::shared_ptr<generation::NativeEventReceiver> native;
  std::shared_ptr<state::OwnedStreamSource> owned;
};

// Admission, then a request id, then the stream's start on its source; an error reply when one
// of them refuses.
base::Result<StreamStateSource, http::Response> build_stream_state(const NativeRouteContext& ctx,
                                                                   RoutedGenerateRequest& routed) {
  auto admitted = ctx.state.admit_request(routed.live);
  if (!admitted.ok()) return base::err(state::admission_error_response(admitted.error()).to_http());
  const std::uint64_t request_id = admitted->request_id;
  StreamStateSource source;
  if (meta::is_delegated(routed.live)) {
    auto owned =
        state::open_owned_stream(routed.live, std::move(routed.request), request_id, std::move(admitted->permit));
    if (!owned.ok()) return base::err(state::owned_stream_error_reply(owned.error()).to_http());
    source.owned = std::move(owned).value();
    return source;
  }
  auto started =
      routed.service->start_stream(std::move(routed.request), leases_of(std::move(admitted->permit)), request_id);
  if (!started.ok()) return base::err(map_generation_service_error(started.error()).to_http());
  source.native = std::make_shared<generation::NativeEventReceiver>(std::move(started).value());
  return source;
}

}  // namespace

http::Response generate_stream(const NativeRouteContext& ctx, http::Request& req) {
  auto routed = route_generate_request(ctx, req, /*worker_only=*/false);
  if (!routed.ok()) return std::move(routed).error();
  auto source = build_stream_state(ctx, *routed);
  if (!source.ok()) return std::move(source).error();
  http::Stream channel = http::make_stream(kEventChannelCapacity);
  if (source->owned) {
    spawn_stream_task(std::move(channel.sender), nullptr,
                      [owned = std::move(source->owned)](http::StreamSender& tx, const std::atomic<bool>& gone) {
                        drive_generate_stream_state(tx, gone, [&owned] { return owned->next(); });
                      });
  } else {
    std::shared_ptr<std::atomic<bool>> receiver_dropped = source->native->receiver_dropped_flag();
    spawn_stream_task(std::move(channel.sender), std::move(receiver_dropped),
                      [rx = std::move(source->native)](http::StreamSender& tx, const std::atomic<bool>& gone) {
                        drive_generate_stream_state(tx, gone, [&rx] { return rx->recv(); });
                      });
  }
  return build_keep_alive_stream(std::move(channel.receiver), stream_limits(ctx.state.limits()));
}

}  // namespace zo::server::native
