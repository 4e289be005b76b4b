// The Qwen3-VL media prompt: processor configuration, the smart resize, patch order and
// normalisation of images and video frame groups, the content-part walk and the rendered prompt
// with its expanded pad tokens.
#include "server/openai/qwen3_vl_prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/hash.h"
#include "base/temp_dir.h"
#include "server/multimodal/media_fixtures.h"
#include "test_pack/test_pack.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {
namespace {

// A PNG of RGB pixels written with stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> stored_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
  // PNG's CRC-32, computed bit by bit with the reflected polynomial; the register starts as all
  // ones and is inverted at the end, and a decoder that checks chunk CRCs rejects the file without
  // both steps.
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
    // Each scanline starts with its filter type, and 0 means the bytes follow unfiltered. A 4 x 2
    // picture therefore gives 2 x (1 + 12) = 26 raw bytes.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3);
  }
  // The two-byte zlib header. Read as one big-endian number it must be divisible by 31, and 0x7801
  // = 30721 = 31 x 991 is.
  std::vector<std::uint8_t> z = {0x78, 0x01};
  // The two running sums of Adler-32, which zlib takes over the uncompressed bytes, filter bytes
  // included; the first sum starts at 1, not 0.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block's length field has 16 bits, so longer data is split: 70000 bytes become blocks
  // of 65535 and 4465. The "at == 0" test lets empty data through once, since a deflate stream
  // needs at least one block, and the break on n == 0 then ends the loop.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    // Bit 0 marks the last block and the two type bits stay 0 for "stored". The length and its
    // complement follow low byte first, unlike the big-endian numbers in the rest of the PNG.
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
    // The length field counts the data alone, while the CRC below covers the four type letters and
    // the data, hence the separate body buffer.
    be32(png, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    be32(png, crc32(body));
  };
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Eight bits per channel, colour type 2 (RGB without alpha), then the standard compression and
  // filter methods and no interlacing, which is the layout the raw rows above are written in.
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
  // The separator matters: "qwen3-5-9b" is refused although "my-Qwen3.5-9b" and "QWEN3-6" above
  // are accepted, so hyphens cannot simply be treated as dots.
  for (const char* no : {"qwen3-5-9b", "qwen3-8b", "llama"}) EXPECT_FALSE(is_qwen3_vl_model_id(no)) << no;
  for (const char* yes : {"qwen3_5", "qwen3_vl", "qwen3_next", "qwen3_5_moe", "qwen3_vl_moe"}) {
    EXPECT_TRUE(is_qwen3_vl_family(yes)) << yes;
  }
  // Families are compared with their case, unlike model ids: "Qwen3_5" is refused here while
  // "qwen3_5" passes. A 4_6 version suffix on another family must not match either.
  for (const char* no : {"qwen3", "qwen4_exp", "minicpmv4_6", "gemma4", "Qwen3_5", ""}) {
    EXPECT_FALSE(is_qwen3_vl_family(no)) << no;
  }
}

