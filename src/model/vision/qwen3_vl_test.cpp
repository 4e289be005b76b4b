// The Qwen3-VL visual path against the float64 reference of tools/test_pack: tower loading, the
// encoder over several grids, the multi-axis rotary positions and tables, the splice, and a
// whole visual prefill followed by a decode step.
#include <gtest/gtest.h>

#include <random>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/verify_window.h"
#include "model/layers/embedding.h"
#include "model/runner/load_weights.h"
#include "model/vision/mrope.h"
#include "model/vision/qwen3_vl_encoder.h"
#include "model/vision/qwen3_vl_weights.h"
#include "model/vision/vision_test_util.h"
#include "model/vision/vision_upload.h"
#include "model/vision/visual_splice.h"
#include "test_pack/reference_vision.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

MlxArray f32(const std::vector<float>& v, const std::vector<int32_t>& shape) { return upload_f32(v, shape); }

// The Qwen3-VL pack with its reference tower.
struct VisionPack : testing::VisionPack {
  tools::RefQwenVisionTower tower;
};

// One pack is shared by the whole suite because loading it is the costly part. An ASSERT in the
// suite setup only leaves that function, so each test of this fixture first asserts that pack_ and
// its weights exist before it dereferences them.
class Qwen3VlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_ = new VisionPack;
    testing::load_vision_pack(tools::TestPackVision::Qwen3Vl, *pack_);
    // The reference tower is read from the pack's own directory, so load_vision_pack has to run
    // first. Both implementations then work from the same files.
    auto tower = tools::load_reference_qwen3_vl_tower(pack_->dir.path());
    ASSERT_TRUE(tower.ok()) << tower.error();
    pack_->tower = std::move(tower).value();
  }
  static void TearDownTestSuite() {
    delete pack_;
    // Cleared so that a later use fails the pack_ assertion instead of reading freed memory.
    pack_ = nullptr;
  }
  static VisionPack* pack_;
};
VisionPack* Qwen3VlTest::pack_ = nullptr;

// The fixed seed repeats the same values on each run with one standard library. The engine's
// sequence is set by the C++ standard, but the distribution's mapping to [-1, 1) is not, so no
// expected value may be written out as a literal from it.
std::vector<float> random_patches(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST_F(Qwen3VlTest, LoaderTakesTheTowerAndItsSections) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const auto& tower = family_weights_as<Qwen3VlModelWeights>(*pack_->weights).vision;
  ASSERT_TRUE(tower);
  EXPECT_EQ(tower->config.depth, 2u);
  EXPECT_EQ(tower->config.out_hidden_size, pack_->options.hidden);
  EXPECT_EQ(tower->config.deepstack_visual_indexes, std::vector<std::uint64_t>{0});
  // 32 is the hidden width and 96 the length of a flattened patch, channels * frames * patch *
  // patch. The encoder tests below build their patch rows with this 96.
  EXPECT_EQ(tower->patch_embed.weight.shape(), (std::vector<int32_t>{32, 96}));
  EXPECT_EQ(tower->blocks.size(), 2u);
  ASSERT_EQ(tower->deepstack_mergers.size(), 1u);
  // The two mergers differ in this flag, so a single encoder run over this pack goes through both
  // branches of merger_forward.
  EXPECT_TRUE(tower->deepstack_mergers[0].postshuffle_norm);
  EXPECT_FALSE(tower->merger.postshuffle_norm);
  EXPECT_EQ(tower->mrope_section, tools::test_pack_mrope_section(pack_->options.head_dim));
}

// The encoder against the reference: a non-square image, the smallest and largest image the
// pack's pixel bounds allow, and a two-frame clip.
TEST_F(Qwen3VlTest, EncoderMatchesReferenceOverGrids) {
  ASSERT_TRUE(pack_ && pack_->weights);
  // With merge 2, {1, 2, 8} is a single row of four blocks, and {2, 4, 4} is the one grid that
  // reaches the per-frame attention loop. The non-square grids would show rows and columns being
  // swapped, which a square one can hide in its shapes.
  const Qwen3VlGrid grids[] = {{1, 4, 6}, {1, 4, 4}, {1, 16, 16}, {2, 4, 4}, {1, 2, 8}};
  for (const Qwen3VlGrid g : grids) {
    SCOPED_TRACE(std::to_string(g.t) + "x" + std::to_string(g.h) + "x" + std::to_string(g.w));
    const std::size_t n = static_cast<std::size_t>(g.t) * g.h * g.w;
    // The seed mixes the grid sizes and comes out different for each of the five grids, for
    // example 131 for 1x4x6 and 130 for 2x4x4.
    const std::vector<float> patches = random_patches(n * 96, g.h * 31 + g.w + g.t);
    auto enc = vision_encoder_forward(*family_weights_as<Qwen3VlModelWeights>(*pack_->weights).vision,
                                      f32(patches, {static_cast<int32_t>(n), 96}), g);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    // The reference gets the very same float values widened to double, which is exact, so the
    // measured error comes from the computation and not from the input.
    const tools::RefQwenVisionOut ref = tools::reference_qwen3_vl_encode(
        pack_->tower, std::vector<double>(patches.begin(), patches.end()), g.t, g.h, g.w);
    // Each 2x2 block becomes one token, so 24 patches give 6; 64 is the merger's output width.
    EXPECT_EQ(enc->soft_tokens.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(n / 4), 64}));
    // float32 against float64: about 2e-7; a tanh GELU in place of the exact one shows as 1e-4.
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(enc->soft_tokens), ref.tokens.data), 5e-6);
    // Both sizes are asserted before element 0 is read, since EXPECT would carry on and index an
    // empty vector.
    ASSERT_EQ(enc->deepstack.size(), 1u);
    ASSERT_EQ(ref.deepstack.size(), 1u);
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(enc->deepstack[0]), ref.deepstack[0].data), 5e-6);
  }
}

