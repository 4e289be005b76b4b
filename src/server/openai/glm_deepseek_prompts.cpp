/*
 * Builds GLM and DeepSeek prompts from OpenAI chat messages, tools and tool choice. Both paths
 * flatten each message to a role and a text, writing assistant tool calls into that text in the
 * family's own markup, then add a system section that describes the tools and pass the list to the
 * shared template renderer. A bad role or content ends the render with an error, while a tool call
 * of the wrong shape is left out without one. The markup in the instructions and in the rendered
 * history must stay the same, because the history shows the model the format it is told to write.
 */
#include <algorithm>

#include "base/text.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/family_prompts.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// Ends inside an open <tools> element. The caller adds one line per tool, and the tail text begins
// with the closing tag, so the three parts only make sense in that order.
constexpr std::string_view kGlmToolsHead =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function "
    "signatures within <tools></tools> XML tags:\n<tools>\n";
constexpr std::string_view kGlmToolsTail =
    "</tools>\n\nFor each function call, output the function name and arguments within the following XML format:\n"
    "<tool_call>{function-name}<arg_key>{arg-key-1}</arg_key><arg_value>{arg-value-1}</arg_value><arg_key>"
    "{arg-key-2}</arg_key><arg_value>{arg-value-2}</arg_value>...</tool_call>";

// The literal is split because a hex escape takes in every hex digit that follows it: written in
// one piece, the D of DSML would be read as part of the escape before it.
#define ZO_DSML  \
  "\xEF\xBD\x9C" \
  "DSML"         \
  "\xEF\xBD\x9C"
constexpr std::string_view kDeepSeekV4ToolText =
    "## Tools\n\nYou have access to a set of tools to help answer the user's question. You can invoke tools by "
    "writing a \"<" ZO_DSML "tool_calls>\" block like the following:\n\n<" ZO_DSML "tool_calls>\n<" ZO_DSML
    "invoke name=\"$TOOL_NAME\">\n<" ZO_DSML
    "parameter name=\"$PARAMETER_NAME\" string=\"true|false\">"
    "$PARAMETER_VALUE</" ZO_DSML "parameter>\n...\n</" ZO_DSML "invoke>\n<" ZO_DSML
    "invoke name=\"$TOOL_NAME2\">\n...\n</" ZO_DSML "invoke>\n</" ZO_DSML
    "tool_calls>\n\nString parameters "
    "should be specified as is and set `string=\"true\"`. For all other types (numbers, booleans, arrays, objects), "
    "pass the value in JSON format and set `string=\"false\"`.\n\nIf thinking_mode is enabled (triggered by "
    "<think>), you MUST output your complete reasoning inside <think>...</think> BEFORE any tool calls or final "
    "response.\n\nOtherwise, output directly after </think> with tool calls or final response.\n\n### Available "
    "Tool Schemas\n\n";
// Unlike the V4 text, this one does not end with the heading for the schemas, so
// render_deepseek_dsml_tool_contract adds it.
constexpr std::string_view kDeepSeekPreV4ToolText =
    "You have access to native DSML tools. Invoke tools by writing exactly this shape:\n\n<" ZO_DSML
    "tool_calls>\n<" ZO_DSML "invoke name=\"$TOOL_NAME\">\n<" ZO_DSML
    "parameter name=\"$PARAMETER_NAME\" "
    "string=\"true|false\">$PARAMETER_VALUE</" ZO_DSML "parameter>\n</" ZO_DSML "invoke>\n</" ZO_DSML
    "tool_calls>\n\nTool calls are not allowed inside <think> tags; finish thinking before emitting DSML.\n\n"
    "String parameters use raw text and string=\"true\". Numbers and booleans use JSON text and string=\"false\".";
// The leading blank line separates the calls from the message text they are appended to.
constexpr std::string_view kDsmlCallsOpen = "\n\n<" ZO_DSML "tool_calls>\n";
constexpr std::string_view kDsmlCallsClose = "\n</" ZO_DSML "tool_calls>";
constexpr std::string_view kDsmlInvokeOpen = "<" ZO_DSML "invoke name=\"";
constexpr std::string_view kDsmlInvokeClose = "\n</" ZO_DSML "invoke>";
constexpr std::string_view kDsmlParamOpen = "<" ZO_DSML "parameter name=\"";
// No line break before this closing tag, unlike the invoke and calls tags: string values are raw
// text, so a break would become part of the value.
constexpr std::string_view kDsmlParamClose = "</" ZO_DSML "parameter>";
#undef ZO_DSML

// Whether tool sections are wanted: tools present and tool_choice (if any) not switching them off.
bool tool_section_wanted(const std::optional<Value>& tools, const std::optional<Value>& tool_choice) {
  // A tool choice that switches tools off wins even when tools are given.
  if (tool_choice && openai_tool_choice_disables_tools(*tool_choice)) return false;
  return tools && openai_value_is_present(*tools);
}

