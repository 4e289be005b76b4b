// Turning OpenAI chat and completions requests into engine requests for a live model: checks in
// a fixed order (the first refusal wins), prompt rendering or pre-tokenized input, stops,
// sampling, metadata, tokenisation and the context-length check.
//
// The output is an `OpenAiBuiltRequest`: the engine `GenerateRequest` (engine_request.h, plain
// records the session SDK consumes), the reply contract and the stream flag. Builds are
// synchronous and keep no state; tokenizers come from the process-wide cache.
//
// Chat prompts are tokenised with the byte ranges that came from message content marked
// literal, so control tokens typed by a user stay text while the template's markers stay
// control tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/openai/completion_request.h"
#include "server/openai/engine_request.h"
#include "server/openai/live_model.h"
#include "server/openai/media_render.h"
#include "server/openai/response_options.h"
#include "tokenizer/tokenizer.h"

namespace zo::server::state {
class BlockingTaskControl;
}

namespace zo::server::openai {

struct OpenAiBuiltRequest {
  GenerateRequest request;
  OpenAiResponseOptions response_options;
  bool stream = false;
};

// A rendered prompt text with the byte ranges to tokenise as literal text (message content).
struct PromptText {
  std::string text;
  std::vector<tokenizer::TextRange> literal_ranges;
};

struct GenerateRequestParts {
  std::vector<uint32_t> input_tokens;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> input_text;
  RequestMultimodalInputs multimodal_inputs;
  std::optional<std::string> metadata;
  GenerateSampling sampling;
  uint32_t max_output_tokens = 0;
};

GenerateRequest build_generate_request_internal(std::string_view model_id, GenerateRequestParts parts);

struct TokenizedInput {
  std::vector<uint32_t> tokens;
  std::optional<std::string> text;  // kept only for delegated backends
};
// Delegated models and given token ids pass through; otherwise the text is encoded with the
// model's tokenizer (no special tokens added). Refusals: 400 "invalid_request".
base::Result<TokenizedInput, ApiError> tokenize_native_mlx_text_input(const LiveModel& live,
                                                                      std::vector<uint32_t> tokens,
                                                                      std::optional<PromptText> text);

// 400 "context_length_exceeded" for a prompt that leaves no room for output within the context
// length, or whose prompt + output budget exceeds it; none when the request fits. Every route
// checks this before the request reaches the engine, which would otherwise only find out when
// the KV pool cannot hold it.
std::optional<ApiError> context_length_error(uint64_t prompt_tokens, uint64_t max_output_tokens,
                                             uint64_t context_length);

// Tokenises, checks prompt + budget against the context length (or clamps the budget when the
// options allow it) and assembles the built request.
base::Result<OpenAiBuiltRequest, ApiError> build_openai_generate_request(
    const LiveModel& live, std::vector<uint32_t> tokens, std::optional<PromptText> text, uint32_t max_output_tokens,
    std::vector<std::string> stops, RequestMultimodalInputs multimodal_inputs, std::optional<std::string> metadata,
    GenerateSampling sampling, bool stream, OpenAiResponseOptions options);

base::Result<OpenAiBuiltRequest, ApiError> build_openai_completion_request(const LiveModel& live,
                                                                           OpenAiCompletionHttpRequest request);

// Inline media in the messages of a native model of the MiniCPM-V 4.6, Qwen3-VL, Nemotron Omni or
// Gemma 4 family (by model id, manifest family or, for Nemotron Omni and Gemma 4, config.json's
// model type) are rendered into the prompt's token ids and the family's multimodal inputs;
// `check` is polled before each media item (the media job's cancellation and time limit) and
// while a checkpoint's own chat template renders inside the media job, and
// `control` (the media job's) serves video decoding. Inline media for any other model go to the
// Gemma 4 unified renderer, which renders them or refuses them with its own texts.
base::Result<OpenAiBuiltRequest, ApiError> build_openai_chat_request_with_control(
    const LiveModel& live, OpenAiChatCompletionHttpRequest request, const MediaCheck& check = {},
    const state::BlockingTaskControl* control = nullptr);

// The Gemma 4 artefact check as a 400 "invalid_request".
base::Result<void, ApiError> validate_native_chat_artifacts(const LiveModel& live);

}  // namespace zo::server::openai
