// A session on a Whisper speech pack: the model is loaded beside a plain core, speech is
// transcribed, text generation is refused, and a text model's session has no Whisper model.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

#include "base/temp_dir.h"
#include "sdk/session.h"
#include "test_pack/test_pack.h"
#include "test_pack/whisper_pack.h"

namespace zo::sdk {
namespace {

using K = EngineSessionError::Kind;

class WhisperSessionTest : public ::testing::Test {
 protected:
  static SessionResult<EngineSession> open(const std::filesystem::path& dir) {
    PreviewSessionConfigRequest req;
    req.mlx_model_artifacts_dir = dir;
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok());
    return EngineSession::create(std::move(cfg).value());
  }
};

TEST_F(WhisperSessionTest, TranscribesAndRefusesTextGeneration) {
  base::TempDir dir("zo-whisper-session");
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), {}).ok());
  auto s = open(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->has_whisper_model());

  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>((i % 80) < 40 ? 1 : -1);
  auto text = s->transcribe_speech(samples, std::nullopt, false);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_FALSE(text->text.empty());
  ASSERT_TRUE(text->language.has_value());  // detection always finds a table code here

  auto bad = s->transcribe_speech(samples, std::string("english"), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported Whisper language: english");

  GenerateRequest r;
  r.model_id = "whisper";
  r.input_tokens = {1, 2};
  r.max_output_tokens = 2;
  auto refused = s->generate_with_request_id(1, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, K::WhisperTextGenerationUnsupported);
  EXPECT_EQ(refused.error().message(), "Whisper models support speech transcription/translation, not text generation");
}

TEST_F(WhisperSessionTest, LoadFailuresAndTextModels) {
  // A text context too short for the four-token prompt passes the manifest checks but is
  // refused when the speech model loads, rather than failing the first transcription.
  base::TempDir short_dir("zo-whisper-session");
  tools::WhisperPackOptions short_ctx;
  short_ctx.n_text_ctx = 3;
  ASSERT_TRUE(tools::write_whisper_pack(short_dir.path(), short_ctx).ok());
  auto refused = open(short_dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, K::WhisperFailed);
  EXPECT_EQ(refused.error().message().rfind(
                "Whisper inference failed: invalid Whisper config: unsupported dimensions WhisperDims {", 0),
            0u)
      << refused.error().message();

  base::TempDir text_dir("zo-text-session");
  tools::TestPackOptions opts;
  opts.layers = 1;
  ASSERT_TRUE(tools::write_test_pack(text_dir.path(), opts).ok());
  auto text_session = open(text_dir.path());
  ASSERT_TRUE(text_session.ok()) << text_session.error().message();
  EXPECT_FALSE(text_session->has_whisper_model());
  auto none = text_session->transcribe_speech(std::vector<float>(10, 0.0f), std::nullopt, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "speech transcription requires a loaded native Whisper model");
}

}  // namespace
}  // namespace zo::sdk
