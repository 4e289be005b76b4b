/*
 * Routes a one-off request by the configured backend. Native generation builds a session, runs the
 * one request in it and lets the session go. Delegated requests are validated, need a runtime
 * report, and then go to the server for a whole answer or an open stream. The context's methods
 * are const and store nothing about a request in it.
 */
#include "sdk/stateless_context.h"

#include "sdk/delegated_generate.h"
#include "sdk/delegated_stream.h"
#include "sdk/delegated_stream_state.h"
#include "sdk/native_session.h"

namespace zo::sdk {

SessionResult<GenerateStreamState> open_delegated_stream_state(const EngineSessionConfig& config,
                                                               const RuntimeReport& runtime, std::uint64_t request_id,
                                                               GenerateRequest request) {
  switch (config.selected_backend) {
    case SelectedBackend::LlamaCpp: {
      // The request is read here before the next line moves it into the stream state. The runtime
      // report kept in the state is the one the start call returned, not the one passed in.
      ZO_TRY(LlamaCppStreamStart opened, start_llama_cpp_stream_prevalidated(config, runtime, request));
      return GenerateStreamState{build_llama_cpp_stream_state(request_id, std::move(request), std::move(opened.runtime),
                                                              std::move(opened.handle))};
    }
    case SelectedBackend::MlxLmDelegated: {
      if (!config.mlx_lm_backend) {
        return base::err(EngineSessionError::of(EngineSessionError::Kind::MissingMlxLmConfig));
      }
      ZO_TRY(auto handle, mlx_lm::start_streaming_generate(runtime.selected_backend, *config.mlx_lm_backend, request));
      return GenerateStreamState{build_mlx_lm_stream_state(request_id, std::move(request), runtime, std::move(handle))};
    }
    case SelectedBackend::Mlx: break;
  }
  // Reached by the native backend; the delegated cases both return above.
  return base::err(EngineSessionError::native_stateless_stream(SelectedBackend::Mlx));
}

SessionResult<EngineSession> StatelessGenerateContext::build_stateful_session() const {
  EngineSessionConfig copy = config;
  // Shares matter only to the native backend. With neither a prefix cache nor weights to pass on,
  // the ordinary create path does everything.
  if (copy.selected_backend != SelectedBackend::Mlx || (!prefix_cache_store && !shared_weights)) {
    return EngineSession::create(std::move(copy));
  }
  // This path skips create, so the configuration has to be validated here before a core is built
  // from it.
  ZO_RETURN_IF_ERROR(copy.validate());
  ZO_TRY(std::unique_ptr<core::EngineCore> core,
         build_native_core_with_mlx_shares(copy, prefix_cache_store, shared_weights));
  return EngineSession::from_validated_config_and_core(std::move(copy), std::move(core));
}

SessionResult<GenerateResponse> StatelessGenerateContext::generate_with_request_id(std::uint64_t request_id,
                                                                                   GenerateRequest request) const {
  if (config.selected_backend == SelectedBackend::Mlx) {
    // No validation here: the session checks the request itself.
    ZO_TRY(EngineSession session, build_stateful_session());
    return session.generate_with_request_id(request_id, std::move(request));
  }
  ZO_RETURN_IF_ERROR(
      validate_generate_request_for_backend(config.selected_backend, config.max_batch_tokens, request_id, request));
  if (!runtime) return base::err(EngineSessionError::missing_delegated_runtime(config.selected_backend));
  return run_delegated_generate_prevalidated(config, *runtime, request_id, request);
}

SessionResult<GenerateStreamState> StatelessGenerateContext::stream_state_with_request_id(
    std::uint64_t request_id, GenerateRequest request) const {
  // Checked before validation, so even a malformed request is told that the backend is the
  // obstacle.
  if (config.selected_backend == SelectedBackend::Mlx) {
    return base::err(EngineSessionError::native_stateless_stream(SelectedBackend::Mlx));
  }
  ZO_RETURN_IF_ERROR(
      validate_generate_request_for_backend(config.selected_backend, config.max_batch_tokens, request_id, request));
  if (!runtime) return base::err(EngineSessionError::missing_delegated_runtime(config.selected_backend));
  return open_delegated_stream_state(config, *runtime, request_id, std::move(request));
}

}  // namespace zo::sdk
