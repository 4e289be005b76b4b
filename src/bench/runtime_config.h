// The runtime a manifest run is built with, and the backend-resolution contract that guards it:
// every runtime block that an engine session could not honestly serve is refused here, with a
// fixed message, as a contract failure, before any session exists. Also the runtime metadata
// object that every result artefact of the run carries.
//
//   ZO_TRY(RuntimeConfig runtime, runtime_config_from_manifest(manifest));   // Contract errors
//   base::json::Value meta = serialize_runtime_metadata(runtime, &session.runtime_report());
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "bench/cli_error.h"
#include "bench/manifest.h"
#include "sdk/backend.h"
#include "sdk/runtime_report.h"

namespace zo::bench {

// After a successful conversion: the backend is mlx or llama_cpp; mlx carries no fallback
// reason, adapter or preset; llama_cpp carries a non-blank reason, an adapter and a checked
// preset.
struct RuntimeConfig {
  sdk::SelectedBackend selected_backend = sdk::SelectedBackend::Mlx;
  sdk::SupportTier support_tier = sdk::SupportTier::MlxPreview;
  sdk::ResolutionPolicy resolution_policy = sdk::ResolutionPolicy::MlxOnly;
  std::optional<std::string> fallback_reason;
  std::optional<BackendAdapterManifest> backend_adapter;
  std::optional<LlamaCppPresetManifest> llama_cpp_preset;
  bool deterministic = true;
  std::uint32_t max_batch_tokens = 0;
  std::optional<std::uint32_t> kv_total_blocks;
  std::uint32_t block_size_tokens = 16;
  bool prefix_cache = false;
  std::optional<std::filesystem::path> mlx_model_artifacts_dir;
  sdk::NativeArtifactsSource artifacts_source = sdk::NativeArtifactsSource::RepoAutoDetect;

  // The report of the model directory, for the native backend when the directory is present and
  // not a regular file; none when its manifest cannot be read or validated.
  std::optional<sdk::NativeModelReport> native_model_report() const;
};

// The preset a llama_cpp runtime gets when its manifest names none.
LlamaCppPresetManifest default_llama_cpp_preset();

// Reads the runtime block and checks.require_prefix_reuse; every refusal is Contract.
CliResult<RuntimeConfig> runtime_config_from_manifest(const BenchmarkManifest& manifest);

// The runtime metadata: what was asked for and, when `report` is given, what the live session
// reported. Assembled as a value (written with sorted keys).
base::json::Value serialize_runtime_metadata(const RuntimeConfig& config, const sdk::RuntimeReport* report);

}  // namespace zo::bench
