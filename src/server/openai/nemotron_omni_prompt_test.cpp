// The Nemotron H Nano Omni media prompt: model detection, processor settings, the patch budget,
// the image grid, the sound soft tokens and the rendering of chats against a generated pack.
#include "server/openai/nemotron_omni_prompt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/file.h"
#include "base/hash.h"
#include "base/temp_dir.h"
#include "server/multimodal/media_fixtures.h"
#include "server/openai/media_render.h"
#include "test_pack/test_pack.h"

namespace zo::server::openai {
namespace {

using base::json::Value;

Value omni_json(const char* text) { return base::json::parse(text).value(); }

TEST(NemotronOmniPrompt, DetectionAndSettings) {
  EXPECT_TRUE(is_nemotron_omni_model_id("NVIDIA-Nemotron-Nano-Omni"));
  EXPECT_FALSE(is_nemotron_omni_model_id("nemotron-h-8b"));
  // A directory that does not exist gives false, not an error.
  EXPECT_FALSE(is_nemotron_omni_model_dir("/nonexistent"));
  struct Case {
    const char* config;
    const char* pre;
    std::string want;  // patch/factor/min/max/len/rate, or the error
  };
  // Reasons behind the less obvious rows: 1 / 0.3 is 3.33 and rounds to factor 3; a subsampling
  // factor of 6 is not a power of two; a minimum of 20000 exceeds the default maximum of 13312. A
  // norm_std with one zero entry is refused as a whole.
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
      // Numbers without a double value are not read as numbers.
      {R"({"downsample_ratio": 1e400})", R"({"norm_std": [1e400, 0.5, 0.5]})", "16/2/1024/13312/16384/16000"},
  };
  // Settings and error messages are flattened into one string, so accepted and refused inputs
  // share a table. Fields missing from that string, such as hop_length or the norms, are not
  // compared.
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
  // The token limit alone would allow 16380 * 4 = 65520 patches, so this checks the cap at
  // max_num_patches.
  EXPECT_EQ(*nemotron_omni_per_image_patch_budget(c, 1), 13312u);
  // 448 x 448: 29 x 29 grows to 32 x 32 (256 soft tokens).
  EXPECT_EQ(*nemotron_omni_grid(c, 13312, 448, 448), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
  // A zero side must be refused as an error before any division or square root is reached.
  EXPECT_EQ(nemotron_omni_grid(c, 13312, 0, 448).error().message,
            "Nemotron H Nano Omni image geometry must be positive");
  // Lowering the minimum to 4 opens the enlarging step to a budget of 16, since that step needs a
  // budget above the minimum. It still does not run: 65 x 33 shrinks to 5 x 2, already 10 patches.
  // Five rows then round up to 6, which gives 6 x 2.
  NemotronOmniProcessorConfig small = c;
  small.min_num_patches = 4;
  // A budget of 16 shrinks a 64 x 32 (rows x cols) grid and aligns it to even sides.
  const auto grid = *nemotron_omni_grid(small, 16, 512, 1024);
  // These check the two promises of the grid, sides divisible by the factor and an area within the
  // budget, without fixing the exact shape.
  EXPECT_EQ(grid.first % 2, 0u);
  EXPECT_EQ(grid.second % 2, 0u);
  EXPECT_LE(grid.first * grid.second, 16u);
  EXPECT_EQ(*nemotron_omni_audio_soft_tokens(16000, c), 13u);
  // 32000 samples are 201 frames, then 101, 51 and 26. The 480000 below give 3001, then 1501, 751
  // and 376.
  EXPECT_EQ(*nemotron_omni_audio_soft_tokens(32000, c), 26u);
  EXPECT_EQ(*nemotron_omni_audio_soft_tokens(480000, c), 376u);
}

// The part is filled by position, with the type first and the text second. Reordering the fields
// of OpenAiChatContentPart would silently change what these helpers build.
OpenAiChatContentPart omni_text(std::string text) { return {"text", std::move(text), {}, {}, {}, {}}; }

// Wraps the parts in a single user message, so the order of the parts is the order of the text and
// markers in the prompt.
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
  // Confirms that the generated config.json carries the model type the detection looks for, which
  // the last steps of this test later replace with an unreadable file.
  EXPECT_TRUE(is_nemotron_omni_model_dir(dir.path()));
  auto text = render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({omni_text("hello")}));
  ASSERT_TRUE(text.ok()) << text.error().message;
  // Success with an empty optional is the signal that the chat holds no media and the caller
  // renders it as text.
  EXPECT_FALSE(text->has_value());
  // The part has a type and no data at all: the refusal depends on the type alone.
  OpenAiChatContentPart video{"input_video", {}, {}, {}, {}, {}};
  EXPECT_EQ(render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({video})).error().code,
            "unsupported_modality");
  // The marker text in the user's words counts as a second image.
  Value url = Value::object();
  // The payload need not be a real picture, because the mismatch in marker counts is reported
  // before any image is decoded.
  url.set("url", "data:image/png;base64,AAAA");
  OpenAiChatContentPart image{"image_url", {}, {}, {}, {}, {}};
  image.image_url = url;
  EXPECT_EQ(render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({omni_text("<image>"), image}))
                .error()
                .message,
            "Nemotron H Nano Omni prompt contains 2 image markers but 1 images were provided");
  // A model file holding a number out of the double range is unreadable: a preprocessor
  // configuration then counts as absent, and config.json refuses the media render.
  ASSERT_TRUE(read_model_json_file(dir.path(), "config.json").has_value());
  // The order of the two writes matters: config.json is still readable here, so this step shows
  // the preprocessor file failing by itself.
  ASSERT_TRUE(base::write_file_atomic((dir.path() / "preprocessor_config.json").string(),
                                      R"({"downsample_ratio": [1, {"x": -1e400}]})")
                  .ok());
  EXPECT_FALSE(read_model_json_file(dir.path(), "preprocessor_config.json").has_value());
  ASSERT_TRUE(base::write_file_atomic((dir.path() / "config.json").string(),
                                      R"({"model_type": "nemotron_h_nano_omni", "r": 1e400})")
                  .ok());
  EXPECT_FALSE(read_model_json_file(dir.path(), "config.json").has_value());
  // The single image would pass the marker count, but the configuration is loaded first, so its
  // error is the one returned.
  EXPECT_EQ(render_nemotron_omni_chat_with_media("omni", dir.path(), omni_message({image})).error().message,
            "Nemotron H Nano Omni preprocessing requires a readable config.json");
}