TEST_F(Qwen3VlTest, EncoderRefusesBadGeometry) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const Qwen3VlVisionWeights& tower = *family_weights_as<Qwen3VlModelWeights>(*pack_->weights).vision;
  struct Case {
    Qwen3VlGrid grid;
    std::vector<int32_t> shape;
    std::string message;
  };
  // Each case breaks one rule and keeps the others. The [16, 96] tensor would fit 1x4x4, so only
  // the zero frame count is at fault; 12 rows agree with 1x3x4, leaving divisibility; 95 is one
  // short in width; and 1536 is the right number of values, 16 * 96, but in one dimension.
  const Case cases[] = {
      {{0, 4, 4}, {16, 96}, "qwen visual geometry invalid: grid_t, grid_h, and grid_w must be > 0"},
      {{1, 3, 4}, {12, 96}, "qwen visual geometry invalid: grid 3x4 is not divisible by merge 2"},
      {{1, 4, 4}, {16, 95}, "qwen visual geometry invalid: patch tensor [16, 95], expected [16, 96]"},
      {{1, 4, 4}, {1536}, "qwen visual geometry invalid: patch tensor [1536], expected [16, 96]"},
  };
  for (const Case& c : cases) {
    std::size_t count = 1;
    // The buffer must hold as many values as the shape names, even for the shapes meant to be
    // refused, so that the encoder and not the upload is what gets tested.
    for (int32_t d : c.shape) count *= static_cast<std::size_t>(d);
    auto enc = vision_encoder_forward(tower, f32(std::vector<float>(count, 0.0f), c.shape), c.grid);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().message(), c.message);
  }
}

// Describes an image whose placeholders start at token index at, leaving the patch data unset.
// That is enough for the position tests; the prefill tests fill in num_patches, patch_dim and
// patches themselves.
core::Qwen3VlImageRuntimeInput image_record(std::uint64_t at, std::uint32_t h_px, std::uint32_t w_px,
                                            std::uint32_t patch, std::uint32_t grid_t = 1) {
  core::Qwen3VlImageRuntimeInput r;
  r.placeholder_index = at;
  r.height = h_px;
  r.width = w_px;
  r.patch_size = patch;
  r.spatial_merge_size = 2;
  r.grid_t = grid_t;
  // Merge 2 is built into the divisions: 64x96 pixels with patch 16 give 4/2 * 6/2 = 6 tokens per
  // temporal group. The arithmetic is 32-bit and wraps for very large grids.
  r.soft_token_count = grid_t * (h_px / patch / 2) * (w_px / patch / 2);
  return r;
}

TEST(Qwen3VlMrope, PositionsOfAnImageBetweenText) {
  // 4 text tokens, an image of 1 x 4 x 6 patches (16-pixel patches, merge 2: 2 x 3 soft
  // tokens), 3 text tokens.
  const core::Qwen3VlImageRuntimeInput images[] = {image_record(4, 64, 96, 16)};
  // 13 is 4 text + 6 image + 3 text tokens. The image starts at position 4 and is 1, 2 and 3 wide
  // on its axes, so the following text resumes at 4 + max(1, 2, 3) = 7 and not at 10.
  auto t = qwen_mrope_position_axes(13, images);
  ASSERT_TRUE(t.ok()) << t.error();
  const std::vector<MropeTriple> want = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {4, 4, 5}, {4, 4, 6},
                                         {4, 5, 4}, {4, 5, 5}, {4, 5, 6}, {7, 7, 7}, {8, 8, 8}, {9, 9, 9}};
  EXPECT_EQ(*t, want);
  // The delta is the next free position minus the prompt length: the largest component is 9, so 10
  // - 13 = -3. Added to a cache length, it gives the position of the next decoded token.
  EXPECT_EQ(mrope_position_delta(*t, 13), -3);
  // No media: ordinary positions and delta 0.
  auto plain = qwen_mrope_position_axes(3, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (std::vector<MropeTriple>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}));
  EXPECT_EQ(mrope_position_delta(*plain, 3), 0);
  // A clip of three temporal groups advances by 3 and its tokens count t up.
  const core::Qwen3VlImageRuntimeInput clip[] = {image_record(1, 64, 64, 16, 3)};
  // 64x64 pixels with patch 16 are 2x2 tokens per temporal group, so three groups fill indices 1
  // to 12, between one text token on each side.
  auto v = qwen_mrope_position_axes(1 + 12 + 1, clip);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)[1], (MropeTriple{1, 1, 1}));
  // Index 5 opens the second group: t has moved to 2, while h and w start again at 1. Index 12 is
  // the last token of the third group, in its bottom right corner.
  EXPECT_EQ((*v)[5], (MropeTriple{2, 1, 1}));
  EXPECT_EQ((*v)[12], (MropeTriple{3, 2, 2}));
  // Here the time axis is the longest, so text resumes at 1 + max(3, 2, 2) = 4.
  EXPECT_EQ((*v)[13], (MropeTriple{4, 4, 4}));
}

