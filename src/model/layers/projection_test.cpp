/*
 * Compares projection routes with float32 products computed straight from a dense matrix, over
 * random weights and inputs drawn from fixed seeds. Helpers pair a QuantizedWeight with the matrix
 * it stands for, so the expected value does not depend on the route under test. Two strengths of
 * comparison are used: results of different routes need only agree within a tolerance, while rows
 * projected together and alone must match exactly. Thread scopes, kernel thresholds and
 * environment overrides are held by scoped objects, so their lifetime decides which calls they
 * affect.
 */
#include "model/layers/projection.h"

#include <gtest/gtest.h>

#include <optional>

#include "array/kernels/quantized_int8.h"
#include "base/env.h"
#include "mlx_sys/row_sharing.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/dense_wide_gemv.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// `w` and `dense` must describe the same matrix. A bias is not folded into `dense`; it is read
// from `w.bias` when the expected value is built.
struct WeightCase {
  const char* name;
  QuantizedWeight w;
  MlxArray dense;  // [N, K] reference matrix
};

// Group size and bits keep what QuantizedWeight::dense sets, so `q` has to be quantised to match;
// the callers here all pass 64 and 4 to random_quant.
QuantizedWeight affine_weight(const QuantArrays& q) {
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  return w;
}

// Builds the cases by copying a plain weight and adding one feature at a time. The biased and
// unbiased quantised cases share one matrix, as do the two dense ones, so a failure in only one of
// a pair points at the added part.
std::vector<WeightCase> weight_cases(MlxDtype t, std::mt19937& rng) {
  const int32_t n = 24, k = 64;
  std::vector<WeightCase> out;
  QuantArrays q = random_quant(n, k, 64, 4, t, rng);
  QuantizedWeight affine = affine_weight(q);
  out.push_back({"affine4", affine, q.dense});
  QuantizedWeight biased = affine;
  biased.bias = random_array({n}, t, rng);
  out.push_back({"affine4+bias", biased, q.dense});
  MlxArray m = random_array({n, k}, t, rng);
  QuantizedWeight dense = QuantizedWeight::dense(m);
  out.push_back({"dense", dense, m});
  QuantizedWeight dense_t = dense;
  // The transposed copy is [K, N]. A transpose alone is a strided view of `m`; ops::contiguous
  // lays the values out in row order.
  dense_t.weight_t = ops::contiguous(ops::transpose(m, {1, 0}));
  dense_t.bias = random_array({n}, t, rng);
  out.push_back({"dense+weight_t+bias", dense_t, m});
  return out;
}

// Casts to float32 before multiplying, so half-precision rounding inside the product does not
// enter the expected value. The bias [N] broadcasts over the leading axes, and a one-axis x of [K]
// gives [N].
MlxArray reference(const MlxArray& x, const WeightCase& c) {
  MlxArray y =
      ops::matmul(ops::astype(x, MlxDtype::Float32), ops::transpose(ops::astype(c.dense, MlxDtype::Float32), {1, 0}));
  if (c.w.bias) y = ops::add(y, ops::astype(*c.w.bias, MlxDtype::Float32));
  return y;
}

TEST(ProjectionTest, EveryRouteEqualsThePlainProduct) {
  std::mt19937 rng(61);
  // The shapes cover a plain matrix, a single row, a batch of one-position rows, a window, several
  // rows in both axes, and an x with no row axis at all.
  const std::vector<std::vector<int32_t>> shapes = {{5, 64}, {1, 1, 64}, {3, 1, 64}, {1, 5, 64}, {2, 3, 64}, {64}};
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    for (const WeightCase& c : weight_cases(t, rng)) {
      for (const auto& shape : shapes) {
        MlxArray x = random_array(shape, t, rng);
        MlxArray want = reference(x, c);
        for (bool invariant : {false, true}) {
          MlxArray got = qw_with_policy(x, c.w, invariant, QmmRows::kAlone);
          EXPECT_EQ(got.shape(), want.shape()) << c.name;
          EXPECT_LT(max_abs_diff(got, want), tolerance(t, 8)) << c.name << " invariant=" << invariant;
        }
        EXPECT_LT(max_abs_diff(qw_direct_mlx(x, c.w, QmmRows::kAlone), want), tolerance(t, 8)) << c.name;
        // Opened after the checks above and closed at the end of this shape's iteration, so those
        // checks run outside the exact scope and only the next projection runs inside it.
        fastpath::ScopedQwenLinearMtpExact exact(true);
        EXPECT_LT(max_abs_diff(qw_with_policy(x, c.w, true, QmmRows::kAlone), want), tolerance(t, 8))
            << c.name << " exact";
      }
    }
  }
}

