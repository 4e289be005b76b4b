// Error replies for engine-session failures: the variant of the session error decides the
// status and code, the message is always the error's own display text.
//
//   if (!result.ok()) return map_session_error(result.error()).to_http();
#pragma once

#include "sdk/session_error.h"
#include "server/state/errors.h"

namespace zo::server::generation {
struct GenerationServiceError;
}  // namespace zo::server::generation

namespace zo::server::state {

// 400 "invalid_request", 503 "unsupported_host", 500 "engine_error" or 502 "backend_error"
// (delegated backends by their inner error); a feature this build lacks gives 501
// "not_implemented".
ErrorReply map_session_error(const sdk::EngineSessionError& error);

// A generation service failure: engine errors through map_session_error; 503
// "service_saturated", the client-gone reply, 504 "generation_deadline_exceeded", else 503
// "service_unavailable".
ErrorReply map_generation_service_error(const generation::GenerationServiceError& error);

}  // namespace zo::server::state
