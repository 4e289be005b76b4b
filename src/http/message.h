// Transport-neutral HTTP request and response.
//
// The Beast transport (server.h) and in-process dispatch (router.h) both produce a Request and
// consume a Response, so handlers and middleware never see the socket library.
//
// Request bodies are read lazily: the transport hands the request to the middleware chain as
// soon as its header has been read, and the body is read only when someone calls body(). So
// authentication and rate limits answer on the header alone, before a body is read or refused
// for its size; the size limit applies in body() (413).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/headers.h"
#include "http/stream.h"

namespace zo::http {

// 256 MiB: the body limit a request carries unless a middleware sets another.
inline constexpr size_t kDefaultBodyLimit = size_t{256} << 20;

struct PeerAddress {
  std::string ip;  // standard text form: dotted decimal, or RFC 5952 for IPv6
  uint16_t port = 0;
};

// Why a body could not be read. status is 413 for a body over the limit, 400 otherwise;
// cause is a short text ("length limit exceeded", "connection closed", ...).
struct BodyError {
  int status = 400;
  std::string cause;
};

// Source of a body that is still on the wire. Implemented by the transport.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the whole body, failing with 413 when it is longer than `limit` bytes.
  virtual base::Result<std::string, BodyError> read(size_t limit) = 0;
};

class Request {
 public:
  Request() = default;
  // A request whose body is already in memory (in-process dispatch, tests).
  Request(std::string method, std::string target, std::string body = {});

  std::string method;                // "GET", "POST", ... as received (case-sensitive)
  std::string target;                // request target as received, e.g. "/v1/step?model=a"
  std::string path;                  // target up to '?', undecoded
  std::optional<std::string> query;  // text after the first '?', undecoded; nullopt without '?'
  Headers headers;
  std::optional<PeerAddress> peer;                          // set by the transport for every accepted connection
  std::vector<std::pair<std::string, std::string>> params;  // path captures, percent-decoded
  size_t body_limit = kDefaultBodyLimit;
  // Set by the transport for a request it runs on its I/O thread (server.h, inline paths): the
  // middleware and handler must answer without blocking or handing the work to another thread.
  bool on_io_thread = false;

  // Sets method/target/path/query from a request target.
  void set_target(std::string new_target);

  // The path capture of that name, or nullopt.
  std::optional<std::string_view> param(std::string_view name) const;

  // The whole body, read on first call under body_limit and kept. Later calls return the kept
  // body (or the same error). The view lives as long as the request.
  base::Result<std::string_view, BodyError> body();
  // True when the body is in memory (read already, or given).
  bool has_body() const { return body_.has_value(); }
  // Installed by the transport for a body still on the wire.
  void set_body_reader(std::unique_ptr<BodyReader> reader);
  void set_body(std::string body);

  // Raised by the transport when the client has gone away. Never null.
  std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);

 private:
  std::optional<std::string> body_;
  std::optional<BodyError> body_error_;
  std::unique_ptr<BodyReader> reader_;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;  // the whole body, unless stream is set
  // When set, the body is streamed from this receiver (chunked transfer encoding) and `body`
  // is ignored.
  std::shared_ptr<StreamReceiver> stream;
  // Objects the transport keeps until it is done with this response: the last byte written,
  // or the client gone. A middleware that must outlive the body (an in-flight gauge) puts its
  // guard here.
  std::vector<std::shared_ptr<void>> guards;

  Response() = default;
  explicit Response(int status_code) : status(status_code) {}

  // Status with no body and no content type (the router's 404 and 405).
  static Response empty(int status);
  // "text/plain; charset=utf-8"
  static Response text(int status, std::string body);
  // "application/json"
  static Response json(int status, std::string body);
  static Response streaming(int status, std::string content_type, std::shared_ptr<StreamReceiver> receiver);

  bool is_streaming() const { return stream != nullptr; }
};

}  // namespace zo::http
