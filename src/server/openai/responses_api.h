// The stateless subset of the OpenAI Responses API: the request record of POST /v1/responses,
// the contract that refuses what would need stored response state, streamed Responses events or
// hosted features, the translation of a request into an ordinary chat completion request, and
// the translation of the finished chat completion (as the client would receive it) back into a
// Responses object. Pure; nothing is kept between requests.
//
//   ZO_RETURN_IF_ERROR(validate_stateless_contract(req));
//   ZO_TRY(OpenAiChatCompletionHttpRequest chat, build_chat_request(req));
//   ... run the chat completion, parse its JSON body into `completion` ...
//   ZO_TRY(Value object, build_responses_output(req, completion));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_bind.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"

namespace zo::server::openai {

// The 28 members the server knows, in this order; any other member refuses the body. Free-form
// members keep the value as sent; for optional members JSON null counts as absent.
struct OpenAiResponsesRequest {
  std::optional<std::string> model;
  base::json::Value input;  // required; null is read as null
  std::optional<std::string> instructions;
  std::optional<uint32_t> max_output_tokens;
  std::optional<uint32_t> max_tool_calls;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_logprobs;
  std::optional<base::json::Value> tools;
  std::optional<base::json::Value> tool_choice;
  std::optional<base::json::Value> text;
  std::optional<base::json::Value> reasoning;
  std::optional<base::json::Value> metadata;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> truncation;
  std::optional<std::string> user;
  std::optional<std::string> safety_identifier;
  std::optional<std::string> service_tier;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_retention;
  bool stream = false;
  std::optional<bool> store;
  std::optional<std::string> previous_response_id;
  std::optional<base::json::Value> conversation;
  std::optional<bool> background;
  std::optional<base::json::Value> prompt;
  std::optional<std::vector<std::string>> include;
  std::optional<base::json::Value> stream_options;
};

// Reads a request body; an unknown member's error carries the member's name as its path.
base::Result<OpenAiResponsesRequest, base::json::BindError> parse_responses_request_body(std::string_view body);

// The first member that needs state, streaming or a hosted feature: 400 "unsupported_parameter".
base::Result<void, ApiError> validate_stateless_contract(const OpenAiResponsesRequest& req);

// Instructions and input items as chat messages (consecutive function calls folded into one
// assistant message), tools, tool choice, text format and sampling as a chat request. Refusals:
// 400 "invalid_request" (malformed) or "unsupported_parameter"; 500 when the chat request reader
// refuses the assembled object.
base::Result<OpenAiChatCompletionHttpRequest, ApiError> build_chat_request(const OpenAiResponsesRequest& req);

// The Responses object of a chat completion JSON value; 500 "server_error" when a member it needs
// is missing.
base::Result<base::json::Value, ApiError> build_responses_output(const OpenAiResponsesRequest& req,
                                                                 const base::json::Value& completion);

// The Responses usage of a chat usage value; null without one.
base::json::Value responses_usage(const base::json::Value* usage);

}  // namespace zo::server::openai

namespace zo::base::json {
template <>
struct RecordSpec<zo::server::openai::OpenAiResponsesRequest> {
  using R = zo::server::openai::OpenAiResponsesRequest;
  static constexpr std::string_view kName = "OpenAiResponsesRequest";
  static constexpr auto kFields = std::tuple{
      field("model", &R::model),
      field("input", &R::input),
      field("instructions", &R::instructions),
      field("max_output_tokens", &R::max_output_tokens),
      field("max_tool_calls", &R::max_tool_calls),
      field("temperature", &R::temperature),
      field("top_p", &R::top_p),
      field("top_logprobs", &R::top_logprobs),
      field("tools", &R::tools),
      field("tool_choice", &R::tool_choice),
      field("text", &R::text),
      field("reasoning", &R::reasoning),
      field("metadata", &R::metadata),
      field("parallel_tool_calls", &R::parallel_tool_calls),
      field("truncation", &R::truncation),
      field("user", &R::user),
      field("safety_identifier", &R::safety_identifier),
      field("service_tier", &R::service_tier),
      field("prompt_cache_key", &R::prompt_cache_key),
      field("prompt_cache_retention", &R::prompt_cache_retention),
      field("stream", &R::stream, kDefault),
      field("store", &R::store),
      field("previous_response_id", &R::previous_response_id),
      field("conversation", &R::conversation),
      field("background", &R::background),
      field("prompt", &R::prompt),
      field("include", &R::include),
      field("stream_options", &R::stream_options),
  };
  static constexpr bool kDenyUnknown = true;
};
}  // namespace zo::base::json
