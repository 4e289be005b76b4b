// The family payload checks: every message text, in the order the checks run, with geometry
// large enough to overflow 32 and 64 bits failing a check instead of wrapping.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/multimodal/gemma4_unified_inputs.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "core/multimodal/nemotron_omni_inputs.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "core/multimodal/unlimited_ocr_inputs.h"

namespace zo::core {
namespace {

// Reduces any payload's check result to one string, so a table row can expect either "ok" or the
// exact message, and a mismatch prints both texts.
template <class R>
std::string check_text(const R& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

// A consistent image that each case then breaks in one place. 224/16 gives a 14x14 patch grid, so
// 196 patches; merging 2x2 leaves 7x7 = 49 soft tokens, and 196 patches of 4 values need 784
// floats.
Qwen3VlImageRuntimeInput qwen_224() {
  Qwen3VlImageRuntimeInput it;
  it.placeholder_index = 3;
  it.soft_token_count = 49;
  it.num_patches = 196;
  it.patch_dim = 4;
  it.patches.assign(196 * 4, 0.5f);
  it.height = it.width = 224;
  it.patch_size = 16;
  it.spatial_merge_size = 2;
  return it;
}

TEST(Qwen3VlInputs, ChecksInOrder) {
  const std::string g = "qwen3_vl geometry invalid: ";
  struct Case {
    const char* name;
    std::function<void(Qwen3VlImageRuntimeInput&)> edit;
    std::string want;
  };
  // Each row edits a fresh valid image. Start 99 passes although 49 tokens would run past the
  // prompt of 100, so only the start is held to the prompt here. With width 160 the grid is 14x10,
  // and neither side divides by 4. In the overflow row 131072/2 gives 65536 per side, and 65536
  // cubed is 2^48, which must be reported rather than wrapped in 32 bits. The row with 195 patches
  // also has a mismatched float count, and the patch count is reported first.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"zero soft tokens", [](auto& i) { i.soft_token_count = 0; }, "qwen3_vl soft_token_count must be > 0"},
      {"empty patches", [](auto& i) { i.patches.clear(); }, "qwen3_vl image patches empty"},
      {"placeholder at prompt end", [](auto& i) { i.placeholder_index = 100; },
       "qwen3_vl image placeholder_index 100 out of prompt range [0, 100)"},
      {"placeholder just inside", [](auto& i) { i.placeholder_index = 99; }, "ok"},
      {"zero patch dim", [](auto& i) { i.patch_dim = 0; }, g + "num_patches and patch_dim must be > 0"},
      {"zero merge", [](auto& i) { i.spatial_merge_size = 0; },
       g + "grid_t, patch_size, temporal_patch_size, and spatial_merge_size must be > 0"},
      {"height 100", [](auto& i) { i.height = 100; }, g + "100x224 is not divisible by patch_size 16"},
      {"merge 4 on 14x10", [](auto& i) { i.width = 160, i.spatial_merge_size = 4; },
       g + "patch grid 14x10 is not divisible by spatial_merge_size 4"},
      {"patch count overflow",
       [](auto& i) { i.grid_t = 65536, i.height = i.width = 65536 * 2, i.patch_size = 2, i.spatial_merge_size = 1; },
       g + "grid 65536x65536x65536 overflows the patch count"},
      {"num patches off", [](auto& i) { i.num_patches = 195; }, g + "num_patches 195 != grid_t*grid_h*grid_w 196"},
      {"soft tokens off", [](auto& i) { i.soft_token_count = 50; },
       g + "soft_token_count 50 != grid_t*(grid_h/merge)*(grid_w/merge) 49"},
      {"patches short", [](auto& i) { i.patches.pop_back(); }, g + "patches len 783 != num_patches*patch_dim 784"},
  };
  for (const Case& c : cases) {
    Qwen3VlRuntimeInputs in;
    in.images.push_back(qwen_224());
    c.edit(in.images[0]);
    EXPECT_EQ(check_text(in.validate_for_prompt_len(100)), c.want) << c.name;
  }
  Qwen3VlRuntimeInputs two;
  // Both images start at 3. This payload rejects equal starts, while starts 3 and 4 pass below
  // even though runs of 49 tokens overlap.
  two.images = {qwen_224(), qwen_224()};
  EXPECT_EQ(check_text(two.validate_for_prompt_len(100)), g + "placeholder_index 3 is used by more than one image");
  two.images[1].placeholder_index = 4;  // overlapping spans are the consumer's business
  EXPECT_EQ(check_text(two.validate_for_prompt_len(100)), "ok");
  // With no images there is nothing to place, so even a prompt of length 0 passes.
  EXPECT_EQ(check_text(Qwen3VlRuntimeInputs{}.validate_for_prompt_len(0)), "ok");
  // The debug form shows the kind's name with the two stored numbers, unlike the sentence that
  // message() builds.
  Qwen3VlRuntimeInputError e{Qwen3VlRuntimeInputError::Kind::PlaceholderOutOfRange, 5, 3, {}};
  EXPECT_EQ(e.debug_string(), "PlaceholderOutOfRange(5, 3)");
}

// A valid image at a chosen start. The downsample factor keeps its default of 4, so the unit is
// 14*4 = 56, the grid 448/56 = 8 per side, and the soft-token count 64.
MiniCpmV46ImageRuntimeInput minicpm_448(std::uint64_t start) {
  MiniCpmV46ImageRuntimeInput im;
  im.placeholder_index = start;
  im.soft_token_count = 64;
  im.height = im.width = 448;
  im.patch_size = 14;
  im.pixel_values.assign(448 * 448 * 3, 0.0f);
  return im;
}

TEST(MiniCpmV46Inputs, ChecksInOrder) {
  const std::string g = "MiniCPM-V 4.6 geometry invalid: ";
  struct Case {
    const char* name;
    std::function<void(MiniCpmV46ImageRuntimeInput&)> edit;
    std::string want;
  };
  // The prompt length is 100 and the unedited span is 0..64, so a row fails only through its own
  // edit. Height 450 leaves a remainder of 2 over 56. In the saturating row 65536*65536 is 2^32,
  // which is capped at 4294967295 instead of wrapping to 0. The last two rows fix the boundary:
  // 37+64 = 101 is past the end, 36+64 = 100 is not.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"zero soft", [](auto& i) { i.soft_token_count = 0; }, "MiniCPM-V 4.6 soft_token_count must be > 0"},
      {"empty pixels", [](auto& i) { i.pixel_values.clear(); }, "MiniCPM-V 4.6 image pixel_values are empty"},
      {"out of range", [](auto& i) { i.placeholder_index = 100; },
       "MiniCPM-V 4.6 image placeholder_index 100 out of prompt range [0, 100)"},
      {"zero factor", [](auto& i) { i.spatial_downsample_factor = 0; },
       g + "height, width, patch_size, and spatial_downsample_factor must be positive"},
      {"height 450", [](auto& i) { i.height = 450; },
       g + "450x448 is not divisible by patch_size*downsample_factor 56"},
      {"unit saturates", [](auto& i) { i.patch_size = 65536, i.spatial_downsample_factor = 65536; },
       g + "448x448 is not divisible by patch_size*downsample_factor 4294967295"},
      {"one value short", [](auto& i) { i.pixel_values.pop_back(); },
       g + "pixel_values len 602111 != height*width*3 602112"},
      {"soft off", [](auto& i) { i.soft_token_count = 65; },
       g + "soft_token_count 65 != downsampled grid token count 64"},
      {"span past end", [](auto& i) { i.placeholder_index = 37; },
       g + "placeholder span 37..101 exceeds prompt length 100"},
      {"span ends at end", [](auto& i) { i.placeholder_index = 36; }, "ok"},
  };
  for (const Case& c : cases) {
    MiniCpmV46RuntimeInputs in;
    in.images.push_back(minicpm_448(0));
    c.edit(in.images[0]);
    EXPECT_EQ(check_text(in.validate_for_prompt_len(100)), c.want) << c.name;
  }
  MiniCpmV46RuntimeInputs two;
  // The later span is listed first, so the overlap test has to sort before it compares neighbours.
  two.images = {minicpm_448(70), minicpm_448(6)};
  EXPECT_EQ(check_text(two.validate_for_prompt_len(200)), "ok");  // 6..70 touches 70..134
  // Moving the start from 70 to 69 puts it one token inside 6..70, the smallest possible overlap.
  two.images[0].placeholder_index = 69;
  EXPECT_EQ(check_text(two.validate_for_prompt_len(200)),
            g + "placeholder span starting at 6 overlaps the span starting at 69");

