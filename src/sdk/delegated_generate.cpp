/*
 * Sends one request to a delegated backend, waits for the whole answer and reshapes it into a
 * GenerateResponse. Plain generation enters through run_delegated_generate_prevalidated, which
 * picks the backend from the configuration, while the two chat functions are entered directly. The
 * server paths share one sequence: check that the runtime report names the same backend, post
 * JSON, parse the body, then hand the parts to a builder. Each step stops at its first failure and
 * returns it as an error of that backend's own type, or as an EngineSessionError where plain
 * generation needs one. Nothing is kept between calls in this code.
 */
#include "sdk/delegated_generate.h"

#include "sdk/delegated_http.h"
#include "sdk/finish_reason.h"
#include "sdk/llama_cpp_cli.h"

namespace zo::sdk {

namespace {

using LK = LlamaCppBackendError::Kind;
using MK = MlxLmBackendError::Kind;

constexpr const char* kLlamaLabel = "llama.cpp server";
constexpr const char* kMlxLabel = "mlx-lm delegated backend";

// Leaves the backend fields of the error at their defaults; callers that want to report a backend
// fill them in afterwards.
LlamaCppBackendError llama_error(LK kind, std::string endpoint = {}, std::string source = {}) {
  LlamaCppBackendError e;
  e.kind = kind;
  e.endpoint = std::move(endpoint);
  e.source = std::move(source);
  return e;
}

MlxLmBackendError mlx_error(MK kind, std::string endpoint = {}, std::string source = {}) {
  MlxLmBackendError e;
  e.kind = kind;
  e.endpoint = std::move(endpoint);
  e.source = std::move(source);
  return e;
}

// Reports a disagreement between two sources: this path serves LlamaCpp, but the runtime report
// was resolved to another backend.
LlamaCppBackendError llama_mismatch(SelectedBackend resolved) {
  LlamaCppBackendError e = llama_error(LK::BackendConfigMismatch);
  e.selected_backend = SelectedBackend::LlamaCpp;
  e.resolved_backend = resolved;
  return e;
}

MlxLmBackendError mlx_mismatch(SelectedBackend resolved) {
  MlxLmBackendError e = mlx_error(MK::BackendConfigMismatch);
  e.configured_backend = SelectedBackend::MlxLmDelegated;
  e.resolved_backend = resolved;
  return e;
}

// Only whitespace may follow the JSON value; the JSON reader already enforces that.
template <class T, class Parse>
base::Result<T> read_json_body(DelegatedHttpResponse& response, Parse parse) {
  // A failed read returns here with a string error, just as a failed parse does below, so one
  // mapping at the caller covers both: a body cut off midway is also reported as
  // InvalidResponseJson.
  ZO_TRY(std::string body, response.read_to_end());
  return parse(body);
}

// One blocking request to the mlx-lm server: where it goes and what the response reports.
struct MlxLmBlockingCall {
  // The reference members borrow from the caller, so a call object must not outlive the arguments
  // and the endpoint string it was built from. Both callers build it on the stack and use it at
  // once.
  const MlxLmConfig& config;
  const RuntimeReport& runtime;
  std::uint64_t request_id = 0;
  const std::string& model_id;
  const std::string& endpoint;
};

// Posts `body`, reads the reply with `parse` and answers its first choice, with the usage counts
// when the reply has them (`prompt_text` echoed, `route_name` the execution plan).
template <class Record>
base::Result<GenerateResponse, MlxLmBackendError> mlx_lm_blocking_completion(
    const MlxLmBlockingCall& call, const Record& body,
    base::Result<OpenAiCompletionResponse> (*parse)(std::string_view), std::optional<std::string> prompt_text,
    const char* route_name) {
  // A blocking reply may arrive only after generation has finished, so blocking_timeouts raises
  // the read timeout to at least 3600 seconds: 30 seconds becomes 3600, while 7200 stays as it is.
  // The connect and write timeouts are unchanged.
  ZO_TRY(DelegatedHttpResponse sent,
         send_json_post_request(call.endpoint, body, std::nullopt, blocking_timeouts(call.config.timeouts)));
  ZO_TRY_WITH(OpenAiCompletionResponse parsed, read_json_body<OpenAiCompletionResponse>(sent, parse),
              [&](const std::string& e) { return mlx_error(MK::InvalidResponseJson, call.endpoint, e); });
  // Must come before front(), which is undefined on an empty vector. A reply can be valid JSON and
  // still hold no choice.
  if (parsed.choices.empty()) return base::err(mlx_error(MK::MissingCompletionChoice, call.endpoint));
  // A non-const reference, so that the text can be moved out below instead of copied.
  CompletionChoice& first = parsed.choices.front();
  auto finish = finish_reason_from_openai_reason(first.finish_reason, kMlxLabel);
  // Without a usage block both counts stay empty, which keeps "not reported" distinct from a
  // reported zero.
  std::optional<std::uint32_t> prompt_count, output_count;
  if (parsed.usage) {
    prompt_count = parsed.usage->prompt_tokens;
    output_count = parsed.usage->completion_tokens;
  }
  return build_mlx_lm_delegated_response(call.request_id, call.model_id, call.runtime, std::move(prompt_text),
                                         std::move(first.text), prompt_count, output_count, finish, route_name);
}

base::Result<GenerateResponse, EngineSessionError> llama_cpp_server_generate(const LlamaCppServerConfig& server,
                                                                             const RuntimeReport& runtime,
                                                                             std::uint64_t request_id,
                                                                             const GenerateRequest& request) {
  // Fails before any network traffic when the request has neither prompt form, or both.
  ZO_TRY(LlamaCppPrompt prompt, choose_llama_cpp_prompt(request));
  const bool token_prompt = std::holds_alternative<std::vector<std::uint32_t>>(prompt);
  // The path is appended to base_url as it stands; no slash is added or removed.
  const std::string endpoint = server.base_url + std::string(LlamaCppCompletionRequest::kPath);
  const LlamaCppCompletionRequest body{llama_cpp_completion_request(prompt, request, false)};
  ZO_TRY(DelegatedHttpResponse sent,
         send_json_post_request(endpoint, body, std::nullopt, blocking_timeouts(server.timeouts)));
  ZO_TRY_WITH(LlamaCppCompletionResponse r,
              read_json_body<LlamaCppCompletionResponse>(sent, parse_llama_cpp_completion),
              [&](const std::string& e) { return llama_error(LK::InvalidResponseJson, endpoint, e); });

  LlamaCppBlockingAnswer a;
  // For a text prompt the token list stays empty, and the server's count is used further down
  // instead.
  if (token_prompt) a.prompt_tokens = request.input_tokens;
  a.prompt_text = request.input_text;
  // One empty entry per output token keeps the two lists the same length: three tokens give three
  // empty logprobs. This must run before the next line, which moves r.tokens away.
  a.output_token_logprobs.assign(r.tokens.size(), std::nullopt);
  a.output_tokens = std::move(r.tokens);
  a.output_text = std::move(r.content);
  // Drops at most one leading space: " Hello" becomes "Hello", and two leading spaces become one.
  // Only the text changes; the output tokens stay as received.
  if (a.output_text.starts_with(' ')) a.output_text.erase(0, 1);
  // Zero is treated as "not reported", so the count stays empty. With a token prompt the count is
  // left empty too, since the ids themselves are in the answer.
  if (!token_prompt && r.tokens_evaluated != 0) a.prompt_token_count = r.tokens_evaluated;
  // The view borrows from r.stop_type, which is still intact because only the tokens and the
  // content were moved out of r.
  a.finish_reason =
      finish_reason_from_stop_type(r.stop, r.stop_type ? std::optional<std::string_view>(*r.stop_type) : std::nullopt);
  a.route.execution_plan = "llama_cpp.server_completion";
  // The cache entries appear in the route only when the server reused tokens; a count of zero
  // leaves both out.
  if (r.tokens_cached != 0) {
    a.route.prefix_cache_path = "delegated_prompt_cache";
    a.route.crossover_decisions["delegated_cached_tokens"] = r.tokens_cached;
  }
  return build_llama_cpp_blocking_response(request_id, request.model_id, runtime, std::move(a));
}

base::Result<GenerateResponse, MlxLmBackendError> mlx_lm_server_generate(const MlxLmConfig& config,
                                                                         const RuntimeReport& runtime,
                                                                         std::uint64_t request_id,
                                                                         const GenerateRequest& request) {
  // Checked before the prompt, so a request with a bad prompt on the wrong backend reports the
  // mismatch.
  if (runtime.selected_backend != SelectedBackend::MlxLmDelegated) {
    return base::err(mlx_mismatch(runtime.selected_backend));
  }
  const std::string endpoint = config.base_url + std::string(MlxLmCompletionRequest::kPath);
  // Token ids are refused even when text is present as well. The next check asks only whether text
  // was given, so an empty string passes it.
  if (!request.input_tokens.empty()) return base::err(mlx_error(MK::UnsupportedTokenPrompt));
  if (!request.input_text) return base::err(mlx_error(MK::MissingInputText));
  const MlxLmBlockingCall call{config, runtime, request_id, request.model_id, endpoint};
  return mlx_lm_blocking_completion(call, MlxLmCompletionRequest{mlx_lm_completion_request(request, false)},
                                    parse_mlx_lm_completion, request.input_text, "mlx_lm_delegated.server_completion");
}

}  // namespace

// Presence of the text decides, not its length: an empty string without tokens becomes an empty
// text prompt, and an empty string together with tokens is refused as ambiguous.
base::Result<LlamaCppPrompt, EngineSessionError> choose_llama_cpp_prompt(const GenerateRequest& request) {
  if (!request.input_text) {
    if (request.input_tokens.empty()) {
      LlamaCppBackendError e = llama_error(LK::MissingPromptInput);
      e.selected_backend = SelectedBackend::LlamaCpp;
      return base::err(EngineSessionError(std::move(e)));
    }
    return LlamaCppPrompt(request.input_tokens);
  }
  if (!request.input_tokens.empty()) {
    LlamaCppBackendError e = llama_error(LK::AmbiguousPromptInput);
    e.selected_backend = SelectedBackend::LlamaCpp;
    return base::err(EngineSessionError(std::move(e)));
  }
  return LlamaCppPrompt(*request.input_text);
}

// The backend comes from config, and runtime must agree with it. A missing backend configuration
// is reported before a mismatch, and both are found before anything is sent or started.
base::Result<GenerateResponse, EngineSessionError> run_delegated_generate_prevalidated(
    const EngineSessionConfig& config, const RuntimeReport& runtime, std::uint64_t request_id,
    const GenerateRequest& request) {
  switch (config.selected_backend) {
    case SelectedBackend::LlamaCpp: {
      if (!config.llama_backend)
        return base::err(EngineSessionError::missing_llama_cpp_config(SelectedBackend::LlamaCpp));
      if (runtime.selected_backend != SelectedBackend::LlamaCpp) {
        return base::err(EngineSessionError(llama_mismatch(runtime.selected_backend)));
      }
      // The configuration holds either the command-line or the server alternative. Both receive
      // the same request and id, and the mismatch check above covers both.
      if (std::holds_alternative<LlamaCppCliConfig>(*config.llama_backend)) {
        ZO_TRY(GenerateResponse response,
               run_llama_cpp_cli_generate(request_id, runtime, std::get<LlamaCppCliConfig>(*config.llama_backend),
                                          request));
        return response;
      }
      return llama_cpp_server_generate(std::get<LlamaCppServerConfig>(*config.llama_backend), runtime, request_id,
                                       request);
    }
    case SelectedBackend::MlxLmDelegated: {
      if (!config.mlx_lm_backend)
        return base::err(EngineSessionError::of(EngineSessionError::Kind::MissingMlxLmConfig));
      // The callee returns an MlxLmBackendError; unwrapping it here lets a failure be converted to
      // the session's error type. The mismatch check for this backend is made inside the callee.
      ZO_TRY(GenerateResponse response, mlx_lm_server_generate(*config.mlx_lm_backend, runtime, request_id, request));
      return response;
    }
    // The native backend is not delegated, so it leaves the switch and ends in the error below.
    case SelectedBackend::Mlx: break;
  }
  return base::err(EngineSessionError::not_supported_yet("delegated generation on the native backend"));
}

// The answer is taken by value so that its vectors and strings can be moved into the response; a
// caller that passes a temporary or a moved object pays for no copy of them.
GenerateResponse build_llama_cpp_blocking_response(std::uint64_t request_id, std::string model_id,
                                                   const RuntimeReport& runtime, LlamaCppBlockingAnswer a) {
  GenerateResponse r;
  r.request_id = request_id;
  r.model_id = std::move(model_id);
  r.prompt_tokens = std::move(a.prompt_tokens);
  r.prompt_text = std::move(a.prompt_text);
  r.output_tokens = std::move(a.output_tokens);
  r.output_token_logprobs = std::move(a.output_token_logprobs);
  r.output_text = std::move(a.output_text);
  r.prompt_token_count = a.prompt_token_count;
  r.output_token_count = a.output_token_count;
  r.finish_reason = a.finish_reason;
  // The status is derived from the finish reason, so the two fields cannot disagree; an empty
  // reason is passed on as it is.
  r.status = status_from_finish_reason(a.finish_reason);
  r.step_count = 0;
  r.route = std::move(a.route);
  r.runtime = runtime;
  return r;
}

// Here prompt_tokens and output_tokens are counts, not ids. The id lists of the response are not
// filled, because this path carries text only.
GenerateResponse build_mlx_lm_delegated_response(std::uint64_t request_id, std::string model_id,
                                                 const RuntimeReport& runtime, std::optional<std::string> prompt_text,
                                                 std::string output_text, std::optional<std::uint32_t> prompt_tokens,
                                                 std::optional<std::uint32_t> output_tokens,
                                                 std::optional<GenerateFinishReason> finish_reason,
                                                 std::string route_name) {
  GenerateResponse r;
  r.request_id = request_id;
  r.model_id = std::move(model_id);
  r.prompt_text = std::move(prompt_text);
  r.output_text = std::move(output_text);
  r.prompt_token_count = prompt_tokens;
  r.output_token_count = output_tokens;
  r.finish_reason = finish_reason;
  r.status = status_from_finish_reason(finish_reason);
  r.route.execution_plan = std::move(route_name);
  r.runtime = runtime;
  return r;
}

namespace llama_cpp {

// Chat runs only against a server configuration. The mismatch is checked first, so a wrong backend
// is reported even when the configuration holds no server.
base::Result<GenerateResponse, LlamaCppBackendError> run_blocking_chat_generate(
    std::uint64_t request_id, const RuntimeReport& runtime, const LlamaCppConfig& config,
    const LlamaCppChatGenerateRequest& request) {
  if (runtime.selected_backend != SelectedBackend::LlamaCpp) return base::err(llama_mismatch(runtime.selected_backend));
  const auto* server = std::get_if<LlamaCppServerConfig>(&config);
  // get_if gives null when another alternative is held, such as the command-line one, and the
  // request ends here without being sent.
  if (!server) {
    LlamaCppBackendError e = llama_error(LK::StreamingNotSupported);
    e.selected_backend = SelectedBackend::LlamaCpp;
    return base::err(std::move(e));
  }
  const std::string endpoint = server->base_url + std::string(LlamaCppChatCompletionRequest::kPath);
  ZO_TRY(DelegatedHttpResponse sent,
         send_json_post_request(endpoint, LlamaCppChatCompletionRequest{llama_cpp_chat_request(request, false)},
                                std::nullopt, blocking_timeouts(server->timeouts)));
  ZO_TRY_WITH(OpenAiCompletionResponse parsed, read_json_body<OpenAiCompletionResponse>(sent, parse_llama_cpp_chat),
              [&](const std::string& e) { return llama_error(LK::InvalidResponseJson, endpoint, e); });
  if (parsed.choices.empty()) return base::err(llama_error(LK::MissingCompletionChoice, endpoint));
  CompletionChoice& first = parsed.choices.front();
  // Only the text, counts, reason and route are set. Prompt text and both token lists stay empty,
  // and unlike the plain completion path, a leading space in the text is kept.
  LlamaCppBlockingAnswer a;
  a.output_text = std::move(first.text);
  if (parsed.usage) {
    a.prompt_token_count = parsed.usage->prompt_tokens;
    a.output_token_count = parsed.usage->completion_tokens;
  }
  a.finish_reason = finish_reason_from_openai_reason(first.finish_reason, kLlamaLabel);
  a.route.execution_plan = "llama_cpp.server_chat_completion";
  return build_llama_cpp_blocking_response(request_id, request.model_id, runtime, std::move(a));
}

}  // namespace llama_cpp

namespace mlx_lm {

base::Result<GenerateResponse, MlxLmBackendError> run_blocking_chat_generate(std::uint64_t request_id,
                                                                             const RuntimeReport& runtime,
                                                                             const MlxLmConfig& config,
                                                                             const MlxLmChatGenerateRequest& request) {
  if (runtime.selected_backend != SelectedBackend::MlxLmDelegated) {
    return base::err(mlx_mismatch(runtime.selected_backend));
  }
  const std::string endpoint = config.base_url + std::string(MlxLmChatCompletionRequest::kPath);
  // Borrows the local endpoint, which lives until the blocking call below has returned.
  const MlxLmBlockingCall call{config, runtime, request_id, request.model_id, endpoint};
  // Shares the plain completion path, differing in body, parser and route name. No prompt text is
  // echoed, so the response's prompt_text stays empty.
  return mlx_lm_blocking_completion(call, MlxLmChatCompletionRequest{mlx_lm_chat_request(request, false)},
                                    parse_mlx_lm_chat, std::nullopt, "mlx_lm_delegated.server_chat_completion");
}

}  // namespace mlx_lm

}  // namespace zo::sdk
