// Fused ops on the lazy graph: argument checks, dtype rules, strided views and batch/thread
// invariance (the numerics are covered against references in kernels/*_test.cpp).
#include "array/fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "array/ops.h"
#include "array/test_util.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using testing::bytes;
using testing::error_of;
using testing::random_array;
using testing::values;

// Runs make() with one thread and with all, and checks the results are bitwise equal.
template <class F>
void expect_thread_invariant(F&& make) {
  const int prev = set_num_threads(1);
  const auto one = bytes(make());
  set_num_threads(available_cpus());
  EXPECT_EQ(bytes(make()), one);
  set_num_threads(prev);
}

TEST(FastOps, RmsNormDtypesErrorsAndInvariance) {
  std::mt19937 rng(1);
  Array x = random_array({8, 4096}, Dtype::Bfloat16, rng);
  Array w = random_array({4096}, Dtype::Float32, rng);
  EXPECT_EQ(fast::rms_norm(x, w, 1e-5f).dtype(), Dtype::Float32);
  EXPECT_EQ(fast::rms_norm(x, std::nullopt, 1e-5f).dtype(), Dtype::Bfloat16);
  EXPECT_EQ(error_of([&] { fast::rms_norm(x, random_array({8}, Dtype::Float32, rng), 1e-5f); }),
            "[rms_norm] weight must have one dimension equal to the last dimension of x (8,4096) but has shape (8).");
  EXPECT_EQ(error_of([&] { fast::rms_norm(astype(x, Dtype::Int32), std::nullopt, 1e-5f); }),
            "[rms_norm] x must be a floating point array (float16, bfloat16 or float32) but has dtype int32.");
  Array wb = astype(w, Dtype::Bfloat16);
  expect_thread_invariant([&] { return fast::rms_norm(x, wb, 1e-5f); });
  const auto all = bytes(fast::rms_norm(x, wb, 1e-5f));
  const auto row3 = bytes(fast::rms_norm(slice(x, {3, 0}, {4, 4096}), wb, 1e-5f));
  EXPECT_TRUE(std::equal(row3.begin(), row3.end(), all.begin() + 3 * 4096 * 2));
  // Layer norm without weight: zero mean, unit variance.
  const auto ln = values(fast::layer_norm(astype(x, Dtype::Float32), std::nullopt, std::nullopt, 1e-6f));
  double mean = 0, var = 0;
  for (int i = 0; i < 4096; ++i) mean += ln[i] / 4096;
  for (int i = 0; i < 4096; ++i) var += (ln[i] - mean) * (ln[i] - mean) / 4096;
  EXPECT_NEAR(mean, 0, 1e-4);
  EXPECT_NEAR(var, 1, 1e-3);
}

