// Quantisation ops on the lazy graph: shapes, dtypes, errors and agreement with the float
// path; gathered products; batch and thread invariance.
#include "array/quantized.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "array/kernels/quantized_int8.h"
#include "array/linalg.h"
#include "array/ops.h"
#include "array/test_util.h"
#include "array/thread_pool.h"
#include "array/transforms.h"

namespace zo::array {
namespace {

using testing::bytes;
using testing::error_of;
using testing::random_array;
using testing::tolerance;
using testing::values;

struct ModeCase {
  const char* mode;
  int group;
  int bits;
};
const ModeCase kModes[] = {{"affine", 64, 4}, {"affine", 32, 3}, {"affine", 128, 6}, {"affine", 32, 8},
                           {"mxfp4", 32, 4},  {"mxfp8", 32, 8},  {"nvfp4", 16, 4}};

TEST(QuantizedOps, QuantizeShapesAndDequantizeDefaults) {
  std::mt19937 rng(1);
  for (const ModeCase& c : kModes) {
    Array w = random_array({2, 3, 256}, Dtype::Bfloat16, rng);
    auto q = quantize(w, c.group, c.bits, c.mode);
    const bool affine = std::string(c.mode) == "affine";
    ASSERT_EQ(q.size(), affine ? 3u : 2u);
    EXPECT_EQ(q[0].shape(), (Shape{2, 3, 256 * c.bits / 32}));
    EXPECT_EQ(q[0].dtype(), Dtype::Uint32);
    EXPECT_EQ(q[1].shape(), (Shape{2, 3, 256 / c.group}));
    EXPECT_EQ(q[1].dtype(), affine ? Dtype::Bfloat16 : Dtype::Uint8);
    std::optional<Array> b = affine ? std::optional<Array>(q[2]) : std::nullopt;
    Array d = dequantize(q[0], q[1], b, c.group, c.bits, c.mode);
    EXPECT_EQ(d.dtype(), Dtype::Bfloat16) << "scales' dtype for affine, bfloat16 otherwise";
    EXPECT_EQ(d.shape(), w.shape());
    Array d32 = dequantize(q[0], q[1], b, c.group, c.bits, c.mode, std::nullopt, Dtype::Float32);
    EXPECT_EQ(d32.dtype(), Dtype::Float32);
    const auto wv = values(w), dv = values(d32);
    double err = 0;
    for (size_t i = 0; i < wv.size(); ++i) err = std::max(err, std::abs(wv[i] - dv[i]));
    EXPECT_LT(err, c.bits >= 6 ? 0.15 : 0.6) << c.mode << " " << c.bits;
  }
}

TEST(QuantizedOps, MatmulAgreesWithDequantizedFloatProduct) {
  std::mt19937 rng(2);
  for (const ModeCase& c : kModes) {
    const bool affine = std::string(c.mode) == "affine";
    // x has batch axes [2, 1] broadcast against w's [3]: output [2, 3, M, N].
    Array x = random_array({2, 1, 3, 128}, Dtype::Float32, rng);
    Array w = random_array({3, 5, 128}, Dtype::Float32, rng);
    auto q = quantize(w, c.group, c.bits, c.mode);
    std::optional<Array> b = affine ? std::optional<Array>(q[2]) : std::nullopt;
    Array y = quantized_matmul(x, q[0], q[1], b, true, c.group, c.bits, c.mode);
    EXPECT_EQ(y.shape(), (Shape{2, 3, 3, 5}));
    Array wd = dequantize(q[0], q[1], b, c.group, c.bits, c.mode, std::nullopt, Dtype::Float32);
    Array ref = matmul(x, transpose(wd, {0, 2, 1}));
    const auto yv = values(y), rv = values(ref);
    for (size_t i = 0; i < yv.size(); ++i) ASSERT_NEAR(yv[i], rv[i], 1e-3) << c.mode << " " << i;
    // Not transposed: W [K, N] quantised along N.
    Array w2 = random_array({128, 128}, Dtype::Float32, rng);
    auto q2 = quantize(w2, c.group, c.bits, c.mode);
    std::optional<Array> b2 = affine ? std::optional<Array>(q2[2]) : std::nullopt;
    Array y2 = quantized_matmul(reshape(x, {6, 128}), q2[0], q2[1], b2, false, c.group, c.bits, c.mode);
    Array r2 = matmul(reshape(x, {6, 128}),
                      dequantize(q2[0], q2[1], b2, c.group, c.bits, c.mode, std::nullopt, Dtype::Float32));
    const auto y2v = values(y2), r2v = values(r2);
    for (size_t i = 0; i < y2v.size(); ++i) ASSERT_NEAR(y2v[i], r2v[i], 1e-3) << c.mode << " " << i;
  }
}

// A float32 x widened from bfloat16 is read as the bfloat16 source; the result is the float32
// product of the same values.
TEST(QuantizedOps, WidenedBf16XIsReadAsBf16) {
  std::mt19937 rng(21);
  Array xb = random_array({1, 2, 256}, Dtype::Bfloat16, rng);
  Array w = random_array({96, 256}, Dtype::Float32, rng);
  auto q = quantize(astype(w, Dtype::Bfloat16), 64, 4, "affine");
  Array y = quantized_matmul(astype(xb, Dtype::Float32), q[0], q[1], q[2], true, 64, 4, "affine");
  EXPECT_EQ(y.dtype(), Dtype::Float32);
  ASSERT_TRUE(y.has_primitive());
  EXPECT_EQ(y.inputs()[0].dtype(), Dtype::Bfloat16);
  Array xf = astype(xb, Dtype::Float32);
  xf.eval();  // computed: read as it is
  Array ref = quantized_matmul(xf, q[0], q[1], q[2], true, 64, 4, "affine");
  EXPECT_EQ(ref.inputs()[0].dtype(), Dtype::Float32);
  const auto yv = values(y), rv = values(ref);
  for (size_t i = 0; i < yv.size(); ++i) ASSERT_NEAR(yv[i], rv[i], 1e-4 * (1 + std::abs(rv[i]))) << i;
}

TEST(QuantizedOps, OutputDtypeRules) {
  std::mt19937 rng(3);
  Array w = random_array({8, 64}, Dtype::Float16, rng);
  auto q = quantize(w, 64, 4);
  Array xb = random_array({1, 64}, Dtype::Bfloat16, rng);
  EXPECT_EQ(quantized_matmul(xb, q[0], q[1], q[2], true, 64, 4).dtype(), Dtype::Float32);  // bf16 x f16
  auto m = quantize(astype(w, Dtype::Float32), 32, 4, "mxfp4");
  EXPECT_EQ(quantized_matmul(xb, m[0], m[1], std::nullopt, true, 32, 4, "mxfp4").dtype(), Dtype::Bfloat16);
}

// Groups with non-finite weights, for every mode. An infinite weight has no finite scale: its
// group reads back (and multiplies) as NaN, never as the near-zero or clipped values a made-up
// scale would give; the other groups of the row are untouched. A NaN weight does not spoil the
// scale of its group's finite neighbours.
TEST(QuantizedOps, NonFiniteWeightsStayVisibleAndConfinedToTheirGroup) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.group) + "/" + std::to_string(c.bits));
    const bool affine = std::string(c.mode) == "affine";
    const int K = 4 * c.group;
    for (float bad : {inf, -inf}) {
      std::vector<float> w(size_t(2 * K), 1.0f);
      w[size_t(c.group + 3)] = bad;  // row 0, group 1
      Array wa = Array::from_vector<float>(w, {2, K});
      auto q = quantize(wa, c.group, c.bits, c.mode);
      std::optional<Array> b = affine ? std::optional<Array>(q[2]) : std::nullopt;
      const auto d = values(dequantize(q[0], q[1], b, c.group, c.bits, c.mode, std::nullopt, Dtype::Float32));
      for (int j = 0; j < 2 * K; ++j) {
        const bool in_bad_group = j >= c.group && j < 2 * c.group;
        if (in_bad_group) {
          EXPECT_TRUE(std::isnan(d[size_t(j)])) << "element " << j << " is " << d[size_t(j)];
        } else {
          EXPECT_NEAR(d[size_t(j)], 1.0, 0.05) << "element " << j;
        }
      }
      // The product over the bad group is NaN for row 0 and exact for row 1.
      const auto y =
          values(quantized_matmul(ones({1, K}, Dtype::Float32), q[0], q[1], b, true, c.group, c.bits, c.mode));
      EXPECT_TRUE(std::isnan(y[0]));
      EXPECT_NEAR(y[1], K, 0.05 * K);
    }
    // A NaN element: the rest of its group keeps its value.
    std::vector<float> w(size_t(K), 0.5f);
    w[5] = nan;
    auto q = quantize(Array::from_vector<float>(w, {1, K}), c.group, c.bits, c.mode);
    std::optional<Array> b = affine ? std::optional<Array>(q[2]) : std::nullopt;
    const auto d = values(dequantize(q[0], q[1], b, c.group, c.bits, c.mode, std::nullopt, Dtype::Float32));
    for (int j = 0; j < K; ++j) {
      if (j == 5) continue;
      EXPECT_NEAR(d[size_t(j)], 0.5, 0.05) << "element " << j;
    }
  }
}

