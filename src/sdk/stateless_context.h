// The shared context of stateless requests: one per served model. Delegated models run each
// request as one exchange with their server; native models build a fresh single-use session per
// request that shares the model's prefix cache and weights with every other session built from
// this context.
//
//   StatelessGenerateContext ctx{config, runtime_report, model::MlxPrefixCacheStore::from_env(), slot};
//   ZO_TRY(GenerateResponse r, ctx.generate_with_request_id(id, std::move(request)));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "model/prefix_cache/prefix_cache_store.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session.h"
#include "sdk/session_config.h"
#include "sdk/stream.h"

namespace zo::model {
class SharedWeightsCell;
}

namespace zo::sdk {

struct StatelessGenerateContext {
  EngineSessionConfig config;
  std::optional<RuntimeReport> runtime;  // known up front for delegated backends
  std::optional<model::MlxPrefixCacheStore> prefix_cache_store;
  std::shared_ptr<model::SharedWeightsCell> shared_weights;

  // A new session over the context's configuration and shares.
  SessionResult<EngineSession> build_stateful_session() const;
  // Runs one request to its end: on the delegated server, or in a fresh native session.
  SessionResult<GenerateResponse> generate_with_request_id(std::uint64_t request_id, GenerateRequest request) const;
  // Opens a delegated stream; native models stream through sessions, never statelessly.
  SessionResult<GenerateStreamState> stream_state_with_request_id(std::uint64_t request_id,
                                                                  GenerateRequest request) const;
};

// Opens the stream of a validated request on the configuration's delegated backend.
SessionResult<GenerateStreamState> open_delegated_stream_state(const EngineSessionConfig& config,
                                                               const RuntimeReport& runtime, std::uint64_t request_id,
                                                               GenerateRequest request);

}  // namespace zo::sdk