TEST(Qwen3VlPrompt, SmartResize) {
  struct Case {
    std::uint32_t h, w;
    std::uint64_t min, max;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  // Second case: 20 x 30 is 600 pixels, the scale sqrt(4096 / 600) is about 2.61, and 52.3 x 78.4
  // rounded up to multiples of 32 is 64 x 96. Third case: the maximum is 65536 pixels, the divisor
  // sqrt(2000000 / 65536) is about 5.52, and 181 x 362 rounded down is 160 x 352. Rounding away
  // from the violated bound keeps the area legal.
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
  // The upper bounds come from the clamp: patch 14 with merge 2 gives a factor of 28 and 28 x 28 x
  // 1024 = 802816, while factor 32 gives 1048576. A shortest edge of 10 is raised to 32 x 32 =
  // 1024. A fractional-typed, negative or string value leaves the default or the other setting in
  // force, but an explicit 0 is an error.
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
    // An empty string means the file is not written at all, so the first case runs without the
    // optional preprocessor file and the last one without the required config.json.
    if (!c.config.empty()) write_text(dir.path() / "config.json", c.config);
    if (!c.pre.empty()) write_text(dir.path() / "preprocessor_config.json", c.pre);
    auto r = load_qwen3_vl_processor_config(dir.path());
    // Success and failure are folded into one string so that a single expected column serves both
    // kinds of case.
    const std::string got = r.ok() ? std::to_string(r->patch_size) + "/" + std::to_string(r->temporal_patch_size) +
                                         "/" + std::to_string(r->merge_size) + "/" + std::to_string(r->min_pixels) +
                                         "/" + std::to_string(r->max_pixels)
                                   : r.error().message;
    EXPECT_EQ(got, c.want) << c.config << " " << c.pre;
  }
  base::TempDir dir;
  write_text(dir.path() / "config.json", "{}");
  write_text(dir.path() / "preprocessor_config.json", R"({"image_std": [0.5, 0.5]})");
  // A list with two channels instead of three does not fail the load, and all three channels still
  // come out as 0.5.
  EXPECT_EQ(load_qwen3_vl_processor_config(dir.path())->image_std, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
}

// Patches come in merge-block order, each (channel, frame, row, column), normalised.
TEST(Qwen3VlPrompt, PatchOrderAndNormalisation) {
  // The resize factor is patch 1 x merge 2 = 2, and the 4 x 2 picture is a multiple of it with 8
  // pixels inside [4, 64]. No resampling happens, so the expected values below can be computed
  // exactly from the input pixels.
  Qwen3VlProcessorConfig c;
  c.patch_size = 1;
  c.merge_size = 2;
  c.temporal_patch_size = 2;
  c.min_pixels = 4;
  c.max_pixels = 64;
  // 4 x 2 pixels (w x h): red = x * 10 + y, green 0, blue 255.
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < 2; ++y) {
    // Red differs for each of the eight pixels (x = 3, y = 1 gives 31), so a patch put in the
    // wrong place shows up as a wrong value.
    for (std::uint32_t x = 0; x < 4; ++x) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 10 + y), 0, 255});
  }
  auto item = patchify_qwen3_vl_image(stored_png(4, 2, rgb), c);
  ASSERT_TRUE(item.ok()) << item.error().message;
  // Eight one-pixel patches merged 2 x 2 give two soft tokens. A patch holds 3 channels x 2 frames
  // x 1 x 1 = 6 floats, because a still image fills both frames of its temporal group.
  EXPECT_EQ(item->soft_token_count, 2u);
  EXPECT_EQ(item->num_patches, 8u);
  EXPECT_EQ(item->patch_dim, 6u);
  EXPECT_EQ(item->height, 2u);
  EXPECT_EQ(item->width, 4u);
  // Patch order (block column, row, column): (0,0) (0,1) (1,0) (1,1) then (0,2) (0,3) (1,2) (1,3).
  const std::uint32_t xs[] = {0, 1, 0, 1, 2, 3, 2, 3}, ys[] = {0, 0, 1, 1, 0, 0, 1, 1};
  for (std::size_t p = 0; p < 8; ++p) {
    // Patch 3 is pixel (1, 1) with red 11: 11 / 255 = 0.0431, less the mean 0.5, divided by the
    // deviation 0.5, is about -0.9137.
    const float red = (static_cast<float>(xs[p] * 10 + ys[p]) / 255.0f - 0.5f) / 0.5f;
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 0], red) << p;
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 1], red) << p;  // the second frame repeats the pixels
    // The channel is the slowest index inside a patch, so offsets 0 and 1 are red in the two
    // frames, 2 and 3 green, 4 and 5 blue. Green 0 maps to -1 and blue 255 to 1.
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 2], -1.0f);
    EXPECT_FLOAT_EQ(item->patches[p * 6 + 4], 1.0f);
  }
  // 201 to 1 is the first whole ratio above the limit of 200. The refusal depends on the ratio,
  // although the picture itself decodes.
  std::vector<std::uint8_t> thin(201 * 3, 9);
  EXPECT_EQ(patchify_qwen3_vl_image(stored_png(201, 1, thin), c).error().message,
            "Qwen visual input aspect ratio 201.0 exceeds 200");
  // rfind with position 0 is a prefix test: the text after the prefix comes from the decoder and
  // is deliberately not fixed here.
  EXPECT_EQ(patchify_qwen3_vl_image(std::vector<std::uint8_t>{1, 2, 3}, c)
                .error()
                .message.rfind("failed to decode image: ", 0),
            0u);
}

