// The SIMD element-wise loops against plain scalar arithmetic: bit for bit where the scalar
// loops are exact (arithmetic, conversions), within a few units in the last place for sigmoid,
// and the same bits for an element wherever it falls in the array.
#include "array/kernels/elementwise_fast.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "array/half.h"
#include "array/kernels/norm.h"
#include "hwy/targets.h"

namespace zo::array::kernels {
namespace {

// Random floats with the awkward values mixed in: signed zeros, infinities, NaN, subnormals,
// values that round to the next bf16 and halfway cases.
std::vector<float> awkward_floats(size_t n, std::mt19937& rng) {
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            1e-40f,
                            -3e-39f,
                            std::bit_cast<float>(0x3f808000u),
                            std::bit_cast<float>(0x3f818000u),
                            3.4e38f,
                            -120.0f,
                            95.0f};
  std::vector<float> v(n);
  std::uniform_real_distribution<float> d(-8, 8);
  for (size_t i = 0; i < n; ++i) v[i] = (rng() % 5 == 0) ? specials[rng() % std::size(specials)] : d(rng);
  return v;
}

// Runs `body` with the best kernels of the CPU and again with the AVX2 ones: both must give
// the scalar results.
template <class F>
void on_each_target(const F& body) {
  body();
  if (::testing::Test::HasFailure()) return;
  hwy::SetSupportedTargetsForTest(HWY_AVX2);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  body();
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

std::vector<uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<uint16_t> o(v.size());
  for (size_t i = 0; i < v.size(); ++i) o[i] = float_to_bf16_bits(v[i]);
  return o;
}

TEST(ElementwiseFast, ArithmeticMatchesScalarBitForBit) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  on_each_target([&] {
    std::mt19937 rng(3);
    for (const size_t n : {size_t(1), size_t(7), size_t(16), size_t(37), size_t(1000)}) {
      const std::vector<float> a = awkward_floats(n, rng), b = awkward_floats(n, rng);
      const std::vector<uint16_t> ah = to_bf16(a), bh = to_bf16(b);
      for (const FastBinary op : {FastBinary::add, FastBinary::subtract, FastBinary::multiply, FastBinary::divide}) {
        auto scalar = [op](float x, float y) {
          switch (op) {
            case FastBinary::add: return x + y;
            case FastBinary::subtract: return x - y;
            case FastBinary::multiply: return x * y;
            case FastBinary::divide: return x / y;
          }
          return 0.0f;
        };
        std::vector<float> y(n);
        ASSERT_TRUE(binary_dense_fast(op, Dtype::Float32, a.data(), b.data(), y.data(), int64_t(n)));
        std::vector<uint16_t> yh(n);
        ASSERT_TRUE(binary_dense_fast(op, Dtype::Bfloat16, ah.data(), bh.data(), yh.data(), int64_t(n)));
        for (size_t i = 0; i < n; ++i) {
          const float want = scalar(a[i], b[i]);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(y[i]));
          } else {
            EXPECT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(want)) << i;
          }
          EXPECT_EQ(yh[i], float_to_bf16_bits(scalar(bf16_bits_to_float(ah[i]), bf16_bits_to_float(bh[i]))))
              << "op " << int(op) << " n " << n << " i " << i;
        }
      }
    }
    // In place (the output is one of the inputs).
    std::vector<uint16_t> x = to_bf16({1.5f, 2.0f, -3.0f}), w = to_bf16({2.0f, 0.25f, 4.0f});
    ASSERT_TRUE(binary_dense_fast(FastBinary::multiply, Dtype::Bfloat16, x.data(), w.data(), x.data(), 3));
    EXPECT_EQ(x, to_bf16({3.0f, 0.5f, -12.0f}));
    EXPECT_FALSE(binary_dense_fast(FastBinary::add, Dtype::Float16, x.data(), w.data(), x.data(), 3));
  });
}

