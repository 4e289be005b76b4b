/*
 * Checks the JSON error envelope and the table of ready-made error replies that the state code
 * hands to HTTP clients. The first test compares whole strings, because key order, explicit nulls
 * and escapes are part of the wire format. It then follows one reply from its body through
 * to_http. The second test runs a table of builder calls through a single loop that compares
 * status, type, code, param and message. No case depends on another or leaves state behind.
 */
#include "server/state/errors.h"

#include <gtest/gtest.h>

#include "server/state/admission.h"
#include "server/state/blocking_task.h"

namespace zo::server::state {
namespace {

TEST(ErrorResponseTest, EnvelopeKeysInOrderWithNullsAndEscapes) {
  ErrorReply r = error_response(400, "invalid_request", "bad \"x\"\\\n\x01");
  EXPECT_EQ(r.body.to_json(),
            "{\"error\":{\"type\":\"invalid_request_error\",\"code\":\"invalid_request\","
            "\"param\":null,\"message\":\"bad \\\"x\\\"\\\\\\n\\u0001\"}}");
  // Filled by hand to leave the code empty: an absent code must be written as null, not dropped,
  // so clients find the same four keys in every envelope checked here.
  ErrorResponse no_code;
  no_code.error = {"server_error", std::nullopt, std::nullopt, "m"};
  EXPECT_EQ(no_code.to_json(),
            "{\"error\":{\"type\":\"server_error\",\"code\":null,\"param\":null,\"message\":\"m\"}}");
  // The HTTP body has to equal to_json() byte for byte, so the envelope checked above is also what
  // goes on the wire.
  http::Response res = r.to_http();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  EXPECT_EQ(res.body, r.body.to_json());
}

TEST(ErrorResponseTest, RepliesByStatusAndKind) {
  // One builder call with the fields it must produce. The message also labels the row in failure
  // output.
  struct Case {
    ErrorReply reply;
    int status;
    const char* type;
    const char* code;
    const char* message;
  };
  // The first rows straddle the boundary where the type changes: 499 still gives
  // invalid_request_error, 500 already gives server_error. The later rows fix the status and code
  // that each named condition maps to, such as 503 for a draining model but 429 for a saturated
  // one.
  const Case cases[] = {
      {error_response(499, "c", "m"), 499, "invalid_request_error", "c", "m"},
      {error_response(500, "c", "m"), 500, "server_error", "c", "m"},
      {error_response(429, "c", "m"), 429, "invalid_request_error", "c", "m"},
      {error_response(408, "c", "m"), 408, "invalid_request_error", "c", "m"},
      {session_error_response(SessionErrorClass::InvalidRequest, "embedding is not supported by the active backend"),
       400, "invalid_request_error", "invalid_request", "embedding is not supported by the active backend"},
      {session_error_response(SessionErrorClass::UnsupportedHost, "h"), 503, "server_error", "unsupported_host", "h"},
      {session_error_response(SessionErrorClass::EngineError, "embedding failed: x"), 500, "server_error",
       "engine_error", "embedding failed: x"},
      {session_error_response(SessionErrorClass::BackendError, "b"), 502, "server_error", "backend_error", "b"},
      {service_saturated_response(), 503, "server_error", "service_saturated",
       "native generation command queue is saturated; retry shortly"},
      {service_unavailable_response(), 503, "server_error", "service_unavailable",
       "native generation worker is unavailable"},
      {generation_deadline_response(7, 3), 504, "server_error", "generation_deadline_exceeded",
       "generation request 7 did not complete within the configured deadline (3 stream event(s) "
       "observed)"},
      {map_blocking_task_error("boom"), 500, "server_error", "engine_error", "blocking server task failed: boom"},
      {admission_error_response(AdmissionError::Draining), 503, "server_error", "model_loading",
       "the current model is draining for replacement; retry after loading completes"},
      {admission_error_response(AdmissionError::Saturated), 429, "invalid_request_error", "concurrency_limit",
       "server is at its maximum concurrent engine-job limit; retry shortly"},
      {admission_error_response(AdmissionError::ModelChanged), 503, "server_error", "model_changed",
       "the model changed while this request was being prepared; retry against the current "
       "model"},
      {media_capacity_response(), 429, "invalid_request_error", "media_capacity_exceeded",
       "inline media preprocessing is at capacity; retry after an active request finishes"},
      {media_timeout_response("media preprocessing exceeded its time limit"), 408, "invalid_request_error",
       "media_timeout", "media preprocessing exceeded its time limit"},
      {http_error_response(404, "no route for GET /nope"), 404, "invalid_request_error", "not_found",
       "no route for GET /nope"},
      {http_error_response(405, "m"), 405, "invalid_request_error", "method_not_allowed", "m"},
      {http_error_response(400, "m"), 400, "invalid_request_error", "invalid_request", "m"},
      {http_error_response(413, "m"), 413, "invalid_request_error", "payload_too_large", "m"},
      {http_error_response(415, "m"), 415, "invalid_request_error", "unsupported_media_type", "m"},
      {http_error_response(431, "m"), 431, "invalid_request_error", "request_header_fields_too_large", "m"},
      {http_error_response(500, "m"), 500, "server_error", "server_error", "m"},
      {http_error_response(501, "m"), 501, "server_error", "not_implemented", "m"},
      {client_gone_response(), 499, "invalid_request_error", "client_closed_request",
       "the client closed the connection before the response was ready"},
      {not_implemented_response("POST", "/v1/generate"), 501, "server_error", "not_implemented",
       "POST /v1/generate is not supported yet by this build of zo-engine-server"},
  };
  for (const Case& c : cases) {
    // The loop uses EXPECT checks, so one wrong row does not hide the rows after it; the trace
    // tells which row failed.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body.error.type, c.type);
    // The code is optional, so this comparison holds when a code is present and its text matches;
    // an empty one fails.
    EXPECT_EQ(c.reply.body.error.code, c.code);
    // None of the builders in the table blames a single request parameter, so param stays empty
    // throughout.
    EXPECT_EQ(c.reply.body.error.param, std::nullopt);
    EXPECT_EQ(c.reply.body.error.message, c.message);
  }
}

}  // namespace
}  // namespace zo::server::state