// Strings go in without JSON quotes and other values as JSON, so "Paris" becomes Paris and 3 stays
// 3.
std::string value_text(const Value& v) { return v.is_string() ? v.as_string() : compact_json(v); }

// For example, the name city with is_string true and the value Paris gives a parameter tag with
// name="city" string="true" around Paris. The flag tells the reader whether to take the value as
// raw text or parse it as JSON.
std::string dsml_parameter(std::string_view name, bool is_string, std::string_view value) {
  std::string line(kDsmlParamOpen);
  line.append(name).append("\" string=\"").append(is_string ? "true" : "false").append("\">");
  line.append(value).append(kDsmlParamClose);
  return line;
}

}  // namespace

// Gives nothing unless the call has a "function" object with a string name, and the caller then
// skips that call.
std::optional<std::string> render_glm_assistant_tool_call(const Value& call) {
  if (!call.is_object()) return std::nullopt;
  const Value* fn = call.find("function");
  if (!fn || !fn->is_object()) return std::nullopt;
  const Value* name = fn->find("name");
  if (!name || !name->is_string()) return std::nullopt;
  const Value args = normalize_tool_arguments(fn->find("arguments"));
  std::string out = "<tool_call>" + name->as_string();
  // Arguments that are still not an object after normalizing are left out, so the call is just the
  // name between its tags.
  if (args.is_object()) {
    for (const auto* m : sorted_members(args)) {
      out.append("<arg_key>").append(m->first).append("</arg_key><arg_value>");
      out.append(value_text(m->second)).append("</arg_value>");
    }
  }
  out += "</tool_call>";
  return out;
}

base::Result<std::vector<MlxLmChatMessage>, ApiError> render_glm_chat_message_pairs(
    std::span<const OpenAiChatMessage> messages) {
  std::vector<MlxLmChatMessage> list;
  // The extra slot is for the tool section that render_glm_openai_chat_prompt may insert at the
  // front, which then needs no reallocation.
  list.reserve(messages.size() + 1);
  for (const auto& m : messages) {
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    // Tool calls on a message of another role are ignored. Those of an assistant follow its
    // content directly, with no separator.
    if (role == "assistant" && m.tool_calls) {
      for (const Value* call : openai_tool_items(*m.tool_calls)) {
        if (auto text = render_glm_assistant_tool_call(*call)) content += *text;
      }
    }
    list.push_back({std::string(role), std::move(content)});
  }
  return list;
}

base::Result<RenderedPrompt, ApiError> render_glm_openai_chat_prompt(std::string_view model_id,
                                                                     std::span<const OpenAiChatMessage> messages,
                                                                     const std::optional<Value>& tools,
                                                                     const std::optional<Value>& tool_choice) {
  if (messages.empty()) return base::err(empty_chat_messages_error());
  ZO_TRY(std::vector<MlxLmChatMessage> list, render_glm_chat_message_pairs(messages));
  if (tool_section_wanted(tools, tool_choice)) {
    std::string section(kGlmToolsHead);
    for (const std::string& line : render_json_tool_lines(*tools)) section.append(line).append("\n");
    section.append(kGlmToolsTail);
    append_tool_choice_instruction(section, tool_choice);
    // The section becomes a system message of its own, ahead of one sent by the client, and is not
    // merged with it.
    list.insert(list.begin(), MlxLmChatMessage{"system", std::move(section)});
  }
  ZO_TRY_WITH(
      auto rendered,
      render_prompt_with_template_and_framing(model_id, for_model_id(model_id), list, false, DeepSeekFraming::Auto),
      chat_error_response);
  return rendered;
}

std::optional<std::string> render_deepseek_dsml_tool_call(const Value& call) {
  if (!call.is_object()) return std::nullopt;
  const Value* target = call.find("function");
  // Accepts a flat call with name and arguments at the top level. The fallback applies only when
  // "function" is absent: one that is present but not an object gives no call.
  if (!target) target = &call;
  if (!target->is_object()) return std::nullopt;
  const Value* name = target->find("name");
  if (!name || !name->is_string()) return std::nullopt;
  const Value args = normalize_tool_arguments(target->find("arguments"));
  std::vector<std::string> lines;
  // A string here has no argument names to split into, so it is passed whole as one parameter
  // called "arguments". Arrays, numbers and other non-objects take the same name below, but as
  // JSON with string="false".
  if (args.is_string()) {
    lines.push_back(dsml_parameter("arguments", true, args.as_string()));
  } else if (args.is_object()) {
    for (const auto* m : sorted_members(args)) {
      const bool is_string = m->second.is_string();
      lines.push_back(dsml_parameter(m->first, is_string, is_string ? m->second.as_string() : jinja_json(m->second)));
    }
  } else {
    lines.push_back(dsml_parameter("arguments", false, jinja_json(args)));
  }
  std::string out(kDsmlInvokeOpen);
  // With an empty argument object there are no lines to join, so the opening and closing tags have
  // one blank line between them.
  out.append(name->as_string()).append("\">\n").append(base::join(lines, "\n")).append(kDsmlInvokeClose);
  return out;
}

