// OpenAI response records and stream chunks, written as compact JSON with members in a fixed
// order; the constructors of the fixed chunks of a stream; the finish-reason mapping.
//
// Absent optional members are either left out or written as null, as each record says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "server/openai/api_error.h"
#include "server/openai/engine_request.h"

namespace zo::server::openai {

struct OpenAiPromptTokensDetails {
  uint32_t cached_tokens = 0;
};

struct OpenAiUsage {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;  // omitted when absent
};

struct OpenAiFunctionCallDelta {
  std::optional<std::string> name;       // omitted when absent
  std::optional<std::string> arguments;  // omitted when absent
};

struct OpenAiToolCallDelta {
  uint32_t index = 0;
  std::optional<std::string> id;                    // omitted when absent
  std::optional<std::string> type;                  // omitted when absent
  std::optional<OpenAiFunctionCallDelta> function;  // omitted when absent
};

struct OpenAiChatCompletionDelta {  // every member omitted when absent
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCallDelta>> tool_calls;
};

struct OpenAiChatCompletionChunkChoice {
  uint32_t index = 0;
  OpenAiChatCompletionDelta delta;
  std::optional<std::string> finish_reason;  // null when absent
};

struct OpenAiChatCompletionChunk {
  std::string id;
  std::string object = "chat.completion.chunk";
  uint64_t created = 0;
  std::string model;
  std::optional<std::string> system_fingerprint;  // null when absent
  std::vector<OpenAiChatCompletionChunkChoice> choices;
};

struct OpenAiCompletionChunkChoice {
  uint32_t index = 0;
  std::string text;
  std::optional<std::string> finish_reason;  // null when absent
};

struct OpenAiCompletionChunk {
  std::string id;
  std::string object = "text_completion.chunk";
  uint64_t created = 0;
  std::string model;
  std::optional<std::string> system_fingerprint;
  std::vector<OpenAiCompletionChunkChoice> choices;
};

struct OpenAiStreamUsageChunk {
  std::string id;
  std::string object;
  uint64_t created = 0;
  std::string model;
  std::optional<std::string> system_fingerprint;
  // `choices` is always written as [].
  OpenAiUsage usage;
};

struct OpenAiFunctionCall {
  std::string name;
  std::string arguments;  // the JSON arguments object as text
};

struct OpenAiToolCall {
  std::string id;
  std::string type = "function";
  OpenAiFunctionCall function;
};

struct OpenAiChatMessageResponse {
  std::string role;
  std::string content;                                    // empty is written as null
  std::optional<std::string> reasoning_content;           // omitted when absent
  std::optional<std::vector<OpenAiToolCall>> tool_calls;  // omitted when absent
};

struct OpenAiChatTokenLogprob {
  std::string token;
  float logprob = 0.0f;                       // non-finite is written as null
  std::optional<std::vector<uint8_t>> bytes;  // null when absent
  std::vector<base::json::Value> top_logprobs;
};

struct OpenAiChatCompletionChoice {
  uint32_t index = 0;
  OpenAiChatMessageResponse message;
  std::optional<std::vector<OpenAiChatTokenLogprob>> logprobs;  // {"content": [...]}, omitted when absent
  std::optional<std::string> finish_reason;                     // null when absent
};

struct OpenAiChatCompletionResponse {
  std::string id;
  std::string object = "chat.completion";
  uint64_t created = 0;
  std::string model;
  std::optional<std::string> system_fingerprint;
  std::vector<OpenAiChatCompletionChoice> choices;
  std::optional<OpenAiUsage> usage;  // omitted when absent
};

struct OpenAiCompletionLogprobs {
  std::vector<std::string> tokens;
  std::vector<std::optional<float>> token_logprobs;
  std::vector<std::optional<base::json::Value>> top_logprobs;
  std::vector<uint32_t> text_offset;
};

struct OpenAiCompletionChoice {
  uint32_t index = 0;
  std::string text;
  std::optional<OpenAiCompletionLogprobs> logprobs;  // omitted when absent
  std::optional<std::string> finish_reason;          // null when absent
};

struct OpenAiCompletionResponse {
  std::string id;
  std::string object = "text_completion";
  uint64_t created = 0;
  std::string model;
  std::optional<std::string> system_fingerprint;  // always null
  std::vector<OpenAiCompletionChoice> choices;
  std::optional<OpenAiUsage> usage;
};

enum class OpenAiStreamKind : uint8_t { kChat, kCompletion };

// stop "stop", max_output_tokens "length", content_filter "content_filter", cancelled "cancel";
// error and none: no finish reason.
std::optional<std::string> openai_finish_reason(std::optional<GenerateFinishReason> reason);

// The error of a generation that failed (its `error` is set): 500 "engine_error" with
// "generation failed: {reason}". Non-stream replies answer it, streams end with it.
ApiError generation_failed_error(const GenerateResponse& response);

// Whole seconds since the Unix epoch; 0 for a clock before the epoch.
uint64_t unix_seconds_now();

OpenAiChatCompletionChunk chat_delta_chunk(uint64_t request_id, std::string model, std::optional<std::string> role,
                                           std::optional<std::string> content);
OpenAiStreamUsageChunk stream_usage_chunk(uint64_t request_id, std::string model, bool chat, OpenAiUsage usage);
OpenAiCompletionChunk completion_final_chunk(uint64_t request_id, std::string model,
                                             std::optional<GenerateFinishReason> finish);
OpenAiChatCompletionChunk chat_tool_calls_final_chunk(uint64_t request_id, std::string model);
OpenAiChatCompletionChunk chat_final_chunk_with_finish_reason(uint64_t request_id, std::string model,
                                                              std::optional<std::string> finish_reason);

// JSON values and compact texts of the records.
base::json::Value to_json(const OpenAiUsage& v);
base::json::Value to_json(const OpenAiChatCompletionChunk& v);
base::json::Value to_json(const OpenAiCompletionChunk& v);
base::json::Value to_json(const OpenAiStreamUsageChunk& v);
base::json::Value to_json(const OpenAiChatCompletionResponse& v);
base::json::Value to_json(const OpenAiCompletionResponse& v);
template <class T>
std::string write_json(const T& record) {
  return base::json::write(to_json(record));
}

}  // namespace zo::server::openai
