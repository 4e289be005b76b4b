/*
 * Serves the stepwise requests, which a client submits, advances, inspects and cancels in separate
 * calls, and maps method and path to the native handlers. Submission records which model owns the
 * new request id; snapshot and cancel use that record to find the worker again, while a step picks
 * its model from the query. The record is dropped when a submission fails or when the session
 * turns out to have lost the request.
 */
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "http/extract.h"
#include "http/json_extract.h"
#include "server/native/generate_body.h"
#include "server/native/handlers.h"

namespace zo::server::native {

namespace {

// Removes the owner entry of a submission unless the submission went through.
class RequestOwnerRegistration {
 public:
  RequestOwnerRegistration(state::AppState state, std::uint64_t request_id)
      : state_(std::move(state)), request_id_(request_id) {}
  // A copy would carry its own keep_ flag, still false if taken before keep(), and its destructor
  // would then remove the entry of a request that went through.
  RequestOwnerRegistration(const RequestOwnerRegistration&) = delete;
  RequestOwnerRegistration& operator=(const RequestOwnerRegistration&) = delete;
  ~RequestOwnerRegistration() {
    if (!keep_) state_.remove_request_owner(request_id_);
  }
  void keep() { keep_ = true; }

 private:
  state::AppState state_;
  std::uint64_t request_id_;
  bool keep_ = false;
};

// Used both for an id without an owner and for one its session has lost, so a client gets the same
// 404 in either case.
state::ErrorReply request_not_found(std::uint64_t request_id) {
  return state::error_response(404, "request_not_found",
                               fmt::format("request {} is missing from preview session state", request_id));
}

http::Response report_reply(int status, const sdk::SessionRequestReport& report) {
  return http::Response::json(status, base::json::write(sdk::to_json(report)));
}

enum class StepwiseOp { kSnapshot, kCancel };

http::Response stepwise_by_id(const NativeRouteContext& ctx, http::Request& req, StepwiseOp op) {
  auto request_id = http::path_u64(req, "request_id");
  if (!request_id.ok()) return std::move(request_id).error();
  // The caller names no model here; the id alone leads to the one recorded at submission.
  std::optional<state::LiveState> live = ctx.state.snapshot_for_request(*request_id);
  if (!live) return request_not_found(*request_id).to_http();
  auto service = service_for(*live, req);
  if (!service.ok()) return service.error().to_http();
  auto report = op == StepwiseOp::kSnapshot ? (*service)->snapshot_stepwise(*request_id)
                                            : (*service)->cancel_stepwise(*request_id);
  if (report.ok()) return report_reply(200, *report);
  const generation::GenerationServiceError& error = report.error();
  // Just this engine error means the request is gone. The others fall through to the general
  // mapping and leave the owner entry in place, so the client can ask again with the same id.
  if (error.kind == generation::GenerationServiceError::Kind::Engine && error.engine &&
      error.engine->kind == sdk::EngineSessionError::Kind::RequestReportInvariantViolation) {
    // The session no longer holds the request: forget its owner as well.
    state::AppState(ctx.state).remove_request_owner(*request_id);
    return request_not_found(*request_id).to_http();
  }
  return map_generation_service_error(error).to_http();
}

// The bounds of the model's stepwise requests under the server's limits. Those requests keep
// their admission until they end, so with a concurrency cap they may take at most half of its
// permits: requests of other clients always find one.
generation::StepwiseBounds stepwise_bounds(const state::ServerLimits& limits) {
  generation::StepwiseBounds bounds;
  // A limit of 0 still allows one request.
  std::uint64_t max_requests = std::max<std::uint64_t>(limits.max_stepwise_requests, 1);
  std::optional<std::size_t> cap = limits.max_concurrent_requests;
  // The smaller of the two caps counts. With 64 stepwise requests allowed, 10 permits overall and
  // 6 per model, cap is 6 and the result is min(64, 3) = 3. A cap of 1 halves to 0 and is raised
  // to 1; without a cap the stepwise limit stands alone.
  if (const auto& per_model = limits.max_concurrent_requests_per_model; per_model && (!cap || *per_model < *cap))
    cap = per_model;
  if (cap) max_requests = std::min<std::uint64_t>(max_requests, std::max<std::size_t>(*cap / 2, 1));
  bounds.max_requests = max_requests;
  bounds.half_kv_pool = true;
  bounds.idle_timeout = limits.stepwise_idle_timeout;
  return bounds;
}

}  // namespace

http::Response submit_request(const NativeRouteContext& ctx, http::Request& req) {
  auto routed = route_generate_request(ctx, req, /*worker_only=*/true);
  if (!routed.ok()) return std::move(routed).error();
  // The id is taken before admission: a refused submission has used it up.
  auto admitted = ctx.state.admit_request(routed->live, state::RequestIdOrder::kBeforeAdmission);
  if (!admitted.ok()) return state::admission_error_response(admitted.error()).to_http();
  const std::uint64_t request_id = admitted->request_id;
  // The owner is recorded before the worker sees the request, so an accepted id can already be
  // looked up. The guard must follow at once: a return before keep() then takes the entry out
  // again.
  state::AppState(ctx.state).add_request_owner(request_id, routed->live);
  RequestOwnerRegistration registration(ctx.state, request_id);
  // The permit moves to the worker along with the request, so this handler's return does not end
  // the admission.
  auto report = routed->service->submit_stepwise(std::move(routed->request), leases_of(std::move(admitted->permit)),
                                                 request_id, stepwise_bounds(ctx.state.limits()));
  if (!report.ok()) return map_generation_service_error(report.error()).to_http();
  registration.keep();
  return report_reply(201, *report);
}

// The step route's query: the model to step (the only model when absent).
struct StepQuery {
  std::optional<std::string> model;
};

http::Response step_request(const NativeRouteContext& ctx, http::Request& req) {
  // Only "model" is read; other parameters are ignored, a repeated "model" is refused.
  auto pairs = http::query_pairs(req, /*unique=*/false);
  if (!pairs.ok()) return std::move(pairs).error();
  StepQuery query;
  // Repeats are checked here by hand, because the reader was told not to insist on unique names:
  // "model=a&x=1&x=2" selects a, while "model=a&model=b" is refused.
  for (auto& [key, value] : *pairs) {
    if (key != "model") continue;
    if (query.model) return http::query_rejection("duplicate field `model`");
    query.model = std::move(value);
  }
  auto live = select_model(ctx.state, query.model);
  if (!live.ok()) return live.error().to_http();
  auto service = service_for(*live, req);
  if (!service.ok()) return service.error().to_http();
  // No request id is passed: a step belongs to the model's worker, not to a single request.
  auto step = (*service)->advance();
  if (!step.ok()) return map_generation_service_error(step.error()).to_http();
  return http::Response::json(200, base::json::write(sdk::to_json(*step)));
}

http::Response request_snapshot(const NativeRouteContext& ctx, http::Request& req) {
  return stepwise_by_id(ctx, req, StepwiseOp::kSnapshot);
}

http::Response cancel_request(const NativeRouteContext& ctx, http::Request& req) {
  return stepwise_by_id(ctx, req, StepwiseOp::kCancel);
}

std::optional<http::Handler> native_route_handler(std::string_view method, std::string_view path,
                                                  NativeRouteContext ctx) {
  using Fn = http::Response (*)(const NativeRouteContext&, http::Request&);
  struct Entry {
    std::string_view method;
    std::string_view path;
    Fn fn;
  };
  static constexpr Entry kEntries[] = {
      {"POST", "/v1/generate", &generate},
      {"POST", "/v1/generate/stream", &generate_stream},
      {"POST", "/v1/requests", &submit_request},
      {"POST", "/v1/step", &step_request},
      {"GET", "/v1/requests/:request_id", &request_snapshot},
      {"POST", "/v1/requests/:request_id/cancel", &cancel_request},
  };
  for (const Entry& e : kEntries) {
    // Both are compared as plain text, so the caller passes the pattern with its literal
    // ":request_id", not a concrete path.
    if (e.method == method && e.path == path) {
      // The handler owns its context and can outlive this call. Moving ctx inside the loop works
      // because the function returns right here.
      return http::Handler([fn = e.fn, ctx = std::move(ctx)](http::Request& req) { return fn(ctx, req); });
    }
  }
  return std::nullopt;
}

}  // namespace zo::server::native
