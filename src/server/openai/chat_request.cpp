/*
 * Reads chat-completion requests into the request record, from body text or from an already parsed
 * JSON value. The two entry points hand over to the generic binder, which works from the field
 * tables in chat_request_spec.h and calls the Binder specialisations below for the two fields that
 * may be a string or a list. Both of those try the string first, then the list, and write their
 * output only once a whole alternative has been read.
 */
#include "server/openai/chat_request.h"
#include "server/openai/chat_request_spec.h"

#include "base/json_encode.h"
#include "core/engine/multimodal_inputs_json.h"

namespace zo::server::openai {

// Moves the strings out, so it can be called only on an rvalue and the input's contents must not
// be relied on afterwards.
std::vector<std::string> OpenAiStopInput::into_vec() && {
  if (value.index() == 0) return {std::move(std::get<0>(value))};
  return std::move(std::get<1>(value));
}

base::Result<OpenAiChatCompletionHttpRequest, base::json::BindError> parse_chat_request_body(std::string_view body) {
  return base::json::from_text<OpenAiChatCompletionHttpRequest>(body);
}

base::Result<OpenAiChatCompletionHttpRequest, std::string> parse_chat_request_value(const Value& value) {
  ZO_TRY_WITH(OpenAiChatCompletionHttpRequest r, base::json::from_value<OpenAiChatCompletionHttpRequest>(value),
              [](const auto& e) { return e.message; });
  return r;
}

}  // namespace zo::server::openai

namespace zo::server::openai {

base::json::BindStatus read_stop_input(const base::json::Cursor& c,
                                       std::variant<std::string, std::vector<std::string>>& out,
                                       std::string_view enum_name) {
  if (c.value().is_string()) {
    out = c.value().as_string();
    return {};
  }
  std::vector<std::string> list;
  // Reads into a local list, so a list with one bad entry, such as ["a", 1], leaves `out` as it
  // was and ends in the mismatch below.
  if (base::json::try_read(c, list)) {
    out = std::move(list);
    return {};
  }
  return base::err(c.untagged_mismatch(enum_name));
}

}  // namespace zo::server::openai

namespace zo::base::json {

// Untagged choice: a string first, then a list of parts; a mismatch of both is reported on the
// field itself with a fixed message, whatever went wrong inside.
BindStatus Binder<server::openai::OpenAiChatContent>::read(const Cursor& c, server::openai::OpenAiChatContent& out) {
  if (c.value().is_string()) {
    out.value = c.value().as_string();
    return {};
  }
  std::vector<server::openai::OpenAiChatContentPart> parts;
  // One unreadable part rejects the whole list; the good parts before it are not kept.
  if (try_read(c, parts)) {
    out.value = std::move(parts);
    return {};
  }
  return err(c.untagged_mismatch("OpenAiChatContent"));
}

Value Encoder<server::openai::OpenAiChatContent>::encode(const server::openai::OpenAiChatContent& c) {
  // The stored alternative decides the JSON shape, so plain text goes out as a string and is never
  // turned into a one-part list.
  if (c.is_text()) return Value(c.text());
  return to_value(c.parts());
}

BindStatus Binder<server::openai::OpenAiStopInput>::read(const Cursor& c, server::openai::OpenAiStopInput& out) {
  return server::openai::read_stop_input(c, out.value, "OpenAiStopInput");
}

}  // namespace zo::base::json
