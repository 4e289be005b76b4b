#include <chrono>
#include <utility>

#include "base/json.h"
#include "http/json_extract.h"
#include "server/meta/capabilities.h"
#include "server/native/generate_body.h"
#include "server/native/handlers.h"
#include "server/state/owned_stream.h"
#include "server/state/session_errors.h"

namespace zo::server::native {

namespace {

// The server's generation deadline; none when it is unset or zero.
std::optional<std::chrono::steady_clock::duration> generation_deadline(const NativeRouteContext& ctx) {
  if (const auto& limit = ctx.state.limits().generate_max_duration; limit && limit->count() > 0) return *limit;
  return std::nullopt;
}

}  // namespace

base::Result<sdk::GenerateResponse, state::ErrorReply> run_stateless_generate_request(
    const NativeRouteContext& ctx, const state::LiveState& live, sdk::GenerateRequest request,
    std::shared_ptr<const std::atomic<bool>> client_gone) {
  ZO_TRY_WITH(state::AdmittedRequest admitted, ctx.state.admit_request(live), state::admission_error_response);
  const std::uint64_t request_id = admitted.request_id;
  state::AdmissionPermit permit = std::move(admitted.permit);
  if (meta::is_delegated(live)) {
    // One blocking job over the model's stateless context; it holds the permit until the
    // delegated call returns, also past a deadline reply.
    return state::run_delegated_generate(live, std::move(request), request_id, std::move(permit),
                                         generation_deadline(ctx));
  }
  // Every served native model has a worker; a snapshot built without one (a state assembled
  // outside the model load) would otherwise be dereferenced here, so it is refused instead.
  const std::shared_ptr<generation::NativeGenerationService>& service = live.service;
  if (!service) {
    return base::err(state::error_response(
        501, "not_implemented", "model " + *live.model_id + " cannot be served by this build of zo-engine-server"));
  }
  ZO_TRY_WITH(auto response,
              service->generate(std::move(request), leases_of(std::move(permit)), request_id, generation_deadline(ctx),
                                std::move(client_gone)),
              map_generation_service_error);
  return response;
}

http::Response generate(const NativeRouteContext& ctx, http::Request& req) {
  auto routed = route_generate_request(ctx, req, /*worker_only=*/false);
  if (!routed.ok()) return std::move(routed).error();
  auto response = run_stateless_generate_request(ctx, routed->live, std::move(routed->request), req.disconnected);
  if (!response.ok()) return response.error().to_http();
  return http::Response::json(200, base::json::write(sdk::to_json(*response)));
}

}  // namespace zo::server::native
