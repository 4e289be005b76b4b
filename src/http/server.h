// Server: the HTTP/1.1 transport that serves a Router on a TCP listener.
//
// Connections are asynchronous on a fixed number of I/O threads; handlers (the middleware
// chain and routes) run on a fixed pool of handler threads, so a handler may block without
// stalling other connections, and the thread count does not grow with connections.
//
// Per request: the header is read first (limit `max_header_bytes`, 431 beyond it), then the
// request goes to the middleware chain. A short body (up to `eager_body_bytes`, see below) is
// read before dispatch; any other body is read from the socket only
// when the handler asks for it (Request::body), under the request's body_limit (413). A body
// nobody read makes the connection close after the response. Keep-alive and pipelined
// requests are served in order, one at a time per connection.
//
// While a handler runs with the whole request read, and while a streamed response is being
// written, the connection watches the socket: when the client goes away the request's
// `disconnected` flag is raised and a streamed body's receiver is closed (its producer's next
// send fails and its cancel flag is raised).
//
// Timeouts, per connection: `header_timeout` for the whole header of a request, counted from
// the accept (first request) or from the first byte (a kept-alive connection, which waits at
// most `idle_timeout` for that byte); `read_timeout` between body reads, and a body must
// arrive at `min_body_bytes_per_second` on average once `body_rate_grace` has passed;
// `write_timeout` for each write (a client that stops reading a stream is dropped after it).
// A connection that misses one of these is closed.
//
// Connection limits: one peer address holds at most `max_connections_per_peer` connections and
// the server `max_connections` in all. A connection that would pass a limit first takes the
// place of one with no request in hand: an idle kept-alive or lingering connection first, then
// one that has waited for (or trickled) its request header a quarter second or more, the one
// waiting longest first; at
// the peer's own limit only that peer's connections are taken. The last eighth of the slots
// is kept for peers holding fewer than an eighth of the per-peer limit, so a handful of busy
// addresses cannot fill the server. A new connection with no place to take waits while a place
// may come free: at the overall limit (the listener with it) until a connection closes or goes
// idle; at the peer's limit, held aside while the listener goes on, for the grace of one of the
// peer's header-phase connections. Otherwise it is closed. So idle or trickling sockets of one client, or of a few,
// cannot lock others out. The caps are lowered to what the process's open-file limit
// (RLIMIT_NOFILE, its soft limit raised to the hard one at start) leaves for connections
// (connection_caps_for_limit), and a listener that runs out of descriptors all the same
// (EMFILE, ENFILE) makes room as at a cap, taking the place of a connection with no request in
// hand.
//
// Handler threads: a request whose body is still on the wire when it is dispatched holds its
// handler thread while the body arrives, so at most `body_reading_handlers` such requests are
// dispatched at once (0: a quarter of the handler threads, at least one); further ones wait,
// holding no thread, and the other handler threads stay free for requests whose body is in
// memory. A body up to `eager_body_bytes` (Content-Length or chunked, without
// "Expect: 100-continue") is read before dispatch, on the I/O side. GET and HEAD requests for
// one of `inline_paths` (a health check) run on the I/O thread itself, so they are answered
// even when every handler thread is busy; their middleware and handler must not block
// (Request::on_io_thread tells them).
//
// Framing limits: the bytes of one chunk-size line (with its extensions) and the trailer
// fields of a chunked body are bounded by `max_header_bytes`; beyond it the body read fails
// ("chunk extension too large", "trailer fields too large"). Anything the parser throws ends
// that request (400, or 431 for a header field too large), never the process.
//
// HTTP/1.0 clients: a streamed answer is sent without chunked coding, its end marked by
// closing the connection.
//
// A client that half-closes after sending a whole request is answered before the connection
// closes; the end of its sending side still raises the request's `disconnected` flag, as a
// client that closed cannot be told from one that only stopped sending.
//
// Refusals of the transport itself (a malformed request 400, an over-long header 431, an
// unknown transfer coding 501, a handler that threw 500) are built by `error_response`.
//
// HEAD requests are routed as the router says (a GET route answers HEAD, router.h); their
// responses go out with the header only, Content-Length that of the body left out.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/router.h"

