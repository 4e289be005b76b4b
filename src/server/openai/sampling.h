// The small decisions every OpenAI-style request builder shares: the engine sampling record
// (defaults, derived seeds, the per-model repetition penalty), refusals of unsupported sampling
// and reasoning parameters, response-format classification, workload and thinking-budget
// metadata, and the chat prompt render options.
//
// Pure apart from one process-wide atomic counter that makes derived seeds differ between
// requests made within one clock reading. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/openai/engine_request.h"
#include "server/openai/live_model.h"
#include "server/templates/render.h"

namespace zo::server::openai {

struct ChatPromptRenderOptions {
  bool enable_thinking = false;
  bool preserve_thinking = false;
  DeepSeekFraming framing = DeepSeekFraming::Auto;
  bool operator==(const ChatPromptRenderOptions&) const = default;
};

// Temperature 0, top_p 1, top_k 0 when absent; the model's default repetition penalty; the seed
// given, else a derived seed when temperature > 0, else 0.
GenerateSampling build_openai_sampling(bool delegated, std::string_view model_id, const OpenAiSamplingFields& fields);
// The same with a repetition penalty of 1.0 when absent (delegated chat requests).
GenerateSampling build_openai_sampling_with_default_repetition_penalty(const OpenAiSamplingFields& fields);
// 1.0 for delegated models, temperature <= 0 and ids containing "glm"; 1.1f for "qwen"/"gemma".
float default_native_mlx_openai_repetition_penalty(bool delegated, std::string_view model_id, float temperature);
// A fresh seed from the wall clock (ns) and the process-wide counter.
uint64_t derive_openai_seed();
// Pre-fills the DeepSeek thinking defaults (temperature 1.0, top_p 1.0, min_p 0.05, the seed fixed).
void apply_deepseek_thinking_defaults(OpenAiSamplingFields& fields);

// 400 "unsupported_parameter" for n/best_of other than 1, non-zero penalties and a logit_bias
// other than null or {}.
base::Result<void, ApiError> reject_unsupported_sampling_params(std::optional<uint32_t> n,
                                                                std::optional<uint32_t> best_of,
                                                                std::optional<float> frequency_penalty,
                                                                std::optional<float> presence_penalty,
                                                                const std::optional<base::json::Value>& logit_bias);
// 400 "unsupported_parameter" for reasoning strings other than on/off switches and for any
// reasoning effort.
base::Result<void, ApiError> reject_unsupported_reasoning_effort(
    const std::optional<base::json::Value>& reasoning_effort, const std::optional<base::json::Value>& reasoning);

bool openai_response_format_is_structured(const std::optional<base::json::Value>& response_format);
bool openai_response_format_is_json_object(const base::json::Value& response_format);

// Adds "zo_speculative_tool_call"/"zo_speculative_structured_output" true to the metadata: as
// JSON members when the metadata is absent or a JSON object (existing keys win), else as
// "; key=true" text.
std::optional<std::string> openai_workload_metadata(std::optional<std::string> metadata, bool tool_call,
                                                    bool structured);
// The same with "zo_max_think_tokens" and "zo_answer_reserve_tokens" numbers.
std::optional<std::string> merge_thinking_budget_metadata(std::optional<std::string> metadata,
                                                          std::optional<uint32_t> max_think_tokens,
                                                          std::optional<uint32_t> answer_reserve_tokens);

ChatPromptRenderOptions openai_chat_prompt_render_options_for_model(const OpenAiChatCompletionHttpRequest& request,
                                                                    std::string_view model_id);
// The request's non-blank `model` (else the live id) decides thinking; the live model's manifest
// family decides the DeepSeek framing.
ChatPromptRenderOptions openai_chat_prompt_render_options_for_live(const OpenAiChatCompletionHttpRequest& request,
                                                                   const LiveModel& live);

}  // namespace zo::server::openai
