// The native generation routes:
//   POST /v1/generate                      generate          200 GenerateResponse
//   POST /v1/generate/stream               generate_stream   200 text/event-stream
//   POST /v1/requests                      submit_request    201 SessionRequestReport
//   POST /v1/step[?model=ID]               step_request      200 EngineStepReport
//   GET  /v1/requests/:request_id          request_snapshot  200 SessionRequestReport
//   POST /v1/requests/:request_id/cancel   cancel_request    200 SessionRequestReport
//
// Input the framework cannot extract is refused in plain text (415, 400, 422, 413; the query
// and path readers' 400s); every other failure is the JSON error envelope. Request ids come
// from the server-wide counter. Handlers block their thread while the model's worker answers;
// a stream's events are produced on a blocking-pool thread and its request is cancelled on the
// worker when the client goes away. A model on a delegated backend generates and streams over
// its stateless context instead; the stepwise routes always go to the worker.
#pragma once

#include <optional>

#include "base/result.h"
#include "http/message.h"
#include "http/router.h"
#include "sdk/generate.h"
#include "server/native/route_support.h"

namespace zo::server::native {

http::Response generate(const NativeRouteContext& ctx, http::Request& req);
http::Response generate_stream(const NativeRouteContext& ctx, http::Request& req);
http::Response submit_request(const NativeRouteContext& ctx, http::Request& req);
http::Response step_request(const NativeRouteContext& ctx, http::Request& req);
http::Response request_snapshot(const NativeRouteContext& ctx, http::Request& req);
http::Response cancel_request(const NativeRouteContext& ctx, http::Request& req);

// Admits a built request, numbers it and runs it to completion under the server's generation
// deadline: on the model's worker, or for a delegated backend as a blocking job over the model's
// stateless context (a job that outlives the deadline keeps its admission until it returns).
// A native request is cancelled when `client_gone` (the HTTP request's disconnected flag) rises.
base::Result<sdk::GenerateResponse, state::ErrorReply> run_stateless_generate_request(
    const NativeRouteContext& ctx, const state::LiveState& live, sdk::GenerateRequest request,
    std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);

// The handler of a native route (method and path pattern as in the route table), or none for
// other routes.
std::optional<http::Handler> native_route_handler(std::string_view method, std::string_view path,
                                                  NativeRouteContext ctx);

}  // namespace zo::server::native
