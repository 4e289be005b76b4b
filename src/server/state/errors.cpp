/*
 * Turns failures into an HTTP status with a JSON envelope. The builders here all end in
 * error_response, which derives the type from the status so that the two agree. to_json then
 * writes the envelope by hand in a fixed key order, and to_http pairs that text with the status.
 */
#include "server/state/errors.h"

#include "base/json.h"
#include "base/text.h"

namespace zo::server::state {
namespace {

void write_optional(std::string& out, const std::optional<std::string>& v) {
  // Presence decides, not content: a code that is set but empty is still written as a string, not
  // as null.
  if (v) {
    base::json::write_string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

std::string ErrorResponse::to_json() const {
  std::string out;
  // Only a starting capacity; a longer message makes the string grow.
  out.reserve(128);
  out += "{\"error\":{\"type\":";
  // The literals carry the keys and punctuation but no quotes around values; those come from the
  // string writer.
  base::json::write_string(out, error.type);
  out += ",\"code\":";
  write_optional(out, error.code);
  out += ",\"param\":";
  write_optional(out, error.param);
  out += ",\"message\":";
  base::json::write_string(out, error.message);
  out += "}}";
  return out;
}

http::Response ErrorReply::to_http() const { return http::Response::json(status, body.to_json()); }

// The only boundary is 500, so 499 gives "invalid_request_error". A success status would too, so
// this is meaningful for error statuses only.
std::string_view error_type_for_status(int status) { return status < 500 ? "invalid_request_error" : "server_error"; }

ErrorReply error_response(int status, std::string_view code, std::string message) {
  ErrorReply reply;
  reply.status = status;
  reply.body.error.type = std::string(error_type_for_status(status));
  reply.body.error.code = std::string(code);
  reply.body.error.message = std::move(message);
  return reply;
}

ErrorReply http_error_response(int status, std::string message) {
  // The range picks a default that the switch then overrides for particular statuses: 422 keeps
  // "invalid_request" and 503 keeps "server_error", while 501 starts as "server_error" and becomes
  // "not_implemented".
  std::string_view code = status >= 500 ? "server_error" : "invalid_request";
  switch (status) {
    case 404: code = "not_found"; break;
    case 405: code = "method_not_allowed"; break;
    case 413: code = "payload_too_large"; break;
    case 415: code = "unsupported_media_type"; break;
    case 431: code = "request_header_fields_too_large"; break;
    case 501: code = "not_implemented"; break;
    default: break;
  }
  return error_response(status, code, std::move(message));
}

ErrorReply not_implemented_response(std::string_view method, std::string_view path) {
  return error_response(
      501, "not_implemented",
      std::string(method) + " " + std::string(path) + " is not supported yet by this build of zo-engine-server");
}

ErrorReply session_error_response(SessionErrorClass kind, std::string message) {
  switch (kind) {
    case SessionErrorClass::InvalidRequest: return error_response(400, "invalid_request", std::move(message));
    case SessionErrorClass::UnsupportedHost: return error_response(503, "unsupported_host", std::move(message));
    case SessionErrorClass::EngineError: return error_response(500, "engine_error", std::move(message));
    case SessionErrorClass::BackendError: return error_response(502, "backend_error", std::move(message));
  }
  // Reached only when `kind` holds a value outside the enumerators, since each case returns. For
  // the same reason `message` has not been moved from yet.
  return error_response(500, "engine_error", std::move(message));
}

ErrorReply service_saturated_response() {
  return error_response(503, "service_saturated", "native generation command queue is saturated; retry shortly");
}

ErrorReply service_unavailable_response() {
  return error_response(503, "service_unavailable", "native generation worker is unavailable");
}

ErrorReply client_gone_response() {
  return error_response(499, "client_closed_request", "the client closed the connection before the response was ready");
}

// For request 7 with 3 events the message reads "generation request 7 did not complete within the
// configured deadline (3 stream event(s) observed)".
ErrorReply generation_deadline_response(std::uint64_t request_id, std::uint64_t observed_event_count) {
  return error_response(504, "generation_deadline_exceeded",
                        "generation request " + std::to_string(request_id) +
                            " did not complete within the configured deadline (" +
                            std::to_string(observed_event_count) + " stream event(s) observed)");
}

ErrorReply map_blocking_task_error(std::string_view description) {
  return error_response(500, "engine_error", "blocking server task failed: " + std::string(description));
}

}  // namespace zo::server::state
