#include "server/meta/metadata_routes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/meta/capabilities.h"
#include "server/state/test_support.h"

namespace zo::server::meta {
namespace {

namespace fs = std::filesystem;
using namespace state::testing;  // NOLINT

base::json::Value body_of(const http::Response& r) {
  auto v = base::json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : base::json::Value();
}

TEST(MetadataRoutes, HealthRuntimeDiscoveryAndModels) {
  DeterministicModelOptions o;
  o.block_size_tokens = 16;
  o.total_blocks = 1024;
  o.max_batch_tokens = 2048;
  state::AppState app = deterministic_app_state("Qwen3-Coder-30B", o)
                            .with_discovery({"inst-1", "7.7.0", std::nullopt});

  http::Response h = health(app);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.starts_with(R"({"model_id":"Qwen3-Coder-30B","models":["Qwen3-Coder-30B"],"runtime":{)"))
      << h.body;
  EXPECT_TRUE(h.body.ends_with(R"(,"service":"zo-engine-server","status":"ok"})")) << h.body;

  http::Response r = runtime_info(app);
  EXPECT_TRUE(r.body.starts_with(
      R"({"service":"zo-engine-server","model_id":"Qwen3-Coder-30B","deterministic":true,"max_batch_tokens":2048,"block_size_tokens":16,"runtime":{)"))
      << r.body;

  auto d = body_of(discovery_info(app));
  EXPECT_EQ(base::json::write(*d.find("operations")), R"(["chat_completions","completions","embeddings"])");
  EXPECT_EQ(d.find("auth_required")->as_bool(), false);
  EXPECT_TRUE(d.find("cluster")->is_null());
  EXPECT_EQ(d.find("schema")->as_string(), "zo.engine.discovery.v1");

  auto m = body_of(models(app));
  const auto& card = m.find("data")->items().at(0);
  EXPECT_EQ(card.find("context_length")->number_text(), "16384");
  EXPECT_EQ(card.find("max_output_tokens")->number_text(), "2048");
  const auto* zo = card.find("zo_engine");
  EXPECT_EQ(zo->find("primary_use")->as_string(), "coding");
  EXPECT_EQ(zo->find("coding_only")->as_bool(), true);
  EXPECT_EQ(zo->find("chat_default")->as_bool(), false);
  EXPECT_EQ(zo->find("openai_tool_calling_supported")->as_bool(), true);  // Qwen ChatML template
}

TEST(MetadataRoutes, UnavailableWorkerRefusesHealthButNotModels) {
  state::AppState app = state::AppState::build(unserved_live_state("down-model"), {});
  http::Response h = health(app);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body,
            R"({"error":{"type":"server_error","code":"generation_worker_unavailable","param":null,"message":"native generation workers are unavailable for loaded models: down-model"}})");
  EXPECT_EQ(discovery_info(app).status, 503);
  EXPECT_EQ(models(app).status, 200);
  EXPECT_EQ(runtime_info(app).status, 200);
}

TEST(Capabilities, FamilyCacheAndMediaFlags) {
  base::TempDir tmp("zo-meta");
  const fs::path dir = tmp.path();
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = dir;
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::nullopt);  // missing manifest
  std::ofstream(dir / "model-manifest.json")
      << R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"},7]})";
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::optional<std::string>("qwen3_vl"));
  EXPECT_EQ(model_family_from_artifacts(true, &config), std::nullopt);
  ProcessedMultimodalSupport mm = native_processed_multimodal_support_live(false, &config);
  EXPECT_TRUE(mm.image);
  EXPECT_TRUE(mm.video);
  EXPECT_FALSE(mm.audio);
  std::ofstream(dir / "model-manifest.json")
      << R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.x"}],"dropped_tensors":{"media_role_hits":2}})";
  mm = native_processed_multimodal_support_live(false, &config);
  EXPECT_TRUE(mm.image);
  EXPECT_FALSE(mm.video);
  EXPECT_FALSE(native_processed_multimodal_support_live(true, &config).image);
}

}  // namespace
}  // namespace zo::server::meta
