// The request-metrics and request-timeout layers of the serving router (authentication, body
// limit and rate limit are in server/middleware).
//
//   router.layer(timeout_middleware(std::chrono::seconds(30)));   // 408 when the head is late
//   router.layer(metrics_middleware(state.metrics()));            // counts every answer
#pragma once

#include <chrono>
#include <memory>

#include "http/router.h"
#include "server/state/metrics.h"

namespace zo::server::routes {

// Counts the request and its status class in `metrics`, and keeps the in-flight gauge raised
// until the transport lets go of the response (its last byte written, or the client gone).
http::Middleware metrics_middleware(std::shared_ptr<state::ServerMetrics> metrics);

// Runs the rest of the stack on a worker thread and waits at most `timeout` for the response
// head; when it does not come in time the request is answered 408 "request exceeded the
// configured server timeout" (plain text) and the unfinished work is abandoned (it runs on to
// its end, its result discarded; the disconnected flag it sees is raised). A streamed body may
// run on after its head.
http::Middleware timeout_middleware(std::chrono::milliseconds timeout);

}  // namespace zo::server::routes
