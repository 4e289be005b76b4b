// Ollama requests turned into the server's own OpenAI-style requests, and the Ollama options
// that have no OpenAI counterpart: the context window `num_ctx`, the output budget
// `num_predict` (with Ollama's fill-the-context values -1 and -2), `think` and `format`.
//
// The translation is strict: a field the server does not serve is refused by name, and nothing
// is shortened silently (a prompt is never cut to fit `num_ctx`). Every failure is a 400
// "invalid_request_error" reply.
//
// Calling order in the chat route: validate_ollama_num_ctx, resolve_ollama_thinking,
// resolve_ollama_num_predict, ollama_chat_to_openai_request; once the prompt is tokenised,
// enforce_ollama_num_ctx_prompt_budget.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "sdk/session_config.h"
#include "server/ollama/wire.h"
#include "server/openai/chat_request.h"
#include "server/state/errors.h"

namespace zo::server::ollama {

template <class T>
using OllamaResult = base::Result<T, state::ErrorReply>;

// The model's KV capacity in tokens: block size x total blocks, saturated to 4294967295.
uint32_t context_capacity(const sdk::EngineSessionConfig& config);

// Absent or negative: no limit; 1..capacity: the limit; 0 or above the capacity: 400
// "context_length_exceeded"; above the u32 range: 400 "invalid_request".
OllamaResult<std::optional<uint32_t>> validate_ollama_num_ctx(const sdk::EngineSessionConfig& config,
                                                              std::optional<int64_t> num_ctx);

struct OllamaOutputBudget {
  std::optional<uint32_t> max_tokens;
  bool fills_context = false;  // the client sent -1 or -2
};
// Positive: the value (saturated to u32); -1/-2: max(1, min(capacity, advertised output budget
// or max_batch_tokens)) with the fill mark; 0 or below -2: 400 "invalid_request".
OllamaResult<OllamaOutputBudget> resolve_ollama_num_predict(const sdk::EngineSessionConfig& config,
                                                            std::optional<int64_t> num_predict);

// Absent: unset; a boolean; or a level word ("off", "none", "false", "disabled" switch it off;
// "low", "medium", "high", "xhigh", "max", "minimal", "adaptive" switch it on).
OllamaResult<std::optional<bool>> resolve_ollama_thinking(const std::optional<Value>& think);

// "json"/"json_object" (any case): {"type":"json_object"}; an OpenAI response format object
// passes; any other object is wrapped as the JSON Schema "ollama_format"; absent/null: absent.
OllamaResult<std::optional<Value>> ollama_format_to_openai(std::optional<Value> format);

// The whole chat request, messages, images and history tool calls included; `stream` false and
// `metadata` "ollama:/api/chat" whatever the client asked.
OllamaResult<openai::OpenAiChatCompletionHttpRequest> ollama_chat_to_openai_request(OllamaChatRequest request,
                                                                                    std::optional<bool> thinking,
                                                                                    OllamaOutputBudget budget);

// 400 "context_length_exceeded" when a limit is set and the prompt is longer.
OllamaResult<void> enforce_ollama_num_ctx_prompt_budget(std::optional<uint32_t> limit, uint64_t prompt_tokens);

// A negative seed (Ollama's -1) means none.
std::optional<uint64_t> ollama_seed(std::optional<int64_t> seed);

}  // namespace zo::server::ollama
