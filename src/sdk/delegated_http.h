// The HTTP client of the delegated backends: one JSON POST per call to a llama.cpp or mlx-lm
// server, with the session's timeouts and one retry when the connection could not be made.
// Failures come back as the calling backend's own error (LlamaCppBackendError or
// MlxLmBackendError) carrying the endpoint.
//
//   auto resp = send_json_post_request(url + "/completion", LlamaCppCompletionRequest{body},
//                                      "text/event-stream", config.timeouts);  // LlamaCppBackendError
//   while (auto line = resp->read_line()) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/url.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"

namespace zo::http {
class ClientConnection;
}

namespace zo::sdk {

// Timeouts of a blocking call (the whole answer in one response): the read timeout is raised
// to at least one hour; connect and write stay as configured.
DelegatedHttpTimeouts blocking_timeouts(DelegatedHttpTimeouts timeouts);

// Orders timeouts field by field (connect, read, write) so that they can key a map.
bool timeouts_less(const DelegatedHttpTimeouts& a, const DelegatedHttpTimeouts& b);

// The client of every request with the same timeouts and Accept value: those settings and a
// pool of idle keep-alive connections per origin (scheme, host and port). Handed out from a
// process-wide cache, so equal keys share one agent and its pool; streaming and blocking
// requests differ in their Accept value and never share connections. Thread-safe.
class DelegatedHttpAgent {
 public:
  DelegatedHttpAgent(DelegatedHttpTimeouts timeouts, std::optional<std::string> accept);
  ~DelegatedHttpAgent();
  DelegatedHttpAgent(const DelegatedHttpAgent&) = delete;
  DelegatedHttpAgent& operator=(const DelegatedHttpAgent&) = delete;

  const DelegatedHttpTimeouts& timeouts() const { return timeouts_; }
  const std::optional<std::string>& accept() const { return accept_; }

  // An idle connection to `url`'s origin that can carry another request, or null when there is
  // none (connections the server closed meanwhile are dropped on the way).
  std::unique_ptr<http::ClientConnection> take_idle(const http::Url& url);
  // Keeps `conn` for a later request to `url`'s origin when it can carry one (its response was
  // read to the end and the server keeps it open); drops it otherwise, or when the origin
  // already holds kMaxIdlePerOrigin idle connections.
  void give_back(const http::Url& url, std::unique_ptr<http::ClientConnection> conn);
  // Idle connections held, over all origins.
  std::size_t idle_connections() const;

  static constexpr std::size_t kMaxIdlePerOrigin = 8;

 private:
  const DelegatedHttpTimeouts timeouts_;
  const std::optional<std::string> accept_;
  mutable base::Mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<http::ClientConnection>>> idle_ ZO_GUARDED_BY(mu_);
};
std::shared_ptr<DelegatedHttpAgent> delegated_http_agent(const DelegatedHttpTimeouts& timeouts,
                                                         std::optional<std::string_view> accept);

// An open response whose status was below 400; its body is unread. Once the body has been read
// to its end the connection goes back to the agent it came from (when there is one), for the
// next request to the same server; a response dropped earlier closes its connection.
class DelegatedHttpResponse {
 public:
  explicit DelegatedHttpResponse(std::unique_ptr<http::ClientConnection> conn, int status,
                                 std::shared_ptr<DelegatedHttpAgent> agent = nullptr, http::Url origin = {});
  DelegatedHttpResponse(DelegatedHttpResponse&&) noexcept;
  DelegatedHttpResponse& operator=(DelegatedHttpResponse&&) noexcept;
  ~DelegatedHttpResponse();

  int status() const { return status_; }
  // The whole body (at most `limit` bytes). A delegated server's answer is read into memory
  // whole, so a peer could otherwise make the client hold a body of any size; a longer one is
  // a read failure (the caller's InvalidResponseJson). 64 MiB is far above any completion.
  base::Result<std::string> read_to_end(std::size_t limit = std::size_t{64} << 20);
  // The next line without "\n" or "\r\n", a last line without a line feed included; none at
  // the end. Lines longer than `max_line` bytes fail.
  base::Result<std::optional<std::string>> read_line(std::size_t max_line = std::size_t{16} << 20);

