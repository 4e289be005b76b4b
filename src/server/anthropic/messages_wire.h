// The JSON records of the Anthropic-style messages route POST /v1/messages: the request body
// with its messages and content, the reply with its one text block and usage, the flattening of
// Anthropic content into plain text, and the refusal of a backend request that would stream.
//
// The route serves a text-only, non-streaming subset of the Messages API. `stream`, `thinking`,
// `tools` and `tool_choice` are read only so the route can refuse what it does not serve.
// Unknown keys are skipped with their values; a record may also be given as a positional array.
//
//   auto req = read_anthropic_messages_body(http_req);     // error: the rejection text
//   ZO_TRY(std::string system, into_text(std::move(*req->system), "system"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "http/message.h"
#include "server/state/errors.h"

namespace zo::server::anthropic {

using base::json::Value;

struct AnthropicContentBlock {
  std::string type;
  std::optional<std::string> text;
};

// One text, or a list of content blocks.
struct AnthropicContent {
  std::variant<std::string, std::vector<AnthropicContentBlock>> value;
};

struct AnthropicMessage {
  std::string role;
  AnthropicContent content;
};

struct AnthropicMessagesRequest {
  std::optional<std::string> model;
  std::optional<AnthropicContent> system;
  std::vector<AnthropicMessage> messages;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<std::vector<std::string>> stop_sequences;
  bool stream = false;
  std::optional<Value> thinking;
  std::optional<Value> tools;
  std::optional<Value> tool_choice;
};

struct AnthropicUsage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
};

struct AnthropicMessageResponse {
  std::string id;    // "msg-" + request id
  std::string text;  // the one "text" content block
  std::string model;
  std::string_view stop_reason;              // "end_turn", "max_tokens", "refusal" or "stop_sequence"
  std::optional<std::string> stop_sequence;  // written as null when absent
  AnthropicUsage usage;
};

// Reads the body: JSON content type, the whole body under the router's limit, one JSON value
// (what follows it is not examined). The error is the rejection text.
base::Result<AnthropicMessagesRequest, std::string> read_anthropic_messages_body(http::Request& req);
base::Result<AnthropicMessagesRequest, std::string> parse_anthropic_messages_body(std::string_view body);

// The text form unchanged; a block list joined without separators (only "text" blocks, each
// with text). `label` names where the content sits in the 400 "invalid_request" refusals.
base::Result<std::string, state::ErrorReply> into_text(AnthropicContent content, std::string_view label);

// 400 "invalid_request" when a backend request would stream.
base::Result<void, state::ErrorReply> reject_unexpected_stream(bool stream);

// The reply as compact JSON: id, type "message", role "assistant", content, model, stop_reason,
// stop_sequence, usage.
std::string write_anthropic_message_response(const AnthropicMessageResponse& response);

}  // namespace zo::server::anthropic
