#include "sdk/session_config.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/env.h"
#include "base/text.h"
#include "core/metal/kernel_assets.h"
#include "sdk/host.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;

constexpr int kMetalSearchDepth = 20;

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

CapabilityReport mlx_capabilities(SupportTier tier) {
  const CapabilityLevel level =
      tier == SupportTier::MlxCertified ? CapabilityLevel::Supported : CapabilityLevel::Preview;
  CapabilityReport c;
  c.text_generation = c.token_streaming = c.deterministic_mode = c.prefix_reuse = true;
  c.long_context_validation = c.benchmark_metrics = c.image_input = level;
  return c;
}

CapabilityReport delegated_capabilities() {
  CapabilityReport c;
  c.text_generation = c.token_streaming = true;
  return c;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The working directory or one of its first 19 parents that holds a checkout with a valid
// Metal build: D/metal/phase1-kernels.json and D/build/metal accepted by the asset loader.
std::optional<fs::path> find_repo_metal_build(const fs::path& cwd) {
  fs::path dir = cwd;
  for (int i = 0; i < kMetalSearchDepth; ++i) {
    const fs::path build = dir / "build" / "metal";
    if (is_file(dir / "metal" / "phase1-kernels.json") && is_file(build / "build_report.json") &&
        core::MetalKernelAssets::from_build_dir(build).ok()) {
      return build;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

PreviewSessionConfigError backend_error(PreviewBackendResolutionError::Kind kind, std::string tier = {}) {
  return {PreviewBackendResolutionError{kind, std::move(tier)}};
}

}  // namespace

PreviewBackendRequest PreviewBackendRequest::shipping_mlx() {
  PreviewBackendRequest r;
  r.route = PreviewBackendRoute::ShippingMlx;
  return r;
}

std::string PreviewBackendResolutionError::message() const {
  switch (kind) {
    case Kind::UnsupportedSupportTier:
      return "unsupported support_tier " + tier_name +
             "; expected mlx_preview, mlx_certified, mlx_lm_delegated, or llama_cpp";
    case Kind::LlamaCppEndpointConflict:
      return "support_tier llama_cpp accepts either llama_server_url or llama_model_path, not both";
    case Kind::MissingLlamaCppEndpoint: return "support_tier llama_cpp requires llama_server_url or llama_model_path";
    case Kind::MissingMlxLmServerUrl: return "support_tier mlx_lm_delegated requires mlx_lm_server_url";
  }
  return {};
}

std::string PreviewSessionConfigError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

base::Result<EngineSessionConfig, PreviewSessionConfigError> EngineSessionConfig::from_preview_request(
    PreviewSessionConfigRequest request) {
  using RK = PreviewBackendResolutionError::Kind;
  EngineSessionConfig cfg;
  PreviewBackendRequest& b = request.backend;

  // 1. Route.
  enum class Delegated { None, LlamaCpp, MlxLm } delegated = Delegated::None;
  if (b.route == PreviewBackendRoute::ShippingMlx) {
    cfg.selected_backend = SelectedBackend::Mlx;
    cfg.support_tier = SupportTier::MlxPreview;
  } else if (b.route == PreviewBackendRoute::LlamaCppBypass) {
    cfg.selected_backend = SelectedBackend::LlamaCpp;
    cfg.support_tier = SupportTier::LlamaCpp;
    cfg.resolution_policy = ResolutionPolicy::AllowLlamaCpp;
    cfg.fallback_reason = "shipping default route selected llama.cpp bypass";
    delegated = Delegated::LlamaCpp;
  } else {
    switch (b.support_tier) {
      case SupportTier::MlxCertified:
      case SupportTier::MlxPreview:
        cfg.selected_backend = SelectedBackend::Mlx;
        cfg.support_tier = b.support_tier;
        break;
      case SupportTier::MlxLmDelegated:
        cfg.selected_backend = SelectedBackend::MlxLmDelegated;
        cfg.support_tier = SupportTier::MlxLmDelegated;
        cfg.resolution_policy = ResolutionPolicy::AllowMlxLmDelegated;
        cfg.fallback_reason = "mlx-lm delegated backend explicitly requested by preview session config";
        delegated = Delegated::MlxLm;
        break;
      case SupportTier::LlamaCpp:
        cfg.selected_backend = SelectedBackend::LlamaCpp;
        cfg.support_tier = SupportTier::LlamaCpp;
        cfg.resolution_policy = ResolutionPolicy::AllowLlamaCpp;
        cfg.fallback_reason = "llama.cpp backend explicitly requested by preview session config";
        delegated = Delegated::LlamaCpp;
        break;
      case SupportTier::Unsupported: return base::err(backend_error(RK::UnsupportedSupportTier, "unsupported"));
    }
  }
  cfg.capabilities = delegated == Delegated::None ? mlx_capabilities(cfg.support_tier) : delegated_capabilities();

  if (delegated == Delegated::LlamaCpp) {
    if (b.llama_model_path && b.llama_server_url) return base::err(backend_error(RK::LlamaCppEndpointConflict));
    if (!b.llama_model_path && !b.llama_server_url) return base::err(backend_error(RK::MissingLlamaCppEndpoint));
    if (b.llama_model_path) {
      cfg.llama_backend = LlamaCppCliConfig{b.llama_cli_path, *b.llama_model_path, {}};
    } else {
      cfg.llama_backend = LlamaCppServerConfig{strip_trailing_slashes(*b.llama_server_url), b.delegated_timeouts};
    }
  } else if (delegated == Delegated::MlxLm) {
    if (!b.mlx_lm_server_url) return base::err(backend_error(RK::MissingMlxLmServerUrl));
    cfg.mlx_lm_backend = MlxLmConfig{strip_trailing_slashes(*b.mlx_lm_server_url), b.delegated_timeouts};
  }

  // 2. Metal build directory.
  const std::optional<std::string> metal_env = base::env_bytes_now("ZO_ENGINE_METAL_BUILD_DIR");
  const std::optional<fs::path> cwd = current_dir();
  if (request.mlx_runtime_artifacts_dir) {
    cfg.mlx_runtime_artifacts_dir = std::move(request.mlx_runtime_artifacts_dir);
    cfg.mlx_runtime_artifacts_source = NativeArtifactsSource::ExplicitConfig;
  } else if (metal_env) {
    cfg.mlx_runtime_artifacts_dir = fs::path(*metal_env);
    cfg.mlx_runtime_artifacts_source = NativeArtifactsSource::ExplicitEnv;
  } else if (cwd) {
    if (auto found = find_repo_metal_build(*cwd)) {
      cfg.mlx_runtime_artifacts_dir = std::move(found);
      cfg.mlx_runtime_artifacts_source = NativeArtifactsSource::RepoAutoDetect;
    }
  }

  // 3. Native model directory.
  const std::optional<std::string> model_env = base::env_bytes_now("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR");
  if (request.mlx_model_artifacts_dir) {
    cfg.mlx_model_artifacts_dir = std::move(request.mlx_model_artifacts_dir);
    cfg.mlx_model_artifacts_source = NativeArtifactsSource::ExplicitConfig;
  } else if (model_env) {
    cfg.mlx_model_artifacts_dir = fs::path(*model_env);
    cfg.mlx_model_artifacts_source = NativeArtifactsSource::ExplicitEnv;
  }

  // 4. KV geometry.
  if (request.block_size_tokens < 1 || request.block_size_tokens > 65535 || request.total_blocks == 0) {
    core::KvManagerError e;
    e.kind = core::KvManagerError::Kind::InvalidConfig;
    e.text = "block_size_tokens must be in 1..=65535 and total_blocks must be > 0";
    return base::err(PreviewSessionConfigError{std::move(e)});
  }

  // 5. Everything else unchanged.
  cfg.kv_config = {request.block_size_tokens, request.total_blocks, request.cache_group_id};
  cfg.prefill_chunk = request.prefill_chunk;
  cfg.speculation_profile = std::move(request.speculation_profile);
  cfg.max_output_tokens = request.max_output_tokens;
  cfg.max_batch_tokens = request.max_batch_tokens;
  cfg.max_prefill_tokens_per_request_per_step = request.max_prefill_tokens_per_request_per_step;
  cfg.max_inflight_prefill_requests = request.max_inflight_prefill_requests;
  cfg.deterministic = request.deterministic;
  cfg.disable_ngram_acceleration = request.disable_ngram_acceleration;
  cfg.mlx_mtp_disable_ngram_stacking = request.mlx_mtp_disable_ngram_stacking;
  cfg.multi_prefill_fair = request.multi_prefill_fair;
  cfg.mlx_mtp_policy = request.mlx_mtp_policy;
  cfg.mlx_stream_experts = request.mlx_stream_experts;
  return cfg;
}

base::Result<void, EngineSessionError> EngineSessionConfig::validate() const {
  using BK = BackendContractError::Kind;
  auto contract = [&](BK kind) {
    return base::err(EngineSessionError(BackendContractError{kind, selected_backend, support_tier}));
  };
  auto blank = [](const std::optional<std::string>& s) { return !s || base::trim_unicode_white_space(*s).empty(); };

  if (support_tier == SupportTier::Unsupported) return contract(BK::UnsupportedCannotResolve);
  switch (selected_backend) {
    case SelectedBackend::MlxLmDelegated:
      if (support_tier != SupportTier::MlxLmDelegated) return contract(BK::MlxLmBackendRequiresMlxLmTier);
      if (resolution_policy == ResolutionPolicy::MlxOnly) return contract(BK::MlxOnlyPolicyCannotResolveMlxLmDelegated);
      if (blank(fallback_reason)) return contract(BK::MlxLmBackendRequiresDelegationReason);
      break;
    case SelectedBackend::LlamaCpp:
      if (support_tier != SupportTier::LlamaCpp) return contract(BK::LlamaCppBackendRequiresLlamaCppTier);
      if (resolution_policy == ResolutionPolicy::MlxOnly) return contract(BK::MlxOnlyPolicyCannotResolveLlamaCpp);
      if (blank(fallback_reason)) return contract(BK::LlamaCppBackendRequiresFallbackReason);
      break;
    case SelectedBackend::Mlx:
      if (support_tier != SupportTier::MlxCertified && support_tier != SupportTier::MlxPreview) {
        return contract(BK::MlxBackendRequiresMlxTier);
      }
      if (fallback_reason) return contract(BK::MlxBackendCannotHaveFallbackReason);
      break;
  }
  if (max_batch_tokens == 0) return base::err(EngineSessionError::of(EngineSessionError::Kind::InvalidMaxBatchTokens));
  switch (selected_backend) {
    case SelectedBackend::LlamaCpp:
      if (!llama_backend) return base::err(EngineSessionError::missing_llama_cpp_config(SelectedBackend::LlamaCpp));
      break;
    case SelectedBackend::MlxLmDelegated:
      if (!mlx_lm_backend) return base::err(EngineSessionError::of(EngineSessionError::Kind::MissingMlxLmConfig));
      break;
    case SelectedBackend::Mlx:
      if (!unsupported_host_override_enabled()) {
        const HostSupport verdict = host_support();
        if (!verdict.supported) {
          return base::err(EngineSessionError::unsupported_host(verdict.text, verdict.requirement));
        }
      }
      break;
  }
  return {};
}

RuntimeReport EngineSessionConfig::runtime_report() const {
  RuntimeReport r;
  r.selected_backend = selected_backend;
  r.support_tier = support_tier;
  r.resolution_policy = resolution_policy;
  r.capabilities = capabilities;
  if (llama_backend) {
    const bool cli = std::holds_alternative<LlamaCppCliConfig>(*llama_backend);
    r.capabilities = delegated_capabilities();
    r.capabilities.token_streaming = !cli;
  }
  if (mlx_lm_backend) r.capabilities = delegated_capabilities();
  r.fallback_reason = fallback_reason;
  r.host = runtime_host_report();
  r.metal_toolchain = runtime_metal_toolchain_report();
  if (mlx_runtime_artifacts_dir && selected_backend == SelectedBackend::Mlx) {
    r.mlx_runtime = NativeRuntimeReport{"metal_bringup",
                                        mlx_runtime_artifacts_source.value_or(NativeArtifactsSource::ExplicitConfig)};
  }
  return r;
}

}  // namespace zo::sdk