// The fused SwiGLU activation is bit for bit the three operations it replaces: on dense rows,
// on the gate and up halves of a packed gate/up product (one and several rows, sizes that end
// inside a SIMD block and one that splits over the pool), on other layouts (the transposed
// case runs the separate kernels) and, as the three operations themselves, on float16 and on
// shapes that broadcast. Reversing the order of the products changes the bits in bfloat16, so
// the comparison sees the rounding of each step.
TEST(FastOps, SiluMulIsTheThreeOperationsBitForBit) {
  std::mt19937 rng(7);
  auto unfused = [](const Array& g, const Array& u) { return multiply(multiply(g, sigmoid(g)), u); };
  for (const Dtype t : {Dtype::Bfloat16, Dtype::Float32, Dtype::Float16}) {
    for (const int h : {1, 7, 300, 8192}) {
      for (const int rows : {1, 3}) {
        // Values up to +-12: the sigmoid saturates at both ends.
        const Array gu = random_array({rows, 1, 2 * h}, t, rng, -12, 12);
        const Array gate = slice(gu, {0, 0, 0}, {rows, 1, h}), up = slice(gu, {0, 0, h}, {rows, 1, 2 * h});
        const auto expected = bytes(unfused(gate, up));
        EXPECT_EQ(bytes(fast::silu_mul(gate, up)), expected) << dtype_name(t) << " h=" << h << " rows=" << rows;
        const Array dg = contiguous(gate), du = contiguous(up);
        EXPECT_EQ(bytes(fast::silu_mul(dg, du)), bytes(unfused(dg, du)));
        expect_thread_invariant([&] { return fast::silu_mul(gate, up); });
        if (t == Dtype::Bfloat16 && h == 300) {
          EXPECT_NE(bytes(multiply(gate, multiply(sigmoid(gate), up))), expected);
        }
      }
    }
    Array m = random_array({64, 48}, t, rng), n = random_array({64, 48}, t, rng);
    const Array mt = transpose(m, {1, 0}), nt = transpose(n, {1, 0});
    EXPECT_EQ(bytes(fast::silu_mul(mt, nt)), bytes(unfused(mt, nt))) << dtype_name(t) << " transposed";
    const Array row = random_array({48}, t, rng);
    EXPECT_EQ(bytes(fast::silu_mul(m, row)), bytes(unfused(m, row))) << dtype_name(t) << " broadcast";
  }
}

// A bfloat16 gate or up that is a pending cast of float32 values (a product's float32 output)
// is read through: the activation reads the float32 values and rounds them itself, with the
// bits of casting first, on dense rows, on the halves of a packed product, with only one input
// cast, and on a layout the SIMD rows do not take (transposed). A cast already computed is read
// as it is.
TEST(FastOps, SiluMulReadsThroughAPendingCastWithTheCastsBits) {
  std::mt19937 rng(17);
  const auto cast = [](const Array& a) { return astype(a, Dtype::Bfloat16); };
  const auto computed = [&](const Array& a) {
    Array c = cast(a);
    c.eval();
    return c;
  };
  for (const int h : {1, 7, 300, 8192}) {
    for (const int rows : {1, 3, 8}) {
      // Float32 values with bits below bfloat16's, so that the rounding matters.
      const Array gu = random_array({rows, 1, 2 * h}, Dtype::Float32, rng, -12, 12);
      const Array gate = slice(gu, {0, 0, 0}, {rows, 1, h}), up = slice(gu, {0, 0, h}, {rows, 1, 2 * h});
      const Array dg = contiguous(gate), du = contiguous(up);
      eval({dg, du});
      const auto want = bytes(fast::silu_mul(computed(dg), computed(du)));
      struct Case {
        const char* name;
        Array g, u;
      };
      for (const Case& c :
           {Case{"dense", cast(dg), cast(du)}, Case{"packed halves", cast(gate), cast(up)},
            Case{"gate cast only", cast(dg), computed(du)}, Case{"up cast only", computed(dg), cast(du)}}) {
        const Array y = fast::silu_mul(c.g, c.u);
        EXPECT_EQ(y.dtype(), Dtype::Bfloat16);
        ASSERT_TRUE(y.has_primitive());
        EXPECT_EQ(y.inputs()[0].dtype(), c.g.has_primitive() ? Dtype::Float32 : Dtype::Bfloat16) << c.name;
        EXPECT_EQ(y.inputs()[1].dtype(), c.u.has_primitive() ? Dtype::Float32 : Dtype::Bfloat16) << c.name;
        EXPECT_EQ(bytes(y), want) << c.name << " h=" << h << " rows=" << rows;
      }
      expect_thread_invariant([&] { return fast::silu_mul(cast(gate), cast(up)); });
    }
  }
  const Array m = random_array({64, 48}, Dtype::Float32, rng, -12, 12);
  const Array n = random_array({64, 48}, Dtype::Float32, rng, -12, 12);
  const Array mt = transpose(m, {1, 0}), nt = transpose(n, {1, 0});
  EXPECT_EQ(bytes(fast::silu_mul(cast(mt), cast(nt))), bytes(fast::silu_mul(computed(mt), computed(nt))));
}

