// The Gemma 4 media encoders against the float64 references of tools/test_pack: the standard
// tower (load, configuration checks, encoder over several grids, its refusals) and the unified
// patch and audio embedders, then the prompt splice (rows, media ranges, path choice).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/json.h"
#include "mlx_sys/ops.h"
#include "model/families/gemma4/gemma4_unified.h"
#include "model/families/gemma4/gemma4_vl_encoder.h"
#include "model/families/gemma4/gemma4_vl_weights.h"
#include "model/vision/vision_test_util.h"
#include "test_pack/reference_gemma4.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using core::Gemma4PatchPosition;

// The fixed seed makes the generator's sequence repeat from run to run, so a failing comparison
// can be reproduced. Values fall in the half-open range from lo up to hi, and a count of 0 gives
// an empty vector.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Widening a float to a double is exact, so the reference computes from the same input values as
// the encoder under test and the measured error comes from the arithmetic.
std::vector<double> as_doubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Positions run row by row with the column first in each pair: 3 columns by 2 rows give {0,0},
// {1,0}, {2,0}, {0,1}, {1,1}, {2,1}. The pixel blocks and the expected output rows follow this
// same order. A zero column or row count gives an empty list.
std::vector<std::array<std::int32_t, 2>> grid_positions(std::int32_t cols, std::int32_t rows) {
  std::vector<std::array<std::int32_t, 2>> out;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) out.push_back({c, r});
  }
  return out;
}

// Holds two loaded models next to their float64 counterparts. Each reference is read from the
// directory of its own pack, so both sides of a comparison start from the same stored weights.
struct GemmaPacks {
  testing::VisionPack standard, unified;
  tools::RefGemmaTower tower;
  tools::RefGemmaUnified embedders;
};

// The packs are loaded once for the suite and shared through a static pointer. Tests must treat
// them as read-only, since a change would leak into whichever test runs next; a test that needs
// another configuration edits its own copy, as PathChoice does.
class Gemma4VisionTest : public ::testing::Test {
 protected:
  // The packs must be written and loaded before the references, which read the files in the pack
  // directories. A failed ASSERT returns from this function at once, so after a tower failure the
  // unified reference stays default-constructed.
  static void SetUpTestSuite() {
    packs_ = new GemmaPacks;
    testing::load_vision_pack(tools::TestPackVision::Gemma4, packs_->standard);
    testing::load_vision_pack(tools::TestPackVision::Gemma4Unified, packs_->unified);
    auto tower = tools::load_reference_gemma4_tower(packs_->standard.dir.path());
    ASSERT_TRUE(tower.ok()) << tower.error();
    packs_->tower = std::move(tower).value();
    auto embedders = tools::load_reference_gemma4_unified(packs_->unified.dir.path());
    ASSERT_TRUE(embedders.ok()) << embedders.error();
    packs_->embedders = std::move(embedders).value();
  }
  // Clearing the pointer after the delete leaves no dangling address behind if the suite is set up
  // again in the same process.
  static void TearDownTestSuite() {
    delete packs_;
    packs_ = nullptr;
  }
  static GemmaPacks* packs_;
};
// A static data member that is not inline needs this one definition outside the class, or the test
// does not link.
GemmaPacks* Gemma4VisionTest::packs_ = nullptr;

// The two media paths must exclude each other per checkpoint: the standard pack yields a tower and
// no unified vision, the unified pack the reverse. Path selection depends on which pointer is set,
// so filling both would hide a wrong choice. The first check is an ASSERT because the tower is
// dereferenced right after it.
TEST_F(Gemma4VisionTest, LoadsTheTowerAndTheEmbedders) {
  const ModelWeights& s = *packs_->standard.weights;
  ASSERT_NE(gemma4_media(s).vl_vision, nullptr);
  EXPECT_EQ(gemma4_media(s).unified_vision, nullptr);
  const Gemma4VlVisionWeights& t = *gemma4_media(s).vl_vision;
  EXPECT_EQ(t.layers.size(), 2u);
  EXPECT_EQ(t.config.num_key_value_heads, 1u);
  EXPECT_EQ(t.config.text_hidden_size, packs_->standard.config.hidden_size);
  // Clip bounds are optional per projection and per side. Layer 0's q_proj has an input clip
  // without an output clip and layer 1's down_proj has an output clip, so a loader that treats the
  // two sides as one unit fails here.
  EXPECT_TRUE(t.layers[0].q_proj.input_clip.has_value());
  EXPECT_FALSE(t.layers[0].q_proj.output_clip.has_value());
  EXPECT_TRUE(t.layers[1].down_proj.output_clip.has_value());
  EXPECT_TRUE(t.std_bias && t.std_scale);
  const ModelWeights& u = *packs_->unified.weights;
  EXPECT_NE(gemma4_media(u).unified_vision, nullptr);
  EXPECT_TRUE(gemma4_media(u).unified_audio.has_value());
  EXPECT_EQ(gemma4_media(u).vl_vision, nullptr);
}

