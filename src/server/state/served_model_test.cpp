#include "server/state/served_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir.h"
#include "server/state/app_state.h"
#include "server/state/test_support.h"

namespace zo::server::state {
namespace {

namespace fs = std::filesystem;

class ServedModelTest : public ::testing::Test {
 protected:
  void write_manifest(std::string_view family) {
    std::ofstream(manifest_, std::ios::trunc) << R"({"model_family":")" << family << R"(","tensors":[]})";
  }
  std::shared_ptr<const sdk::EngineSessionConfig> config(bool with_dir) const {
    sdk::EngineSessionConfig c = testing::deterministic_session_config();
    if (with_dir) c.mlx_model_artifacts_dir = dir_.path();
    return std::make_shared<const sdk::EngineSessionConfig>(std::move(c));
  }
  AppState app() const {
    return AppState::build(make_live_state("Qwen3-0.6B", nullptr, nullptr, std::nullopt, config(true)), {});
  }

  base::TempDir dir_{"zo-served-model"};
  fs::path manifest_ = dir_.path() / "model-manifest.json";
};

// Snapshots revalidate by the manifest's length and modification time, as the family cache
// does: a rewrite that keeps both keeps the published facts; a new time makes the next
// snapshot read the file again.
TEST_F(ServedModelTest, SnapshotsRevalidateByTheManifestStamp) {
  write_manifest("qwen3");
  AppState s = app();
  EXPECT_EQ(served_model(s.snapshot())->family, std::optional<std::string>("qwen3"));
  const fs::file_time_type written = fs::last_write_time(manifest_);
  write_manifest("gemma");  // the same length
  fs::last_write_time(manifest_, written);
  EXPECT_EQ(served_model(s.snapshot())->family, std::optional<std::string>("qwen3"));
  fs::last_write_time(manifest_, written + std::chrono::seconds(1));
  EXPECT_EQ(served_model(s.snapshot())->family, std::optional<std::string>("gemma"));
  // Read once, then published: the copies a later snapshot takes do not parse it again.
  const ServedModelCounts before = served_model_counts();
  EXPECT_EQ(served_model(*s.snapshot_for_model("Qwen3-0.6B"))->family, std::optional<std::string>("gemma"));
  EXPECT_EQ(served_model_counts().manifest_parses, before.manifest_parses);
  fs::remove(manifest_);
  EXPECT_EQ(served_model(s.snapshots().at(0))->family, std::nullopt);
}

// A new session configuration is resolved afresh: its directory decides what is served.
TEST_F(ServedModelTest, AReplacedConfigurationIsResolvedAgain) {
  write_manifest("qwen3");
  AppState s = app();
  EXPECT_EQ(served_model(s.snapshot())->family, std::optional<std::string>("qwen3"));
  ASSERT_TRUE(s.replace_session_config("Qwen3-0.6B", s.snapshot().generation, config(false)));
  const std::shared_ptr<const ServedModel> served = served_model(s.snapshot());
  EXPECT_EQ(served->family, std::nullopt);
  EXPECT_FALSE(served_tokenizer(s.snapshot()).has_value());
}

// A live state no snapshot reader returned (made by hand) is read from its files on each call.
TEST_F(ServedModelTest, AHandMadeLiveStateReadsItsFiles) {
  LiveState live = make_live_state("Qwen3-0.6B", nullptr, nullptr, std::nullopt, config(true));
  write_manifest("qwen3");
  EXPECT_EQ(served_model(live)->family, std::optional<std::string>("qwen3"));
  write_manifest("llama");
  EXPECT_EQ(served_model(live)->family, std::optional<std::string>("llama"));
}

// The own template of a Llama-architecture checkpoint trained on another format replaces the
// family's format; one that does not parse is kept as the reason chat is refused, never
// dropped for the family's format. A template the family's format keeps out of use is not read.
TEST_F(ServedModelTest, ACheckpointTemplateThatDoesNotParseIsKeptAsTheReason) {
  write_manifest("llama3");
  const fs::path file = dir_.path() / "chat_template.jinja";
  std::ofstream(file) << "{% macro turn(m) %}<|im_start|>{{ m.content }}{% endmacro %}";
  const std::string reason = "the chat template " + file.string() +
                             " cannot be used: the server's template interpreter does not accept it (unsupported tag "
                             "`macro`)";
  LiveState live = make_live_state("SmolLM2-135M-Instruct", nullptr, nullptr, std::nullopt, config(true));
  std::shared_ptr<const ServedModel> served = served_model(live);
  EXPECT_EQ(served->checkpoint_template_error, std::optional<std::string>(reason));
  EXPECT_EQ(served->checkpoint_template, nullptr);
  auto own = resolve_checkpoint_chat_template("SmolLM2-135M-Instruct", "llama3", dir_.path());
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), reason);
  // A Qwen checkpoint is rendered in ChatML whatever template it carries.
  own = resolve_checkpoint_chat_template("Qwen3-0.6B", "qwen3", dir_.path());
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, nullptr);

  std::ofstream(file, std::ios::trunc) << "<|im_start|>{{ messages[0].content }}";
  served = served_model(live);
  EXPECT_EQ(served->checkpoint_template_error, std::nullopt);
  ASSERT_NE(served->checkpoint_template, nullptr);
  EXPECT_EQ(served->checkpoint_template->origin, file.string());
}

}  // namespace
}  // namespace zo::server::state