TEST(Qwen3VlMrope, PositionAndTableErrors) {
  const core::Qwen3VlImageRuntimeInput same[] = {image_record(2, 32, 32, 16), image_record(2, 32, 32, 16)};
  // Each 32x32 image is one token, so both claim index 2 and the second starts before the first
  // has ended.
  EXPECT_EQ(qwen_mrope_position_axes(10, same).error(), "visual token ranges overlap or are out of order");
  core::Qwen3VlImageRuntimeInput wrong = image_record(0, 64, 96, 16);
  // image_record had computed 6 from the 2x3 merged grid; 5 contradicts it.
  wrong.soft_token_count = 5;
  const core::Qwen3VlImageRuntimeInput one[] = {wrong};
  EXPECT_EQ(qwen_mrope_position_axes(10, one).error(), "soft_token_count 5 != merged grid 1x2x3 (6)");
  // Layouts that give more positions than the prompt holds name the full count, without a
  // triple being made for every position past the prompt.
  struct Oversized {
    std::uint64_t prompt_len;
    core::Qwen3VlImageRuntimeInput image;
    std::string want;
  };
  // The expected totals count tokens: 6 image tokens alone; 10^12 leading text positions plus 6;
  // and 2 + 65536 * 65535 = 4294901762. In the last one, 32 pixels make one merged cell, so the
  // declared count still just fits in 32 bits and the length check is what refuses it.
  const Oversized oversized[] = {
      {3, image_record(0, 64, 96, 16), "MRoPE positions 6 != prompt length 3"},
      {10, image_record(1000000000000ull, 64, 96, 16), "MRoPE positions 1000000000006 != prompt length 10"},
      {10, image_record(2, 65536u * 32, 65535u * 32, 16), "MRoPE positions 4294901762 != prompt length 10"},
  };
  for (const Oversized& o : oversized) {
    const core::Qwen3VlImageRuntimeInput items[] = {o.image};
    EXPECT_EQ(qwen_mrope_position_axes(o.prompt_len, items).error(), o.want);
  }
  // A merged grid past 32 bits (here exactly 2^64 tokens) is shown as the 32-bit maximum and never
  // matches, rather than wrapping to a count that does.
  core::Qwen3VlImageRuntimeInput huge = image_record(0, 1u << 25, 1u << 25, 1, 65536);
  // Halving 2^25 by the merge gives 2^24 a side, and 2^16 * 2^24 * 2^24 = 2^64. Zero is exactly
  // what that product wraps to, so the declared count would agree with a wrapped one.
  huge.soft_token_count = 0;
  const core::Qwen3VlImageRuntimeInput huge_one[] = {huge};
  EXPECT_EQ(qwen_mrope_position_axes(10, huge_one).error(),
            "soft_token_count 0 != merged grid 65536x16777216x16777216 (4294967295)");
  const std::vector<MropeTriple> triples(4, MropeTriple{1, 1, 1});
  // Sections count frequencies, of which there are rotary_dim / 2: 11 + 11 + 10 = 32 covers 64,
  // while 128 would need 64 of them.
  EXPECT_TRUE(build_interleaved_mrope(triples, 64, {11, 11, 10}, 10000.0f).ok());
  EXPECT_EQ(build_interleaved_mrope(triples, 128, {11, 11, 10}, 10000.0f).error(),
            "MRoPE sections [11, 11, 10] do not cover rotary_dim 128");
  // A section kept at the 32-bit maximum (an oversized configuration entry) covers no rotary width.
  EXPECT_EQ(build_interleaved_mrope(triples, 64, {4294967295u, 3, 4}, 10000.0f).error(),
            "MRoPE sections [4294967295, 3, 4] do not cover rotary_dim 64");
  // 1 + 1 + 1 equals 7 / 2 in integer division, so the sum alone would pass and the odd width has
  // to be refused by its own check.
  EXPECT_EQ(build_interleaved_mrope(triples, 7, {1, 1, 1}, 10000.0f).error(),
            "rotary_dim 7 must be a positive even number");
  // (24, 20, 20) over 64 frequencies: 61 and 62 stay on the time axis.
  const std::vector<std::uint8_t> axis = mrope_axis_map(64, {24, 20, 20});
  // Axes alternate 0, 1, 2 until height and width have used their 20 slots, the last ones at 58
  // and 59. Time holds 20 slots by then, and frequencies 60 to 63 bring it to its 24.
  EXPECT_EQ(axis[0], 0);
  EXPECT_EQ(axis[1], 1);
  EXPECT_EQ(axis[2], 2);
  EXPECT_EQ(axis[58], 1);
  EXPECT_EQ(axis[59], 2);
  EXPECT_EQ(axis[60], 0);
  EXPECT_EQ(axis[61], 0);
  EXPECT_EQ(axis[62], 0);
  EXPECT_EQ(axis[63], 0);
}