TEST(QuantizedOps, ArgumentErrorsNameTheOp) {
  std::mt19937 rng(4);
  Array w = random_array({8, 64}, Dtype::Float32, rng);
  auto q = quantize(w, 64, 4);
  Array x = random_array({2, 64}, Dtype::Float32, rng);
  EXPECT_EQ(error_of([&] { quantize(w, 48, 4); }),
            "[quantize] The requested group size 48 is not supported. The supported group sizes are 32, 64, and 128.");
  EXPECT_EQ(error_of([&] { quantize(w, 64, 4, "int4"); }), "[quantize] Invalid quantization mode \"int4\".");
  EXPECT_EQ(error_of([&] {
              quantize(random_array({8, 48}, Dtype::Float32, rng), 32, 4);
            }),
            "[quantize] The last dimension of the matrix needs to be divisible by the quantization group size 32. "
            "However the provided matrix has shape (8,48).");
  EXPECT_EQ(error_of([&] { quantize(random_array({64}, Dtype::Float32, rng), 64, 4); }),
            "[quantize] The matrix to be quantized must have at least 2 dimensions but it has only 1.");
  EXPECT_EQ(error_of([&] {
              quantized_matmul(random_array({2, 32}, Dtype::Float32, rng), q[0], q[1], q[2]);
            }),
            "[quantized_matmul] Last dimension of first input with shape (2,32) must match the weight's inner "
            "dimension 64.");
  EXPECT_EQ(error_of([&] { quantized_matmul(x, q[0], q[1], q[2], true, 32, 4); }),
            "[quantized_matmul] The shapes of the weight and scales are incompatible based on bits and group_size. "
            "w.shape() == (8,8) and scales.shape() == (8,1) with group_size=32 and bits=4.");
  // 3 words of 5-bit codes do not hold a whole number of codes.
  EXPECT_EQ(
      error_of([&] {
        dequantize(zeros({4, 3}, Dtype::Uint32), zeros({4, 0}, Dtype::Float32), zeros({4, 0}, Dtype::Float32), 32, 5);
      }),
      "[dequantize] The shapes of the weight and scales are incompatible based on bits and group_size. "
      "w.shape() == (4,3) and scales.shape() == (4,0) with group_size=32 and bits=5.");
  EXPECT_EQ(error_of([&] { quantized_matmul(x, q[0], q[1], std::nullopt); }),
            "[quantized_matmul] Biases must be provided for affine quantization.");
  EXPECT_EQ(error_of([&] { dequantize(q[0], q[1], q[2], 64, 4, "affine", std::nullopt, Dtype::Int32); }),
            "[dequantize] The output dtype must be float16, bfloat16 or float32 but is int32.");
  EXPECT_EQ(error_of([&] { from_fp8(x, Dtype::Float32); }),
            "[from_fp8] The input must be uint8 (raw 8-bit float bytes).");
}