// A batch-invariant request is one product where the runtime's product is row-invariant, and
// each row of a batch [B, 1, K] or a window [1, L, K] comes out bitwise as that row projected
// alone (the bias added alike): quantised weights up to the invariant row count, dense weights
// (with and without the transposed copy) at any count, but not dense weights whose single rows
// take the 2-bit decode shadow.
TEST(ProjectionTest, InvariantRowsEqualEachRowAlone) {
  std::mt19937 rng(64);
  const int32_t n = 40, k = 320;
  QuantArrays q = random_quant(n, k, 64, 4, MlxDtype::Bfloat16, rng);
  QuantizedWeight affine = affine_weight(q);
  affine.bias = random_array({n}, MlxDtype::Bfloat16, rng);
  QuantizedWeight dense = QuantizedWeight::dense(q.dense);
  QuantizedWeight dense_t = dense;
  dense_t.weight_t = ops::contiguous(ops::transpose(q.dense, {1, 0}));
  dense_t.bias = affine.bias;
  MlxArray x = random_array({17, k}, MlxDtype::Bfloat16, rng);
  for (const auto& [name, w] :
       {std::pair{"affine4+bias", affine}, std::pair{"dense", dense}, std::pair{"dense+weight_t+bias", dense_t}}) {
    // The baseline projects each of the 17 rows as its own [1, 1, K] input. The row is made
    // contiguous first, so it does not remain a view into the larger x.
    std::vector<std::vector<float>> alone;
    for (int32_t r = 0; r < 17; ++r) {
      const MlxArray row = ops::reshape(ops::slice(x, {r, 0}, {r + 1, k}, {1, 1}), {1, 1, k});
      alone.push_back(host(qw_with_policy(ops::contiguous(row), w, true, QmmRows::kAlone)));
    }
    // Each count takes a prefix of the same 17 rows, so row r of every batch has alone[r] as its
    // expected result.
    for (int32_t rows : {2, 3, 4, 8, 17}) {
      const MlxArray xs = ops::slice(x, {0, 0}, {rows, k}, {1, 1});
      // Both layouts hold the same values in the same order; only the axis that carries the rows
      // changes.
      for (const std::vector<int32_t>& shape : {std::vector<int32_t>{rows, 1, k}, std::vector<int32_t>{1, rows, k}}) {
        const MlxArray in = ops::reshape(xs, shape);
        EXPECT_TRUE(rows_invariant_in_one_product(in, w)) << name << " " << rows;
        const std::vector<float> got = host(qw_with_policy(in, w, true, QmmRows::kAlone));
        ASSERT_EQ(got.size(), size_t(rows) * n);
        // Output row r occupies elements r * n up to (r + 1) * n, so with n = 40 row 2 is elements
        // 80 to 119. The float vectors are compared for equality, with no tolerance.
        for (int32_t r = 0; r < rows; ++r)
          EXPECT_EQ(std::vector<float>(got.begin() + r * n, got.begin() + (r + 1) * n), alone[size_t(r)])
              << name << ", " << rows << " rows as " << shape[0] << "x" << shape[1] << ", row " << r;
      }
    }
  }
  // Thirty-two rows are too many for the quantised weight, though 17 were accepted above. The
  // dense weight has no such limit and still qualifies.
  const MlxArray long_window = random_array({1, 32, k}, MlxDtype::Bfloat16, rng);
  EXPECT_FALSE(rows_invariant_in_one_product(long_window, affine));
  EXPECT_TRUE(rows_invariant_in_one_product(long_window, dense));
  // The same dense weight qualified with 17 rows above, so the decode shadow alone turns the
  // answer to false here.
  QuantizedWeight shadowed = dense;
  shadowed.decode_q2_weight = q.w;
  shadowed.decode_q2_scales = q.scales;
  shadowed.decode_q2_biases = q.biases;
  EXPECT_FALSE(rows_invariant_in_one_product(x, shadowed));
}