// With equal components the interleaved rotation is the ordinary rotate-half rotation, also
// when only part of the head rotates.
TEST(Qwen3VlMrope, EqualAxesMatchOrdinaryRotation) {
  // Heads are 16 wide, so the second round rotates only the first 8 features and must leave the
  // other 8 as they were.
  for (const int32_t rotary : {16, 8}) {
    SCOPED_TRACE(rotary);
    const int32_t heads = 2, len = 5, head_dim = 16;
    std::vector<MropeTriple> triples;
    // Positions start at 3 to match the offset of 3 passed to fast::rope below.
    for (int32_t p = 0; p < len; ++p) triples.push_back({p + 3, p + 3, p + 3});
    // The time section takes what is left so that the three add up to rotary / 2: {4, 2, 2} for 16
    // and {2, 1, 1} for 8.
    const std::array<std::uint32_t, 3> section = {static_cast<std::uint32_t>(rotary / 2 - 2 * (rotary / 8)),
                                                  static_cast<std::uint32_t>(rotary / 8),
                                                  static_cast<std::uint32_t>(rotary / 8)};
    auto tables = build_interleaved_mrope(triples, rotary, section, 10000.0f);
    ASSERT_TRUE(tables.ok()) << tables.error();
    const MlxArray x = f32(random_patches(heads * len * head_dim, 7), {1, heads, len, head_dim});
    // Input and base frequency are the same for both calls, so any difference comes from how the
    // interleaved tables pair and turn the features.
    const MlxArray got = apply_interleaved_mrope(x, tables->cos, tables->sin, rotary);
    const MlxArray want = mlx_sys::fast::rope(x, rotary, false, 10000.0f, 1.0f, 3, nullptr);
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(got), testing::vision_doubles(want)), 1e-5);
  }
}

TEST(Qwen3VlSplice, ReplaceAddAndErrors) {
  // Row i of the sequence holds the value i twice, so a misplaced row can be read off the expected
  // lists directly.
  const MlxArray base = f32({0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, {1, 5, 2});
  const MlxArray ab = f32({10, 10, 20, 20}, {1, 2, 2});
  // p23 is the ordinary case, p22 names one row twice, p0 is one position for two vision rows, and
  // p5 contains 5, which is one past the last of the five rows.
  const std::uint64_t p23[] = {2, 3}, p22[] = {2, 2}, p0[] = {0}, p5[] = {5, 1};
  EXPECT_EQ(testing::vision_doubles(*scatter_or_add_visual(base, ab, p23, false)),
            (std::vector<double>{0, 0, 1, 1, 10, 10, 20, 20, 4, 4}));
  // When a position is repeated in replace mode, the later vision row wins: row 2 ends as 20 and
  // row 3 is untouched.
  EXPECT_EQ(testing::vision_doubles(*scatter_or_add_visual(base, ab, p22, false)),
            (std::vector<double>{0, 0, 1, 1, 20, 20, 3, 3, 4, 4}));
  // Add mode on row 0, which holds zeros, so the sum is the vision row itself; the other four rows
  // must stay unchanged.
  EXPECT_EQ(testing::vision_doubles(*scatter_or_add_visual(base, f32({7, 8}, {1, 1, 2}), p0, true)),
            (std::vector<double>{7, 8, 1, 1, 2, 2, 3, 3, 4, 4}));
  // With no positions the sequence comes back unchanged, even though two vision rows were passed;
  // this case does not count as a mismatch between positions and tokens.
  EXPECT_EQ(testing::vision_doubles(*scatter_or_add_visual(base, ab, {}, false)), testing::vision_doubles(base));
  EXPECT_EQ(
      scatter_or_add_visual(f32(std::vector<float>(40), {1, 5, 8}), f32(std::vector<float>(32), {1, 2, 16}), p23, false)
          .error()
          .message(),
      "qwen visual scatter merge failed: vision width 16 != text width 8");
  // Two positions for two rows pass the count check, which leaves the range as the only thing
  // wrong.
  EXPECT_EQ(scatter_or_add_visual(base, ab, p5, false).error().message(),
            "qwen visual scatter merge failed: visual position exceeds text sequence");
  EXPECT_EQ(scatter_or_add_visual(base, ab, p0, false).error().message(),
            "qwen visual scatter merge failed: positions 1 != vision tokens 2");
  EXPECT_EQ(scatter_or_add_visual(f32({1, 2}, {2}), ab, p23, false).error().message(),
            "qwen visual scatter merge failed: text and vision tensors must both be rank 3");
  // A bfloat16 sequence and float32 rows meet in float32, in both modes.
  const MlxArray base_bf16 = mlx_sys::ops::astype(base, MlxDtype::Bfloat16);
  // These fractions are exact in binary, so the results can be compared for equality: in add mode
  // row 3 gives 3 + 20.125 = 23.125.
  const MlxArray fine = f32({10.25f, 10.5f, 20.125f, 20.75f}, {1, 2, 2});
  for (const bool add : {false, true}) {
    auto mixed = scatter_or_add_visual(base_bf16, fine, p23, add);
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(mixed->dtype(), MlxDtype::Float32);
    EXPECT_EQ(testing::vision_doubles(*mixed),
              add ? (std::vector<double>{0, 0, 1, 1, 12.25, 12.5, 23.125, 23.75, 4, 4})
                  : (std::vector<double>{0, 0, 1, 1, 10.25, 10.5, 20.125, 20.75, 4, 4}));
  }
}

// A minimal tower: depth 0, no DeepStack, a flat patch weight [4, 24].
LoadedTensors minimal_tower(const std::string& prefix) {
  // The shapes follow from tower_config: a flat patch is 3 * 2 * 2 * 2 = 24 values, four positions
  // form a 2x2 table, and a merged row is 4 * 2 * 2 = 16 wide and is projected to 8. No bias
  // tensors are given, so a tower without them has to load.
  LoadedTensors t;
  auto zeros = [](std::vector<int32_t> shape) { return ops::zeros(shape, MlxDtype::Float32); };
  t[prefix + "patch_embed.proj.weight"] = zeros({4, 24});
  t[prefix + "pos_embed.weight"] = zeros({4, 4});
  t[prefix + "merger.norm.weight"] = zeros({4});
  t[prefix + "merger.linear_fc1.weight"] = zeros({16, 16});
  t[prefix + "merger.linear_fc2.weight"] = zeros({8, 16});
  return t;
}

// The text leaves vision_config open, so extra has to supply the brace that closes it. Keys before
// that brace land inside vision_config and keys after it at the top level; the final brace closes
// the document. A plain "}" adds nothing.
base::json::Value tower_config(const std::string& extra) {
  const std::string text = R"({"model_type": "qwen3_vl", "vision_config": {"depth": 0, "hidden_size": 4,
      "intermediate_size": 8, "out_hidden_size": 8, "num_heads": 1, "in_channels": 3, "patch_size": 2,
      "temporal_patch_size": 2, "spatial_merge_size": 2, "num_position_embeddings": 4)" +
                           extra + "}";
  return base::json::parse(text).value();
}

