/*
 * Checks the mask builders through three observations: whether an array exists, whether layers
 * share one (identity), and single elements read back with host, where 1.0 means visible. Elements
 * are addressed as row * columns + key. Configs come either from per-layer windows or from one
 * model-wide window, because the builders take different branches for the two.
 */
#include "model/layers/masks.h"

#include <gtest/gtest.h>

#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// Adds one layer row per entry, so the builders take their per-layer branch even when every window
// is empty.
ModelConfig with_windows(std::vector<std::optional<uint64_t>> windows) {
  ModelConfig c;
  c.model_family = "gemma3";
  for (auto w : windows) {
    LayerConfig row;
    row.sliding_window = w;
    c.layers.push_back(row);
  }
  return c;
}

TEST(MasksTest, CausalChunksNeedNoMaskUntilAPrefixIsCached) {
  ModelConfig plain = with_windows({std::nullopt, std::nullopt, std::nullopt});
  for (const auto& m : build_layer_masks(plain, 3, 6, 6)) EXPECT_FALSE(m.has_value());   // first chunk
  for (const auto& m : build_layer_masks(plain, 3, 1, 40)) EXPECT_FALSE(m.has_value());  // decode
  // Four queries over 12 keys sit at positions 8 to 11, so row 0 sees keys 0 to 8 and row 3 sees
  // all 12.
  LayerMasks second = build_layer_masks(plain, 3, 4, 12);
  ASSERT_TRUE(second[0].has_value());
  EXPECT_EQ(second[0]->shape(), (std::vector<int32_t>{4, 12}));
  EXPECT_EQ(second[0]->identity(), second[2]->identity());  // one shared array
  std::vector<float> m = host(*second[0]);
  EXPECT_EQ(m[0 * 12 + 8], 1.0f);
  EXPECT_EQ(m[0 * 12 + 9], 0.0f);
  EXPECT_EQ(m[3 * 12 + 11], 1.0f);
}

TEST(MasksTest, WindowedLayersGetKeyViewsCutToTheWindow) {
  ModelConfig mixed = with_windows({8, std::nullopt, 8});
  LayerMasks masks = build_layer_masks(mixed, 3, 4, 100);
  ASSERT_TRUE(masks[0] && masks[1] && masks[2]);
  EXPECT_EQ(masks[0]->shape(), (std::vector<int32_t>{4, 11}));  // 8 + 4 - 1 keys
  EXPECT_EQ(masks[1]->shape(), (std::vector<int32_t>{4, 100}));
  // Layers 0 and 2 have the same window and key count, so they must receive the same array
  // although layer 1 lies between them.
  EXPECT_EQ(masks[0]->identity(), masks[2]->identity());
  // Query 0 (position 7 of the view) sees keys 0..7 of the 11-key view.
  std::vector<float> w = host(*masks[0]);
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_EQ(w[8], 0.0f);
}

TEST(MasksTest, RingMasksDuringRotatingDecode) {
  ModelConfig c;
  c.model_family = "gemma3";
  // With no layer rows, this window applies to the whole model and the model-wide branch runs.
  c.sliding_window = 128;
  MlxKVCache cache(2);
  cache.set_rotating(true, 64);
  // seq_len 0: end = 1 <= window, so no ring mask yet; S = 65 exceeds the slack.
  LayerMasks early = build_layer_masks_for_forward(c, 2, 1, 1, cache);
  EXPECT_FALSE(early[0].has_value());
  // Falls back to build_layer_masks, where l equals s and 65 rows fit the window of 128, so causal
  // mode is enough.
  LayerMasks big = build_layer_masks_for_forward(c, 2, 65, 65, cache);
  EXPECT_FALSE(big[0].has_value());
}

TEST(MasksTest, MediaSpansSeeEachOtherBothWays) {
  MlxArray m = media_prefix_mask_array(12, 12, std::nullopt, {{5, 9}});
  std::vector<float> v = host(m);
  EXPECT_EQ(v[5 * 12 + 9], 1.0f);  // position 5 sees the later position 9
  EXPECT_EQ(v[4 * 12 + 5], 0.0f);  // outside the span stays causal
  // Position 10 lies after the span and sees key 5 by plain causality.
  EXPECT_EQ(v[10 * 12 + 5], 1.0f);
  ModelConfig plain = with_windows({std::nullopt});
  LayerMasks ignored = build_layer_masks_with_media_ranges(plain, 1, 12, 12, {{9, 5}});
  EXPECT_FALSE(ignored[0].has_value());  // a reversed range is dropped
}

TEST(MasksTest, CanvasAndFixedCapacityMasks) {
  // Three prefix columns and four canvas columns make rows of 7. Band 1 lets a canvas row see only
  // itself within the canvas.
  std::vector<float> canvas = host(build_bidirectional_canvas_mask(4, 3, 1));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 7; ++j) EXPECT_EQ(canvas[i * 7 + j], (j < 3 || j - 3 == i) ? 1.0f : 0.0f);
  MlxArray start = ops::astype(from_values({2}, {1}), MlxDtype::Int32);
  std::vector<float> fixed = host(fixed_capacity_causal_mask(start, 2, 5));
  EXPECT_EQ(fixed, (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 0}));
}

TEST(MasksTest, SingleMaskDecision) {
  EXPECT_FALSE(attention_mask_array(0, 5, std::nullopt).has_value());
  EXPECT_FALSE(attention_mask_array(1, 8, 8).has_value());
  // The ninth key lies outside a window of 8, so even a single query needs an array to hide it.
  EXPECT_TRUE(attention_mask_array(1, 9, 8).has_value());
  EXPECT_FALSE(attention_mask_array(4, 4, 8).has_value());  // fits the window: causal mode
  EXPECT_TRUE(attention_mask_array(4, 12, std::nullopt).has_value());
}

}  // namespace
}  // namespace zo::model::layers