TEST_F(Gemma4VisionTest, StandardConfigChecks) {
  // The field list carries no surrounding braces, so a case can append rope_parameters or
  // rms_norm_eps to it before closing the object.
  const std::string vision =
      R"("head_dim":16,"num_attention_heads":2,"num_key_value_heads":1,"num_hidden_layers":1,"hidden_size":8,)"
      R"("intermediate_size":8,"patch_size":2,"pooling_kernel_size":1,"position_embedding_size":4)";
  struct Case {
    std::string config;
    std::string error;  // empty: accepted
  };
  // Several cases break more than one rule and so pin the order of the checks. The object holding
  // just head_dim 6 also lacks num_attention_heads, yet the divisibility error is expected, since
  // 6 leaves 2 when divided by 4. Zero kv heads must be refused before they serve as a divisor.
  // The number 1e400 is beyond the range of a double and gets the same error as a non-positive
  // value. With an empty text_config present, the top-level hidden_size of 8 is not used as a
  // fallback.
  const Case cases[] = {
      {R"({"hidden_size":8,"vision_config":{)" + vision + "}}",
       "vision_tower.* weights require model_type gemma4, gemma4_vl, or gemma4-vl (got None)"},
      {R"({"model_type":"qwen3","vision_config":{)" + vision + "}}",
       R"(vision_tower.* weights require model_type gemma4, gemma4_vl, or gemma4-vl (got Some("qwen3")))"},
      {R"({"model_type":"gemma4","hidden_size":8})", "Gemma 4 checkpoint has no vision_config"},
      {R"({"model_type":"gemma4","hidden_size":8,"vision_config":{"head_dim":6}})",
       "Gemma 4 vision head_dim must be positive and divisible by 4, got 6"},
      {R"({"model_type":"gemma4","hidden_size":8,"vision_config":{"head_dim":8,"num_attention_heads":2,)"
       R"("num_key_value_heads":0}})",
       "Gemma 4 vision heads 2 must divide evenly by kv heads 0"},
      {R"({"model_type":"gemma4","hidden_size":8,"vision_config":{"head_dim":8}})",
       "Gemma 4 vision config field num_attention_heads is missing or invalid"},
      {R"({"model_type":"gemma4-vl","hidden_size":8,"vision_config":{)" + vision +
           R"(,"rope_parameters":{"rope_theta":0}}})",
       "Gemma 4 vision rope_theta must be positive"},
      {R"({"model_type":"gemma4-vl","hidden_size":8,"vision_config":{)" + vision +
           R"(,"rope_parameters":{"rope_theta":1e400}}})",
       "Gemma 4 vision rope_theta must be positive"},
      {R"({"model_type":"gemma4-vl","hidden_size":8,"vision_config":{)" + vision + R"(,"rms_norm_eps":-1e400}})",
       "Gemma 4 vision rms_norm_eps must be positive"},
      {R"({"model_type":"gemma4_vl","hidden_size":8,"vision_config":{)" + vision +
           R"(,"rope_parameters":{"rope_theta":10000}}})",
       ""},
      {R"({"model_type":"gemma4","text_config":{},"hidden_size":8,"vision_config":{)" + vision + "}}",
       "Gemma 4 vision config field hidden_size is missing or invalid"},
  };
  for (const Case& c : cases) {
    auto parsed = base::json::parse(c.config);
    ASSERT_TRUE(parsed.ok()) << c.config;
    auto got = gemma4_vl_vision_config(*parsed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->rope_theta, 10000.0f);
      EXPECT_EQ(got->text_hidden_size, 8u);
    } else {
      // An input that is accepted by mistake turns into the text "ok", so the failure output shows
      // that directly instead of reading an error that does not exist.
      EXPECT_EQ(got.ok() ? std::string("ok") : got.error(), c.error) << c.config;
    }
  }
}

