#include "sdk/session_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "sdk/host.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;

// Every test starts without the environment variables the resolution reads.
class SessionConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZO_ENGINE_METAL_BUILD_DIR");
    unsetenv("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR");
    unsetenv("ZO_ALLOW_UNSUPPORTED_HOST");
  }
  static EngineSessionConfig resolve(PreviewSessionConfigRequest req) {
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error().message());
    return cfg.ok() ? std::move(cfg).value() : EngineSessionConfig{};
  }
  static std::string refusal(PreviewSessionConfigRequest req) {
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    return cfg.ok() ? "<resolved>" : cfg.error().message();
  }
  static std::string validation(const EngineSessionConfig& cfg) {
    auto r = cfg.validate();
    return r.ok() ? "<valid>" : r.error().message();
  }
};

TEST_F(SessionConfig, DefaultRequestIsNativePreview) {
  const EngineSessionConfig cfg = resolve({});
  EXPECT_EQ(cfg.selected_backend, SelectedBackend::Mlx);
  EXPECT_EQ(cfg.support_tier, SupportTier::MlxPreview);
  EXPECT_EQ(cfg.resolution_policy, ResolutionPolicy::MlxOnly);
  EXPECT_FALSE(cfg.fallback_reason);
  EXPECT_FALSE(cfg.llama_backend);
  EXPECT_FALSE(cfg.mlx_lm_backend);
  EXPECT_EQ(cfg.kv_config, (KvConfig{16, 1024, 0}));
  EXPECT_EQ(cfg.max_batch_tokens, 2048u);
  EXPECT_TRUE(cfg.capabilities.deterministic_mode);
  EXPECT_EQ(cfg.capabilities.long_context_validation, CapabilityLevel::Preview);
  EXPECT_EQ(cfg.capabilities.image_input, CapabilityLevel::Preview);  // the native image encoders
}

TEST_F(SessionConfig, RoutesAndDelegatedRecords) {
  PreviewSessionConfigRequest bypass;
  bypass.backend.route = PreviewBackendRoute::LlamaCppBypass;
  bypass.backend.support_tier = SupportTier::MlxCertified;
  bypass.backend.llama_server_url = "http://127.0.0.1:8080///";
  EngineSessionConfig cfg = resolve(bypass);
  EXPECT_EQ(cfg.support_tier, SupportTier::LlamaCpp);
  EXPECT_EQ(cfg.fallback_reason, "shipping default route selected llama.cpp bypass");
  ASSERT_TRUE(cfg.llama_backend);
  EXPECT_EQ(std::get<LlamaCppServerConfig>(*cfg.llama_backend).base_url, "http://127.0.0.1:8080");

  PreviewSessionConfigRequest shipping;
  shipping.backend = PreviewBackendRequest::shipping_mlx();
  shipping.backend.mlx_lm_server_url = "http://x";
  cfg = resolve(shipping);
  EXPECT_EQ(cfg.selected_backend, SelectedBackend::Mlx);
  EXPECT_FALSE(cfg.mlx_lm_backend);

  PreviewSessionConfigRequest slashes;
  slashes.backend.support_tier = SupportTier::MlxLmDelegated;
  slashes.backend.mlx_lm_server_url = "///";
  cfg = resolve(slashes);
  ASSERT_TRUE(cfg.mlx_lm_backend);
  EXPECT_EQ(cfg.mlx_lm_backend->base_url, "");
  EXPECT_FALSE(cfg.capabilities.prefix_reuse);
  EXPECT_EQ(cfg.capabilities.image_input, CapabilityLevel::Unsupported);  // delegated: no native encoders

  PreviewSessionConfigRequest cli;
  cli.backend.support_tier = SupportTier::LlamaCpp;
  cli.backend.llama_model_path = "/m.gguf";
  cfg = resolve(cli);
  ASSERT_TRUE(cfg.llama_backend);
  EXPECT_EQ(std::get<LlamaCppCliConfig>(*cfg.llama_backend).cli_path, "llama-cli");
  EXPECT_EQ(validation(cfg), "<valid>");
}