TEST(ElementwiseFast, ConversionsMatchScalarBitForBit) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  on_each_target([&] {
    std::mt19937 rng(4);
    const std::vector<float> a = awkward_floats(53, rng);
    std::vector<uint16_t> h(a.size());
    ASSERT_TRUE(convert_dense_fast(Dtype::Float32, Dtype::Bfloat16, a.data(), h.data(), int64_t(a.size())));
    EXPECT_EQ(h, to_bf16(a));
    std::vector<float> back(a.size());
    ASSERT_TRUE(convert_dense_fast(Dtype::Bfloat16, Dtype::Float32, h.data(), back.data(), int64_t(h.size())));
    for (size_t i = 0; i < h.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(bf16_bits_to_float(h[i])));
    EXPECT_FALSE(convert_dense_fast(Dtype::Float16, Dtype::Float32, h.data(), back.data(), 1));
  });
}

// Every sign, exponent and upper mantissa (all 65536 upper halves) with the lower halves where
// rounding turns: zero, one, just below, at and above the halfway point, all ones. NaNs with
// every payload (signalling ones among them, and those whose rounding would carry into the
// sign) stay NaN with the scalar conversion's quiet bits; values that round up carry into the
// exponent, up to infinity.
TEST(ElementwiseFast, Bf16RoundingMatchesScalarAtEveryTurningPoint) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  on_each_target([&] {
    std::vector<float> a;
    for (uint32_t high = 0; high < 0x10000u; ++high)
      for (const uint32_t low : {0x0000u, 0x0001u, 0x7fffu, 0x8000u, 0x8001u, 0xffffu})
        a.push_back(std::bit_cast<float>((high << 16) | low));
    std::vector<uint16_t> h(a.size());
    ASSERT_TRUE(convert_dense_fast(Dtype::Float32, Dtype::Bfloat16, a.data(), h.data(), int64_t(a.size())));
    const std::vector<uint16_t> want = to_bf16(a);
    for (size_t i = 0; i < a.size(); ++i)
      ASSERT_EQ(h[i], want[i]) << std::hex << "bits 0x" << std::bit_cast<uint32_t>(a[i]);
    // The rounded values through a bf16 product, which rounds its float result the same way
    // (x * 1 gives x back).
    std::vector<uint16_t> ones(a.size(), float_to_bf16_bits(1.0f)), y(a.size());
    ASSERT_TRUE(
        binary_dense_fast(FastBinary::multiply, Dtype::Bfloat16, h.data(), ones.data(), y.data(), int64_t(a.size())));
    EXPECT_EQ(y, h);
  });
}

TEST(ElementwiseFast, SigmoidIsAccurateAndIndependentOfPosition) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  on_each_target([&] {
    std::mt19937 rng(5);
    const std::vector<float> x = awkward_floats(203, rng);
    std::vector<float> y(x.size());
    ASSERT_TRUE(sigmoid_dense_fast(Dtype::Float32, x.data(), y.data(), int64_t(x.size())));
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = 1.0 / (1.0 + std::exp(-double(x[i])));
      if (std::isnan(x[i])) {
        EXPECT_TRUE(std::isnan(y[i]));
      } else {
        EXPECT_NEAR(y[i], want, 4e-7 * want + 1e-37) << x[i];
      }
    }
    // Every element gets the same bits whatever its neighbours and offset: computed in pieces
    // starting at odd offsets (tails through the padded path), and in bf16 in place.
    std::vector<float> pieces(x.size());
    for (size_t i = 0; i < x.size(); i += 13) {
      const size_t n = std::min<size_t>(13, x.size() - i);
      ASSERT_TRUE(sigmoid_dense_fast(Dtype::Float32, x.data() + i, pieces.data() + i, int64_t(n)));
    }
    EXPECT_EQ(std::memcmp(pieces.data(), y.data(), y.size() * sizeof(float)), 0);
    std::vector<uint16_t> h = to_bf16(x);
    const std::vector<uint16_t> hin = h;
    ASSERT_TRUE(sigmoid_dense_fast(Dtype::Bfloat16, h.data(), h.data(), int64_t(h.size())));
    for (size_t i = 0; i < h.size(); ++i) {
      const float xi = bf16_bits_to_float(hin[i]);
      if (std::isnan(xi)) continue;
      const float want = float(1.0 / (1.0 + std::exp(-double(xi))));
      EXPECT_LE(std::abs(bf16_bits_to_float(h[i]) - want), 0.004f * want + 1e-37f) << xi;
    }
  });
}

