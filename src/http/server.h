// Server: the HTTP/1.1 transport that serves a Router on a TCP listener.
//
// Connections are asynchronous on a fixed number of I/O threads; handlers (the middleware
// chain and routes) run on a fixed pool of handler threads, so a handler may block without
// stalling other connections, and the thread count does not grow with connections.
//
// Per request: the header is read first (limit `max_header_bytes`, 431 beyond it), then the
// request goes to the middleware chain. A short body with a Content-Length up to
// `eager_body_bytes` is read before dispatch; any other body is read from the socket only
// when the handler asks for it (Request::body), under the request's body_limit (413). A body
// nobody read makes the connection close after the response. Keep-alive and pipelined
// requests are served in order, one at a time per connection.
//
// While a handler runs with the whole request read, and while a streamed response is being
// written, the connection watches the socket: when the client goes away the request's
// `disconnected` flag is raised and a streamed body's receiver is closed (its producer's next
// send fails and its cancel flag is raised).
//
// Timeouts, per connection: `idle_timeout` for the next request's header on a kept-alive
// connection (and for the whole header of a request), `read_timeout` between body reads,
// `write_timeout` for each write (a client that stops reading a stream is dropped after it).
//
//   auto server = Server::start(options, router);   // binds, then serves
//   if (!server.ok()) ...;                            // bind failure text
//   (*server)->port();                                // the real port when 0 was asked
//   wait_for_termination_signal();
//   (*server)->shutdown(std::chrono::seconds(10));    // drains in-flight responses
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/router.h"

namespace zo::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port; see Server::port()
  int io_threads = 2;
  int handler_threads = 8;
  size_t max_connections = 4096;
  size_t max_header_bytes = 64 * 1024;
  size_t eager_body_bytes = 64 * 1024;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::string thread_name = "zo-http";  // I/O threads "<name>-io<i>", handler threads "<name>-h"
};

class Server {
 public:
  // Resolves options.host and binds the first resolved address that accepts (each in turn),
  // then starts the threads. Error: "failed to bind HOST:PORT: REASON".
  static base::Result<std::unique_ptr<Server>> start(ServerOptions options,
                                                     std::shared_ptr<const Router> router);
  ~Server();  // shutdown(0) if not done

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the real one when port 0 was asked) and "ip:port" of the listener.
  uint16_t port() const;
  std::string local_address() const;
  size_t connection_count() const;

  // Graceful shutdown: stops accepting, closes idle connections, lets requests in progress
  // write their responses (streams included) for at most `grace`, then closes every remaining
  // connection and joins all threads. Handlers still running are awaited. Idempotent.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Blocks until the process receives SIGINT or SIGTERM. `on_ready` runs once the handlers are
// installed (from then on those signals no longer end the process).
void wait_for_termination_signal(const std::function<void()>& on_ready = {});

}  // namespace zo::http