// Compares whole outputs by relative error, with the reference given the same pixels and
// positions. One soft token takes an 8 by 8 block of three channels, which is 192 floats, so the 3
// by 2 grid needs 1152. The output has one row per soft token in the text width.
TEST_F(Gemma4VisionTest, StandardEncoderMatchesReference) {
  const Gemma4VlVisionWeights& tower = *gemma4_media(*packs_->standard.weights).vl_vision;
  const std::uint64_t d = packs_->standard.config.hidden_size;
  struct Grid {
    std::int32_t cols, rows;
  };
  std::uint32_t seed = 1;
  // The 3 by 2 and 1 by 4 grids are not square, so swapped columns and rows show up as a large
  // error; the 1 by 1 grid covers a single token with nothing else to attend to. The seed advances
  // per grid, giving each its own pixels.
  for (const Grid g : {Grid{1, 1}, Grid{2, 2}, Grid{3, 2}, Grid{1, 4}}) {
    const auto pos = grid_positions(g.cols, g.rows);
    const std::vector<float> pixels = random_values(pos.size() * 8 * 8 * 3, seed++, 0.0f, 1.0f);
    std::vector<Gemma4PatchPosition> positions(pos.begin(), pos.end());
    auto got = embed_standard_pixels(tower, pixels, positions, pos.size(), d);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->shape(), (std::vector<int32_t>{static_cast<int32_t>(pos.size()), static_cast<int32_t>(d)}));
    const tools::RefMatrix want = tools::reference_gemma4_standard(packs_->tower, as_doubles(pixels), pos);
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*got), want.data), 2e-4) << g.cols << "x" << g.rows;
  }
  // A grid placed away from the origin uses other table rows and rotary angles.
  const std::vector<std::array<std::int32_t, 2>> shifted{{5, 7}, {6, 7}};
  // A soft position covers two base patches per axis, so soft row 7 reads base rows 14 and 15, the
  // last two of the 16-entry table, and columns 5 and 6 read base columns 10 to 13.
  const std::vector<float> pixels = random_values(2 * 192, 99, 0.0f, 1.0f);
  std::vector<Gemma4PatchPosition> positions(shifted.begin(), shifted.end());
  auto got = embed_standard_pixels(tower, pixels, positions, 2, d);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_LT(
      testing::vision_rel_error(testing::vision_doubles(*got),
                                tools::reference_gemma4_standard(packs_->tower, as_doubles(pixels), shifted).data),
      2e-4);
}

// Errors are compared as whole strings because they become part of the request's error text. A
// negative component is an error here, whereas the unified embedder takes it as the mark of a
// patch to drop.
TEST_F(Gemma4VisionTest, StandardEncoderRefusals) {
  const Gemma4VlVisionWeights& tower = *gemma4_media(*packs_->standard.weights).vl_vision;
  // One soft block of 192 values, so the cases that use it differ in their position alone.
  const std::vector<float> one(192, 0.5f);
  struct Case {
    std::vector<float> pixels;
    std::vector<Gemma4PatchPosition> positions;
    std::uint64_t s;
    std::string error;
  };
  // The last two cases sit on both sides of the table's edge: position 8 starts at base patch 16
  // and is refused, while position 7 ends at 7 * 2 + 1 = 15 and is accepted, shown by the empty
  // error.
  const Case cases[] = {
      {{}, {}, 0, "image contains no soft-token patches"},
      {std::vector<float>(100), {{0, 0}}, 1, "pixel value count 100 != 1 soft blocks * 192"},
      {one, {{-1, 2}}, 1, "soft position 0 is negative: [-1, 2]"},
      // The base patch of column 7 fits the 16-entry table; its second patch (15) too; column 8 does not.
      {one, {{8, 0}}, 1, "base patch position [16, 0] exceeds position table 16"},
      {one, {{0, 7}}, 1, ""},
  };
  for (const Case& c : cases) {
    auto got = embed_standard_pixels(tower, c.pixels, c.positions, c.s, 64);
    EXPECT_EQ(got.ok() ? std::string() : got.error(), c.error);
  }
}

