// Wire records exchanged with the delegated llama.cpp and mlx-lm servers: the JSON bodies the
// session sends (keys in a fixed order, optional keys left out when unset) and the answers it
// reads (unknown keys ignored, a key given twice rejects the answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/generate_sampling.h"
#include "sdk/generate.h"

namespace zo::sdk {

// ---- requests ----

// A llama.cpp prompt: text, or token ids.
using LlamaCppPrompt = std::variant<std::string, std::vector<std::uint32_t>>;

// Body of POST /completion on a llama.cpp server. `stream` also turns "return_progress" on.
base::json::Value llama_cpp_completion_request(const LlamaCppPrompt& prompt, const GenerateRequest& request,
                                               bool stream);
// Body of POST /v1/completions on an mlx-lm server; the stream asks for usage in its last chunk.
base::json::Value mlx_lm_completion_request(const GenerateRequest& request, bool stream);

struct ChatMessage {
  std::string role;
  std::string content;
};

// A chat completion as the server's chat endpoints hand it to a delegated backend.
struct DelegatedChatGenerateRequest {
  std::string model_id;  // sent to llama.cpp; used for the response only with mlx-lm
  std::vector<ChatMessage> messages;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> metadata;
  std::optional<base::json::Value> chat_template_kwargs;  // mlx-lm only, passed through
  float temperature = 0.0f;
  float top_p = 1.0f;
  std::uint32_t top_k = 0;
  std::optional<float> min_p;
  float repetition_penalty = 1.0f;
  std::optional<std::uint32_t> repetition_context_size;
  std::uint64_t seed = 0;
  std::uint32_t max_tokens = 0;
};
using LlamaCppChatGenerateRequest = DelegatedChatGenerateRequest;
using MlxLmChatGenerateRequest = DelegatedChatGenerateRequest;

base::json::Value llama_cpp_chat_request(const LlamaCppChatGenerateRequest& request, bool stream);
base::json::Value mlx_lm_chat_request(const MlxLmChatGenerateRequest& request, bool stream);

// ---- answers ----

struct LlamaCppCompletionResponse {
  std::string content;
  std::vector<std::uint32_t> tokens;
  bool stop = false;
  std::optional<std::string> stop_type;
  std::uint32_t tokens_cached = 0;
  std::uint32_t tokens_evaluated = 0;
};

struct CompletionUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// One choice of an OpenAI-shaped answer: the text of a completion or the message content of a
// chat completion.
struct CompletionChoice {
  std::string text;
  std::optional<std::string> finish_reason;
};

struct OpenAiCompletionResponse {
  std::vector<CompletionChoice> choices;
  std::optional<CompletionUsage> usage;
};

// Parse errors are texts naming the problem.
base::Result<LlamaCppCompletionResponse> parse_llama_cpp_completion(std::string_view body);
// A llama.cpp chat answer: each choice needs "message"; usage counters default to 0.
base::Result<OpenAiCompletionResponse> parse_llama_cpp_chat(std::string_view body);
// An mlx-lm /v1/completions answer: choices carry "text"; usage needs both counters.
base::Result<OpenAiCompletionResponse> parse_mlx_lm_completion(std::string_view body);
// An mlx-lm chat answer: a choice without "message" has empty content.
base::Result<OpenAiCompletionResponse> parse_mlx_lm_chat(std::string_view body);

// Helpers shared with the stream readers.
base::Result<void> check_no_duplicate_keys(const base::json::Value& object);
base::Result<std::optional<std::string>> optional_string(const base::json::Value& object, std::string_view key);
base::Result<std::uint32_t> u32_or_zero(const base::json::Value& object, std::string_view key);
base::Result<std::vector<std::uint32_t>> u32_array(const base::json::Value& object, std::string_view key);

}  // namespace zo::sdk