  MiniCpmV46RuntimeInputs many;
  // The added images are default-built and would fail with zero soft tokens, so this message shows
  // that the count is checked first. Cut to 40, the same list gets past the limit and fails on its
  // first image instead.
  many.images.resize(41);
  EXPECT_EQ(check_text(many.validate_for_prompt_len(10)),
            "MiniCPM-V 4.6 request carries 41 images, exceeding the 40 image limit");
  many.images.resize(40);
  EXPECT_EQ(check_text(many.validate_for_prompt_len(10)), "MiniCPM-V 4.6 soft_token_count must be > 0");

  MiniCpmV46RuntimeInputs one;
  one.images = {minicpm_448(0)};
  // A payload without images has an empty key rather than the hash of an empty list; one with an
  // image has a 64-digit key that also depends on the model identity.
  EXPECT_EQ(MiniCpmV46RuntimeInputs{}.media_prefix_key("m"), "");
  EXPECT_EQ(one.media_prefix_key("m").size(), 64u);
  EXPECT_NE(one.media_prefix_key("m"), one.media_prefix_key("n"));
}

TEST(NemotronOmniInputs, ChecksInOrder) {
  const std::string g = "Nemotron Omni media geometry invalid: ";
  // A valid image at a chosen start. The downsample factor keeps its default of 2, so the unit is
  // 28, the grid 448/28 = 16 per side, and the count 256.
  auto image = [](std::uint64_t start) {
    NemotronOmniImageRuntimeInput im;
    im.placeholder_index = start;
    im.soft_token_count = 256;
    im.height = im.width = 448;
    im.patch_size = 14;
    im.pixel_values.assign(3 * 448 * 448, 0.25f);
    return im;
  };
  // The token count is free here: validation does not tie it to the number of samples, so two
  // samples are enough for a valid clip.
  auto audio = [](std::uint64_t start, std::uint32_t count) {
    NemotronOmniAudioRuntimeInput au;
    au.placeholder_index = start;
    au.soft_token_count = count;
    au.samples = {0.0f, 0.5f};
    au.sample_rate = 16000;
    return au;
  };
  struct Case {
    const char* name;
    std::function<void(NemotronOmniRuntimeInputs&)> edit;
    std::uint64_t prompt_len;
    std::string want;
  };
  // Rows carrying two problems fix the order of the checks: a zero count wins over a bad position,
  // and empty pixels win over a zero height. The image at 5 covers 5..261, so a clip at 260
  // overlaps it and one at 261 only touches. In the last two rows the items would fail later
  // checks as well, the resized images through zero counts and the clips through shared positions,
  // so the item limit has to come first.
  const std::vector<Case> cases = {
      {"empty record", [](auto& r) { r.images.clear(); }, 0, "ok"},
      {"valid image", [](auto&) {}, 300, "ok"},
      {"zero soft before range", [](auto& r) { r.images[0].soft_token_count = 0, r.images[0].placeholder_index = 999; },
       300, "Nemotron Omni soft_token_count must be > 0"},
      {"index at end", [](auto& r) { r.images[0].placeholder_index = 300; }, 300,
       "Nemotron Omni placeholder_index 300 out of prompt range [0, 300)"},
      {"span past end", [](auto& r) { r.images[0].placeholder_index = 45; }, 300,
       g + "placeholder span 45..301 exceeds prompt length 300"},
      {"empty before zero height", [](auto& r) { r.images[0].pixel_values.clear(), r.images[0].height = 0; }, 300,
       "Nemotron Omni media tensor is empty"},
      {"height 450", [](auto& r) { r.images[0].height = 450; }, 300,
       g + "450x448 is not divisible by patch_size*downsample_factor 28"},
      {"pixels short", [](auto& r) { r.images[0].pixel_values.pop_back(); }, 300,
       g + "pixel_values len 602111 != 3*height*width 602112"},
      {"soft off", [](auto& r) { r.images[0].soft_token_count = 255; }, 300,
       g + "soft_token_count 255 != downsampled patch count 256"},
      {"infinite sample",
       [&](auto& r) { r.audios = {audio(260, 4)}, r.audios[0].samples[1] = std::numeric_limits<float>::infinity(); },
       300, g + "sample_rate must be positive and waveform samples must be finite"},
      {"zero rate", [&](auto& r) { r.audios = {audio(260, 4)}, r.audios[0].sample_rate = 0; }, 300,
       g + "sample_rate must be positive and waveform samples must be finite"},
      {"audio overlaps image", [&](auto& r) { r.images[0].placeholder_index = 5, r.audios = {audio(260, 4)}; }, 300,
       g + "placeholder span starting at 5 overlaps the span starting at 260"},
      {"audio touches image", [&](auto& r) { r.images[0].placeholder_index = 5, r.audios = {audio(261, 4)}; }, 300,
       "ok"},
      {"41 images", [](auto& r) { r.images.resize(41); }, 300,
       "Nemotron Omni request carries 41 images, exceeding the 40 item limit"},
      {"41 audios", [&](auto& r) { r.audios.assign(41, audio(0, 1)); }, 300,
       "Nemotron Omni request carries 41 audios, exceeding the 40 item limit"},
  };
  for (const Case& c : cases) {
    NemotronOmniRuntimeInputs in;
    // Each row starts from one valid image at 0..256, which leaves room up to 300 for the sound
    // rows to place a clip at 260.
    in.images.push_back(image(0));
    c.edit(in);
    EXPECT_EQ(check_text(in.validate_for_prompt_len(c.prompt_len)), c.want) << c.name;
  }
  NemotronOmniRuntimeInputs a;
  a.images = {image(0), image(256)};
  // One changed value gives the two images distinct pixel data.
  a.images[1].pixel_values[0] = 1.0f;
  NemotronOmniRuntimeInputs b = a;
  // The swap moves whole images, placeholder index included, so the same two digests come out in
  // reverse order. Only the order sensitivity of the combined key can tell the payloads apart.
  std::swap(b.images[0], b.images[1]);
  EXPECT_NE(a.media_prefix_key("m"), b.media_prefix_key("m"));
  NemotronOmniRuntimeInputs c = a;
  // A 1x9 picture would not pass validation, but the key is computed without it, so the comparison
  // isolates the geometry fields.
  c.images[0].height = 1, c.images[0].width = 9;  // the same values read as another picture
  EXPECT_NE(a.media_prefix_key("m"), c.media_prefix_key("m"));
  EXPECT_EQ(NemotronOmniRuntimeInputs{}.media_prefix_key("m"), "");
}

// The media key of a payload changes with every number that decides what the encoder computes
// or where its rows land, not only with the values: the same values under another placement,
// shape or rate are other media.
TEST(MediaPrefixKeys, PlacementAndGeometryEnterTheKey) {
  // The base picture is consistent: unit 2*2 = 4 turns 4x8 into a 1x2 grid, hence 2 soft tokens
  // and 96 values. All values are equal, so no edit below can change the key through the pixel
  // data.
  MiniCpmV46RuntimeInputs pic;
  pic.images.resize(1);
  pic.images[0].placeholder_index = 4;
  pic.images[0].soft_token_count = 2;
  pic.images[0].height = 4, pic.images[0].width = 8;
  pic.images[0].patch_size = 2, pic.images[0].spatial_downsample_factor = 2;
  pic.images[0].pixel_values.assign(4 * 8 * 3, 0.5f);
  // The edits leave the values and the soft-token count alone. Transposing swaps height and width
  // only, and patch size 1 with factor 4 keeps the unit at 4, so the key must pick up the separate
  // layout numbers and not just their product.
  const std::vector<std::pair<const char*, std::function<void(MiniCpmV46ImageRuntimeInput&)>>> minicpm = {
      {"placement", [](auto& i) { i.placeholder_index = 5; }},
      {"transposed", [](auto& i) { std::swap(i.height, i.width); }},
      {"patch size", [](auto& i) { i.patch_size = 1, i.spatial_downsample_factor = 4; }},
  };
  for (const auto& [what, edit] : minicpm) {
    MiniCpmV46RuntimeInputs other = pic;
    edit(other.images[0]);
    EXPECT_NE(pic.media_prefix_key("m"), other.media_prefix_key("m")) << what;
  }
  // A copy holds its floats in another buffer, so equal keys show that the content is hashed and
  // not its address.
  EXPECT_EQ(pic.media_prefix_key("m"), MiniCpmV46RuntimeInputs(pic).media_prefix_key("m"));

  NemotronOmniRuntimeInputs omni;
  omni.images.resize(1);
  omni.images[0].placeholder_index = 0;
  omni.images[0].soft_token_count = 2;
  omni.images[0].height = 4, omni.images[0].width = 8;
  omni.images[0].patch_size = 2, omni.images[0].spatial_downsample_factor = 2;
  omni.images[0].pixel_values.assign(3 * 4 * 8, 0.5f);
  omni.audios.resize(1);
  omni.audios[0].placeholder_index = 10;
  omni.audios[0].soft_token_count = 3;
  // The clip gets 96 samples of 0.5, the same data as the picture's 4*8*3 values, so the values
  // alone cannot separate the two.
  omni.audios[0].samples.assign(96, 0.5f);
  omni.audios[0].sample_rate = 16000;
  // Each row changes one placement, shape, rate or kind and leaves the floats as they are. Any row
  // that kept the key would let cached results be shared between different media.
  const std::vector<std::pair<const char*, std::function<void(NemotronOmniRuntimeInputs&)>>> nemotron = {
      {"image placement", [](auto& r) { r.images[0].placeholder_index = 1; }},
      {"image transposed", [](auto& r) { std::swap(r.images[0].height, r.images[0].width); }},
      {"audio placement", [](auto& r) { r.audios[0].placeholder_index = 11; }},
      {"audio rate", [](auto& r) { r.audios[0].sample_rate = 8000; }},
      // The picture's values and count as a sound clip: another kind of medium.
      {"image as audio",
       [](auto& r) {
         // The new clip takes over the picture's floats, start and token count and goes to the
         // front, so there are still two digests and the second is unchanged. Only the first
         // item's identity differs, through its kind tag and layout. Its sample rate stays 0,
         // which the key accepts because it does not validate.
         NemotronOmniAudioRuntimeInput as_audio;
         as_audio.placeholder_index = 0, as_audio.soft_token_count = 2;
         as_audio.samples = r.images[0].pixel_values;
         r.images.clear();
         r.audios.insert(r.audios.begin(), as_audio);
       }},
  };
  for (const auto& [what, edit] : nemotron) {
    NemotronOmniRuntimeInputs other = omni;
    edit(other);
    EXPECT_NE(omni.media_prefix_key("m"), other.media_prefix_key("m")) << what;
  }
}

// Ties image sizes to crop grids and grids to token counts. The grid is written columns first, and
// the two directions cost different amounts: 2x1 takes 483 tokens, 1x2 takes 493.
TEST(UnlimitedOcrInputs, CropGrid) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t cols, rows, tokens;
  };
  // The counts for grids above 1x1 fit 273 + (10*cols + 1) * 10*rows: 2x2 gives 273 + 21*20 = 693,
  // and 7x4 gives 273 + 71*40 = 3113. A 1x1 grid has just the 273. One pixel beyond 640 on a side
  // is enough to leave 1x1, and the very thin 641x1 image reaches 32 columns.
  const std::vector<Case> cases = {
      {640, 640, 1, 1, 273},   {1280, 640, 2, 1, 483},   {640, 1280, 1, 2, 493},   {641, 640, 2, 2, 693},
      {1024, 1024, 2, 2, 693}, {2000, 2000, 4, 4, 1913}, {1920, 1080, 7, 4, 3113}, {641, 1, 32, 1, 3483},
  };
  for (const Case& c : cases) {
    const auto grid = unlimited_ocr_crop_grid(c.w, c.h, true);
    EXPECT_EQ(grid, std::make_pair(c.cols, c.rows)) << c.w << "x" << c.h;
    EXPECT_EQ(unlimited_ocr_expected_tokens(grid), c.tokens) << c.w << "x" << c.h;
  }
  // With the third argument false the grid stays 1x1 whatever the size, which the checks below use
  // to keep the expected count at 273 for huge pages.
  EXPECT_EQ(unlimited_ocr_crop_grid(30000, 20000, false), std::make_pair(1u, 1u));
  // The tall counterpart of 32x1: 273 + 11*320 = 3793, against 3483 for the wide one.
  EXPECT_EQ(unlimited_ocr_expected_tokens({1, 32}), 3793u);
}

