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
    case K::StreamingNotSupported:
      return true;
    default:
      return false;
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
    case Kind::InvalidStreamChunk: return "mlx-lm backend SSE chunk from " + endpoint + " was not valid JSON: " + source;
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

EngineSessionError::EngineSessionError(BackendContractError e) : kind(Kind::BackendContract), wrapped(std::move(e)) {}
EngineSessionError::EngineSessionError(LlamaCppBackendError e) : kind(Kind::LlamaCpp), wrapped(std::move(e)) {}
EngineSessionError::EngineSessionError(MlxLmBackendError e) : kind(Kind::MlxLm), wrapped(std::move(e)) {}
EngineSessionError::EngineSessionError(RequestMultimodalInputError e)
    : kind(Kind::InvalidMultimodalInputs), wrapped(std::move(e)) {}
EngineSessionError::EngineSessionError(core::EngineCoreError e) : kind(Kind::Core), wrapped(std::move(e)) {}
EngineSessionError::EngineSessionError(core::MetalRuntimeError e) : kind(Kind::MetalRuntime), wrapped(std::move(e)) {}

EngineSessionError EngineSessionError::invalid_no_repeat_ngram(std::uint32_t size, std::uint32_t window) {
  auto e = of(Kind::InvalidNoRepeatNgram);
  e.no_repeat_ngram_size = size;
  e.ngram_window = window;
  return e;
}
EngineSessionError EngineSessionError::multimodal_requires_native(SelectedBackend backend) {
  auto e = of(Kind::MultimodalInputsRequireNativeMlx);
  e.selected_backend = backend;
  return e;
}
EngineSessionError EngineSessionError::multimodal_prompt_too_long(std::uint32_t prompt_len, std::uint32_t max_batch) {
  auto e = of(Kind::MultimodalPromptExceedsMaxBatchTokens);
  e.prompt_len = prompt_len;
  e.max_batch_tokens = max_batch;
  return e;
}
EngineSessionError EngineSessionError::duplicate_request_id(std::uint64_t id) {
  auto e = of(Kind::DuplicateRequestId);
  e.request_id = id;
  return e;
}
EngineSessionError EngineSessionError::unsupported_host(std::string detected_host) {
  auto e = of(Kind::UnsupportedHostHardware);
  e.text = std::move(detected_host);
  return e;
}
EngineSessionError EngineSessionError::missing_llama_cpp_config(SelectedBackend backend) {
  auto e = of(Kind::MissingLlamaCppConfig);
  e.selected_backend = backend;
  return e;
}
EngineSessionError EngineSessionError::missing_delegated_runtime(SelectedBackend backend) {
  auto e = of(Kind::MissingDelegatedRuntime);
  e.selected_backend = backend;
  return e;
}
EngineSessionError EngineSessionError::llama_cpp_lifecycle(SelectedBackend backend, std::string operation) {
  auto e = of(Kind::LlamaCppDoesNotSupportLifecycle);
  e.selected_backend = backend;
  e.text = std::move(operation);
  return e;
}
EngineSessionError EngineSessionError::mlx_lm_lifecycle(std::string operation) {
  auto e = of(Kind::MlxLmDoesNotSupportLifecycle);
  e.text = std::move(operation);
  return e;
}
EngineSessionError EngineSessionError::native_stateless_stream(SelectedBackend backend) {
  auto e = of(Kind::NativeBackendStatelessStreamNotSupported);
  e.selected_backend = backend;
  return e;
}
EngineSessionError EngineSessionError::llama_cpp_stream_ended(std::uint64_t id, SelectedBackend backend) {
  auto e = of(Kind::LlamaCppStreamEndedBeforeStop);
  e.request_id = id;
  e.selected_backend = backend;
  return e;
}
EngineSessionError EngineSessionError::mlx_lm_stream_ended(std::uint64_t id) {
  auto e = of(Kind::MlxLmStreamEndedBeforeStop);
  e.request_id = id;
  return e;
}
EngineSessionError EngineSessionError::missing_request_snapshot(std::uint64_t id) {
  auto e = of(Kind::MissingRequestSnapshot);
  e.request_id = id;
  return e;
}
EngineSessionError EngineSessionError::stream_ended_without_response(std::uint64_t id, std::uint64_t events) {
  auto e = of(Kind::StreamEndedWithoutResponse);
  e.request_id = id;
  e.count = events;
  return e;
}
EngineSessionError EngineSessionError::did_not_terminate(std::uint64_t id, std::uint64_t max_steps) {
  auto e = of(Kind::RequestDidNotTerminate);
  e.request_id = id;
  e.count = max_steps;
  return e;
}
EngineSessionError EngineSessionError::report_invariant(std::uint64_t id, std::string message) {
  auto e = of(Kind::RequestReportInvariantViolation);
  e.request_id = id;
  e.text = std::move(message);
  return e;
}
EngineSessionError EngineSessionError::embedding_failed(std::string message) {
  auto e = of(Kind::EmbeddingFailed);
  e.text = std::move(message);
  return e;
}
EngineSessionError EngineSessionError::whisper_invalid_language(std::string language) {
  auto e = of(Kind::WhisperInvalidLanguage);
  e.text = std::move(language);
  return e;
}
EngineSessionError EngineSessionError::whisper_failed(std::string message) {
  auto e = of(Kind::WhisperFailed);
  e.text = std::move(message);
  return e;
}

