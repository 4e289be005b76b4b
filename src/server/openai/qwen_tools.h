// What tool use adds to a Qwen chat prompt: the tool section in the system message (three
// contract styles chosen from the model id,
// QwenToolStyle in chat_template.h) and the rewriting of earlier assistant turns so that
// their reasoning and tool calls read as the model itself writes them. Tools and calls without
// the expected shape are skipped; a template without a tool prompt gets no tool section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/templates/chat_template.h"
#include "server/templates/render.h"

namespace zo::server::openai {

// Ornith models and the in-house Pryn-Coder finetunes: a reasoning block in every assistant turn
// and the tool section placed before the system text.
bool is_qwen_always_think_model(std::string_view model_id);

// The tool contract of a prompt rendered with the generic chat formats, `family` being the
// template it is rendered with (not the one the id alone would pick): a Qwen pack served under a
// custom --model-id renders with Qwen ChatML through its manifest family, while its id alone picks
// the plain template; decided by the id, its declared tools were accepted and advertised but
// never shown to the model, and a reply that ignored them was reported as success. With tools present and not
// switched off by tool_choice, Qwen ChatML gets the tool section in the system message (one is
// inserted when the list does not start with one). Every other such template has no tool prompt:
// the list passes on unchanged.
std::vector<MlxLmChatMessage> prepend_qwen_tool_contract(std::vector<MlxLmChatMessage> messages,
                                                         std::string_view model_id, ChatPromptTemplate family,
                                                         QwenToolStyle style,
                                                         const std::optional<base::json::Value>& tools,
                                                         const std::optional<base::json::Value>& tool_choice);

// The coder-style XML declaration of one tool; nothing without a function object with a name.
std::optional<std::string> render_qwen_tool_declaration(const base::json::Value& tool);
// Appends "\n<key>text</key>" for each member of a non-empty object schema except the two skipped.
void render_schema_extra(std::string& out, const base::json::Value& schema, std::string_view skip_a,
                         std::string_view skip_b);

// Rewrites an assistant message's content: reasoning block (always-think models, or kept
// reasoning) and the message's tool calls in the style's call form. Other roles are untouched.
void append_qwen_assistant_history(std::string_view model_id, std::string_view role, std::string& content,
                                   const OpenAiChatMessage& message, QwenToolStyle style, bool preserve_thinking);
// One call text per usable call (an object with a "function" object holding a string "name").
std::vector<std::string> render_assistant_tool_calls(const base::json::Value& tool_calls, QwenToolStyle style);
std::string render_qwen_xml_tool_call(std::string_view name, const base::json::Value& arguments);

}  // namespace zo::server::openai