TEST(QuantizedOps, GatherQmmPicksExpertsAndChecksIndices) {
  std::mt19937 rng(5);
  Array x = random_array({3, 1, 64}, Dtype::Float32, rng);   // 3 tokens
  Array w = random_array({4, 16, 64}, Dtype::Float32, rng);  // 4 experts
  auto q = quantize(w, 64, 8);
  Array lhs = Array::from_vector<uint32_t>({0, 1, 2, 2}, {2, 2});
  Array rhs = Array::from_vector<int32_t>({3, 0, 1, 3}, {2, 2});
  Array y = gather_qmm(x, q[0], q[1], q[2], lhs, rhs, true, 64, 8);
  EXPECT_EQ(y.shape(), (Shape{2, 2, 1, 16}));
  const uint32_t li[] = {0, 1, 2, 2}, ri[] = {3, 0, 1, 3};
  const auto yv = values(y);
  for (int i = 0; i < 4; ++i) {
    Array one = quantized_matmul(slice(x, {int(li[i]), 0, 0}, {int(li[i]) + 1, 1, 64}),
                                 slice(q[0], {int(ri[i]), 0, 0}, {int(ri[i]) + 1, 16, 16}),
                                 slice(q[1], {int(ri[i]), 0, 0}, {int(ri[i]) + 1, 16, 1}),
                                 slice(q[2], {int(ri[i]), 0, 0}, {int(ri[i]) + 1, 16, 1}), true, 64, 8);
    const auto ov = values(one);
    for (int n = 0; n < 16; ++n) ASSERT_EQ(yv[i * 16 + n], ov[n]) << "entry " << i;
  }
  Array bad = gather_qmm(x, q[0], q[1], q[2], std::nullopt, Array::from_vector<uint32_t>({4}, {1}), true, 64, 8);
  EXPECT_EQ(error_of([&] { bad.eval(); }), "[gather_qmm] Index 4 is out of range for a batch of 4.");
  Array neg = gather_mm(random_array({2, 3, 4}, Dtype::Float32, rng), random_array({2, 4, 5}, Dtype::Float32, rng),
                        Array::from_vector<int32_t>({-1}, {1}), std::nullopt);
  EXPECT_EQ(error_of([&] { neg.eval(); }), "[gather_mm] Index 4294967295 is out of range for a batch of 2.");
}

