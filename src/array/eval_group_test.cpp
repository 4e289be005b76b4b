// The evaluator runs ready quantised products that sit close together on the tape (an MLP's
// gate and up projections) as one pool job: every product must give the bytes it gives alone,
// whatever the thread count, and a product that fails keeps its error for its own turn.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "array/eval.h"
#include "array/ops.h"
#include "array/quantized.h"
#include "array/test_util.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using testing::bytes;
using testing::error_of;
using testing::random_array;

struct QuantWeight {
  std::vector<Array> q;  // codes, scales, biases
  int group, bits;
};

// Weights are computed before the products are built, as a model's are.
QuantWeight make_weight(std::mt19937& rng, const Shape& shape, int group, int bits) {
  QuantWeight w{quantize(random_array(shape, Dtype::Bfloat16, rng), group, bits), group, bits};
  eval(w.q);
  return w;
}

Array product(const Array& x, const QuantWeight& w) {
  return quantized_matmul(x, w.q[0], w.q[1], w.q[2], true, w.group, w.bits);
}

// Products of one x (two sizes and formats, so the items of the job differ per product), a
// product of an earlier product's result (it must wait for it) and a gathered product.
std::vector<Array> build(const Array& x, const std::vector<QuantWeight>& w, const Array& stacked_x) {
  Array gate = product(x, w[0]);
  Array up = product(x, w[1]);
  Array down = product(multiply(gate, gate), w[2]);
  const QuantWeight& e = w[3];
  Array picked = gather_qmm(stacked_x, e.q[0], e.q[1], e.q[2], Array::from_vector<uint32_t>({1, 0}, {2}),
                            Array::from_vector<uint32_t>({2, 0}, {2}), true, e.group, e.bits);
  return {gate, up, down, picked};
}

TEST(EvalGroups, ProductsSharingAJobGiveTheirBytesAlone) {
  std::mt19937 rng(21);
  const std::vector<QuantWeight> w = {make_weight(rng, {320, 256}, 64, 4), make_weight(rng, {200, 256}, 32, 8),
                                      make_weight(rng, {64, 320}, 64, 4), make_weight(rng, {3, 96, 256}, 64, 4)};
  const int prev = set_num_threads(available_cpus());
  for (int rows : {1, 3}) {
    Array x = random_array({rows, 256}, Dtype::Bfloat16, rng);
    Array stacked_x = random_array({2, rows, 256}, Dtype::Bfloat16, rng);
    // Alone: each product evaluated by itself, its inputs already computed.
    std::vector<std::vector<uint8_t>> alone;
    for (size_t k = 0; k < 4; ++k) {
      std::vector<Array> g = build(x, w, stacked_x);
      if (k == 2) eval({g[0]});
      alone.push_back(bytes(g[k]));
    }
    for (int threads : {available_cpus(), 2, 1}) {
      set_num_threads(threads);
      std::vector<Array> g = build(x, w, stacked_x);
      eval(g);
      for (size_t k = 0; k < g.size(); ++k)
        EXPECT_EQ(bytes(g[k]), alone[k]) << "product " << k << ", " << rows << " rows, " << threads << " threads";
    }
    set_num_threads(available_cpus());
  }
  set_num_threads(prev);
}

// Two gathered products of the same pending rows and expert ids (an expert block's gate and up),
// each reaching them through reshapes, casts, broadcasts and copies of its own, then a product
// of the first one's result through the same kind of steps. The small steps run ahead of their
// turn so that the first two can share a job; the third must still wait for the first.
std::vector<Array> build_gathered(const Array& x, const Array& ids, const std::vector<QuantWeight>& w) {
  const Array rows = reshape(astype(x, Dtype::Bfloat16), {1, 1, 1, x.shape(-1)});
  const Array idx = astype(ids, Dtype::Uint32);
  auto gathered = [&](const Array& in, const QuantWeight& e) {
    return gather_qmm(in, e.q[0], e.q[1], e.q[2], std::nullopt, idx, true, e.group, e.bits);
  };
  Array gate = gathered(rows, w[0]);
  Array up = gathered(rows, w[1]);
  Array down = gathered(multiply(gate, up), w[2]);
  return {gate, up, down};
}

