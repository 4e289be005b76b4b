#include "server/native/route_support.h"

#include <fmt/core.h>

#include <utility>

#include "http/json_extract.h"
#include "server/native/generate_body.h"
#include "server/state/session_errors.h"

namespace zo::server::native {

base::Result<state::LiveState, state::ErrorReply> select_model(const state::AppState& state,
                                                               const std::optional<std::string>& model_id) {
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

state::ErrorReply map_generation_service_error(const generation::GenerationServiceError& error) {
  using Kind = generation::GenerationServiceError::Kind;
  switch (error.kind) {
    case Kind::Engine:
      if (error.engine) return state::map_session_error(*error.engine);
      break;
    case Kind::Saturated: return state::service_saturated_response();
    case Kind::Unavailable: break;
    case Kind::ClientGone: return state::client_gone_response();
    case Kind::DeadlineExceeded:
      return state::generation_deadline_response(error.request_id, error.observed_event_count);
  }
  return state::service_unavailable_response();
}

base::Result<std::shared_ptr<generation::NativeGenerationService>, state::ErrorReply> service_for(
    const state::LiveState& live, const http::Request& req) {
  if (!live.service) return base::err(state::not_implemented_response(req.method, req.path));
  return live.service;
}

generation::AdmissionLeases leases_of(state::AdmissionPermit permit) { return std::move(permit.leases); }

base::Result<RoutedGenerateRequest, http::Response> route_generate_request(const NativeRouteContext& ctx,
                                                                          http::Request& req) {
  auto body = http::json_body<GenerateHttpRequest>(req);
  if (!body.ok()) return base::err(std::move(body).error());
  auto live = select_model(ctx.state, body->model);
  if (!live.ok()) return base::err(live.error().to_http());
  if (auto video = reject_video_inputs(body->multimodal_inputs, *live); !video.ok()) {
    return base::err(video.error().to_http());
  }
  auto service = service_for(*live, req);
  if (!service.ok()) return base::err(service.error().to_http());
  sdk::GenerateRequest request = build_generate_request(*live->model_id, std::move(body).value());
  return RoutedGenerateRequest{std::move(live).value(), std::move(service).value(), std::move(request)};
}

}  // namespace zo::server::native
