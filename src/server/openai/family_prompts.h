// The tool-aware OpenAI chat renderers of the families that declare tools and write tool calls
// in their own way: GLM (argument tags), DeepSeek (DSML markup and tool section), Llama 3 and
// Llama 4 (JSON calls, tool section in the first user turn), Ministral (strict alternation,
// available-tools block, nine-character call ids) and Gemma 4 (compact value syntax). The dispatcher calls them after
// tool-name validation. Every refusal is the 400 invalid-request reply; message text, tool declarations and calls are
// recorded as content ranges so control tokens in them stay text. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/openai/sampling.h"
#include "server/templates/render.h"

namespace zo::server::openai {

// GLM: tool calls appended to assistant content as "<tool_call>name<arg_key>k</arg_key>
// <arg_value>v</arg_value>...</tool_call>", the tool section as a new leading system message,
// rendered with thinking off whatever the options say.
base::Result<RenderedPrompt, ApiError> render_glm_openai_chat_prompt(
    std::string_view model_id, std::span<const OpenAiChatMessage> messages,
    const std::optional<base::json::Value>& tools, const std::optional<base::json::Value>& tool_choice);
// One call's GLM text, or nothing when the call has no function object with a string name.
std::optional<std::string> render_glm_assistant_tool_call(const base::json::Value& call);
// The role and content list of the GLM branch: canonical roles, rendered content and the GLM text
// of each assistant message's usable tool calls appended to it.
base::Result<std::vector<MlxLmChatMessage>, ApiError> render_glm_chat_message_pairs(
    std::span<const OpenAiChatMessage> messages);

// DeepSeek: think blocks in assistant history, DSML tool calls, the DSML tool section (V4 or
// pre-V4 wording), rendered with the request's thinking and framing.
base::Result<RenderedPrompt, ApiError> render_deepseek_openai_chat_prompt(
    std::string_view model_id, std::span<const OpenAiChatMessage> messages,
    const std::optional<base::json::Value>& tools, const std::optional<base::json::Value>& tool_choice,
    const ChatPromptRenderOptions& options);
// One call's "<｜DSML｜invoke name=...>" block, or nothing when it has no name.
std::optional<std::string> render_deepseek_dsml_tool_call(const base::json::Value& call);
// The DSML tool section for `tools`: the V4 tool text with the tools' schemas, or the pre-V4 text
// with their JSON lines.
std::string render_deepseek_dsml_tool_contract(const base::json::Value& tools, bool v4);

// Llama 3 / Llama 4 with tools present.
base::Result<RenderedPrompt, ApiError> render_llama3_openai_chat_prompt(std::span<const OpenAiChatMessage> messages,
                                                                        const base::json::Value& tools);
base::Result<RenderedPrompt, ApiError> render_llama4_openai_chat_prompt(std::span<const OpenAiChatMessage> messages,
                                                                        const base::json::Value& tools);

// Ministral, with or without tools; the prompt ends where the last message ends.
base::Result<RenderedPrompt, ApiError> render_ministral_openai_chat_prompt(
    std::span<const OpenAiChatMessage> messages, const std::optional<base::json::Value>& tools);
// Nine ASCII letters or digits unchanged; otherwise nine base-36 digits of the id's FNV-1a 64
// hash, least significant first. REQUIRES: !id.empty().
std::string ministral_tool_call_id(std::string_view id);

// Gemma 4, with or without tools: system turn with the thinking switch and tool declarations,
// model turns with "<|tool_call>call:NAME{...}<tool_call|>" calls and the tool responses that
// follow them, and the opening of the next model turn.
base::Result<RenderedPrompt, ApiError> render_gemma4_openai_chat_prompt(
    std::string_view model_id, std::span<const OpenAiChatMessage> messages,
    const std::optional<base::json::Value>& tools, const std::optional<base::json::Value>& tool_choice,
    bool enable_thinking);

// One call of an assistant message, as Gemma 4 writes it.
struct Gemma4ToolCall {
  std::string name;
  std::optional<std::string> id;  // the call's "id" when it is a string
  base::json::Value arguments;    // normalised: a JSON-encoded string is decoded
};
// The usable calls of a `tool_calls` value (an array, or one object), in order.
std::vector<Gemma4ToolCall> gemma4_tool_calls(const base::json::Value& tool_calls);
// "declaration:NAME{description:...,parameters:{...}}", or nothing without a usable function.
std::optional<std::string> render_gemma4_tool_declaration(const base::json::Value& tool);
// The properties of a parameter schema, in key order.
std::string format_gemma4_parameters(const base::json::Value& properties);
// A value in the compact syntax; `quote_keys` puts object keys between quote tokens too.
std::string format_gemma4_argument(const base::json::Value& value, bool quote_keys);
// A schema type value with its type names in upper case.
std::string format_gemma4_upper_type_argument(const base::json::Value& value);

}  // namespace zo::server::openai