// Rows in expert order with sorted_indices run as one product of all the rows: row i equals,
// bit for bit, row i of the dense product of all the rows with its expert's weights (so on the
// kernels a chunk's dense products take: int8 dot products, dequantised tiles, the reference),
// runs longer than one block of rows and one-row runs included, at any thread count. Fewer rows
// than a prefill, or rows not taken in order, keep one-row products.
TEST(QuantizedOps, SortedGatherRunsEachExpertsRowsAsOneProduct) {
  struct Case {
    const char* mode;
    int group, bits;
    int32_t rows;
  };
  const Case cases[] = {{"affine", 64, 4, 40},
                        {"affine", 64, 4, 700},
                        {"affine", 64, 8, 64},
                        {"mxfp4", 32, 4, 48},
                        {"affine", 32, 3, 33}};
  std::mt19937 rng(21);
  const int32_t E = 5, N = 40, K = 128;
  for (const Case& c : cases) {
    const std::string what = std::string(c.mode) + " " + std::to_string(c.bits) + "-bit rows " + std::to_string(c.rows);
    const bool affine = std::string(c.mode) == "affine";
    auto q = quantize(random_array({E, N, K}, Dtype::Bfloat16, rng), c.group, c.bits, c.mode);
    const std::optional<Array> b = affine ? std::optional<Array>(q[2]) : std::nullopt;
    // Expert runs: 0 x1, 1 x(most), 3 x2, 4 x(rest); expert 2 takes none.
    std::vector<uint32_t> ids;
    ids.push_back(0);
    for (int32_t i = 1; i < c.rows - 2 - c.rows / 4; ++i) ids.push_back(1);
    ids.insert(ids.end(), {3, 3});
    while (int32_t(ids.size()) < c.rows) ids.push_back(4);
    Array x = random_array({c.rows, 1, K}, Dtype::Bfloat16, rng);
    Array idx = Array::from_vector<uint32_t>(ids, {c.rows});
    auto gathered = [&](bool sorted, const std::optional<Array>& lhs) {
      return bytes(gather_qmm(x, q[0], q[1], b, lhs, idx, true, c.group, c.bits, c.mode, sorted));
    };
    const std::vector<uint8_t> grouped = gathered(true, std::nullopt);
    const size_t row = size_t(N) * 2;
    std::vector<std::vector<uint8_t>> dense;
    for (int32_t e = 0; e < E; ++e) {
      auto we = [&](const Array& a) { return slice(a, {e, 0, 0}, {e + 1, a.shape(1), a.shape(2)}); };
      const std::optional<Array> be = b ? std::optional<Array>(we(*b)) : std::nullopt;
      dense.push_back(
          bytes(quantized_matmul(reshape(x, {c.rows, K}), we(q[0]), we(q[1]), be, true, c.group, c.bits, c.mode)));
    }
    for (int32_t i = 0; i < c.rows; ++i)
      ASSERT_TRUE(std::equal(grouped.begin() + i * row, grouped.begin() + (i + 1) * row,
                             dense[ids[size_t(i)]].begin() + i * row))
          << what << " row " << i;
    const int prev = set_num_threads(1);
    EXPECT_EQ(gathered(true, std::nullopt), grouped) << what;
    set_num_threads(prev);
    // Rows taken out of order: every row a one-row product, as without the hint.
    std::vector<uint32_t> rev(size_t(c.rows));
    for (int32_t i = 0; i < c.rows; ++i) rev[size_t(i)] = uint32_t(c.rows - 1 - i);
    const Array lhs = Array::from_vector<uint32_t>(rev, {c.rows});
    EXPECT_EQ(gathered(true, lhs), gathered(false, lhs)) << what;
  }
  // Fewer rows than a prefill: the hint changes nothing.
  auto q = quantize(random_array({2, 16, 64}, Dtype::Bfloat16, rng), 64, 4);
  Array x = random_array({31, 1, 64}, Dtype::Bfloat16, rng);
  Array idx = Array::from_vector<uint32_t>(std::vector<uint32_t>(31, 1), {31});
  EXPECT_EQ(bytes(gather_qmm(x, q[0], q[1], q[2], std::nullopt, idx, true, 64, 4, "affine", true)),
            bytes(gather_qmm(x, q[0], q[1], q[2], std::nullopt, idx, true, 64, 4, "affine", false)));
}