// With shared rows switched to the int8 kernel from 2 rows, the projection's rows take int8
// activations only where its caller says they are shared, and never in a batch-invariant or
// exact projection.
TEST(ProjectionTest, RowsTakeInt8OnlyWhereTheCallerSharesThem) {
  // Without an int8 kernel the shared case could not differ from the float baseline, and its
  // inequality check would fail.
  if (array::kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  // `int8` tells whether the result must differ from the float baseline; the other flags are the
  // inputs of the projection.
  struct Case {
    const char* name;
    QmmRows rows;
    bool batch_invariant;
    bool exact_scope;
    bool int8;
  };
  const Case cases[] = {
      {"shared", QmmRows::kShared, false, false, true},
      {"shared, batch-invariant", QmmRows::kShared, true, false, false},
      {"shared, exact scope", QmmRows::kShared, false, true, false},
      {"alone", QmmRows::kAlone, false, false, false},
  };
  std::mt19937 rng(67);
  const int32_t n = 40, k = 320;
  QuantArrays q = random_quant(n, k, 64, 4, MlxDtype::Bfloat16, rng);
  const QuantizedWeight w = affine_weight(q);
  // float32 x, so that the product is float32: rounded to bf16, int8 and float results agree.
  const MlxArray x = random_array({4, 1, k}, MlxDtype::Float32, rng);
  // Taken before the lowered threshold is in force, and with the batch-invariant flag set, so this
  // baseline uses float activations.
  const std::vector<float> alone = host(qw_with_policy(x, w, true, QmmRows::kAlone));
  // x has four rows, so a threshold of 2 is met in every case and only the caller's flags decide
  // between int8 and float. The setting lasts until the test ends.
  const array::kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional lets the scope be opened for some cases only; it closes at the end of the
    // iteration, before the next case runs.
    std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
    if (c.exact_scope) exact.emplace(true);
    const std::vector<float> got = host(qw_with_policy(x, w, c.batch_invariant, c.rows));
    // One differing value is enough to show that int8 was used. In the other cases all 4 * 40 =
    // 160 values must be equal.
    if (c.int8) {
      EXPECT_NE(got, alone);
    } else {
      EXPECT_EQ(got, alone);
    }
  }
}

