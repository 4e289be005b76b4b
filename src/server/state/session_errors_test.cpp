#include "server/state/session_errors.h"

#include <gtest/gtest.h>

namespace zo::server::state {
namespace {

using E = sdk::EngineSessionError;

TEST(SessionErrorsTest, StatusAndCodeByVariantWithTheErrorsOwnText) {
  sdk::LlamaCppBackendError timed_out;
  timed_out.kind = sdk::LlamaCppBackendError::Kind::CommandTimedOut;
  sdk::LlamaCppBackendError no_text;
  no_text.kind = sdk::LlamaCppBackendError::Kind::MissingInputText;
  sdk::MlxLmBackendError sse;
  sse.kind = sdk::MlxLmBackendError::Kind::SseRead;
  struct Case {
    E error;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {E::of(E::Kind::EmbeddingNotSupported), 400, "invalid_request"},
      {E::duplicate_request_id(7), 400, "invalid_request"},
      {E::unsupported_host("host", "a processor with AVX2"), 503, "unsupported_host"},
      {E::of(E::Kind::MlxRuntimeUnavailable), 500, "engine_error"},
      {E(timed_out), 502, "backend_error"},
      {E(no_text), 400, "invalid_request"},
      {E(sse), 502, "backend_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    ErrorReply r = map_session_error(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.error.code, c.code);
    EXPECT_EQ(r.body.error.message, c.error.message());
  }
  EXPECT_EQ(map_session_error(E::duplicate_request_id(7)).body.error.message,
            "request id 7 is already in use by a live or terminal request");
}

}  // namespace
}  // namespace zo::server::state
