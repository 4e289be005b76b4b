// The MiniCPM-V 4.6 tower against the float64 reference of tools/test_pack: loading, the image
// encoder over several image sizes, its geometry refusals, and the prefill splice followed by
// the language model.
#include <gtest/gtest.h>

#include <random>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/forward/chunk_forward.h"
#include "model/layers/embedding.h"
#include "model/runner/load_weights.h"
#include "model/vision/minicpm_v46_encoder.h"
#include "model/vision/minicpm_v46_weights.h"
#include "model/vision/vision_test_util.h"
#include "test_pack/reference_vision.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// Builds a reproducible random image: the same sizes and seed give the same pixels. One soft token
// covers 16 pixels per side, from patch 4, window 2 and merge 2, so 32x64 reserves 2 * 4 = 8
// tokens. Sizes that are not multiples of 16 round down here, which is harmless for the refusal
// cases because the encoder itself does not read soft_token_count.
core::MiniCpmV46ImageRuntimeInput minicpm_image(std::uint32_t h, std::uint32_t w, std::uint32_t seed) {
  core::MiniCpmV46ImageRuntimeInput image;
  image.height = h;
  image.width = w;
  image.patch_size = 4;
  image.soft_token_count = (h / 16) * (w / 16);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  image.pixel_values.resize(static_cast<std::size_t>(h) * w * 3);
  for (float& v : image.pixel_values) v = d(rng);
  return image;
}

// Adds the float64 reference tower to the shared pack, so that both implementations are loaded
// from the same directory.
struct MiniCpmPack : testing::VisionPack {
  tools::RefMiniCpmTower tower;
};

// Loads the pack once for the whole suite and shares it through a static pointer. The tests read
// it without changing it, which keeps them independent of their order.
class MiniCpmV46Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_ = new MiniCpmPack;
    testing::load_vision_pack(tools::TestPackVision::MiniCpmV46, *pack_);
    auto tower = tools::load_reference_minicpm_v46_tower(pack_->dir.path());
    // A failed assertion leaves this function early with pack_ already set, so a non-null pointer
    // alone does not prove that loading finished.
    ASSERT_TRUE(tower.ok()) << tower.error();
    pack_->tower = std::move(tower).value();
  }
  static void TearDownTestSuite() {
    delete pack_;
    // Cleared after deletion so that the static pointer does not dangle once the suite has ended.
    pack_ = nullptr;
  }
  static MiniCpmPack* pack_;
};
MiniCpmPack* MiniCpmV46Test::pack_ = nullptr;

TEST_F(MiniCpmV46Test, LoaderTakesTheTower) {
  // Stops the test here if the pack or its weights are absent, before they are dereferenced below.
  ASSERT_TRUE(pack_ && pack_->weights);
  const auto& tower = family_weights_as<MiniCpmV46ModelWeights>(*pack_->weights).vision;
  ASSERT_TRUE(tower);
  // Channels-last order: 32 output channels, a 4x4 patch, 3 input channels. This is the layout the
  // encoder's convolution takes.
  EXPECT_EQ(tower->patch_embed.weight.shape(), (std::vector<int32_t>{32, 4, 4, 3}));
  EXPECT_EQ(tower->layers.size(), 2u);
  EXPECT_EQ(tower->merger_blocks.size(), 1u);
  // With two layers and the merger after layer 0, layer 1 runs on the merged grid, so the
  // reference comparison covers layers on both sides of the merge.
  EXPECT_EQ(tower->config.insert_layer_id, 0u);
  EXPECT_EQ(tower->config.debug_string(),
            "MiniCpmV46VisionConfig { hidden_size: 32, intermediate_size: 64, num_hidden_layers: 2, "
            "num_attention_heads: 2, num_channels: 3, image_size: 32, patch_size: 4, layer_norm_eps: 1e-6, "
            "window_kernel_size: (2, 2), insert_layer_id: 0, merge_kernel_size: (2, 2), merger_times: 1 }");
}