namespace zo::http {

// The connection caps a server can hold under an open-file limit of `open_file_limit`
// descriptors: the configured caps, lowered so that connections leave a share of the
// descriptors (a quarter, at least 128) to everything else the process opens (model files,
// the gRPC service, pipes of child processes, logs). Each cap stays at least 1.
struct ConnectionCaps {
  size_t max_connections = 0;
  size_t max_connections_per_peer = 0;
  friend bool operator==(const ConnectionCaps&, const ConnectionCaps&) = default;
};
// `descriptor_share` is the part of the descriptors left after the reserve that this server's
// connections may hold (1: all of them; less when another listener of the process, the gRPC
// port, holds the rest).
ConnectionCaps connection_caps_for_limit(size_t max_connections, size_t max_connections_per_peer,
                                         uint64_t open_file_limit, double descriptor_share = 1.0);

// Raises the process's soft open-file limit to its hard limit (a common soft default of 1024
// is far below what a server with many kept-alive clients needs); returns the soft limit in
// force afterwards, or none when it cannot be read. Harmless to call more than once.
std::optional<uint64_t> raise_open_file_limit();

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port; see Server::port()
  int io_threads = 2;
  int handler_threads = 8;
  size_t max_connections = 8192;
  size_t max_connections_per_peer = 1024;
  // The part of the descriptors the open-file limit leaves for connections that this server may
  // hold (connection_caps_for_limit); another listener of the same process takes the rest.
  double descriptor_share = 1.0;
  size_t max_header_bytes = 64 * 1024;
  size_t eager_body_bytes = 64 * 1024;
  size_t body_reading_handlers = 0;       // 0: a quarter of handler_threads, at least 1
  std::vector<std::string> inline_paths;  // exact paths answered on the I/O thread (GET, HEAD)
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  size_t min_body_bytes_per_second = 4096;  // 0: no rate floor
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(5)};
  // A connection closed after answering a request whose body was not read drains what the
  // client still sends, so that its answer is not lost to a connection reset: until the client
  // closes, for at most linger_time, and no longer than linger_idle_timeout without a byte.
  std::chrono::milliseconds linger_time{std::chrono::seconds(30)};
  std::chrono::milliseconds linger_idle_timeout{std::chrono::seconds(5)};
  std::string thread_name = "zo-http";  // I/O threads "<name>-io<i>", handler threads "<name>-h"
  // The answer to a refusal of the transport: status and a short reason ("request header
  // fields too large", ...). Unset: the status with an empty body.
  std::function<Response(int status, std::string_view reason)> error_response;
  // Whether start() begins accepting at once. False: the listener is bound (clients that
  // connect wait in its backlog) and nothing is accepted until serve(), so a caller can finish
  // its own start-up steps, and refuse to serve when one fails, before the first request runs.
  bool serve_at_start = true;
};

class Server {
 public:
  // Resolves options.host and binds the first resolved address that accepts (each in turn),
  // then starts the threads. Error: "failed to bind HOST:PORT: REASON".
  static base::Result<std::unique_ptr<Server>> start(ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();  // shutdown(0) if not done

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the real one when port 0 was asked) and "ip:port" of the listener.
  uint16_t port() const;
  std::string local_address() const;
  size_t connection_count() const;

  // Begins accepting connections on a server started with serve_at_start false; the
  // connections waiting in the backlog are taken first. Idempotent; nothing after shutdown.
  void serve();

  // Graceful shutdown: stops accepting, closes idle connections, lets requests in progress
  // write their responses (streams included) for at most `grace`, then closes every remaining
  // connection and joins all threads. Handlers still running are awaited. Idempotent.
  //
  // With `at_grace_end`: when requests are still in progress once `grace` has passed, it runs
  // before they are cut, so that their producers can end them in their own protocol (an error
  // event of a stream); those connections then get up to kFinalWriteWindow more to finish.
  void shutdown(std::chrono::milliseconds grace, const std::function<void()>& at_grace_end = {});

  // How long responses ended by `at_grace_end` may take to write their last bytes.
  static constexpr std::chrono::milliseconds kFinalWriteWindow{2000};

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Blocks until the process receives SIGINT or SIGTERM. `on_ready` runs once the handlers are
// installed (from then on those signals no longer end the process).
void wait_for_termination_signal(const std::function<void()>& on_ready = {});

}  // namespace zo::http
