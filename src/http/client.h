// HTTP/1.1 client on Beast, plain or TLS (OpenSSL), with per-operation timeouts and streamed
// response bodies. Blocking: each call waits for its operation, at most the configured time.
//
// A ClientConnection carries requests in turn over one connection (keep-alive); a response's
// body is read in pieces (read_some), by lines (read_line: SSE, NDJSON) or whole
// (read_to_end). The next request may be sent once the previous body has been read to its end.
//
//   auto conn = ClientConnection::open(*parse_url("https://host:8443"), {});
//   auto head = (*conn)->send({.method = "POST", .target = "/v1/x", .headers = h, .body = b});
//   while (auto line = (*conn)->read_line(); line.ok() && *line) { ... }
//
// One connection is used by one thread at a time. Errors are texts: "connect to H:P timed out",
// "read timed out", "TLS handshake failed: ...", the socket library's message otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/headers.h"
#include "http/url.h"

namespace zo::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // resolve+connect+TLS
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};     // each read
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};    // each request write
  bool verify_tls = true;  // verify the peer's certificate chain and host name
  std::string ca_file;     // extra PEM bundle; the system's store is always used
  size_t max_header_bytes = 64 * 1024;
  // When set, every operation of the connection (connecting included) ends by this time
  // whatever its own timeout: a whole exchange bounded even when the peer trickles bytes just
  // inside the per-read timeout. An operation cut short by it fails as timed out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;  // "host" is added when missing; "content-length" is set from the body
  std::string body;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class ClientConnection {
 public:
  // Connects to url's scheme, host and port (its target is ignored), trying each resolved
  // address in turn, and completes the TLS handshake for https.
  static base::Result<std::unique_ptr<ClientConnection>> open(const Url& url, ClientOptions options);
  ~ClientConnection();

  // Writes the request and reads the response head.
  // REQUIRES: the previous response's body has been read to its end.
  base::Result<ResponseHead> send(const ClientRequest& request);

  // The next bytes of the current body; empty at its end.
  base::Result<std::string> read_some();
  // The next line of the current body without its "\n" or "\r\n"; a last line without a line
  // feed is returned too; nullopt at the end.
  base::Result<std::optional<std::string>> read_line();
  // The rest of the body; fails when it would exceed `limit` bytes.
  base::Result<std::string> read_to_end(size_t limit);
  bool body_done() const;
  // True when the connection can carry another request: it is open, the last body was read to
  // its end, and the peer has neither closed it nor sent anything since (an idle HTTP/1.1
  // connection has nothing to read). Does not block.
  bool reusable();
  // False after an error, a timeout, or a response that closes the connection.
  bool is_open() const;
  void close();

 private:
  struct Impl;
  explicit ClientConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection, whole body read (at most `limit` bytes). The request's
// target comes from the URL.
base::Result<ClientResponse> fetch(std::string_view url, ClientRequest request, ClientOptions options = {},
                                   size_t limit = size_t{64} << 20);

}  // namespace zo::http