TEST(EvalGroups, GatheredProductsBehindSmallStepsGiveTheirBytesAlone) {
  std::mt19937 rng(23);
  const std::vector<QuantWeight> w = {make_weight(rng, {4, 96, 256}, 64, 4), make_weight(rng, {4, 96, 256}, 64, 4),
                                      make_weight(rng, {4, 48, 96}, 32, 8)};
  const int prev = set_num_threads(available_cpus());
  // Expert ids with a repeat: a token may pick the same expert twice.
  for (const std::vector<float>& picks : {std::vector<float>{3, 1}, std::vector<float>{2, 2, 0}}) {
    Array x = random_array({1, 1, 256}, Dtype::Float32, rng);
    Array ids = Array::from_vector<float>(picks, {int32_t(picks.size())});
    eval({x, ids});
    std::vector<std::vector<uint8_t>> alone;
    for (size_t k = 0; k < 3; ++k) {
      std::vector<Array> g = build_gathered(x, ids, w);
      if (k == 2) eval({g[0], g[1]});
      alone.push_back(bytes(g[k]));
    }
    for (int threads : {available_cpus(), 2, 1}) {
      set_num_threads(threads);
      std::vector<Array> g = build_gathered(x, ids, w);
      eval(g);
      for (size_t k = 0; k < g.size(); ++k)
        EXPECT_EQ(bytes(g[k]), alone[k]) << "product " << k << ", " << picks.size() << " picks, " << threads
                                         << " threads";
    }
    set_num_threads(available_cpus());
  }
  set_num_threads(prev);
}

TEST(EvalGroups, AFailingProductKeepsItsErrorWhileItsNeighboursRun) {
  std::mt19937 rng(22);
  const QuantWeight w = make_weight(rng, {128, 256}, 64, 4);
  const QuantWeight e = make_weight(rng, {2, 64, 256}, 64, 4);
  Array x = random_array({1, 256}, Dtype::Bfloat16, rng);
  Array x3 = random_array({1, 1, 256}, Dtype::Bfloat16, rng);
  const std::vector<uint8_t> good_alone = bytes(product(x, w));
  const int prev = set_num_threads(available_cpus());
  Array good = product(x, w);
  Array bad = gather_qmm(x3, e.q[0], e.q[1], e.q[2], Array::from_vector<uint32_t>({0}, {1}),
                         Array::from_vector<uint32_t>({5}, {1}), true, 64, 4);
  Array after = product(x, w);
  EXPECT_EQ(error_of([&] { eval({good, bad, after}); }), "[gather_qmm] Index 5 is out of range for a batch of 2.");
  EXPECT_TRUE(good.is_evaluated());
  EXPECT_FALSE(bad.is_evaluated());
  EXPECT_EQ(bytes(good), good_alone);
  EXPECT_EQ(bytes(after), good_alone);
  set_num_threads(prev);
}

// The operation profile tells a step's products apart by their shapes (x in, result out), so a
// decode step's small and large matrices each get their own time; a grouped pair is named by
// its first product.
TEST(EvalGroups, ProfileNamesProductsByShape) {
  std::mt19937 rng(23);
  const QuantWeight small = make_weight(rng, {64, 256}, 64, 4), large = make_weight(rng, {320, 256}, 64, 4);
  const QuantWeight down = make_weight(rng, {64, 320}, 64, 4);
  const int prev = set_num_threads(1);  // one product per entry: no groups
  const Array x = random_array({1, 256}, Dtype::Bfloat16, rng);
  OpProfile profile;
  set_op_profile(&profile);
  eval({product(x, small), product(product(x, large), down)});
  set_op_profile(nullptr);
  set_num_threads(prev);
  std::map<std::string, int64_t> calls;
  for (const auto& [name, e] : profile.ops)
    if (name.rfind("GatherQMM", 0) == 0) calls[name] = e.calls;
  EXPECT_EQ(calls, (std::map<std::string, int64_t>{{"GatherQMM (1,1,256) -> (1,64)", 1},
                                                   {"GatherQMM (1,1,256) -> (1,320)", 1},
                                                   {"GatherQMM (1,1,320) -> (1,64)", 1}}));
}

}  // namespace
}  // namespace zo::array