// Folds the three outcomes into one string: "tower" for loaded weights, "none" for success without
// a tower, otherwise the error text. The map is taken by value because the loader removes tensors
// from it.
std::string load_error(LoadedTensors tensors, const std::optional<base::json::Value>& config) {
  auto r = load_qwen3_vl_vision_weights({}, tensors, config);
  if (r.ok()) return r.value() ? "tower" : "none";
  return r.error().to_string();
}

TEST(Qwen3VlLoader, FamilyGateConfigAndSections) {
  auto cfg = [](const std::string& text) { return std::optional<base::json::Value>(base::json::parse(text).value()); };
  // Another model type, an empty tensor map and a missing configuration each mean that there is no
  // tower, which is not an error.
  EXPECT_EQ(load_error(minimal_tower("visual."), cfg(R"({"model_type": "qwen3"})")), "none");
  EXPECT_EQ(load_error(LoadedTensors{}, tower_config("}")), "none");
  EXPECT_EQ(load_error(minimal_tower("visual."), std::nullopt), "none");
  // Once the family matches and tower tensors are present, an incomplete configuration is an error
  // and no longer "none".
  EXPECT_EQ(load_error(minimal_tower("visual."), cfg(R"({"model_type": "qwen3_vl"})")),
            "invalid layer tensor layout: Qwen checkpoint has no vision_config");
  EXPECT_EQ(load_error(minimal_tower("visual."), cfg(R"({"model_type": "qwen3_vl", "vision_config": {"depth": 1}})")),
            "invalid layer tensor layout: Qwen vision_config.hidden_size is missing or invalid");
  EXPECT_EQ(load_error(minimal_tower("visual."), tower_config(R"(, "deepstack_visual_indexes": [8, -1]})")),
            "invalid layer tensor layout: invalid deepstack_visual_indexes entry");
  // A null list loads like an absent one, while the negative entry above is refused.
  EXPECT_EQ(load_error(minimal_tower("visual."), tower_config(R"(, "deepstack_visual_indexes": null})")), "tower");
  LoadedTensors missing = minimal_tower("visual.");
  // The message names the tensor under all three accepted prefixes.
  missing.erase("visual.pos_embed.weight");
  EXPECT_EQ(
      load_error(missing, tower_config("}")),
      "tensor not found: vision_tower.pos_embed.weight, visual.pos_embed.weight, or model.visual.pos_embed.weight");

  struct Section {
    std::string config;
    std::array<std::uint32_t, 3> want;
  };
  // Non-integer entries are skipped and the first three integers count; fewer than three fall back
  // to 24, 20, 20. A rope_scaling key that is present but null also gives the default and hides
  // rope_parameters, and the entry under text_config goes ahead of the top-level one. Cut to 32
  // bits, 4294967298 would become 2, which is what the last case rules out.
  const Section sections[] = {
      {R"(, "rope_parameters": {"mrope_section": [24, 20]})", {24, 20, 20}},
      {R"(, "rope_parameters": {"mrope_section": ["a", 2, 3, 4]})", {2, 3, 4}},
      {R"(, "rope_scaling": null, "rope_parameters": {"mrope_section": [2, 3, 4]})", {24, 20, 20}},
      {R"(, "text_config": {"rope_scaling": {"mrope_section": [5, 6, 7]}}, "rope_parameters": {"mrope_section": [2, 3, 4]})",
       {5, 6, 7}},
      // An entry past 32 bits is still one of the collected integers: four entries give the
      // default, three keep the large one at the 32-bit maximum (never a truncated small value).
      {R"(, "rope_parameters": {"mrope_section": [2, 3, 4, 4294967297]})", {24, 20, 20}},
      {R"(, "rope_parameters": {"mrope_section": [4294967298, 3, 4]})", {4294967295u, 3, 4}},
  };
  for (const Section& s : sections) {
    // A fresh map for each case, since the loader empties it. The model.visual. prefix is used
    // here so that this spelling is covered as well.
    LoadedTensors t = minimal_tower("model.visual.");
    // The leading brace closes vision_config, which puts the section keys at the top level.
    auto r = load_qwen3_vl_vision_weights({}, t, tower_config("}" + s.config));
    ASSERT_TRUE(r.ok() && r.value()) << s.config;
    EXPECT_EQ(r.value()->mrope_section, s.want) << s.config;
  }
  // The same tower under this model type, with no section configured, has a default of its own:
  // 11, 11, 10.
  auto qwen35 = base::json::parse(R"({"model_type": "qwen3_5", "vision_config": {"depth": 0, "hidden_size": 4,
      "intermediate_size": 8, "out_hidden_size": 8, "num_heads": 1, "in_channels": 3, "patch_size": 2,
      "temporal_patch_size": 2, "spatial_merge_size": 2, "num_position_embeddings": 4}})");
  LoadedTensors t = minimal_tower("visual.");
  auto r = load_qwen3_vl_vision_weights({}, t, std::optional<base::json::Value>(qwen35.value()));
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(r.value()->mrope_section, (std::array<std::uint32_t, 3>{11, 11, 10}));
}