// A square image on the table's own grid, a non-square one, the smallest one soft token needs,
// and one larger than the position table (bucketed onto it).
TEST_F(MiniCpmV46Test, EncoderMatchesReference) {
  ASSERT_TRUE(pack_ && pack_->weights);
  // With patch 4 these give grids of 8x8, 16x8, 4x4 and 12x24, while the table is 8x8. The 4x4
  // grid shrinks to 2x2 and then to a single token; the 12x24 grid ends as 3x6, or 18 tokens.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{32, 32}, {64, 32}, {16, 16}, {48, 96}};
  for (const auto& [h, w] : sizes) {
    SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
    // The seed depends on the size, so each case gets its own pixels and a failure can be
    // repeated.
    const core::MiniCpmV46ImageRuntimeInput image = minicpm_image(h, w, h * 7 + w);
    auto got = minicpm_v46_image_features(*family_weights_as<MiniCpmV46ModelWeights>(*pack_->weights).vision, image);
    ASSERT_TRUE(got.ok()) << got.error();
    // One row per reserved token. The width of 64 is the merger's output, twice the tower's hidden
    // size of 32.
    EXPECT_EQ(got->shape(), (std::vector<int32_t>{static_cast<int32_t>(image.soft_token_count), 64}));
    // Widening float32 pixels to double is exact, so both encoders start from identical values and
    // the difference measured below comes from the computation.
    const tools::RefMatrix ref = tools::reference_minicpm_v46_features(
        pack_->tower, std::vector<double>(image.pixel_values.begin(), image.pixel_values.end()), h, w);
    // float32 against float64: about 2e-7.
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*got), ref.data), 5e-6);
  }
}

TEST_F(MiniCpmV46Test, EncoderGeometryRefusals) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const MiniCpmV46VisionWeights& tower = *family_weights_as<MiniCpmV46ModelWeights>(*pack_->weights).vision;
  core::MiniCpmV46ImageRuntimeInput bad_length = minicpm_image(16, 16, 1);
  // A 16x16 image has 16 * 16 * 3 = 768 values; removing one gives the 767 in the first message.
  bad_length.pixel_values.pop_back();
  struct Case {
    core::MiniCpmV46ImageRuntimeInput image;
    std::string message;
  };
  // Each case passes the checks that come before the one it targets. Height 18 is not a multiple
  // of patch 4 and rounds to 16. Height 12 gives 3 patch rows, which a 2x2 window cannot divide.
  // 24x24 gives 6x6 patches, passes the window merger as 3x3 and fails at the final merger.
  const Case cases[] = {
      {bad_length, "pixel buffer length 767 != H*W*3 (16x16x3)"},
      {minicpm_image(18, 16, 2), "pixel tensor [1, 18, 16, 3], expected [1, 16, 16, 3]"},
      {minicpm_image(12, 16, 3), "patch grid 3x4 is not divisible by VitMerger 2x2"},
      {minicpm_image(24, 24, 4), "post-ViT grid 3x3 is not divisible by merger 2x2"},
  };
  for (const Case& c : cases) EXPECT_EQ(minicpm_v46_image_features(tower, c.image).error(), c.message);
  // Unequal divisions show the flooring: on side 70, three columns map to 0, 23 and 46, and the
  // second of two rows starts at 35 * 70 = 2450.
  EXPECT_EQ(minicpm_position_ids(2, 3, 70), (std::vector<std::uint32_t>{0, 23, 46, 2450, 2473, 2496}));
}

// A minimal tower map: no layer tensors are needed for the checks before them.
LoadedTensors minicpm_patch_only(const std::string& name) {
  LoadedTensors t;
  // Hidden size 4, patch 2 and 3 channels, matching the configurations of the loader tests, so the
  // patch layout check passes.
  t[name] = ops::zeros({4, 2, 2, 3}, MlxDtype::Float32);
  return t;
}

// Folds the three outcomes of the loader into one string: "tower" for a loaded one, "none" for a
// model it declines, otherwise the error text. The map is taken by value because the loader erases
// what it takes, so the caller's copy stays whole.
std::string minicpm_load(LoadedTensors t, const std::string& config) {
  auto r = load_minicpm_v46_vision_weights(t, base::json::parse(config).value());
  if (r.ok()) return r.value() ? "tower" : "none";
  return r.error().to_string();
}

