// Session configuration: what a front end asks for (PreviewSessionConfigRequest) and the
// resolved, validated EngineSessionConfig every session operation reads.
//
//   PreviewSessionConfigRequest req;                  // defaults: native MLX, preview tier
//   req.mlx_model_artifacts_dir = "/models/qwen3";
//   ZO_TRY(EngineSessionConfig cfg, EngineSessionConfig::from_preview_request(std::move(req)));
//   ZO_RETURN_IF_ERROR(cfg.validate());               // the host gate for native MLX
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/engine/kv_types.h"
#include "sdk/backend.h"
#include "sdk/runtime_report.h"
#include "sdk/session_error.h"

namespace zo::sdk {

struct KvConfig {
  std::uint32_t block_size_tokens = 16;
  std::uint32_t total_blocks = 1024;
  std::uint16_t cache_group_id = 0;
  friend bool operator==(const KvConfig&, const KvConfig&) = default;
};

// Timeouts of a delegated server's HTTP calls.
struct DelegatedHttpTimeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(30);
  std::chrono::nanoseconds read = std::chrono::seconds(300);
  std::chrono::nanoseconds write = std::chrono::seconds(300);
  friend bool operator==(const DelegatedHttpTimeouts&, const DelegatedHttpTimeouts&) = default;
};

struct PreviewBackendRequest {
  std::filesystem::path llama_cli_path = "llama-cli";
  std::optional<std::filesystem::path> llama_model_path;
  std::optional<std::string> llama_server_url;
  std::optional<std::string> mlx_lm_server_url;
  DelegatedHttpTimeouts delegated_timeouts;
  PreviewBackendRoute route = PreviewBackendRoute::ByTier;
  SupportTier support_tier = SupportTier::MlxPreview;

  // The record front ends use when the caller asks for native MLX explicitly.
  static PreviewBackendRequest shipping_mlx();
};

struct PreviewSessionConfigRequest {
  PreviewBackendRequest backend;
  std::optional<std::size_t> prefill_chunk;
  std::optional<std::filesystem::path> mlx_runtime_artifacts_dir;
  std::optional<std::filesystem::path> mlx_model_artifacts_dir;
  std::optional<std::string> speculation_profile;
  std::optional<std::uint32_t> max_output_tokens;
  std::uint32_t block_size_tokens = 16;
  std::uint32_t total_blocks = 1024;
  std::uint32_t max_batch_tokens = 2048;
  std::uint32_t max_prefill_tokens_per_request_per_step = 0;
  std::uint32_t max_inflight_prefill_requests = 0;
  std::uint16_t cache_group_id = 0;
  bool deterministic = true;
  bool disable_ngram_acceleration = false;
  bool mlx_mtp_disable_ngram_stacking = true;
  bool multi_prefill_fair = false;
  MlxMtpPolicy mlx_mtp_policy = MlxMtpPolicy::Auto;
  MlxStreamExpertsMode mlx_stream_experts = MlxStreamExpertsMode::Auto;
};

struct LlamaCppCliConfig {
  std::filesystem::path cli_path;
  std::filesystem::path model_path;
  std::vector<std::string> extra_args;
  friend bool operator==(const LlamaCppCliConfig&, const LlamaCppCliConfig&) = default;
};
struct LlamaCppServerConfig {
  std::string base_url;
  DelegatedHttpTimeouts timeouts;
  friend bool operator==(const LlamaCppServerConfig&, const LlamaCppServerConfig&) = default;
};
using LlamaCppConfig = std::variant<LlamaCppCliConfig, LlamaCppServerConfig>;

struct MlxLmConfig {
  std::string base_url;
  DelegatedHttpTimeouts timeouts;
  friend bool operator==(const MlxLmConfig&, const MlxLmConfig&) = default;
};

struct PreviewBackendResolutionError {
  enum class Kind : std::uint8_t {
    UnsupportedSupportTier,
    LlamaCppEndpointConflict,
    MissingLlamaCppEndpoint,
    MissingMlxLmServerUrl,
  };
  Kind kind = Kind::UnsupportedSupportTier;
  std::string tier_name;  // UnsupportedSupportTier
  std::string message() const;
};

struct PreviewSessionConfigError {
  std::variant<PreviewBackendResolutionError, core::KvManagerError> error;
  std::string message() const;
};

struct EngineSessionConfig {
  SelectedBackend selected_backend = SelectedBackend::Mlx;
  SupportTier support_tier = SupportTier::MlxPreview;
  ResolutionPolicy resolution_policy = ResolutionPolicy::MlxOnly;
  std::optional<std::string> fallback_reason;
  CapabilityReport capabilities;
  std::optional<LlamaCppConfig> llama_backend;
  std::optional<MlxLmConfig> mlx_lm_backend;
  std::optional<std::filesystem::path> mlx_runtime_artifacts_dir;
  std::optional<NativeArtifactsSource> mlx_runtime_artifacts_source;
  std::optional<std::filesystem::path> mlx_model_artifacts_dir;
  std::optional<NativeArtifactsSource> mlx_model_artifacts_source;
  std::optional<std::size_t> prefill_chunk;
  std::optional<std::string> speculation_profile;
  std::optional<std::uint32_t> max_output_tokens;
  KvConfig kv_config;
  std::uint32_t max_batch_tokens = 2048;
  std::uint32_t max_prefill_tokens_per_request_per_step = 0;
  std::uint32_t max_inflight_prefill_requests = 0;
  bool deterministic = true;
  bool disable_ngram_acceleration = false;
  bool mlx_mtp_disable_ngram_stacking = true;
  bool multi_prefill_fair = false;
  MlxMtpPolicy mlx_mtp_policy = MlxMtpPolicy::Auto;
  MlxStreamExpertsMode mlx_stream_experts = MlxStreamExpertsMode::Auto;

  // Resolves backend, tier, policy, capabilities, delegated records, the Metal build and model
  // directories (reading ZO_ENGINE_METAL_BUILD_DIR, VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR and the
  // working directory on every call) and checks the KV geometry.
  static base::Result<EngineSessionConfig, PreviewSessionConfigError> from_preview_request(
      PreviewSessionConfigRequest request);
  // The last gate before a session is built: backend contract, batch budget, backend records,
  // and the host gate for native MLX (unless ZO_ALLOW_UNSUPPORTED_HOST is on).
  base::Result<void, EngineSessionError> validate() const;
  RuntimeReport runtime_report() const;
};

}  // namespace zo::sdk