// Norm and rotary outputs are new row-major buffers: contiguous() of them adds no node, and the
// values read through it are those of the op. A strided view still gets its copy node.
TEST(FastOps, ContiguousOfNormAndRopeOutputsIsTheOutput) {
  std::mt19937 rng(31);
  Array x = random_array({1, 2, 3, 8}, Dtype::Float32, rng);
  Array n = fast::rms_norm(x, std::nullopt, 1e-5f);
  Array r = fast::rope(n, 8, false, 10000.0f, 1.0f, 3);
  for (const Array& a : {n, r}) {
    EXPECT_EQ(contiguous(a).id(), a.id());
    EXPECT_EQ(contiguous(a, true).id(), a.id());
  }
  const auto want = values(r);
  Array t = transpose(r, {0, 2, 1, 3});
  Array c = contiguous(t);
  EXPECT_NE(c.id(), t.id());
  c.eval();
  EXPECT_TRUE(c.flags().row_contiguous);
  EXPECT_EQ(values(transpose(c, {0, 2, 1, 3})), want);
}

TEST(FastOps, RopeOffsetsAndChecks) {
  std::mt19937 rng(2);
  Array x = random_array({2, 4, 3, 16}, Dtype::Float32, rng);
  // An array offset of [5, 5] equals the integer offset 5; per-row offsets differ by row.
  const auto a = values(fast::rope(x, 16, false, 10000.0f, 1.0f, 5));
  const auto b = values(fast::rope(x, 16, false, std::nullopt, 1.0f, Array::from_vector<int32_t>({5, 5}, {2})));
  EXPECT_EQ(a, b) << "absent base means 10000";
  const auto c = values(fast::rope(x, 16, false, 10000.0f, 1.0f, Array::from_vector<int32_t>({5, 9}, {2})));
  const size_t half = a.size() / 2;
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + half, c.begin()));
  EXPECT_FALSE(std::equal(a.begin() + half, a.end(), c.begin() + half));
  // A frequency table wins over the base.
  Array freqs = Array::from_vector<float>({1, 2, 4, 8, 16, 32, 64, 128}, {8});
  EXPECT_EQ(values(fast::rope(x, 16, true, 10.0f, 1.0f, 0, freqs)),
            values(fast::rope(x, 16, true, 500.0f, 1.0f, 0, freqs)));
  EXPECT_EQ(error_of([&] {
              fast::rope(reshape(x, {8, 48}), 16, false, 1e4f, 1.0f, 0);
            }),
            "[rope] Input must have at least 3 dimensions but has 2.");
  EXPECT_EQ(error_of([&] { fast::rope(x, 7, false, 1e4f, 1.0f, 0); }),
            "[rope] dims must be positive, even and at most the last dimension 16 but is 7.");
  EXPECT_EQ(error_of([&] {
              fast::rope(x, 16, false, 1e4f, 1.0f, Array::from_vector<int32_t>({1, 2, 3}, {3}));
            }),
            "[rope] offset must have shape (1) or (2) but has shape (3).");
  EXPECT_EQ(error_of([&] { fast::rope(x, 16, false, 1e4f, 1.0f, 0, Array::from_vector<float>({1}, {1})); }),
            "[rope] freqs must be one-dimensional with dims / 2 = 8 entries but has shape (1).");
  Array xb = random_array({1, 8, 6, 64}, Dtype::Bfloat16, rng);
  expect_thread_invariant([&] { return fast::rope(xb, 64, false, 1e4f, 1.0f, 11); });
}

