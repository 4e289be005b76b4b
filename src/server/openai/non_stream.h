// The one reply of a completions request made without streaming: client-stop truncation, finish
// reason, sampled-token log probabilities and usage, written as compact JSON.
//
// The chat kind is assembled by the OpenAI endpoints (answer/reasoning split and tool-call
// extraction live there) and written with write_json(OpenAiChatCompletionResponse).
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
NonStreamReply build_completion_non_stream_response(GenerateResponse response, uint64_t request_id,
                                                    const OpenAiResponseOptions& options,
                                                    const tokenizer::EngineTokenizer* tokenizer);

}  // namespace zo::server::openai
