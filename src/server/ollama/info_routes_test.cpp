// /api/show's capability list over a model directory's manifest.
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/temp_dir.h"
#include "server/ollama/routes.h"
#include "server/state/test_support.h"

namespace zo::server::ollama {
namespace {

// "vision" is listed for a native model whose weights take processed images, and for no
// delegated model whatever its directory holds.
TEST(OllamaShowTest, VisionFollowsTheProcessedImageInputs) {
  // The delegated case has the same manifest as the first, so only the backend can change its
  // result; the last keeps the first's backend and changes the manifest.
  const struct {
    const char* name;
    const char* manifest;
    sdk::SelectedBackend backend;
    bool vision;
  } cases[] = {
      {"qwen vision", R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"}]})",
       sdk::SelectedBackend::Mlx, true},
      {"delegated", R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"}]})",
       sdk::SelectedBackend::LlamaCpp, false},
      {"text only", R"({"model_family":"llama3","tensors":[{"name":"model.layers.0"}]})", sdk::SelectedBackend::Mlx,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no manifest is left over from the one before.
    base::TempDir dir("zo-ollama-show");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the handler runs.
    std::ofstream(dir.path() / "model-manifest.json") << c.manifest;
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
    config.mlx_model_artifacts_dir = dir.path();
    sdk::RuntimeReport report;
    report.selected_backend = c.backend;
    state::AppState app = state::AppState::build(
        state::make_live_state("m", nullptr, nullptr, report, std::make_shared<const sdk::EngineSessionConfig>(config)),
        {});
    http::Request req("POST", "/api/show", R"({"model":"m"})");
    req.headers.add("content-type", "application/json");
    http::Response res = ollama_show(app, req);
    // A failed ASSERT ends the whole test, as the body could not be read further; the EXPECT below
    // lets the remaining cases run.
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = base::json::parse(res.body);
    ASSERT_TRUE(body.ok() && body->find("capabilities")) << res.body;
    bool vision = false;
    // Looks through the whole list, so neither the order nor other capabilities affect the result.
    for (const base::json::Value& cap : body->find("capabilities")->items()) vision |= cap.as_string() == "vision";
    EXPECT_EQ(vision, c.vision) << res.body;
  }
}

}  // namespace
}  // namespace zo::server::ollama
