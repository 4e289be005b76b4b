// The OpenAI chat prompt dispatcher: messages, tools and tool_choice become the prompt text of
// the model's chat template family, with the byte ranges that came from message content (to be
// tokenised with special-token splitting off, so forged control tokens stay text).
//
//   ZO_TRY(RenderedPrompt p, render_openai_chat_prompt(id, served.render_facts, req.messages,
//                                                        req.tools, req.tool_choice, opts));
//   ZO_TRY(auto ids, tok.encode_with_literal_ranges(p.text, false, p.content_ranges));
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/openai/live_model.h"
#include "server/openai/sampling.h"
#include "server/templates/checkpoint_template.h"
#include "server/templates/family_facts.h"
#include "server/templates/render.h"

namespace zo::server::openai {

// Refusals are 400 replies: tool names, content parts, roles, empty lists and template errors.
// Gemma 4, GLM, DeepSeek, Ministral and Llama (with tools) have renderers of their own (Gemma 4's
// renders tools and tool calls too); every other family takes the generic branch (Qwen tool
// contract and history, then the template renderer).
base::Result<RenderedPrompt, ApiError> render_openai_chat_prompt(std::string_view model_id,
                                                                 const ChatRenderFacts& facts,
                                                                 std::span<const OpenAiChatMessage> messages,
                                                                 const std::optional<base::json::Value>& tools,
                                                                 const std::optional<base::json::Value>& tool_choice,
                                                                 const ChatPromptRenderOptions& options);
// As render_openai_chat_prompt, with the facts of `model_id` and the manifest's `model_family`
// resolved first (routes pass the facts their served model resolved at load).
base::Result<RenderedPrompt, ApiError> render_openai_chat_prompt_with_family(
    std::string_view model_id, std::optional<std::string_view> model_family,
    std::span<const OpenAiChatMessage> messages, const std::optional<base::json::Value>& tools,
    const std::optional<base::json::Value>& tool_choice, const ChatPromptRenderOptions& options);

// The prompt of a checkpoint's own chat template: the messages as the template reads them (role,
// content flattened to text, and tool_calls, tool_call_id, name and reasoning_content where
// given) with the tools, ending in the generation prompt. Message and tool text is returned as
// content ranges. Refusals as above, and a template failure (its raise_exception text, or the
// bound it passed) as 400. `template_options` carries the render's cancellation.
base::Result<RenderedPrompt, ApiError> render_checkpoint_openai_chat_prompt(
    const CheckpointChatTemplate& chat_template, std::span<const OpenAiChatMessage> messages,
    const std::optional<base::json::Value>& tools, const std::optional<base::json::Value>& tool_choice,
    const ChatPromptRenderOptions& options, const jinja::RenderOptions& template_options = {});

// The prompt of a served model: its checkpoint's own template when that replaces the family's
// format, else the family's format (render_openai_chat_prompt). A checkpoint template that
// cannot be used is refused (400, naming the template) and never replaced by another format.
// `template_options` carries the checkpoint template's cancellation.
base::Result<RenderedPrompt, ApiError> render_served_openai_chat_prompt(
    const LiveModel& live, std::span<const OpenAiChatMessage> messages, const std::optional<base::json::Value>& tools,
    const std::optional<base::json::Value>& tool_choice, const ChatPromptRenderOptions& options,
    const jinja::RenderOptions& template_options = {});

}  // namespace zo::server::openai
