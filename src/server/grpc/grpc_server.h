// The gRPC listener of zo-engine-server: serves `zo_engine.v1.ZoEngine` beside the HTTP API,
// over the same server state (models, admission, generation workers, request counter, API key,
// metrics).
//
//   ZO_TRY(auto grpc, GrpcServer::start("127.0.0.1:50051", app));
//   ...                       // serve until the stop signal
//   grpc->shutdown(std::chrono::seconds(5));
//
// Every call passes, in order: the server's per-call timeout (`grpc_request_timeout` of the
// limits; a client's shorter deadline also applies), the request metrics (requests, in flight,
// OK and error statuses of ServerMetrics) and the bearer check of the API key (all methods but
// Health), then reaches its method. A path outside the method table is UNIMPLEMENTED after
// those checks. Calls run on threads of the gRPC server, one per active call; a streaming call
// keeps its thread for its whole life.
//
// Connections reach the gRPC server through a ConnectionGate (connection_gate.h): a client that
// sends no HTTP/2 preface in time, resets streams faster than its budget or leaves too many
// requests unfinished is closed there; connections are capped by what the open-file limit
// leaves them, idle ones give way to new ones, and the listener survives running out of
// descriptors. Past the gate, grpc++ closes (with
// GOAWAY) a connection that holds no call for `idle_timeout`, and one that does not answer a
// keepalive PING within `keepalive_timeout`; a connection holds at most
// `max_concurrent_streams` calls at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/grpc/connection_gate.h"
#include "server/state/app_state.h"

namespace zo::server::grpc {

struct GrpcTransportOptions {
  ConnectionGateOptions gate;
  std::chrono::milliseconds idle_timeout{120'000};
  std::chrono::milliseconds keepalive_time{60'000};
  std::chrono::milliseconds keepalive_timeout{20'000};
  int max_concurrent_streams = 1000;
  // Called once the listener is bound, before the gRPC server is built on it (start-up prints
  // its listening line here).
  std::function<void()> bound;
};

class GrpcServer {
 public:
  // Resolves `bind_address` ("host:port"), binds and starts serving. Errors: "could not resolve
  // to any address" when the text names no address, the bind failure otherwise.
  static base::Result<std::unique_ptr<GrpcServer>> start(std::string_view bind_address, state::AppState app);
  static base::Result<std::unique_ptr<GrpcServer>> start(std::string_view bind_address, state::AppState app,
                                                         const GrpcTransportOptions& transport);

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;
  ~GrpcServer();

  // The bound port (the chosen one when the address asked for port 0).
  int port() const;
  // Stops accepting calls, lets open calls finish for up to `grace`, then cancels the rest and
  // waits for their threads. A second call returns at once.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zo::server::grpc