// Builds a part around a base64 data URI. The image goes in as a plain string here, while the test
// above uses an object with a "url" member, so both forms are exercised. Any type other than
// "image_url" is stored as audio.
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

// One image renders "<img>", its soft tokens and "</img>"; the runtime input points at the first
// soft token, right after "<img>".
TEST(NemotronOmniPrompt, AnImageRendersItsSoftTokensBetweenItsMarkers) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = tools::TestPackVision::NemotronOmni;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  const std::vector<std::uint8_t> gif = multimodal::testing::make_gif(1, 0, 16, 16);
  auto out = render_nemotron_omni_chat_with_media(
      "omni", dir.path(), omni_message({omni_text("look"), omni_data_part("image_url", "image/gif", gif)}));
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_TRUE(out->has_value());
  const auto& images = (*out)->inputs.images;
  ASSERT_EQ(images.size(), 1u);
  const auto& image = images[0];
  ASSERT_GT(image.soft_token_count, 0u);
  const auto& tokens = (*out)->tokens;
  // These two bounds come first because the checks below read the token just before the run and
  // the one just after it.
  ASSERT_GT(image.placeholder_index, 0u);
  ASSERT_LT(image.placeholder_index + image.soft_token_count, tokens.size());
  // The marker id is taken from the output itself, so the test needs no tokenizer lookup.
  // Different tokens on both sides then prove that the run is exactly soft_token_count long,
  // neither shorter nor longer.
  const std::uint32_t marker = tokens[image.placeholder_index];
  for (std::uint32_t i = 0; i < image.soft_token_count; ++i) EXPECT_EQ(tokens[image.placeholder_index + i], marker);
  EXPECT_NE(tokens[image.placeholder_index - 1], marker);
  EXPECT_NE(tokens[image.placeholder_index + image.soft_token_count], marker);
  // One float per pixel for each of the three colour planes, at the resized dimensions and not
  // those of the GIF.
  EXPECT_EQ(image.pixel_values.size(), static_cast<std::size_t>(image.height) * image.width * 3u);
}

}  // namespace
}  // namespace zo::server::openai
