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
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/state/app_state.h"

namespace zo::server::grpc {

class GrpcServer {
 public:
  // Resolves `bind_address` ("host:port"), binds and starts serving. Errors: "could not resolve
  // to any address" when the text names no address, the bind failure otherwise.
  static base::Result<std::unique_ptr<GrpcServer>> start(std::string_view bind_address, state::AppState app);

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
