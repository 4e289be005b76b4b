// The route table of zo-engine-server and its middleware stack.
//
// Layers, outermost first: the Host check (a serving router bound to loopback only), the
// Origin check of state-changing requests, body limit, metrics, request timeout (when
// configured), bearer authentication (when an API key is set), per-client rate limit (serving
// router only, when configured). Every route, the 404 fallback (empty body) and the 405
// answers (with "Allow") pass the whole stack. The native routes' request extractors (415, 400,
// 422, 413) answer in plain text. A GET route also answers HEAD. Every
// route of the table has its handler (a model without a generation service answers its
// generation routes with 501 "not_implemented" from the handler itself).
//
//   auto serving = build_router_with_rate_limit(state, /*apply_rate_limit=*/true);
//   auto warmup  = build_router_with_rate_limit(state, /*apply_rate_limit=*/false);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "server/state/app_state.h"

namespace zo::server::routes {

struct RouteSpec {
  std::string_view method;
  std::string_view path;
};

// The 38 routes in registration order.
const std::vector<RouteSpec>& route_table();

// `loopback_bind_host`: the bind host of a server bound to a loopback address; requests must
// then name a loopback host (middleware/host_check.h).
std::shared_ptr<const http::Router> build_router_with_rate_limit(
    const state::AppState& state, bool apply_rate_limit, std::optional<std::string> loopback_bind_host = std::nullopt);

}  // namespace zo::server::routes
