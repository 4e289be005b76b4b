// The MiniCPM-V 4.6 media prompt: model ids, processor configuration, the best resize, the span
// bounds, the media refusals and the media job's check between images.
#include "server/openai/minicpm_v46_prompt.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/temp_dir.h"
#include "server/multimodal/media_fixtures.h"
#include "test_pack/test_pack.h"

namespace zo::server::openai {
namespace {

// The accepted ids cover mixed case and the three version spellings. "minicpm-v-4-6" names the
// family but contains "v-4-6", not "v4-6", so it is refused.
TEST(MiniCpmV46Prompt, ModelIds) {
  for (const char* yes : {"MiniCPM-V-4_6-int4", "openbmb/minicpm-v4.6", "minicpmv-v4-6"}) {
    EXPECT_TRUE(is_minicpm_v46_model_id(yes)) << yes;
  }
  for (const char* no : {"minicpm-v-4-5", "minicpm-v-4-6", "qwen3-vl"}) EXPECT_FALSE(is_minicpm_v46_model_id(no)) << no;
}

// The defaults give 2 * 2 = 4. Unequal [2, 3] falls back to 2 and also gives 4, two merges give 2
// * 2 * 2 = 8, and zero merges leave only the window's 3. Forty merges pass the 32-bit limit long
// before the loop would end.
TEST(MiniCpmV46Prompt, ProcessorConfiguration) {
  struct Case {
    std::string config, pre;
    std::string want;  // patch/scale/factor, or the error
  };
  const Case cases[] = {
      {"{}", "{}", "14/448/4"},
      {R"({"vision_config": {"patch_size": 16}, "merge_kernel_size": [2, 3]})", "{}", "16/448/4"},
      {R"({"merger_times": 2})", R"({"patch_size": 7, "scale_resolution": 56})", "7/56/8"},
      {R"({"merger_times": 0, "vision_config": {"window_kernel_size": [3, 3]}})", "{}", "14/448/3"},
      {R"({"merger_times": 40})", "{}", "MiniCPM-V 4.6 spatial downsample factor overflowed"},
      // A merge kernel of 1 keeps the window's factor however often it is applied.
      {R"({"merger_times": 4294967295, "merge_kernel_size": [1, 1]})", "{}", "14/448/2"},
      {"{}", R"({"image_std": [1, 0, 1]})", "MiniCPM-V 4.6 processor geometry or normalization is invalid"},
      {"{}", R"({"patch_size": 0})", "MiniCPM-V 4.6 processor geometry or normalization is invalid"},
  };
  for (const Case& c : cases) {
    auto r = minicpm_v46_processor_config(base::json::parse(c.config).value(), base::json::parse(c.pre).value());
    // Success and failure are folded into one string, so a case that wrongly succeeds or fails
    // shows up as a plain text mismatch.
    const std::string got = r.ok() ? std::to_string(r->patch_size) + "/" + std::to_string(r->scale_resolution) + "/" +
                                         std::to_string(r->downsample)
                                   : r.error().message;
    EXPECT_EQ(got, c.want) << c.config << " " << c.pre;
  }
}

TEST(MiniCpmV46Prompt, BestResize) {
  struct Case {
    std::uint32_t w, h;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  // The first case is scaled to 634x317 before snapping. The second has an area of exactly 448²,
  // which is not above the limit, and is already a multiple of 56. The third rounds to zero units
  // and is raised to one.
  const Case cases[] = {{1000, 500, {616, 336}}, {448, 448, {448, 448}}, {20, 20, {56, 56}}};
  for (const Case& c : cases) {
    EXPECT_EQ(*minicpm_v46_best_resize(c.w, c.h, 448, 14, 56), c.want) << c.w << "x" << c.h;
  }
  // A unit of 2^33 does not fit 32 bits and is refused even though the picture itself is tiny.
  EXPECT_EQ(minicpm_v46_best_resize(10, 10, 448, 14, 1ull << 33).error().message,
            "MiniCPM-V 4.6 resize unit overflowed");
}

TEST(MiniCpmV46Prompt, ImageBounds) {
  // Id 7 opens and 8 closes. The starts at positions 1 and 6 are reported one further, as 2 and 7,
  // while the ends stay at 4 and 8, so each pair is a half-open range of the tokens between.
  const std::uint32_t ids[] = {1, 7, 3, 3, 8, 2, 7, 3, 8};
  EXPECT_EQ(*minicpm_image_bounds(ids, 7, 8), (std::vector<std::pair<std::size_t, std::size_t>>{{2, 4}, {7, 8}}));
  const std::uint32_t unpaired[] = {7, 3, 8, 7};
  EXPECT_EQ(minicpm_image_bounds(unpaired, 7, 8).error().message,
            "MiniCPM-V 4.6 encoded prompt contains 2 image starts and 1 image ends");
  // The counts match here, so only the order check can fail: the end is at 0 and the start is
  // reported as 3.
  const std::uint32_t reversed[] = {8, 3, 7};
  EXPECT_EQ(minicpm_image_bounds(reversed, 7, 8).error().message,
            "MiniCPM-V 4.6 image end appeared before image start");
}

// The directory does not exist, so getting these messages instead of a tokenizer error shows that
// the refusals come before any file access.
TEST(MiniCpmV46Prompt, MediaRefusals) {
  auto message_with = [](std::string type) {
    OpenAiChatMessage m;
    m.role = "user";
    // Only the type is set; the part has no payload, so the refusal must rest on the type alone.
    m.content = OpenAiChatContent{std::vector<OpenAiChatContentPart>{{std::move(type), {}, {}, {}, {}, {}}}};
    return std::vector<OpenAiChatMessage>{m};
  };
  EXPECT_EQ(render_minicpm_v46_chat_with_media("minicpm-v-4.6", "/nonexistent", {}).error().message,
            "chat.completions requires at least one message");
  auto video = render_minicpm_v46_chat_with_media("minicpm-v-4.6", "/nonexistent", message_with("input_video"));
  EXPECT_EQ(video.error().code, "unsupported_modality");
  EXPECT_EQ(video.error().message, "MiniCPM-V 4.6 video input is not implemented; use image_url media");
  EXPECT_EQ(
      render_minicpm_v46_chat_with_media("minicpm-v-4.6", "/nonexistent", message_with("input_audio")).error().message,
      "MiniCPM-V 4.6 accepts image_url media only; audio is not supported");
}

// An image part carrying `bytes` as a data URI.
OpenAiChatContentPart minicpm_image_part(const std::vector<std::uint8_t>& bytes) {
  const std::string uri = "data:image/gif;base64," + base::base64_encode(std::string_view(
                                                         reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The URI is passed as a bare string, a form the content walk accepts besides an object with a
  // "url" member.
  return {"image_url", {}, base::json::Value(uri), {}, {}, {}};
}

// Two images render two spans, each starting right after its "<image>" token and holding one
// "<unk>" per soft token.
TEST(MiniCpmV46Prompt, TwoImagesGiveTwoSpansOfTheirSoftTokens) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = tools::TestPackVision::MiniCpmV46;
  // The renderer needs a real tokenizer and config.json, so a small model directory is written
  // first.
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  const std::vector<std::uint8_t> gif = multimodal::testing::make_gif(1, 0, 16, 16);
  OpenAiChatMessage m;
  m.role = "user";
  m.content = OpenAiChatContent{std::vector<OpenAiChatContentPart>{
      {"text", "look", {}, {}, {}, {}}, minicpm_image_part(gif), minicpm_image_part(gif)}};
  auto out = render_minicpm_v46_chat_with_media("minicpm-v-4.6", dir.path(), std::vector<OpenAiChatMessage>{m});
  ASSERT_TRUE(out.ok()) << out.error().message;
  // An empty optional is a success that means no image was collected, so it has to be ruled out
  // separately from an error.
  ASSERT_TRUE(out->has_value());
  const auto& images = (*out)->inputs.images;
  ASSERT_EQ(images.size(), 2u);
  for (const auto& image : images) {
    EXPECT_EQ(image.width, image.height);
    EXPECT_GE(image.soft_token_count, 1u);
    EXPECT_EQ(image.pixel_values.size(), std::size_t{image.width} * image.height * 3u);
    // The "<unk>" id is taken from the output, not hard-coded, so the test does not depend on the
    // pack's vocabulary.
    const std::uint32_t unk = (*out)->tokens[image.placeholder_index];
    for (std::uint32_t i = 0; i < image.soft_token_count; ++i) {
      EXPECT_EQ((*out)->tokens[image.placeholder_index + i], unk);
    }
    // The token just past the run is "</image>"; finding "<unk>" there would mean the run is
    // longer than the soft token count.
    EXPECT_NE((*out)->tokens[image.placeholder_index + image.soft_token_count], unk);
  }
  EXPECT_LT(images[0].placeholder_index, images[1].placeholder_index);
  // The token before each span is its "<image>", so both must have the same id.
  EXPECT_EQ((*out)->tokens[images[0].placeholder_index - 1], (*out)->tokens[images[1].placeholder_index - 1]);
}

}  // namespace
}  // namespace zo::server::openai
