// Float matmul, gathered matmul, convolutions, sorting and random sampling on the graph.
#include "array/linalg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "array/kernels/random.h"
#include "array/ops.h"
#include "array/random.h"
#include "array/sorting.h"
#include "array/test_util.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using testing::bytes;
using testing::error_of;
using testing::random_array;
using testing::values;

TEST(LinalgOps, MatmulBroadcastsBatchesAndVectors) {
  std::mt19937 rng(1);
  Array a = random_array({2, 1, 3, 5}, Dtype::Float32, rng);
  // a has batch axes [2, 1] and b has [4], so they broadcast to [2, 4]. Float32 with Float16
  // promotes to Float32.
  Array b = transpose(random_array({4, 7, 5}, Dtype::Float16, rng), {0, 2, 1});  // strided [4, 5, 7]
  Array y = matmul(a, b);
  EXPECT_EQ(y.shape(), (Shape{2, 4, 3, 7}));
  EXPECT_EQ(y.dtype(), Dtype::Float32);
  const auto av = values(a), bv = values(b), yv = values(y);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 7; ++n) {
          double ref = 0;
          // The size-1 batch axis of a stretches over j and b has no axis for i, so j is absent
          // from a's index and i from b's. For i=1, j=2, m=0, n=3, a is read from element 15, b
          // from 73 in steps of 7, and y at 129.
          for (int k = 0; k < 5; ++k) ref += av[(i * 3 + m) * 5 + k] * bv[(j * 5 + k) * 7 + n];
          ASSERT_NEAR(yv[((i * 4 + j) * 3 + m) * 7 + n], ref, 1e-5);
        }
  Array v = random_array({5}, Dtype::Float32, rng);
  // The axis added to a 1-D operand is gone from the result: [5] by [5, 7] gives [7], and [3, 5]
  // by [5] gives [3].
  EXPECT_EQ(matmul(v, random_array({5, 7}, Dtype::Float32, rng)).shape(), (Shape{7}));
  EXPECT_EQ(matmul(random_array({3, 5}, Dtype::Float32, rng), v).shape(), (Shape{3}));
  EXPECT_EQ(error_of([&] {
              matmul(a, random_array({4, 7}, Dtype::Float32, rng));
            }),
            "[matmul] Last dimension of first input with shape (2,1,3,5) must match second to last dimension of "
            "second input with shape (4,7).");
  EXPECT_EQ(error_of([&] { matmul(astype(v, Dtype::Int32), v); }),
            "[matmul] a must be a floating point array (float16, bfloat16 or float32) but has dtype int32.");
}

TEST(LinalgOps, MatmulRowsAreBatchAndThreadInvariant) {
  std::mt19937 rng(2);
  // 40 rows: a full block of 32 rows and a partial one.
  Array a = random_array({40, 512}, Dtype::Bfloat16, rng);
  // b as a plain [K, N] matrix and as a linear layer's weight [N, K] read transposed.
  for (const Array& b : {random_array({512, 300}, Dtype::Bfloat16, rng),
                         transpose(random_array({300, 512}, Dtype::Bfloat16, rng), {1, 0})}) {
    // The old count is put back at the end of the loop body. The checks between are EXPECTs, which
    // carry on after a mismatch, so a failed comparison does not leak the changed count into later
    // tests.
    const int prev = set_num_threads(1);
    const auto one = bytes(matmul(a, b));
    set_num_threads(available_cpus());
    EXPECT_EQ(bytes(matmul(a, b)), one);
    // Row 6 lies in the full 32-row block and row 35 in the partial one, rows 32 to 39. Each is
    // multiplied again as a one-row product, which must give the same bits.
    for (int m : {6, 35}) {
      const auto row = bytes(matmul(slice(a, {m, 0}, {m + 1, 512}), b));
      // A result row is 300 bfloat16 values of 2 bytes, so row 35 starts at byte 21000.
      EXPECT_TRUE(std::equal(row.begin(), row.end(), one.begin() + m * 300 * 2)) << m;
    }
    set_num_threads(prev);
  }
}

