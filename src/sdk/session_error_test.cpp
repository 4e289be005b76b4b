/*
 * Pins the exact text that session errors produce, both the user-facing message and the debug
 * forms. Two small builders supply backend errors that several rows share, and the tests wrap them
 * through the converting constructors, so a row covers the wrapper and the wrapped error together.
 * Expected strings are written out in full rather than assembled, so a change of wording, field
 * name or field order in any covered variant fails here. The tests share no state and can run in
 * any order.
 */
#include "sdk/session_error.h"

#include <gtest/gtest.h>

namespace zo::sdk {
namespace {

using K = EngineSessionError::Kind;

// The two backends differ on purpose: the message must read "expected MlxLmDelegated, got Mlx", so
// swapping configured and resolved would show up in the text.
MlxLmBackendError mlx_lm_mismatch() {
  MlxLmBackendError e;
  e.kind = MlxLmBackendError::Kind::BackendConfigMismatch;
  e.configured_backend = SelectedBackend::MlxLmDelegated;
  e.resolved_backend = SelectedBackend::Mlx;
  return e;
}

// Sets just the fields that the HttpStatus variant prints. The message gives them as endpoint,
// status and body, and the debug form labels http_status as "status: 503".
LlamaCppBackendError llama_http_status() {
  LlamaCppBackendError e;
  e.kind = LlamaCppBackendError::Kind::HttpStatus;
  e.endpoint = "http://h/completion";
  e.http_status = 503;
  e.body = "busy";
  return e;
}

TEST(EngineSessionError, MessagesFillTheirPlaceholders) {
  // The expected text can stay a plain C string because message() returns std::string, whose
  // comparison with it is by content, not by pointer.
  struct Case {
    EngineSessionError error;
    const char* message;
  };
  // Rows with two numbers use different values, so exchanged arguments are caught: 900 and 512
  // must land as the prompt length and the limit, 3 and 12 as the request id and the event count.
  // For the n-gram row the text shows the size 5 but not the window 3. The two host rows vary the
  // requirement to prove it comes from the argument and is not fixed text. The escaped bytes are a
  // UTF-8 dash; the space after them matters, since a hex escape would swallow a following hex
  // digit.
  const Case cases[] = {
      {EngineSessionError::duplicate_request_id(7), "request id 7 is already in use by a live or terminal request"},
      {EngineSessionError::invalid_no_repeat_ngram(5, 3),
       "no_repeat_ngram_size=5 requires ngram_window to be positive and at least as large"},
      {EngineSessionError::multimodal_requires_native(SelectedBackend::LlamaCpp),
       "multimodal_inputs require native MLX backend; delegated backend LlamaCpp is text-only"},
      {EngineSessionError::llama_cpp_lifecycle(SelectedBackend::LlamaCpp, "run_to_completion"),
       "llama.cpp backend LlamaCpp does not support run_to_completion in the preview SDK session yet"},
      {EngineSessionError::multimodal_prompt_too_long(900, 512),
       "multimodal prompt is 900 tokens but max_batch_tokens is 512; multimodal prefill must complete in one "
       "scheduler step \xE2\x80\x94 raise max_batch_tokens or reduce media size"},
      {EngineSessionError::unsupported_host("Apple M1", "macOS 26 or later on Apple M2 or newer"),
       "DE Durevo MLX requires macOS 26 or later on Apple M2 or newer; detected unsupported host Apple M1. Set "
       "ZO_ALLOW_UNSUPPORTED_HOST=1 only for internal development or CI bring-up."},
      {EngineSessionError::unsupported_host("Xeon without FMA", "a processor with AVX2, FMA and F16C"),
       "DE Durevo MLX requires a processor with AVX2, FMA and F16C; detected unsupported host Xeon without FMA. Set "
       "ZO_ALLOW_UNSUPPORTED_HOST=1 only for internal development or CI bring-up."},
      {EngineSessionError::stream_ended_without_response(3, 12),
       "stream for request 3 ended after 12 events without a final response"},
      {EngineSessionError::of(K::InvalidMaxBatchTokens), "max_batch_tokens must be greater than zero"},
      {EngineSessionError(core::EngineCoreError::step_overflow()), "step ID counter overflowed"},
      {EngineSessionError(mlx_lm_mismatch()), "mlx-lm backend expected MlxLmDelegated, got Mlx"},
      {EngineSessionError(llama_http_status()),
       "llama.cpp backend HTTP request to http://h/completion returned status 503: busy"},
      {EngineSessionError(BackendContractError{.kind = BackendContractError::Kind::LlamaCppBackendRequiresLlamaCppTier,
                                               .selected_backend = SelectedBackend::LlamaCpp,
                                               .support_tier = SupportTier::MlxPreview}),
       "llama.cpp backend LlamaCpp requires llama.cpp support tier, got MlxPreview"},
  };
  // All rows fail at this same source line, so the debug form is streamed to tell which error was
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug_string();
}

TEST(EngineSessionError, DebugFormNamesVariantAndFields) {
  // A variant with named fields prints them in braces.
  EXPECT_EQ(EngineSessionError::duplicate_request_id(7).debug_string(), "DuplicateRequestId { request_id: 7 }");
  // A plain variant prints its bare name, without empty braces.
  EXPECT_EQ(EngineSessionError::of(K::WhisperUnavailable).debug_string(), "WhisperUnavailable");
  // A wrapped error goes in parentheses in its own debug form, not as its message "step ID counter
  // overflowed".
  EXPECT_EQ(EngineSessionError(core::EngineCoreError::step_overflow()).debug_string(), "Core(StepIdOverflow)");
  // Enum values print bare while strings are quoted.
  EXPECT_EQ(EngineSessionError::llama_cpp_lifecycle(SelectedBackend::LlamaCpp, "submit_generate").debug_string(),
            "LlamaCppDoesNotSupportLifecycle { selected_backend: LlamaCpp, operation: \"submit_generate\" }");
}

TEST(EngineSessionError, DebugFormOfWrappedErrors) {
  struct Case {
    EngineSessionError error;
    const char* compact;
    const char* expanded;
  };
  // The expanded form puts each field or wrapped value on its own line, adds a trailing comma and
  // indents four spaces a level, so fields inside a wrapped error sit at eight. Names without
  // fields stay on one line. The report_invariant row guards the quoting: its message holds
  // commas, braces and parentheses, which must stay as they are and not be taken for structure.
  const Case cases[] = {
      {EngineSessionError::of(K::InvalidRequestId), "InvalidRequestId", "InvalidRequestId"},
      {EngineSessionError::duplicate_request_id(7), "DuplicateRequestId { request_id: 7 }",
       "DuplicateRequestId {\n    request_id: 7,\n}"},
      {EngineSessionError(llama_http_status()),
       "LlamaCpp(HttpStatus { endpoint: \"http://h/completion\", status: 503, body: \"busy\" })",
       "LlamaCpp(\n    HttpStatus {\n        endpoint: \"http://h/completion\",\n        status: 503,\n"
       "        body: \"busy\",\n    },\n)"},
      {EngineSessionError(BackendContractError{.kind = BackendContractError::Kind::LlamaCppBackendRequiresLlamaCppTier,
                                               .selected_backend = SelectedBackend::LlamaCpp,
                                               .support_tier = SupportTier::MlxPreview}),
       "BackendContract(LlamaCppBackendRequiresLlamaCppTier { selected_backend: LlamaCpp, support_tier: MlxPreview })",
       "BackendContract(\n    LlamaCppBackendRequiresLlamaCppTier {\n        selected_backend: LlamaCpp,\n"
       "        support_tier: MlxPreview,\n    },\n)"},
      {EngineSessionError::report_invariant(2, "a, b { c } (d)"),
       "RequestReportInvariantViolation { request_id: 2, message: \"a, b { c } (d)\" }",
       "RequestReportInvariantViolation {\n    request_id: 2,\n    message: \"a, b { c } (d)\",\n}"},
      {EngineSessionError(mlx_lm_mismatch()),
       "MlxLm(BackendConfigMismatch { configured_backend: MlxLmDelegated, "
       "resolved_backend: Mlx })",
       "MlxLm(\n    BackendConfigMismatch {\n        configured_backend: MlxLmDelegated,\n"
       "        resolved_backend: Mlx,\n    },\n)"},
      {EngineSessionError(
           core::MetalRuntimeError::with_path(core::MetalRuntimeError::Kind::MissingBuildArtifact, "/b/x.metallib")),
       "MetalRuntime(MissingBuildArtifact { path: \"/b/x.metallib\" })",
       "MetalRuntime(\n    MissingBuildArtifact {\n        path: \"/b/x.metallib\",\n    },\n)"},
      {EngineSessionError(core::MetalRuntimeError{.kind = core::MetalRuntimeError::Kind::NoSystemDevice}),
       "MetalRuntime(NoSystemDevice)", "MetalRuntime(\n    NoSystemDevice,\n)"},
      {EngineSessionError::of(EngineSessionError::Kind::EmbeddingNotSupported), "EmbeddingNotSupported",
       "EmbeddingNotSupported"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_string(), c.compact);
    EXPECT_EQ(c.error.debug_string_pretty(), c.expanded);
    // Compared with message() because to_string() must carry the user-facing text, not the debug
    // form.
    EXPECT_EQ(c.error.to_string(), c.error.message());
  }
}

}  // namespace
}  // namespace zo::sdk
