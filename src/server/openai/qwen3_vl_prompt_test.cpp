// The Qwen3-VL media prompt: processor configuration, the smart resize, patch order and
// normalisation, the content-part walk and the rendered prompt with its expanded pad tokens.
#include "server/openai/qwen3_vl_prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/hash.h"
#include "base/temp_dir.h"

namespace zo::server::openai {
namespace {

// A PNG of RGB pixels written with stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> stored_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
  auto crc32 = [](const std::vector<std::uint8_t>& data) {
    std::uint32_t c = 0xffffffffu;
    for (std::uint8_t b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3);
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (n == 0) break;
  }
  be32(z, (b << 16) | a);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    be32(png, crc32(body));
  };
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(Qwen3VlPrompt, ModelIdsAndFamilies) {
  for (const char* yes : {"Qwen3-VL-8B", "qwen3_vl_moe", "my-Qwen3.5-9b", "qwen3_6-x", "QWEN3-6"}) {
    EXPECT_TRUE(is_qwen3_vl_model_id(yes)) << yes;
  }
  for (const char* no : {"qwen3-5-9b", "qwen3-8b", "llama"}) EXPECT_FALSE(is_qwen3_vl_model_id(no)) << no;
  EXPECT_TRUE(is_qwen3_vl_family("qwen3_5"));
  EXPECT_FALSE(is_qwen3_vl_family("qwen3"));
}

TEST(Qwen3VlPrompt, SmartResize) {
  struct Case {
    std::uint32_t h, w;
    std::uint64_t min, max;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  const Case cases[] = {
      {448, 448, 4096, 16777216, {448, 448}},        // already a multiple of 32
      {20, 30, 4096, 16777216, {64, 96}},            // scaled up to the minimum area
      {1000, 2000, 4096, 32 * 32 * 64, {160, 352}},  // scaled down below the maximum area
      {1, 1, 1, 1024, {32, 32}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qwen3_vl_smart_resize(c.h, c.w, 32, c.min, c.max), c.want) << c.h << "x" << c.w;
  }
}

TEST(Qwen3VlPrompt, ProcessorConfiguration) {
  struct Case {
    std::string config, pre;
    std::string want;  // patch/temporal/merge/min/max, or the error
  };
  const Case cases[] = {
      {R"({"vision_config": {"patch_size": 14, "spatial_merge_size": 2}})", "", "14/2/2/4096/802816"},
      {"{}", R"({"merge_size": 3.0, "patch_size": -1})", "16/2/2/4096/1048576"},
      {"{}", R"({"patch_size": 0})", "Qwen visual patch, temporal patch, and merge sizes must be positive"},
      {"{}", R"({"size": {"shortest_edge": 10, "longest_edge": 8192}, "max_pixels": "x"})", "16/2/2/1024/8192"},
      {"{}", R"({"image_std": [0.5, 0, 0.5]})",
       "Qwen visual image_std contains a non-positive or non-normal channel (0)"},
      {"", "", "Qwen visual preprocessing requires a readable config.json"},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    if (!c.config.empty()) write_text(dir.path() / "config.json", c.config);
    if (!c.pre.empty()) write_text(dir.path() / "preprocessor_config.json", c.pre);
    auto r = load_qwen3_vl_processor_config(dir.path());
    const std::string got = r.ok() ? std::to_string(r->patch_size) + "/" + std::to_string(r->temporal_patch_size) +
                                         "/" + std::to_string(r->merge_size) + "/" + std::to_string(r->min_pixels) +
                                         "/" + std::to_string(r->max_pixels)
                                   : r.error().message;
    EXPECT_EQ(got, c.want) << c.config << " " << c.pre;
  }
  base::TempDir dir;
  write_text(dir.path() / "config.json", "{}");
  write_text(dir.path() / "preprocessor_config.json", R"({"image_std": [0.5, 0.5]})");
  EXPECT_EQ(load_qwen3_vl_processor_config(dir.path())->image_std, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
}

// Patches come in merge-block order, each (channel, frame, row, column), normalised.
TEST(Qwen3VlPrompt, PatchOrderAndNormalisation) {
  Qwen3VlProcessorConfig c;
  c.patch_size = 1;
  c.merge_size = 2;
  c.temporal_patch_size = 2;
  c.min_pixels = 4;
  c.max_pixels = 64;
  // 4 x 2 pixels (w x h): red = x * 10 + y, green 0, blue 255.
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 10 + y), 0, 255});
  }
  auto item = patchify_qwen3_vl_image(stored_png(4, 2, rgb), c);
  ASSERT_TRUE(item.ok()) << item.error().message;
  EXPECT_EQ(item->soft_token_count, 2u);
  EXPECT_EQ(item->num_patches, 8u);
  EXPECT_EQ(item->patch_dim, 6u);
  EXPECT_EQ(item->height, 2u);
  EXPECT_EQ(item->width, 4u);
  // Patch order (block column, row, column): (0,0) (0,1) (1,0) (1,1) then (0,2) (0,3) (1,2) (1,3).
  const std::uint32_t xs[] = {0, 1, 0, 1, 2, 3, 2, 3}, ys[] = {0, 0, 1, 1, 0, 0, 1, 1};
  for (std::size_t p = 0; p < 8; ++p) {
    const float red = (static_cast<float>(xs[p] * 10 + ys[p]) / 255.0f - 0.5f) / 0.5f;
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 0], red) << p;
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 1], red) << p;  // the second frame repeats the pixels
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 2], -1.0f);
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 4], 1.0f);
  }
  std::vector<std::uint8_t> thin(201 * 3, 9);
  EXPECT_EQ(patchify_qwen3_vl_image(stored_png(201, 1, thin), c).error().message,
            "Qwen visual input aspect ratio 201.0 exceeds 200");
  EXPECT_EQ(patchify_qwen3_vl_image(std::vector<std::uint8_t>{1, 2, 3}, c)
                .error()
                .message.rfind("failed to decode image: ", 0),
            0u);
}

