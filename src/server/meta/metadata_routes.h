// The read-only routes that say what this server is and what its models can do:
//   GET /health, /healthz  liveness with the default model's runtime report (503 while any
//                          model's generation worker is down)
//   GET /v1/runtime        service, default model, KV geometry and runtime report
//   GET /v1/discovery      the discovery document "zo.engine.discovery.v1" (503 as /health)
//   GET /v1/models         the OpenAI model list with capability and modality flags
// /health and /v1/discovery write generic objects (keys in byte order at every depth);
// /v1/runtime and /v1/models write their records field by field.
#pragma once

#include <string_view>

#include "http/message.h"
#include "server/state/app_state.h"

namespace zo::server::meta {

http::Response health(const state::AppState& state);
http::Response runtime_info(const state::AppState& state);
http::Response discovery_info(const state::AppState& state);
http::Response models(const state::AppState& state);

}  // namespace zo::server::meta