TEST_F(Gemma4VisionTest, UnifiedPatchesMatchReference) {
  const Gemma4UnifiedVisionWeights& w = *gemma4_media(*packs_->unified.weights).unified_vision;
  const ModelConfig& config = packs_->unified.config;
  const float eps = config.rms_norm_eps;
  // Valid patches, a patch with only its second component ([-1, 3]) and a padding row.
  const std::vector<std::array<std::int32_t, 2>> pos{{0, 0}, {3, 1}, {-1, 3}, {15, 15}, {-1, -1}};
  // A unified patch is 48 floats here, and the two patches that will be dropped still need theirs:
  // 5 patches take 240 values. Leaving them out would shift the pixels of the patches behind them.
  const std::vector<float> pixels = random_values(pos.size() * 48, 7, -1.0f, 1.0f);
  std::vector<Gemma4PatchPosition> positions(pos.begin(), pos.end());
  // The count of 3 is the number of valid patches, not of patches passed in: {0,0}, {3,1} and
  // {15,15} remain, while [-1, 3] and [-1, -1] are dropped because both components must be
  // non-negative.
  auto got = embed_vision_patch_values(config.hidden_size, w, pixels, positions, 3, eps);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const tools::RefMatrix want =
      tools::reference_gemma4_unified_patches(packs_->embedders, as_doubles(pixels), pos, eps);
  // The reference has to drop the same two patches, otherwise the flat data of the two sides would
  // not line up row for row.
  ASSERT_EQ(want.rows, 3u);
  EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*got), want.data), 2e-4);

  auto mismatch = embed_vision_patch_values(config.hidden_size, w, pixels, positions, 4, eps);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "Gemma4 unified image/video soft-token count mismatch: span expects 4, processor tensors contain 3 valid "
            "patches");
  // Four valid positions agree with the span's 4, which leaves the pixel length as the one fault:
  // 10 values do not divide by 4 patches.
  const std::vector<Gemma4PatchPosition> four(4, Gemma4PatchPosition{0, 0});
  auto ten = embed_vision_patch_values(config.hidden_size, w, std::vector<float>(10), four, 4, eps);
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().message(), "Gemma4 unified image/video pixel_values length must divide by patch count");
  // Zero patches get their own error; the patch count is also the divisor that yields the values
  // per patch, so it must be known to be non-zero first.
  auto none = embed_vision_patch_values(config.hidden_size, w, {}, {}, 0, eps);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Gemma4 unified image/video input has no patches");

  // Grid coordinates of a request index the position table: one past its last row, in either
  // component, also beside a masked one, fails the item instead of reading outside the table.
  const auto table_rows = static_cast<std::int32_t>(w.pos_embedding.shape()[0]);
  // Each entry pairs the position to plant with the component the message must name. The third
  // entry shows that a negative first component does not exempt the second from the range check,
  // and the last uses the largest 32-bit integer.
  const std::vector<std::pair<Gemma4PatchPosition, std::int32_t>> outside = {
      {{table_rows, 0}, table_rows},
      {{0, table_rows + 7}, table_rows + 7},
      {{-1, table_rows}, table_rows},
      {{2147483647, 0}, 2147483647},
  };
  for (const auto& [at, shown] : outside) {
    std::vector<Gemma4PatchPosition> bad = positions;
    bad[1] = at;
    // The expected count of 2 is right for the masked entry alone; the other entries still have 3
    // valid patches. The position error is nevertheless the one reported, so the range check must
    // come before the soft-token count check.
    auto far = embed_vision_patch_values(config.hidden_size, w, pixels, bad, 2, eps);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().message(), "Gemma4 unified image/video patch position " + std::to_string(shown) +
                                         " exceeds position table size " + std::to_string(table_rows));
  }
  std::vector<Gemma4PatchPosition> last = positions;
  // The highest row index is accepted in both components at once, which fixes the limit at exactly
  // the table's row count.
  last[1] = {table_rows - 1, table_rows - 1};
  EXPECT_TRUE(embed_vision_patch_values(config.hidden_size, w, pixels, last, 3, eps).ok());
}

