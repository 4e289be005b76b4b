// EngineSessionError: the one error type of every session operation, with the three errors it
// wraps from the session's own backends. The message texts are part of the interface: the
// server copies them into its error envelopes and stream error events unchanged.
//
//   return base::err(EngineSessionError::duplicate_request_id(id));
//   log << e.debug_string();     // "DuplicateRequestId { request_id: 7 }"
//   reply(e.message());          // "request id 7 is already in use by a live or terminal request"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/text.h"
#include "core/engine/errors.h"
#include "core/engine/multimodal_inputs.h"
#include "core/metal/metal_error.h"
#include "sdk/backend.h"

namespace zo::sdk {

// Inconsistent backend selection, found while a session configuration is validated.
struct BackendContractError {
  enum class Kind : std::uint8_t {
    UnsupportedCannotResolve,
    MlxBackendRequiresMlxTier,
    MlxBackendCannotHaveFallbackReason,
    LlamaCppBackendRequiresLlamaCppTier,
    MlxOnlyPolicyCannotResolveLlamaCpp,
    MlxOnlyPolicyCannotResolveMlxLmDelegated,
    MlxLmBackendRequiresMlxLmTier,
    MlxLmBackendRequiresDelegationReason,
    LlamaCppBackendRequiresFallbackReason,
  };
  Kind kind = Kind::UnsupportedCannotResolve;
  SelectedBackend selected_backend = SelectedBackend::Mlx;
  SupportTier support_tier = SupportTier::MlxPreview;

  std::string message() const;
  std::string debug_string() const;
  std::string debug_string_pretty() const { return base::expand_debug(debug_string()); }
  friend bool operator==(const BackendContractError&, const BackendContractError&) = default;
};

// Failures of the llama.cpp command-line program and server backends. `source` holds the
// underlying I/O, JSON, decoding or HTTP-client error's own message.
struct LlamaCppBackendError {
  enum class Kind : std::uint8_t {
    MissingInputText,
    MissingPromptInput,
    UnsupportedTokenPrompt,
    AmbiguousPromptInput,
    BackendConfigMismatch,
    CommandLaunch,
    CommandFailed,
    CommandTimedOut,
    NonUtf8Output,
    PromptFileWrite,
    HttpRequest,
    SerializeRequestJson,
    HttpStatus,
    HttpResponseRead,
    InvalidResponseJson,
    StreamErrorObject,
    MissingCompletionChoice,
    StreamingNotSupported,
  };
  Kind kind = Kind::MissingInputText;
  SelectedBackend selected_backend = SelectedBackend::LlamaCpp;  // also configured_backend
  SelectedBackend resolved_backend = SelectedBackend::LlamaCpp;
  std::string command;   // CommandLaunch, CommandFailed, CommandTimedOut, NonUtf8Output
  std::string path;      // PromptFileWrite
  std::string endpoint;  // the HTTP variants
  std::string source;
  std::string status;  // CommandFailed: the exit-status text
  std::uint16_t http_status = 0;
  std::string body;  // HttpStatus
  std::string stderr_text;
  std::string text;  // StreamErrorObject: the error object's message
  std::uint64_t timeout_seconds = 0;

  std::string message() const;
  std::string debug_string() const;
  std::string debug_string_pretty() const { return base::expand_debug(debug_string()); }
  friend bool operator==(const LlamaCppBackendError&, const LlamaCppBackendError&) = default;
};

// Failures of the mlx-lm server backend.
struct MlxLmBackendError {
  enum class Kind : std::uint8_t {
    BackendConfigMismatch,
    MissingInputText,
    UnsupportedTokenPrompt,
    SerializeRequestJson,
    HttpRequest,
    HttpStatus,
    InvalidResponseJson,
    MissingCompletionChoice,
    SseRead,
    InvalidStreamChunk,
    MissingStreamChoice,
  };
  Kind kind = Kind::MissingInputText;
  SelectedBackend configured_backend = SelectedBackend::MlxLmDelegated;
  SelectedBackend resolved_backend = SelectedBackend::MlxLmDelegated;
  std::string endpoint;
  std::string source;
  std::uint16_t http_status = 0;
  std::string body;

