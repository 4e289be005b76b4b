#include "sdk/session_error.h"

#include "base/text.h"

namespace zo::sdk {
namespace {

using base::debug_quote;

std::string backend(SelectedBackend b) { return std::string(debug_name(b)); }
std::string tier(SupportTier t) { return std::string(debug_name(t)); }

// Debug form of one named-field record: "Name { a: 1, b: \"x\" }".
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  Fields& add(std::string_view field, const std::string& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(field).append(": ").append(value);
    return *this;
  }
  Fields& text(std::string_view field, const std::string& value) { return add(field, debug_quote(value)); }
  Fields& num(std::string_view field, std::uint64_t value) { return add(field, std::to_string(value)); }
  std::string done() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

// ---- BackendContractError ------------------------------------------------------------------

std::string BackendContractError::message() const {
  switch (kind) {
    case Kind::UnsupportedCannotResolve: return "unsupported support tier cannot resolve to a runnable backend";
    case Kind::MlxBackendRequiresMlxTier: return "mlx backend requires a MLX support tier, got " + tier(support_tier);
    case Kind::MlxBackendCannotHaveFallbackReason: return "mlx backend cannot carry a fallback reason";
    case Kind::LlamaCppBackendRequiresLlamaCppTier:
      return "llama.cpp backend " + backend(selected_backend) + " requires llama.cpp support tier, got " +
             tier(support_tier);
    case Kind::MlxOnlyPolicyCannotResolveLlamaCpp:
      return "mlx_only policy cannot resolve to llama.cpp backend " + backend(selected_backend);
    case Kind::MlxOnlyPolicyCannotResolveMlxLmDelegated:
      return "mlx_only policy cannot resolve to mlx-lm delegated backend";
    case Kind::MlxLmBackendRequiresMlxLmTier:
      return "mlx-lm delegated backend requires mlx_lm_delegated support tier, got " + tier(support_tier);
    case Kind::MlxLmBackendRequiresDelegationReason:
      return "mlx-lm delegated backend requires fallback_reason/delegation reason";
    case Kind::LlamaCppBackendRequiresFallbackReason:
      return "llama.cpp backend " + backend(selected_backend) + " requires fallback_reason";
  }
  return {};
}

std::string BackendContractError::debug_string() const {
  switch (kind) {
    case Kind::UnsupportedCannotResolve: return "UnsupportedCannotResolve";
    case Kind::MlxBackendRequiresMlxTier:
      return Fields("MlxBackendRequiresMlxTier").add("support_tier", tier(support_tier)).done();
    case Kind::MlxBackendCannotHaveFallbackReason: return "MlxBackendCannotHaveFallbackReason";
    case Kind::LlamaCppBackendRequiresLlamaCppTier:
      return Fields("LlamaCppBackendRequiresLlamaCppTier")
          .add("selected_backend", backend(selected_backend))
          .add("support_tier", tier(support_tier))
          .done();
    case Kind::MlxOnlyPolicyCannotResolveLlamaCpp:
      return Fields("MlxOnlyPolicyCannotResolveLlamaCpp").add("selected_backend", backend(selected_backend)).done();
    case Kind::MlxOnlyPolicyCannotResolveMlxLmDelegated: return "MlxOnlyPolicyCannotResolveMlxLmDelegated";
    case Kind::MlxLmBackendRequiresMlxLmTier:
      return Fields("MlxLmBackendRequiresMlxLmTier").add("support_tier", tier(support_tier)).done();
    case Kind::MlxLmBackendRequiresDelegationReason: return "MlxLmBackendRequiresDelegationReason";
    case Kind::LlamaCppBackendRequiresFallbackReason:
      return Fields("LlamaCppBackendRequiresFallbackReason").add("selected_backend", backend(selected_backend)).done();
  }
  return {};
}

// ---- LlamaCppBackendError ------------------------------------------------------------------

bool is_request_shape_error(const LlamaCppBackendError& e) {
  using K = LlamaCppBackendError::Kind;
  switch (e.kind) {
    case K::MissingInputText:
    case K::MissingPromptInput:
    case K::UnsupportedTokenPrompt:
    case K::AmbiguousPromptInput:
    case K::BackendConfigMismatch:
    case K::StreamingNotSupported: return true;
    default: return false;
  }
}

bool is_request_shape_error(const MlxLmBackendError& e) {
  using K = MlxLmBackendError::Kind;
  return e.kind == K::BackendConfigMismatch || e.kind == K::MissingInputText || e.kind == K::UnsupportedTokenPrompt;
}

std::string LlamaCppBackendError::message() const {
  const std::string b = backend(selected_backend);
  switch (kind) {
    case Kind::MissingInputText: return "llama.cpp backend " + b + " requires input_text";
    case Kind::MissingPromptInput: return "llama.cpp backend " + b + " requires input_tokens or input_text";
    case Kind::UnsupportedTokenPrompt:
      return "llama.cpp backend " + b + " CLI path does not support tokenized prompt input yet";
    case Kind::AmbiguousPromptInput:
      return "llama.cpp backend " + b +
             " received both input_tokens and input_text, but this preview request shape cannot preserve mixed "
             "prompt ordering";
    case Kind::BackendConfigMismatch:
      return "llama.cpp backend config targets " + b + ", but session resolved " + backend(resolved_backend);
    case Kind::CommandLaunch: return "failed to launch llama.cpp backend command " + command + ": " + source;
    case Kind::CommandFailed:
      return "llama.cpp backend command " + command + " exited with status " + status + ": " + stderr_text;
    case Kind::CommandTimedOut:
      return "llama.cpp backend command " + command + " timed out after " + std::to_string(timeout_seconds) + "s";
    case Kind::NonUtf8Output: return "llama.cpp backend command " + command + " returned non-utf8 output: " + source;
    case Kind::PromptFileWrite: return "failed to stage llama.cpp backend prompt file " + path + ": " + source;
    case Kind::HttpRequest: return "llama.cpp backend HTTP request to " + endpoint + " failed: " + source;
    case Kind::SerializeRequestJson:
      return "llama.cpp backend HTTP request to " + endpoint + " could not be serialized: " + source;
    case Kind::HttpStatus:
      return "llama.cpp backend HTTP request to " + endpoint + " returned status " + std::to_string(http_status) +
             ": " + body;
    case Kind::HttpResponseRead:
      return "llama.cpp backend HTTP response from " + endpoint + " could not be read: " + source;
    case Kind::InvalidResponseJson:
      return "llama.cpp backend HTTP response from " + endpoint + " was not valid JSON: " + source;
    case Kind::StreamErrorObject:
      return "llama.cpp backend HTTP response from " + endpoint + " carried an error object: " + text;
    case Kind::MissingCompletionChoice:
      return "llama.cpp backend HTTP response from " + endpoint + " did not include a completion choice";
    case Kind::StreamingNotSupported:
      return "llama.cpp backend " + b + " does not support streaming generate in this preview contract";
  }
  return {};
}

std::string LlamaCppBackendError::debug_string() const {
  const std::string b = backend(selected_backend);
  switch (kind) {
    case Kind::MissingInputText: return Fields("MissingInputText").add("selected_backend", b).done();
    case Kind::MissingPromptInput: return Fields("MissingPromptInput").add("selected_backend", b).done();
    case Kind::UnsupportedTokenPrompt: return Fields("UnsupportedTokenPrompt").add("selected_backend", b).done();
    case Kind::AmbiguousPromptInput: return Fields("AmbiguousPromptInput").add("selected_backend", b).done();
    case Kind::BackendConfigMismatch:
      return Fields("BackendConfigMismatch")
          .add("configured_backend", b)
          .add("resolved_backend", backend(resolved_backend))
          .done();
    case Kind::CommandLaunch: return Fields("CommandLaunch").text("command", command).text("source", source).done();
    case Kind::CommandFailed:
      return Fields("CommandFailed").text("command", command).text("status", status).text("stderr", stderr_text).done();
    case Kind::CommandTimedOut:
      return Fields("CommandTimedOut").text("command", command).num("timeout_seconds", timeout_seconds).done();
    case Kind::NonUtf8Output: return Fields("NonUtf8Output").text("command", command).text("source", source).done();
    case Kind::PromptFileWrite: return Fields("PromptFileWrite").text("path", path).text("source", source).done();
    case Kind::HttpRequest: return Fields("HttpRequest").text("endpoint", endpoint).text("source", source).done();
    case Kind::SerializeRequestJson:
      return Fields("SerializeRequestJson").text("endpoint", endpoint).text("source", source).done();
    case Kind::HttpStatus:
      return Fields("HttpStatus").text("endpoint", endpoint).num("status", http_status).text("body", body).done();
    case Kind::HttpResponseRead:
      return Fields("HttpResponseRead").text("endpoint", endpoint).text("source", source).done();
    case Kind::InvalidResponseJson:
      return Fields("InvalidResponseJson").text("endpoint", endpoint).text("source", source).done();
    case Kind::StreamErrorObject:
      return Fields("StreamErrorObject").text("endpoint", endpoint).text("message", text).done();
    case Kind::MissingCompletionChoice: return Fields("MissingCompletionChoice").text("endpoint", endpoint).done();
    case Kind::StreamingNotSupported: return Fields("StreamingNotSupported").add("selected_backend", b).done();
  }
  return {};
}

// ---- MlxLmBackendError ---------------------------------------------------------------------

std::string MlxLmBackendError::message() const {
  switch (kind) {
    case Kind::BackendConfigMismatch:
      return "mlx-lm backend expected " + backend(configured_backend) + ", got " + backend(resolved_backend);
    case Kind::MissingInputText:
      return "mlx-lm delegated backend requires input_text; token-array prompts need ZO MLX mode";
    case Kind::UnsupportedTokenPrompt:
      return "mlx-lm delegated backend does not accept input_tokens in this preview contract";
    case Kind::SerializeRequestJson: return "failed to serialize mlx-lm request JSON for " + endpoint + ": " + source;
    case Kind::HttpRequest: return "mlx-lm backend HTTP request to " + endpoint + " failed: " + source;
    case Kind::HttpStatus:
      return "mlx-lm backend HTTP response from " + endpoint + " returned status " + std::to_string(http_status) +
             ": " + body;
    case Kind::InvalidResponseJson:
      return "mlx-lm backend HTTP response from " + endpoint + " was not valid JSON: " + source;
    case Kind::MissingCompletionChoice:
      return "mlx-lm backend HTTP response from " + endpoint + " did not include a completion choice";
    case Kind::SseRead: return "mlx-lm backend SSE read from " + endpoint + " failed: " + source;
    case Kind::InvalidStreamChunk:
      return "mlx-lm backend SSE chunk from " + endpoint + " was not valid JSON: " + source;
    case Kind::MissingStreamChoice:
      return "mlx-lm backend SSE stream from " + endpoint + " did not include a choice in chunk";
  }
  return {};
}

std::string MlxLmBackendError::debug_string() const {
  switch (kind) {
    case Kind::BackendConfigMismatch:
      return Fields("BackendConfigMismatch")
          .add("configured_backend", backend(configured_backend))
          .add("resolved_backend", backend(resolved_backend))
          .done();
    case Kind::MissingInputText: return "MissingInputText";
    case Kind::UnsupportedTokenPrompt: return "UnsupportedTokenPrompt";
    case Kind::SerializeRequestJson:
      return Fields("SerializeRequestJson").text("endpoint", endpoint).text("source", source).done();
    case Kind::HttpRequest: return Fields("HttpRequest").text("endpoint", endpoint).text("source", source).done();
    case Kind::HttpStatus:
      return Fields("HttpStatus").text("endpoint", endpoint).num("status", http_status).text("body", body).done();
    case Kind::InvalidResponseJson:
      return Fields("InvalidResponseJson").text("endpoint", endpoint).text("source", source).done();
    case Kind::MissingCompletionChoice: return Fields("MissingCompletionChoice").text("endpoint", endpoint).done();
    case Kind::SseRead: return Fields("SseRead").text("endpoint", endpoint).text("source", source).done();
    case Kind::InvalidStreamChunk:
      return Fields("InvalidStreamChunk").text("endpoint", endpoint).text("source", source).done();
    case Kind::MissingStreamChoice: return Fields("MissingStreamChoice").text("endpoint", endpoint).done();
  }
  return {};
}

// ---- EngineSessionError --------------------------------------------------------------------

EngineSessionError EngineSessionError::of(Kind kind) {
  EngineSessionError e;
  e.kind = kind;
  return e;
}

EngineSessionError::EngineSessionError(BackendContractError e) : kind(Kind::BackendContract), payload(std::move(e)) {}
EngineSessionError::EngineSessionError(LlamaCppBackendError e) : kind(Kind::LlamaCpp), payload(std::move(e)) {}
EngineSessionError::EngineSessionError(MlxLmBackendError e) : kind(Kind::MlxLm), payload(std::move(e)) {}
EngineSessionError::EngineSessionError(RequestMultimodalInputError e)
    : kind(Kind::InvalidMultimodalInputs), payload(std::move(e)) {}
EngineSessionError::EngineSessionError(core::EngineCoreError e) : kind(Kind::Core), payload(std::move(e)) {}
EngineSessionError::EngineSessionError(core::MetalRuntimeError e) : kind(Kind::MetalRuntime), payload(std::move(e)) {}

EngineSessionError EngineSessionError::with(Kind kind, Payload payload) {
  EngineSessionError e;
  e.kind = kind;
  e.payload = std::move(payload);
  return e;
}

EngineSessionError EngineSessionError::invalid_no_repeat_ngram(std::uint32_t size, std::uint32_t window) {
  return with(Kind::InvalidNoRepeatNgram, NgramLimits{size, window});
}
EngineSessionError EngineSessionError::multimodal_requires_native(SelectedBackend backend) {
  return with(Kind::MultimodalInputsRequireNativeMlx, Backend{backend});
}
EngineSessionError EngineSessionError::multimodal_prompt_too_long(std::uint32_t prompt_len, std::uint32_t max_batch) {
  return with(Kind::MultimodalPromptExceedsMaxBatchTokens, PromptOverBudget{prompt_len, max_batch});
}
EngineSessionError EngineSessionError::duplicate_request_id(std::uint64_t id) {
  return with(Kind::DuplicateRequestId, Request{id});
}
EngineSessionError EngineSessionError::unsupported_host(std::string detected_host, std::string requirement) {
  return with(Kind::UnsupportedHostHardware, UnsupportedHost{std::move(detected_host), std::move(requirement)});
}
EngineSessionError EngineSessionError::missing_llama_cpp_config(SelectedBackend backend) {
  return with(Kind::MissingLlamaCppConfig, Backend{backend});
}
EngineSessionError EngineSessionError::missing_delegated_runtime(SelectedBackend backend) {
  return with(Kind::MissingDelegatedRuntime, Backend{backend});
}
EngineSessionError EngineSessionError::llama_cpp_lifecycle(SelectedBackend backend, std::string operation) {
  return with(Kind::LlamaCppDoesNotSupportLifecycle, Operation{backend, std::move(operation)});
}
EngineSessionError EngineSessionError::mlx_lm_lifecycle(std::string operation) {
  return with(Kind::MlxLmDoesNotSupportLifecycle, Operation{SelectedBackend::Mlx, std::move(operation)});
}
EngineSessionError EngineSessionError::native_stateless_stream(SelectedBackend backend) {
  return with(Kind::NativeBackendStatelessStreamNotSupported, Backend{backend});
}
EngineSessionError EngineSessionError::llama_cpp_stream_ended(std::uint64_t id, SelectedBackend backend) {
  return with(Kind::LlamaCppStreamEndedBeforeStop, RequestOnBackend{id, backend});
}
EngineSessionError EngineSessionError::mlx_lm_stream_ended(std::uint64_t id) {
  return with(Kind::MlxLmStreamEndedBeforeStop, Request{id});
}
EngineSessionError EngineSessionError::missing_request_snapshot(std::uint64_t id) {
  return with(Kind::MissingRequestSnapshot, Request{id});
}
EngineSessionError EngineSessionError::stream_ended_without_response(std::uint64_t id, std::uint64_t events) {
  return with(Kind::StreamEndedWithoutResponse, RequestCount{id, events});
}
EngineSessionError EngineSessionError::did_not_terminate(std::uint64_t id, std::uint64_t max_steps) {
  return with(Kind::RequestDidNotTerminate, RequestCount{id, max_steps});
}
EngineSessionError EngineSessionError::report_invariant(std::uint64_t id, std::string message) {
  return with(Kind::RequestReportInvariantViolation, RequestMessage{id, std::move(message)});
}
EngineSessionError EngineSessionError::embedding_failed(std::string message) {
  return with(Kind::EmbeddingFailed, Text{std::move(message)});
}
EngineSessionError EngineSessionError::whisper_invalid_language(std::string language) {
  return with(Kind::WhisperInvalidLanguage, Text{std::move(language)});
}
EngineSessionError EngineSessionError::whisper_failed(std::string message) {
  return with(Kind::WhisperFailed, Text{std::move(message)});
}
EngineSessionError EngineSessionError::not_supported_yet(std::string message) {
  return with(Kind::NotSupportedYet, Text{std::move(message)});
}

EngineSessionError EngineSessionError::input_token_outside_vocabulary(std::uint32_t token_id,
                                                                      std::uint64_t vocab_size) {
  return with(Kind::InputTokenOutsideVocabulary, TokenOutsideVocabulary{token_id, vocab_size});
}

EngineSessionError EngineSessionError::invalid_sampling_value(std::string field, std::string rule) {
  return with(Kind::InvalidSamplingValue, SamplingRule{std::move(field), std::move(rule)});
}

EngineSessionError EngineSessionError::request_exceeds_kv_pool(std::string message) {
  return with(Kind::RequestExceedsKvPool, Text{std::move(message)});
}

std::string EngineSessionError::message() const {
  switch (kind) {
    case Kind::BackendContract: return std::get<BackendContractError>(payload).message();
    case Kind::LlamaCpp: return std::get<LlamaCppBackendError>(payload).message();
    case Kind::MlxLm: return std::get<MlxLmBackendError>(payload).message();
    case Kind::InvalidMaxBatchTokens: return "max_batch_tokens must be greater than zero";
    case Kind::EmptyInputTokens: return "generate request requires input_tokens or input_text";
    case Kind::InvalidMaxOutputTokens: return "generate request max_output_tokens must be greater than zero";
    // The text the session's validation, the server's error envelope and the Python module's
    // ValueError all publish: the size, a space, then the rule (no semicolon in between).
    case Kind::InvalidNoRepeatNgram:
      return "no_repeat_ngram_size=" + std::to_string(std::get<NgramLimits>(payload).no_repeat_ngram_size) +
             " requires ngram_window to be positive and at least as large";
    case Kind::MlxBackendRequiresTokenizedInput:
      return "MLX preview session only accepts pre-tokenized input_tokens; input_text requires a llama.cpp backend";
    case Kind::MultimodalInputsRequireNativeMlx:
      return "multimodal_inputs require native MLX backend; delegated backend " +
             backend(std::get<Backend>(payload).selected_backend) + " is text-only";
    case Kind::MultimodalPromptExceedsMaxBatchTokens: {
      const auto& p = std::get<PromptOverBudget>(payload);
      return "multimodal prompt is " + std::to_string(p.prompt_len) + " tokens but max_batch_tokens is " +
             std::to_string(p.max_batch_tokens) +
             "; multimodal prefill must complete in one scheduler step \u2014 raise max_batch_tokens or reduce "
             "media size";
    }
    case Kind::InvalidMultimodalInputs: return std::get<RequestMultimodalInputError>(payload).message();
    case Kind::MlxRuntimeArtifactsRequired:
      return "MLX mode requires validated Metal runtime artifacts; deterministic fallback is internal-only and must "
             "be explicitly enabled";
    case Kind::MlxRuntimeUnavailable:
      return "MLX runtime is not available; enable MLX mode support or configure a llama.cpp backend";
    case Kind::MlxMtpRequiredButUnavailable:
      return "MLX MTP was required, but no usable drafter was activated; check the model sidecar, route "
             "eligibility, and ZO_NO_SPEC";
    case Kind::InvalidRequestId: return "request_id must be greater than zero";
    case Kind::DuplicateRequestId:
      return "request id " + std::to_string(std::get<Request>(payload).request_id) +
             " is already in use by a live or terminal request";
    case Kind::UnsupportedSupportTier: return "unsupported support tier cannot start an engine session";
    case Kind::UnsupportedHostHardware: {
      // The host gate checks this runtime's own needs (ARCHITECTURE.md, host gate): the text
      // names that requirement ("a processor with AVX2, FMA and F16C") where a Metal build
      // names "macOS 26 or later on Apple M2 or newer"; the rest of the text is unchanged.
      const auto& p = std::get<UnsupportedHost>(payload);
      return "DE Durevo MLX requires " + p.requirement + "; detected unsupported host " + p.detected_host +
             ". Set ZO_ALLOW_UNSUPPORTED_HOST=1 only for internal development or CI bring-up.";
    }
    case Kind::MissingLlamaCppConfig:
      return "llama.cpp backend " + backend(std::get<Backend>(payload).selected_backend) +
             " requires llama_backend config";
    case Kind::MissingMlxLmConfig: return "mlx-lm delegated backend requires mlx_lm_backend config";
    case Kind::MissingDelegatedRuntime:
      return "delegated backend " + backend(std::get<Backend>(payload).selected_backend) + " is missing runtime report";
    case Kind::LlamaCppDoesNotSupportLifecycle: {
      const auto& p = std::get<Operation>(payload);
      return "llama.cpp backend " + backend(p.selected_backend) + " does not support " + p.operation +
             " in the preview SDK session yet";
    }
    case Kind::MlxLmDoesNotSupportStreaming:
      return "mlx-lm delegated backend does not support streaming in this preview contract";
    case Kind::MlxLmDoesNotSupportLifecycle:
      return "mlx-lm delegated backend does not support " + std::get<Operation>(payload).operation +
             " in the preview SDK lifecycle";
    case Kind::NativeBackendStatelessStreamNotSupported:
      return "stateless streaming is not supported for the native MLX backend (" +
             backend(std::get<Backend>(payload).selected_backend) + "); use EngineSession streaming methods instead";
    case Kind::LlamaCppStreamEndedBeforeStop: {
      const auto& p = std::get<RequestOnBackend>(payload);
      return "llama.cpp stream for request " + std::to_string(p.request_id) + " on backend " +
             backend(p.selected_backend) + " ended before a terminal stop marker";
    }
    case Kind::MlxLmStreamEndedBeforeStop:
      return "mlx-lm delegated stream for request " + std::to_string(std::get<Request>(payload).request_id) +
             " ended before a terminal finish_reason or [DONE] marker; the connection may have closed prematurely";
    case Kind::MissingRequestSnapshot:
      return "request " + std::to_string(std::get<Request>(payload).request_id) + " is missing from session state";
    case Kind::StreamEndedWithoutResponse: {
      const auto& p = std::get<RequestCount>(payload);
      return "stream for request " + std::to_string(p.request_id) + " ended after " + std::to_string(p.count) +
             " events without a final response";
    }
    case Kind::RequestDidNotTerminate: {
      const auto& p = std::get<RequestCount>(payload);
      return "request " + std::to_string(p.request_id) + " did not terminate within " + std::to_string(p.count) +
             " steps";
    }
    case Kind::RequestReportInvariantViolation: {
      const auto& p = std::get<RequestMessage>(payload);
      return "request " + std::to_string(p.request_id) + " violated session report invariants: " + p.message;
    }
    case Kind::Core: return std::get<core::EngineCoreError>(payload).message();
    case Kind::MetalRuntime: return std::get<core::MetalRuntimeError>(payload).to_string();
    case Kind::EmbeddingNotSupported: return "embedding is not supported by the active backend";
    case Kind::EmbeddingFailed: return "embedding failed: " + std::get<Text>(payload).text;
    case Kind::WhisperUnavailable: return "speech transcription requires a loaded native Whisper model";
    case Kind::WhisperTextGenerationUnsupported:
      return "Whisper models support speech transcription/translation, not text generation";
    case Kind::WhisperInvalidLanguage: return "unsupported Whisper language: " + std::get<Text>(payload).text;
    case Kind::WhisperFailed: return "Whisper inference failed: " + std::get<Text>(payload).text;
    case Kind::NotSupportedYet: return std::get<Text>(payload).text;
    case Kind::InputTokenOutsideVocabulary: {
      const auto& p = std::get<TokenOutsideVocabulary>(payload);
      return "input token id " + std::to_string(p.token_id) + " is outside the model vocabulary of " +
             std::to_string(p.vocab_size) + " tokens";
    }
    case Kind::EmbeddingModelTextGenerationUnsupported:
      return "embedding models produce embeddings, not text generation";
    case Kind::InvalidSamplingValue: {
      const auto& p = std::get<SamplingRule>(payload);
      return "generate request " + p.field + " must be " + p.rule;
    }
    case Kind::RequestExceedsKvPool: return std::get<Text>(payload).text;
  }
  return {};
}

std::string_view EngineSessionError::variant_name() const {
  static constexpr std::string_view kNames[] = {
      "BackendContract",
      "LlamaCpp",
      "MlxLm",
      "InvalidMaxBatchTokens",
      "EmptyInputTokens",
      "InvalidMaxOutputTokens",
      "InvalidNoRepeatNgram",
      "MlxBackendRequiresTokenizedInput",
      "MultimodalInputsRequireNativeMlx",
      "MultimodalPromptExceedsMaxBatchTokens",
      "InvalidMultimodalInputs",
      "MlxRuntimeArtifactsRequired",
      "MlxRuntimeUnavailable",
      "MlxMtpRequiredButUnavailable",
      "InvalidRequestId",
      "DuplicateRequestId",
      "UnsupportedSupportTier",
      "UnsupportedHostHardware",
      "MissingLlamaCppConfig",
      "MissingMlxLmConfig",
      "MissingDelegatedRuntime",
      "LlamaCppDoesNotSupportLifecycle",
      "MlxLmDoesNotSupportStreaming",
      "MlxLmDoesNotSupportLifecycle",
      "NativeBackendStatelessStreamNotSupported",
      "LlamaCppStreamEndedBeforeStop",
      "MlxLmStreamEndedBeforeStop",
      "MissingRequestSnapshot",
      "StreamEndedWithoutResponse",
      "RequestDidNotTerminate",
      "RequestReportInvariantViolation",
      "Core",
      "MetalRuntime",
      "EmbeddingNotSupported",
      "EmbeddingFailed",
      "WhisperUnavailable",
      "WhisperTextGenerationUnsupported",
      "WhisperInvalidLanguage",
      "WhisperFailed",
      "NotSupportedYet",
      "InputTokenOutsideVocabulary",
      "EmbeddingModelTextGenerationUnsupported",
      "InvalidSamplingValue",
      "RequestExceedsKvPool",
  };
  return kNames[static_cast<size_t>(kind)];
}

std::string EngineSessionError::debug_string() const {
  const std::string name(variant_name());
  switch (kind) {
    case Kind::BackendContract: return name + "(" + std::get<BackendContractError>(payload).debug_string() + ")";
    case Kind::LlamaCpp: return name + "(" + std::get<LlamaCppBackendError>(payload).debug_string() + ")";
    case Kind::MlxLm: return name + "(" + std::get<MlxLmBackendError>(payload).debug_string() + ")";
    case Kind::InvalidMultimodalInputs:
      return name + "(" + std::get<RequestMultimodalInputError>(payload).debug_string() + ")";
    case Kind::Core: return name + "(" + std::get<core::EngineCoreError>(payload).debug_string() + ")";
    case Kind::MetalRuntime: return name + "(" + std::get<core::MetalRuntimeError>(payload).debug_string() + ")";
    case Kind::InvalidNoRepeatNgram: {
      const auto& p = std::get<NgramLimits>(payload);
      return Fields(name)
          .num("no_repeat_ngram_size", p.no_repeat_ngram_size)
          .num("ngram_window", p.ngram_window)
          .done();
    }
    case Kind::MultimodalInputsRequireNativeMlx:
    case Kind::MissingLlamaCppConfig:
    case Kind::MissingDelegatedRuntime:
    case Kind::NativeBackendStatelessStreamNotSupported:
      return Fields(name).add("selected_backend", backend(std::get<Backend>(payload).selected_backend)).done();
    case Kind::MultimodalPromptExceedsMaxBatchTokens: {
      const auto& p = std::get<PromptOverBudget>(payload);
      return Fields(name).num("prompt_len", p.prompt_len).num("max_batch_tokens", p.max_batch_tokens).done();
    }
    case Kind::DuplicateRequestId:
    case Kind::MlxLmStreamEndedBeforeStop:
    case Kind::MissingRequestSnapshot:
      return Fields(name).num("request_id", std::get<Request>(payload).request_id).done();
    case Kind::UnsupportedHostHardware:
      return Fields(name).text("detected_host", std::get<UnsupportedHost>(payload).detected_host).done();
    case Kind::LlamaCppDoesNotSupportLifecycle: {
      const auto& p = std::get<Operation>(payload);
      return Fields(name).add("selected_backend", backend(p.selected_backend)).text("operation", p.operation).done();
    }
    case Kind::MlxLmDoesNotSupportLifecycle:
      return Fields(name).text("operation", std::get<Operation>(payload).operation).done();
    case Kind::LlamaCppStreamEndedBeforeStop: {
      const auto& p = std::get<RequestOnBackend>(payload);
      return Fields(name).num("request_id", p.request_id).add("selected_backend", backend(p.selected_backend)).done();
    }
    case Kind::StreamEndedWithoutResponse: {
      const auto& p = std::get<RequestCount>(payload);
      return Fields(name).num("request_id", p.request_id).num("observed_event_count", p.count).done();
    }
    case Kind::RequestDidNotTerminate: {
      const auto& p = std::get<RequestCount>(payload);
      return Fields(name).num("request_id", p.request_id).num("max_steps", p.count).done();
    }
    case Kind::RequestReportInvariantViolation: {
      const auto& p = std::get<RequestMessage>(payload);
      return Fields(name).num("request_id", p.request_id).text("message", p.message).done();
    }
    case Kind::EmbeddingFailed:
    case Kind::NotSupportedYet:
    case Kind::WhisperFailed: return Fields(name).text("message", std::get<Text>(payload).text).done();
    case Kind::WhisperInvalidLanguage: return Fields(name).text("language", std::get<Text>(payload).text).done();
    case Kind::InvalidSamplingValue: {
      const auto& p = std::get<SamplingRule>(payload);
      return Fields(name).text("field", p.field).text("rule", p.rule).done();
    }
    case Kind::RequestExceedsKvPool: return Fields(name).text("message", std::get<Text>(payload).text).done();
    case Kind::InputTokenOutsideVocabulary: {
      const auto& p = std::get<TokenOutsideVocabulary>(payload);
      return Fields(name).num("token_id", p.token_id).num("vocab_size", p.vocab_size).done();
    }
    default: return name;
  }
}

}  // namespace zo::sdk