TEST(UnlimitedOcrInputs, ChecksInOrder) {
  const std::string p = "invalid Unlimited-OCR runtime input ";
  // With fill false the byte buffer stays empty, so pages of extreme size can be described without
  // allocating their pixels.
  auto page = [](std::uint32_t w, std::uint32_t h, bool fill) {
    UnlimitedOcrImageRuntimeInput im;
    im.width = w;
    im.height = h;
    if (fill) im.rgb_bytes.assign(std::size_t{3} * w * h, 7);
    return im;
  };
  // The image token 9 fills positions 5 to 277, exactly 273 of them, with other tokens on both
  // sides. This matches the 1x1 grid of the 20x20 page used below.
  std::vector<std::uint32_t> prompt(280, 1);
  for (int i = 5; i < 5 + 273; ++i) prompt[i] = 9;
  struct Case {
    const char* name;
    std::function<void(UnlimitedOcrRuntimeInputs&, std::vector<std::uint32_t>&)> edit;
    std::string want;
  };
  // In the split row one 9 moves from position 100 to 279, so the total is still 273 and only
  // contiguity fails. Dropping it leaves 272 and also splits the run, and the count is reported. A
  // count of 300 is reported ahead of a zero width. The byte limit lies between two sizes:
  // 9460*9460*3 = 268474800 exceeds 268435456, while 9459*9459*3 = 268418043 does not and goes on
  // to fail on the empty buffer.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, "ok"},
      {"two pages", [&](auto& r, auto&) { r.images.push_back(page(2, 2, true)); },
       p + "images: native Unlimited-OCR requires exactly one source image, found 2"},
      {"no page", [](auto& r, auto&) { r.images.clear(); },
       p + "images: native Unlimited-OCR requires exactly one source image, found 0"},
      {"zero width", [&](auto& r, auto&) { r.images[0] = page(0, 10, false); },
       p + "images[0].dimensions: must be non-zero"},
      {"zero width, soft 300 first",
       [&](auto& r, auto&) { r.images[0] = page(0, 10, false), r.soft_token_count = 300; },
       p + "soft_token_count: Unlimited-OCR preprocessing requires 273, found 300"},
      {"split run", [](auto&, auto& pr) { pr[100] = 1, pr[279] = 9; },
       p + "image_token_id: expanded image tokens must form one contiguous run"},
      {"272 tokens", [](auto&, auto& pr) { pr[100] = 1; },
       p + "image_token_id: prompt contains 272 image tokens, expected 273"},
      {"side cap", [&](auto& r, auto&) { r.images[0] = page(32769, 1, false), r.cropping = false; },
       p + "images[0].dimensions: must not exceed 32768 pixels per side"},
      {"byte cap", [&](auto& r, auto&) { r.images[0] = page(9460, 9460, false), r.cropping = false; },
       p + "images[0].rgb_bytes: decoded RGB payload exceeds 268435456 bytes"},
      {"32768 square", [&](auto& r, auto&) { r.images[0] = page(32768, 32768, false), r.cropping = false; },
       p + "images[0].rgb_bytes: decoded RGB payload exceeds 268435456 bytes"},
      {"9459 passes cap", [&](auto& r, auto&) { r.images[0] = page(9459, 9459, false), r.cropping = false; },
       p + "images[0].rgb_bytes: length 0 does not match 9459x9459x3=268418043"},
      {"one byte short", [](auto& r, auto&) { r.images[0].rgb_bytes.pop_back(); },
       p + "images[0].rgb_bytes: length 1199 does not match 20x20x3=1200"},
  };
  for (const Case& c : cases) {
    UnlimitedOcrRuntimeInputs in;
    in.image_token_id = 9;
    in.soft_token_count = 273;
    in.images.push_back(page(20, 20, true));
    // Each row edits its own copy of the prompt, so a changed token does not carry over to the
    // next row.
    std::vector<std::uint32_t> pr = prompt;
    c.edit(in, pr);
    EXPECT_EQ(check_text(in.validate_for_prompt_tokens(pr)), c.want) << c.name;
  }
  // The debug form quotes both strings, which sets it apart from the plain sentence that message()
  // returns.
  EXPECT_EQ(invalid_input("f", "m").debug_string(), "InvalidField { field: \"f\", message: \"m\" }");
}

