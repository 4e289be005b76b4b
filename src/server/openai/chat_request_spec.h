// The field tables (RecordSpecs) of the OpenAI chat-completions request records of
// chat_request.h, for the files that read or encode those records through the JSON binding.
#pragma once

#include <string_view>
#include <tuple>

#include "base/json_bind.h"
#include "server/openai/chat_request.h"

namespace zo::base::json {

// Each entry pairs a JSON key with the member that holds its value. The type key is the one entry
// without a flag; text and the four media members are marked kDefault | kSkipIfNone, since a part
// of one type has no use for the members of the others: a text part, for instance, has no
// image_url.
template <>
struct RecordSpec<server::openai::OpenAiChatContentPart> {
  using R = server::openai::OpenAiChatContentPart;
  static constexpr std::string_view kName = "OpenAiChatContentPart";
  // The key strings are the wire format and stand apart from the member names. A member can be
  // renamed freely, but a changed string no longer matches what clients send.
  static constexpr auto kFields = std::tuple{
      field("type", &R::type),
      field("text", &R::text, kDefault | kSkipIfNone),
      field("image_url", &R::image_url, kDefault | kSkipIfNone),
      field("video_url", &R::video_url, kDefault | kSkipIfNone),
      field("input_audio", &R::input_audio, kDefault | kSkipIfNone),
      field("audio_url", &R::audio_url, kDefault | kSkipIfNone),
  };
};

// Here role is the only entry without a flag. Content is optional as well, because an assistant
// message may consist of tool_calls alone, and tool_call_id matters only for a message that brings
// back a tool's result.
template <>
struct RecordSpec<server::openai::OpenAiChatMessage> {
  using R = server::openai::OpenAiChatMessage;
  static constexpr std::string_view kName = "OpenAiChatMessage";
  static constexpr auto kFields = std::tuple{
      field("role", &R::role),
      field("content", &R::content, kDefault | kSkipIfNone),
      field("tool_calls", &R::tool_calls, kDefault | kSkipIfNone),
      field("reasoning_content", &R::reasoning_content, kDefault | kSkipIfNone),
      field("tool_call_id", &R::tool_call_id, kDefault | kSkipIfNone),
      field("name", &R::name, kDefault | kSkipIfNone),
  };
};

template <>
struct RecordSpec<server::openai::OpenAiChatTemplateKwargs> {
  using R = server::openai::OpenAiChatTemplateKwargs;
  static constexpr std::string_view kName = "OpenAiChatTemplateKwargs";
  // Both switches carry kDefault without kSkipIfNone, unlike the optional entries of the part and
  // message tables.
  static constexpr auto kFields = std::tuple{
      field("enable_thinking", &R::enable_thinking, kDefault),
      field("preserve_thinking", &R::preserve_thinking, kDefault),
  };
  // Of the five tables here, this one alone sets kDenyUnknown. A new template switch therefore
  // needs its entry in kFields as well as its member in the struct, or its key counts as unknown.
  static constexpr bool kDenyUnknown = true;
};

template <>
struct RecordSpec<server::openai::OpenAiStreamOptions> {
  using R = server::openai::OpenAiStreamOptions;
  static constexpr std::string_view kName = "OpenAiStreamOptions";
  // The tuple type is deduced from the entries, so a further option is added by appending a field.
  static constexpr auto kFields = std::tuple{field("include_usage", &R::include_usage, kDefault)};
};

// The messages key is the only one without a flag; all the others, model included, are marked
// kDefault.
template <>
struct RecordSpec<server::openai::OpenAiChatCompletionHttpRequest> {
  using R = server::openai::OpenAiChatCompletionHttpRequest;
  using S = server::openai::OpenAiSamplingFields;
  static constexpr std::string_view kName = "OpenAiChatCompletionHttpRequest";
  // Seven keys name two members: temperature is a top-level JSON key but is stored in
  // sampling.temperature. Seed is one of them although it is listed after stop, while
  // frequency_penalty and presence_penalty belong to the request itself. The keys max_tokens and
  // max_completion_tokens fill separate members, so the table makes no choice between them.
  static constexpr auto kFields = std::tuple{
      field("model", &R::model, kDefault),
      field("messages", &R::messages),
      field("input_tokens", &R::input_tokens, kDefault),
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
      field("frequency_penalty", &R::frequency_penalty, kDefault),
      field("presence_penalty", &R::presence_penalty, kDefault),
      field("logit_bias", &R::logit_bias, kDefault),
      field("logprobs", &R::logprobs, kDefault),
      field("top_logprobs", &R::top_logprobs, kDefault),
      field("reasoning", &R::reasoning, kDefault),
      field("reasoning_effort", &R::reasoning_effort, kDefault),
      field("zo_max_think_tokens", &R::zo_max_think_tokens, kDefault),
      field("zo_answer_reserve_tokens", &R::zo_answer_reserve_tokens, kDefault),
      field("chat_template_kwargs", &R::chat_template_kwargs, kDefault),
      field("metadata", &R::metadata, kDefault),
      field("multimodal_inputs", &R::multimodal_inputs, kDefault),
      field("response_format", &R::response_format, kDefault),
      field("tools", &R::tools, kDefault),
      field("tool_choice", &R::tool_choice, kDefault),
      field("parallel_tool_calls", &R::parallel_tool_calls, kDefault),
  };
};

}  // namespace zo::base::json
