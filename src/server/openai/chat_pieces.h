// Pieces shared by the OpenAI chat prompt renderers: content flattening, tool-name rules, the
// tool-choice instruction, tool items and function objects, tool-argument normalisation, the
// two JSON text forms and XML escaping used inside prompts, and the plain message list and
// template switches of delegated backends. Objects are always written with their members in
// ascending byte order of the keys. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/templates/render.h"

namespace zo::server::openai {

// The invalid-request reply (400 "invalid_request") of the renderers.
inline ApiError chat_error_response(std::string message) { return invalid_request(std::move(message)); }
// "chat.completions requires at least one message".
ApiError empty_chat_messages_error();

// Absent -> "", a string unchanged, text parts concatenated; any media or unknown part refused.
base::Result<std::string, ApiError> render_openai_chat_content(const std::optional<OpenAiChatContent>& content);

// Tool names in tools, tool_choice, tool/function messages and assistant tool calls must be
// non-empty ASCII identifiers (letters, digits, "_", "-", ".").
base::Result<void, ApiError> validate_openai_tool_names(std::span<const OpenAiChatMessage> messages,
                                                        const std::optional<base::json::Value>& tools,
                                                        const std::optional<base::json::Value>& tool_choice);
base::Result<void, ApiError> validate_openai_tool_name(std::string_view name, std::string_view label);

// Appends the sentence that tells the model a tool call is required (named function or any).
void append_tool_choice_instruction(std::string& out, const std::optional<base::json::Value>& tool_choice);

// An object -> itself; an array -> its elements; else nothing.
std::vector<const base::json::Value*> openai_tool_items(const base::json::Value& value);
// The tool's "function" object, or the tool itself in the flat shape (an object with "name").
const base::json::Value* openai_tool_function(const base::json::Value& tool);
// Absent -> {}; a string holding JSON -> the parsed value, other strings stay strings; else a copy.
base::json::Value normalize_tool_arguments(const base::json::Value* arguments);

// {"a":[true,null],"b":1}
std::string compact_json(const base::json::Value& value);
// {"a": [true, null], "b": 1}
std::string jinja_json(const base::json::Value& value);
// Two-space indented, one member or element per line, ": " after keys, "[]"/"{}" when empty.
std::string pretty_json(const base::json::Value& value);
// An array's elements in compact form, one line each; any other value as one line.
std::vector<std::string> render_json_tool_lines(const base::json::Value& tools);
// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;".
std::string escape_xml_text(std::string_view text);

// Canonical roles and flattened content, for delegated backends and the pre-tokenized path.
base::Result<std::vector<MlxLmChatMessage>, ApiError> build_mlx_lm_chat_messages(
    std::span<const OpenAiChatMessage> messages);
// The template switches sent to a delegated backend: thinking off by default for Qwen, Gemma 4
// and GLM ids (not Ornith), overridden by the request's kwargs; nothing when empty.
std::optional<base::json::Value> delegated_chat_template_kwargs(std::string_view model_id,
                                                                const std::optional<OpenAiChatTemplateKwargs>& kwargs);

}  // namespace zo::server::openai