TEST(Qwen3VlPrompt, SubsequenceStarts) {
  const std::uint32_t ids[] = {1, 2, 1, 2, 1};
  const std::uint32_t one_two_one[] = {1, 2, 1};
  // The matches at 0 and 2 share the element at index 2, so a search that jumped past each match
  // would miss the second.
  EXPECT_EQ(find_subsequence_starts(ids, one_two_one), (std::vector<std::size_t>{0, 2}));
  // An empty needle yields no match rather than one at each position.
  EXPECT_TRUE(find_subsequence_starts(ids, {}).empty());
}

// The parts are built by position: type, text, then the payloads for image, video, input audio and
// audio URL. Adding or moving a field in the struct changes which payload these braces fill.
OpenAiChatContentPart text_part(std::string t) { return {"text", std::move(t), {}, {}, {}, {}}; }
OpenAiChatContentPart image_part(base::json::Value url) { return {"image_url", {}, std::move(url), {}, {}, {}}; }

TEST(Qwen3VlPrompt, ContentWalkRefusals) {
  struct Case {
    OpenAiChatContentPart part;
    std::string message;
  };
  // An object that has a detail but no url is a different error from an absent payload: the
  // message names image_url.url instead of image_url.
  base::json::Value detail_only = base::json::Value::object();
  detail_only.set("detail", "auto");
  // "Image" with a capital is an unsupported type, so type names are matched with their case. The
  // https case has an empty message: a remote address must be refused, but its wording is not
  // compared.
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
    // A fresh collector for each case keeps an earlier part from counting towards the limits of a
    // later one.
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
  // The pieces are joined with nothing between them, so the placeholder sits exactly where the
  // image stood between its neighbours.
  EXPECT_EQ(*render_content_collecting_media(content, "<img>", "", "<vid>", media), "A<img>B");
  EXPECT_EQ(media.images.size(), 1u);
}

// The image cap counts across the messages of one request and is checked before the payload is
// read; a video part may carry its payload in image_url; input_audio is plain base64; the media
// error reply maps the time-limit kind to 408.
TEST(Qwen3VlPrompt, ContentWalkLimitsAndPayloads) {
  const base::json::Value uri("data:image/png;base64,AAAA");
  CollectedMedia media;
  // The payload decodes to three zero bytes, which are no picture. The walk accepts it, which
  // shows that it only unpacks base64 and leaves picture decoding to a later step.
  OpenAiChatContent twenty{std::vector<OpenAiChatContentPart>(20, image_part(uri))};
  ASSERT_TRUE(render_content_collecting_media(twenty, "<img>", "", "<vid>", media).ok());
  // The same collector goes through both calls, so the counts add up to exactly 40, the largest
  // number still accepted.
  ASSERT_TRUE(render_content_collecting_media(twenty, "<img>", "", "<vid>", media).ok());
  EXPECT_EQ(media.images.size(), 40u);
  OpenAiChatContent malformed{std::vector<OpenAiChatContentPart>{{"image_url", {}, {}, {}, {}, {}}}};
  auto over = render_content_collecting_media(malformed, "<img>", "", "<vid>", media);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message,
            "request carries more than 40 inline images; split the conversation or drop older images");
  // The refused part must leave the collector as it was.
  EXPECT_EQ(media.images.size(), 40u);

  base::json::Value audio = base::json::Value::object();
  // The spaces around the base64 must be tolerated; AQID is the bytes 1, 2, 3 checked below.
  audio.set("data", " AQID ");
  audio.set("format", "wav");
  CollectedMedia other;
  OpenAiChatContent parts{std::vector<OpenAiChatContentPart>{
      text_part("a"), {"video_url", {}, uri, {}, {}, {}}, {"input_audio", {}, {}, {}, audio, {}}, text_part("b")}};
  auto text = render_content_collecting_media(parts, "<img>", "", "<vid>", other);
  ASSERT_TRUE(text.ok()) << text.error().message;
  // The audio placeholder passed in is empty, so the audio leaves no trace in the text although
  // its bytes are collected.
  EXPECT_EQ(*text, "a<vid>b");
  ASSERT_EQ(other.videos.size(), 1u);
  EXPECT_TRUE(other.images.empty());
  ASSERT_EQ(other.audios.size(), 1u);
  EXPECT_EQ(other.audios[0], (std::vector<std::uint8_t>{1, 2, 3}));
  // A string in input_audio is refused even when audio_url holds a usable URI.
  OpenAiChatContent bare{std::vector<OpenAiChatContentPart>{
      {"input_audio", {}, {}, {}, base::json::Value("AQID"), base::json::Value("data:audio/wav;base64,AQID")}}};
  auto refused = render_content_collecting_media(bare, "<img>", "", "<vid>", other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "audio chat content part is missing a input_audio.data payload");

  const ApiError late = media_error_response(multimodal::MediaError::timeout("media preprocessing was cancelled"));
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.code, "media_timeout");
  EXPECT_EQ(late.message, "media preprocessing was cancelled");
  const ApiError bad = media_error_response(multimodal::MediaError::unsupported("no remote URLs"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code, "invalid_request");
  EXPECT_EQ(bad.message, "no remote URLs");
}