std::string render_deepseek_dsml_tool_contract(const Value& tools, bool v4) {
  std::string section;
  if (v4) {
    std::vector<std::string> schemas;
    for (const Value* tool : openai_tool_items(tools)) {
      if (const Value* fn = openai_tool_function(*tool)) schemas.push_back(jinja_json(*fn));
    }
    // Starts with a blank line because the section may be appended to an existing system message.
    section.append("\n\n").append(kDeepSeekV4ToolText).append(base::join(schemas, "\n"));
    section.append(
        "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n");
  } else {
    section.append(kDeepSeekPreV4ToolText).append("\n\n### Available Tool Schemas\n");
    for (const std::string& line : render_json_tool_lines(tools)) section.append(line).append("\n");
  }
  return section;
}

base::Result<RenderedPrompt, ApiError> render_deepseek_openai_chat_prompt(std::string_view model_id,
                                                                          std::span<const OpenAiChatMessage> messages,
                                                                          const std::optional<Value>& tools,
                                                                          const std::optional<Value>& tool_choice,
                                                                          const ChatPromptRenderOptions& options) {
  if (messages.empty()) return base::err(empty_chat_messages_error());
  // An explicit framing decides alone, and the model id is consulted only for Auto.
  const bool v4 = options.framing == DeepSeekFraming::V4 ||
                  (options.framing == DeepSeekFraming::Auto && is_deepseek_v4_model(model_id));
  // Starts from the tools themselves, whatever tool_choice says, so switching tools off for this
  // request does not remove the reasoning of earlier turns.
  bool tool_context = tools && openai_value_is_present(*tools);
  std::optional<size_t> last_turn;
  // A separate pass is needed because whether an early assistant message keeps its reasoning
  // depends on messages after it. Roles are only compared here; an unsupported one is reported by
  // the second loop.
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string_view role = base::trim_unicode_white_space(messages[i].role);
    if (role == "tool" || role == "function") tool_context = true;
    if (messages[i].tool_calls && openai_value_is_present(*messages[i].tool_calls)) tool_context = true;
    if (role == "user" || role == "tool" || role == "function") last_turn = i;
  }
  std::vector<MlxLmChatMessage> list;
  list.reserve(messages.size() + 1);
  for (size_t i = 0; i < messages.size(); ++i) {
    const OpenAiChatMessage& m = messages[i];
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    if (role == "assistant") {
      // With tools in play every assistant message keeps its reasoning, otherwise only those after
      // the last user or tool message. For user, assistant, user, assistant, last_turn is 2, so
      // the message at 1 gets no think block and the one at 3 does. Missing reasoning gives an
      // empty block.
      if (options.enable_thinking && (tool_context || (last_turn && i > *last_turn))) {
        content = "<think>" + m.reasoning_content.value_or("") + "</think>" + content;
      }
      if (m.tool_calls) {
        std::vector<std::string> blocks;
        for (const Value* call : openai_tool_items(*m.tool_calls)) {
          if (auto block = render_deepseek_dsml_tool_call(*call)) blocks.push_back(std::move(*block));
        }
        // If no call could be rendered, the wrapper is left out too, so the history never shows an
        // empty calls block.
        if (!blocks.empty()) content.append(kDsmlCallsOpen).append(base::join(blocks, "\n")).append(kDsmlCallsClose);
      }
    }
    list.push_back({std::string(role), std::move(content)});
  }
  if (tool_section_wanted(tools, tool_choice)) {
    std::string section = render_deepseek_dsml_tool_contract(*tools, v4);
    auto system = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.role == "system"; });
    // V4 extends the first system message, wherever it stands in the list. Without one, and for
    // earlier framings in every case, the section goes in front as a new message.
    if (v4 && system != list.end()) {
      system->content += section;
    } else {
      list.insert(list.begin(), MlxLmChatMessage{"system", std::move(section)});
    }
  }
  // Passes on the framing as requested, not the v4 flag worked out above, so Auto reaches the
  // template renderer as Auto.
  ZO_TRY_WITH(auto rendered,
              render_prompt_with_template_and_framing(model_id, ChatPromptTemplate::DeepSeek, list,
                                                      options.enable_thinking, options.framing),
              chat_error_response);
  return rendered;
}

}  // namespace zo::server::openai