// The native rows report image input at their tier's level: the media encoders are built.
TEST_F(SessionConfig, NativeRowsReportImageInputAtTheirLevel) {
  PreviewSessionConfigRequest certified;
  certified.backend.support_tier = SupportTier::MlxCertified;
  const EngineSessionConfig cfg = resolve(certified);
  ASSERT_EQ(cfg.selected_backend, SelectedBackend::Mlx);
  EXPECT_EQ(cfg.capabilities.image_input, CapabilityLevel::Supported);
  EXPECT_EQ(cfg.capabilities.long_context_validation, CapabilityLevel::Supported);
}

TEST_F(SessionConfig, ResolutionErrors) {
  PreviewSessionConfigRequest unsupported;
  unsupported.backend.support_tier = SupportTier::Unsupported;
  unsupported.total_blocks = 0;  // the route error wins
  EXPECT_EQ(
      refusal(unsupported),
      "unsupported support_tier unsupported; expected mlx_preview, mlx_certified, mlx_lm_delegated, or llama_cpp");

  PreviewSessionConfigRequest both;
  both.backend.support_tier = SupportTier::LlamaCpp;
  both.backend.llama_model_path = "/m";
  both.backend.llama_server_url = "http://x";
  EXPECT_EQ(refusal(both), "support_tier llama_cpp accepts either llama_server_url or llama_model_path, not both");
  both.backend.llama_model_path.reset();
  both.backend.llama_server_url.reset();
  EXPECT_EQ(refusal(both), "support_tier llama_cpp requires llama_server_url or llama_model_path");

  PreviewSessionConfigRequest mlx_lm;
  mlx_lm.backend.support_tier = SupportTier::MlxLmDelegated;
  EXPECT_EQ(refusal(mlx_lm), "support_tier mlx_lm_delegated requires mlx_lm_server_url");

  const std::string kv =
      "invalid KV manager config: block_size_tokens must be in 1..=65535 and total_blocks must be > 0";
  for (auto [block, total] : {std::pair{0u, 1u}, {65536u, 1u}, {16u, 0u}}) {
    PreviewSessionConfigRequest r;
    r.block_size_tokens = block;
    r.total_blocks = total;
    EXPECT_EQ(refusal(r), kv);
  }
  PreviewSessionConfigRequest edge;
  edge.block_size_tokens = 65535;
  EXPECT_EQ(refusal(edge), "<resolved>");
}

TEST_F(SessionConfig, ValidationOrderAndHostGate) {
  EngineSessionConfig cfg = resolve({});
  // The gate follows this host's verdict; the override lets an unsupported one through.
  const HostSupport host = host_support();
  if (host.supported) {
    EXPECT_EQ(validation(cfg), "<valid>");
  } else {
    EXPECT_EQ(validation(cfg), EngineSessionError::unsupported_host(host.text, host.requirement).message());
  }
  setenv("ZO_ALLOW_UNSUPPORTED_HOST", "1", 1);
  EXPECT_EQ(validation(cfg), "<valid>");

  cfg.max_batch_tokens = 0;
  EXPECT_EQ(validation(cfg), "max_batch_tokens must be greater than zero");
  cfg.fallback_reason = "";
  EXPECT_EQ(validation(cfg), "mlx backend cannot carry a fallback reason");

  EngineSessionConfig delegated = cfg;
  delegated.selected_backend = SelectedBackend::MlxLmDelegated;
  delegated.support_tier = SupportTier::MlxLmDelegated;
  delegated.resolution_policy = ResolutionPolicy::PreferMlx;
  delegated.fallback_reason = "   ";
  EXPECT_EQ(validation(delegated), "mlx-lm delegated backend requires fallback_reason/delegation reason");
  delegated.fallback_reason = "because";
  delegated.max_batch_tokens = 1;
  EXPECT_EQ(validation(delegated), "mlx-lm delegated backend requires mlx_lm_backend config");
  delegated.resolution_policy = ResolutionPolicy::MlxOnly;
  EXPECT_EQ(validation(delegated), "mlx_only policy cannot resolve to mlx-lm delegated backend");

  EngineSessionConfig llama = delegated;
  llama.selected_backend = SelectedBackend::LlamaCpp;
  EXPECT_EQ(validation(llama), "llama.cpp backend LlamaCpp requires llama.cpp support tier, got MlxLmDelegated");
  llama.support_tier = SupportTier::LlamaCpp;
  llama.resolution_policy = ResolutionPolicy::AllowLlamaCpp;
  EXPECT_EQ(validation(llama), "llama.cpp backend LlamaCpp requires llama_backend config");
}