// Calls in turn with other bases, tables, positions and widths each use their own angles (the
// kernel keeps the last frequencies and position between calls).
TEST(FastOps, RopeCallsInTurnUseTheirOwnAngles) {
  std::mt19937 rng(4);
  Array x = random_array({1, 2, 1, 16}, Dtype::Float32, rng);
  const auto xv = values(x);
  struct Call {
    int dims;
    float base;  // 0: the table below
    int offset;
  };
  const std::vector<float> table = {1, 3, 9, 27, 81, 243, 729, 2187};
  const Call calls[] = {{16, 1e4f, 7}, {16, 1e4f, 7}, {16, 5e5f, 7}, {16, 0, 7},
                        {16, 1e4f, 8}, {8, 1e4f, 8},  {16, 0, 8}};
  for (const Call& c : calls) {
    std::optional<Array> freqs;
    if (c.base == 0)
      freqs = Array::from_vector<float>(std::vector<float>(table.begin(), table.begin() + c.dims / 2), {c.dims / 2});
    const auto got = values(fast::rope(x, c.dims, false, c.base == 0 ? 1e4f : c.base, 1.0f, c.offset, freqs));
    const int half = c.dims / 2;
    for (int h = 0; h < 2; ++h) {
      const double* row = xv.data() + h * 16;
      for (int j = 0; j < half; ++j) {
        const double inv = c.base == 0 ? 1.0 / table[size_t(j)] : std::pow(double(c.base), -2.0 * j / c.dims);
        const double t = c.offset * inv, x1 = row[j], x2 = row[j + half];
        EXPECT_NEAR(got[size_t(h * 16 + j)], x1 * std::cos(t) - x2 * std::sin(t), 1e-5) << c.dims << " " << c.base;
        EXPECT_NEAR(got[size_t(h * 16 + j + half)], x1 * std::sin(t) + x2 * std::cos(t), 1e-5);
      }
      for (int i = c.dims; i < 16; ++i) EXPECT_EQ(got[size_t(h * 16 + i)], row[i]);
    }
  }
}

// Rows of a batched decode step turn at their own positions, and the kernel keeps the angles
// of the last few positions between calls: each row must get the bits it gets alone at its
// position, with more positions than are kept, positions repeated across calls, and any
// thread count.
TEST(FastOps, RopePerRowOffsetsGiveEachRowAlone) {
  std::mt19937 rng(6);
  const int rows = 21;
  Array x = random_array({rows, 4, 1, 64}, Dtype::Bfloat16, rng);
  const auto xv = values(x);
  std::vector<std::vector<int32_t>> steps = {{}, {}, {}};
  for (int r = 0; r < rows; ++r) {
    steps[0].push_back(300 + 7 * r);
    steps[1].push_back(300 + 7 * ((r * 5) % rows));  // the same positions, other rows
    steps[2].push_back(r % 3 == 0 ? 300 : 1000 + r);
  }
  for (const int threads : {1, available_cpus()}) {
    const int prev = set_num_threads(threads);
    for (const auto& offsets : steps) {
      {
        const auto got = bytes(fast::rope(x, 64, false, 1e6f, 1.0f, Array::from_vector<int32_t>(offsets, {rows})));
        const size_t row_bytes = got.size() / rows;
        for (int r = 0; r < rows; ++r) {
          const Array alone = slice(x, {r, 0, 0, 0}, {r + 1, 4, 1, 64});
          const auto want = bytes(fast::rope(alone, 64, false, 1e6f, 1.0f, offsets[size_t(r)]));
          ASSERT_EQ(want.size(), row_bytes);
          EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + std::ptrdiff_t(r * row_bytes)))
              << "row " << r << " at " << offsets[size_t(r)] << ", " << threads << " threads";
        }
        // And the angles are the row's own: the rotation against plain cos and sin (bf16
        // output, so a tolerance of a few of its steps).
        const auto got_v = values(fast::rope(x, 64, false, 1e6f, 1.0f, Array::from_vector<int32_t>(offsets, {rows})));
        for (int r = 0; r < rows; ++r) {
          for (int h = 0; h < 4; ++h) {
            const size_t at = size_t((r * 4 + h) * 64);
            for (int j = 0; j < 32; ++j) {
              const double t = offsets[size_t(r)] * std::pow(1e6, -2.0 * j / 64), x1 = xv[at + size_t(j)],
                           x2 = xv[at + size_t(j) + 32];
              const double want = x1 * std::cos(t) - x2 * std::sin(t);
              EXPECT_NEAR(got_v[at + size_t(j)], want, 0.02 * std::max(1.0, std::fabs(want))) << r << " " << j;
            }
          }
        }
      }
    }
    set_num_threads(prev);
  }
}