  std::string message() const;
  std::string debug_string() const;
  std::string debug_string_pretty() const { return base::expand_debug(debug_string()); }
  friend bool operator==(const MlxLmBackendError&, const MlxLmBackendError&) = default;
};

// Whether a delegated backend refused the request's shape (the caller's error) rather than
// failing in its process, transport or response.
bool is_request_shape_error(const LlamaCppBackendError& e);
bool is_request_shape_error(const MlxLmBackendError& e);

// A request's media payloads failed their checks against the prompt.
using RequestMultimodalInputError = core::RequestMultimodalInputError;

struct EngineSessionError {
  enum class Kind : std::uint8_t {
    BackendContract,
    LlamaCpp,
    MlxLm,
    InvalidMaxBatchTokens,
    EmptyInputTokens,
    InvalidMaxOutputTokens,
    InvalidNoRepeatNgram,
    MlxBackendRequiresTokenizedInput,
    MultimodalInputsRequireNativeMlx,
    MultimodalPromptExceedsMaxBatchTokens,
    InvalidMultimodalInputs,
    MlxRuntimeArtifactsRequired,
    MlxRuntimeUnavailable,
    MlxMtpRequiredButUnavailable,
    InvalidRequestId,
    DuplicateRequestId,
    UnsupportedSupportTier,
    UnsupportedHostHardware,
    MissingLlamaCppConfig,
    MissingMlxLmConfig,
    MissingDelegatedRuntime,
    LlamaCppDoesNotSupportLifecycle,
    MlxLmDoesNotSupportStreaming,
    MlxLmDoesNotSupportLifecycle,
    NativeBackendStatelessStreamNotSupported,
    LlamaCppStreamEndedBeforeStop,
    MlxLmStreamEndedBeforeStop,
    MissingRequestSnapshot,
    StreamEndedWithoutResponse,
    RequestDidNotTerminate,
    RequestReportInvariantViolation,
    Core,
    MetalRuntime,
    EmbeddingNotSupported,
    EmbeddingFailed,
    WhisperUnavailable,
    WhisperTextGenerationUnsupported,
    WhisperInvalidLanguage,
    WhisperFailed,
    // A request that leads into a route this build does not have (delegated generation asked
    // of a native session); the text names it. Without it such a request would be ignored or
    // answered by another route, a failure reported as success.
    NotSupportedYet,
    // A prompt token id the native model's vocabulary does not have (refused at submission:
    // the model would otherwise index past its embedding table).
    InputTokenOutsideVocabulary,
    // Text generation asked of a native embedding encoder (it has no decode path): refused at
    // submission, as a request for the wrong model. Admitted, the request would hold KV blocks
    // until the runner refuses its first item, and the client's mistake would come back as a
    // failure of the engine (500) instead of an invalid request (400).
    EmbeddingModelTextGenerationUnsupported,
    // A sampling setting that is NaN or infinite (temperature, top_p, min_p,
    // repetition_penalty), or outside its range (top_p in (0, 1], min_p in [0, 1], a positive
    // repetition_penalty): refused at submission, since the sampler's comparisons and divisions
    // have no meaning for it, or silently drop the filter. The payload names the setting and
    // the rule it breaks.
    InvalidSamplingValue,
    // A request whose prompt and output limit need more KV blocks than the native pool has:
    // it could never finish, even alone. Admitted, it would be preempted and recomputed again
    // and again (or wait for blocks for ever) and never end. The text gives the counts.
    RequestExceedsKvPool,
  };
  // The fields of the variants that carry some, one record per shape.
  struct NgramLimits {
    std::uint32_t no_repeat_ngram_size = 0;
    std::uint32_t ngram_window = 0;
  };
  struct PromptOverBudget {
    std::uint32_t prompt_len = 0;
    std::uint32_t max_batch_tokens = 0;
  };
  struct Backend {
    SelectedBackend selected_backend = SelectedBackend::Mlx;
  };
  struct Request {
    std::uint64_t request_id = 0;
  };
  struct RequestOnBackend {
    std::uint64_t request_id = 0;
    SelectedBackend selected_backend = SelectedBackend::Mlx;
  };
  struct RequestCount {  // observed_event_count or max_steps, as the kind says
    std::uint64_t request_id = 0;
    std::uint64_t count = 0;
  };
  struct RequestMessage {
    std::uint64_t request_id = 0;
    std::string message;
  };
  struct Operation {  // a lifecycle operation a delegated backend lacks
    SelectedBackend selected_backend = SelectedBackend::Mlx;
    std::string operation;
  };
  struct Text {  // detected_host, message, language or field, as the kind says
    std::string text;
  };
  struct UnsupportedHost {
    std::string detected_host;
    std::string requirement;
  };
  struct TokenOutsideVocabulary {
    std::uint64_t token_id = 0;
    std::uint64_t vocab_size = 0;
  };
  struct SamplingRule {  // the setting and what it must be ("a finite number", ...)
    std::string field;
    std::string rule;
  };
  // The wrapped error of the wrapping variants, or the fields of the others; empty for the
  // plain ones.
  using Payload = std::variant<std::monostate, BackendContractError, LlamaCppBackendError, MlxLmBackendError,
                               RequestMultimodalInputError, core::EngineCoreError, core::MetalRuntimeError, NgramLimits,
                               PromptOverBudget, Backend, Request, RequestOnBackend, RequestCount, RequestMessage,
                               Operation, Text, UnsupportedHost, TokenOutsideVocabulary, SamplingRule>;

