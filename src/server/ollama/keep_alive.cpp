#include "server/ollama/keep_alive.h"

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "server/lifecycle/unload.h"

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

void unload_model_after_keep_alive(const state::AppState& state, const std::string& model_id) {
  auto unloaded = lifecycle::perform_unload(state, model_id, /*refuse_when_busy=*/false);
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
