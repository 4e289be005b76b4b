// What every native route handler shares: the handlers' context, model selection over the
// server state, and the error replies of the generation service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/message.h"
#include "sdk/generate.h"
#include "server/generation/service.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"
#include "server/state/session_errors.h"

namespace zo::server::native {

// The state the native handlers run against. Copies share everything.
struct NativeRouteContext {
  state::AppState state;
};

// The named (or default) live model; else 400 "model_not_found" "requested model_id {} is not
// loaded; loaded models: {}" (the requested id, empty when none; the loaded ids joined by ", ").
base::Result<state::LiveState, state::ErrorReply> select_model(const state::AppState& state,
                                                               const std::optional<std::string>& model_id);

// The error replies of the generation service (server/state/session_errors.h).
using state::map_generation_service_error;

// The model's worker, or 501 "not_implemented" naming the request when this build cannot
// serve the model.
base::Result<std::shared_ptr<generation::NativeGenerationService>, state::ErrorReply> service_for(
    const state::LiveState& live, const http::Request& req);

// A generation route's request after the checks every such route makes first, in order: the
// JSON body, the routed model, its video inputs and its worker. With `worker_only` false a
// delegated model needs no worker (`service` may then be null).
struct RoutedGenerateRequest {
  state::LiveState live;
  std::shared_ptr<generation::NativeGenerationService> service;
  sdk::GenerateRequest request;  // built for the routed model
};
base::Result<RoutedGenerateRequest, http::Response> route_generate_request(const NativeRouteContext& ctx,
                                                                           http::Request& req, bool worker_only);

// An admission permit as the leases a worker command carries.
generation::AdmissionLeases leases_of(state::AdmissionPermit permit);

}  // namespace zo::server::native
