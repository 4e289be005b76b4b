// The JSON error envelope of the route handlers and the mappings that turn lower-level failures
// into error replies.
//
// An error reply is an HTTP status beside an `ErrorResponse`; its wire form is compact JSON
//   {"error":{"type":"invalid_request_error","code":"concurrency_limit","param":null,"message":"..."}}
// with the keys always present and always in that order (an absent code or param is null).
// `type` follows the status: "invalid_request_error" below 500, "server_error" from 500.
// The same bytes are the payload of streamed error events.
//
// The middleware's own refusals (401, 408, 429) are plain text and are not built here.
// Everything else the server answers with an error status carries the envelope, also the
// refusals of the HTTP layer itself (see http_error_response).
//
//   return error_response(429, "concurrency_limit", "retry shortly").to_http();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace zo::server::state {

struct ErrorBody {
  std::string type;
  std::optional<std::string> code;
  std::optional<std::string> param;
  std::string message;

  bool operator==(const ErrorBody&) const = default;
};

struct ErrorResponse {
  ErrorBody error;

  // The compact JSON text of the envelope.
  std::string to_json() const;
  bool operator==(const ErrorResponse&) const = default;
};

struct ErrorReply {
  int status = 500;
  ErrorResponse body;

  // "application/json" with the envelope and the status.
  http::Response to_http() const;
};

// "invalid_request_error" for status < 500, else "server_error".
std::string_view error_type_for_status(int status);

// The reply with `type` from the status, `code` set and `param` absent.
ErrorReply error_response(int status, std::string_view code, std::string message);

// The envelope of an error answered by the HTTP layer rather than a handler: a refusal of the
// transport (400 malformed request, 431, 501 unknown transfer coding, 500), of the router
// (404, 405) or of a request extractor (413, 415, 422, ...). The code follows the status:
// 404 "not_found", 405 "method_not_allowed", 413 "payload_too_large", 415
// "unsupported_media_type", 431 "request_header_fields_too_large", 501 "not_implemented",
// other 5xx "server_error", other 4xx "invalid_request".
ErrorReply http_error_response(int status, std::string message);

// 501 "not_implemented": the route exists but its handler is not part of this build yet.
ErrorReply not_implemented_response(std::string_view method, std::string_view path);

// How a session error is answered: the SDK's error variants fall into these classes.
enum class SessionErrorClass : std::uint8_t {
  InvalidRequest,   // 400 "invalid_request"
  UnsupportedHost,  // 503 "unsupported_host"
  EngineError,      // 500 "engine_error"
  BackendError,     // 502 "backend_error"
};
// The reply of a session error of that class; the message is the error's display text.
ErrorReply session_error_response(SessionErrorClass kind, std::string message);

// Generation-service failures other than a wrapped session error.
ErrorReply service_saturated_response();    // 503 "service_saturated"
ErrorReply service_unavailable_response();  // 503 "service_unavailable"
// 499 "client_closed_request": the client went away before its response was ready (the
// request was cancelled; the reply is only counted, nobody reads it).
ErrorReply client_gone_response();
ErrorReply generation_deadline_response(std::uint64_t request_id,
                                        std::uint64_t observed_event_count);  // 504

// A blocking task that failed abnormally: 500 "engine_error",
// "blocking server task failed: " + description.
ErrorReply map_blocking_task_error(std::string_view description);

}  // namespace zo::server::state