// Batch axes of a against one matrix b are rows of one product: [B, 1, K] and [B1, B2, M, K]
// give bitwise the rows of the 2-D product, for both layouts of b and a row count past the
// 32-row blocks.
TEST(LinalgOps, MatmulBatchAxesAgainstOneMatrixAreRows) {
  std::mt19937 rng(3);
  Array a = random_array({40, 96}, Dtype::Bfloat16, rng);
  for (const Array& b : {random_array({96, 37}, Dtype::Bfloat16, rng),
                         transpose(random_array({37, 96}, Dtype::Bfloat16, rng), {1, 0})}) {
    // 2, 5 and 17 rows stay within one block, while 40 runs into a second.
    for (int32_t rows : {2, 5, 17, 40}) {
      const Array part = slice(a, {0, 0}, {rows, 96});
      const auto flat = bytes(matmul(part, b));
      const Array batched = matmul(reshape(part, {rows, 1, 96}), b);
      EXPECT_EQ(batched.shape(), (Shape{rows, 1, 37}));
      EXPECT_EQ(bytes(batched), flat) << rows;
      // The 4-D form splits the rows into two equal batches, which needs an even count: 40 rows
      // become [2, 1, 20, 96].
      if (rows % 2 == 0) {
        const Array four = matmul(reshape(part, {2, 1, rows / 2, 96}), b);
        EXPECT_EQ(four.shape(), (Shape{2, 1, rows / 2, 37}));
        EXPECT_EQ(bytes(four), flat) << rows;
      }
      // The last row computed alone must match too. With 40 rows it is row 39, at byte 39 * 37 * 2
      // = 2886.
      const auto row = bytes(matmul(slice(a, {rows - 1, 0}, {rows, 96}), b));
      EXPECT_TRUE(std::equal(row.begin(), row.end(), flat.begin() + (rows - 1) * 37 * 2)) << rows;
    }
  }
}

TEST(LinalgOps, MatmulByTransposedWeight) {
  std::mt19937 rng(5);
  Array x = random_array({3, 40}, Dtype::Float32, rng);
  Array w = random_array({21, 40}, Dtype::Bfloat16, rng);
  const auto xv = values(x), wv = values(w), yv = values(matmul(x, transpose(w, {1, 0})));
  for (int m = 0; m < 3; ++m)
    for (int n = 0; n < 21; ++n) {
      double ref = 0;
      // wv holds w as stored, [21, 40], so output column n is the dot product with row n of w.
      for (int k = 0; k < 40; ++k) ref += double(xv[m * 40 + k]) * wv[n * 40 + k];
      ASSERT_NEAR(yv[m * 21 + n], ref, 1e-4) << m << "," << n;
    }
}

TEST(LinalgOps, GatherMm) {
  std::mt19937 rng(3);
  Array a = random_array({3, 2, 4}, Dtype::Float32, rng);
  Array b = random_array({5, 4, 6}, Dtype::Float32, rng);
  // Pairs a's entry 2 with b's entry 4, and a's entry 0 with b's entry 1. The index shape [2]
  // leads the output shape.
  Array y = gather_mm(a, b, Array::from_vector<int32_t>({2, 0}, {2}), Array::from_vector<int32_t>({4, 1}, {2}));
  EXPECT_EQ(y.shape(), (Shape{2, 2, 6}));
  // Slicing keeps the batch axis at size 1, so ref has 12 values, compared exactly with the first
  // 12 of y's 24, the pair (2, 4).
  const auto ref = values(matmul(slice(a, {2, 0, 0}, {3, 2, 4}), slice(b, {4, 0, 0}, {5, 4, 6})));
  const auto yv = values(y);
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), yv.begin()));
}