 private:
  std::unique_ptr<http::ClientConnection> conn_;
  int status_ = 0;
  std::shared_ptr<DelegatedHttpAgent> agent_;
  http::Url origin_;
  std::string pending_;
  bool eof_ = false;
};

// The client's own failure kinds before they become a backend's error.
struct DelegatedHttpFailure {
  enum class Kind { SerializeRequestJson, HttpRequest, HttpStatus };
  Kind kind = Kind::HttpRequest;
  std::string source;
  std::uint16_t status = 0;
  std::string body;
};

// Sends `body` (compact JSON) to `endpoint` with Content-Type "application/json" and, when
// given, `accept`, over an idle connection of the agent for (timeouts, accept) when it has one
// to that server, else over a new one. Status 400 and above is HttpStatus with the trimmed
// body; a failure to reach the server is retried once after 25 ms; other transport failures
// are HttpRequest. A reused connection that the server had closed meanwhile (the request
// could not be written, or no answer began) is replaced by a new connection once.
base::Result<DelegatedHttpResponse, DelegatedHttpFailure> post_with_retry(const std::string& endpoint,
                                                                          const std::string& body,
                                                                          std::optional<std::string_view> accept,
                                                                          const DelegatedHttpTimeouts& timeouts);

// Called (when set) before the pause that precedes the retry; tests use it to bring up a
// server that refused the first connection. Not for production use.
extern void (*delegated_http_before_retry_hook)();

// The failure as backend error `E` (LlamaCppBackendError or MlxLmBackendError, which share
// these kinds and fields) at `endpoint`.
template <class E>
E to_backend_error(DelegatedHttpFailure f, const std::string& endpoint) {
  E e;
  e.endpoint = endpoint;
  switch (f.kind) {
    case DelegatedHttpFailure::Kind::SerializeRequestJson: e.kind = E::Kind::SerializeRequestJson; break;
    case DelegatedHttpFailure::Kind::HttpRequest: e.kind = E::Kind::HttpRequest; break;
    case DelegatedHttpFailure::Kind::HttpStatus: e.kind = E::Kind::HttpStatus; break;
  }
  e.source = std::move(f.source);
  e.http_status = f.status;
  e.body = std::move(f.body);
  return e;
}

// Posts the serialised body: the retry loop of post_with_retry.
inline base::Result<DelegatedHttpResponse, DelegatedHttpFailure> send_json_post_with_retry(
    const std::string& endpoint, const std::string& body, std::optional<std::string_view> accept,
    const DelegatedHttpTimeouts& timeouts) {
  return post_with_retry(endpoint, body, accept, timeouts);
}

// Posts the serialised body; the client's own failure kinds become `E` (LlamaCppBackendError or
// MlxLmBackendError) with the endpoint.
template <class E>
base::Result<DelegatedHttpResponse, E> send_adapter_json_post_request(const std::string& endpoint,
                                                                      const std::string& body,
                                                                      std::optional<std::string_view> accept,
                                                                      const DelegatedHttpTimeouts& timeouts) {
  ZO_TRY_WITH(DelegatedHttpResponse response, send_json_post_with_retry(endpoint, body, accept, timeouts),
              [&](DelegatedHttpFailure f) { return to_backend_error<E>(std::move(f), endpoint); });
  return response;
}

// Serialises `request` and posts it; failures become `E` (LlamaCppBackendError or
// MlxLmBackendError) with the endpoint.
template <class E>
base::Result<DelegatedHttpResponse, E> send_json_post_request(const std::string& endpoint,
                                                              const base::json::Value& request,
                                                              std::optional<std::string_view> accept,
                                                              const DelegatedHttpTimeouts& timeouts) {
  std::string body;
  body.reserve(128);
  body = base::json::write(request);
  return send_adapter_json_post_request<E>(endpoint, body, accept, timeouts);
}

// The four request records of the delegated backends: the JSON body, the path of the endpoint
// it goes to, and the backend error a failed send becomes.
struct LlamaCppCompletionRequest {
  static constexpr std::string_view kPath = "/completion";
  using Error = LlamaCppBackendError;
  base::json::Value body;
};
struct LlamaCppChatCompletionRequest {
  static constexpr std::string_view kPath = "/v1/chat/completions";
  using Error = LlamaCppBackendError;
  base::json::Value body;
};
struct MlxLmCompletionRequest {
  static constexpr std::string_view kPath = "/v1/completions";
  using Error = MlxLmBackendError;
  base::json::Value body;
};
struct MlxLmChatCompletionRequest {
  static constexpr std::string_view kPath = "/v1/chat/completions";
  using Error = MlxLmBackendError;
  base::json::Value body;
};

// send_json_post_request for one of the request records, its error type following from it.
template <class Record>
base::Result<DelegatedHttpResponse, typename Record::Error> send_json_post_request(
    const std::string& endpoint, const Record& record, std::optional<std::string_view> accept,
    const DelegatedHttpTimeouts& timeouts) {
  return send_json_post_request<typename Record::Error>(endpoint, record.body, accept, timeouts);
}

}  // namespace zo::sdk
