#include "server/ollama/keep_alive.h"

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "server/openai_routes/generation_bridge.h"

namespace zo::server::ollama {

bool keep_alive_requests_unload(const std::optional<base::json::Value>& keep_alive) {
  if (!keep_alive) return false;
  if (keep_alive->is_string()) {
    const std::string text = base::ascii_lowercase(base::trim_unicode_white_space(keep_alive->as_string()));
    return text == "0" || text == "0s" || text == "0m" || text == "0h";
  }
  if (keep_alive->is_number()) {
    std::optional<double> v = keep_alive->as_f64();
    return v && *v == 0.0;
  }
  return false;
}

base::Result<void, state::ErrorReply> perform_unload(const state::AppState& state, const std::string& model_id) {
  ZO_RETURN_IF_ERROR(openai_routes::select_live(state, model_id));
  const std::vector<std::string> ids = state.model_ids();
  if (ids.size() == 1) {
    return base::err(
        state::error_response(409, "last_model", "cannot unload the last model; load another model first"));
  }
  // TODO(#55): unload through the model registry once it can remove a live model.
  return base::err(state::error_response(501, "not_implemented", "unloading a model is not supported yet"));
}

void unload_model_after_keep_alive(const state::AppState& state, const std::string& model_id) {
  auto unloaded = perform_unload(state, model_id);
  if (unloaded.ok()) return;
  ZO_WARN("zo_engine_server::ollama", "keep_alive unload after Ollama response failed: {} model_id={} status={}",
          unloaded.error().body.error.message, model_id, unloaded.error().status);
}

void spawn_keep_alive_unload(state::AppState state, std::string model_id) {
  std::thread([state = std::move(state), model_id = std::move(model_id)] {
    unload_model_after_keep_alive(state, model_id);
  }).detach();
}

}  // namespace zo::server::ollama