TEST(QuantizedOps, RowsAreBatchAndThreadInvariant) {
  std::mt19937 rng(6);
  Array w = random_array({300, 256}, Dtype::Bfloat16, rng);
  auto q = quantize(w, 64, 4);
  Array x = random_array({8, 256}, Dtype::Bfloat16, rng);
  const int prev = set_num_threads(available_cpus());
  const auto all = bytes(quantized_matmul(x, q[0], q[1], q[2]));
  set_num_threads(1);
  EXPECT_EQ(bytes(quantized_matmul(x, q[0], q[1], q[2])), all);
  set_num_threads(available_cpus());
  const size_t row = 300 * 2;
  for (int m : {0, 5, 7}) {
    for (int rows : {1, 2, 3}) {
      const int start = std::max(0, m - rows + 1);
      auto part = bytes(quantized_matmul(slice(x, {start, 0}, {start + rows, 256}), q[0], q[1], q[2]));
      ASSERT_TRUE(
          std::equal(part.begin() + (m - start) * row, part.begin() + (m - start + 1) * row, all.begin() + m * row))
          << "row " << m << " among " << rows;
    }
  }
  set_num_threads(prev);
}

// Decode-sized products (one to three rows of x) give the same bits at every thread count,
// alone and evaluated together with a second product of the same x (one pool job for both),
// on the float kernels and on the int8 few-row kernels: odd column counts, fewer weight rows
// than threads, and a weight whose rows do not fill the last work item.
TEST(QuantizedOps, DecodeProductsAreThreadInvariant) {
  struct Case {
    int K, N, N2, rows;
  };
  const Case cases[] = {
      {256, 301, 77, 1}, {128, 5, 3, 1}, {1024, 1000, 2048, 1}, {512, 999, 1537, 3}, {2048, 64, 9, 2}};
  std::mt19937 rng(17);
  const int prev = set_num_threads(available_cpus());
  for (const bool int8 : {false, true}) {
    kernels::qmm_int8_decode_for_test(int8);
    for (const Case& c : cases) {
      auto q = quantize(random_array({c.N, c.K}, Dtype::Bfloat16, rng), 64, 4);
      auto q2 = quantize(random_array({c.N2, c.K}, Dtype::Bfloat16, rng), 64, 4);
      Array x = random_array({1, c.rows, c.K}, Dtype::Bfloat16, rng);
      const std::string what = std::string(int8 ? "int8" : "float") + " K " + std::to_string(c.K) + " N " +
                               std::to_string(c.N) + " rows " + std::to_string(c.rows);
      set_num_threads(1);
      const auto want = bytes(quantized_matmul(x, q[0], q[1], q[2]));
      const auto want2 = bytes(quantized_matmul(x, q2[0], q2[1], q2[2]));
      ASSERT_EQ(want.size(), size_t(c.rows) * size_t(c.N) * 2) << what;
      // Each output column is computed alone: the weight without its first row, which moves
      // every block boundary by one row, gives the other columns unchanged.
      auto rows_from_1 = [&](const Array& a) { return slice(a, {1, 0}, {c.N, a.shape(1)}); };
      const auto shifted = bytes(quantized_matmul(x, rows_from_1(q[0]), rows_from_1(q[1]), rows_from_1(q[2])));
      for (int r = 0; r < c.rows; ++r)
        ASSERT_TRUE(std::equal(shifted.begin() + size_t(r) * size_t(c.N - 1) * 2,
                               shifted.begin() + size_t(r + 1) * size_t(c.N - 1) * 2,
                               want.begin() + (size_t(r) * size_t(c.N) + 1) * 2))
            << what << ", row " << r << " against the weight's rows from 1";
      for (const int threads : {2, 3, 8}) {
        set_num_threads(threads);
        EXPECT_EQ(bytes(quantized_matmul(x, q[0], q[1], q[2])), want) << what << ", " << threads << " threads";
        Array y = quantized_matmul(x, q[0], q[1], q[2]);
        Array y2 = quantized_matmul(x, q2[0], q2[1], q2[2]);
        eval({y, y2});
        EXPECT_EQ(bytes(y), want) << what << ", together, " << threads << " threads";
        EXPECT_EQ(bytes(y2), want2) << what << ", the second of two, " << threads << " threads";
      }
    }
  }
  kernels::qmm_int8_decode_for_test(std::nullopt);
  set_num_threads(prev);
}

