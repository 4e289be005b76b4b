#include "array/kernels/quantized_prefill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "array/kernels/quantized_int8.h"
#include "array/kernels/test_util.h"
#include "hwy/targets.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

// These tests cover the float path, which products of 4-bit and mxfp4 weights with many rows
// take when the int8 path (quantized_int8.h) is off.
struct FloatPathOnly {
  FloatPathOnly() { qmm_int8_enable_for_test(false); }
  ~FloatPathOnly() { qmm_int8_enable_for_test(true); }
};

using PrefillCase = testing::QmmCase;

// A quantised weight [N, K] and M rows of bf16 x.
struct PrefillFixture : testing::QmmFixture {
  explicit PrefillFixture(const PrefillCase& c, int64_t m = 37, int64_t n = 45, int64_t k = 384)
      : QmmFixture(c, m, n, k, 11, -1.0f, 2.0f, ElemBuffer(Dtype::Bfloat16, random_floats(size_t(m * k), 12))) {}

  ElemBuffer run(bool ref) {
    ElemBuffer y(Dtype::Float32, size_t(M * N));
    a.y = y.data();
    if (ref) {
      quantized_matmul_ref(a, 0, M, 0, N);
    } else {
      quantized_matmul(a, 0, M, 0, N);
    }
    return y;
  }
};

TEST(QuantizedPrefill, MatchesReference) {
  const FloatPathOnly float_path;
  const PrefillCase cases[] = {
      {QuantMode::affine, 4, 64, Dtype::Bfloat16, true}, {QuantMode::affine, 4, 32, Dtype::Float16, true},
      {QuantMode::affine, 8, 128, Dtype::Float32, true}, {QuantMode::affine, 8, 128, Dtype::Float32, false},
      {QuantMode::affine, 3, 64, Dtype::Bfloat16, true}, {QuantMode::mxfp4, 4, 32, Dtype::Float32, false},
      {QuantMode::nvfp4, 4, 16, Dtype::Float32, false},
  };
  for (const PrefillCase& c : cases) {
    PrefillFixture f(c);
    ASSERT_TRUE(qmm_prefill_supported(f.a)) << "this machine lacks AVX2+FMA";
    const ElemBuffer fast = f.run(false), ref = f.run(true);
    for (size_t i = 0; i < ref.size(); ++i) {
      double mag = 0;
      for (int64_t k = 0; k < f.K; ++k) mag += std::fabs(f.x.at(size_t((int64_t(i) / f.N) * f.K + k)));
      ASSERT_NEAR(fast.at(i), ref.at(i), 2e-6 * mag + 1e-6)
          << quant_mode_name(c.mode) << " bits " << c.bits << " group " << c.group << " i " << i;
    }
  }
}

TEST(QuantizedPrefill, OnlyManyRowsAndSplitInvariant) {
  const FloatPathOnly float_path;
  PrefillFixture f({QuantMode::affine, 4, 64, Dtype::Bfloat16, true});
  QmmArgs few = f.a;
  few.M = kQmmPrefillRows - 1;
  EXPECT_FALSE(qmm_prefill_supported(few));
  QmmArgs plain = f.a;
  plain.transposed = false;
  EXPECT_FALSE(qmm_prefill_supported(plain));
  const ElemBuffer all = f.run(false);
  // Rows and columns split over several calls give bitwise the same outputs.
  ElemBuffer parts(Dtype::Float32, all.size());
  f.a.y = parts.data();
  quantized_matmul(f.a, 0, 5, 0, 13);
  quantized_matmul(f.a, 0, 5, 13, f.N);
  quantized_matmul(f.a, 5, f.M, 0, 30);
  quantized_matmul(f.a, 5, f.M, 30, f.N);
  EXPECT_EQ(parts.bytes, all.bytes);
}

// Several slices of K and of columns (with a partial last one each) and a partial row tile:
// the widest target this CPU has and the AVX2 baseline give the same bits, and rows computed
// alone or with others are equal.
TEST(QuantizedPrefill, SameBitsOnEveryTargetAndSplit) {
  const FloatPathOnly float_path;
  struct SizedCase {
    PrefillCase c;
    int64_t K;
  };
  // K = 512 + 64 + 32 leaves steps outside whole 64-value chunks; 150 columns end in a
  // partial group of 6.
  for (const auto& [c, K] : {SizedCase{{QuantMode::affine, 4, 64, Dtype::Bfloat16, true}, 576},
                             SizedCase{{QuantMode::affine, 4, 32, Dtype::Bfloat16, false}, 608},
                             SizedCase{{QuantMode::affine, 8, 32, Dtype::Float16, true}, 608},
                             SizedCase{{QuantMode::mxfp4, 4, 32, Dtype::Float32, false}, 576}}) {
    PrefillFixture f(c, 41, 150, K);
    const ElemBuffer best = f.run(false);
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
    const ElemBuffer avx2 = f.run(false);
    hwy::SetSupportedTargetsForTest(0);
    EXPECT_EQ(best.bytes, avx2.bytes) << quant_mode_name(c.mode) << " bits " << c.bits;
    ElemBuffer parts(Dtype::Float32, best.size());
    f.a.y = parts.data();
    for (int64_t m = 0; m < f.M; m += 7)
      for (int64_t n = 0; n < f.N; n += 70) quantized_matmul(f.a, m, std::min(f.M, m + 7), n, std::min(f.N, n + 70));
    EXPECT_EQ(parts.bytes, best.bytes) << quant_mode_name(c.mode) << " bits " << c.bits;
    const ElemBuffer ref = f.run(true);
    for (size_t i = 0; i < ref.size(); ++i) {
      double mag = 0;
      for (int64_t k = 0; k < f.K; ++k) mag += std::fabs(f.x.at(size_t((int64_t(i) / f.N) * f.K + k)));
      ASSERT_NEAR(best.at(i), ref.at(i), 2e-6 * mag + 1e-6) << quant_mode_name(c.mode) << " i " << i;
    }
  }
}

}  // namespace
}  // namespace zo::array::kernels
