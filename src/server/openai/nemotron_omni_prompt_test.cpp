// The Nemotron H Nano Omni media prompt: model detection, processor settings, the patch budget,
// the image grid, the sound soft tokens, the rendering of chats against a generated pack and the
// media job's check between items.
#include "server/openai/nemotron_omni_prompt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/hash.h"
#include "base/temp_dir.h"
#include "server/multimodal/media_fixtures.h"
#include "server/openai/media_check_testing.h"
#include "test_pack/test_pack.h"

namespace zo::server::openai {
namespace {

using base::json::Value;

Value omni_json(const char* text) { return base::json::parse(text).value(); }

TEST(NemotronOmniPrompt, DetectionAndSettings) {
  EXPECT_TRUE(is_nemotron_omni_model_id("NVIDIA-Nemotron-Nano-Omni"));
  EXPECT_FALSE(is_nemotron_omni_model_id("nemotron-h-8b"));
  EXPECT_FALSE(is_nemotron_omni_model_dir("/nonexistent"));
  struct Case {
    const char* config;
    const char* pre;
    std::string want;  // patch/factor/min/max/len/rate, or the error
  };
  const Case cases[] = {
      {"{}", "null", "16/2/1024/13312/16384/16000"},
      {R"({"patch_size": 14, "downsample_ratio": 0.3})", "{}", "14/3/1024/13312/16384/16000"},
      // A key present in the preprocessor configuration wins, even with an unusable value.
      {R"({"patch_size": 14})", R"({"patch_size": -1})", "16/2/1024/13312/16384/16000"},
      {R"({"sound_config": {"sampling_rate": 8000}})", "{}", "16/2/1024/13312/16384/8000"},
      {R"({"downsample_ratio": 0})", "{}", "Nemotron H Nano Omni processor geometry or normalization is invalid"},
      {R"({"downsample_ratio": -0.5})", "{}", "Nemotron H Nano Omni processor geometry or normalization is invalid"},
      {"{}", R"({"norm_std": [0.5, 0, 0.5]})", "Nemotron H Nano Omni processor geometry or normalization is invalid"},
      {R"({"sound_config": {"subsampling_factor": 6}})", "{}",
       "Nemotron H Nano Omni processor geometry or normalization is invalid"},
      {"{}", R"({"min_num_patches": 20000})", "Nemotron H Nano Omni processor geometry or normalization is invalid"},
  };
  for (const Case& c : cases) {
    auto r = nemotron_omni_processor_config(omni_json(c.config), omni_json(c.pre));
    const std::string got = r.ok() ? std::to_string(r->patch_size) + "/" + std::to_string(r->downsample_factor) + "/" +
                                         std::to_string(r->min_num_patches) + "/" + std::to_string(r->max_num_patches) +
                                         "/" + std::to_string(r->max_model_len) + "/" + std::to_string(r->sampling_rate)
                                   : r.error().message;
    EXPECT_EQ(got, c.want) << c.config << " " << c.pre;
  }
}

TEST(NemotronOmniPrompt, BudgetGridAndSoundTokens) {
  const NemotronOmniProcessorConfig c;
  EXPECT_EQ(*nemotron_omni_per_image_patch_budget(c, 1), 13312u);
  // 448 x 448: 29 x 29 grows to 32 x 32 (256 soft tokens).
  EXPECT_EQ(*nemotron_omni_grid(c, 13312, 448, 448), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
  EXPECT_EQ(nemotron_omni_grid(c, 13312, 0, 448).error().message,
            "Nemotron H Nano Omni image geometry must be positive");
  NemotronOmniProcessorConfig small = c;
  small.min_num_patches = 4;
  // A budget of 16 shrinks a 64 x 32 (rows x cols) grid and aligns it to even sides.
  const auto grid = *nemotron_omni_grid(small, 16, 512, 1024);
  EXPECT_EQ(grid.first % 2, 0u);
  EXPECT_EQ(grid.second % 2, 0u);
  EXPECT_LE(grid.first * grid.second, 16u);
  EXPECT_EQ(*nemotron_omni_audio_soft_tokens(16000, c), 13u);
  EXPECT_EQ(*nemotron_omni_audio_soft_tokens(32000, c), 26u);
  EXPECT_EQ(*nemotron_omni_audio_soft_tokens(480000, c), 376u);
}

OpenAiChatContentPart omni_text(std::string text) { return {"text", std::move(text), {}, {}, {}, {}}; }

std::vector<OpenAiChatMessage> omni_message(std::vector<OpenAiChatContentPart> parts) {
  OpenAiChatMessage m;
  m.role = "user";
  m.content = OpenAiChatContent{std::move(parts)};
  return {m};
}

TEST(NemotronOmniPrompt, RendersAgainstAGeneratedPack) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = tools::TestPackVision::NemotronOmni;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  EXPECT_TRUE(is_nemotron_omni_model_dir(dir.path()));
  auto text = render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({omni_text("hello")}));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_FALSE(text->has_value());
  OpenAiChatContentPart video{"input_video", {}, {}, {}, {}, {}};
  EXPECT_EQ(render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({video})).error().code,
            "unsupported_modality");
  // The marker text in the user's words counts as a second image.
  Value url = Value::object();
  url.set("url", "data:image/png;base64,AAAA");
  OpenAiChatContentPart image{"image_url", {}, {}, {}, {}, {}};
  image.image_url = url;
  EXPECT_EQ(render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({omni_text("<image>"), image}))
                .error()
                .message,
            "Nemotron H Nano Omni prompt contains 2 image markers but 1 images were provided");
}

