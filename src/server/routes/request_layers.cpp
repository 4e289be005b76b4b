#include "server/routes/request_layers.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>

#include "base/blocking_pool.h"
#include "base/json.h"
#include "base/log.h"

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

constexpr std::string_view kFailureTarget = "zo_engine_server::requests";
constexpr size_t kMaxReasonBytes = 512;

// `text` on one line and at most kMaxReasonBytes long (cut at a character boundary).
std::string one_line(std::string_view text) {
  if (text.size() > kMaxReasonBytes) {
    size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// The message of an error body: the envelope's error.message, an Ollama {"error": text}, or
// the body itself when it is not JSON.
std::string error_reason(std::string_view body) {
  auto doc = base::json::parse(body);
  if (!doc.ok()) return one_line(body);
  if (const base::json::Value* e = doc->find("error")) {
    if (e->is_string()) return one_line(e->as_string());
    if (const base::json::Value* m = e->find("message"); m && m->is_string()) return one_line(m->as_string());
  }
  return one_line(body);
}

// The error a streamed body chunk carries: an SSE "error" event or an NDJSON {"error": ...}
// line. The text the streams carry is JSON-escaped, so neither form can appear inside it.
std::optional<std::string> stream_error_reason(std::string_view chunk) {
  if (size_t at = chunk.find("event: error\n"); at == 0 || (at != std::string_view::npos && chunk[at - 1] == '\n')) {
    std::string_view rest = chunk.substr(at);
    size_t data = rest.find("\ndata: ");
    if (data == std::string_view::npos) return std::string("stream error event");
    rest = rest.substr(data + 7);
    return error_reason(rest.substr(0, rest.find('\n')));
  }
  for (size_t at = 0; at < chunk.size();) {
    std::string_view line = chunk.substr(at, chunk.find('\n', at) - at);
    if (line.starts_with("{\"error\":")) return error_reason(line);
    size_t nl = chunk.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

void log_failed_request(uint64_t number, std::string_view method, std::string_view path, std::string_view what,
                        std::string_view reason) {
  std::string line = "request " + std::to_string(number) + " " + one_line(method) + " " + one_line(path) + " failed " +
                     std::string(what) + ": " + std::string(reason);
  if (base::log_enabled(kFailureTarget, base::LogLevel::kError)) {
    base::log_write(kFailureTarget, base::LogLevel::kError, line);
  } else {
    // Logging is off by default; a failure is still a line the operator must see.
    std::fprintf(stderr, "zo-engine-server: %s\n", line.c_str());
  }
}

}  // namespace

http::Middleware failure_log_layer() {
  auto numbers = std::make_shared<std::atomic<uint64_t>>(0);
  return [numbers](http::Request& req, const http::Next& next) {
    const uint64_t number = numbers->fetch_add(1, std::memory_order_relaxed) + 1;
    // Taken before the handler runs: it may move the request's parts.
    std::string method = req.method, path = req.path;
    http::Response res = next(req);
    if (!res.is_streaming()) {
      if (res.status >= 500) {
        log_failed_request(number, method, path, "with status " + std::to_string(res.status), error_reason(res.body));
      }
      return res;
    }
    res.stream->set_observer([number, method = std::move(method), path = std::move(path), status = res.status,
                              logged = false](const std::string& chunk) mutable {
      if (logged) return;
      if (std::optional<std::string> reason = stream_error_reason(chunk)) {
        logged = true;
        log_failed_request(number, method, path, "after its stream started (status " + std::to_string(status) + ")",
                           *reason);
      }
    });
    return res;
  };
}

http::Middleware metrics_layer(std::shared_ptr<state::ServerMetrics> metrics) {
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

http::Middleware timeout_layer(std::chrono::milliseconds timeout) {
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