// The transposed-weight product of a few rows: its shapes and types, its result in x's type,
// and each row's result bitwise that of the row alone.
TEST(ProjectionTest, DenseWideGemvTakesOneToEightRows) {
  // `yields` tells whether the function returns a product; a refused input gives an empty
  // optional.
  struct Case {
    const char* name;
    std::vector<int32_t> x_shape;
    MlxDtype x_type;
    std::vector<int32_t> wt_shape;
    MlxDtype wt_type;
    bool yields;
  };
  const int32_t k = 96, n = 40;
  // Rows are counted over all axes but the last: {2, 4, k} is eight rows and accepted, {9, k} is
  // nine and refused, and {k} counts as one. The later entries each break one condition on row
  // count, rank, width or element type.
  const Case cases[] = {
      {"one axis", {k}, MlxDtype::Bfloat16, {k, n}, MlxDtype::Bfloat16, true},
      {"one row", {1, 1, k}, MlxDtype::Float32, {k, n}, MlxDtype::Float32, true},
      {"six rows", {1, 6, k}, MlxDtype::Bfloat16, {k, n}, MlxDtype::Bfloat16, true},
      {"eight rows", {2, 4, k}, MlxDtype::Float16, {k, n}, MlxDtype::Float16, true},
      {"bf16 x, f32 weight", {3, k}, MlxDtype::Bfloat16, {k, n}, MlxDtype::Float32, true},
      {"nine rows", {9, k}, MlxDtype::Bfloat16, {k, n}, MlxDtype::Bfloat16, false},
      {"no rows", {0, k}, MlxDtype::Bfloat16, {k, n}, MlxDtype::Bfloat16, false},
      {"scalar x", {}, MlxDtype::Float32, {1, n}, MlxDtype::Float32, false},
      {"width mismatch", {2, k - 1}, MlxDtype::Float32, {k, n}, MlxDtype::Float32, false},
      {"three-axis weight", {2, k}, MlxDtype::Float32, {1, k, n}, MlxDtype::Float32, false},
      {"integer x", {2, k}, MlxDtype::Int32, {k, n}, MlxDtype::Float32, false},
      {"integer weight", {2, k}, MlxDtype::Float32, {k, n}, MlxDtype::Int32, false},
  };
  std::mt19937 rng(71);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MlxArray x = random_array(c.x_shape, c.x_type, rng);
    const MlxArray wt = random_array(c.wt_shape, c.wt_type, rng);
    const std::optional<MlxArray> y = dense_wide_gemv_weight_t(x, wt);
    ASSERT_EQ(y.has_value(), c.yields);
    if (!y) continue;
    // Only the last axis changes, from K to N: {2, 4, 96} becomes {2, 4, 40}, and {96} becomes
    // {40}.
    std::vector<int32_t> want_shape = c.x_shape;
    want_shape.back() = n;
    EXPECT_EQ(y->shape(), want_shape);
    EXPECT_EQ(y->dtype(), c.x_type);
    const MlxArray want =
        ops::matmul(ops::reshape(ops::astype(x, MlxDtype::Float32), {-1, k}), ops::astype(wt, MlxDtype::Float32));
    EXPECT_LT(max_abs_diff(ops::reshape(*y, {-1, n}), want), tolerance(c.x_type, 16));
    // Derived from the element count, so it holds for every rank: {1, 6, 96} has 576 elements,
    // which makes 6 rows.
    const int32_t rows = static_cast<int32_t>(host(x).size()) / k;
    const std::vector<float> all = host(*y);
    for (int32_t r = 0; r < rows; ++r) {
      // A slice is a view of x; the contiguous copy presents the row as an independent one-row
      // input.
      const MlxArray row = ops::contiguous(ops::slice(ops::reshape(x, {rows, k}), {r, 0}, {r + 1, k}, {1, 1}));
      EXPECT_EQ(host(*dense_wide_gemv_weight_t(row, wt)),
                std::vector<float>(all.begin() + r * n, all.begin() + (r + 1) * n))
          << "row " << r;
    }
  }
}

// ZO_MLX_DENSE_WIDE_GEMV sends a dense weight with its transposed copy through the wide
// product, whose result keeps x's type; without it the library's matmul promotes.
TEST(ProjectionTest, WideGemvSwitchRoutesTransposedDenseWeights) {
  // The weight is float32 while x and the bias are bf16. This mix makes the result type reveal the
  // route taken, which the values alone could not do within the tolerance.
  std::mt19937 rng(72);
  const int32_t n = 24, k = 64;
  const MlxArray m = random_array({n, k}, MlxDtype::Float32, rng);
  QuantizedWeight w = QuantizedWeight::dense(m);
  w.weight_t = ops::contiguous(ops::transpose(m, {1, 0}));
  w.bias = random_array({n}, MlxDtype::Bfloat16, rng);
  const MlxArray x = random_array({1, 2, k}, MlxDtype::Bfloat16, rng);
  const MlxArray want = reference(x, {"dense+weight_t", w, m});
  for (const char* value : {"0", "1"}) {
    // The override must be in place before the cells are reset, so that the next read of the
    // switch picks up this iteration's value.
    base::ScopedEnvOverride set("ZO_MLX_DENSE_WIDE_GEMV", value);
    fastpath::reset_switch_cells_for_testing();
    const MlxArray y = qw_with_policy(x, w, false, QmmRows::kAlone);
    EXPECT_EQ(y.dtype(), std::string(value) == "1" ? MlxDtype::Bfloat16 : MlxDtype::Float32) << value;
    EXPECT_LT(max_abs_diff(y, want), tolerance(MlxDtype::Bfloat16, 16)) << value;
    // Nine rows are past the wide product: the library's matmul again.
    EXPECT_EQ(qw_with_policy(random_array({1, 9, k}, MlxDtype::Bfloat16, rng), w, false, QmmRows::kAlone).dtype(),
              MlxDtype::Float32);
  }
  // The last override has already ended with the loop body, so later tests read the surrounding
  // environment again.
  fastpath::reset_switch_cells_for_testing();
}