OpenAiChatContentPart omni_data_part(const char* type, const char* mime, const std::vector<std::uint8_t>& bytes) {
  const std::string uri =
      std::string("data:") + mime + ";base64," +
      base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OpenAiChatContentPart part{type, {}, {}, {}, {}, {}};
  if (std::string_view(type) == "image_url") {
    part.image_url = Value(uri);
  } else {
    part.audio_url = Value(uri);
  }
  return part;
}

// The media job's check runs before each image and each clip: once it fails, the job ends with
// its text as a 408 "media_timeout" and decodes no further item (an undecodable later item is
// never reached).
TEST(NemotronOmniPrompt, TheMediaJobsCheckStopsTheWorkBetweenItems) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = tools::TestPackVision::NemotronOmni;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  const std::vector<std::uint8_t> good = multimodal::testing::make_gif(1, 0, 16, 16);
  const std::vector<std::uint8_t> bad = {1, 2, 3};
  const auto images =
      omni_message({omni_text("look"), omni_data_part("image_url", "image/gif", good),
                    omni_data_part("image_url", "image/gif", bad), omni_data_part("image_url", "image/gif", bad)});
  const auto clip_after_image =
      omni_message({omni_data_part("image_url", "image/gif", good), omni_data_part("input_audio", "audio/wav", bad)});
  struct Case {
    const std::vector<OpenAiChatMessage>* messages;
    testing::MediaCheckCase check;
  };
  const Case cases[] = {
      {&images, {1, "media preprocessing was cancelled", 1, 408, "media preprocessing was cancelled"}},
      {&images, {2, "media preprocessing was cancelled", 2, 408, "media preprocessing was cancelled"}},
      {&images,
       {2, "media preprocessing exceeded its time limit", 2, 408, "media preprocessing exceeded its time limit"}},
      {&images, {0, "", 2, 400, "failed to decode Nemotron H Nano Omni image"}},
      {&clip_after_image, {2, "media preprocessing was cancelled", 2, 408, "media preprocessing was cancelled"}},
  };
  for (const Case& c : cases) {
    testing::expect_media_check_case(c.check, [&](const MediaCheck& check) {
      return render_nemotron_omni_chat_with_media("omni", dir.path(), *c.messages, check);
    });
  }
  // With only the good image the check passes once and the image is rendered.
  int calls = 0;
  auto ok = render_nemotron_omni_chat_with_media(
      "omni", dir.path(), omni_message({omni_data_part("image_url", "image/gif", good)}), [&]() -> base::Status {
        ++calls;
        return {};
      });
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->inputs.images.size(), 1u);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zo::server::openai