TEST(LinalgOps, ConvShapesAndErrors) {
  std::mt19937 rng(4);
  Array x = random_array({2, 10, 4}, Dtype::Float32, rng);
  // Lengths follow floor((T + 2 * padding - dilation * (K - 1) - 1) / stride) + 1. Here (10 + 4 -
  // 2 - 1) / 1 + 1 = 12, with one input channel per group. The next case has stride 2 and no
  // padding: floor(7 / 2) + 1 = 4.
  EXPECT_EQ(conv1d(x, random_array({4, 3, 1}, Dtype::Float32, rng), 1, 2, 1, 4).shape(), (Shape{2, 12, 4}));
  EXPECT_EQ(conv1d(x, random_array({6, 3, 4}, Dtype::Float32, rng), 2).shape(), (Shape{2, 4, 6}));
  Array img = random_array({1, 8, 8, 3}, Dtype::Bfloat16, rng);
  EXPECT_EQ(conv2d(img, random_array({5, 3, 3, 3}, Dtype::Bfloat16, rng), 2, 1).shape(), (Shape{1, 4, 4, 5}));
  EXPECT_EQ(error_of([&] {
              conv1d(x, random_array({6, 3, 3}, Dtype::Float32, rng));
            }),
            "[conv1d] Expected weight with 4 input channels per group but got weight shape (6,3,3).");
  // Three groups divide the 6 outputs but not the 4 inputs. The weight's last axis could not match
  // 4 / 3 either, so the expected text also fixes that divisibility is checked first.
  EXPECT_EQ(error_of([&] {
              conv1d(x, random_array({6, 3, 4}, Dtype::Float32, rng), 1, 0, 1, 3);
            }),
            "[conv1d] The number of input channels 4 and output channels 6 must be divisible by groups 3.");
  EXPECT_EQ(error_of([&] {
              conv1d(x, random_array({6, 20, 4}, Dtype::Float32, rng));
            }),
            "[conv1d] The kernel (6,20,4) with dilation 1 does not fit the padded input (2,10,4).");
}

TEST(SortingOps, ArgsortArgpartitionTopk) {
  Array a = Array::from_vector<float>({3, 1, 2, 9, 7, 8}, {2, 3});
  EXPECT_EQ(values(argsort(a)), (std::vector<double>{1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(values(argsort(a, 0)), (std::vector<double>{0, 0, 0, 1, 1, 1}));
  // kth -2 of 5 elements means position 3. In sorted order -2, 0, 4, 5, 9 that is the 5, which
  // sits at input index 0.
  Array p = argpartition(Array::from_vector<int32_t>({5, -2, 9, 0, 4}, {5}), -2);
  EXPECT_EQ(values(p)[3], 0.0);  // the second largest (5) at position 3
  auto top = values(topk(a, 2, 1));
  // The order inside the top k is not relied on, so each row's pair is sorted before comparing.
  std::sort(top.begin(), top.begin() + 2);
  std::sort(top.begin() + 2, top.end());
  EXPECT_EQ(top, (std::vector<double>{2, 3, 8, 9}));
  auto flat = values(topk(a, 3));
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<double>{7, 8, 9}));
  EXPECT_EQ(error_of([&] { topk(a, 4, 1); }), "[topk] Received invalid k=4 along axis 1 for array with shape: (2,3).");
  // Valid kth values on an axis of 3 are 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(error_of([&] { argpartition(a, 3, 1); }),
            "[argpartition] Received invalid kth 3 along axis 1 for array with shape: (2,3).");
  EXPECT_EQ(error_of([&] { argsort(a, 2); }), "[argsort] Invalid axis 2 for array with 2 dimensions.");
}

