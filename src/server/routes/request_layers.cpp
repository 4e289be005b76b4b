#include "server/routes/request_layers.h"

#include <atomic>
#include <future>

#include "base/blocking_pool.h"

namespace zo::server::routes {
namespace {

// Lowers the in-flight gauge exactly once, when the last holder lets go.
struct InFlightGuard {
  explicit InFlightGuard(std::shared_ptr<state::ServerMetrics> m) : metrics(std::move(m)) {
    metrics->http_requests_total.fetch_add(1, std::memory_order_relaxed);
    metrics->http_requests_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlightGuard() { metrics->http_requests_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  std::shared_ptr<state::ServerMetrics> metrics;
};

}  // namespace

http::Middleware metrics_middleware(std::shared_ptr<state::ServerMetrics> metrics) {
  return [metrics = std::move(metrics)](http::Request& req, const http::Next& next) {
    auto guard = std::make_shared<InFlightGuard>(metrics);
    http::Response res = next(req);
    if (res.status >= 200 && res.status <= 299) {
      metrics->http_status_2xx_total.fetch_add(1, std::memory_order_relaxed);
    } else if (res.status >= 400 && res.status <= 499) {
      metrics->http_status_4xx_total.fetch_add(1, std::memory_order_relaxed);
    } else if (res.status >= 500 && res.status <= 599) {
      metrics->http_status_5xx_total.fetch_add(1, std::memory_order_relaxed);
    }
    res.guards.push_back(std::move(guard));
    return res;
  };
}

http::Middleware timeout_middleware(std::chrono::milliseconds timeout) {
  return [timeout](http::Request& req, const http::Next& next) {
    // A request the transport answers on its I/O thread is quick by design, and must not wait
    // for a thread of another pool.
    if (req.on_io_thread) return next(req);
    using Clock = std::chrono::steady_clock;
    // A deadline beyond the clock's range is never reached.
    const Clock::time_point now = Clock::now();
    const bool never = timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // The inner work may outlive this call, so it owns the request from here on.
    auto owned = std::make_shared<http::Request>(std::move(req));
    std::future<http::Response> done = base::default_blocking_pool().submit([owned, next]() { return next(*owned); });
    if (!never && done.wait_until(now + timeout) != std::future_status::ready) {
      // Abandoned: tell the work its client is as good as gone.
      owned->disconnected->store(true, std::memory_order_release);
      return http::Response::text(408, "request exceeded the configured server timeout");
    }
    return done.get();
  };
}

}  // namespace zo::server::routes