TEST(MiniCpmV46Loader, ConfigurationRefusals) {
  // Both fragments are left open. A case can add keys inside vision_config before its closing
  // brace, or at the top level after it, which matters because the loader reads some keys from
  // each place.
  const std::string head = R"({"model_type": "minicpmv4_6", )";
  const std::string vision = R"("vision_config": {"hidden_size": 4, "intermediate_size": 8, "num_hidden_layers": 1,
      "num_attention_heads": 1, "patch_size": 2, "image_size": 4)";
  struct Case {
    std::string config;
    std::string want;
  };
  // The cases follow the order of the loader's checks. A zero window entry gets through the pair
  // parser, which accepts unsigned integers, and is refused by the later validity check. That
  // check runs before the one on insert_layer_id, so the default of 6 appears in the text although
  // there is one layer. The last case has an acceptable configuration and fails at the first
  // tensor the map lacks.
  const Case cases[] = {
      {R"({"model_type": "minicpm-v-4.5", "vision_config": {}})", "none"},
      {head + R"("x": 1})", "invalid layer tensor layout: MiniCPM-V 4.6 config has no vision_config object"},
      {head + R"("vision_config": {"hidden_size": 4}})",
       "invalid layer tensor layout: MiniCPM-V 4.6 config is missing integer intermediate_size"},
      {head + vision + R"(, "window_kernel_size": [2, 2, 2]}})",
       "invalid layer tensor layout: MiniCPM-V 4.6 merge size must contain exactly two entries"},
      {head + vision + R"(}, "merge_kernel_size": 2})",
       "invalid layer tensor layout: MiniCPM-V 4.6 merge size must be a two-entry array"},
      {head + vision + R"(}, "merge_kernel_size": [2, -1]})",
       "invalid layer tensor layout: MiniCPM-V 4.6 merge size entries must be positive integers"},
      {head + vision + R"(, "window_kernel_size": [2, 0]}})",
       "invalid layer tensor layout: invalid MiniCPM-V 4.6 vision config: MiniCpmV46VisionConfig { hidden_size: 4, "
       "intermediate_size: 8, num_hidden_layers: 1, num_attention_heads: 1, num_channels: 3, image_size: 4, "
       "patch_size: 2, layer_norm_eps: 1e-6, window_kernel_size: (2, 0), insert_layer_id: 6, merge_kernel_size: (2, "
       "2), merger_times: 1 }"},
      {head + vision + R"(, "layer_norm_eps": 1e400, "window_kernel_size": [2, 0]}})",
       "invalid layer tensor layout: invalid MiniCPM-V 4.6 vision config: MiniCpmV46VisionConfig { hidden_size: 4, "
       "intermediate_size: 8, num_hidden_layers: 1, num_attention_heads: 1, num_channels: 3, image_size: 4, "
       "patch_size: 2, layer_norm_eps: inf, window_kernel_size: (2, 0), insert_layer_id: 6, merge_kernel_size: (2, "
       "2), merger_times: 1 }"},
      {head + vision + R"(}, "insert_layer_id": 1})",
       "invalid layer tensor layout: MiniCPM-V 4.6 insert_layer_id 1 exceeds 1 vision layers"},
      {head + vision + R"(}, "insert_layer_id": 0})",
       "tensor not found: vision_tower.embeddings.position_embedding.weight"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minicpm_load(minicpm_patch_only("vision_tower.embeddings.patch_embedding.weight"), c.config), c.want)
        << c.config;
  }
  // The patch embedding found through the "model.vpm." spelling; a short position table; a
  // quantised projection named by its prefix.
  const std::string ok = head + vision + R"(}, "insert_layer_id": 0})";
  // Reaching the position table error proves that the patch embedding was found under this
  // spelling. Image size 4 with patch 2 needs 2 * 2 = 4 rows, and the table has 3.
  LoadedTensors vpm = minicpm_patch_only("model.vpm.embeddings.patch_embedding.weight");
  vpm["vision_tower.embeddings.position_embedding.weight"] = ops::zeros({3, 4}, MlxDtype::Float32);
  EXPECT_EQ(minicpm_load(vpm, ok),
            "invalid layer tensor layout: vision_tower position_embedding [3, 4] must be [>= 4, 4]");
  // Patch embedding and position table are both acceptable here, so loading gets as far as q_proj
  // of layer 0, the first layer tensor taken. Its Uint32 dtype triggers the refusal, whatever its
  // shape.
  LoadedTensors quantized = minicpm_patch_only("vision_tower.embeddings.patch_embedding.weight");
  quantized["vision_tower.embeddings.position_embedding.weight"] = ops::zeros({4, 4}, MlxDtype::Float32);
  quantized["vision_tower.encoder.layers.0.self_attn.q_proj.weight"] = ops::zeros({4, 1}, MlxDtype::Uint32);
  EXPECT_EQ(minicpm_load(quantized, ok),
            "invalid layer tensor layout: MiniCPM-V 4.6 vision tensor vision_tower.encoder.layers.0.self_attn.q_proj "
            "is quantized; use the reviewed BF16 checkpoint");
  // A name under "model.vpm." is not enough: without the patch embedding the loader reports no
  // tower instead of an error.
  EXPECT_EQ(minicpm_load(minicpm_patch_only("model.vpm.other.weight"), ok), "none");
}

