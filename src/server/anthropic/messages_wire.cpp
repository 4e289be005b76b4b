/*
 * Binds request JSON to the Messages records, flattens their content to plain text and writes the
 * reply. The specializations in `zo::base::json` describe the records to the binder and must stand
 * before the parse functions that instantiate them. Parsing accepts more than the route serves:
 * unsupported block types and missing block text get through and are refused later by into_text,
 * with a message that names the place.
 */
#include "server/anthropic/messages_wire.h"

#include "base/json_bind.h"
#include "http/json_extract.h"

namespace zo::base::json {

using server::anthropic::AnthropicContent;
using server::anthropic::AnthropicContentBlock;
using server::anthropic::AnthropicMessage;
using server::anthropic::AnthropicMessagesRequest;

template <>
struct RecordSpec<AnthropicContentBlock> {
  using R = AnthropicContentBlock;
  static constexpr std::string_view kName = "AnthropicContentBlock";
  // `text` may be missing so that blocks of other types, such as an image with a `source`, still
  // parse and into_text can name the unsupported type.
  static constexpr auto kFields = std::tuple{field("type", &R::type), field("text", &R::text, kDefault)};
};

// Tries the string form first, then a block list. `out` is assigned just on success, and a failure
// inside a block is reported as a mismatch of the whole content, not as the inner error.
template <>
struct Binder<AnthropicContent> {
  static BindStatus read(const Cursor& c, AnthropicContent& out) {
    if (c.value().is_string()) {
      out.value = c.value().as_string();
      return {};
    }
    std::vector<AnthropicContentBlock> blocks;
    if (try_read(c, blocks)) {
      out.value = std::move(blocks);
      return {};
    }
    return err(c.untagged_mismatch("AnthropicContent"));
  }
};

template <>
struct RecordSpec<AnthropicMessage> {
  using R = AnthropicMessage;
  static constexpr std::string_view kName = "AnthropicMessage";
  static constexpr auto kFields = std::tuple{field("role", &R::role), field("content", &R::content)};
};

template <>
struct RecordSpec<AnthropicMessagesRequest> {
  using R = AnthropicMessagesRequest;
  static constexpr std::string_view kName = "AnthropicMessagesRequest";
  // The order matters: a body given as a positional array is matched to the fields in this
  // sequence, so moving or inserting one changes what such a body means. `messages` is the sole
  // field without a default, hence the one a body must contain.
  static constexpr auto kFields = std::tuple{
      field("model", &R::model, kDefault),
      field("system", &R::system, kDefault),
      field("messages", &R::messages),
      field("max_tokens", &R::max_tokens, kDefault),
      field("temperature", &R::temperature, kDefault),
      field("top_p", &R::top_p, kDefault),
      field("top_k", &R::top_k, kDefault),
      field("stop_sequences", &R::stop_sequences, kDefault),
      field("stream", &R::stream, kDefault),
      field("thinking", &R::thinking, kDefault),
      field("tools", &R::tools, kDefault),
      field("tool_choice", &R::tool_choice, kDefault),
  };
};

}  // namespace zo::base::json

namespace zo::server::anthropic {

base::Result<AnthropicMessagesRequest, std::string> parse_anthropic_messages_body(std::string_view body) {
  return http::bind_leading_json_value<AnthropicMessagesRequest>(body);
}

base::Result<AnthropicMessagesRequest, std::string> read_anthropic_messages_body(http::Request& req) {
  return http::leading_json_body<AnthropicMessagesRequest>(req);
}

// Takes the content by value so the string form can be moved out without a copy. An empty block
// list yields an empty string, not an error.
base::Result<std::string, state::ErrorReply> into_text(AnthropicContent content, std::string_view label) {
  if (auto* text = std::get_if<std::string>(&content.value)) return std::move(*text);
  std::string out;
  for (AnthropicContentBlock& block : std::get<1>(content.value)) {
    // The type is checked before the text, so an image block without text is reported as an
    // unsupported type. The first bad block ends the loop and the text gathered so far is dropped.
    if (block.type != "text") {
      return base::err(state::error_response(400, "invalid_request",
                                             "unsupported Anthropic content block type '" + block.type + "' in " +
                                                 std::string(label) + "; only text blocks are supported"));
    }
    if (!block.text) {
      return base::err(state::error_response(
          400, "invalid_request", "Anthropic text content block in " + std::string(label) + " requires text"));
    }
    out += *block.text;
  }
  return out;
}

// Both generation branches call this on the request they have built, before running it, as a
// second check behind the refusal of `stream` in the translation.
base::Result<void, state::ErrorReply> reject_unexpected_stream(bool stream) {
  if (!stream) return {};
  return base::err(state::error_response(400, "invalid_request",
                                         "Anthropic Messages streaming is not supported by this preview endpoint"));
}

// Keys are written in the order they are set, which the tests compare as exact text.
std::string write_anthropic_message_response(const AnthropicMessageResponse& r) {
  Value o = Value::object();
  o.set("id", Value(r.id));
  o.set("type", Value("message"));
  o.set("role", Value("assistant"));
  Value block = Value::object();
  block.set("type", Value("text"));
  block.set("text", Value(r.text));
  Value content = Value::array();
  content.push_back(std::move(block));
  o.set("content", std::move(content));
  o.set("model", Value(r.model));
  o.set("stop_reason", Value(r.stop_reason));
  // A default-constructed Value is written as null, so the key is present even when no stop
  // matched.
  o.set("stop_sequence", r.stop_sequence ? Value(*r.stop_sequence) : Value());
  Value usage = Value::object();
  usage.set("input_tokens", Value(r.usage.input_tokens));
  usage.set("output_tokens", Value(r.usage.output_tokens));
  o.set("usage", std::move(usage));
  return base::json::write(o);
}

}  // namespace zo::server::anthropic