// Frames in temporal groups: the patch buffer against a plain index formula (a short last group
// repeats the last frame), the shared pixel budget, and the refusals.
TEST(Qwen3VlPrompt, VideoFrameGroups) {
  // The factor is patch 2 x merge 2 = 4 and the 8 x 4 frames are already multiples of it, with
  // only 32 pixels each. They pass through unscaled, which the exact comparison below needs.
  Qwen3VlProcessorConfig c;
  c.patch_size = 2;
  c.merge_size = 2;
  c.temporal_patch_size = 2;
  c.min_pixels = 16;
  c.max_pixels = 16 * 1024;
  // Five 8 x 4 frames; frame k's red is 40k + x + 10y, green y, blue 255.
  std::vector<multimodal::RgbImage> frames;
  for (std::uint32_t k = 0; k < 5; ++k) {
    multimodal::RgbImage f{8, 4, {}};
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 8; ++x) {
        // The largest red value is 40 x 4 + 7 + 30 = 197, so the cast to a byte never wraps and
        // the frames stay distinguishable.
        f.pixels.insert(f.pixels.end(),
                        {static_cast<std::uint8_t>(40 * k + x + 10 * y), static_cast<std::uint8_t>(y), 255});
      }
    }
    frames.push_back(std::move(f));
  }
  auto item = patchify_qwen3_vl_video(frames, c);
  ASSERT_TRUE(item.ok()) << item.error().message;
  EXPECT_EQ(item->temporal_patch_size, 2u);
  // Five frames in pairs need three groups, the last one holding frame 4 twice.
  EXPECT_EQ(item->grid_t, 3u);
  EXPECT_EQ(item->height, 4u);
  EXPECT_EQ(item->width, 8u);
  EXPECT_EQ(item->soft_token_count, 6u);  // 3 groups x (1 x 2) merged blocks
  EXPECT_EQ(item->num_patches, 24u);      // 3 x (2 x 4)
  EXPECT_EQ(item->patch_dim, 24u);        // 3 channels x 2 frames x 2 x 2
  ASSERT_EQ(item->patches.size(), 24u * 24u);
  // Patch side, merge side and frames per group, then the grid of one group in patches: 4 / 2 = 2
  // rows and 8 / 2 = 4 columns.
  const std::size_t p = 2, m = 2, t = 2, gh = 2, gw = 4;
  for (std::size_t i = 0; i < item->patches.size(); ++i) {
    const std::size_t patch = i / 24, inner = i % 24;
    // Undoes the layout inside a patch, from channel (slowest) through frame and row to column.
    // Offset 13 gives channel 13 / 8 = 1, frame 13 / 4 % 2 = 1, row 13 / 2 % 2 = 0 and column 1.
    const std::size_t ch = inner / (t * p * p), tt = inner / (p * p) % t, r = inner / p % p, q = inner % p;
    const std::size_t g = patch / (gh * gw), in_group = patch % (gh * gw);
    // Patches are numbered block by block, and cell by cell within a block. Patch 5 is block 1,
    // cell 1, so it covers pixel rows 0 to 1 and columns (1 x 2 + 1) x 2 = 6 to 7.
    const std::size_t block = in_group / (m * m), cell = in_group % (m * m);
    const std::size_t row = (block / (gw / m) * m + cell / m) * p + r, col = (block % (gw / m) * m + cell % m) * p + q;
    // The cap at 4 stands for the repeated last frame: group 2, second slot asks for frame 5 and
    // gets frame 4.
    const std::size_t frame = std::min<std::size_t>(g * t + tt, 4);
    const float byte = frames[frame].pixels[(row * 8 + col) * 3 + ch];
    ASSERT_FLOAT_EQ(item->patches[i], (byte / 255.0f - 0.5f) / 0.5f) << i;
  }

  // 24 frames share 1024 merged tokens: 12 groups of at most 85, so 200 x 120 frames shrink to
  // 44 x 28 (77 merged tokens a group).
  const std::vector<multimodal::RgbImage> wide(24, multimodal::RgbImage{200, 120, std::vector<std::uint8_t>(72000, 7)});
  // 85 tokens of 4 x 4 pixels are 1360 pixels. Shrinking 200 x 120 by sqrt(24000 / 1360), about
  // 4.2, gives 47.6 x 28.6, which rounds down to 44 x 28, and 12 groups x 77 tokens make the 924
  // below.
  auto budget = patchify_qwen3_vl_video(wide, c);
  ASSERT_TRUE(budget.ok()) << budget.error().message;
  EXPECT_EQ(budget->grid_t, 12u);
  EXPECT_EQ(budget->height, 28u);
  EXPECT_EQ(budget->width, 44u);
  EXPECT_EQ(budget->soft_token_count, 924u);

  const std::vector<multimodal::RgbImage> thin(2, multimodal::RgbImage{201, 1, std::vector<std::uint8_t>(603, 1)});
  // 2050 frames form 1025 groups, and a group cannot have less than one merged token. Even the
  // smallest frames therefore exceed the total of 1024.
  const std::vector<multimodal::RgbImage> dots(2050, multimodal::RgbImage{1, 1, {1, 2, 3}});
  struct Refusal {
    std::span<const multimodal::RgbImage> frames;
    std::string message;
  };
  const Refusal refusals[] = {
      {{}, "Qwen visual video decoded to zero frames"},
      {thin, "Qwen visual video aspect ratio 201.0 exceeds 200"},
      {dots, "Qwen visual video produced invalid soft-token count 1025"},
  };
  for (const Refusal& r : refusals) {
    auto refused = patchify_qwen3_vl_video(r.frames, c);
    ASSERT_FALSE(refused.ok()) << r.message;
    EXPECT_EQ(refused.error().message, r.message);
    EXPECT_EQ(refused.error().status, 400);
  }
}

