// The route table of zo-engine-server and its middleware stack.
//
// Layers, outermost first: body limit, metrics, request timeout (when configured), bearer
// authentication (when an API key is set), per-client rate limit (serving router only, when
// configured). Every route, the 404 fallback and the 405 answers pass the whole stack.
// The health, runtime, discovery, models, chat-completions and completions routes are served;
// routes whose handler is not part of this build answer 501 "not_implemented" (JSON error
// envelope) once past authentication.
//
//   auto serving = build_router_with_rate_limit(state, /*apply_rate_limit=*/true);
//   auto warmup  = build_router_with_rate_limit(state, /*apply_rate_limit=*/false);
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "server/state/app_state.h"

namespace zo::server::routes {

struct RouteSpec {
  std::string_view method;
  std::string_view path;
};

// The 37 routes in registration order.
const std::vector<RouteSpec>& route_table();

std::shared_ptr<const http::Router> build_router_with_rate_limit(const state::AppState& state,
                                                                 bool apply_rate_limit);

}  // namespace zo::server::routes
