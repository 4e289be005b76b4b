#include "server/state/session_errors.h"

namespace zo::server::state {
namespace {

using Class = SessionErrorClass;
using K = sdk::EngineSessionError::Kind;

Class llama_cpp_class(const sdk::LlamaCppBackendError& e) {
  using L = sdk::LlamaCppBackendError::Kind;
  switch (e.kind) {
    case L::MissingInputText:
    case L::MissingPromptInput:
    case L::UnsupportedTokenPrompt:
    case L::AmbiguousPromptInput:
    case L::BackendConfigMismatch:
    case L::StreamingNotSupported:
      return Class::InvalidRequest;
    default:
      return Class::BackendError;
  }
}

Class mlx_lm_class(const sdk::MlxLmBackendError& e) {
  using M = sdk::MlxLmBackendError::Kind;
  switch (e.kind) {
    case M::BackendConfigMismatch:
    case M::MissingInputText:
    case M::UnsupportedTokenPrompt:
      return Class::InvalidRequest;
    default:
      return Class::BackendError;
  }
}

Class session_class(const sdk::EngineSessionError& e) {
  switch (e.kind) {
    case K::LlamaCpp:
      if (const auto* inner = std::get_if<sdk::LlamaCppBackendError>(&e.payload)) {
        return llama_cpp_class(*inner);
      }
      return Class::BackendError;
    case K::MlxLm:
      if (const auto* inner = std::get_if<sdk::MlxLmBackendError>(&e.payload)) {
        return mlx_lm_class(*inner);
      }
      return Class::BackendError;
    case K::BackendContract:
    case K::MlxRuntimeArtifactsRequired:
    case K::UnsupportedHostHardware:
    case K::MissingLlamaCppConfig:
    case K::MissingMlxLmConfig:
    case K::MissingDelegatedRuntime:
    case K::WhisperUnavailable:
      return Class::UnsupportedHost;
    case K::MlxRuntimeUnavailable:
    case K::StreamEndedWithoutResponse:
    case K::RequestReportInvariantViolation:
    case K::Core:
    case K::MetalRuntime:
    case K::EmbeddingFailed:
    case K::WhisperFailed:
      return Class::EngineError;
    case K::LlamaCppStreamEndedBeforeStop:
    case K::MlxLmStreamEndedBeforeStop:
      return Class::BackendError;
    default:
      return Class::InvalidRequest;
  }
}

}  // namespace

ErrorReply map_session_error(const sdk::EngineSessionError& error) {
  if (error.kind == K::NotSupportedYet) return error_response(501, "not_implemented", error.message());
  return session_error_response(session_class(error), error.message());
}

}  // namespace zo::server::state
