// Checks shared by the chat, completion and delegated request builders: whether tool calling is
// on, the Gemma 4 tools refusal, and the refusals of processed multimodal inputs. Pure.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/multimodal_inputs.h"

namespace zo::server::openai {

// Off when tool_choice disables tools; on when tools are present; else whether tool_choice
// demands a call.
bool openai_tools_are_enabled(const std::optional<base::json::Value>& tools,
                              const std::optional<base::json::Value>& tool_choice);

// Refuses (400 "unsupported_parameter") a Gemma 4 model id with tools on when the prompt will not
// be rendered here (delegated, pre-tokenized or inline-media requests).
base::Result<void, ApiError> reject_gemma4_tools_when_zo_cannot_render_them(
    std::string_view model_id, const std::optional<base::json::Value>& tools,
    const std::optional<base::json::Value>& tool_choice, bool cannot_render_tools);

// Whether the inputs carry media items (a family payload that is present and not empty).
bool multimodal_inputs_carry_media(const RequestMultimodalInputs& inputs);

base::Result<void, ApiError> reject_openai_multimodal_inputs_without_native_mlx(bool delegated, std::string_view label,
                                                                                const RequestMultimodalInputs& inputs);
base::Result<void, ApiError> reject_openai_multimodal_inputs_without_tokens(std::string_view label,
                                                                            const RequestMultimodalInputs& inputs,
                                                                            bool pre_tokenized);
base::Result<void, ApiError> reject_video_multimodal_inputs(const RequestMultimodalInputs& inputs, bool native_video);

}  // namespace zo::server::openai