// Vocabulary-long rows are drawn in spans across threads: the draw is the one of a plain
// sequential Gumbel-max scan over the key's stream, for one row and for several, on one thread
// and on all, with -inf and NaN logits in later spans and a NaN at element 0 (which wins).
TEST(RandomOps, CategoricalOfLongRowsIsTheSequentialDraw) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const int64_t V = 3 * 8192 + 777;
  auto sequential = [&](const std::vector<float>& l, int64_t row, kernels::RandomKey k) {
    float best = 0.0f;
    uint32_t at = 0;
    for (int64_t j = 0; j < V; ++j) {
      // The stream is indexed over the whole array, and one threefry call yields the words of two
      // neighbouring elements. As V = 25353 is odd, row 1 starts at i = 25353, the second word of
      // counter 12676.
      const uint64_t i = uint64_t(row * V + j);
      // The clamp keeps u above zero; at u = 0 the inner log would be infinite and the noise -inf.
      const float u =
          std::max(kernels::word_to_unit(kernels::threefry2x32(k, i / 2)[i % 2]), std::numeric_limits<float>::min());
      const float s = l[size_t(row * V + j)] - std::log(-std::log(u));
      // Element 0 is taken unconditionally. If its score is NaN, no later comparison is true and
      // it stays the winner; a NaN further on is never greater and is passed over. Ties keep the
      // earlier index.
      if (j == 0 || s > best) {
        best = s;
        at = uint32_t(j);
      }
    }
    return double(at);
  };
  std::mt19937 rng(12);
  const int prev = set_num_threads(available_cpus());
  for (const int rows : {1, 3}) {
    std::vector<float> l(size_t(rows * V));
    for (auto& v : l) v = std::uniform_real_distribution<float>(-4, 4)(rng);
    for (int64_t j = 9000; j < 9100; ++j) l[size_t(j)] = -kInf;
    l[size_t(V - 5)] = kNan;
    // The clamp bounds the noise below at about -4.5, so this element scores at least 25.5, and a
    // logit of at most 4 would need noise above 21 to beat it.
    l[size_t(20000)] = 30.0f;  // wins row 0 unless its element 0 is NaN
    // Element 0 of row 2, so that row must draw index 0.
    if (rows == 3) l[size_t(2 * V)] = kNan;
    const Array a = Array::from_vector<float>(l, {rows, int32_t(V)});
    for (const uint64_t seed : {1u, 77u}) {
      const kernels::RandomKey k = kernels::key_from_seed(seed);
      std::vector<double> want;
      for (int r = 0; r < rows; ++r) want.push_back(sequential(l, r, k));
      if (rows == 3) {
        EXPECT_EQ(want[2], 0.0);
      }
      EXPECT_EQ(want[0], 20000.0);
      for (const int threads : {1, available_cpus()}) {
        set_num_threads(threads);
        EXPECT_EQ(values(random::categorical(a, -1, random::key(seed))), want) << rows << " rows, " << threads;
      }
    }
  }
  set_num_threads(prev);
}

TEST(RandomOps, CategoricalIsSeededAndKeyed) {
  Array logits = Array::from_vector<float>({0, 0, 0, 0, -1e9f, 5, 0, -1e9f}, {2, 4});
  random::seed(3);
  const auto a = values(random::categorical(logits));
  // Resets the shared generator state, so the unkeyed call repeats its draw. The keyed calls below
  // repeat without a reset because they are given equal keys.
  random::seed(3);
  EXPECT_EQ(values(random::categorical(logits)), a);
  EXPECT_EQ(values(random::categorical(logits, -1, random::key(9))),
            values(random::categorical(logits, -1, random::key(9))));
  // Along axis 0 of the transposed logits: the same distribution per column.
  Array t = random::categorical(transpose(logits), 0);
  EXPECT_EQ(t.shape(), (Shape{2}));
  // A large draw follows the probabilities.
  std::vector<float> big;
  // Logits 0 and log 3 weigh 1 to 3, so index 1 has probability 0.75. Summing the drawn indices
  // counts the ones.
  for (int r = 0; r < 2000; ++r) big.insert(big.end(), {0.0f, std::log(3.0f)});
  const auto draws = values(random::categorical(Array::from_vector<float>(big, {2000, 2})));
  double ones = 0;
  for (double d : draws) ones += d;
  // The standard error over 2000 draws is about 0.01, so the tolerance is roughly four of them.
  EXPECT_NEAR(ones / 2000, 0.75, 0.04);
}

}  // namespace
}  // namespace zo::array
