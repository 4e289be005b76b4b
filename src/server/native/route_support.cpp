/*
 * Carries a generation request from raw HTTP to a routed, ready-to-run form, or to the reply that
 * refuses it. route_generate_request chains the steps, and the first failure ends the chain, so
 * later steps can rely on the model snapshot chosen earlier.
 */
#include "server/native/route_support.h"

#include <fmt/core.h>

#include <utility>

#include "base/text.h"
#include "core/engine/multimodal_inputs_json.h"
#include "http/json_extract.h"
#include "server/meta/capabilities.h"
#include "server/native/generate_body.h"
#include "server/state/session_errors.h"

namespace zo::server::native {

base::Result<state::LiveState, state::ErrorReply> select_model(const state::AppState& state,
                                                               const std::optional<std::string>& model_id) {
  // Stays empty only when no id was given; an empty string is still looked up as a name. The view
  // borrows from model_id.
  std::optional<std::string_view> wanted;
  if (model_id) wanted = *model_id;
  if (auto live = state.snapshot_for_model(wanted)) return std::move(*live);
  std::string loaded;
  for (const std::string& id : state.model_ids()) {
    if (!loaded.empty()) loaded += ", ";
    loaded += id;
  }
  return base::err(state::error_response(
      400, "model_not_found",
      fmt::format("requested model_id {} is not loaded; loaded models: {}", model_id.value_or(""), loaded)));
}

base::Result<std::shared_ptr<generation::NativeGenerationService>, state::ErrorReply> service_for(
    const state::LiveState& live, const http::Request& req) {
  // A snapshot without a worker (one assembled outside the model load) is refused rather than
  // dereferenced by the route.
  if (!live.service) return base::err(state::not_implemented_response(req.method, req.path));
  return live.service;
}

// A member of a by-value parameter is not moved implicitly on return, hence the explicit move.
generation::AdmissionLeases leases_of(state::AdmissionPermit permit) { return std::move(permit.leases); }

base::Result<RoutedGenerateRequest, http::Response> route_generate_request(const NativeRouteContext& ctx,
                                                                           http::Request& req, bool worker_only) {
  const auto to_http = [](const auto& e) { return e.to_http(); };
  ZO_TRY(GenerateHttpRequest body, http::json_body<GenerateHttpRequest>(req));
  ZO_TRY_WITH(auto live, select_model(ctx.state, body.model), to_http);
  // Needs the selected model, and runs before the worker check, so a video refusal wins over a
  // 501.
  ZO_RETURN_IF_ERROR_WITH(reject_video_inputs(body.multimodal_inputs, live), to_http);
  std::shared_ptr<generation::NativeGenerationService> service;
  // A delegated model with worker_only false skips this, leaving service null even if live holds a
  // worker.
  if (worker_only || !meta::is_delegated(live)) {
    ZO_TRY_WITH(service, service_for(live, req), to_http);
  }
  // Empties body, so checks that read it must come earlier; live is still read here and moved only
  // afterwards.
  sdk::GenerateRequest request = build_generate_request(*live.model_id, std::move(body));
  return RoutedGenerateRequest{std::move(live), std::move(service), std::move(request)};
}

}  // namespace zo::server::native