// Every tower tensor leaves the map, a second copy under another prefix included; the first
// prefix in order wins.
TEST(Qwen3VlLoader, TakesEveryTowerTensor) {
  LoadedTensors t = minimal_tower("visual.");
  // The second copy has nine rows so that the shape checked below tells which of the two was kept.
  t["model.visual.pos_embed.weight"] = ops::zeros({9, 4}, MlxDtype::Float32);
  t["vision_tower.unused.weight"] = ops::zeros({1}, MlxDtype::Float32);
  t["model.norm.weight"] = ops::zeros({8}, MlxDtype::Float32);
  auto r = load_qwen3_vl_vision_weights({}, t, tower_config("}"));
  ASSERT_TRUE(r.ok() && r.value()) << (r.ok() ? "none" : r.error().to_string());
  EXPECT_EQ(r.value()->pos_embed.shape(), (std::vector<int32_t>{4, 4}));
  // Only the text model's norm may remain, since a tower tensor left in the map would show up as
  // an extra entry, even the one that no part of the tower uses.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.begin()->first, "model.norm.weight");
}

TEST(Qwen3VlLoader, PatchWeightLayouts) {
  Qwen3VlVisionConfig c;
  c.hidden_size = 2;
  c.in_channels = 3;
  c.temporal_patch_size = 2;
  c.patch_size = 2;
  // [H, T, P, P, C]: element (h, t, r, q, ch) = the index it has in that order.
  std::vector<float> values(2 * 2 * 2 * 2 * 3);
  // Each value equals its own flat index, so an output value tells which input element it came
  // from.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  auto frames_first = normalize_patch_embed_weight(f32(values, {2, 2, 2, 2, 3}), c);
  ASSERT_TRUE(frames_first.ok());
  EXPECT_EQ(frames_first->shape(), (std::vector<int32_t>{2, 24}));
  const std::vector<double> got = testing::vision_doubles(*frames_first);
  // Column (ch, t, r, q) of row h holds element (h, t, r, q, ch).
  EXPECT_EQ(got[1 * 24 + 2 * 8 + 1 * 4 + 0 * 2 + 1], 1 * 24 + 1 * 12 + 0 * 6 + 1 * 3 + 2);
  // With channels already ahead of frames the flattened order is the wanted one, so the values
  // must come out in their original sequence.
  auto channels_first = normalize_patch_embed_weight(f32(values, {2, 3, 2, 2, 2}), c);
  ASSERT_TRUE(channels_first.ok());
  EXPECT_EQ(testing::vision_doubles(*channels_first), std::vector<double>(values.begin(), values.end()));
  // All three refused shapes hold 48 values like the valid ones, so an element count alone could
  // not tell them apart.
  EXPECT_EQ(normalize_patch_embed_weight(f32(values, {2, 4, 2, 3, 1}), c).error().to_string(),
            "invalid layer tensor layout: cannot identify Qwen patch_embed Conv3D layout [2, 4, 2, 3, 1]");
  EXPECT_EQ(normalize_patch_embed_weight(f32(values, {4, 12}), c).error().to_string(),
            "invalid layer tensor layout: Qwen patch_embed 2-D shape [4, 12], expected [2, 24]");
  EXPECT_EQ(normalize_patch_embed_weight(f32(values, {2, 2, 12}), c).error().to_string(),
            "invalid layer tensor layout: Qwen patch_embed shape [2, 2, 12] is not a supported Conv3D layout");
}

