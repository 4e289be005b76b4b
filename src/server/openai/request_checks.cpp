/*
 * Decides whether a request may proceed, from its arguments alone and with no stored state. A
 * refusing check returns an empty result to let the request pass, or an ApiError whose text goes
 * back to the client. The tool switch is shared: the Gemma 4 refusal uses it here, and
 * OpenAiResponseOptions::from_chat_request uses it to set tools_enabled. The backend and token
 * refusals both rest on the same media test, so a request without media passes them whatever the
 * flags say.
 */
#include "server/openai/request_checks.h"

#include "core/multimodal/gemma4_unified_inputs.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"

namespace zo::server::openai {

using base::json::Value;

bool openai_tools_are_enabled(const std::optional<Value>& tools, const std::optional<Value>& tool_choice) {
  // This test has to come first: a tool_choice that turns tools off wins even when a tools value
  // is present.
  if (tool_choice && openai_tool_choice_disables_tools(*tool_choice)) return false;
  if (tools && openai_value_is_present(*tools)) return true;
  return tool_choice && openai_tool_choice_enables_tool_call(*tool_choice);
}

base::Result<void, ApiError> reject_gemma4_tools_when_zo_cannot_render_them(std::string_view model_id,
                                                                            const std::optional<Value>& tools,
                                                                            const std::optional<Value>& tool_choice,
                                                                            bool cannot_render_tools) {
  // Three conditions must hold together, so a Gemma 4 request with tools off still passes when its
  // prompt is rendered elsewhere.
  if (for_model_id(model_id) == ChatPromptTemplate::Gemma4 && openai_tools_are_enabled(tools, tool_choice) &&
      cannot_render_tools) {
    return base::err(unsupported_parameter(
        "Gemma 4 OpenAI tool calling requires Zo to render the Ollama/Gemma 4 <|tool>/<|tool_call>/<|tool_response> "
        "DSL. It is supported only on Zo-rendered native text chat prompts; omit tools for delegated, pre-tokenized, "
        "or inline-media Gemma 4 chat requests."));
  }
  return {};
}

bool multimodal_inputs_carry_media(const RequestMultimodalInputs& in) { return !in.is_empty(); }

base::Result<void, ApiError> reject_openai_multimodal_inputs_without_native_mlx(bool delegated, std::string_view label,
                                                                                const RequestMultimodalInputs& in) {
  if (delegated && multimodal_inputs_carry_media(in)) {
    return base::err(invalid_request(std::string(label) +
                                     " multimodal_inputs require native MLX backend; delegated text backends cannot "
                                     "consume Gemma4UnifiedRuntimeInputs"));
  }
  return {};
}

base::Result<void, ApiError> reject_openai_multimodal_inputs_without_tokens(std::string_view label,
                                                                            const RequestMultimodalInputs& in,
                                                                            bool pre_tokenized) {
  // Media given with a text prompt is refused, since its span positions would have no token
  // sequence to index.
  if (!pre_tokenized && multimodal_inputs_carry_media(in)) {
    return base::err(invalid_request(std::string(label) +
                                     " multimodal_inputs require pre-tokenized input because Gemma4 unified media "
                                     "spans are absolute positions in the expanded prompt"));
  }
  return {};
}

base::Result<void, ApiError> reject_video_multimodal_inputs(const RequestMultimodalInputs& in, bool native_video) {
  const core::Gemma4UnifiedRuntimeInputs* g = in.gemma4_unified_present();
  // The null test must precede the read of g->videos; a payload that holds no videos passes even
  // without native video support.
  if (native_video || g == nullptr || g->videos.empty()) return {};
  return base::err(unsupported_modality(
      "video input is not supported for this model; requires gemma4_unified vision capability (data URI only)"));
}

}  // namespace zo::server::openai
