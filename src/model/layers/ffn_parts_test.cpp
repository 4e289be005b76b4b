// Input schemas, the input rotation, the prefill weight caches and the weight-keyed cache.
#include <gtest/gtest.h>

#include <cmath>

#include "model/layers/ffn_rotation.h"
#include "model/layers/ffn_schema.h"
#include "model/layers/layer_test_util.h"
#include "model/layers/prefill_weight_cache.h"
#include "model/layers/weight_keyed_cache.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// Starting from dense() leaves the optional parts empty, and scales and biases are then attached,
// so the result flattens to three arrays and has no additive bias unless a test sets one.
QuantizedWeight affine_weight(int32_t n, int32_t k, int32_t group, int32_t bits, std::mt19937& rng) {
  QuantArrays q = random_quant(n, k, group, bits, MlxDtype::Float32, rng);
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  w.group_size = group;
  w.bits = bits;
  return w;
}

TEST(FfnPartsTest, SchemaSlotsAndRebuild) {
  std::mt19937 rng(81);
  QuantizedWeight g = affine_weight(8, 64, 64, 4, rng), u = affine_weight(8, 64, 64, 4, rng);
  QuantizedWeight d = affine_weight(64, 64, 64, 4, rng);
  d.bias = random_array({64}, MlxDtype::Float32, rng);
  MlxArray x = random_array({1, 64}, MlxDtype::Float32, rng);
  auto flat = flatten_split_dense_ffn_inputs(x, &g, &u, &d, nullptr);
  ASSERT_TRUE(flat.has_value());
  // x takes index 0, gate 1 to 3, up 4 to 6 and down 7 to 9, so down's additive bias is the
  // eleventh array, at index 10.
  EXPECT_EQ(flat->first.size(), 1u + 3 + 3 + 4);
  EXPECT_EQ(flat->second.down.bias, 10u);
  EXPECT_FALSE(flatten_split_dense_ffn_inputs(x, &g, nullptr, &d, nullptr).has_value());
  // Scales without biases at 4 bits and group 32 rebuild as mxfp4; a dense weight as affine.
  QuantizedWeight fp4 = affine_weight(8, 64, 32, 4, rng);
  fp4.biases.reset();
  InputList list;
  QuantInputSlot slot = *push_quant_inputs(list, &fp4);
  EXPECT_EQ(slot.mode, mlx_sys::QuantMode::Mxfp4);
  QuantizedWeight mx8 = fp4;
  mx8.mode = "mxfp8";
  mx8.group_size = 16;
  EXPECT_EQ(push_quant_inputs(list, &mx8)->mode, mlx_sys::QuantMode::Mxfp8);
  QuantizedWeight dense = QuantizedWeight::dense(x);
  QuantInputSlot ds = *push_quant_inputs(list, &dense);
  // The three pushes share one list: fp4 at 0 and 1, mx8 at 2 and 3, the dense weight at 4. Slots
  // hold absolute indices, so both rebuilds below can read from the same vector.
  mlx_sys::MlxVectorArray vec = mlx_sys::make_vector_array(borrow(list));
  EXPECT_EQ(slot.rebuild(vec).mode, "mxfp4");
  QuantizedWeight back = ds.rebuild(vec);
  EXPECT_EQ(back.mode, "affine");
  EXPECT_FALSE(back.scales.has_value());
}