// RMS norm arguments over rows of x (f32 values, or their bf16 copies) at `stride`, with the
// weight w (likewise) when `weighted`; the output pointer is the caller's.
NormArgs rms_args(Dtype e, const std::vector<float>& xf, const std::vector<uint16_t>& xh, const std::vector<float>& wf,
                  const std::vector<uint16_t>& wh, bool weighted, int64_t stride, int64_t D) {
  NormArgs p;
  p.x = e == Dtype::Float32 ? static_cast<const void*>(xf.data()) : xh.data();
  p.x_elem = p.y_elem = p.w_elem = e;
  p.x_row_stride = stride;
  p.D = D;
  p.weight = weighted ? (e == Dtype::Float32 ? static_cast<const void*>(wf.data()) : wh.data()) : nullptr;
  p.eps = 1e-6f;
  return p;
}

TEST(ElementwiseFast, RmsNormMatchesScalarLoopBitForBit) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  on_each_target([&] {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> d(-3, 3);
    for (const Dtype e : {Dtype::Float32, Dtype::Bfloat16}) {
      for (const int64_t D : {int64_t(5), int64_t(64), int64_t(128), int64_t(1000), int64_t(1024)}) {
        const int64_t rows = 3, stride = D + 3;  // rows at a stride wider than D
        std::vector<float> xf(static_cast<size_t>(rows * stride)), wf(static_cast<size_t>(D));
        for (auto& v : xf) v = d(rng);
        for (auto& v : wf) v = d(rng);
        const std::vector<uint16_t> xh = to_bf16(xf), wh = to_bf16(wf);
        for (const bool weighted : {false, true}) {
          NormArgs p = rms_args(e, xf, xh, wf, wh, weighted, stride, D);
          std::vector<uint32_t> fast(size_t(rows * D)), ref(size_t(rows * D));  // room for either type
          p.y = fast.data();
          ASSERT_TRUE(rms_norm_fast(p, 0, rows));
          p.y = ref.data();
          rms_norm_scalar(p, 0, rows);
          EXPECT_EQ(fast, ref) << dtype_short_name(e) << " D " << D << " weighted " << weighted;
        }
      }
    }
  });
}

// Rows are normalised several at a time: every row of a call gets the bits it gets alone, for
// row counts around the group size and row lengths around the vector width; bf16 rows also
// match the scalar loop (their squares are exact, so the sums' order is all that matters).
TEST(ElementwiseFast, RmsNormRowGroupsGiveEachRowItsOwnBits) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  on_each_target([&] {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> d(-3, 3);
    struct Case {
      int64_t rows, D;
    };
    for (const Dtype e : {Dtype::Float32, Dtype::Bfloat16}) {
      for (const Case c : {Case{1, 1024}, Case{4, 128}, Case{5, 37}, Case{7, 8}, Case{8, 1024}, Case{9, 128},
                           Case{13, 7}, Case{64, 128}}) {
        const int64_t stride = c.D + 1;
        std::vector<float> xf(static_cast<size_t>(c.rows * stride)), wf(static_cast<size_t>(c.D));
        for (auto& v : xf) v = d(rng);
        for (auto& v : wf) v = d(rng);
        const std::vector<uint16_t> xh = to_bf16(xf), wh = to_bf16(wf);
        for (const bool weighted : {false, true}) {
          NormArgs p = rms_args(e, xf, xh, wf, wh, weighted, stride, c.D);
          std::vector<uint32_t> all(size_t(c.rows * c.D)), alone(size_t(c.rows * c.D)), ref(size_t(c.rows * c.D));
          p.y = all.data();
          ASSERT_TRUE(rms_norm_fast(p, 0, c.rows));
          p.y = alone.data();
          for (int64_t r = 0; r < c.rows; ++r) ASSERT_TRUE(rms_norm_fast(p, r, r + 1));
          EXPECT_EQ(all, alone) << dtype_short_name(e) << " rows " << c.rows << " D " << c.D << " weighted "
                                << weighted;
          if (e == Dtype::Bfloat16) {
            p.y = ref.data();
            rms_norm_scalar(p, 0, c.rows);
            EXPECT_EQ(all, ref) << "rows " << c.rows << " D " << c.D << " weighted " << weighted;
          }
        }
      }
    }
  });
}

