#include <chrono>
#include <utility>

#include "base/json.h"
#include "http/json_extract.h"
#include "server/native/generate_body.h"
#include "server/native/handlers.h"

namespace zo::server::native {

base::Result<sdk::GenerateResponse, state::ErrorReply> run_stateless_generate_request(
    const NativeRouteContext& ctx, const state::LiveState& live, sdk::GenerateRequest request,
    std::shared_ptr<const std::atomic<bool>> client_gone) {
  ZO_TRY_WITH(state::AdmissionPermit permit, ctx.state.try_admit(live), state::admission_error_response);
  const std::uint64_t request_id = ctx.state.next_request_id();
  const std::shared_ptr<generation::NativeGenerationService>& service = live.service;
  if (!service) {
    return base::err(state::error_response(
        501, "not_implemented", "model " + *live.model_id + " cannot be served by this build of zo-engine-server"));
  }
  std::optional<std::chrono::steady_clock::duration> deadline;
  if (const auto& limit = ctx.state.limits().generate_max_duration; limit && limit->count() > 0) deadline = *limit;
  ZO_TRY_WITH(
      auto response,
      service->generate(std::move(request), leases_of(std::move(permit)), request_id, deadline, std::move(client_gone)),
      map_generation_service_error);
  return response;
}

http::Response generate(const NativeRouteContext& ctx, http::Request& req) {
  auto routed = route_generate_request(ctx, req);
  if (!routed.ok()) return std::move(routed).error();
  auto response = run_stateless_generate_request(ctx, routed->live, std::move(routed->request), req.disconnected);
  if (!response.ok()) return response.error().to_http();
  return http::Response::json(200, base::json::write(sdk::to_json(*response)));
}

}  // namespace zo::server::native