EngineSessionError EngineSessionError::not_supported_yet(std::string message) {
  auto e = of(Kind::NotSupportedYet);
  e.text = std::move(message);
  return e;
}

EngineSessionError EngineSessionError::input_token_outside_vocabulary(std::uint32_t token_id,
                                                                    std::uint64_t vocab_size) {
  auto e = of(Kind::InputTokenOutsideVocabulary);
  e.count = token_id;
  e.vocab_size = vocab_size;
  return e;
}

std::string EngineSessionError::message() const {
  const std::string id = std::to_string(request_id);
  switch (kind) {
    case Kind::BackendContract: return std::get<BackendContractError>(wrapped).message();
    case Kind::LlamaCpp: return std::get<LlamaCppBackendError>(wrapped).message();
    case Kind::MlxLm: return std::get<MlxLmBackendError>(wrapped).message();
    case Kind::InvalidMaxBatchTokens: return "max_batch_tokens must be greater than zero";
    case Kind::EmptyInputTokens: return "generate request requires input_tokens or input_text";
    case Kind::InvalidMaxOutputTokens: return "generate request max_output_tokens must be greater than zero";
    case Kind::InvalidNoRepeatNgram:
      return "no_repeat_ngram_size=" + std::to_string(no_repeat_ngram_size) +
             " requires ngram_window to be positive and at least as large";
    case Kind::MlxBackendRequiresTokenizedInput:
      return "MLX preview session only accepts pre-tokenized input_tokens; input_text requires a llama.cpp backend";
    case Kind::MultimodalInputsRequireNativeMlx:
      return "multimodal_inputs require native MLX backend; delegated backend " + backend(selected_backend) +
             " is text-only";
    case Kind::MultimodalPromptExceedsMaxBatchTokens:
      return "multimodal prompt is " + std::to_string(prompt_len) + " tokens but max_batch_tokens is " +
             std::to_string(max_batch_tokens) +
             "; multimodal prefill must complete in one scheduler step \u2014 raise max_batch_tokens or reduce "
             "media size";
    case Kind::InvalidMultimodalInputs: return std::get<RequestMultimodalInputError>(wrapped).message();
    case Kind::MlxRuntimeArtifactsRequired:
      return "MLX mode requires validated Metal runtime artifacts; deterministic fallback is internal-only and must "
             "be explicitly enabled";
    case Kind::MlxRuntimeUnavailable:
      return "MLX runtime is not available; enable MLX mode support or configure a llama.cpp backend";
    case Kind::MlxMtpRequiredButUnavailable:
      return "MLX MTP was required, but no usable drafter was activated; check the model sidecar, route "
             "eligibility, and ZO_NO_SPEC";
    case Kind::InvalidRequestId: return "request_id must be greater than zero";
    case Kind::DuplicateRequestId: return "request id " + id + " is already in use by a live or terminal request";
    case Kind::UnsupportedSupportTier: return "unsupported support tier cannot start an engine session";
    case Kind::UnsupportedHostHardware:
      return "DE Durevo MLX requires macOS 26 or later on Apple M2 or newer; detected unsupported host " + text +
             ". Set ZO_ALLOW_UNSUPPORTED_HOST=1 only for internal development or CI bring-up.";
    case Kind::MissingLlamaCppConfig:
      return "llama.cpp backend " + backend(selected_backend) + " requires llama_backend config";
    case Kind::MissingMlxLmConfig: return "mlx-lm delegated backend requires mlx_lm_backend config";
    case Kind::MissingDelegatedRuntime:
      return "delegated backend " + backend(selected_backend) + " is missing runtime report";
    case Kind::LlamaCppDoesNotSupportLifecycle:
      return "llama.cpp backend " + backend(selected_backend) + " does not support " + text +
             " in the preview SDK session yet";
    case Kind::MlxLmDoesNotSupportStreaming:
      return "mlx-lm delegated backend does not support streaming in this preview contract";
    case Kind::MlxLmDoesNotSupportLifecycle:
      return "mlx-lm delegated backend does not support " + text + " in the preview SDK lifecycle";
    case Kind::NativeBackendStatelessStreamNotSupported:
      return "stateless streaming is not supported for the native MLX backend (" + backend(selected_backend) +
             "); use EngineSession streaming methods instead";
    case Kind::LlamaCppStreamEndedBeforeStop:
      return "llama.cpp stream for request " + id + " on backend " + backend(selected_backend) +
             " ended before a terminal stop marker";
    case Kind::MlxLmStreamEndedBeforeStop:
      return "mlx-lm delegated stream for request " + id +
             " ended before a terminal finish_reason or [DONE] marker; the connection may have closed prematurely";
    case Kind::MissingRequestSnapshot: return "request " + id + " is missing from session state";
    case Kind::StreamEndedWithoutResponse:
      return "stream for request " + id + " ended after " + std::to_string(count) + " events without a final response";
    case Kind::RequestDidNotTerminate:
      return "request " + id + " did not terminate within " + std::to_string(count) + " steps";
    case Kind::RequestReportInvariantViolation:
      return "request " + id + " violated session report invariants: " + text;
    case Kind::Core: return std::get<core::EngineCoreError>(wrapped).message();
    case Kind::MetalRuntime: return std::get<core::MetalRuntimeError>(wrapped).to_string();
    case Kind::EmbeddingNotSupported: return "embedding is not supported by the active backend";
    case Kind::EmbeddingFailed: return "embedding failed: " + text;
    case Kind::WhisperUnavailable: return "speech transcription requires a loaded native Whisper model";
    case Kind::WhisperTextGenerationUnsupported:
      return "Whisper models support speech transcription/translation, not text generation";
    case Kind::WhisperInvalidLanguage: return "unsupported Whisper language: " + text;
    case Kind::WhisperFailed: return "Whisper inference failed: " + text;
    case Kind::NotSupportedYet: return text;
    case Kind::InputTokenOutsideVocabulary:
      return "input token id " + std::to_string(count) + " is outside the model vocabulary of " +
             std::to_string(vocab_size) + " tokens";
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
  };
  return kNames[static_cast<size_t>(kind)];
}