// A complete one-layer tower: the loader takes exactly the tensors it names, under whichever
// candidate spelling is stored first; a second copy under another spelling stays in the map,
// where the model loader reports it as not consumed.
TEST(MiniCpmV46Loader, TakesExactlyTheNamedTensors) {
  // insert_layer_id has to be given, because its default of 6 would be refused for a single layer.
  const std::string config = R"({"model_type": "minicpmv4_6", "insert_layer_id": 0, "vision_config":
      {"hidden_size": 4, "intermediate_size": 8, "num_hidden_layers": 1, "num_attention_heads": 1,
       "patch_size": 2, "image_size": 4}})";
  LoadedTensors t = minicpm_patch_only("vision_tower.embeddings.patch_embedding.weight");
  // The same 4x4 shape serves for each of these tensors because the loader checks the shapes of
  // the patch embedding and the position table alone; 4x4 meets the table's minimum of 4 rows of
  // width 4. No bias is stored, so this also covers loading without them.
  auto put = [&](const std::string& name) { t[name] = ops::zeros({4, 4}, MlxDtype::Float32); };
  put("vision_tower.embeddings.position_embedding.weight");
  const std::string layer = "vision_tower.encoder.layers.0.";
  for (const char* n : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj", "layer_norm1",
                        "layer_norm2", "mlp.fc1", "mlp.fc2"}) {
    put(layer + n + ".weight");
  }
  for (const char* n : {"pre_norm", "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj",
                        "layer_norm1", "linear_1"}) {
    put(std::string("vit_merger.") + n + ".weight");
  }
  put("vision_tower.vit_merger.linear_2.weight");  // the third spelling of vit_merger.linear_2
  // One block is enough, since merger_times defaults to 1.
  for (const char* n : {"pre_norm", "linear_1", "linear_2"}) put(std::string("merger.mlp.0.") + n + ".weight");
  put("vision_tower.post_layernorm.weight");
  put("model.vision_tower.post_layernorm.weight");  // a second copy under the "model." spelling
  // t is passed itself, not a copy, so what remains in it afterwards shows which tensors were
  // consumed.
  auto r = load_minicpm_v46_vision_weights(t, base::json::parse(config).value());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r.value());
  std::vector<std::string> left;
  for (const auto& [name, array] : t) left.push_back(name);
  // The plain spelling is tried before the "model." one and the search stops at the first hit, so
  // the second copy is the one left behind.
  EXPECT_EQ(left, (std::vector<std::string>{"model.vision_tower.post_layernorm.weight"}));
}

