// The listener in front of the gRPC server. It accepts the TCP connections itself, holds each
// until its client has sent the HTTP/2 connection preface, and then relays the connection's
// bytes to the gRPC server over a socket pair, reading the headers of the frames the client
// sends on the way. grpc++'s own listener is not used because it stops accepting for good after
// an accept fails with EMFILE, and because the HTTP/2 transport of this grpc++ sets no bound on
// streams a client opens and resets at once.
//
//   ZO_TRY(auto gate, ConnectionGate::open("127.0.0.1:0", {}));
//   gate->start([server](int fd) { ::grpc::AddInsecureChannelFromFd(server, fd); });
//   ...
//   gate->stop_admitting();     // no connection reaches the gRPC server any more
//   server->Shutdown(...);      // its GOAWAY and last answers still pass the relays
//   gate->stop();
//
// What a connection may do:
// - Preface: a connection that has not sent the 24-byte client preface within `preface_timeout`
//   is closed, as is one whose first bytes are not that preface. Until then it holds one
//   descriptor and reaches nothing.
// - Stream resets: every RST_STREAM the client sends takes a token from a bucket of
//   `reset_burst` tokens, refilled at `resets_per_second`. A client that finds it empty (the
//   rapid-reset pattern: HEADERS then RST_STREAM, again and again) is sent GOAWAY with
//   ENHANCE_YOUR_CALM and closed, as grpc closes a client that pings too often.
// - Descriptors: an admitted connection holds three descriptors: the client's socket and both
//   ends of its socket pair (the gRPC server owns one end and closes it when its transport
//   ends). Admitted connections are capped in all (`max_connections`) and per peer address
//   (`max_connections_per_peer`), both lowered at `open` to what the process's open-file limit
//   (RLIMIT_NOFILE) leaves them after a quarter of it (at least 128) is kept for the rest of the
//   process, as the HTTP server's caps are. A connection whose preface would pass a cap takes
//   the place of the admitted connection that has held no call longest (at the peer's cap, of
//   that peer's); with none to take it is closed.
// - Out of descriptors: an accept (or a socket pair) that fails for want of descriptors
//   (EMFILE, ENFILE) closes the connection that has waited longest for its preface, else the
//   admitted connection that has held no call longest, and tries again at once; otherwise the
//   listener pauses for `accept_retry` and tries again. So the gate serves again as soon as
//   descriptors are free. The caps are set again then (the limit may have been lowered since
//   `open`), and idle connections past them are closed. A connection whose client has sent
//   bytes the gate has not read yet is not taken for idle.
// - Idle connections while descriptors are short: while admitted connections hold half the
//   cap or more, or for a minute after descriptors ran out, a connection that holds no call for
//   `short_idle_timeout` is sent GOAWAY and closed (the gRPC server's own idle limit is much
//   longer).
// - Unfinished streams: a stream whose request the client has not ended (no END_STREAM) and
//   that neither side has reset or the server finished keeps grpc++'s per-call state (some
//   12 KB) alive. A connection may hold `max_unfinished_streams_per_connection` of them;
//   past that it is sent GOAWAY with ENHANCE_YOUR_CALM and closed. All connections together
//   may hold `max_unfinished_streams`; past that the connection holding the most is closed so.
//   The memory a closed connection's streams held is handed back to the system (the allocator
//   keeps it otherwise) shortly after the gRPC server has freed it.
// Every connection the gate closes or refuses for want of descriptors or for its streams is
// logged (like events at most once in 10 s, with the count of those not logged).
//
// When either side of an admitted connection closes, what the other side has sent is
// delivered (within `linger`) and the connection closes; a connection closed to make room
// goes at once, after a GOAWAY when its last server frame was whole.
//
// Thread rules: one thread, started by `start`, runs the listener and every relay; the
// handover callback runs on it. `stop_admitting` and `stop` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace zo::server::grpc {

struct ConnectionGateOptions {
  std::chrono::milliseconds preface_timeout{10'000};
  std::size_t reset_burst = 1000;
  double resets_per_second = 100;
  std::chrono::milliseconds accept_retry{50};
  // How long a closing connection may take to deliver what it holds and see its peer close.
  std::chrono::milliseconds linger{2'000};
  // Admitted connections, before the open-file limit lowers them.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_peer = 1024;
  // The part of the descriptors the open-file limit leaves for connections that admitted
  // connections may hold; the HTTP listener of the same process holds the rest.
  double descriptor_share = 1.0;
  std::chrono::milliseconds short_idle_timeout{5'000};
  std::size_t max_unfinished_streams_per_connection = 256;
  std::size_t max_unfinished_streams = 4096;
};

class ConnectionGate {
 public:
  // Takes the server's end of an admitted connection's socket pair (non-blocking, close on
  // exec) and owns it from then on.
  using Handover = std::function<void(int fd)>;

  // Resolves `bind_address` ("host:port"; the host may be a bracketed IPv6 literal), binds the
  // first address that binds and listens. The caps of admitted connections follow the soft
  // open-file limit in force now. Errors: "could not resolve to any address" when the
  // text names no address; the bind error of the last address tried otherwise.
  static base::Result<std::unique_ptr<ConnectionGate>> open(std::string_view bind_address,
                                                            ConnectionGateOptions options);

  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;
  ~ConnectionGate();  // stop()

  // The bound port (the chosen one when the address asked for port 0).
  int port() const;
  // The cap of admitted connections under the open-file limit in force now.
  std::size_t max_connections() const;

  // Starts the thread that accepts and relays. REQUIRES: called once.
  void start(Handover handover);
  // Closes the listener; no connection is handed over after this returns. Relays of admitted
  // connections go on.
  void stop_admitting();
  // Closes every connection and joins the thread. A second call returns at once.
  void stop();

 private:
  struct Impl;
  explicit ConnectionGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zo::server::grpc