TEST(ProjectionTest, Mxfp4ModeByGeometry) {
  std::mt19937 rng(62);
  // With 64 columns and groups of 32, each of the 16 rows has two scales.
  MlxArray m = random_array({16, 64}, MlxDtype::Bfloat16, rng);
  std::vector<MlxArray> q = ops::quantize(m, 32, 4);
  // "affine" text with scales, no biases, 4 bits, group 32 counts as MXFP4: the library is
  // asked for mxfp4 codes, which differ from affine codes, so compare with its own dequantise.
  QuantizedWeight w = QuantizedWeight::dense(q[0]);
  // The cast gives the scales the byte type used by this mode. The weight then no longer
  // approximates `m`, so the expected product below is built from the dequantised `w` instead.
  // Leaving out q[2], the affine biases, is part of what selects the mode.
  w.scales = ops::astype(q[1], MlxDtype::Uint8);
  w.group_size = 32;
  w.bits = 4;
  EXPECT_EQ(w.mlx_quantization_mode(), mlx_sys::QuantMode::Mxfp4);
  MlxArray x = random_array({2, 64}, MlxDtype::Bfloat16, rng);
  MlxArray dense =
      ops::dequantize_with_mode(w.weight, *w.scales, nullptr, 32, 4, mlx_sys::QuantMode::Mxfp4, MlxDtype::Bfloat16);
  MlxArray want = ops::matmul(x, ops::transpose(dense, {1, 0}));
  EXPECT_LT(max_abs_diff(qw_with_policy(x, w, false, QmmRows::kAlone), want), tolerance(MlxDtype::Bfloat16, 16));
}

TEST(ProjectionTest, GatherAddsPerExpertBias) {
  std::mt19937 rng(63);
  const int32_t e = 3, n = 8, k = 64;
  MlxArray stack = random_array({e, n, k}, MlxDtype::Float32, rng);
  QuantizedWeight w = QuantizedWeight::dense(stack);
  w.bias = random_array({e, n}, MlxDtype::Float32, rng);
  // The second axis of size 1 broadcasts against the two experts chosen per token, so x [2, 1, 1,
  // K] with indices [2, 2] gives [2, 2, 1, N].
  MlxArray x = random_array({2, 1, 1, k}, MlxDtype::Float32, rng);  // [T, 1, 1, K]
  // The same choices as `indices`, kept as plain integers for the loops below. Token 0 uses
  // experts 2 and 0, token 1 uses expert 1 twice, which covers both unsorted and repeated indices;
  // hence `sorted` is false.
  std::vector<int32_t> idx = {2, 0, 1, 1};
  MlxArray indices = ops::astype(from_values({2, 0, 1, 1}, {2, 2}), MlxDtype::Uint32);
  MlxArray y = qw_gather(x, w, indices, false);
  ASSERT_EQ(y.shape(), (std::vector<int32_t>{2, 2, 1, n}));
  std::vector<float> got = host(y), xs = host(x), ws = host(stack), bs = host(*w.bias);
  for (int t = 0; t < 2; ++t)
    for (int j = 0; j < 2; ++j) {
      const int ex = idx[t * 2 + j];
      for (int o = 0; o < n; ++o) {
        // The stack is flattened with K innermost. Expert 2, output 3 is matrix row 2 * 8 + 3 =
        // 19, so its bias is bs[19] and its weights start at ws[19 * 64] = ws[1216].
        float acc = bs[ex * n + o];
        for (int i = 0; i < k; ++i) acc += xs[t * k + i] * ws[(ex * n + o) * k + i];
        EXPECT_NEAR(got[(t * 2 + j) * n + o], acc, 1e-4);
      }
    }
  EXPECT_EQ(squeeze_switch_singleton(y).shape(), (std::vector<int32_t>{2, 2, n}));
  // Here the second-to-last axis is 4, so the shape must come back unchanged.
  MlxArray flat = random_array({4, n}, MlxDtype::Float32, rng);
  EXPECT_EQ(squeeze_switch_singleton(flat).shape(), (std::vector<int32_t>{4, n}));
}

}  // namespace
}  // namespace zo::model::layers