// The splice over a prompt, then the language model, against the reference fed with the
// reference tower's rows; and the splice's refusals.
TEST_F(MiniCpmV46Test, PrefillSpliceMatchesReference) {
  ASSERT_TRUE(pack_ && pack_->weights);
  const ModelConfig& config = pack_->config;
  const ModelWeights& weights = *pack_->weights;
  core::MiniCpmV46ImageRuntimeInput image = minicpm_image(32, 64, 9);  // 8 soft tokens
  // Two text tokens and one more token come first, so the eight image tokens fill positions 3 to
  // 10 of a prompt of 3 + 8 + 2 = 13.
  image.placeholder_index = 3;
  std::vector<std::uint32_t> prompt = {11, 12, tools::kTestPackBaseVocab + 9};
  for (int i = 0; i < 8; ++i) prompt.push_back(tools::kTestPackBaseVocab + 11);
  for (std::uint32_t t : {tools::kTestPackBaseVocab + 10, 15u}) prompt.push_back(t);
  const MlxArray text = forward::embed_tokens_arr(forward::token_ids_array(prompt), weights.embedding,
                                                  static_cast<std::int32_t>(config.hidden_size));
  const core::MiniCpmV46ImageRuntimeInput images[] = {image};
  auto spliced = minicpm_v46_prefill_embeddings(weights, text, images);
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  // A fresh cache, so the forward pass starts at the beginning of the prompt, as the reference
  // does with its own.
  MlxKVCache cache(weights.layers.size());
  const MlxArray logits =
      forward::forward_with_initial_hidden_and_media_ranges(config, weights, prompt, *spliced, {}, cache);

  const tools::RefMatrix rows = tools::reference_minicpm_v46_features(
      pack_->tower, std::vector<double>(image.pixel_values.begin(), image.pixel_values.end()), 32, 64);
  tools::RefVisualPrompt vp;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    // The same range the splice writes: image row i - 3 for positions 3 to 10, the ordinary token
    // embedding elsewhere.
    const bool visual = i >= 3 && i < 11;
    const double* row = visual ? rows.row(i - 3) : pack_->reference.embed.row(prompt[i]);
    vp.embeddings.emplace_back(row, row + pack_->reference.embed.cols);
    const auto p = static_cast<std::int64_t>(i);
    // The three position components are equal, so image tokens are numbered in sequence like text,
    // without a two-dimensional layout.
    vp.positions.push_back({p, p, p});
  }
  vp.mrope_section = {4, 2, 2};
  tools::ReferenceCache ref_cache(pack_->reference);
  const auto ref = tools::reference_visual_prefill(pack_->reference, ref_cache, prompt, vp);
  // The model's logits are held against the last row of the reference. The bound is looser than
  // the encoder's 5e-6 because the language model's rounding comes on top of the tower's.
  EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(logits), ref.back()), 1e-5);

  // Runs the splice for a single image on the same prompt embeddings and returns the error text,
  // or "ok", so each case below varies just the image or the weights.
  auto message = [&](core::MiniCpmV46ImageRuntimeInput item, const ModelWeights& w) {
    const core::MiniCpmV46ImageRuntimeInput one[] = {std::move(item)};
    auto r = minicpm_v46_prefill_embeddings(w, text, one);
    return r.ok() ? std::string("ok") : r.error();
  };
  core::MiniCpmV46ImageRuntimeInput late = image;
  // 6 + 8 = 14 runs one past the 13 prompt tokens.
  late.placeholder_index = 6;
  EXPECT_EQ(message(late, weights),
            "MiniCPM-V 4.6 image scatter failed: placeholder span 6..14 exceeds prompt length 13");
  // 5 + 8 = 13 equals the prompt length. The end is exclusive, so this is the last index that
  // fits.
  late.placeholder_index = 5;
  EXPECT_EQ(message(late, weights), "ok");  // ends exactly at the prompt's end
  core::MiniCpmV46ImageRuntimeInput reserved = image;
  // The image still yields 8 tokens. The count is compared before the span, so this is reported as
  // a geometry error and not as a scatter failure.
  reserved.soft_token_count = 7;
  EXPECT_EQ(message(reserved, weights),
            "MiniCPM-V 4.6 geometry invalid: vision tower produced 8 tokens, request reserved 7");
  // An encoder refusal comes back with the geometry prefix added in front of its own text.
  EXPECT_EQ(message(minicpm_image(18, 16, 2), weights),
            "MiniCPM-V 4.6 geometry invalid: pixel tensor [1, 18, 16, 3], expected [1, 16, 16, 3]");
  const ModelWeights no_tower;
  EXPECT_EQ(message(image, no_tower), "MiniCPM-V 4.6 image input requires a loaded vision tower");
}

}  // namespace
}  // namespace zo::model
