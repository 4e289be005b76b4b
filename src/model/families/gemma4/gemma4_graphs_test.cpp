// The Gemma 4 per-layer input gate's compiled graph: one-position gates only, the product the
// eager form computes.
#include "model/families/gemma4/gemma4_graphs.h"

#include <gtest/gtest.h>

#include <random>

#include "mlx_sys/activations.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::families {
namespace {

using namespace layers::testing;
namespace ops = mlx_sys::ops;

// A graph that doubles its first input.
std::vector<MlxArray> doubled(const mlx_sys::MlxVectorArray& in) { return {ops::add(in.get(0), in.get(0))}; }

// The per-layer input gate needs [B, 1, ...].
TEST(Gemma4GraphsTest, PerLayerInputGateCacheTakesOnePositionOnly) {
  MlxArray x = from_values({1, 2}, {1, 2});
  MlxArray gate = from_values({1, 2}, {1, 1, 2});
  EXPECT_TRUE(apply_per_layer_input_gate_decode(0x6A170001, {&gate}, doubled).has_value());
  EXPECT_FALSE(apply_per_layer_input_gate_decode(0x6A170002, {&x}, doubled).has_value());
}

// A first apply that yields no array is a failed first apply: remembered for the key, so a
// working body under the same key is never compiled.
TEST(Gemma4GraphsTest, PerLayerInputGateEmptyFirstApplyIsRemembered) {
  const layers::CompileCacheKind& kind = gemma4_per_layer_input_gate_cache();
  MlxArray gate = from_values({1, 2}, {1, 1, 2});
  const layers::GraphBody nothing = [](const mlx_sys::MlxVectorArray&) { return std::vector<MlxArray>{}; };
  const layers::CompileCacheStats before = layers::compile_cache_stats(kind);
  EXPECT_FALSE(apply_per_layer_input_gate_decode(0x6A170003, {&gate}, nothing).has_value());
  EXPECT_FALSE(apply_per_layer_input_gate_decode(0x6A170003, {&gate}, doubled).has_value());
  EXPECT_EQ(layers::compile_cache_stats(kind).compiles, before.compiles + 1);
  EXPECT_EQ(layers::compile_cache_stats(kind).entries, before.entries + 1);
}

TEST(Gemma4GraphsTest, PerLayerInputGateIsTheGeluGatedProduct) {
  std::mt19937 rng(103);
  MlxArray gate = random_array({2, 1, 16}, mlx_sys::MlxDtype::Float32, rng);
  MlxArray pli = random_array({2, 1, 16}, mlx_sys::MlxDtype::Float32, rng);
  auto g = apply_per_layer_input_gate(0xD3, gate, pli);
  ASSERT_TRUE(g.has_value());
  EXPECT_LT(max_abs_diff(*g, ops::multiply(ops::gelu_approx(gate), pli)), 1e-6f);
  MlxArray wide = random_array({2, 3, 16}, mlx_sys::MlxDtype::Float32, rng);
  EXPECT_FALSE(apply_per_layer_input_gate(0xD3, wide, wide).has_value());
}

}  // namespace
}  // namespace zo::model::families
