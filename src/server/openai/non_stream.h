// The one reply of a chat-completions or completions request made without streaming. The chat
// kind's content (answer/reasoning split, tool calls, stops, usage) comes from
// openai_chat_completion_response; the completion kind is assembled here: client-stop
// truncation, finish reason, sampled-token log probabilities and usage. Both are written as
// compact JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/openai/engine_request.h"
#include "server/openai/response_options.h"
#include "server/openai/responses.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

struct NonStreamReply {
  uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The prompt tokens served from the prefix cache, from the engine's route report.
std::optional<uint64_t> served_prefix_reused_tokens(const RouteReport& route);

// The completion record (id "cmpl-{request_id}").
OpenAiCompletionResponse openai_completion_response(GenerateResponse response, uint64_t request_id,
                                                    const OpenAiResponseOptions& options,
                                                    const tokenizer::EngineTokenizer* tokenizer);
// The reply of either kind: id "chatcmpl-{request_id}" or "cmpl-{request_id}". `reasoning` is the
// text already separated during generation (chat kind only).
NonStreamReply build_non_stream_response(OpenAiStreamKind kind, GenerateResponse response, uint64_t request_id,
                                         OpenAiResponseOptions options, std::optional<std::string> reasoning,
                                         const tokenizer::EngineTokenizer* tokenizer);

}  // namespace zo::server::openai