// Single-batch products (2-D and 3-D x) evaluated one after another give the rows of the batched
// product: nothing they share between graphs is written. A 2-D weight goes in without a batch axis.
TEST(QuantizedOps, SingleBatchProductsInSequenceMatchTheBatch) {
  std::mt19937 rng(8);
  Array w = random_array({64, 128}, Dtype::Bfloat16, rng);
  auto q = quantize(w, 64, 4);
  Array x = random_array({4, 128}, Dtype::Bfloat16, rng);
  const auto all = bytes(quantized_matmul(x, q[0], q[1], q[2]));
  const size_t row = 64 * 2;
  for (int m = 0; m < 4; ++m) {
    Array xm = slice(x, {m, 0}, {m + 1, 128});
    for (const Array& in : {xm, reshape(xm, {1, 1, 128})}) {
      auto part = bytes(quantized_matmul(in, q[0], q[1], q[2]));
      ASSERT_TRUE(std::equal(part.begin(), part.end(), all.begin() + m * row)) << "row " << m;
    }
  }
  // Batch axes on x against the single (unbatched) weight matrix.
  EXPECT_EQ(bytes(quantized_matmul(reshape(x, {2, 2, 128}), q[0], q[1], q[2])), all);
}

// Products of 1 to 17 rows (batched decode and verify windows) against a plain float64
// reference on the dequantised weights, for every fast-path weight kind, a reference-path
// mode, odd N and K with an odd number of code blocks. Every row is bit-identical to that row
// projected alone, whether the rows come as [M, K], as a window [1, M, K] or as batches
// [M, 1, K] (taken as rows of one product).
TEST(QuantizedOps, FewRowProductsMatchTheReferenceAndEachRowAlone) {
  struct FewRowCase {
    const char* mode;
    int group, bits;
    int64_t N, K;
    Dtype x_dtype;
  };
  const FewRowCase cases[] = {
      {"affine", 64, 4, 37, 320, Dtype::Bfloat16}, {"affine", 32, 4, 67, 448, Dtype::Float32},
      {"affine", 128, 4, 9, 384, Dtype::Float16},  {"affine", 64, 8, 37, 320, Dtype::Bfloat16},
      {"affine", 32, 8, 67, 352, Dtype::Float32},  {"mxfp4", 32, 4, 37, 320, Dtype::Bfloat16},
      {"affine", 32, 3, 13, 96, Dtype::Bfloat16},
  };
  std::mt19937 rng(12);
  for (const FewRowCase& c : cases) {
    const bool affine = std::string(c.mode) == "affine";
    const int32_t N = int32_t(c.N), K = int32_t(c.K);
    Array w = random_array({N, K}, Dtype::Bfloat16, rng);
    auto q = quantize(w, c.group, c.bits, c.mode);
    const std::optional<Array> b = affine ? std::optional<Array>(q[2]) : std::nullopt;
    const std::vector<double> wd =
        values(dequantize(q[0], q[1], b, c.group, c.bits, c.mode, std::nullopt, Dtype::Float32));
    Array x = random_array({17, K}, c.x_dtype, rng);
    const std::vector<double> xv = values(x);
    auto product = [&](const Array& in) { return quantized_matmul(in, q[0], q[1], b, true, c.group, c.bits, c.mode); };
    const Dtype out = product(slice(x, {0, 0}, {1, K})).dtype();
    const size_t row_bytes = size_t(N) * size_of(out);
    std::vector<std::vector<uint8_t>> alone;
    for (int32_t m = 0; m < 17; ++m) alone.push_back(bytes(product(slice(x, {m, 0}, {m + 1, K}))));
    for (int32_t M = 1; M <= 17; ++M) {
      const std::string what = std::string(c.mode) + " " + std::to_string(c.bits) + "-bit g" + std::to_string(c.group) +
                               " K " + std::to_string(K) + " M " + std::to_string(M);
      Array xm = slice(x, {0, 0}, {M, K});
      Array y = product(xm);
      ASSERT_EQ(y.shape(), (Shape{M, N})) << what;
      const std::vector<double> yv = values(y);
      for (int32_t m = 0; m < M; ++m)
        for (int32_t n = 0; n < N; ++n) {
          double ref = 0, mag = 0;
          for (int32_t k = 0; k < K; ++k) {
            ref += xv[size_t(m) * K + k] * wd[size_t(n) * K + k];
            mag += std::fabs(xv[size_t(m) * K + k] * wd[size_t(n) * K + k]);
          }
          ASSERT_NEAR(yv[size_t(m) * N + n], ref, tolerance(out, mag) + 1e-4 * mag) << what << " at " << m << "," << n;
        }
      const std::vector<uint8_t> flat = bytes(y), window = bytes(product(reshape(xm, {1, M, K}))),
                                 batches = bytes(product(reshape(xm, {M, 1, K})));
      EXPECT_EQ(window, flat) << what;
      EXPECT_EQ(batches, flat) << what;
      for (int32_t m = 0; m < M; ++m)
        ASSERT_TRUE(std::equal(alone[size_t(m)].begin(), alone[size_t(m)].end(), flat.begin() + m * row_bytes))
            << what << " row " << m;
    }
  }
  EXPECT_EQ(quantized_matmul_invariant_rows(), 32);
}

