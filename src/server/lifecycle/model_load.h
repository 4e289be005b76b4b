// Loading a model directory into the running server: POST /v1/model/load and its load task.
//
// Mode "add" loads beside the loaded models (republishing a parked generation of the same id
// and directory without a build); mode "replace" swaps the default model in place. Policy
// "availability_first" builds while the old model serves and drains it only for the swap;
// "memory_constrained" (replace only) stops the old default model first and rebuilds it when
// the new one fails to build. Before building, the multi-model scope checks (when more than
// one model stays loaded) and the memory pre-flight run. Requests keep flowing to every model
// throughout; only the replaced model refuses new work while it is drained (503).
//
// Blocking: the handler's thread runs the whole load. Loads and unloads exclude each other
// through the lifecycle lock (409 "model_loading").
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/message.h"
#include "sdk/session_config.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::lifecycle {

// Builds the live model of `model_id` from a session configuration whose model directory is
// set; the error text is the reason the build failed. `replacement`: the build replaces a
// stopped model (a memory-constrained replace or its rollback).
using LiveStateBuilder = std::function<base::Result<state::LiveState, std::string>(
    const std::string& model_id, const sdk::EngineSessionConfig& config, bool replacement)>;

// The production builder: validates the directory (manifest, tokenizer), starts the model's
// generation worker and warms it.
LiveStateBuilder production_builder(const state::AppState& app);

// The route. `builder` defaults to production_builder(app).
http::Response load_model(const state::AppState& app, http::Request& req, LiveStateBuilder builder = nullptr);

// block_size_tokens x total_blocks, saturated to the largest 32-bit value.
std::uint32_t context_length_of(const sdk::EngineSessionConfig& config);

// Brings the stopped default model back after a failed memory-constrained build, building it
// again from its own configuration; returns the suffix the load's error message ends with.
std::string rollback_after_failed_memory_constrained_build(const state::AppState& app,
                                                           const std::optional<state::LiveState>& previous,
                                                           const LiveStateBuilder& builder);

}  // namespace zo::server::lifecycle
