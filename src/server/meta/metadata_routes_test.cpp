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
  state::AppState app = deterministic_app_state("Qwen3-Coder-30B", o).with_discovery({"inst-1", "7.7.0", std::nullopt});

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
  // Only what this build serves: embeddings answer 501, so they are not advertised.
  EXPECT_EQ(base::json::write(*d.find("operations")), R"(["chat_completions","completions"])");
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
  // The OpenAI model object's fields, `created` included, come first.
  EXPECT_TRUE(card.find("created")->as_u64().has_value());
  EXPECT_GE(*card.find("created")->as_u64(), 1700000000u);
  EXPECT_TRUE(base::json::write(card).starts_with(R"({"id":"Qwen3-Coder-30B","object":"model","created":)" +
                                                  card.find("created")->number_text() + R"(,"owned_by":"zo-engine",)"));

  // One model by id: the same object as its list entry; another id is 404 in the envelope.
  http::Response one = model(app, "Qwen3-Coder-30B");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, base::json::write(card));
  http::Response missing = model(app, "gpt-4o");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(
      missing.body,
      R"({"error":{"type":"invalid_request_error","code":"model_not_found","param":null,"message":"model gpt-4o is not loaded"}})");
}

// A model whose weights carry a vision tower is still listed without image input while this
// build decodes no media: the list advertises what requests are served with.
TEST(MetadataRoutes, ModelListAdvertisesOnlyMediaInputsThisBuildServes) {
  fs::path dir = fs::temp_directory_path() / ("zo-meta-vl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "model-manifest.json") << R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"}]})";
  auto [service, report] = spawn_deterministic_service();
  sdk::EngineSessionConfig config = deterministic_session_config();
  config.mlx_model_artifacts_dir = dir;
  state::AppState app =
      state::AppState::build(state::make_live_state("qwen3-vl", nullptr, std::move(service), std::move(report),
                                                    std::make_shared<const sdk::EngineSessionConfig>(config)),
                             {});
  ASSERT_TRUE(native_processed_multimodal_support_live(false, &config).image);  // the weights could
  auto m = body_of(models(app));
  const auto& card = m.find("data")->items().at(0);
  EXPECT_EQ(base::json::write(*card.find("capabilities")->find("input")),
            R"({"text":true,"audio":false,"image":false,"video":false,"pdf":false})");
  EXPECT_FALSE(card.find("capabilities")->find("attachment")->as_bool());
  EXPECT_FALSE(card.find("zo_engine")->find("native_multimodal_input_supported")->as_bool());
  fs::remove_all(dir);
}

TEST(MetadataRoutes, UnavailableWorkerRefusesHealthButNotModels) {
  state::AppState app = state::AppState::build(unserved_live_state("down-model"), {});
  http::Response h = health(app);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(
      h.body,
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

// The registry's vision-tower kind of a family decides which tensor names count as its tower:
// the tower's prefixes, and the projector's where the family keeps one apart.
TEST(Capabilities, VisionTowerOfTheFamily) {
  base::TempDir tmp("zo-meta-tower");
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = tmp.path();
  struct Case {
    const char* family;
    const char* names;
    bool image;
  };
  const Case cases[] = {
      {"gemma4", R"({"name":"model.vision_tower.a"},{"name":"embed_vision.b"})", true},
      {"gemma4_vl", R"({"name":"vision_tower.a"},{"name":"model.embed_vision.b"})", true},
      {"gemma4", R"({"name":"vision_tower.a"})", false},
      {"qwen3_5", R"({"name":"model.visual.a"})", true},
      {"qwen3_vl_moe", R"({"name":"vision_tower.a"})", true},
      {"qwen4_exp", R"({"name":"visual.a"})", false},
      {"minicpmv4_6", R"({"name":"model.vpm.a"},{"name":"model.merger.b"})", true},
      {"minicpmv4_6", R"({"name":"model.vpm.a"})", false},
      {"llama3", R"({"name":"vision_tower.a"},{"name":"embed_vision.b"})", false},
  };
  for (const Case& c : cases) {
    std::ofstream(tmp.path() / "model-manifest.json")
        << R"({"model_family":")" << c.family << R"(","tensors":[)" << c.names << "]}";
    EXPECT_EQ(native_processed_multimodal_support_live(false, &config).image, c.image) << c.family << " " << c.names;
  }
}

}  // namespace
}  // namespace zo::server::meta