TEST_F(Gemma4VisionTest, UnifiedAudioMatchesReference) {
  const ModelConfig& config = packs_->unified.config;
  const QuantizedWeight& projection = *gemma4_media(*packs_->unified.weights).unified_audio;
  // Each frame becomes one soft token, so the span count equals the frame count, and the features
  // are a flat frame-by-frame array of 5 * 16 = 80 values.
  core::Gemma4UnifiedAudioRuntimeInput audio;
  audio.frame_count = 5;
  audio.feature_count = 16;
  audio.span.soft_token_count = 5;
  audio.input_features = random_values(5 * 16, 3, -0.5f, 0.5f);
  auto got = embed_audio_features(config.hidden_size, projection, audio, config.rms_norm_eps);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const tools::RefMatrix want =
      tools::reference_gemma4_unified_audio(packs_->embedders, as_doubles(audio.input_features), config.rms_norm_eps);
  // The frames pass through bfloat16.
  EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*got), want.data), 2e-2);

  struct Case {
    std::uint32_t frames, features, span;
    std::size_t values;
    std::string error;
  };
  // Each case passes the checks before the one it targets. Zero frames come with a matching span
  // of 0 and no values, 239 values miss 3 * 80 = 240 by one, and the last case has the right
  // length but a span of 4 for 3 frames.
  const Case cases[] = {
      {0, 16, 0, 0, "Gemma4 unified audio input frame_count and feature_count must be greater than zero"},
      {3, 80, 3, 239, "Gemma4 unified audio feature length mismatch: got 239, expected 240"},
      {3, 80, 4, 240, "Gemma4 unified audio soft-token count mismatch: span expects 4, features contain 3 frames"},
  };
  for (const Case& c : cases) {
    core::Gemma4UnifiedAudioRuntimeInput bad;
    bad.frame_count = c.frames;
    bad.feature_count = c.features;
    bad.span.soft_token_count = c.span;
    bad.input_features.assign(c.values, 0.1f);
    auto r = embed_audio_features(config.hidden_size, projection, bad, config.rms_norm_eps);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Rows [first, first + n) of a [1, L, D] array.
std::vector<double> prompt_rows(const MlxArray& e, int32_t first, int32_t n) {
  const int32_t d = e.shape()[2];
  // The stop indices are exclusive, so first 2 and n 2 read prompt rows 2 and 3. The caller must
  // keep first + n within the prompt length.
  return testing::vision_doubles(ops::slice(e, {0, first, 0}, {1, first + n, d}, {1, 1, 1}));
}

TEST_F(Gemma4VisionTest, SpliceWritesFeaturesAndRanges) {
  const ModelConfig& config = packs_->unified.config;
  const ModelWeights& weights = *packs_->unified.weights;
  const std::uint64_t d = config.hidden_size;
  // [text, BOI, 2 image tokens, EOI, text, BOA, 3 audio tokens, EOA, text]
  std::vector<std::uint32_t> tokens{65, 1029, 1031, 1031, 1030, 66, 1037, 1036, 1036, 1036, 1038, 67};
  core::Gemma4UnifiedRuntimeInputs inputs;
  core::Gemma4UnifiedImageRuntimeInput image;
  // The replacement starts at token 1, the opening marker, and the features go in one position
  // later: two rows land on positions 2 and 3, and the markers at 1 and 4 keep their token
  // embeddings.
  image.span = {core::Gemma4UnifiedModality::Image, 1, 1, 2, 4};
  image.pixel_values = random_values(2 * 48, 11, 0.0f, 1.0f);
  image.pixel_position_ids = {{0, 0}, {1, 0}};
  inputs.images.push_back(image);
  core::Gemma4UnifiedAudioRuntimeInput audio;
  // The replacement starts at the opening audio marker at index 6, so the three frame rows land on
  // positions 7, 8 and 9.
  audio.span = {core::Gemma4UnifiedModality::Audio, 3, 6, 3, 5};
  audio.frame_count = 3;
  audio.feature_count = 16;
  audio.input_features = random_values(3 * 16, 12, -0.5f, 0.5f);
  inputs.audios.push_back(audio);
  auto built = gemma4_prompt_embeddings(config, weights, tokens, inputs);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->embeddings.dtype(), mlx_sys::MlxDtype::Bfloat16);
  EXPECT_EQ(built->media_ranges, (Gemma4MediaRanges{{2, 3}}));  // audio spans add no range
  // Embedding the image on its own gives the rows the splice should have copied. The tolerance is
  // wider than in the encoder tests because the prompt embeddings are stored as bfloat16.
  auto image_rows = embed_vision_patch_values(d, *gemma4_media(weights).unified_vision, image.pixel_values,
                                              image.pixel_position_ids, 2, config.rms_norm_eps);
  ASSERT_TRUE(image_rows.ok());
  EXPECT_LT(testing::vision_rel_error(prompt_rows(built->embeddings, 2, 2), testing::vision_doubles(*image_rows)),
            1e-2);
  auto audio_rows = embed_audio_features(d, *gemma4_media(weights).unified_audio, audio, config.rms_norm_eps);
  ASSERT_TRUE(audio_rows.ok());
  EXPECT_LT(testing::vision_rel_error(prompt_rows(built->embeddings, 7, 3), testing::vision_doubles(*audio_rows)),
            1e-2);
  // Text rows keep the token embeddings.
  const std::vector<std::uint32_t> text{65};
  auto plain = gemma4_prompt_embeddings(config, weights, text, core::Gemma4UnifiedRuntimeInputs{});
  ASSERT_TRUE(plain.ok());
  // Exact equality is intended: both prompts begin with token 65, so any difference would mean the
  // splice had touched a row outside its spans. The plain request also shows that a prompt without
  // media is accepted.
  EXPECT_EQ(prompt_rows(built->embeddings, 0, 1), prompt_rows(plain->embeddings, 0, 1));

  // A span running past the prompt keeps its leading rows but still records its whole range.
  core::Gemma4UnifiedRuntimeInputs late;
  // With 12 tokens the start becomes 9, so the two image rows belong to positions 10 and 11, which
  // is also the inclusive range checked below.
  image.span.replacement_start = tokens.size() - 3;
  image.span.soft_token_count = 2;
  late.images.push_back(image);
  auto cut = gemma4_prompt_embeddings(config, weights, tokens, late);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->media_ranges, (Gemma4MediaRanges{{tokens.size() - 2, tokens.size() - 1}}));
}