// Softmax rows against a double-precision reference at lengths around the vector widths and a
// vocabulary's, with masked (-inf) entries and exponentials down to the subnormal range; the
// same bits on AVX2 as with the CPU's best kernels; rows the scalar loop must take refused.
TEST(ElementwiseFast, SoftmaxRowsMatchTheReferenceOnEveryTarget) {
  if (!elementwise_fast_available()) GTEST_SKIP() << "no AVX2";
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> first;  // results with the best kernels
  bool best = true;
  on_each_target([&] {
    std::mt19937 rng(9);
    size_t at = 0;
    for (const int64_t n : {1, 7, 8, 15, 16, 17, 1000, 151936}) {
      std::vector<float> x(static_cast<size_t>(n));
      std::uniform_real_distribution<float> d(-110, 8);
      for (auto& v : x) v = rng() % 7 == 0 ? -kInf : d(rng);
      x[size_t(rng() % size_t(n))] = 3.0f;  // a finite maximum
      for (const Dtype e : {Dtype::Float32, Dtype::Bfloat16}) {
        for (const bool precise : {false, true}) {
          SCOPED_TRACE(std::to_string(n) + (e == Dtype::Float32 ? " f32" : " bf16") + (precise ? " precise" : ""));
          std::vector<float> xin = x;
          const std::vector<uint16_t> xh = to_bf16(x);
          if (e == Dtype::Bfloat16) {
            for (size_t i = 0; i < x.size(); ++i) xin[i] = bf16_bits_to_float(xh[i]);
          }
          std::vector<float> y(x.size());
          std::vector<uint16_t> yh(x.size());
          ASSERT_TRUE(e == Dtype::Float32 ? softmax_row_fast(e, precise, x.data(), y.data(), n)
                                          : softmax_row_fast(e, precise, xh.data(), yh.data(), n));
          if (e == Dtype::Bfloat16) {
            for (size_t i = 0; i < y.size(); ++i) y[i] = bf16_bits_to_float(yh[i]);
          }
          // The difference x - max is taken in float, as the loops take it.
          float mx = -kInf;
          for (float v : xin) mx = std::max(mx, v);
          auto ex = [&](float v) { return std::exp(double(v - mx)); };
          double total = 0;
          for (float v : xin) total += ex(v);
          // Relative to the value (a unit or two in the last place, the sum's rounding), with an
          // absolute floor for the subnormal range the exponentials reach.
          const double rel = e == Dtype::Float32 ? 2e-6 : 1.2e-2;
          for (size_t i = 0; i < y.size(); ++i) {
            const double want = ex(xin[i]) / total;
            EXPECT_NEAR(y[i], want, rel * want + 1e-39) << i << " of " << xin[i];
          }
          if (best) {
            first.push_back(y);
          } else {
            EXPECT_EQ(std::memcmp(first[at].data(), y.data(), y.size() * sizeof(float)), 0) << "differs on AVX2";
          }
          ++at;
        }
      }
    }
    // A NaN anywhere, an infinite maximum or a row of -inf is the scalar loop's (a row of NaN).
    for (const std::vector<float>& row : {std::vector<float>(40, 1.0f), std::vector<float>(40, -kInf)}) {
      for (const size_t pos : {size_t(0), size_t(17), size_t(39)}) {
        std::vector<float> bad = row, y(row.size());
        bad[pos] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_FALSE(softmax_row_fast(Dtype::Float32, false, bad.data(), y.data(), int64_t(bad.size()))) << pos;
        bad[pos] = kInf;
        EXPECT_FALSE(softmax_row_fast(Dtype::Float32, true, bad.data(), y.data(), int64_t(bad.size()))) << pos;
      }
    }
    std::vector<float> masked(33, -kInf), y(33);
    EXPECT_FALSE(softmax_row_fast(Dtype::Float32, false, masked.data(), y.data(), 33));
    best = false;
  });
}

}  // namespace
}  // namespace zo::array::kernels
