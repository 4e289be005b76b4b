// Building the engine core a session runs on: a plain core for delegated backends, and for the
// native backend the model directory's artefacts (with the manifest generated from the
// checkpoint when it is missing) and the model runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"
#include "core/engine/engine_core.h"
#include "core/manifest/artifacts.h"
#include "model/prefix_cache/prefix_cache_store.h"
#include "model/runner/runner.h"
#include "sdk/runtime_report.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"

namespace zo::model::whisper {
struct WhisperModel;
}

namespace zo::sdk {

// The MLX shares of one model: sessions built with the same store and weights slot reuse one
// prefix cache and one copy of the weights. Absent: the runner builds its own.
base::Result<std::unique_ptr<core::EngineCore>, EngineSessionError> build_native_core(
    const EngineSessionConfig& config, std::optional<model::MlxPrefixCacheStore> prefix_cache_store = std::nullopt,
    std::shared_ptr<model::SharedWeightsCell> shared_weights = nullptr);
inline base::Result<std::unique_ptr<core::EngineCore>, EngineSessionError> build_native_core_with_mlx_shares(
    const EngineSessionConfig& config, std::optional<model::MlxPrefixCacheStore> prefix_cache_store,
    std::shared_ptr<model::SharedWeightsCell> shared_weights) {
  return build_native_core(config, std::move(prefix_cache_store), std::move(shared_weights));
}

// The budget the main model's weight load gets from the session: the KV pool in tokens (block
// size times block count) and the largest batch of prompt tokens one forward takes, the session's
// prefill chunk (raised to at least 1; 2048 when none is configured), which is also the chunk the
// runner is built with. The automatic expert-streaming residency check sizes the session's
// footprint from it.
model::SessionBudget session_memory_budget(const EngineSessionConfig& config);

// Reads the model directory's artefacts, generating model-manifest.json from config.json and the
// safetensors headers when the manifest does not exist: the converted manifest gets the
// auto-generation note, must pass the loader's validation (else GeneratedManifestInvalid, and
// nothing is written) and is then written atomically. Conversion failures are AutoConvert errors.
base::Result<core::NativeModelArtifacts, EngineSessionError> load_native_artifacts(const std::filesystem::path& dir);

// The native model report of the directory (none when the manifest cannot be read).
// The Whisper model of a native speech-model directory; null for other families and delegated
// backends and for a configuration without a model directory. Errors: the manifest's error,
// WhisperFailed with the load error's text.
base::Result<std::shared_ptr<const model::whisper::WhisperModel>, EngineSessionError> load_native_whisper_model(
    const EngineSessionConfig& config);

std::optional<NativeModelReport> native_model_report(const EngineSessionConfig& config,
                                                     const core::ExecutionRunner* runner);

// The process-wide counter behind the generated manifest's temporary names,
// ".zo-engine-manifest.tmp-<pid>-<n>" in the model directory; each attempt takes the next n.
std::atomic<std::uint64_t>& manifest_temp_sequence();

// ZO_ENGINE_PREFIX_REUSE_DISABLED, read at every construction.
bool prefix_reuse_disabled_by_env();

}  // namespace zo::sdk