// The rows' relation is the product's argument, held by its node: with shared rows switched to
// the int8 kernel from 2 rows, a product of 4 shared rows takes int8 activations and one of rows
// alone keeps every row's one-row result, built eagerly or replayed from a compiled record.
TEST(QuantizedOps, RowRelationIsTheProductsArgument) {
  if (kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  struct Case {
    const char* name;
    QmmRows rows;
    bool compiled;
    bool int8;  // the rows differ from their one-row products
  };
  const Case cases[] = {
      {"shared", QmmRows::kShared, false, true},
      {"shared, compiled", QmmRows::kShared, true, true},
      {"alone", QmmRows::kAlone, false, false},
      {"alone, compiled", QmmRows::kAlone, true, false},
  };
  std::mt19937 rng(21);
  Array w = random_array({48, 256}, Dtype::Bfloat16, rng);
  const auto q = quantize(w, 64, 4);
  const Array x = random_array({4, 256}, Dtype::Bfloat16, rng);
  const kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
  std::vector<uint8_t> alone;
  for (int32_t m = 0; m < 4; ++m) {
    const std::vector<uint8_t> row = bytes(quantized_matmul(slice(x, {m, 0}, {m + 1, 256}), q[0], q[1], q[2]));
    alone.insert(alone.end(), row.begin(), row.end());
  }
  const bool was_enabled = compile_enabled();
  enable_compile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QmmRows rows = c.rows;
    const Closure body = [rows](const std::vector<Array>& in) {
      return std::vector<Array>{quantized_matmul(in[0], in[1], in[2], in[3], true, 64, 4, "affine", rows)};
    };
    const Closure run = c.compiled ? compile(body) : body;
    // Twice: a compiled closure traces the first call and replays the record for the second.
    for (int call = 0; call < 2; ++call) {
      const std::vector<uint8_t> got = bytes(run({x, q[0], q[1], q[2]}).at(0));
      if (c.int8) {
        EXPECT_NE(got, alone) << "call " << call;
      } else {
        EXPECT_EQ(got, alone) << "call " << call;
      }
    }
  }
  if (!was_enabled) disable_compile();
}

// The routed experts of one token as one node give bitwise what the separate steps give: the
// gathered gate and up products, g * sigmoid(g) * u op by op, the gathered down products, and
// a float32 sum over the pairs in order (a plain loop here), at any thread count; with repeated
// experts, one pair, outputs wider than one block of the sum, and every quantisation mode.
TEST(QuantizedOps, MoeDecodeExpertsEqualsTheSeparateSteps) {
  struct Case {
    const char* mode;
    int group, bits;
    Dtype x, w, out;  // x, weights before quantisation (sets the affine scales' type), result
    std::vector<uint32_t> experts;
  };
  const Case cases[] = {
      {"affine", 64, 4, Dtype::Bfloat16, Dtype::Bfloat16, Dtype::Bfloat16, {4, 0, 5, 2, 0, 1, 3, 4}},
      {"affine", 32, 8, Dtype::Bfloat16, Dtype::Bfloat16, Dtype::Float32, {1, 1, 3}},
      {"affine", 64, 4, Dtype::Float32, Dtype::Float32, Dtype::Float32, {2, 5, 0, 3, 1}},
      {"affine", 128, 6, Dtype::Float32, Dtype::Bfloat16, Dtype::Float16, {3}},
      {"mxfp4", 32, 4, Dtype::Bfloat16, Dtype::Bfloat16, Dtype::Bfloat16, {0, 5, 1, 4}},
      {"mxfp8", 32, 8, Dtype::Float32, Dtype::Float32, Dtype::Float32, {5, 2, 2}},
      {"nvfp4", 16, 4, Dtype::Float32, Dtype::Float32, Dtype::Bfloat16, {1, 0}},
  };
  constexpr int E = 6, K = 256, I = 128, N = 300;
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    const std::string label =
        std::string(c.mode) + " " + std::to_string(c.bits) + " bits, k " + std::to_string(c.experts.size());
    auto stack = [&](int rows, int cols) {
      auto q = quantize(random_array({E, rows, cols}, c.w, rng, -0.5, 0.5), c.group, c.bits, c.mode);
      return QuantizedStack{q[0], q[1], q.size() > 2 ? std::optional<Array>(q[2]) : std::nullopt};
    };
    const QuantizedStack gate = stack(I, K), up = stack(I, K), down = stack(N, I);
    const int k = int(c.experts.size());
    Array x = random_array({1, 1, K}, c.x, rng);
    Array idx = Array::from_vector<uint32_t>(c.experts, {1, 1, k});
    Array w = random_array({1, 1, k}, Dtype::Bfloat16, rng, 0.05, 1.0);
    ASSERT_TRUE(moe_decode_experts_supported(x, gate, up, down, idx, w, c.mode, c.out)) << label;

    // The separate steps, as the expert layer builds them.
    Array rows = reshape(x, {1, 1, 1, 1, K});
    Array g = gather_qmm(rows, gate.w, gate.scales, gate.biases, std::nullopt, idx, true, c.group, c.bits, c.mode);
    Array u = gather_qmm(rows, up.w, up.scales, up.biases, std::nullopt, idx, true, c.group, c.bits, c.mode);
    Array act = multiply(multiply(g, sigmoid(g)), u);
    Array y = gather_qmm(act, down.w, down.scales, down.biases, std::nullopt, idx, true, c.group, c.bits, c.mode);
    const std::vector<double> yv = values(y), wv = values(w);
    std::vector<float> sum(N, 0.0f);
    for (int j = 0; j < k; ++j)
      for (int n = 0; n < N; ++n) sum[size_t(n)] += float(yv[size_t(j * N + n)]) * float(wv[size_t(j)]);
    const auto want = bytes(astype(Array::from_vector<float>(sum, {1, 1, N}), c.out));

    const int prev = set_num_threads(available_cpus());
    for (const int threads : {1, 3, available_cpus()}) {
      set_num_threads(threads);
      Array out = moe_decode_experts(x, gate, up, down, idx, w, c.group, c.bits, c.mode, c.out);
      ASSERT_EQ(out.shape(), (Shape{1, 1, N})) << label;
      ASSERT_EQ(out.dtype(), c.out) << label;
      EXPECT_EQ(bytes(out), want) << label << ", " << threads << " threads";
    }
    set_num_threads(prev);
  }
}

