/*
 * Thin adapters between the Ollama routes and the OpenAI layer: they pass the work on and reshape
 * only the failures into error replies. They keep no state of their own apart from one constant
 * default configuration.
 */
#include "server/ollama/route_support.h"

#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/handlers.h"

namespace zo::server::ollama {

OllamaResult<state::LiveState> select_ollama_live(const state::AppState& state,
                                                  const std::optional<std::string>& model_id) {
  auto live = openai_routes::select_openai_live(state, model_id);
  if (live.ok()) return std::move(live).value();
  // Only the status changes; code and message stay as the OpenAI layer wrote them, and other
  // failures keep their status.
  state::ErrorReply failure = std::move(live).error();
  if (failure.body.error.code == "model_not_found") failure.status = 404;
  return base::err(std::move(failure));
}

// Returns a reference, so `live` must outlive its use. The fallback is static for the same reason:
// a local default would dangle.
const sdk::EngineSessionConfig& session_config_of(const state::LiveState& live) {
  static const sdk::EngineSessionConfig kDefaults{};
  return live.session_config ? *live.session_config : kDefaults;
}

OllamaResult<openai::OpenAiBuiltRequest> build_chat(const state::AppState& state, const state::LiveState& live,
                                                    openai::OpenAiChatCompletionHttpRequest request,
                                                    std::shared_ptr<const std::atomic<bool>> client_gone) {
  return openai_routes::build_openai_chat_request_offloading_media(state, live, std::move(request),
                                                                   std::move(client_gone));
}

OllamaResult<openai::OpenAiBuiltRequest> build_completion(const state::LiveState& live,
                                                          openai::OpenAiCompletionHttpRequest request) {
  ZO_TRY_WITH(auto built,
              openai::build_openai_completion_request(openai_routes::live_model_view(live), std::move(request)),
              openai_routes::to_reply);
  return built;
}

// Uses the steady clock, so wall-clock changes do not distort it; 1.5 ms gives 1500000, and a
// start in the future gives 0.
uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace zo::server::ollama
