// The document encoder's SAM and CLIP stages against the double-precision reference, on a
// narrow SAM (12 blocks of width 24) loaded through the loader, and a one-layer CLIP of the fixed
// width 1024: 640-pixel tiles (the resized tables) and the 1024-pixel global view.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/ocr/unlimited_ocr_encoder.h"
#include "test_pack/ocr_reference.h"

namespace zo::model::ocr {
namespace {

// Pseudo-random tensors kept twice: as reference doubles and as float32 arrays of the same values.
class OcrEncoderFixture {
 public:
  // Values are drawn from offset - scale to offset + scale. All tensors of a fixture share one
  // generator, so adding or reordering calls changes every tensor filled afterwards.
  void put(const std::string& name, std::vector<int32_t> shape, double scale, double offset = 0.0) {
    std::size_t n = 1;
    for (int32_t d : shape) n *= static_cast<std::size_t>(d);
    tools::OcrRefTensor ref;
    ref.shape.assign(shape.begin(), shape.end());
    std::vector<float> values(n);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (float& v : values) v = static_cast<float>(offset + scale * uni(rng_));
    // The reference copy is widened from the rounded floats, not from the original draws, so both
    // sides start from identical weights and any gap comes from the arithmetic.
    ref.values.assign(values.begin(), values.end());
    ref_[name] = std::move(ref);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(values.data()), n * 4);
    arrays_[name] = MlxArray::from_raw_data(bytes, shape, mlx_sys::MlxDtype::Float32);
  }
  void linear(const std::string& p, int32_t out, int32_t in) {
    // Dividing by the square root of the input width keeps the outputs at a similar size whatever
    // the width, so errors are measured on values of moderate size.
    put(p + ".weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    put(p + ".bias", {out}, 0.05);
  }
  void norm(const std::string& p, int32_t c) {
    // Gains lie between 0.9 and 1.1, close to a norm that leaves its input's scale alone.
    put(p + ".weight", {c}, 0.1, 1.0);
    put(p + ".bias", {c}, 0.05);
  }
  void conv(const std::string& p, int32_t out, int32_t k, int32_t in) {
    // Here the number of inputs to one output is the whole kernel, k * k * in: 768 for the patch
    // embedding, a scale of about 0.036.
    put(p + ".weight", {out, k, k, in}, 1.0 / std::sqrt(static_cast<double>(k * k * in)));
    put(p + ".bias", {out}, 0.05);
  }

  const tools::OcrRefTensors& ref() const { return ref_; }
  LoadedTensors& arrays() { return arrays_; }

 private:
  // The fixed seed makes each run draw the same weights.
  std::mt19937_64 rng_{17};
  tools::OcrRefTensors ref_;
  LoadedTensors arrays_;
};

// Must stay a multiple of the 12 heads; 24 gives each head a width of 2, the column count of the
// relative tables below.
constexpr int32_t kSamC = 24;

void add_sam(OcrEncoderFixture& f) {
  f.conv("sam_model.patch_embed.proj", kSamC, 16, 3);
  f.put("sam_model.pos_embed", {1, 64, 64, kSamC}, 0.3);
  for (int i = 0; i < 12; ++i) {
    const std::string b = "sam_model.blocks." + std::to_string(i);
    // Blocks 2, 5, 8 and 11 attend over the full grid of 64 and need 2 * 64 - 1 = 127 rows. The
    // others work in windows of 14 and need 27.
    const int32_t rows = i % 3 == 2 ? 127 : 27;
    f.linear(b + ".attn.qkv", 3 * kSamC, kSamC);
    f.linear(b + ".attn.proj", kSamC, kSamC);
    f.norm(b + ".norm1", kSamC);
    f.norm(b + ".norm2", kSamC);
    f.linear(b + ".mlp.lin1", 2 * kSamC, kSamC);
    f.linear(b + ".mlp.lin2", kSamC, 2 * kSamC);
    f.put(b + ".attn.rel_pos_h", {rows, kSamC / 12}, 0.5);
    // Block 5 still gets its height table, which covers the case where only one of the two is
    // there: sam_attention must then drop both axes.
    if (i != 5) f.put(b + ".attn.rel_pos_w", {rows, kSamC / 12}, 0.5);  // block 5 runs without the term
  }
  f.conv("sam_model.neck.0", 16, 1, kSamC);
  f.norm("sam_model.neck.1", 16);
  f.conv("sam_model.neck.2", 16, 3, 16);
  f.norm("sam_model.neck.3", 16);
  f.conv("sam_model.net_2", 32, 3, 16);
  // The output width has to be 1024 because clip_forward joins these cells to a class token of
  // that width.
  f.conv("sam_model.net_3", 1024, 3, 32);
}

// CLIP is put together by hand here, without the loader that the SAM weights go through, so the
// table for tiles must be derived here as well.
ClipVision one_layer_clip(OcrEncoderFixture& f) {
  f.put("vision_model.embeddings.class_embedding", {1024}, 0.5);
  f.put("vision_model.embeddings.position_embedding.weight", {257, 1024}, 0.5);
  f.norm("vision_model.pre_layrnorm", 1024);
  const std::string l = "vision_model.transformer.layers.0";
  f.norm(l + ".layer_norm1", 1024);
  f.norm(l + ".layer_norm2", 1024);
  f.linear(l + ".self_attn.qkv_proj", 3072, 1024);
  f.linear(l + ".self_attn.out_proj", 1024, 1024);
  f.linear(l + ".mlp.fc1", 64, 1024);
  f.linear(l + ".mlp.fc2", 1024, 64);
  LoadedTensors& t = f.arrays();
  // Looking up with at() makes a misspelt name throw, where operator[] would quietly insert an
  // entry.
  auto take = [&](const std::string& n) { return t.at(n); };
  auto norm = [&](const std::string& n, float eps) { return LayerNormW{take(n + ".weight"), take(n + ".bias"), eps}; };
  auto linear = [&](const std::string& n) { return DenseLinear{take(n + ".weight"), take(n + ".bias")}; };
  ClipVision clip;
  clip.class_embedding = take("vision_model.embeddings.class_embedding");
  clip.position_embedding = take("vision_model.embeddings.position_embedding.weight");
  const std::vector<float> table = [&] {
    MlxArray a = clip.position_embedding;
    // The values can be read only after the array has been evaluated.
    mlx_sys::eval({&a});
    return std::vector<float>(a.data_f32().begin(), a.data_f32().end());
  }();
  // Row 0 belongs to the class token and has no place in the grid, so it is copied unchanged. The
  // other 256 rows are resized as a 16 x 16 image of 1024 channels to 10 x 10, giving 1 + 100 =
  // 101 rows.
  std::vector<float> local(table.begin(), table.begin() + 1024);
  const std::vector<float> grid =
      resize_hwc_cubic(std::span<const float>(table).subspan(1024), 16, 16, 1024, 10, 10, false);
  local.insert(local.end(), grid.begin(), grid.end());
  clip.position_embedding_local = mlx_sys::ops::reshape(MlxArray::from_f32_slice(local), {101, 1024});
  clip.pre_layrnorm = norm("vision_model.pre_layrnorm", 1e-5f);
  clip.layers.push_back({norm(l + ".layer_norm1", 1e-6f), norm(l + ".layer_norm2", 1e-6f),
                         linear(l + ".self_attn.qkv_proj"), linear(l + ".self_attn.out_proj"), linear(l + ".mlp.fc1"),
                         linear(l + ".mlp.fc2")});
  return clip;
}

std::vector<float> ocr_floats(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// Largest |got - want| relative to the largest |want| (at least 1).
double relative_gap(const std::vector<float>& got, const std::vector<double>& want) {
  // A size mismatch is reported but does not stop the function, so the loop below is bounded by
  // the shorter of the two.
  EXPECT_EQ(got.size(), want.size());
  // Starting `top` at 1 makes the measure absolute for small outputs. A gap of 0.004 counts as
  // 0.004 when no expected value exceeds 1, and as 0.001 when the largest is 4.
  double gap = 0, top = 1;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    gap = std::max(gap, std::abs(got[i] - want[i]));
    top = std::max(top, std::abs(want[i]));
  }
  return gap / top;
}

MlxArray ocr_array(const std::vector<double>& values, std::vector<int32_t> shape) {
  const std::vector<float> f(values.begin(), values.end());
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(f), shape);
}

// Pixels are drawn as floats and only then widened, so ocr_array turns them back without rounding
// and both encoders see the same input.
std::vector<double> random_pixels(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<double> v(n);
  for (double& x : v) x = uni(rng);
  return v;
}

// Two 640-pixel tiles through every block (the resized tables), and the 1024-pixel global view
// through two windowed blocks and one global block (which keeps the reference quick).
TEST(UnlimitedOcrEncoder, ViewsMatchTheReference) {
  struct Case {
    int batch, side, blocks;
    unsigned seed;
  };
  // One set of weights serves both views.
  OcrEncoderFixture f;
  add_sam(f);
  const tools::OcrRefTensors& ref = f.ref();
  OcrEncoderFixture clip_fixture;
  const ClipVision clip = one_layer_clip(clip_fixture);
  auto loaded = load_sam(f.arrays());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  for (const Case& c : {Case{2, 640, 12, 5}, Case{1, 1024, 3, 9}}) {
    SCOPED_TRACE(c.side);
    // One output cell covers 64 pixels, so the sides are 10 for the tiles and 16 for the global
    // view.
    const int g = c.side / 64;
    // The blocks are cut from a copy, so `loaded` keeps all 12 for the next case. The reference is
    // told the same block count, or the two would compute different depths.
    SamEncoder sam = *loaded;
    sam.blocks.resize(static_cast<std::size_t>(c.blocks));
    const std::vector<double> pixels = random_pixels(static_cast<std::size_t>(c.batch * c.side * c.side * 3), c.seed);
    const MlxArray feats = sam_forward(sam, ocr_array(pixels, {c.batch, c.side, c.side, 3}));
    EXPECT_EQ(feats.shape(), (std::vector<int32_t>{c.batch, g, g, 1024}));
    const std::vector<double> want = tools::ocr_reference_sam(ref, c.blocks, pixels, c.batch, c.side);
    // The limit leaves room for float32 rounding built up over the blocks, against a reference in
    // double precision.
    EXPECT_LT(relative_gap(ocr_floats(feats), want), 2e-3);

    // CLIP is fed the reference's SAM output, not `feats`, so an error in the SAM stage cannot
    // show up as a CLIP failure.
    const MlxArray tokens = clip_forward(clip, ocr_array(want, {c.batch, g, g, 1024}));
    EXPECT_EQ(tokens.shape(), (std::vector<int32_t>{c.batch, 1 + g * g, 1024}));
    EXPECT_LT(relative_gap(ocr_floats(tokens), tools::ocr_reference_clip(clip_fixture.ref(), 1, want, c.batch, g)),
              2e-3);
  }
}

TEST(UnlimitedOcrEncoder, RelativePositionRows) {
  std::vector<float> table(27 * 2);
  // Each entry holds its own index, so a value read back tells exactly which row and column it
  // came from.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  const MlxArray t = mlx_sys::ops::reshape(MlxArray::from_f32_slice(table), {27, 2});
  const std::vector<float> r = ocr_floats(get_rel_pos(14, 14, t));
  ASSERT_EQ(r.size(), 14u * 14u * 2u);
  // Entry (i, k) is row i - k + 13.
  for (std::size_t i : {0u, 5u, 13u}) {
    // Checks the second column of each row. For i < k the unsigned difference wraps, but adding 13
    // brings it back into range: i = 0 and k = 13 give row 0, while i = 13 and k = 0 give row 26,
    // the last.
    for (std::size_t k : {0u, 7u, 13u}) EXPECT_EQ(r[(i * 14 + k) * 2 + 1], table[(i - k + 13) * 2 + 1]);
  }
}

}  // namespace
}  // namespace zo::model::ocr