TEST(FastOps, AttentionOverStridedCacheViewsAndErrors) {
  std::mt19937 rng(3);
  // A KV cache with room for 32 tokens holding 12; attention reads the first 12 as a view.
  Array kc = random_array({1, 2, 32, 16}, Dtype::Bfloat16, rng);
  Array vc = random_array({1, 2, 32, 8}, Dtype::Bfloat16, rng);
  Array k = slice(kc, {0, 0, 0, 0}, {1, 2, 12, 16});
  Array v = slice(vc, {0, 0, 0, 0}, {1, 2, 12, 8});
  Array q = random_array({1, 8, 4, 16}, Dtype::Bfloat16, rng);
  Array y = fast::scaled_dot_product_attention(q, k, v, 0.25f, "causal");
  EXPECT_EQ(y.shape(), (Shape{1, 8, 4, 8}));
  EXPECT_EQ(y.dtype(), Dtype::Bfloat16);
  // Same as contiguous copies of the views.
  EXPECT_EQ(bytes(y), bytes(fast::scaled_dot_product_attention(q, contiguous(k), contiguous(v), 0.25f, "causal")));
  expect_thread_invariant([&] { return fast::scaled_dot_product_attention(q, k, v, 0.25f, "causal"); });
  // The last query row alone equals the last row of the prefill.
  const auto last =
      bytes(fast::scaled_dot_product_attention(slice(q, {0, 0, 3, 0}, {1, 8, 4, 16}), k, v, 0.25f, "causal"));
  const auto full = bytes(y);
  for (int h = 0; h < 8; ++h)
    ASSERT_TRUE(std::equal(last.begin() + h * 16, last.begin() + (h + 1) * 16, full.begin() + (h * 4 + 3) * 16));
  // A boolean mask that hides everything gives a uniform average, not NaN.
  Array none = zeros({1, 1, 4, 12}, Dtype::Bool);
  const auto u = values(fast::scaled_dot_product_attention(q, k, v, 0.25f, "", none));
  for (double d : u) EXPECT_FALSE(std::isnan(d));
  EXPECT_EQ(error_of([&] {
              fast::scaled_dot_product_attention(q, slice(k, {0, 0, 0, 0}, {1, 2, 12, 8}), v, 1, "");
            }),
            "[scaled_dot_product_attention] The query head dimension 16 does not match the key head dimension 8.");
  EXPECT_EQ(error_of([&] { fast::scaled_dot_product_attention(q, k, v, 1, "window"); }),
            "[scaled_dot_product_attention] Invalid mask mode \"window\"; expected \"causal\" or \"\".");
  EXPECT_EQ(error_of([&] {
              fast::scaled_dot_product_attention(q, k, v, 1, "", zeros({3, 12}, Dtype::Bool));
            }),
            "[scaled_dot_product_attention] The mask with shape (3,12) cannot be broadcast to (1,8,4,12).");
  EXPECT_EQ(
      error_of([&] { fast::scaled_dot_product_attention(q, k, v, 1, "", std::nullopt, zeros({2}, Dtype::Float32)); }),
      "[scaled_dot_product_attention] sinks must have shape (8) but has shape (2).");
  auto r = fast::try_scaled_dot_product_attention(q, slice(k, {0, 0, 0, 0}, {1, 2, 12, 8}), v, 1, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("[scaled_dot_product_attention] The query head dimension", 0), 0u);
  EXPECT_TRUE(
      fast::try_scaled_dot_product_attention(q, k, v, 1, "causal", std::nullopt, zeros({8}, Dtype::Float32)).ok());
}