TEST_F(SessionConfig, DirectoriesFromRequestEnvironmentOrCheckout) {
  setenv("ZO_ENGINE_METAL_BUILD_DIR", "", 1);
  setenv("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR", "/models/env", 1);
  EngineSessionConfig cfg = resolve({});
  EXPECT_EQ(cfg.mlx_runtime_artifacts_dir, fs::path(""));
  EXPECT_EQ(cfg.mlx_runtime_artifacts_source, NativeArtifactsSource::ExplicitEnv);
  EXPECT_EQ(cfg.mlx_model_artifacts_dir, fs::path("/models/env"));
  EXPECT_EQ(cfg.mlx_model_artifacts_source, NativeArtifactsSource::ExplicitEnv);

  PreviewSessionConfigRequest req;
  req.mlx_model_artifacts_dir = "/models/mine";
  req.mlx_runtime_artifacts_dir = "/metal";
  cfg = resolve(req);
  EXPECT_EQ(cfg.mlx_model_artifacts_dir, fs::path("/models/mine"));
  EXPECT_EQ(cfg.mlx_model_artifacts_source, NativeArtifactsSource::ExplicitConfig);
  EXPECT_EQ(cfg.mlx_runtime_artifacts_source, NativeArtifactsSource::ExplicitConfig);

  // No checkout above the working directory: no Metal build directory at all.
  unsetenv("ZO_ENGINE_METAL_BUILD_DIR");
  const fs::path old = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  cfg = resolve({});
  fs::current_path(old);
  EXPECT_FALSE(cfg.mlx_runtime_artifacts_dir);
  EXPECT_FALSE(cfg.mlx_runtime_artifacts_source);
}

TEST_F(SessionConfig, RuntimeReportCapabilitiesAndJsonKeys) {
  PreviewSessionConfigRequest cli;
  cli.backend.support_tier = SupportTier::LlamaCpp;
  cli.backend.llama_model_path = "/m.gguf";
  cli.mlx_runtime_artifacts_dir = "/metal";
  EngineSessionConfig cfg = resolve(cli);
  cfg.capabilities.token_streaming = true;
  RuntimeReport r = cfg.runtime_report();
  EXPECT_FALSE(r.capabilities.token_streaming);
  EXPECT_TRUE(r.capabilities.text_generation);
  EXPECT_FALSE(r.mlx_runtime);  // delegated backend: no Metal runtime part

  PreviewSessionConfigRequest native;
  native.mlx_runtime_artifacts_dir = "/metal";
  cfg = resolve(native);
  cfg.mlx_runtime_artifacts_source.reset();
  r = cfg.runtime_report();
  ASSERT_TRUE(r.mlx_runtime);
  EXPECT_EQ(r.mlx_runtime->artifacts_source, NativeArtifactsSource::ExplicitConfig);

  const base::json::Value json = to_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"selected_backend", "support_tier", "resolution_policy", "capabilities",
                                            "host", "metal_toolchain", "mlx_runtime"}));
  const std::string text = base::json::write(json);
  EXPECT_NE(text.find("\"metal_toolchain\":{\"fully_available\":false,\"metal\":{\"available\":false},"
                      "\"metallib\":{\"available\":false},\"metal_ar\":{\"available\":false}}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"mlx_runtime\":{\"runner\":\"metal_bringup\",\"artifacts_source\":\"explicit_config\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace zo::sdk