TEST(FfnPartsTest, RotationMatrixAndModes) {
  std::vector<float> r2 = host(cached_rotation_matrix(2));
  const float c = 0.70710677f;
  // The diagonal is c and -c whatever the signs are; the off-diagonal -c shows that the first two
  // generated signs differ.
  EXPECT_EQ(r2, (std::vector<float>{c, -c, -c, -c}));
  std::vector<float> r256 = host(cached_rotation_matrix(256));
  // 1/sqrt(256) is exactly 1/16 in binary floating point, so an exact comparison holds.
  for (float v : r256) EXPECT_EQ(std::fabs(v), 1.0f / 16.0f);
  std::mt19937 rng(82);
  MlxArray x = random_array({3, 16}, MlxDtype::Float32, rng);
  EXPECT_LT(max_abs_diff(apply_ffn_input_rotation(x, WeightRotationMode::Enable), x), 1e-5f);
  MlxArray rotated = apply_ffn_input_rotation(x, WeightRotationMode::Apply);
  EXPECT_LT(max_abs_diff(rotated, ops::matmul(x, cached_rotation_matrix(16))), 1e-6f);
  MlxArray odd = random_array({3, 10}, MlxDtype::Float32, rng);
  EXPECT_EQ(max_abs_diff(apply_ffn_input_rotation(odd, WeightRotationMode::Apply), odd), 0.0f);
}

TEST(FfnPartsTest, PrefillCopiesFollowTheirRules) {
  std::mt19937 rng(83);
  QuantizedWeight gs32 = affine_weight(8, 128, 32, 4, rng);
  auto copy = cached_prefill_ffn_gs64(0xE1, 0, FfnRole::kGate, gs32);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->group_size, 64);
  MlxArray x = random_array({2, 128}, MlxDtype::Float32, rng);
  // Runs a weight with its own group size and bits, so the copy and its source can be compared by
  // output although their scales differ in shape. Scales and biases are dereferenced, so both must
  // be present.
  auto qmm = [&](const QuantizedWeight& w) {
    return ops::quantized_matmul_with_mode(x, w.weight, *w.scales, &*w.biases, w.group_size, w.bits,
                                           mlx_sys::QuantMode::Affine, QmmRows::kAlone);
  };
  EXPECT_LT(max_abs_diff(qmm(*copy), qmm(gs32)), 0.5f);  // one more rounding to 4-bit codes
  QuantizedWeight gs64 = affine_weight(8, 128, 64, 4, rng);
  // This weight already has group size 64, so there is no copy to make, while its 4 bits still
  // qualify it for the q3 copy below.
  EXPECT_FALSE(cached_prefill_ffn_gs64(0xE1, 1, FfnRole::kGate, gs64).has_value());
  EXPECT_TRUE(cached_prefill_ffn_q3(0xE1, 1, FfnRole::kGate, gs64).has_value());
  QuantizedWeight three = affine_weight(8, 128, 64, 3, rng);
  EXPECT_FALSE(cached_prefill_ffn_q3(0xE1, 2, FfnRole::kGate, three).has_value());
  // The key alone identifies the weight; another serial is another model.
  auto again = cached_prefill_ffn_gs64(0xE1, 0, FfnRole::kGate, gs64);
  // gs64 was declined above under another key, so a value here has to come from the cache; the
  // equal identity confirms that it is the first copy.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->weight.identity(), copy->weight.identity());
  EXPECT_FALSE(cached_prefill_ffn_gs64(0xE2, 0, FfnRole::kGate, gs64).has_value());
}

TEST(FfnPartsTest, WeightKeyedCacheNeverServesAnotherWeight) {
  std::mt19937 rng(84);
  WeightKeyedCache<int> cache;
  {
    QuantizedWeight first = affine_weight(8, 64, 64, 4, rng);
    cache.insert(first, 1);
    EXPECT_EQ(*cache.find(first), 1);
    QuantizedWeight copy = first;  // another record on the same arrays is the same weight
    EXPECT_EQ(*cache.find(copy), 1);
  }
  // The first weight's records are gone; new weights never hit its entry, because the entry
  // keeps its array alive and with it the identity.
  for (int i = 0; i < 20; ++i) {
    // Twenty fresh weights give the allocator repeated chances to reuse an address that a
    // non-owning cache would mistake for the first weight.
    QuantizedWeight later = affine_weight(8, 64, 64, 4, rng);
    EXPECT_EQ(cache.find(later), nullptr);
  }
}

}  // namespace
}  // namespace zo::model::layers