TEST_F(Gemma4VisionTest, VideoRangesAndOverwrite) {
  const std::uint64_t d = 4;
  const MlxArray base = ops::zeros({1, 10, 4}, mlx_sys::MlxDtype::Float32);
  std::vector<float> rows(5 * 4);
  // Integer division gives each row of four one constant value, its row number plus one, so the
  // value found at a position tells which feature row was written there.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i / 4 + 1);
  const MlxArray features = MlxArray::from_f32_slice(rows);
  const MlxArray feat = ops::reshape(features, {5, 4});
  core::Gemma4UnifiedVideoRuntimeInput video;
  video.frame_count = 3;
  // A range's start is the first soft position itself, unlike a span's replacement_start, which
  // points one token before it. Rows 1 and 2 go to positions 1 and 2, the empty range consumes
  // nothing, and rows 3 to 5 continue at positions 6 to 8. The counts must add up to the 5 feature
  // rows.
  video.soft_token_ranges = {{1, 2}, {4, 0}, {6, 3}};
  auto out = overwrite_video_spans(base, feat, video, d);
  ASSERT_TRUE(out.ok());
  std::vector<double> got = testing::vision_doubles(*out), firsts;
  for (std::size_t p = 0; p < 10; ++p) firsts.push_back(got[p * 4]);
  EXPECT_EQ(firsts, (std::vector<double>{0, 1, 2, 0, 0, 0, 3, 4, 5, 0}));
  video.soft_token_ranges = {{1, 2}, {6, 2}};
  auto mismatch = overwrite_video_spans(base, feat, video, d);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "Gemma4 unified video soft-token range mismatch: ranges expect 4, embeddings contain 5");
  // Two counts of 4294967295 add up to 8589934590, which needs more than 32 bits. The request must
  // be refused on that total, before a slice of such a length is attempted.
  video.soft_token_ranges = {{1, UINT32_MAX}, {6, UINT32_MAX}};
  // A 32-bit sum overflow cannot happen in 64 bits: the mismatch names the whole sum.
  auto big = overwrite_video_spans(base, feat, video, d);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, Gemma4UnifiedError::Kind::VideoRangeMismatch);
  // overwrite_span: a zero-count span writes nothing; a span past the end keeps its leading rows.
  EXPECT_EQ(testing::vision_doubles(overwrite_span(base, feat, 3, 0, d)), testing::vision_doubles(base));
  // Writing begins at position 8, one after the start of 7, so two of the five rows fit into the
  // ten positions and the other three are dropped.
  std::vector<double> tail = testing::vision_doubles(overwrite_span(base, feat, 7, 5, d));
  EXPECT_EQ(tail[8 * 4], 1.0);
  EXPECT_EQ(tail[9 * 4], 2.0);
}

