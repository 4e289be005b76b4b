#include "sdk/delegated_http.h"

#include <map>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "http/client.h"

namespace zo::sdk {

using namespace std::chrono_literals;

DelegatedHttpTimeouts blocking_timeouts(DelegatedHttpTimeouts timeouts) {
  if (timeouts.read <= std::chrono::seconds(3600)) timeouts.read = std::chrono::seconds(3600);
  return timeouts;
}

bool timeouts_less(const DelegatedHttpTimeouts& a, const DelegatedHttpTimeouts& b) {
  return std::tuple(a.connect.count(), a.read.count(), a.write.count()) <
         std::tuple(b.connect.count(), b.read.count(), b.write.count());
}

namespace {

struct AgentKey {
  DelegatedHttpTimeouts timeouts;
  std::optional<std::string> accept;
  bool operator<(const AgentKey& o) const {
    if (timeouts_less(timeouts, o.timeouts)) return true;
    if (timeouts_less(o.timeouts, timeouts)) return false;
    return accept < o.accept;
  }
};

std::chrono::milliseconds to_ms(std::chrono::nanoseconds d) {
  // Round up so that a sub-millisecond timeout does not become "no time at all".
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return std::max(ms, std::chrono::milliseconds(1));
}

// Failures of ClientConnection::open before any byte of the request was written: the name did
// not resolve or the connection was not made. A TLS handshake failure reached the server.
bool failed_before_reaching_server(std::string_view error) {
  return error.starts_with("failed to resolve ") || error.starts_with("failed to connect to ") ||
         (error.starts_with("connect to ") && error.ends_with(" timed out"));
}

// Failures of a reused connection that the server closed while it sat idle: the request
// could not be written, or the connection ended before any answer began. Timeouts are not
// among them (the server holds the connection and is slow).
bool stale_connection_failure(std::string_view error) {
  return error.starts_with("failed to send request: ") || error.starts_with("failed to read response: ");
}

std::string origin_key(const http::Url& url) { return url.scheme + "://" + url.host + ":" + std::to_string(url.port); }

DelegatedHttpFailure http_request_failure(std::string source) {
  DelegatedHttpFailure f;
  f.kind = DelegatedHttpFailure::Kind::HttpRequest;
  f.source = std::move(source);
  return f;
}

}  // namespace

void (*delegated_http_before_retry_hook)() = nullptr;

DelegatedHttpAgent::DelegatedHttpAgent(DelegatedHttpTimeouts timeouts, std::optional<std::string> accept)
    : timeouts_(timeouts), accept_(std::move(accept)) {}
DelegatedHttpAgent::~DelegatedHttpAgent() = default;

std::unique_ptr<http::ClientConnection> DelegatedHttpAgent::take_idle(const http::Url& url) {
  std::vector<std::unique_ptr<http::ClientConnection>> closed;  // dropped outside the lock
  std::unique_ptr<http::ClientConnection> out;
  {
    base::MutexLock lock(mu_);
    auto it = idle_.find(origin_key(url));
    if (it == idle_.end()) return nullptr;
    // Most recently returned first: the one least likely to have been closed by the server.
    while (!it->second.empty() && !out) {
      std::unique_ptr<http::ClientConnection> conn = std::move(it->second.back());
      it->second.pop_back();
      if (conn->reusable()) {
        out = std::move(conn);
      } else {
        closed.push_back(std::move(conn));
      }
    }
    if (it->second.empty()) idle_.erase(it);
  }
  return out;
}

void DelegatedHttpAgent::give_back(const http::Url& url, std::unique_ptr<http::ClientConnection> conn) {
  if (!conn || !conn->reusable()) return;
  base::MutexLock lock(mu_);
  auto& idle = idle_[origin_key(url)];
  if (idle.size() < kMaxIdlePerOrigin) idle.push_back(std::move(conn));
}

std::size_t DelegatedHttpAgent::idle_connections() const {
  base::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [origin, conns] : idle_) n += conns.size();
  return n;
}

std::shared_ptr<DelegatedHttpAgent> delegated_http_agent(const DelegatedHttpTimeouts& timeouts,
                                                         std::optional<std::string_view> accept) {
  static base::Mutex mu;
  static auto* agents ZO_PT_GUARDED_BY(mu) = new std::map<AgentKey, std::shared_ptr<DelegatedHttpAgent>>();
  AgentKey key{timeouts, accept ? std::optional<std::string>(std::string(*accept)) : std::nullopt};
  base::MutexLock lock(mu);
  auto it = agents->find(key);
  if (it == agents->end()) {
    auto agent = std::make_shared<DelegatedHttpAgent>(key.timeouts, key.accept);
    it = agents->emplace(std::move(key), std::move(agent)).first;
  }
  return it->second;
}

DelegatedHttpResponse::DelegatedHttpResponse(std::unique_ptr<http::ClientConnection> conn, int status,
                                             std::shared_ptr<DelegatedHttpAgent> agent, http::Url origin)
    : conn_(std::move(conn)), status_(status), agent_(std::move(agent)), origin_(std::move(origin)) {}