// Fills the span by position, with the second field fixed at 0. The soft count and the replacement
// count are separate arguments so that rows can make them disagree.
Gemma4UnifiedTokenSpan g4_span(Gemma4UnifiedModality m, std::uint64_t start, std::uint32_t soft, std::uint32_t repl) {
  return Gemma4UnifiedTokenSpan{m, 0, start, soft, repl};
}

TEST(Gemma4UnifiedInputs, ImagesAndAudios) {
  const std::string p = "invalid Gemma4 unified runtime input ";
  using M = Gemma4UnifiedModality;
  // Makes a still-image item whose replacement count is the soft count plus two boundary tokens,
  // as the check demands. Value count, rows and soft count stay independent, so a row can break
  // one relation at a time.
  auto image = [](std::vector<Gemma4PatchPosition> rows, size_t values, std::uint32_t soft) {
    Gemma4UnifiedImageRuntimeInput im;
    im.span = g4_span(M::Image, 0, soft, soft + 2);
    im.pixel_values.assign(values, 0.0f);
    im.pixel_position_ids = std::move(rows);
    return im;
  };
  struct Case {
    const char* name;
    std::function<void(Gemma4UnifiedRuntimeInputs&)> fill;
    std::uint64_t prompt_len;
    std::string want;
  };
  // Each row fills an empty payload and names its own prompt length, because several of them test
  // the exact end of the span.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, 0, "ok"},
      {"span fits",
       [&](auto& r) {
         // A span of 10 + 258 ends at 268, exactly the prompt length, and passes. The rows and
         // values are enlarged to match 256 soft tokens; all rows hold the same position, so
         // repeated positions are accepted.
         r.images = {image({{0, 0}}, 3, 1)};
         r.images[0].span = g4_span(M::Image, 10, 256, 258);
         r.images[0].pixel_position_ids.assign(256, {0, 0});
         r.images[0].pixel_values.assign(256 * 3, 0.0f);
       },
       268, "ok"},
      {"span past end",
       [&](auto& r) {
         // The same span against a prompt one shorter. The item still has a single patch row for
         // 256 soft tokens, so this also shows that the span is checked before the rows.
         r.images = {image({{0, 0}}, 3, 1)};
         r.images[0].span = g4_span(M::Image, 10, 256, 258);
       },
       267, p + "images[0].span: replacement span [10..268) exceeds prompt length 267"},
      {"boundary tokens",
       [&](auto& r) {
         // 256 soft tokens need 258 replacement tokens, and 257 is one short.
         r.images = {image({{0, 0}}, 3, 1)};
         r.images[0].span = g4_span(M::Image, 10, 256, 257);
       },
       300,
       p + "images[0].span.replacement_token_count: expected soft_token_count + 2 boundary tokens (258), found 257"},
      {"modality",
       [&](auto& r) {
         r.images = {image({{0, 0}}, 3, 1)};
         r.images[0].span.modality = M::Audio;
       },
       300, p + "images[0].span.modality: expected Image, found Audio"},
      {"span end overflow",
       [&](auto& r) {
         // Adding the replacement length of 3 to the largest 64-bit start would wrap to 2 and seem
         // to fit the prompt, so the overflow has its own message.
         r.images = {image({{0, 0}}, 3, 1)};
         r.images[0].span.replacement_start = UINT64_MAX;
       },
       300, p + "images[0].span.replacement_start: span end overflow"},
      {"soft overflow",
       [&](auto& r) {
         // 0xFFFFFFFE + 2 is 2^32, which no longer fits in 32 bits. The prompt length is the
         // 64-bit maximum, so the prompt's end cannot be the reason for the failure.
         r.images = {image({{0, 0}}, 3, 1)};
         r.images[0].span = g4_span(M::Image, 0, 0xFFFFFFFEu, 0xFFFFFFFFu);
       },
       UINT64_MAX, p + "images[0].span.soft_token_count: span length overflow"},
      {"padding rows pass",
       [&](auto& r) {
         // Padding rows count towards the value division, 8 values over 4 rows, but not towards
         // the soft tokens: the two valid rows match the count of 2.
         r.images = {image({{0, 0}, {0, 1}, {-1, -1}, {-1, -1}}, 8, 2)};
       },
       300, "ok"},
      {"valid after padding",
       [&](auto& r) {
         // There are two valid rows for two soft tokens and the values divide evenly, so only the
         // order is wrong. The index names the valid row found after padding.
         r.images = {image({{0, 0}, {-1, -1}, {0, 1}}, 3, 2)};
       },
       300, p + "images[0].pixel_position_ids[2]: valid patch positions must be a prefix before [-1, -1] padding rows"},
      {"bad padding",
       [&](auto& r) {
         // Padding must have -1 in both coordinates; a row with only one negative value is neither
         // padding nor a position.
         r.images = {image({{-1, 0}}, 1, 1)};
       },
       300, p + "images[0].pixel_position_ids[0]: must be a non-negative patch position or [-1, -1] padding"},
      {"six values four rows",
       [&](auto& r) {
         // Six values over four rows leave a remainder of 2. The next row has fewer values than
         // rows, which fails in the same way instead of passing as zero values per row.
         r.images = {image({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, 6, 4)};
       },
       300, p + "images[0].pixel_values: length 6 must divide evenly by patch count 4"},
      {"three values four rows",
       [&](auto& r) {
         r.images = {image({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, 3, 4)};
       },
       300, p + "images[0].pixel_values: length 3 must divide evenly by patch count 4"},
      {"no rows", [&](auto& r) { r.images = {image({}, 3, 1)}; }, 300,
       p + "images[0].pixel_position_ids: must contain at least one patch position"},
      {"valid count",
       [&](auto& r) {
         // Two valid rows against one soft token; the two values divide evenly, so the count is
         // the only mismatch.
         r.images = {image({{0, 0}, {0, 1}}, 2, 1)};
       },
       300, p + "images[0].pixel_position_ids: contains 2 valid patch positions, but span expects 1 soft tokens"},
      {"audio zero frames",
       [&](auto& r) {
         // The frame count keeps its default, and the zero is reported before the empty feature
         // buffer.
         r.audios.resize(1);
         r.audios[0].span = g4_span(M::Audio, 0, 100, 102);
         r.audios[0].feature_count = 128;
       },
       300, p + "audios[0]: frame_count and feature_count must be greater than zero"},
      {"audio features",
       [&](auto& r) {
         // 100 frames of 128 features need 12800 values, and the buffer is one short.
         r.audios.resize(1);
         r.audios[0].span = g4_span(M::Audio, 0, 100, 102);
         r.audios[0].frame_count = 100, r.audios[0].feature_count = 128;
         r.audios[0].input_features.assign(12799, 0.0f);
       },
       300, p + "audios[0].input_features: length 12799 must equal frame_count * feature_count (12800)"},
      {"audio frames vs span",
       [&](auto& r) {
         // The buffer length and the boundary count (99 + 2 = 101) are both right, so only the
         // link between frames and soft tokens is broken: each frame stands for one soft token.
         r.audios.resize(1);
         r.audios[0].span = g4_span(M::Audio, 0, 99, 101);
         r.audios[0].frame_count = 100, r.audios[0].feature_count = 128;
         r.audios[0].input_features.assign(12800, 0.0f);
       },
       300, p + "audios[0].frame_count: must match span.soft_token_count 99; found 100"},
  };
  for (const Case& c : cases) {
    Gemma4UnifiedRuntimeInputs in;
    c.fill(in);
    EXPECT_EQ(check_text(in.validate_for_prompt_len(c.prompt_len)), c.want) << c.name;
  }
}

TEST(Gemma4UnifiedInputs, Videos) {
  const std::string p = "invalid Gemma4 unified runtime input ";
  using M = Gemma4UnifiedModality;
  // A valid two-frame clip. The span covers [10..22), and the ranges 11..14 and 17..20 hold three
  // soft tokens per frame inside it. Six position rows give three per frame, and 12 values give
  // two per row.
  auto video = [] {
    Gemma4UnifiedVideoRuntimeInput v;
    v.span = g4_span(M::Video, 10, 6, 12);  // [10..22)
    v.frame_count = 2;
    v.soft_token_ranges = {{11, 3}, {17, 3}};
    v.pixel_position_ids = {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}, {0, 2}};
    v.pixel_values.assign(12, 0.0f);
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(Gemma4UnifiedVideoRuntimeInput&)> edit;
    std::string want;
  };
  // Ranges are half-open, so start 22 is already outside the span, and start 20 with three tokens
  // ends at 23. After the swap the second range starts at 11, before the first one's end at 20.
  // The base clip replaces 12 tokens for 6 soft ones, which is accepted only because it has
  // ranges; once they are cleared, the image rule of 6 + 2 = 8 applies.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"swapped ranges", [](auto& v) { std::swap(v.soft_token_ranges[0], v.soft_token_ranges[1]); },
       p + "videos[0].soft_token_ranges[1].start: ranges must be non-overlapping and sorted"},
      {"range at span end", [](auto& v) { v.soft_token_ranges[1].start = 22; },
       p + "videos[0].soft_token_ranges[1].start: must be inside replacement span [10..22)"},
      {"range end past", [](auto& v) { v.soft_token_ranges[1].start = 20; },
       p + "videos[0].soft_token_ranges[1]: range end 23 exceeds replacement end 22"},
      {"zero frames", [](auto& v) { v.frame_count = 0; }, p + "videos[0].frame_count: must be greater than zero"},
      {"range count", [](auto& v) { v.frame_count = 3; },
       p + "videos[0].soft_token_ranges: expected one range per frame (3), found 2"},
      {"zero range", [](auto& v) { v.soft_token_ranges[0].soft_token_count = 0; },
       p + "videos[0].soft_token_ranges[0].soft_token_count: must be greater than zero"},
      {"range sum", [](auto& v) { v.soft_token_ranges[1].soft_token_count = 2; },
       p + "videos[0].soft_token_ranges: sum to 5 soft tokens, but span expects 6"},
      {"no ranges: image rule", [](auto& v) { v.soft_token_ranges.clear(); },
       p + "videos[0].span.replacement_token_count: expected soft_token_count + 2 boundary tokens (8), found 12"},
      {"rows not per frame",
       [](auto& v) {
         // Seven soft tokens with nine replacements satisfy the image rule, and 14 values over
         // seven rows divide evenly. That leaves seven rows over two frames as the only mismatch.
         v.span = g4_span(M::Video, 10, 7, 9);
         v.soft_token_ranges.clear();
         v.pixel_position_ids.push_back({1, 1});
         v.pixel_values.assign(14, 0.0f);
       },
       p + "videos[0].pixel_position_ids: patch count 7 must divide evenly by frame_count 2"},
      {"per-frame count",
       [](auto& v) {
         // These ranges add up to 6, stay in order and end at 13 and 21, inside the span, so the
         // earlier range checks pass. Only the even split of 6 patches over 2 frames, three each,
         // exposes them.
         v.soft_token_ranges = {{11, 2}, {17, 4}};
       },
       p + "videos[0].soft_token_ranges[0].soft_token_count: expected 3 soft tokens per frame (6 patches / 2 frames), "
           "found 2"},
  };
  for (const Case& c : cases) {
    Gemma4UnifiedRuntimeInputs in;
    in.videos.push_back(video());
    c.edit(in.videos[0]);
    // The prompt of 30 leaves room after the span's end at 22, so no row fails on the prompt
    // length.
    EXPECT_EQ(check_text(in.validate_for_prompt_len(30)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zo::core