// The standard tower's video: every frame is encoded alone (its patches attend only to each
// other) and its rows land range by range; the frame geometry is checked first, in order.
TEST_F(Gemma4VisionTest, StandardVideoEncodesEachFrameAlone) {
  const ModelConfig& config = packs_->standard.config;
  const ModelWeights& weights = *packs_->standard.weights;
  // [text, BOI, 2 soft, EOI, text, BOI, 2 soft, EOI, text, text]
  const std::vector<std::uint32_t> tokens{65, 1029, 1031, 1031, 1030, 66, 1029, 1031, 1031, 1030, 67, 68};
  const std::vector<std::array<std::int32_t, 2>> frame_pos{{0, 0}, {1, 0}};
  core::Gemma4UnifiedVideoRuntimeInput video;
  video.span = {core::Gemma4UnifiedModality::Video, 1, 1, 4, 9};
  video.frame_count = 2;
  // Each range starts at a frame's first soft token. Together they cover positions 2, 3, 7 and 8,
  // and the markers and text between the frames stay outside the media ranges.
  video.soft_token_ranges = {{2, 2}, {7, 2}};
  // Positions restart for each frame. The patches are shared out evenly, 4 over 2 frames, so the
  // order in this list is what assigns a patch to its frame.
  video.pixel_position_ids = {{0, 0}, {1, 0}, {0, 0}, {1, 0}};
  video.pixel_values = random_values(4 * 192, 41, 0.0f, 1.0f);
  core::Gemma4UnifiedRuntimeInputs inputs;
  inputs.videos.push_back(video);
  auto built = gemma4_prompt_embeddings(config, weights, tokens, inputs);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->media_ranges, (Gemma4MediaRanges{{2, 3}, {7, 8}}));
  for (std::size_t f = 0; f < 2; ++f) {
    // A frame holds 2 soft blocks of 192 floats, so frame 0 is values 0 to 383 and frame 1 is
    // values 384 to 767.
    const std::vector<float> frame(video.pixel_values.begin() + f * 384, video.pixel_values.begin() + (f + 1) * 384);
    const tools::RefMatrix want = tools::reference_gemma4_standard(packs_->tower, as_doubles(frame), frame_pos);
    // The rows pass through the bfloat16 prompt embeddings.
    EXPECT_LT(testing::vision_rel_error(prompt_rows(built->embeddings, f == 0 ? 2 : 7, 2), want.data), 1e-2) << f;
  }
  // Both frames as one picture of four soft tokens attend across frames: other rows.
  const std::vector<std::array<std::int32_t, 2>> joint_pos{{0, 0}, {1, 0}, {0, 0}, {1, 0}};
  const tools::RefMatrix joint =
      tools::reference_gemma4_standard(packs_->tower, as_doubles(video.pixel_values), joint_pos);
  // The joint picture gives four rows, and the first half of its data is the two rows that belong
  // to frame 0.
  const std::vector<double> first(joint.data.begin(), joint.data.begin() + joint.data.size() / 2);
  // This lower bound gives the comparison above its meaning: the joint encoding must differ by
  // more than 5e-2, five times the tolerance allowed there, so a version that let frames attend to
  // each other could not pass both.
  EXPECT_GT(testing::vision_rel_error(prompt_rows(built->embeddings, 2, 2), first), 5e-2);

  const std::string g = "standard Gemma 4 image geometry invalid: ";
  struct Case {
    const char* what;
    std::function<void(core::Gemma4UnifiedVideoRuntimeInput&)> edit;
    std::string error;
  };
  // The edits show which check answers first. Clearing the positions leaves 768 pixel values and
  // ranges for 4 tokens behind, yet the missing soft tokens are reported. Raising the second range
  // to 3 makes the ranges expect 2 + 3 = 5 although the span still says 4, so ranges take
  // precedence; without ranges the span's own count is used.
  const std::vector<Case> cases = {
      {"no frames", [](auto& v) { v.frame_count = 0; }, g + "video frame_count must be greater than zero"},
      {"three frames", [](auto& v) { v.frame_count = 3; }, g + "video patch count 4 does not divide by 3 frames"},
      {"no positions",
       [](auto& v) {
         v.pixel_position_ids.clear();
         v.frame_count = 1;
       },
       g + "video contains no visual soft tokens"},
      {"a pixel short", [](auto& v) { v.pixel_values.pop_back(); }, g + "video pixel value count 767 != expected 768"},
      {"ranges of 3", [](auto& v) { v.soft_token_ranges[1].soft_token_count = 3; },
       g + "video prompt expects 5 soft tokens but processor supplied 4"},
      {"span without ranges", [](auto& v) { v.soft_token_ranges.clear(), v.span.soft_token_count = 3; },
       g + "video prompt expects 3 soft tokens but processor supplied 4"},
  };
  for (const Case& c : cases) {
    core::Gemma4UnifiedRuntimeInputs bad;
    // Every case edits a fresh copy of the good video, so one case's change cannot carry over into
    // the next.
    bad.videos.push_back(video);
    c.edit(bad.videos[0]);
    auto r = gemma4_prompt_embeddings(config, weights, tokens, bad);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(Gemma4VisionTest, PathChoice) {
  const std::vector<std::uint32_t> tokens{65, 1037, 1036, 1038};
  core::Gemma4UnifiedRuntimeInputs audio_only;
  core::Gemma4UnifiedAudioRuntimeInput audio;
  audio.span = {core::Gemma4UnifiedModality::Audio, 1, 1, 1, 3};
  audio.frame_count = 1;
  audio.feature_count = 16;
  // The clip is consistent in itself, one frame of 16 values for a span of 1, so the refusal below
  // comes from the chosen path and not from the input checks.
  audio.input_features.assign(16, 0.25f);
  audio_only.audios.push_back(audio);
  // With the standard tower, audio is refused whatever else is loaded.
  auto standard = gemma4_prompt_embeddings(packs_->standard.config, *packs_->standard.weights, tokens, audio_only);
  ASSERT_FALSE(standard.ok());
  EXPECT_EQ(standard.error(), "standard Gemma 4 Conformer audio is not supported");
  // The standard tower's image geometry: the span must match the processor's positions.
  core::Gemma4UnifiedRuntimeInputs image_only;
  core::Gemma4UnifiedImageRuntimeInput image;
  image.span = {core::Gemma4UnifiedModality::Image, 1, 1, 2, 4};
  // These 192 values are exactly one standard soft block and match the single position, which
  // leaves the span's count of 2 as the mismatch.
  image.pixel_values.assign(192, 0.5f);
  image.pixel_position_ids = {{0, 0}};
  image_only.images.push_back(image);
  const std::vector<std::uint32_t> image_tokens{65, 1029, 1031, 1031, 1030};
  auto geometry =
      gemma4_prompt_embeddings(packs_->standard.config, *packs_->standard.weights, image_tokens, image_only);
  ASSERT_FALSE(geometry.ok());
  EXPECT_EQ(geometry.error(),
            "standard Gemma 4 image geometry invalid: image span expects 2 soft tokens but processor supplied 1");
  // The unified model of another family takes the unified path and its errors as they are.
  image_only.images[0].pixel_values.assign(48, 0.5f);
  auto unified = gemma4_prompt_embeddings(packs_->unified.config, *packs_->unified.weights, image_tokens, image_only);
  ASSERT_FALSE(unified.ok());
  EXPECT_EQ(unified.error(),
            "Gemma4 unified image/video soft-token count mismatch: span expects 2, processor tensors contain 1 valid "
            "patches");
  // Family gemma4_vl without the standard tower maps the unified errors.
  ModelConfig vl = packs_->unified.config;
  // The family is changed on a copy of the configuration. The weights and the input are the same
  // as in the call before, so the added prefix in the error depends on the family name alone.
  vl.model_family = "gemma4_vl";
  auto mapped = gemma4_prompt_embeddings(vl, *packs_->unified.weights, image_tokens, image_only);
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error(),
            "standard Gemma 4 embed failed: Gemma4 unified image/video soft-token count mismatch: span expects 2, "
            "processor tensors contain 1 valid patches");
  // These weights hold a token embedding and no media parts, so the requests fail for want of
  // media weights rather than of an embedding table. The same weights produce a different message
  // for each family.
  ModelWeights bare;
  bare.embedding = packs_->unified.weights->embedding;
  auto missing = gemma4_prompt_embeddings(vl, bare, image_tokens, image_only);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "standard Gemma 4 requires vision tower weights for image/video input");
  auto unified_missing = gemma4_prompt_embeddings(packs_->unified.config, bare, image_tokens, image_only);
  ASSERT_FALSE(unified_missing.ok());
  EXPECT_EQ(unified_missing.error(), "Gemma4 unified image input requires vision weights");
}

}  // namespace
}  // namespace zo::model
