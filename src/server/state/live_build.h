// Live-model construction: a model id and a validated session configuration become a running
// LiveState (the model's generation worker started, its session built, the production path
// warmed once per model id), and the first AppState of the process around the start-up model.
//
//   ZO_TRY(LiveState live, build_live_state_inner(id, model, config, env, /*replacement=*/false));
//   // or, for the start-up model:
//   ZO_TRY(AppState app, build_app_state(id, model, config, env));
//
// Both block the calling thread until the worker reports ready. A failed start leaves no
// worker thread behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/session_config.h"
#include "server/config/env_config.h"
#include "server/generation/service.h"
#include "server/state/app_state.h"
#include "server/state/live_model.h"

namespace zo::server::state {

using StartResult = base::Result<LiveState, generation::GenerationServiceStartError>;

// Whether a ZO_ENGINE_SHARED_WEIGHTS value asks for a shared weights cell: unset, not valid
// UTF-8, blank after trimming, "0" or "false" (any case) leave it off; any other value turns it
// on ("no" included).
bool shared_weights_requested(const std::optional<std::string>& value);

// The shared stateless context of a model with this configuration: a copy of it and, for a
// delegated backend, its runtime report; for the native backend a prefix-cache store from the
// environment and, when ZO_ENGINE_SHARED_WEIGHTS asks for it, a fresh (empty) weights cell. The
// first session built from the context fills the cell and later ones reuse its weights; each
// call makes a new cell, so every live state of a model (a reload, a replacement) has its own.
std::shared_ptr<const sdk::StatelessGenerateContext> build_stateless_context(const sdk::EngineSessionConfig& config);

// The worker tuning a generation service takes from the environment configuration.
generation::WorkerTuning worker_tuning(const config::ServerEnvConfig& env);

// Starts the model's generation worker (spawn, or spawn_replacement when `replacement` is set),
// warms a native model's production path once per model id, and assembles a live state of
// generation 0 with unlimited admission and the model's stateless context
// (build_stateless_context). `model` (manifest and tokenizer) may be null.
StartResult build_live_state_inner(std::string model_id, std::shared_ptr<const LoadedModel> model,
                                   const sdk::EngineSessionConfig& config, const config::ServerEnvConfig& env,
                                   bool replacement);
// The same with the worker's session built by `factory` instead of from `config`.
StartResult build_live_state_with_factory(std::string model_id, std::shared_ptr<const LoadedModel> model,
                                          const sdk::EngineSessionConfig& config, const config::ServerEnvConfig& env,
                                          generation::SessionFactory factory);

// The first server state around the start-up model: build_live_state_inner (no replacement),
// then AppState::build (generation 1, the default model).
base::Result<AppState, generation::GenerationServiceStartError> build_app_state(
    std::string model_id, std::shared_ptr<const LoadedModel> model, const sdk::EngineSessionConfig& config,
    const config::ServerEnvConfig& env);

// Runs one warm-up request to its end on the worker as a bulk job, its output discarded.
// False when the worker's queue refused it (saturated or gone), else true (a session error
// inside the request is discarded too).
bool run_warmup_generate_request(generation::NativeGenerationService& service, const std::string& model_id,
                                 std::vector<std::uint32_t> prompt, std::uint32_t output_tokens, std::uint64_t index);
// The three warm-up requests (34 prompt tokens and 8 outputs, 13 and 16, 512 and 1), in
// order, stopping at the first one the queue refuses.
void run_production_path_warmup(generation::NativeGenerationService& service, const std::string& model_id);
// The request id of warm-up request `index` at `unix_secs` (none: a clock before the epoch):
// 2^63 - 1 + index + (unix_secs * 1000) mod 50000, the last addition saturating.
std::uint64_t warmup_request_id(std::uint64_t index, std::optional<std::uint64_t> unix_secs);

}  // namespace zo::server::state
