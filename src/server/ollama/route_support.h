// What the Ollama routes share: model selection with Ollama's 404 for a model that is not
// loaded, the session configuration of a live model, request building with the OpenAI layer's
// refusals as error replies, and measured durations.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sdk/session_config.h"
#include "server/ollama/translate.h"
#include "server/openai/request_build.h"
#include "server/state/app_state.h"

namespace zo::server::ollama {

// The named (or default) model; "model_not_found" answers 404 instead of 400.
OllamaResult<state::LiveState> select_ollama_live(const state::AppState& state,
                                                  const std::optional<std::string>& model_id);

// The live model's session configuration; the defaults when it has none.
const sdk::EngineSessionConfig& session_config_of(const state::LiveState& live);

// The engine request of a translated chat; inline images are decoded as a media job under the
// server's media cap and time limit.
OllamaResult<openai::OpenAiBuiltRequest> build_chat(const state::AppState& state, const state::LiveState& live,
                                                    openai::OpenAiChatCompletionHttpRequest request,
                                                    std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);
OllamaResult<openai::OpenAiBuiltRequest> build_completion(const state::LiveState& live,
                                                          openai::OpenAiCompletionHttpRequest request);

// Nanoseconds since `start`, saturating at the largest u64.
uint64_t elapsed_ns(std::chrono::steady_clock::time_point start);

}  // namespace zo::server::ollama
