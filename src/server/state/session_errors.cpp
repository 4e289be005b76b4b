#include "server/state/session_errors.h"

#include "server/generation/service.h"

namespace zo::server::state {
namespace {

using Class = SessionErrorClass;
using K = sdk::EngineSessionError::Kind;

Class session_class(const sdk::EngineSessionError& e) {
  switch (e.kind) {
    case K::LlamaCpp:
      if (const auto* inner = std::get_if<sdk::LlamaCppBackendError>(&e.payload)) {
        return sdk::is_request_shape_error(*inner) ? Class::InvalidRequest : Class::BackendError;
      }
      return Class::BackendError;
    case K::MlxLm:
      if (const auto* inner = std::get_if<sdk::MlxLmBackendError>(&e.payload)) {
        return sdk::is_request_shape_error(*inner) ? Class::InvalidRequest : Class::BackendError;
      }
      return Class::BackendError;
    case K::BackendContract:
    case K::MlxRuntimeArtifactsRequired:
    case K::UnsupportedHostHardware:
    case K::MissingLlamaCppConfig:
    case K::MissingMlxLmConfig:
    case K::MissingDelegatedRuntime:
    case K::WhisperUnavailable: return Class::UnsupportedHost;
    case K::MlxRuntimeUnavailable:
    case K::StreamEndedWithoutResponse:
    case K::RequestReportInvariantViolation:
    case K::Core:
    case K::MetalRuntime:
    case K::EmbeddingFailed:
    case K::WhisperFailed: return Class::EngineError;
    case K::LlamaCppStreamEndedBeforeStop:
    case K::MlxLmStreamEndedBeforeStop: return Class::BackendError;
    // The rest, including the refusals this engine adds at submission (a prompt id outside the
    // vocabulary, text generation on an embedding encoder, a sampling value out of range, a
    // request larger than the whole KV pool), are faults of the request: 400.
    default: return Class::InvalidRequest;
  }
}

}  // namespace

ErrorReply map_session_error(const sdk::EngineSessionError& error) {
  // A request that needs a route this build does not have is refused, never run without it
  // (which would answer success for something not done); 501 says the server lacks it, where
  // 400 would blame a well-formed request.
  if (error.kind == K::NotSupportedYet) return error_response(501, "not_implemented", error.message());
  return session_error_response(session_class(error), error.message());
}

ErrorReply map_generation_service_error(const generation::GenerationServiceError& error) {
  using Kind = generation::GenerationServiceError::Kind;
  switch (error.kind) {
    case Kind::Engine:
      if (error.engine) return map_session_error(*error.engine);
      break;
    case Kind::Saturated: return service_saturated_response();
    case Kind::Unavailable: break;
    // The generation ended because its client closed the connection: the reply is written
    // for the log and metrics only (nobody reads it), as 499, so the request is neither
    // counted as a server failure nor as a success.
    case Kind::ClientGone: return client_gone_response();
    // A stepwise submission beyond the model's bounds (see generation::StepwiseBounds for why
    // they exist) is a limit like the concurrency limit, and answered like it with 429.
    case Kind::StepwiseLimit: return error_response(429, "stepwise_limit", error.detail);
    case Kind::DeadlineExceeded: return generation_deadline_response(error.request_id, error.observed_event_count);
  }
  return service_unavailable_response();
}

}  // namespace zo::server::state
