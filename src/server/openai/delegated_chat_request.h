// The chat request a delegated backend (an mlx-lm server or a llama.cpp server) receives: the
// backend applies the chat template itself, so the request carries plain role/content messages
// with sampling, stops, metadata and, for mlx-lm, the template switches. Every chat feature the
// delegated path cannot honour is refused: token-array and multimodal inputs, tools and
// tool-call history, and streaming contracts that need the native pipeline. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/generate_sampling.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/openai/live_model.h"
#include "server/openai/response_options.h"
#include "server/templates/render.h"

namespace zo::server::openai {

struct DelegatedChatRequest {
  std::string model_id;
  std::vector<MlxLmChatMessage> messages;
  std::vector<std::string> stop_sequences;  // client stops, then the template's defaults
  std::optional<std::string> metadata;
  std::optional<base::json::Value> chat_template_kwargs;  // mlx-lm only
  core::GenerateSampling sampling;
  uint32_t max_tokens = 0;
};

struct DelegatedChatBuild {
  DelegatedChatRequest request;
  OpenAiResponseOptions response_options;
  bool stream = false;
};

// The request for the mlx-lm server (with its chat template switches).
base::Result<DelegatedChatBuild, ApiError> build_openai_mlx_lm_chat_request(const LiveModel& live,
                                                                            OpenAiChatCompletionHttpRequest request);
// The request for the llama.cpp server (no template switches).
base::Result<DelegatedChatBuild, ApiError> build_openai_llama_cpp_chat_request(const LiveModel& live,
                                                                               OpenAiChatCompletionHttpRequest request);

// 400 "invalid_request" for token-array input and for multimodal inputs that carry media.
base::Result<void, ApiError> reject_delegated_chat_extensions(std::span<const uint32_t> input_tokens,
                                                              const RequestMultimodalInputs& multimodal_inputs);
// 400 "unsupported_parameter" when tools are on or any message is a tool result or carries calls.
base::Result<void, ApiError> reject_delegated_chat_tools(std::span<const OpenAiChatMessage> messages,
                                                         const std::optional<base::json::Value>& tools,
                                                         const std::optional<base::json::Value>& tool_choice);

}  // namespace zo::server::openai