std::string EngineSessionError::debug_string() const {
  const std::string name(variant_name());
  const std::string b = backend(selected_backend);
  switch (kind) {
    case Kind::BackendContract: return name + "(" + std::get<BackendContractError>(wrapped).debug_string() + ")";
    case Kind::LlamaCpp: return name + "(" + std::get<LlamaCppBackendError>(wrapped).debug_string() + ")";
    case Kind::MlxLm: return name + "(" + std::get<MlxLmBackendError>(wrapped).debug_string() + ")";
    case Kind::InvalidMultimodalInputs:
      return name + "(" + debug_quote(std::get<RequestMultimodalInputError>(wrapped).text) + ")";
    case Kind::Core: return name + "(" + std::get<core::EngineCoreError>(wrapped).debug_string() + ")";
    case Kind::MetalRuntime: return name + "(" + debug_quote(std::get<core::MetalRuntimeError>(wrapped).to_string()) + ")";
    case Kind::InvalidNoRepeatNgram:
      return Fields(name).num("no_repeat_ngram_size", no_repeat_ngram_size).num("ngram_window", ngram_window).done();
    case Kind::MultimodalInputsRequireNativeMlx:
    case Kind::MissingLlamaCppConfig:
    case Kind::MissingDelegatedRuntime:
    case Kind::NativeBackendStatelessStreamNotSupported: return Fields(name).add("selected_backend", b).done();
    case Kind::MultimodalPromptExceedsMaxBatchTokens:
      return Fields(name).num("prompt_len", prompt_len).num("max_batch_tokens", max_batch_tokens).done();
    case Kind::DuplicateRequestId:
    case Kind::MlxLmStreamEndedBeforeStop:
    case Kind::MissingRequestSnapshot: return Fields(name).num("request_id", request_id).done();
    case Kind::UnsupportedHostHardware: return Fields(name).text("detected_host", text).done();
    case Kind::LlamaCppDoesNotSupportLifecycle:
      return Fields(name).add("selected_backend", b).text("operation", text).done();
    case Kind::MlxLmDoesNotSupportLifecycle: return Fields(name).text("operation", text).done();
    case Kind::LlamaCppStreamEndedBeforeStop:
      return Fields(name).num("request_id", request_id).add("selected_backend", b).done();
    case Kind::StreamEndedWithoutResponse:
      return Fields(name).num("request_id", request_id).num("observed_event_count", count).done();
    case Kind::RequestDidNotTerminate: return Fields(name).num("request_id", request_id).num("max_steps", count).done();
    case Kind::RequestReportInvariantViolation:
      return Fields(name).num("request_id", request_id).text("message", text).done();
    case Kind::EmbeddingFailed:
    case Kind::NotSupportedYet:
    case Kind::WhisperFailed: return Fields(name).text("message", text).done();
    case Kind::WhisperInvalidLanguage: return Fields(name).text("language", text).done();
    case Kind::InputTokenOutsideVocabulary:
      return Fields(name).num("token_id", count).num("vocab_size", vocab_size).done();
    default: return name;
  }
}

}  // namespace zo::sdk