// A whole prompt with an image between text, then one decode step, against the reference fed
// with the reference encoder's features.
TEST_F(Qwen3VlTest, VisualPrefillAndDecodeMatchReference) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const ModelConfig& config = pack_->config;
  const ModelWeights& weights = *pack_->weights;
  // The prompt is 4 text tokens, 6 placeholders and 3 text tokens, so the image covers indices 4
  // to 9.
  std::vector<std::uint32_t> prompt = {11, 12, 13, 14};
  const std::uint32_t pad = tools::kTestPackBaseVocab + 7;
  for (int i = 0; i < 6; ++i) prompt.push_back(pad);
  for (std::uint32_t t : {15u, 16u, 17u}) prompt.push_back(t);
  // 16x24 pixels with patch 4 are 4x6 patches, hence the 24 rows set below and 6 soft tokens after
  // merging.
  core::Qwen3VlImageRuntimeInput image = image_record(4, 16, 24, 4);
  image.num_patches = 24;
  image.patch_dim = 96;
  image.patches = random_patches(24 * 96, 5);
  const core::Qwen3VlImageRuntimeInput images[] = {image};

  // The placeholders are embedded like ordinary tokens first; the splice then replaces their rows,
  // so what the embedding held for them does not reach the model.
  const MlxArray text = forward::embed_tokens_arr(forward::token_ids_array(prompt), weights.embedding,
                                                  static_cast<std::int32_t>(config.hidden_size));
  auto built = build_vl_prefill_embeddings(config, weights, text, prompt.size(), images);
  ASSERT_TRUE(built.ok()) << built.error().message();
  // The six image tokens advance the position by only 3, the longer side of the 2x3 merged grid.
  EXPECT_EQ(built->position_delta, -3);
  // Both are optional and are dereferenced below, so the test has to stop here if either is
  // absent.
  ASSERT_TRUE(built->mrope && built->deepstack);
  EXPECT_EQ(built->deepstack->positions, (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9}));
  MlxKVCache cache(weights.layers.size());
  auto logits = forward::forward_with_visual_prefill(config, weights, prompt, built->embeddings, &*built->mrope,
                                                     &*built->deepstack, cache);
  ASSERT_TRUE(logits.ok()) << logits.error();
  // The prefill leaves both steps to the caller. After them the cache length is 13 and the delta
  // -3, so the next token rotates at position 10; without the stored delta it would rotate at 13.
  cache.advance(prompt.size());
  cache.set_mrope_position_delta(built->position_delta);

  // The reference: its own encoder's rows over the placeholder rows.
  const tools::RefQwenVisionOut enc = tools::reference_qwen3_vl_encode(
      pack_->tower, std::vector<double>(image.patches.begin(), image.patches.end()), 1, 4, 6);
  tools::RefVisualPrompt vp;
  const tools::RefMatrix& embed = pack_->reference.embed;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const bool visual = i >= 4 && i < 10;
    // i - 4 turns a prompt index into a row of the image's features; the other rows come from the
    // reference's own embedding table.
    const double* row = visual ? enc.tokens.row(i - 4) : embed.row(prompt[i]);
    vp.embeddings.emplace_back(row, row + embed.cols);
  }
  // The reference takes its positions from the function under test, so this comparison does not
  // check them; PositionsOfAnImageBetweenText does, against written-out values.
  auto triples = qwen_mrope_position_axes(prompt.size(), images);
  ASSERT_TRUE(triples.ok());
  for (const MropeTriple& t : *triples) vp.positions.push_back({t[0], t[1], t[2]});
  const auto section = tools::test_pack_mrope_section(pack_->options.head_dim);
  vp.mrope_section = {section[0], section[1], section[2]};
  vp.visual_positions = {4, 5, 6, 7, 8, 9};
  vp.deepstack = enc.deepstack;
  tools::ReferenceCache ref_cache(pack_->reference);
  const auto ref = tools::reference_visual_prefill(pack_->reference, ref_cache, prompt, vp);
  EXPECT_EQ(ref_cache.position_delta, -3);
  // The prefill returns logits for the last prompt token alone, so they are compared with the last
  // reference row.
  EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*logits), ref.back()), 1e-5);

  // A decode step rotates at (cache length + delta).
  const std::uint32_t next[] = {21};
  const MlxArray step =
      forward::forward_and_logits_mode(config, weights, next, cache, cache.seq_len(), forward::kLogitsModeSampling);
  const auto ref_step = tools::reference_forward(pack_->reference, ref_cache, next);
  EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(step), ref_step.back()), 1e-5);
  // Moves the cache past the decoded token; otherwise the window would start at that token's
  // position.
  cache.advance(1);

  // A verify window (speculative decoding) continues the same positions.
  const std::uint32_t window[] = {22, 23, 24};
  const forward::WindowForward verified =
      forward::forward_all_positions_with_post_norm(config, weights, window, cache, cache.seq_len());
  const auto ref_window = tools::reference_forward(pack_->reference, ref_cache, window);
  const std::vector<double> rows = testing::vision_doubles(verified.logits);
  const std::size_t vocab = ref_window.back().size();
  // The logits of the three window tokens lie one after another, so this size must hold before the
  // slices below are cut.
  ASSERT_EQ(rows.size(), 3 * vocab);
  // Rows are compared one by one, so a failure names the window position that drifted.
  for (std::size_t r = 0; r < 3; ++r) {
    const std::vector<double> row(rows.begin() + static_cast<std::ptrdiff_t>(r * vocab),
                                  rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * vocab));
    EXPECT_LT(testing::vision_rel_error(row, ref_window[r]), 1e-5) << "window row " << r;
  }
}