OpenAiChatContentPart video_part(const std::vector<std::uint8_t>& bytes) {
  // The GIF label is put on whatever bytes are given, so a test can also send bytes that are no
  // GIF and see them reach the decoder.
  const std::string uri = "data:image/gif;base64," + base::base64_encode(std::string_view(
                                                         reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return {"video_url", {}, {}, base::json::Value(uri), {}, {}};
}

OpenAiChatContentPart png_part(std::uint32_t w, std::uint32_t h) {
  // std::size_t{w} makes the whole product 64-bit. The flat grey is enough because the callers
  // look at sizes and token counts, not at pixel values.
  const std::vector<std::uint8_t> png = stored_png(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90));
  const std::string uri = "data:image/png;base64," +
                          base::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  return image_part(base::json::Value(uri));
}

OpenAiChatMessage user_message(std::vector<OpenAiChatContentPart> parts) {
  OpenAiChatMessage m;
  m.role = "user";
  m.content = OpenAiChatContent{std::move(parts)};
  return m;
}

// Two images in one message and a video in a later one, against a generated Qwen3-VL pack
// (patch 4, merge 2, two frames a group): the items come in prompt order, each pad token is
// expanded to the item's soft tokens, and the placeholder counts, a cancelled job and an
// undecodable video are refused.
TEST(Qwen3VlPrompt, RendersImagesAndVideosInPromptOrder) {
  base::TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = tools::TestPackVision::Qwen3Vl;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(dir.path().string());
  ASSERT_TRUE(tok.ok());
  // Taking the first id relies on the pad text encoding to a single token, which the expansion
  // checks below depend on too.
  const std::uint32_t image_pad = tok->encode("<|image_pad|>", false).value().at(0);
  const std::uint32_t video_pad = tok->encode("<|video_pad|>", false).value().at(0);
  auto render = [&](std::vector<OpenAiChatMessage> messages, const MediaCheck& check = {}) {
    return render_qwen3_vl_chat_with_media("qwen3-vl-tiny", resolve_chat_render_facts("qwen3-vl-tiny", "qwen3_vl"),
                                           dir.path(), messages, std::nullopt, std::nullopt, ChatPromptRenderOptions{},
                                           check);
  };
  // Four 40 x 24 frames: two groups of 24 x 40 pixels, 3 x 5 merged blocks each.
  const std::vector<std::uint8_t> gif = multimodal::testing::make_gif(4, 0, 40, 24);
  auto r = render({user_message({text_part("Look"), png_part(40, 24), png_part(16, 16)}),
                   user_message({text_part("and"), video_part(gif)})});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  const Qwen3VlRenderedChat& chat = **r;
  // Pictures and videos share this one list in prompt order, and is_video tells them apart.
  ASSERT_EQ(chat.inputs.images.size(), 3u);
  const std::vector<bool> kinds = {chat.inputs.images[0].is_video, chat.inputs.images[1].is_video,
                                   chat.inputs.images[2].is_video};
  EXPECT_EQ(kinds, (std::vector<bool>{false, false, true}));
  const core::Qwen3VlImageRuntimeInput& video = chat.inputs.images[2];
  EXPECT_EQ(video.grid_t, 2u);
  // Two groups x 3 x 5 merged blocks are 30 tokens, and each merges 2 x 2 patches, which gives the
  // 120 patches checked next.
  EXPECT_EQ(video.soft_token_count, 30u);
  EXPECT_EQ(video.num_patches, 2u * 6u * 10u);
  std::size_t last_end = 0;
  for (const core::Qwen3VlImageRuntimeInput& item : chat.inputs.images) {
    // The index refers to the token list after expansion, so an item may start no earlier than the
    // end of the one before it. Equality is allowed for items that touch.
    EXPECT_GE(item.placeholder_index, last_end);
    const std::uint32_t pad = item.is_video ? video_pad : image_pad;
    for (std::size_t i = 0; i < item.soft_token_count; ++i) {
      ASSERT_EQ(chat.tokens.at(item.placeholder_index + i), pad) << i;
    }
    last_end = item.placeholder_index + item.soft_token_count;
  }
  // The loop above looks only where the items claim to be. The total over the whole prompt also
  // rules out a leftover or surplus pad token elsewhere.
  const std::size_t pads = static_cast<std::size_t>(std::count(chat.tokens.begin(), chat.tokens.end(), image_pad) +
                                                    std::count(chat.tokens.begin(), chat.tokens.end(), video_pad));
  EXPECT_EQ(pads, chat.inputs.images[0].soft_token_count + chat.inputs.images[1].soft_token_count + 30u);

  // The pad text typed by the user is a second placeholder.
  auto twice = render({user_message({text_part("<|video_pad|>"), video_part(gif)})});
  EXPECT_EQ(twice.error().message, "qwen3_vl video placeholders 2 != collected videos 1");
  // A cancelled job stops before the first item, valid or not.
  auto late = render({user_message({video_part({1, 2, 3})})},
                     [] { return base::Status(base::err(std::string("media preprocessing was cancelled"))); });
  EXPECT_EQ(late.error().status, 408);
  EXPECT_EQ(late.error().code, "media_timeout");
  EXPECT_EQ(late.error().message, "media preprocessing was cancelled");
  // The same bytes without a check fail with 400, which proves that the 408 above came from the
  // poll and not from the data.
  auto garbage = render({user_message({video_part({1, 2, 3})})});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().status, 400);
  EXPECT_NE(garbage.error().message.find("inline video must be GIF"), std::string::npos) << garbage.error().message;
}

}  // namespace
}  // namespace zo::server::openai
