/*
 * Builds the server's router at startup: a fixed table lists each method and path, the lookup
 * functions pair every row with a handler, and the middleware layers are then wrapped around the
 * whole set. Paths are compared as route patterns while building, not per request, so the string
 * in the table and the one in a lookup must match exactly. A row is looked up among the built
 * handlers first and among the native ones only when that finds nothing. Layers added later run
 * earlier, so the order of the layer calls at the end decides what each layer sees.
 */
#include "server/routes/router.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/extract.h"
#include "server/anthropic/messages_route.h"
#include "server/lifecycle/model_load.h"
#include "server/lifecycle/unload.h"
#include "server/llama_server/utility_routes.h"
#include "server/meta/metadata_routes.h"
#include "server/metrics/prometheus.h"
#include "server/middleware/auth.h"
#include "server/middleware/host_check.h"
#include "server/middleware/rate_limit.h"
#include "server/native/handlers.h"
#include "server/ollama/routes.h"
#include "server/openai_routes/audio.h"
#include "server/openai_routes/embedding_records.h"
#include "server/openai_routes/handlers.h"
#include "server/routes/request_layers.h"

namespace zo::server::routes {
namespace {

// The Ollama-style routes.
std::optional<http::Handler> ollama_handler(const state::AppState& state, std::string_view method,
                                            std::string_view path) {
  if (method == "POST" && path == "/api/chat") {
    // The handler keeps its own copy of `state`, since it runs long after this lookup has returned
    // and, behind the timeout layer, may still be running after its request was answered 408.
    return [state](http::Request& req) { return ollama::ollama_chat(state, req); };
  }
  if (method == "POST" && path == "/api/generate") {
    return [state](http::Request& req) { return ollama::ollama_generate(state, req); };
  }
  if (method == "POST" && path == "/api/show") {
    return [state](http::Request& req) { return ollama::ollama_show(state, req); };
  }
  if (method == "GET" && path == "/api/tags") return [state](http::Request&) { return ollama::ollama_tags(state); };
  if (method == "GET" && path == "/api/ps") return [state](http::Request&) { return ollama::ollama_ps(state); };
  if (method == "GET" && path == "/api/version") return [](http::Request&) { return ollama::ollama_version(); };
  // No match is not an error: the empty result lets `built_handler` go on to the next group.
  return std::nullopt;
}

// The llama-server-style utility routes.
std::optional<http::Handler> llama_server_handler(const state::AppState& state, std::string_view method,
                                                  std::string_view path) {
  if (method == "GET" && path == "/props") return [state](http::Request&) { return llama_server::props(state); };
  if (method == "GET" && path == "/slots") return [state](http::Request&) { return llama_server::slots(state); };
  // From here on the method is known to be POST, so the tests below compare the path alone.
  // Another GET route has to go above this line or it would never match.
  if (method != "POST") return std::nullopt;
  // Both spellings share one handler, but each needs its own row in `route_table`; a spelling
  // accepted only here would never be registered.
  if (path == "/tokenize" || path == "/v1/tokenize") {
    return [state](http::Request& req) { return llama_server::tokenize(state, req); };
  }
  if (path == "/detokenize" || path == "/v1/detokenize") {
    return [state](http::Request& req) { return llama_server::detokenize(state, req); };
  }
  if (path == "/apply-template" || path == "/v1/apply-template") {
    return [state](http::Request& req) { return llama_server::apply_template(state, req); };
  }
  return std::nullopt;
}

// The handler of a route built in this tree, or none.
std::optional<http::Handler> built_handler(const state::AppState& state, std::string_view method,
                                           std::string_view path) {
  if (method == "GET" && (path == "/health" || path == "/healthz")) {
    return [state](http::Request&) { return meta::health(state); };
  }
  if (method == "GET" && path == "/metrics") {
    return [state](http::Request&) { return metrics::prometheus_metrics(state); };
  }
  if (method == "POST" && path == "/v1/model/load") {
    return [state](http::Request& req) { return lifecycle::load_model(state, req); };
  }
  if (method == "POST" && path == "/v1/model/unload") {
    return [state](http::Request& req) { return lifecycle::unload_model(state, req); };
  }
  if (method == "GET" && path == "/v1/runtime") return [state](http::Request&) { return meta::runtime_info(state); };
  if (method == "GET" && path == "/v1/discovery") {
    return [state](http::Request&) { return meta::discovery_info(state); };
  }
  if (method == "GET" && path == "/v1/models") return [state](http::Request&) { return meta::models(state); };
  if (method == "POST" && (path == "/v1/chat/completions" || path == "/chat/completions")) {
    return [state](http::Request& req) { return openai_routes::openai_chat_completions(state, req); };
  }
  if (method == "POST" && path == "/v1/responses") {
    return [state](http::Request& req) { return openai_routes::openai_responses(state, req); };
  }
  if (method == "POST" && path == "/v1/embeddings") {
    return [state](http::Request& req) { return openai_routes::openai_embeddings(state, req); };
  }
  if (method == "POST" && path == "/v1/embedding_records") {
    return [state](http::Request& req) { return openai_routes::embedding_records(state, req); };
  }
  if (method == "POST" && path == "/v1/audio/transcriptions") {
    return [state](http::Request& req) { return openai_routes::audio_transcriptions(state, req); };
  }
  if (method == "POST" && path == "/v1/audio/translations") {
    return [state](http::Request& req) { return openai_routes::audio_translations(state, req); };
  }
  if (method == "POST" && path == "/v1/completions") {
    return [state](http::Request& req) { return openai_routes::openai_completions(state, req); };
  }
  // The groups have no method and path pair in common, so their order does not affect the result.
  // A pair added to two of them would go to whichever is asked first.
  if (auto handler = ollama_handler(state, method, path)) return handler;
  if (auto handler = llama_server_handler(state, method, path)) return handler;
  if (method == "POST" && path == "/v1/messages") {
    return [state](http::Request& req) { return anthropic::anthropic_messages(state, req); };
  }
  // Six rows of the table end here, `/v1/step`, `/v1/generate`, `/v1/generate/stream` and the
  // three under `/v1/requests`; the empty result sends them to the native lookup.
  return std::nullopt;
}

}  // namespace

// The one list of what gets registered: a handler without a row is unreachable, and a row without
// a handler stops the build. The static is initialised once, on first use, and the reference stays
// valid for the rest of the program.
const std::vector<RouteSpec>& route_table() {
  static const std::vector<RouteSpec> kRoutes = {
      {"GET", "/health"},
      {"GET", "/healthz"},
      {"GET", "/v1/discovery"},
      {"GET", "/metrics"},
      {"GET", "/v1/runtime"},
      {"GET", "/v1/models"},
      {"GET", "/api/tags"},
      {"POST", "/api/show"},
      {"GET", "/api/ps"},
      {"GET", "/api/version"},
      {"POST", "/api/chat"},
      {"POST", "/api/generate"},
      {"GET", "/props"},
      {"GET", "/slots"},
      {"POST", "/tokenize"},
      {"POST", "/v1/tokenize"},
      {"POST", "/detokenize"},
      {"POST", "/v1/detokenize"},
      {"POST", "/apply-template"},
      {"POST", "/v1/apply-template"},
      {"POST", "/v1/model/load"},
      {"POST", "/v1/model/unload"},
      {"POST", "/v1/embeddings"},
      {"POST", "/v1/audio/transcriptions"},
      {"POST", "/v1/audio/translations"},
      {"POST", "/v1/embedding_records"},
      {"POST", "/v1/messages"},
      {"POST", "/v1/completions"},
      {"POST", "/v1/responses"},
      {"POST", "/v1/chat/completions"},
      {"POST", "/chat/completions"},
      {"POST", "/v1/step"},
      {"POST", "/v1/requests"},
      {"GET", "/v1/requests/:request_id"},
      {"POST", "/v1/requests/:request_id/cancel"},
      {"POST", "/v1/generate/stream"},
      {"POST", "/v1/generate"},
  };
  return kRoutes;
}

std::shared_ptr<const http::Router> build_router_with_rate_limit(const state::AppState& state, bool apply_rate_limit,
                                                                 std::optional<std::string> loopback_bind_host) {
  auto router = std::make_shared<http::Router>();
  native::NativeRouteContext native_ctx{state};
  for (const RouteSpec& route : route_table()) {
    // For example, GET `/v1/requests/:request_id` is looked up with its placeholder as literal
    // text, matches nothing here and falls through to the native handlers.
    std::optional<http::Handler> handler = built_handler(state, route.method, route.path);
    if (!handler) {
      // The request extractors of the native routes refuse in plain text.
      if (auto native = native::native_route_handler(route.method, route.path, native_ctx))
        handler = std::move(*native);
    }
    // Every route of the table has its handler; a row without one is a fault of this file.
    if (!handler) {
      // Throwing abandons the whole build, so a server never starts with part of its table.
      throw std::logic_error("route without a handler: " + std::string(route.method) + " " + std::string(route.path));
    }
    router->route(std::string(route.method), route.path, std::move(*handler));
  }
  const state::ServerLimits& limits = state.limits();
  // Needs both the caller's flag and a configured limit; with either absent no limiter is created.
  if (apply_rate_limit && limits.rate_limit) {
    std::optional<std::string> key;
    // Without an API key the limiter receives an empty optional rather than an empty string.
    if (state.api_key()) key = **state.api_key();
    auto limiter = std::make_shared<middleware::ClientRateLimiter>(limits.rate_limit->first, limits.rate_limit->second,
                                                                   std::move(key));
    router->layer(middleware::rate_limit_middleware(std::move(limiter)));
  }
  // Wraps the limiter, so a request refused here does not reach it.
  if (state.api_key()) router->layer(middleware::auth_middleware(**state.api_key()));
  if (limits.request_timeout) {
    // Authentication and rate limiting lie inside this layer and so count towards the timeout,
    // normally on a pool thread. The request is moved away in here, so a layer added further out
    // must not read it once `next` has returned.
    router->layer(timeout_middleware(std::chrono::duration_cast<std::chrono::milliseconds>(*limits.request_timeout)));
  }
  // Has to be added after the timeout layer to count its 408 answers as 4xx. The in-flight gauge
  // follows the response, so it can drop while abandoned work is still running.
  router->layer(metrics_middleware(state.metrics()));
  // The limit is clamped before the cast because `size_t` may be narrower than 64 bits: with 32
  // bits, 4294967297 would wrap to a limit of 1 byte, and instead becomes 4294967295.
  router->layer(middleware::body_limit_layer(
      static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_request_body_bytes, SIZE_MAX))));
  // Outside the table's stack: a web page of another site can make a browser send requests here
  // (cross-site posts, and DNS rebinding against a loopback server); these two refuse them
  // before any other layer runs (middleware/host_check.h gives the attacks they stop).
  router->layer(middleware::foreign_origin_layer());
  // Added last, so when a loopback host is given this check runs before all the others.
  if (loopback_bind_host) router->layer(middleware::loopback_host_layer(std::move(*loopback_bind_host)));
  // Returned as a pointer to const, so routes and layers are settled once the build is done.
  return router;
}

}  // namespace zo::server::routes