  Kind kind = Kind::InvalidRequestId;
  Payload payload;

  // Plain variants without fields.
  static EngineSessionError of(Kind kind);
  // Any variant with its payload; the payload must be the one the kind documents.
  static EngineSessionError with(Kind kind, Payload payload);
  // Wrapping variants.
  EngineSessionError(BackendContractError e);         // NOLINT: wraps as BackendContract
  EngineSessionError(LlamaCppBackendError e);         // NOLINT: wraps as LlamaCpp
  EngineSessionError(MlxLmBackendError e);            // NOLINT: wraps as MlxLm
  EngineSessionError(RequestMultimodalInputError e);  // NOLINT: wraps as InvalidMultimodalInputs
  EngineSessionError(core::EngineCoreError e);        // NOLINT: wraps as Core
  EngineSessionError(core::MetalRuntimeError e);      // NOLINT: wraps as MetalRuntime
  EngineSessionError() = default;

  static EngineSessionError invalid_no_repeat_ngram(std::uint32_t size, std::uint32_t window);
  static EngineSessionError multimodal_requires_native(SelectedBackend backend);
  static EngineSessionError multimodal_prompt_too_long(std::uint32_t prompt_len, std::uint32_t max_batch_tokens);
  static EngineSessionError duplicate_request_id(std::uint64_t id);
  // `requirement` is what the host gate's rule asks ("macOS 26 or later on Apple M2 or newer").
  static EngineSessionError unsupported_host(std::string detected_host, std::string requirement);
  static EngineSessionError missing_llama_cpp_config(SelectedBackend backend);
  static EngineSessionError missing_delegated_runtime(SelectedBackend backend);
  static EngineSessionError llama_cpp_lifecycle(SelectedBackend backend, std::string operation);
  static EngineSessionError mlx_lm_lifecycle(std::string operation);
  static EngineSessionError native_stateless_stream(SelectedBackend backend);
  static EngineSessionError llama_cpp_stream_ended(std::uint64_t id, SelectedBackend backend);
  static EngineSessionError mlx_lm_stream_ended(std::uint64_t id);
  static EngineSessionError missing_request_snapshot(std::uint64_t id);
  static EngineSessionError stream_ended_without_response(std::uint64_t id, std::uint64_t events);
  static EngineSessionError did_not_terminate(std::uint64_t id, std::uint64_t max_steps);
  static EngineSessionError report_invariant(std::uint64_t id, std::string message);
  static EngineSessionError embedding_failed(std::string message);
  static EngineSessionError whisper_invalid_language(std::string language);
  static EngineSessionError whisper_failed(std::string message);
  static EngineSessionError not_supported_yet(std::string message);
  static EngineSessionError input_token_outside_vocabulary(std::uint32_t token_id, std::uint64_t vocab_size);
  // `rule` completes "generate request <field> must be ...".
  static EngineSessionError invalid_sampling_value(std::string field, std::string rule = "a finite number");
  static EngineSessionError request_exceeds_kv_pool(std::string message);

  std::string message() const;
  // The message as a new string (what error envelopes and exception texts carry).
  std::string to_string() const { return message(); }
  // Variant name, then the wrapped error in parentheses or the named fields in braces:
  // "DuplicateRequestId { request_id: 7 }", "Core(StepIdOverflow)".
  std::string debug_string() const;
  // The same, one field or wrapped value a line, four spaces a level.
  std::string debug_string_pretty() const { return base::expand_debug(debug_string()); }
  std::string_view variant_name() const;
};

}  // namespace zo::sdk
