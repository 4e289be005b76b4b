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
#include "sdk/delegated_stream_state.h"
#include "sdk/stateless_context.h"
#include "server/native/generate_body.h"
#include "server/native/handlers.h"
#include "server/native/sse_stream.h"
#include "server/state/blocking_task.h"
#include "server/state/session_errors.h"

namespace zo::server::native {

namespace {

constexpr const char* kStreamRouteLogTarget = "zo_engine_server::generation::streaming";

// The event's name and its compact JSON data.
struct NamedEvent {
  std::string_view name;
  base::json::Value data;
};
NamedEvent name_event(const sdk::GenerateStreamEvent& event) {
  if (const auto* r = std::get_if<sdk::GenerateStreamRequestEvent>(&event)) return {"request", sdk::to_json(*r)};
  if (const auto* s = std::get_if<sdk::GenerateStreamStepEvent>(&event)) return {"step", sdk::to_json(*s)};
  return {"response", sdk::to_json(std::get<sdk::GenerateResponse>(event))};
}

// The next item of a stream's source: an event, the error that ends it, or none at its end.
using NextStreamItem = std::function<std::optional<generation::StreamItem>()>;

std::optional<generation::StreamItem> as_item(sdk::SessionResult<std::optional<sdk::GenerateStreamEvent>> next) {
  if (!next.ok()) return generation::StreamItem{std::move(next).error()};
  if (!next.value()) return std::nullopt;
  return generation::StreamItem{std::move(*std::move(next).value())};
}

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
    std::string chunk;
    std::string_view name = "event";
    try {
      NamedEvent named = name_event(event);
      name = named.name;
      chunk = http::sse_event(named.name, base::json::write(named.data));
    } catch (const std::exception& e) {
      send_stream_error(tx, stream_engine_error("failed to serialize " + std::string(name) + " event: " + e.what()));
      return;
    }
    if (!tx.send(std::move(chunk))) return;
  }
}

// A stream that does not run on the model's worker: a delegated backend's stream over the
// model's stateless context, or a request in a session of its own. It holds the request's
// admission until the producer loop is done with it.
struct OwnedStreamSource {
  std::shared_ptr<const sdk::StatelessGenerateContext> context;
  std::optional<sdk::EngineSession> session;  // the single-use session, when there is one
  sdk::GenerateStreamState state;
  state::AdmissionPermit permit;

  std::optional<generation::StreamItem> next() {
    if (session) return as_item(session->next_stream_event(state));
    if (auto* llama = std::get_if<sdk::LlamaCppGenerateStreamState>(&state)) {
      return as_item(sdk::next_llama_cpp_stream_event(*llama, context->config.selected_backend));
    }
    if (auto* mlx_lm = std::get_if<sdk::MlxLmGenerateStreamState>(&state)) {
      return as_item(sdk::next_mlx_lm_stream_event(*mlx_lm));
    }
    return generation::StreamItem{sdk::EngineSessionError::native_stateless_stream(context->config.selected_backend)};
  }
};

// Opens the stream of a model that its worker does not stream for, on the blocking pool. A
// delegated backend opens its stream over the stateless context; a context that runs natively
// builds a session of its own for this request. The permit is let go at once when that fails.
base::Result<std::shared_ptr<OwnedStreamSource>, state::ErrorReply> open_owned_stream(const state::LiveState& live,
                                                                                      sdk::GenerateRequest request,
                                                                                      std::uint64_t request_id,
                                                                                      state::AdmissionPermit permit) {
  std::shared_ptr<const sdk::StatelessGenerateContext> context = stateless_context_of(live);
  using Opened = base::Result<std::shared_ptr<OwnedStreamSource>, state::ErrorReply>;
  return state::run_blocking_task<std::shared_ptr<OwnedStreamSource>>(
      [context, request = std::move(request), request_id, permit = std::move(permit)]() mutable -> Opened {
        state::AdmissionPermit held = std::move(permit);
        std::optional<sdk::EngineSession> session;
        sdk::SessionResult<sdk::GenerateStreamState> opened = base::err(sdk::EngineSessionError{});
        if (context->config.selected_backend == sdk::SelectedBackend::Mlx) {
          auto built = context->build_stateful_session();
          if (!built.ok()) return base::err(state::map_session_error(built.error()));
          session.emplace(std::move(built).value());
          opened = session->stream_generate_state_with_request_id(request_id, std::move(request));
        } else {
          opened = context->stream_state_with_request_id(request_id, std::move(request));
        }
        if (!opened.ok()) return base::err(state::map_session_error(opened.error()));
        return std::make_shared<OwnedStreamSource>(
            OwnedStreamSource{context, std::move(session), std::move(opened).value(), std::move(held)});
      });
}

}  // namespace

http::Response generate_stream(const NativeRouteContext& ctx, http::Request& req) {
  auto routed = route_generate_request(ctx, req, /*worker_only=*/false);
  if (!routed.ok()) return std::move(routed).error();

  // Admission, then a request id, then the stream's start on its source.
  auto permit = ctx.state.try_admit(routed->live);
  if (!permit.ok()) return state::admission_error_response(permit.error()).to_http();
  const std::uint64_t request_id = ctx.state.next_request_id();
  http::Stream channel = http::make_stream(kEventChannelCapacity);
  if (runs_delegated(routed->live)) {
    auto source = open_owned_stream(routed->live, std::move(routed->request), request_id, std::move(permit).value());
    if (!source.ok()) return source.error().to_http();
    spawn_stream_task(std::move(channel.sender), nullptr,
                      [source = std::move(source).value()](http::StreamSender& tx, const std::atomic<bool>& gone) {
                        drive_generate_stream_state(tx, gone, [&source] { return source->next(); });
                      });
  } else {
    auto started =
        routed->service->start_stream(std::move(routed->request), leases_of(std::move(permit).value()), request_id);
    if (!started.ok()) return map_generation_service_error(started.error()).to_http();
    auto rx = std::make_shared<generation::NativeEventReceiver>(std::move(started).value());
    std::shared_ptr<std::atomic<bool>> receiver_dropped = rx->receiver_dropped_flag();
    spawn_stream_task(std::move(channel.sender), std::move(receiver_dropped),
                      [rx = std::move(rx)](http::StreamSender& tx, const std::atomic<bool>& gone) {
                        drive_generate_stream_state(tx, gone, [&rx] { return rx->recv(); });
                      });
  }
  return build_keep_alive_stream(std::move(channel.receiver), stream_limits(ctx.state.limits()));
}

}  // namespace zo::server::native
