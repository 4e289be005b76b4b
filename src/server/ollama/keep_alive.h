// Ollama's `keep_alive`: a zero duration asks the server to unload the model that served the
// request once the request is done. There is no residency timer here, so every other value,
// valid or not, changes nothing and is never refused.
//
// The unload is the server's ordinary model unload with its safety rules: the last loaded model
// is never removed. A whole reply awaits the unload before it is sent; a native stream starts it
// in the background.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::ollama {

// True for 0, 0.0, -0.0 and the texts "0", "0s", "0m", "0h" (trimmed, any ASCII case).
bool keep_alive_requests_unload(const std::optional<base::json::Value>& keep_alive);

// The model lifecycle's unload (draining the model's requests first), its failure logged ("keep_alive unload after
// Ollama response failed: ...").
void unload_model_after_keep_alive(const state::AppState& state, const std::string& model_id);
// The same in the background, started at once on a keep-alive thread of its own that holds its
// own copy of the state; unloads asked for together run side by side, so one that meets another
// load or unload in progress is refused (and logged), not queued behind it. Thread-safe.
void spawn_keep_alive_unload(state::AppState state, std::string model_id);
// Waits until every started unload has ended and joins the keep-alive threads (a later unload
// starts them again). Called at shutdown while the models' generation services still run.
void stop_keep_alive_unloads();

}  // namespace zo::server::ollama
