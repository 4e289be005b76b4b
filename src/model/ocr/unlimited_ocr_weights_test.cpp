// The document encoder's loader: tensor takes and their errors, the manifest roles, and the
// host-side resizes of the position tables against plain computations.

#include <gtest/gtest.h>

#include <cmath>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/ocr/unlimited_ocr_weights.h"

namespace zo::model::ocr {
namespace {

// The values follow sin(seed + 0.37 * i), so neighbouring elements differ and a resize of them
// yields something other than a constant. The element count is the product of the shape: {4, 16,
// 16, 3} gives 3072 floats.
MlxArray ocr_filled(std::vector<int32_t> shape, float seed) {
  std::size_t n = 1;
  for (int32_t d : shape) n *= static_cast<std::size_t>(d);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(seed + 0.37f * static_cast<float>(i));
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(v), shape);
}

// The library evaluates lazily, so the cast has to be forced with eval before its buffer is read.
// The floats are copied into the returned vector, because f and its buffer end with this call.
std::vector<float> ocr_values(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

constexpr int32_t kC = 4;  // SAM and CLIP widths of the fixture (shapes are not checked beyond the tables)

// Every tensor of an encoder: SAM (patch embed, tables, 12 blocks, neck) and CLIP (24 layers).
LoadedTensors ocr_fixture() {
  LoadedTensors t;
  float seed = 0;
  // The seed grows before each fill, so the first tensor uses 1 and no two share a seed. Equally
  // shaped tensors therefore hold different values, and a mix-up among the compared ones would
  // show.
  auto put = [&](const std::string& name, std::vector<int32_t> shape) { t[name] = ocr_filled(shape, seed += 1); };
  auto linear = [&](const std::string& p) { put(p + ".weight", {kC, kC}), put(p + ".bias", {kC}); };
  auto norm = [&](const std::string& p) { put(p + ".weight", {kC}), put(p + ".bias", {kC}); };
  put("sam_model.patch_embed.proj.weight", {kC, 16, 16, 3});
  put("sam_model.patch_embed.proj.bias", {kC});
  put("sam_model.pos_embed", {1, 64, 64, kC});
  for (int i = 0; i < 12; ++i) {
    const std::string b = "sam_model.blocks." + std::to_string(i);
    linear(b + ".attn.qkv"), linear(b + ".attn.proj"), norm(b + ".norm1"), norm(b + ".norm2");
    linear(b + ".mlp.lin1"), linear(b + ".mlp.lin2");
    // Blocks 2, 5, 8 and 11 get the global table. A grid of n positions has 2n - 1 relative
    // offsets: 127 for the 64-wide grid, 27 for the 14-wide window, and 79 for the 40-wide tile
    // grid the global tables are resized to.
    const int32_t rows = i % 3 == 2 ? 127 : 27;
    put(b + ".attn.rel_pos_h", {rows, kC / 2});
    if (i != 5) put(b + ".attn.rel_pos_w", {rows, kC / 2});  // block 5 (global) has no width table
  }
  // These four convolutions come without a bias, which the loader accepts and leaves as an empty
  // optional. The patch embedding differs: its bias is required, as the missing-tensor cases below
  // check.
  for (const char* conv : {"sam_model.neck.0", "sam_model.neck.2", "sam_model.net_2", "sam_model.net_3"}) {
    put(std::string(conv) + ".weight", {kC, 3, 3, kC});
  }
  norm("sam_model.neck.1"), norm("sam_model.neck.3");
  put("vision_model.embeddings.class_embedding", {kC});
  put("vision_model.embeddings.patch_embedding.weight", {kC, 14, 14, 3});
  // 257 rows are one class row plus a 16 x 16 grid. Only the grid part is resized for the tiles.
  put("vision_model.embeddings.position_embedding.weight", {257, kC});
  norm("vision_model.pre_layrnorm");
  for (int i = 0; i < 24; ++i) {
    const std::string l = "vision_model.transformer.layers." + std::to_string(i);
    norm(l + ".layer_norm1"), norm(l + ".layer_norm2");
    linear(l + ".self_attn.qkv_proj"), linear(l + ".self_attn.out_proj"), linear(l + ".mlp.fc1"),
        linear(l + ".mlp.fc2");
  }
  // The text width of the fixture is 8, which is both the projector's output dimension and the
  // length of the two separator rows.
  put("model.projector.weight", {8, 2 * kC});
  put("model.image_newline", {8});
  put("model.view_seperator", {8});
  // No part of the encoder goes by this name. It is here so that the check for an empty map also
  // covers leftovers under sam_model.
  put("sam_model.unused_extra", {1});
  return t;
}

// Both separator roles are listed in either case, so the projector role is the one thing that
// varies between manifests. The names must match the keys of ocr_fixture.
std::vector<core::NativeTensorSpec> ocr_specs(bool with_projector) {
  std::vector<core::NativeTensorSpec> specs;
  auto add = [&](const char* name, core::NativeTensorRole role) {
    core::NativeTensorSpec s;
    s.name = name;
    s.role = role;
    specs.push_back(s);
  };
  if (with_projector) add("model.projector.weight", core::NativeTensorRole::UnlimitedOcrProjector);
  add("model.image_newline", core::NativeTensorRole::UnlimitedOcrImageNewline);
  add("model.view_seperator", core::NativeTensorRole::UnlimitedOcrViewSeparator);
  return specs;
}

TEST(UnlimitedOcrWeights, LoadsEverythingAndDerivesTheTileTables) {
  LoadedTensors tensors = ocr_fixture();
  // These three copies are made before the load, because the loader takes the tensors out of the
  // map and the expected tables are computed from them afterwards.
  const std::vector<float> pos = ocr_values(tensors.at("sam_model.pos_embed"));
  const std::vector<float> clip_pos = ocr_values(tensors.at("vision_model.embeddings.position_embedding.weight"));
  const std::vector<float> rel_h2 = ocr_values(tensors.at("sam_model.blocks.2.attn.rel_pos_h"));
  const auto specs = ocr_specs(true);
  auto w = load_unlimited_ocr_vision_weights(specs, tensors);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  ASSERT_TRUE(w->has_value());
  // The first dereference opens the result, the second the optional inside it; both were asserted
  // above.
  const UnlimitedOcrVisionWeights& v = **w;
  EXPECT_TRUE(tensors.empty());  // everything taken, the unknown sam_model.* tensor dropped
  ASSERT_EQ(v.sam.blocks.size(), 12u);
  ASSERT_EQ(v.clip.layers.size(), 24u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(v.sam.blocks[i].window, i % 3 == 2 ? 0u : 14u) << i;
    EXPECT_EQ(v.sam.blocks[i].attn.rel_pos_h_local.has_value(), i % 3 == 2) << i;
  }
  EXPECT_TRUE(v.sam.blocks[5].attn.rel_pos_h_local.has_value());
  EXPECT_FALSE(v.sam.blocks[5].attn.rel_pos_w_local.has_value());  // only the present table
  EXPECT_EQ(v.sam.blocks[2].attn.rel_pos_h_local->shape(), (std::vector<int32_t>{79, kC / 2}));
  // Exact equality works here because the expected side runs the same function on the same input
  // values. The function itself is checked against plain arithmetic in RelativePositionResize.
  EXPECT_EQ(ocr_values(*v.sam.blocks[2].attn.rel_pos_h_local), resize_relative_position(rel_h2, 127, kC / 2));
  EXPECT_EQ(v.sam.pos_embed_local.shape(), (std::vector<int32_t>{1, 40, 40, kC}));
  // The SAM table shrinks from 64 to 40 with antialiasing, whereas the CLIP grid below goes from
  // 16 to 10 without it. Swapping the flag changes both the kernel and its width.
  EXPECT_EQ(ocr_values(v.sam.pos_embed_local), resize_hwc_cubic(pos, 64, 64, kC, 40, 40, true));
  // Padding and stride are not stored in the fixture's tensors, so these checks pin values that
  // the loader sets itself.
  EXPECT_EQ(v.sam.neck2.padding, 1);
  EXPECT_EQ(v.sam.net_3.stride, 2);
  EXPECT_FALSE(v.sam.neck0.bias.has_value());
  // CLIP's local table: the class row, then the 16 x 16 grid resized to 10 x 10.
  const std::vector<float> local = ocr_values(v.clip.position_embedding_local);
  // 101 rows are the class row plus 10 x 10 grid positions.
  ASSERT_EQ(local.size(), 101u * kC);
  EXPECT_EQ(std::vector<float>(local.begin(), local.begin() + kC),
            std::vector<float>(clip_pos.begin(), clip_pos.begin() + kC));
  // Skipping the first kC floats drops the class row, which has no place in the grid and must
  // reach the local table unchanged.
  const std::vector<float> grid =
      resize_hwc_cubic(std::span<const float>(clip_pos).subspan(kC), 16, 16, kC, 10, 10, false);
  EXPECT_EQ(std::vector<float>(local.begin() + kC, local.end()), grid);
  EXPECT_EQ(v.image_newline.shape(), (std::vector<int32_t>{8}));
}

TEST(UnlimitedOcrWeights, PresenceRolesAndMissingTensors) {
  struct Case {
    const char* name;
    bool sam_tensors;
    bool projector_role;
    const char* erase;
    const char* message;  // nullptr: loads; "" : nothing loaded
  };
  // A missing projector role is an error even though the projector tensor is in the map, so the
  // role decides and not the name. With neither SAM tensors nor that role, the separator roles
  // alone ask for nothing. The last case erases only the height table of block 0, and the load
  // still succeeds because relative positions are optional.
  const Case cases[] = {
      {"no tower", false, false, nullptr, ""},
      {"role without tensors", false, true, nullptr,
       "required tensor role missing: unlimited_ocr vision (sam_model.* leftover tensors)"},
      {"tensors without role", true, false, nullptr, "required tensor role missing: unlimited_ocr_projector"},
      {"missing norm bias", true, true, "sam_model.blocks.3.norm1.bias",
       "invalid layer tensor layout: Unlimited-OCR weight missing: sam_model.blocks.3.norm1.bias"},
      {"missing clip layer", true, true, "vision_model.transformer.layers.23.mlp.fc2.weight",
       "invalid layer tensor layout: Unlimited-OCR weight missing: vision_model.transformer.layers.23.mlp.fc2.weight"},
      {"missing patch bias", true, true, "sam_model.patch_embed.proj.bias",
       "invalid layer tensor layout: Unlimited-OCR weight missing: sam_model.patch_embed.proj.bias"},
      {"no rel_pos at all", true, true, "sam_model.blocks.0.attn.rel_pos_h", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedTensors tensors = c.sam_tensors ? ocr_fixture() : LoadedTensors{};
    if (c.erase) tensors.erase(c.erase);
    const auto specs = ocr_specs(c.projector_role);
    auto w = load_unlimited_ocr_vision_weights(specs, tensors);
    // The null test has to come first: building a std::string from a null pointer in the next
    // branch would be undefined.
    if (c.message == nullptr) {
      ASSERT_TRUE(w.ok()) << w.error().to_string();
      EXPECT_TRUE(w->has_value());
    } else if (std::string(c.message).empty()) {
      ASSERT_TRUE(w.ok());
      EXPECT_FALSE(w->has_value());
    } else {
      ASSERT_FALSE(w.ok());
      // The whole text is compared, so the cases fix the wrapping prefix as well as the full name
      // of the missing tensor.
      EXPECT_EQ(w.error().to_string(), c.message);
    }
  }
}

// The cubic weights against the formula evaluated in doubles.
TEST(UnlimitedOcrWeights, CubicAxisWeights) {
  struct Case {
    std::uint32_t in, out;
    bool antialias;
    std::size_t max_taps;
  };
  // The tap limits follow from the kernel width. For 64 to 40 the support is 2 * 1.6 = 3.2 on each
  // side, and a span of 6.4 holds at most 7 indices. An unstretched span of 4 holds at most 5. At
  // equal size the neighbours weigh exactly 0 and must be left out, hence 1.
  const Case cases[] = {{64, 40, true, 7}, {16, 10, false, 5}, {10, 16, true, 5}, {7, 7, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out));
    const auto taps = cubic_axis_weights(c.in, c.out, c.antialias);
    ASSERT_EQ(taps.size(), c.out);
    // The scale never drops below 1, so enlarging 10 to 16 with antialiasing changes the constant
    // a but does not stretch the kernel.
    const double scale = c.out < c.in ? static_cast<double>(c.in) / c.out : 1.0;
    const double stretch = c.antialias ? scale : 1.0;
    const double a = c.antialias ? -0.5 : -0.75;
    for (std::uint32_t i = 0; i < c.out; ++i) {
      EXPECT_LE(taps[i].size(), c.max_taps);
      // Pixel centres lie at half positions. For 64 to 40, output 0 is centred at 0.5 * 1.6 - 0.5
      // = 0.3 and output 39 at 62.7.
      const double centre = (i + 0.5) * c.in / c.out - 0.5;
      double sum = 0;
      std::vector<double> want;
      for (const CubicTap& t : taps[i]) {
        const double u = std::fabs((centre - t.index) / stretch);
        const double w = u <= 1  ? (a + 2) * u * u * u - (a + 3) * u * u + 1
                         : u < 2 ? a * u * u * u - 5 * a * u * u + 8 * a * u - 4 * a
                                 : 0.0;
        want.push_back(w);
        sum += w;
      }
      // Dividing by the sum makes the weights add up to 1 even at a border, where taps outside the
      // input are skipped. The tolerance covers float against double arithmetic.
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(taps[i][k].weight, want[k] / sum, 1e-5);
    }
  }
  // Same size: every output copies its input.
  const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(resize_hwc_cubic(v, 2, 3, 2, 2, 3, true), v);
}

TEST(UnlimitedOcrWeights, RelativePositionResize) {
  std::vector<float> table(27 * 2);
  // Row r holds the values 2r and 2r + 1, so an interpolated value tells directly which rows it
  // came from.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  const std::vector<float> r = resize_relative_position(table, 27, 2);
  ASSERT_EQ(r.size(), 79u * 2);
  EXPECT_EQ(r[0], 0.0f);
  EXPECT_EQ(r[1], 1.0f);
  // Row 78: s = 78 * 27 / 79 = 26.66, both neighbours clamp to row 26.
  EXPECT_FLOAT_EQ(r[78 * 2], table[26 * 2]);
  // Row 40: s = 40 * 27 / 79 = 13.67 between rows 13 and 14.
  const float s = 40.0f * 27.0f / 79.0f;
  // Column 1 of rows 13 and 14 holds 27 and 29, so the result is about 27 + 0.67 * 2 = 28.34.
  EXPECT_FLOAT_EQ(r[40 * 2 + 1], (1 - (s - 13)) * table[13 * 2 + 1] + (s - 13) * table[14 * 2 + 1]);
}

}  // namespace
}  // namespace zo::model::ocr
