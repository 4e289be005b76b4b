// The OpenAI completions (`OpenAiCompletionHttpRequest`) and embeddings (`OpenAiEmbeddingRequest`)
// request records, read from the body text by the same rules as the chat request
// (chat_request.h): shape and types only, errors with path, line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_bind.h"
#include "base/result.h"
#include "server/openai/chat_request.h"

namespace zo::server::openai {

// `prompt`: one text, several texts, or one prompt as token ids (tried in that order; an empty
// list is several texts).
struct OpenAiPromptInput {
  std::variant<std::string, std::vector<std::string>, std::vector<uint32_t>> value;
};

struct OpenAiCompletionHttpRequest {
  std::optional<std::string> model;
  OpenAiPromptInput prompt;
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> max_completion_tokens;
  // temperature, top_p, top_k, min_p, repetition_penalty, repetition_context_size and seed:
  // keys of the request object itself.
  OpenAiSamplingFields sampling;
  std::optional<bool> skip_special_tokens;
  std::optional<Value> vllm_xargs;
  std::optional<OpenAiStopInput> stop;
  bool stream = false;
  OpenAiStreamOptions stream_options;
  std::optional<uint32_t> n;
  std::optional<uint32_t> best_of;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<Value> logit_bias;
  std::optional<uint32_t> logprobs;  // a count, not a switch
  std::optional<uint32_t> top_logprobs;
  std::optional<std::string> metadata;
  RequestMultimodalInputs multimodal_inputs;
  std::optional<Value> response_format;
  bool clamp_output_to_context = false;  // not read from JSON
};

// `input`: one text, several texts, one token-id input, several token-id inputs (in that order).
struct EmbeddingInput {
  std::variant<std::string, std::vector<std::string>, std::vector<uint32_t>, std::vector<std::vector<uint32_t>>> value;
};

struct OpenAiEmbeddingRequest {
  std::optional<std::string> model;
  EmbeddingInput input;
  std::optional<std::string> encoding_format;
  std::optional<uint32_t> dimensions;
  std::optional<std::string> pooling;
  std::optional<bool> normalize;
};

base::Result<OpenAiCompletionHttpRequest, base::json::BindError> parse_completion_request_body(std::string_view body);
base::Result<OpenAiEmbeddingRequest, base::json::BindError> parse_embedding_request_body(std::string_view body);

}  // namespace zo::server::openai

namespace zo::base::json {

template <>
struct Binder<server::openai::OpenAiPromptInput> {
  static BindStatus read(const Cursor& c, server::openai::OpenAiPromptInput& out);
};
template <>
struct Binder<server::openai::EmbeddingInput> {
  static BindStatus read(const Cursor& c, server::openai::EmbeddingInput& out);
};

template <>
struct RecordSpec<server::openai::OpenAiCompletionHttpRequest> {
  using R = server::openai::OpenAiCompletionHttpRequest;
  using S = server::openai::OpenAiSamplingFields;
  static constexpr std::string_view kName = "OpenAiCompletionHttpRequest";
  static constexpr auto kFields = std::tuple{
      field("model", &R::model, kDefault),
      field("prompt", &R::prompt),
      field("max_tokens", &R::max_tokens, kDefault),
      field("max_completion_tokens", &R::max_completion_tokens, kDefault),
      field("temperature", &R::sampling, &S::temperature, kDefault),
      field("top_p", &R::sampling, &S::top_p, kDefault),
      field("top_k", &R::sampling, &S::top_k, kDefault),
      field("min_p", &R::sampling, &S::min_p, kDefault),
      field("repetition_penalty", &R::sampling, &S::repetition_penalty, kDefault),
      field("repetition_context_size", &R::sampling, &S::repetition_context_size, kDefault),
      field("skip_special_tokens", &R::skip_special_tokens, kDefault),
      field("vllm_xargs", &R::vllm_xargs, kDefault),
      field("stop", &R::stop, kDefault),
      field("seed", &R::sampling, &S::seed, kDefault),
      field("stream", &R::stream, kDefault),
      field("stream_options", &R::stream_options, kDefault),
      field("n", &R::n, kDefault),
      field("best_of", &R::best_of, kDefault),
      field("frequency_penalty", &R::frequency_penalty, kDefault),
      field("presence_penalty", &R::presence_penalty, kDefault),
      field("logit_bias", &R::logit_bias, kDefault),
      field("logprobs", &R::logprobs, kDefault),
      field("top_logprobs", &R::top_logprobs, kDefault),
      field("metadata", &R::metadata, kDefault),
      field("multimodal_inputs", &R::multimodal_inputs, kDefault),
      field("response_format", &R::response_format, kDefault),
  };
};

template <>
struct RecordSpec<server::openai::OpenAiEmbeddingRequest> {
  using R = server::openai::OpenAiEmbeddingRequest;
  static constexpr std::string_view kName = "OpenAiEmbeddingRequest";
  static constexpr auto kFields = std::tuple{
      field("model", &R::model, kDefault),
      field("input", &R::input),
      field("encoding_format", &R::encoding_format, kDefault),
      field("dimensions", &R::dimensions, kDefault),
      field("pooling", &R::pooling, kDefault),
      field("normalize", &R::normalize, kDefault),
  };
};

}  // namespace zo::base::json