TEST(Qwen3VlPrompt, SubsequenceStarts) {
  const std::uint32_t ids[] = {1, 2, 1, 2, 1};
  const std::uint32_t one_two_one[] = {1, 2, 1};
  EXPECT_EQ(find_subsequence_starts(ids, one_two_one), (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(find_subsequence_starts(ids, {}).empty());
}

OpenAiChatContentPart text_part(std::string t) { return {"text", std::move(t), {}, {}, {}, {}}; }
OpenAiChatContentPart image_part(base::json::Value url) { return {"image_url", {}, std::move(url), {}, {}, {}}; }

TEST(Qwen3VlPrompt, ContentWalkRefusals) {
  struct Case {
    OpenAiChatContentPart part;
    std::string message;
  };
  base::json::Value detail_only = base::json::Value::object();
  detail_only.set("detail", "auto");
  const Case cases[] = {
      {{"Image", {}, {}, {}, {}, {}}, "unsupported chat content part type Image"},
      {{"input_text", {}, {}, {}, {}, {}}, "input_text chat content parts require a text field"},
      {{"image_url", {}, {}, {}, {}, {}}, "image chat content part is missing a image_url payload"},
      {image_part(detail_only), "image chat content part is missing a image_url.url payload"},
      {image_part(base::json::Value("https://example.com/a.png")), ""},
      {{"input_audio", {}, {}, {}, base::json::Value("abc"), {}},
       "audio chat content part is missing a input_audio.data payload"},
      {{"audio", {}, {}, {}, {}, {}}, "audio chat content part is missing a input_audio or audio_url payload"},
      {{"video", {}, {}, {}, {}, {}}, "video chat content part is missing a video_url payload"},
  };
  for (const Case& c : cases) {
    CollectedMedia media;
    OpenAiChatContent content{std::vector<OpenAiChatContentPart>{c.part}};
    auto r = render_content_collecting_media(content, "<img>", "", "<vid>", media);
    ASSERT_FALSE(r.ok()) << c.part.type;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(r.error().status, 400);
  }
  CollectedMedia media;
  const std::string uri = "data:image/png;base64," + [] {
    const std::vector<std::uint8_t> png = stored_png(1, 1, {1, 2, 3});
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }();
  OpenAiChatContent content{
      std::vector<OpenAiChatContentPart>{text_part("A"), image_part(base::json::Value(uri)), text_part("B")}};
  EXPECT_EQ(*render_content_collecting_media(content, "<img>", "", "<vid>", media), "A<img>B");
  EXPECT_EQ(media.images.size(), 1u);
}

}  // namespace
}  // namespace zo::server::openai
