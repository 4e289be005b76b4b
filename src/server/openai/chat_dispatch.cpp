/*
 * Renders the messages of a chat request into the prompt text for a model. A served model with a
 * checkpoint template goes through that template; otherwise the model's family selects a dedicated
 * renderer or the shared path through a plain role and content list. Both renderers check the tool
 * names before any rendering, and failures come back as ApiError values.
 */
#include "server/openai/chat_dispatch.h"

#include "server/openai/chat_pieces.h"
#include "server/openai/family_prompts.h"
#include "server/openai/qwen_tools.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"

namespace zo::server::openai {

using base::json::Value;

// Renders with the built-in family formats. Families with their own renderer return from the
// switch, and the rest are flattened to role and content pairs, where tools and past calls have to
// become part of the text.
base::Result<RenderedPrompt, ApiError> render_openai_chat_prompt(std::string_view model_id,
                                                                 const ChatRenderFacts& facts,
                                                                 std::span<const OpenAiChatMessage> messages,
                                                                 const std::optional<Value>& tools,
                                                                 const std::optional<Value>& tool_choice,
                                                                 const ChatPromptRenderOptions& options) {
  ZO_RETURN_IF_ERROR(validate_openai_tool_names(messages, tools, tool_choice));
  using T = ChatPromptTemplate;
  const T family = facts.chat_template;
  const bool tools_present = tools && openai_value_is_present(*tools);

  // The two Llama families have a dedicated renderer only for requests with tools; without tools
  // they break out to the shared path, as the default does. The empty-message check below
  // therefore covers the shared path only.
  switch (family) {
    case T::Gemma4:
      return render_gemma4_openai_chat_prompt(model_id, messages, tools, tool_choice, options.enable_thinking);
    case T::Glm: return render_glm_openai_chat_prompt(model_id, messages, tools, tool_choice);
    case T::DeepSeek: return render_deepseek_openai_chat_prompt(model_id, messages, tools, tool_choice, options);
    case T::Llama3:
      if (tools_present) return render_llama3_openai_chat_prompt(messages, *tools);
      break;
    case T::Llama4:
      if (tools_present) return render_llama4_openai_chat_prompt(messages, *tools);
      break;
    case T::Ministral: return render_ministral_openai_chat_prompt(messages, tools);
    default: break;
  }

  const QwenToolStyle style = facts.tool_style;
  if (messages.empty()) return base::err(empty_chat_messages_error());
  std::vector<MlxLmChatMessage> list;
  // Leaves room for one message beyond the request's own, as the list still passes through
  // prepend_qwen_tool_contract.
  list.reserve(messages.size() + 1);
  for (const auto& m : messages) {
    // A role failure is not yet an ApiError, so it is converted by chat_error_response; the
    // content renderer's error is passed on as it is.
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    // Must run before the push below, which moves content away.
    append_qwen_assistant_history(model_id, role, content, m, style, options.preserve_thinking);
    list.push_back({std::string(role), std::move(content)});
  }
  // Runs once the whole list is built, since it takes the list over and returns the one to render.
  list = prepend_qwen_tool_contract(std::move(list), model_id, family, style, tools, tool_choice);
  ZO_TRY_WITH(auto rendered,
              render_prompt_with_template_and_framing(model_id, family, list, options.enable_thinking, options.framing),
              chat_error_response);
  return rendered;
}

// Resolves the render facts from the model id and optional family, for callers that do not hold
// them already.
base::Result<RenderedPrompt, ApiError> render_openai_chat_prompt_with_family(
    std::string_view model_id, std::optional<std::string_view> model_family,
    std::span<const OpenAiChatMessage> messages, const std::optional<Value>& tools,
    const std::optional<Value>& tool_choice, const ChatPromptRenderOptions& options) {
  return render_openai_chat_prompt(model_id, resolve_chat_render_facts(model_id, model_family), messages, tools,
                                   tool_choice, options);
}

// Hands the messages to the checkpoint's own template as JSON objects, so calls, names and
// reasoning stay separate keys instead of being written into the content. tool_choice takes part
// in the name check only and does not reach the template.
base::Result<RenderedPrompt, ApiError> render_checkpoint_openai_chat_prompt(
    const CheckpointChatTemplate& chat_template, std::span<const OpenAiChatMessage> messages,
    const std::optional<Value>& tools, const std::optional<Value>& tool_choice, const ChatPromptRenderOptions& options,
    const jinja::RenderOptions& template_options) {
  ZO_RETURN_IF_ERROR(validate_openai_tool_names(messages, tools, tool_choice));
  if (messages.empty()) return base::err(empty_chat_messages_error());
  Value list = Value::array();
  for (const auto& m : messages) {
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    Value message = Value::object();
    message.set("role", Value(role));
    message.set("content", Value(std::move(content)));
    // Optional keys are left out rather than set to null, so a template that tests whether a key
    // is defined sees it as missing. A tool_calls value of JSON null is treated as absent too.
    if (m.tool_calls && !m.tool_calls->is_null()) message.set("tool_calls", *m.tool_calls);
    if (m.tool_call_id) message.set("tool_call_id", Value(*m.tool_call_id));
    if (m.name) message.set("name", Value(*m.name));
    if (m.reasoning_content) message.set("reasoning_content", Value(*m.reasoning_content));
    list.push_back(std::move(message));
  }
  std::optional<Value> declared;
  // Tools that do not count as present stay undeclared instead of reaching the template as a
  // value.
  if (tools && openai_value_is_present(*tools)) declared = *tools;
  std::optional<bool> thinking;
  // The switch is passed only to a template that reads it; for others it stays absent, whatever
  // the request's options say.
  if (chat_template.reads_thinking_switch) thinking = options.enable_thinking;
  ZO_TRY_WITH(jinja::Rendered rendered,
              render_checkpoint_chat(chat_template, list, declared, true, thinking, template_options),
              chat_error_response);
  return RenderedPrompt{std::move(rendered.text), std::move(rendered.literal_ranges)};
}

// Chooses the renderer for a loaded model. A recorded template error is tested first and refuses
// the request, so such a model does not fall back to the built-in family format; that format is
// used only when there is neither an error nor a template.
base::Result<RenderedPrompt, ApiError> render_served_openai_chat_prompt(const LiveModel& live,
                                                                        std::span<const OpenAiChatMessage> messages,
                                                                        const std::optional<Value>& tools,
                                                                        const std::optional<Value>& tool_choice,
                                                                        const ChatPromptRenderOptions& options,
                                                                        const jinja::RenderOptions& template_options) {
  if (live.checkpoint_template_error) return base::err(chat_error_response(*live.checkpoint_template_error));
  if (live.checkpoint_template) {
    return render_checkpoint_openai_chat_prompt(*live.checkpoint_template, messages, tools, tool_choice, options,
                                                template_options);
  }
  return render_openai_chat_prompt(live.id, live.render_facts, messages, tools, tool_choice, options);
}

}  // namespace zo::server::openai