DelegatedHttpResponse::DelegatedHttpResponse(DelegatedHttpResponse&&) noexcept = default;
DelegatedHttpResponse& DelegatedHttpResponse::operator=(DelegatedHttpResponse&&) noexcept = default;
DelegatedHttpResponse::~DelegatedHttpResponse() {
  // Only a body read to its end leaves the connection ready for the next request.
  if (conn_ && agent_ && eof_) agent_->give_back(origin_, std::move(conn_));
}

base::Result<std::string> DelegatedHttpResponse::read_to_end(std::size_t limit) {
  std::string out = std::move(pending_);
  pending_.clear();
  if (eof_) return out;
  ZO_TRY(const std::string rest, conn_->read_to_end(limit > out.size() ? limit - out.size() : 0));
  eof_ = true;
  out += rest;
  return out;
}

base::Result<std::optional<std::string>> DelegatedHttpResponse::read_line(std::size_t max_line) {
  while (true) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (pending_.size() > max_line) {
      return base::err("line exceeds " + std::to_string(max_line) + " bytes");
    }
    if (eof_) {
      if (pending_.empty()) return std::optional<std::string>();
      std::string line = std::move(pending_);
      pending_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    ZO_TRY(std::string more, conn_->read_some());
    if (more.empty()) {
      eof_ = true;
    } else {
      pending_ += more;
    }
  }
}

base::Result<DelegatedHttpResponse, DelegatedHttpFailure> post_with_retry(const std::string& endpoint,
                                                                          const std::string& body,
                                                                          std::optional<std::string_view> accept,
                                                                          const DelegatedHttpTimeouts& timeouts) {
  using Kind = DelegatedHttpFailure::Kind;
  std::shared_ptr<DelegatedHttpAgent> agent = delegated_http_agent(timeouts, accept);
  ZO_TRY_WITH(auto url, http::parse_url(endpoint), http_request_failure);
  http::ClientOptions options;
  options.connect_timeout = to_ms(agent->timeouts().connect);
  options.read_timeout = to_ms(agent->timeouts().read);
  options.write_timeout = to_ms(agent->timeouts().write);

  http::ClientRequest request;
  request.method = "POST";
  request.target = url.target;
  request.headers.set("content-type", "application/json");
  if (agent->accept()) request.headers.set("accept", *agent->accept());
  request.body = body;

  // A new connection, in at most two attempts: only a failure before the request reached the
  // server (no name, no connection) is tried again.
  auto connect = [&]() -> base::Result<std::unique_ptr<http::ClientConnection>, DelegatedHttpFailure> {
    constexpr int max_attempts = 2;
    for (int attempt = 1;; ++attempt) {
      auto conn = http::ClientConnection::open(url, options);
      if (conn.ok()) return std::move(conn).value();
      std::string error = std::move(conn).error();
      if (attempt < max_attempts && failed_before_reaching_server(error)) {
        ZO_WARN("zo_engine_sdk::delegated_http",
                "delegated HTTP transport request failed before reaching the server; retrying once endpoint={} "
                "attempt={} max_attempts={} error={}",
                endpoint, attempt, max_attempts, error);
        if (delegated_http_before_retry_hook) delegated_http_before_retry_hook();
        std::this_thread::sleep_for(25ms);
        continue;
      }
      return base::err(http_request_failure(std::move(error)));
    }
  };

  std::unique_ptr<http::ClientConnection> conn = agent->take_idle(url);
  const bool reused = conn != nullptr;
  if (!reused) {
    ZO_TRY(conn, connect());
  }
  auto head = conn->send(request);
  if (!head.ok() && reused && stale_connection_failure(head.error())) {
    // The server closed this pooled connection while it sat idle, so the request never reached
    // it: failing here would report HttpRequest for a request that was never delivered, each
    // time a server's keep-alive timer ran out between two requests. It goes out once more on
    // a new connection (with the connect retry above); a fresh connection is never re-sent.
    ZO_TRY(conn, connect());
    head = conn->send(request);
  }
  if (!head.ok()) return base::err(http_request_failure(std::move(head).error()));
  if (head->status < 400) return DelegatedHttpResponse(std::move(conn), head->status, std::move(agent), url);
  // The body is read as text: a body that cannot be read, or is not UTF-8, is replaced. It is
  // read up to 1 MiB: a peer could otherwise make the client hold an unbounded error body in
  // memory; a longer body counts as one that cannot be read.
  auto text = conn->read_to_end(std::size_t{1} << 20);
  std::string error_body = text.ok() && base::is_valid_utf8(*text) ? std::string(base::trim_unicode_white_space(*text))
                                                                   : std::string("<failed to read response body>");
  if (text.ok()) agent->give_back(url, std::move(conn));
  DelegatedHttpFailure f;
  f.kind = Kind::HttpStatus;
  f.status = static_cast<std::uint16_t>(head->status);
  f.body = std::move(error_body);
  return base::err(std::move(f));
}

}  // namespace zo::sdk
