/*
 * Turns a parsed chat request into the plain one a delegated server gets, or into the first error
 * met. Both public builders run the same sequence and differ only in the chat template switches.
 * Refusals come before the messages are built, and the request's fields are moved out piece by
 * piece, so the order of the steps matters both for the error a client sees and for which fields
 * may still be read.
 */
#include "server/openai/delegated_chat_request.h"

#include "base/text.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/client_stops.h"
#include "server/openai/request_checks.h"
#include "server/openai/sampling.h"
#include "server/openai/value_tests.h"
#include "server/templates/stops.h"

namespace zo::server::openai {

namespace {
// Used only when the client gives neither token limit.
constexpr uint32_t kDelegatedDefaultMaxTokens = 256;

base::Result<DelegatedChatBuild, ApiError> build_delegated_chat_request(const LiveModel& live,
                                                                        OpenAiChatCompletionHttpRequest r, bool mlx_lm);
}  // namespace

base::Result<void, ApiError> reject_delegated_chat_extensions(std::span<const uint32_t> input_tokens,
                                                              const RequestMultimodalInputs& multimodal_inputs) {
  if (!input_tokens.empty()) {
    return base::err(invalid_request(
        "OpenAI chat input_tokens require native MLX backend; delegated chat backends render text messages upstream"));
  }
  if (multimodal_inputs_carry_media(multimodal_inputs)) {
    return base::err(invalid_request(
        "OpenAI chat multimodal_inputs require native MLX backend; delegated text backends cannot consume "
        "Gemma4UnifiedRuntimeInputs"));
  }
  return {};
}

// Looks at the history as well as the tool settings: a request without tools is still refused when
// an earlier message has the role "tool" or "function" or carries calls, since such turns have no
// plain role/content form here.
base::Result<void, ApiError> reject_delegated_chat_tools(std::span<const OpenAiChatMessage> messages,
                                                         const std::optional<base::json::Value>& tools,
                                                         const std::optional<base::json::Value>& tool_choice) {
  bool refused = openai_tools_are_enabled(tools, tool_choice);
  for (const auto& m : messages) {
    // Trimmed of Unicode white space, as the message builders normalise the role they send.
    const std::string_view role = base::trim_unicode_white_space(m.role);
    // `tool_calls` counts only when its value is present in the sense of openai_value_is_present;
    // an empty list passes, so an assistant turn that made no calls is not refused.
    refused =
        refused || role == "tool" || role == "function" || (m.tool_calls && openai_value_is_present(*m.tool_calls));
  }
  if (!refused) return {};
  return base::err(unsupported_parameter(
      "OpenAI chat tools require native Zo-rendered model-family tool prompts; delegated text backends do not "
      "receive tool schemas or expose structured tool-call output."));
}

namespace {

// The steps both delegated builders share; `mlx_lm` adds the chat template switches.
base::Result<DelegatedChatBuild, ApiError> build_delegated_chat_request(const LiveModel& live,
                                                                        OpenAiChatCompletionHttpRequest r,
                                                                        bool mlx_lm) {
  ZO_RETURN_IF_ERROR(reject_delegated_chat_extensions(r.input_tokens, r.multimodal_inputs));
  const OpenAiSamplingFields fields = r.sampling;
  // The response options and the thinking switch are taken from the whole request, so both lines
  // must stay ahead of the moves of `stop` and `metadata` below.
  ZO_TRY(OpenAiResponseOptions options, OpenAiResponseOptions::from_chat_request(r));
  options.reasoning_enabled = openai_chat_prompt_render_options_for_live(r, live).enable_thinking;
  // Runs before the general tools refusal so that a Gemma 4 model gets its own, more specific
  // message; swapped, the general one would hide it.
  ZO_RETURN_IF_ERROR(reject_gemma4_tools_when_zo_cannot_render_them(live.id, r.tools, r.tool_choice, true));
  ZO_RETURN_IF_ERROR(reject_delegated_chat_tools(r.messages, r.tools, r.tool_choice));
  ZO_RETURN_IF_ERROR(options.reject_unsupported_streaming_contract(r.stream, false));
  ZO_TRY(std::vector<MlxLmChatMessage> messages, build_mlx_lm_chat_messages(r.messages));
  core::GenerateSampling sampling = build_openai_sampling_with_default_repetition_penalty(fields);
  std::vector<std::string> client_stops;
  if (r.stop) client_stops = std::move(*r.stop).into_vec();
  // Checked while the list holds only the client's own stops. The template's defaults are added
  // later and must not count towards the limit of 4: a client sending 4 is accepted even though
  // the final list may be longer.
  ZO_RETURN_IF_ERROR(validate_client_stop_sequences(client_stops));
  std::optional<std::string> metadata =
      openai_workload_metadata(std::move(r.metadata), false, openai_response_format_is_structured(r.response_format));
  // Takes the metadata produced by the step above and replaces it, so the thinking budget is
  // merged into the workload metadata and not into the client's raw text.
  metadata = merge_thinking_budget_metadata(std::move(metadata), r.zo_max_think_tokens, r.zo_answer_reserve_tokens);

  DelegatedChatBuild out;
  out.request.model_id = live.id;
  out.request.messages = std::move(messages);
  // Delegated models have no artefact family, so the template follows the model id.
  out.request.stop_sequences = stop_sequences(live.id, std::nullopt, std::move(client_stops));
  out.request.metadata = std::move(metadata);
  // Left empty for llama.cpp, even when the client sent template switches.
  if (mlx_lm) out.request.chat_template_kwargs = delegated_chat_template_kwargs(live.id, r.chat_template_kwargs);
  out.request.sampling = sampling;
  // `max_completion_tokens` wins over `max_tokens`: 100 and 5000 give 100, 5000 alone gives 5000,
  // neither gives 256. An explicit 0 counts as given and is passed on.
  out.request.max_tokens = r.max_completion_tokens.value_or(r.max_tokens.value_or(kDelegatedDefaultMaxTokens));
  out.response_options = std::move(options);
  out.stream = r.stream;
  return out;
}

}  // namespace

base::Result<DelegatedChatBuild, ApiError> build_openai_mlx_lm_chat_request(const LiveModel& live,
                                                                            OpenAiChatCompletionHttpRequest request) {
  return build_delegated_chat_request(live, std::move(request), true);
}

base::Result<DelegatedChatBuild, ApiError> build_openai_llama_cpp_chat_request(
    const LiveModel& live, OpenAiChatCompletionHttpRequest request) {
  return build_delegated_chat_request(live, std::move(request), false);
}

}  // namespace zo::server::openai