// What the node does not take is declined, and an index outside the stacks fails the
// evaluation with the op's name.
TEST(QuantizedOps, MoeDecodeExpertsDeclinesAndChecksIndices) {
  std::mt19937 rng(32);
  auto stack = [&](int rows, int cols) {
    auto q = quantize(random_array({4, rows, cols}, Dtype::Bfloat16, rng), 64, 4);
    return QuantizedStack{q[0], q[1], q[2]};
  };
  const QuantizedStack gate = stack(64, 128), up = stack(64, 128), down = stack(128, 64);
  Array x = random_array({1, 1, 128}, Dtype::Bfloat16, rng);
  Array idx = Array::from_vector<uint32_t>({0, 3}, {1, 1, 2});
  Array w = random_array({1, 1, 2}, Dtype::Float32, rng);
  EXPECT_TRUE(moe_decode_experts_supported(x, gate, up, down, idx, w, "affine", Dtype::Bfloat16));
  // Two rows of x; float16 activations (no SIMD element-wise loop); signed indices; a mode
  // that is not one; an integer output.
  EXPECT_FALSE(moe_decode_experts_supported(random_array({2, 128}, Dtype::Bfloat16, rng), gate, up, down, idx, w,
                                            "affine", Dtype::Bfloat16));
  QuantizedStack half = gate;
  half.scales = astype(gate.scales, Dtype::Float16);
  half.biases = astype(*gate.biases, Dtype::Float16);
  QuantizedStack half_up = up;
  half_up.scales = astype(up.scales, Dtype::Float16);
  half_up.biases = astype(*up.biases, Dtype::Float16);
  EXPECT_FALSE(
      moe_decode_experts_supported(astype(x, Dtype::Float16), half, half_up, down, idx, w, "affine", Dtype::Bfloat16));
  EXPECT_FALSE(
      moe_decode_experts_supported(x, gate, up, down, astype(idx, Dtype::Int32), w, "affine", Dtype::Bfloat16));
  EXPECT_FALSE(moe_decode_experts_supported(x, gate, up, down, idx, w, "nonsense", Dtype::Bfloat16));
  EXPECT_FALSE(moe_decode_experts_supported(x, gate, up, down, idx, w, "affine", Dtype::Int32));
  Array bad = moe_decode_experts(x, gate, up, down, Array::from_vector<uint32_t>({1, 4}, {1, 1, 2}), w, 64, 4, "affine",
                                 Dtype::Bfloat16);
  EXPECT_EQ(error_of([&] { bad.eval(); }), "[moe_decode_experts] Index 4 is out of range for a batch of 4.");
}

TEST(QuantizedOps, FromFp8) {
  Array x = Array::from_vector<uint8_t>({0x38, 0xc0, 0x7e, 0x01}, {4});
  EXPECT_EQ(values(from_fp8(x, Dtype::Float32)), (std::vector<double>{1.0, -2.0, 448.0, 1.0 / 512}));
  EXPECT_EQ(from_fp8(x, Dtype::Bfloat16).dtype(), Dtype::Bfloat16);
}

}  // namespace
}  // namespace zo::array
