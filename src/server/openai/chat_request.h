// The OpenAI chat-completions request record (`OpenAiChatCompletionHttpRequest`) and its member
// records, with the two readers: from the body text (errors carry the path, line and column) and
// from a JSON value built by another route (errors carry the message only).
//
// The field tables of these records (their RecordSpecs) are in chat_request_spec.h, which only
// the files that read or encode the records include: built in every includer, the request's
// table of some thirty fields was a good part of this header's compile cost.
//
// Reading checks JSON shape and types only; what each field means and which values are refused
// is decided by request building. Objects may also be given as positional arrays (fields in
// declaration order); unknown keys are skipped; a known key given twice is refused.
//
//   auto req = parse_chat_request_body(body);
//   if (!req.ok()) reply(400, req.error().to_string());   // "messages[1]: missing field `role` at line 1 column 40"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_bind.h"
#include "base/json_encode.h"
#include "base/result.h"
#include "server/openai/multimodal_inputs.h"

namespace zo::server::openai {

using base::json::Value;

struct OpenAiChatContentPart {
  std::string type;  // free text here; classified by chat_content_part_kind
  std::optional<std::string> text;
  std::optional<Value> image_url;
  std::optional<Value> video_url;
  std::optional<Value> input_audio;
  std::optional<Value> audio_url;
};

// A JSON string (Text) or a list of parts (Parts); either may be empty.
struct OpenAiChatContent {
  std::variant<std::string, std::vector<OpenAiChatContentPart>> value;

  bool is_text() const { return value.index() == 0; }
  const std::string& text() const { return std::get<0>(value); }                          // REQUIRES: is_text()
  const std::vector<OpenAiChatContentPart>& parts() const { return std::get<1>(value); }  // REQUIRES: !is_text()
};

struct OpenAiChatMessage {
  std::string role;  // any text; checked by prompt rendering
  std::optional<OpenAiChatContent> content;
  std::optional<Value> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
};

// `stop`: one string or a list of strings (no count or length checked here).
struct OpenAiStopInput {
  std::variant<std::string, std::vector<std::string>> value;

  // Single -> one entry (an empty string stays one empty entry); Multiple -> the list unchanged.
  std::vector<std::string> into_vec() &&;
};

struct OpenAiChatTemplateKwargs {
  std::optional<bool> enable_thinking;
  std::optional<bool> preserve_thinking;
};

// The sampling keys the chat and completion requests share, as given (absent: None).
struct OpenAiSamplingFields {
  std::optional<uint64_t> seed;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<float> min_p;
  std::optional<float> repetition_penalty;
  std::optional<uint32_t> repetition_context_size;
};

struct OpenAiStreamOptions {
  bool include_usage = false;
};

struct OpenAiChatCompletionHttpRequest {
  std::optional<std::string> model;
  std::vector<OpenAiChatMessage> messages;
  std::vector<uint32_t> input_tokens;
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
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<Value> logit_bias;
  bool logprobs = false;
  std::optional<uint32_t> top_logprobs;
  std::optional<Value> reasoning;
  std::optional<Value> reasoning_effort;
  std::optional<uint32_t> zo_max_think_tokens;
  std::optional<uint32_t> zo_answer_reserve_tokens;
  std::optional<OpenAiChatTemplateKwargs> chat_template_kwargs;
  std::optional<std::string> metadata;
  RequestMultimodalInputs multimodal_inputs;
  std::optional<Value> response_format;
  std::optional<Value> tools;
  std::optional<Value> tool_choice;
  std::optional<bool> parallel_tool_calls;
  // Not read from JSON: front ends that fill the record themselves may set it so that the
  // context check shrinks the output budget instead of refusing.
  bool clamp_output_to_context = false;
};

// A stop input read from JSON: one string or a list of strings, an untagged choice named
// `enum_name` in the mismatch message ("data did not match any variant of untagged enum NAME").
base::json::BindStatus read_stop_input(const base::json::Cursor& c,
                                       std::variant<std::string, std::vector<std::string>>& out,
                                       std::string_view enum_name);

// Reads the body text. Error text: BindError::to_string() ("path: message at line L column C").
base::Result<OpenAiChatCompletionHttpRequest, base::json::BindError> parse_chat_request_body(std::string_view body);
// Reads a JSON value; the error is the message alone.
base::Result<OpenAiChatCompletionHttpRequest, std::string> parse_chat_request_value(const Value& value);

}  // namespace zo::server::openai

namespace zo::base::json {

template <>
struct Binder<server::openai::OpenAiChatContent> {
  static BindStatus read(const Cursor& c, server::openai::OpenAiChatContent& out);
};

template <>
struct Encoder<server::openai::OpenAiChatContent> {
  static Value encode(const server::openai::OpenAiChatContent& c);
};

template <>
struct Binder<server::openai::OpenAiStopInput> {
  static BindStatus read(const Cursor& c, server::openai::OpenAiStopInput& out);
};

}  // namespace zo::base::json