// Attention reads keys and values of any float type as float32 and in any layout: half-type
// keys and values give bit for bit the rows of their float32 copies (so nobody need convert a
// cache first), and keys or values strided along the head dimension those of contiguous ones.
TEST(FastOps, AttentionRowsDoNotDependOnTheTypeOrLayoutOfKeys) {
  std::mt19937 rng(9);
  for (Dtype t : {Dtype::Bfloat16, Dtype::Float16}) {
    SCOPED_TRACE(dtype_short_name(t));
    // Three query positions over a cache of 40 keys (a window of drafted tokens), with the
    // causal mask, a boolean mask and none; and 600 keys (two key chunks).
    for (int L : {40, 600}) {
      Array kc = random_array({1, 2, L + 8, 16}, t, rng);
      Array vc = random_array({1, 2, L + 8, 24}, t, rng);
      Array k = slice(kc, {0, 0, 0, 0}, {1, 2, L, 16});
      Array v = slice(vc, {0, 0, 0, 0}, {1, 2, L, 24});
      Array q = random_array({1, 4, 3, 16}, Dtype::Float32, rng);
      Array keep = less(random_array({1, 1, 3, L}, Dtype::Float32, rng), Array::scalar(1.5f));
      // The same keys and values stored dimension-major: strided along the head dimension.
      Array k_cols = transpose(contiguous(transpose(k, {0, 1, 3, 2})), {0, 1, 3, 2});
      Array v_cols = transpose(contiguous(transpose(v, {0, 1, 3, 2})), {0, 1, 3, 2});
      k_cols.eval();
      ASSERT_NE(k_cols.strides(3), 1);
      for (const char* mode : {"causal", "", "mask"}) {
        SCOPED_TRACE(mode);
        auto run = [&](const Array& kk, const Array& vv) {
          if (std::string(mode) == "mask") return bytes(fast::scaled_dot_product_attention(q, kk, vv, 0.25f, "", keep));
          return bytes(fast::scaled_dot_product_attention(q, kk, vv, 0.25f, mode));
        };
        const auto want = run(astype(k, Dtype::Float32), astype(v, Dtype::Float32));
        EXPECT_EQ(run(k, v), want);
        EXPECT_EQ(run(k_cols, v_cols), want);
        EXPECT_EQ(run(k_cols, v), want);
      }
    }
  }
}

TEST(FastOps, GatedDeltaShapesAndTypes) {
  std::mt19937 rng(4);
  Array q = random_array({1, 4, 2, 64}, Dtype::Float32, rng);
  Array v = random_array({1, 4, 6, 128}, Dtype::Float32, rng);
  Array g = random_array({1, 4, 6}, Dtype::Float32, rng, 0.5, 1);
  Array beta = random_array({1, 4, 6}, Dtype::Float32, rng, 0, 1);
  Array s = zeros({1, 6, 128, 64}, Dtype::Float32);
  auto [y, s2] = fast::gated_delta_update(q, q, v, g, beta, s);
  EXPECT_EQ(y.shape(), (Shape{1, 4, 6, 128}));
  EXPECT_EQ(s2.shape(), s.shape());
  eval({y, s2});
  EXPECT_EQ(error_of([&] {
              fast::gated_delta_update(q, q, random_array({1, 4, 5, 128}, Dtype::Float32, rng), g, beta, s);
            }).rfind("[gated_delta_update] Incompatible shapes", 0),
            0u);
  EXPECT_EQ(error_of([&] { fast::gated_delta_update(q, q, v, astype(g, Dtype::Bfloat16), beta, s); }),
            "[gated_delta_update] All inputs must be float32.");
}

}  // namespace
}  // namespace zo::array