// Two pictures listed against prompt order are encoded and spliced in the listed order but
// positioned in prompt order: the prefill's logits, positions and delta are those of the same
// pictures listed in prompt order, and the DeepStack rows follow the listed order.
TEST_F(Qwen3VlTest, PicturesListedOutOfPromptOrderGiveTheSamePrefill) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const ModelConfig& config = pack_->config;
  const ModelWeights& weights = *pack_->weights;
  // The id lies past the base vocabulary, so it cannot be mistaken for one of the text tokens used
  // here.
  const std::uint32_t pad = tools::kTestPackBaseVocab + 7;
  // [2 text, 6 pads, 3 text, 4 pads, 2 text]
  std::vector<std::uint32_t> prompt = {11, 12};
  prompt.insert(prompt.end(), 6, pad);
  prompt.insert(prompt.end(), {13, 14, 15});
  prompt.insert(prompt.end(), 4, pad);
  prompt.insert(prompt.end(), {16, 17});
  core::Qwen3VlImageRuntimeInput wide = image_record(2, 16, 24, 4);  // 4 x 6 patches: 6 soft tokens
  wide.num_patches = 24;
  wide.patch_dim = 96;
  wide.patches = random_patches(24 * 96, 31);
  // 11 is 2 text + 6 placeholders + 3 text. This picture is taller than wide, so its height sets
  // how far the positions advance, whereas the wide one advances by its width.
  core::Qwen3VlImageRuntimeInput tall = image_record(11, 32, 8, 4);  // 8 x 2 patches: 4 soft tokens
  tall.num_patches = 16;
  tall.patch_dim = 96;
  tall.patches = random_patches(16 * 96, 32);
  const MlxArray text = forward::embed_tokens_arr(forward::token_ids_array(prompt), weights.embedding,
                                                  static_cast<std::int32_t>(config.hidden_size));
  // The records are identical in both lists and only their order differs; each has its own patch
  // data, so exchanged features would change the embeddings.
  const core::Qwen3VlImageRuntimeInput in_order[] = {wide, tall};
  const core::Qwen3VlImageRuntimeInput reversed[] = {tall, wide};
  auto a = build_vl_prefill_embeddings(config, weights, text, prompt.size(), in_order);
  auto b = build_vl_prefill_embeddings(config, weights, text, prompt.size(), reversed);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  // 2 text, the wide picture at 2 (t 2, h 2..3, w 2..4), text from 5, the tall one at 8.
  EXPECT_EQ(a->position_delta, b->position_delta);
  // The wide picture spans 3 positions from 2 and three text tokens follow at 5 to 7. The tall one
  // spans 4 from 8 and the last two tokens take 12 and 13, so the next position is 14 and the
  // delta is 14 - 17 = -3.
  EXPECT_EQ(a->position_delta, (8 + 4 + 2) - static_cast<std::int32_t>(prompt.size()));
  EXPECT_EQ(testing::vision_doubles(a->embeddings), testing::vision_doubles(b->embeddings));
  EXPECT_EQ(testing::vision_doubles(a->mrope->cos), testing::vision_doubles(b->mrope->cos));
  // Positions and feature rows have to keep the same order, since row i of a level belongs to
  // positions[i]. Either order is valid as long as the two agree.
  EXPECT_EQ(a->deepstack->positions, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 11, 12, 13, 14}));
  EXPECT_EQ(b->deepstack->positions, (std::vector<std::uint64_t>{11, 12, 13, 14, 2, 3, 4, 5, 6, 7}));
  const std::vector<double> da = testing::vision_doubles(a->deepstack->levels[0]);
  const std::vector<double> db = testing::vision_doubles(b->deepstack->levels[0]);
  // Ten visual tokens in all, so this is the width of one feature row.
  const std::size_t w = da.size() / 10;
  // The wide picture's six rows come first in one list and after the tall one's four rows in the
  // other.
  EXPECT_EQ(std::vector<double>(da.begin(), da.begin() + 6 * w), std::vector<double>(db.begin() + 4 * w, db.end()));
  // Each prefill gets its own empty cache, so the second run cannot see keys or values from the
  // first.
  MlxKVCache ca(weights.layers.size()), cb(weights.layers.size());
  auto la =
      forward::forward_with_visual_prefill(config, weights, prompt, a->embeddings, &*a->mrope, &*a->deepstack, ca);
  auto lb =
      forward::forward_with_visual_prefill(config, weights, prompt, b->embeddings, &*b->mrope, &*b->deepstack, cb);
  ASSERT_TRUE(la.ok() && lb.ok());
  EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*lb), testing::vision_doubles(*la)), 1e-6);
}

TEST_F(Qwen3VlTest, PrefillStepErrors) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const ModelConfig& config = pack_->config;
  // The embeddings may be all zeros because the messages depend only on shapes and counts.
  const MlxArray text = f32(std::vector<float>(12 * 64), {1, 12, 64});
  core::Qwen3VlImageRuntimeInput image = image_record(8, 16, 24, 4);
  image.num_patches = 24;
  image.patch_dim = 96;
  image.patches = random_patches(24 * 96, 5);
  // Runs one image through the prefill step and returns "ok" or the error text, so each case below
  // is a single comparison.
  const auto message = [&](const core::Qwen3VlImageRuntimeInput& item, const ModelWeights& w) {
    const core::Qwen3VlImageRuntimeInput one[] = {item};
    auto r = build_vl_prefill_embeddings(config, w, text, 12, one);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(image, *pack_->weights),
            "qwen visual scatter merge failed: visual token range 8..14 exceeds prompt length 12");
  image.placeholder_index = 6;
  EXPECT_EQ(message(image, *pack_->weights), "ok");  // ends exactly at the prompt's end
  core::Qwen3VlImageRuntimeInput short_buffer = image;
  // One value short: 24 * 96 = 2304 are declared and 2303 are present.
  short_buffer.patches.pop_back();
  EXPECT_EQ(message(short_buffer, *pack_->weights),
            "qwen visual geometry invalid: patch buffer length 2303 != num_patches 24 * patch_dim 96");
  core::Qwen3VlImageRuntimeInput declared = image;
  // The patches and grid are still valid, so the tower's own output of 6 tokens is what
  // contradicts the declared 5.
  declared.soft_token_count = 5;
  EXPECT_EQ(message(declared, *pack_->weights),
            "qwen visual geometry invalid: vision tower produced 6 soft tokens, request declared 5");
  // Default-constructed weights hold no tower, and the same image that was accepted above is
  // refused for that reason alone.
  const ModelWeights no_tower;
  EXPECT_EQ(message(image, no_tower), "qwen visual input requires a loaded vision tower");
}

}  // namespace
}  // namespace zo::model
