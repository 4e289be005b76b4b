#include "array/kernels/quantized_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "array/kernels/quantized_bf16dot.h"
#include "array/kernels/test_util.h"
#include "hwy/targets.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

struct FastCase {
  int bits;
  int group;
  Dtype scale_elem;
  Dtype x_elem;
  bool biases;
  QuantMode mode = QuantMode::affine;
  int64_t K = 384;  // a multiple of the group; 320 and 352 leave an odd block of packed words
};

// A quantised [N, K] matrix built from random weights, plus rows of x.
struct Fixture {
  int64_t M = 11, N = 37, K;
  std::vector<uint32_t> wq;
  ElemBuffer scales, biases, x;
  std::vector<uint8_t> scale_bytes;  // E8M0 scales (mxfp4)
  QmmArgs a;

  explicit Fixture(const FastCase& c, uint32_t seed, int64_t rows = 11) : M(rows), K(c.K) {
    const std::vector<float> w = random_floats(size_t(N * K), seed, -2.0f, 1.0f);
    const ElemBuffer wb(c.scale_elem, w);
    const int64_t groups = K / c.group;
    wq.assign(size_t(N * packed_row_words(K, c.bits)), 0u);
    scales = ElemBuffer(c.scale_elem, size_t(N * groups));
    biases = ElemBuffer(c.scale_elem, size_t(N * groups));
    void* sp = scales.data();
    if (c.mode != QuantMode::affine) {
      scale_bytes.assign(size_t(N * groups), 0);
      sp = scale_bytes.data();
    }
    quantize_rows(c.mode, c.group, c.bits, wb.data(), c.scale_elem, K, 0, N, wq.data(), sp, biases.data());
    x = ElemBuffer(c.x_elem, random_floats(size_t(M * K), seed + 1));
    a.x = x.data();
    a.x_elem = c.x_elem;
    a.x_row_stride = K;
    a.M = M;
    a.N = N;
    a.K = K;
    a.w.bits = c.bits;
    a.w.group_size = c.group;
    a.w.w = wq.data();
    a.w.w_row_stride = packed_row_words(K, c.bits);
    a.w.mode = c.mode;
    a.w.scales = sp;
    a.w.biases = c.biases && c.mode == QuantMode::affine ? biases.data() : nullptr;
    a.w.scale_elem = c.scale_elem;
    a.w.s_row_stride = groups;
    a.y_elem = Dtype::Float32;
    a.y_row_stride = N;
  }

  std::vector<float> run(bool ref, int64_t m0, int64_t m1, int64_t n0, int64_t n1, uint64_t token = 0) {
    std::vector<float> y(size_t(M * N), -7.0f);
    QmmArgs b = a;
    b.y = y.data();
    b.x_token = token;
    if (ref) {
      quantized_matmul_ref(b, m0, m1, n0, n1);
    } else {
      quantized_matmul(b, m0, m1, n0, n1);
    }
    return y;
  }
};

class QuantizedFast : public ::testing::TestWithParam<FastCase> {};

TEST_P(QuantizedFast, MatchesReferenceAndIsBatchInvariant) {
  const FastCase c = GetParam();
  Fixture f(c, 17u + uint32_t(c.bits * 131 + c.group));
  ASSERT_TRUE(qmm_fast_supported(f.a)) << "this machine lacks AVX2+FMA";
  const std::vector<float> ref = f.run(true, 0, f.M, 0, f.N);
  {
    // Leave this thread's buffer of prepared x full of other values first: a product must not
    // read what it did not write (the padding of a part block of codes, say). The low half of
    // each float is a bf16 NaN, so stale bytes read as bf16 or as float show in the results.
    const std::vector<float> xf(size_t(f.M * f.K), std::bit_cast<float>(0x3f80ffc0u));
    std::vector<float> y(size_t(f.M * f.N));
    QmmArgs b = f.a;
    b.x = xf.data();
    b.x_elem = Dtype::Float32;
    b.y = y.data();
    quantized_matmul(b, 0, f.M, 0, f.N);
  }
  const std::vector<float> fast = f.run(false, 0, f.M, 0, f.N, next_qmm_token());
  // Both sum the same f32 products in different orders: error bound ~ K * eps * sum |w x|.
  for (int64_t i = 0; i < f.M * f.N; ++i)
    EXPECT_NEAR(fast[size_t(i)], ref[size_t(i)], 2e-4 * (1.0 + std::fabs(ref[size_t(i)]))) << i;
  // Each row alone, rows in other tiles, other column splits: bitwise the same.
  for (int64_t m = 0; m < f.M; ++m) {
    const std::vector<float> alone = f.run(false, m, m + 1, 0, f.N);
    const std::vector<float> split = f.run(false, m, std::min(f.M, m + 3), 5, f.N);
    for (int64_t n = 0; n < f.N; ++n) {
      const size_t i = size_t(m * f.N + n);
      EXPECT_EQ(std::memcmp(&alone[i], &fast[i], 4), 0) << m << "," << n;
      if (n >= 5) {
        EXPECT_EQ(std::memcmp(&split[i], &fast[i], 4), 0) << m << "," << n;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Affine, QuantizedFast,
    ::testing::Values(
        FastCase{4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true}, FastCase{4, 32, Dtype::Bfloat16, Dtype::Float32, true},
        FastCase{4, 128, Dtype::Float16, Dtype::Float16, true}, FastCase{4, 64, Dtype::Float32, Dtype::Float32, false},
        FastCase{8, 64, Dtype::Bfloat16, Dtype::Bfloat16, true}, FastCase{8, 32, Dtype::Float16, Dtype::Float32, true},
        FastCase{8, 128, Dtype::Float32, Dtype::Bfloat16, true},
        FastCase{4, 32, Dtype::Bfloat16, Dtype::Bfloat16, false, QuantMode::mxfp4},
        FastCase{4, 32, Dtype::Float32, Dtype::Float16, false, QuantMode::mxfp4},
        FastCase{4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 320},
        FastCase{4, 32, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 320},
        FastCase{8, 32, Dtype::Float16, Dtype::Float32, true, QuantMode::affine, 352},
        FastCase{4, 32, Dtype::Bfloat16, Dtype::Bfloat16, false, QuantMode::mxfp4, 320},
        // bf16 x (bf16 dot products where the CPU has them): every group size
        // and scale type, and a half block of codes at the end of a row.
        FastCase{4, 32, Dtype::Float16, Dtype::Bfloat16, true},
        FastCase{4, 128, Dtype::Float32, Dtype::Bfloat16, false, QuantMode::affine, 640},
        FastCase{8, 32, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 352},
        FastCase{8, 32, Dtype::Float16, Dtype::Bfloat16, false, QuantMode::affine, 352},
        FastCase{4, 32, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 448}));

// Switches the fast path to the AVX2 kernels (no AVX-512, no bf16 dot products) for the
// scope's lifetime.
struct ForceAvx2 {
  ForceAvx2() {
    qmm_bf16dot_enable_for_test(false);
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  }
  ~ForceAvx2() {
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    qmm_bf16dot_enable_for_test(true);
  }
};

// Where the CPU has them, the AVX-512 kernels give bitwise the AVX2 results for f32 and f16
// x. For bf16 x the bf16 dot-product kernels sum in another order: both are exact products
// summed in f32, so they agree to f32 accumulation error.
TEST(QuantizedFastTargets, AvxTwoAndAvx512Agree) {
  struct TargetCase {
    FastCase c;
    bool bitwise;
  };
  const TargetCase cases[] = {
      {{4, 64, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 320}, true},
      {{4, 32, Dtype::Bfloat16, Dtype::Float32, true}, true},
      {{8, 32, Dtype::Bfloat16, Dtype::Float16, true, QuantMode::affine, 352}, true},
      {{4, 32, Dtype::Bfloat16, Dtype::Float32, false, QuantMode::mxfp4, 320}, true},
      {{4, 32, Dtype::Bfloat16, Dtype::Bfloat16, false, QuantMode::mxfp4, 320}, false},
      {{4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 320}, false},
      {{4, 32, Dtype::Float16, Dtype::Bfloat16, true}, false},
      {{8, 32, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 352}, false},
      {{8, 128, Dtype::Float32, Dtype::Bfloat16, true, QuantMode::affine, 1024}, false},
  };
  for (const auto& [c, bitwise] : cases) {
    Fixture f(c, 23u);
    ASSERT_TRUE(qmm_fast_supported(f.a)) << "this machine lacks AVX2+FMA";
    const std::vector<float> best = f.run(false, 0, f.M, 0, f.N);
    std::vector<float> avx2;
    {
      ForceAvx2 force;
      avx2 = f.run(false, 0, f.M, 0, f.N);
    }
    if (bitwise) {
      EXPECT_EQ(std::memcmp(best.data(), avx2.data(), best.size() * 4), 0) << c.bits << " bits, K " << c.K;
    } else {
      for (size_t i = 0; i < best.size(); ++i)
        EXPECT_NEAR(best[i], avx2[i], 2e-4 * (1.0 + std::fabs(avx2[i]))) << c.bits << " bits, K " << c.K << " " << i;
    }
  }
}

// The kernel's result for row m of x and weight row n, computed one lane at a time in the
// kernel's own order of operations: per block of eight packed words, lane w sums the products
// of word w's codes (even codes and odd codes apart, then added), times the block's scale into
// the even or odd blocks' lanes (an unpaired last block goes to the even ones), then the lanes
// in a fixed tree, plus the biases times the group sums of x. The products are exact, so the
// kernel's scaling of codes and x by powers of two does not show. Pins today's results bit for
// bit: single-row decode must not change them.
float kernel_order_ref(const Fixture& f, const FastCase& c, int64_t m, int64_t n) {
  const int per = 32 / c.bits, blk = 8 * per, gs = c.group;
  const int64_t K = f.K, groups = K / gs, blocks = K / blk, paired = blocks - blocks % 2;
  const int64_t words = packed_row_words(K, c.bits);
  auto x = [&](int64_t k) { return f.x.at(size_t(m * K + k)); };
  auto code = [&](int64_t k) {
    const uint32_t word = f.wq[size_t(n * words + k / per)];
    return float((word >> ((k % per) * c.bits)) & ((1u << c.bits) - 1u));
  };
  auto lanes = [](const float* t) { return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7])); };
  float even[8] = {}, odd[8] = {};
  for (int64_t b = 0; b < blocks; ++b) {
    float* acc = b < paired && b % 2 == 1 ? odd : even;
    for (int w = 0; w < 8; ++w) {
      const int64_t k0 = b * blk + w * per;
      float d0 = code(k0) * x(k0), d1 = code(k0 + 1) * x(k0 + 1);
      for (int j = 2; j < per; j += 2) {
        d0 = std::fma(code(k0 + j), x(k0 + j), d0);
        d1 = std::fma(code(k0 + j + 1), x(k0 + j + 1), d1);
      }
      const float s = f.scales.at(size_t(n * groups + k0 / gs));
      acc[w] = std::fma(s, d0 + d1, acc[w]);
    }
  }
  float t[8];
  for (int w = 0; w < 8; ++w) t[w] = even[w] + odd[w];
  float bsum = 0.0f;
  if (c.biases) {
    std::vector<float> xs(size_t(groups) + 8, 0.0f), bs(size_t(groups) + 8, 0.0f);
    for (int64_t g = 0; g < groups; ++g) {
      float p[8] = {};
      for (int64_t k = g * gs; k < (g + 1) * gs; k += 8)
        for (int l = 0; l < 8; ++l) p[l] += x(k + l);
      xs[size_t(g)] = lanes(p);
      bs[size_t(g)] = f.biases.at(size_t(n * groups + g));
    }
    // Eight lanes over the groups, then a last (zero-padded) step whatever the count.
    float acc[8] = {};
    int64_t g = 0;
    for (; g + 8 <= groups; g += 8)
      for (int l = 0; l < 8; ++l) acc[l] = std::fma(bs[size_t(g + l)], xs[size_t(g + l)], acc[l]);
    for (int l = 0; l < 8; ++l) acc[l] = std::fma(bs[size_t(g + l)], xs[size_t(g + l)], acc[l]);
    bsum = lanes(acc);
  }
  return lanes(t) + bsum;
}

// One-row and tiled products give the kernel-order reference's values bit for bit, on the
// machine's best kernels and on AVX2, for every bit width, group size and scale type, with
// rows that end in an unpaired block. (bf16 x on CPUs with bf16 dot products takes kernels
// with another order, checked against the reference above within rounding.)
TEST(QuantizedFast, MatchesKernelOrderBitForBit) {
  const FastCase cases[] = {
      {4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true},
      {4, 32, Dtype::Bfloat16, Dtype::Float32, true},
      {4, 128, Dtype::Float16, Dtype::Float16, true},
      {4, 64, Dtype::Float32, Dtype::Float32, false},
      {8, 64, Dtype::Bfloat16, Dtype::Bfloat16, true},
      {8, 32, Dtype::Float16, Dtype::Float32, true},
      {8, 128, Dtype::Float32, Dtype::Bfloat16, true},
      {4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 320},
      {4, 32, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 448},
      {4, 128, Dtype::Float32, Dtype::Bfloat16, true, QuantMode::affine, 640},
      {8, 32, Dtype::Float16, Dtype::Float32, true, QuantMode::affine, 352},
      {8, 32, Dtype::Bfloat16, Dtype::Bfloat16, false, QuantMode::affine, 352},
      {8, 64, Dtype::Bfloat16, Dtype::Float16, true, QuantMode::affine, 2112},
      // 16 and 15 groups: biases in whole vectors and with a part vector at the end.
      {4, 32, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 512},
      {4, 64, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 960},
  };
  for (const bool avx2 : {false, true}) {
    for (const FastCase& c : cases) {
      Fixture f(c, 41u + uint32_t(c.K));
      ASSERT_TRUE(qmm_fast_supported(f.a)) << "this machine lacks AVX2+FMA";
      std::unique_ptr<ForceAvx2> force;
      if (avx2) force = std::make_unique<ForceAvx2>();
      if (qmm_bf16dot_active(f.a)) continue;
      const std::vector<float> tiled = f.run(false, 0, f.M, 0, f.N, next_qmm_token());
      for (int64_t m = 0; m < f.M; ++m) {
        const std::vector<float> alone = f.run(false, m, m + 1, 0, f.N, next_qmm_token());
        for (int64_t n = 0; n < f.N; ++n) {
          const float want = kernel_order_ref(f, c, m, n);
          const size_t i = size_t(m * f.N + n);
          EXPECT_EQ(std::bit_cast<uint32_t>(alone[i]), std::bit_cast<uint32_t>(want))
              << c.bits << " bits, group " << c.group << ", K " << c.K << ", avx2 " << avx2 << ": " << m << "," << n;
          EXPECT_EQ(std::bit_cast<uint32_t>(tiled[i]), std::bit_cast<uint32_t>(want))
              << c.bits << " bits, group " << c.group << ", K " << c.K << ", avx2 " << avx2 << ": " << m << "," << n;
        }
      }
    }
  }
}

// Every count of rows in one call (tiles of eight, four, three, two and one rows, weight rows
// taken two at a time with an odd one left) gives each row the bits of that row alone, on the
// machine's best kernels and on AVX2. The row lengths of a 360M-sized model's products: 960
// ends in an unpaired block and has 15 groups of 64 (a part vector of biases), 2560 has 40.
TEST(QuantizedFast, EveryRowCountGivesOneRowBits) {
  const FastCase cases[] = {
      {4, 64, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 960},
      {4, 64, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 2560},
      {4, 32, Dtype::Float16, Dtype::Float32, true, QuantMode::affine, 512},
      {8, 64, Dtype::Bfloat16, Dtype::Float32, true, QuantMode::affine, 960},
      {4, 32, Dtype::Bfloat16, Dtype::Float32, false, QuantMode::mxfp4, 960},
  };
  const int64_t counts[] = {2, 3, 4, 5, 7, 8, 9, 12, 16};
  for (const bool avx2 : {false, true}) {
    std::unique_ptr<ForceAvx2> force;
    if (avx2) force = std::make_unique<ForceAvx2>();
    for (const FastCase& c : cases) {
      Fixture f(c, 53u + uint32_t(c.K), 16);
      ASSERT_TRUE(qmm_fast_supported(f.a)) << "this machine lacks AVX2+FMA";
      std::vector<std::vector<float>> alone;
      for (int64_t m = 0; m < f.M; ++m) alone.push_back(f.run(false, m, m + 1, 0, f.N, next_qmm_token()));
      for (const int64_t count : counts) {
        // Rows from 16 - count on, so that the rows of a call do not always start at zero.
        const int64_t m0 = f.M - count;
        const std::vector<float> together = f.run(false, m0, f.M, 0, f.N, next_qmm_token());
        for (int64_t m = m0; m < f.M; ++m) {
          const size_t at = size_t(m * f.N);
          EXPECT_EQ(std::memcmp(&together[at], &alone[size_t(m)][at], size_t(f.N) * 4), 0)
              << c.bits << " bits, K " << c.K << ", avx2 " << avx2 << ", " << count << " rows: row " << m;
        }
      }
    }
  }
}

// A table over every row count from 1 to 16 in one call, both bit widths and the three group
// sizes (and mxfp4), short rows and rows of more than 2048 values (which take other tiles from
// four rows on), row lengths that end in an unpaired block of packed words, and an odd number
// of weight rows (so the kernels' two-weight-row tiles leave one over): each row of every call
// gives the bits of that row alone, on the machine's best kernels and on AVX2.
TEST(QuantizedFast, RowCountsOneToSixteenGiveOneRowBits) {
  struct Shape {
    int bits, group;
    int64_t K;
    QuantMode mode = QuantMode::affine;
  };
  const Shape shapes[] = {
      {4, 32, 320},
      {4, 64, 960},
      {4, 128, 640},
      {8, 32, 352},
      {8, 64, 960},
      {8, 128, 1152},
      {4, 32, 2112},
      {4, 64, 2112},
      {4, 128, 2176},
      {8, 32, 2080},
      {8, 64, 2112},
      {8, 128, 2176},
      {4, 32, 2112, QuantMode::mxfp4},
  };
  for (const bool avx2 : {false, true}) {
    std::unique_ptr<ForceAvx2> force;
    if (avx2) force = std::make_unique<ForceAvx2>();
    for (const Shape& sh : shapes) {
      const FastCase c{sh.bits, sh.group, Dtype::Bfloat16, Dtype::Float32, sh.mode == QuantMode::affine, sh.mode, sh.K};
      Fixture f(c, 71u + uint32_t(sh.K + sh.bits), 16);
      ASSERT_EQ(f.N % 2, 1);
      ASSERT_TRUE(qmm_fast_supported(f.a)) << "this machine lacks AVX2+FMA";
      std::vector<std::vector<float>> alone;
      for (int64_t m = 0; m < f.M; ++m) alone.push_back(f.run(false, m, m + 1, 0, f.N, next_qmm_token()));
      for (int64_t count = 1; count <= 16; ++count) {
        const int64_t m0 = (16 - count) / 2;
        // All weight rows, and an odd number of them from an odd one on.
        for (const auto& [n0, n1] : {std::pair<int64_t, int64_t>{0, f.N}, {3, f.N - 1}}) {
          const std::vector<float> together = f.run(false, m0, m0 + count, n0, n1, next_qmm_token());
          for (int64_t m = m0; m < m0 + count; ++m)
            for (int64_t n = n0; n < n1; ++n) {
              const size_t i = size_t(m * f.N + n);
              ASSERT_EQ(std::bit_cast<uint32_t>(together[i]), std::bit_cast<uint32_t>(alone[size_t(m)][i]))
                  << sh.bits << " bits, group " << sh.group << ", K " << sh.K << ", avx2 " << avx2 << ", " << count
                  << " rows from " << m0 << ", columns " << n0 << "-" << n1 << ": row " << m << ", column " << n;
            }
        }
      }
    }
  }
}

// Sum of the sixteen lanes in the order of the bf16 dot-product kernels: lanes i and i + 8,
// then those four apart, then (0 + 2) + (1 + 3).
float lanes16(const float* t) {
  float a[8], b[4];
  for (int i = 0; i < 8; ++i) a[i] = t[i] + t[i + 8];
  for (int i = 0; i < 4; ++i) b[i] = a[i] + a[i + 4];
  return (b[0] + b[2]) + (b[1] + b[3]);
}

// The bf16 dot-product kernels' result for row m of x (bf16) and weight row n, one lane at a
// time in their order of operations. Per block of C codes (128 4-bit, 64 8-bit; a row may end
// in half a block), lane i starts from zero and adds pairs of products, the odd element of each
// pair first, as the instruction does: 4-bit lane i holds codes 8i + 4 + j and 8i + j for
// j = 0..3; 8-bit lanes 0-7 codes 2i + 1, 2i, 16 + 2i + 1, 16 + 2i, lanes 8-15 the same 32 codes
// on. The lane's group scale multiplies it into the lane's running sum. Then per lane the
// biases times the group sums of x (sixteen groups apart), and the lanes. x values that are
// subnormal in bf16 count as zero. Pins the kernels' results bit for bit: single-row decode
// must not change them.
float bf16dot_order_ref(const Fixture& f, const FastCase& c, int64_t m, int64_t n) {
  const int64_t K = f.K, gs = c.group, groups = K / gs, C = c.bits == 4 ? 128 : 64;
  const int64_t words = packed_row_words(K, c.bits);
  const bool mx = c.mode == QuantMode::mxfp4;
  auto x = [&](int64_t k) {
    const float v = f.x.at(size_t(m * K + k));
    return std::fabs(v) < std::numeric_limits<float>::min() ? 0.0f : v;
  };
  auto code = [&](int64_t k) {
    if (k >= K) return 0.0f;
    const int per = 32 / c.bits;
    const uint32_t v = (f.wq[size_t(n * words + k / per)] >> ((k % per) * c.bits)) & ((1u << c.bits) - 1u);
    return mx ? e2m1_to_f32(v) : float(v);
  };
  auto scale = [&](int64_t g) {
    if (g >= groups) return 0.0f;
    return mx ? e8m0_to_f32(f.scale_bytes[size_t(n * groups + g)]) : f.scales.at(size_t(n * groups + g));
  };
  auto prod = [&](int64_t k) { return k < K ? code(k) * x(k) : 0.0f; };
  float acc[16] = {};
  for (int64_t b = 0; b * C < K; ++b) {
    const int64_t k0 = b * C;
    for (int i = 0; i < 16; ++i) {
      float d = 0.0f;
      if (c.bits == 4) {
        for (int j = 0; j < 4; ++j) {
          d += prod(k0 + 8 * i + 4 + j);
          d += prod(k0 + 8 * i + j);
        }
      } else {
        const int64_t q = k0 + (i < 8 ? 2 * i : 32 + 2 * (i - 8));
        for (const int64_t e : {q, q + 16}) {
          d += prod(e + 1);
          d += prod(e);
        }
      }
      acc[i] = std::fma(scale(k0 / gs + (i * C / 16) / gs), d, acc[i]);
    }
  }
  if (c.biases && !mx) {
    std::vector<float> xs(static_cast<size_t>(groups));
    for (int64_t g = 0; g < groups; ++g) {
      float p[16] = {};
      for (int64_t k = g * gs; k < (g + 1) * gs; k += 16)
        for (int l = 0; l < 16; ++l) p[l] += f.x.at(size_t(m * K + k + l));
      xs[size_t(g)] = lanes16(p);
    }
    float bacc[16] = {};
    for (int64_t g = 0; g < groups; ++g)
      bacc[g % 16] = std::fma(f.biases.at(size_t(n * groups + g)), xs[size_t(g)], bacc[g % 16]);
    for (int l = 0; l < 16; ++l) acc[l] += bacc[l];
  }
  return lanes16(acc);
}

// One-row and tiled products of bf16 x on the bf16 dot-product kernels give the kernel-order
// reference's values bit for bit: both bit widths and mxfp4, every group size and scale type,
// rows that end in half a block, with and without biases, and x with subnormal values.
TEST(QuantizedFast, Bf16DotMatchesKernelOrderBitForBit) {
  const FastCase cases[] = {
      {4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 2048},
      {4, 32, Dtype::Bfloat16, Dtype::Bfloat16, true},
      {4, 128, Dtype::Float16, Dtype::Bfloat16, true, QuantMode::affine, 640},
      {4, 64, Dtype::Float32, Dtype::Bfloat16, false, QuantMode::affine, 320},
      {8, 64, Dtype::Bfloat16, Dtype::Bfloat16, true},
      {8, 32, Dtype::Float16, Dtype::Bfloat16, true, QuantMode::affine, 352},
      {8, 128, Dtype::Float32, Dtype::Bfloat16, true, QuantMode::affine, 1024},
      {4, 32, Dtype::Bfloat16, Dtype::Bfloat16, false, QuantMode::mxfp4, 320},
      {4, 32, Dtype::Bfloat16, Dtype::Bfloat16, false, QuantMode::mxfp4, 1024},
      // Scales read in place (bf16 and f32 rows) with an odd half block at the end of the
      // row, whose missing groups must count as zero scales.
      {4, 32, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 320},
      {8, 32, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 352},
      {8, 32, Dtype::Float32, Dtype::Bfloat16, true, QuantMode::affine, 352},
      {4, 128, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 640},
  };
  for (const FastCase& c : cases) {
    Fixture f(c, 43u + uint32_t(c.K));
    if (!qmm_bf16dot_active(f.a)) GTEST_SKIP() << "no AVX-512 BF16";
    // x over a wide range of magnitudes, so that the products' sums round (with values of like
    // size they are mostly exact, and any order would do), and a few values subnormal in bf16.
    for (int64_t i = 0; i < f.M * f.K; ++i) {
      const float v =
          i % 97 == 5 ? (i % 2 ? 1.0f : -3.0f) * 1e-39f : std::ldexp(f.x.at(size_t(i)), int(i * 7 % 41) - 20);
      store_dyn(Dtype::Bfloat16, f.x.data(), i, v);
    }
    const std::vector<float> tiled = f.run(false, 0, f.M, 0, f.N, next_qmm_token());
    for (int64_t m = 0; m < f.M; ++m) {
      const std::vector<float> alone = f.run(false, m, m + 1, 0, f.N, next_qmm_token());
      const std::vector<float> shifted = f.run(false, m, m + 1, 3, f.N, next_qmm_token());
      // Two rows together (one, two and more rows take different scale paths in the kernel).
      const int64_t p0 = std::min(m / 2 * 2, f.M - 2);
      const std::vector<float> pair = f.run(false, p0, p0 + 2, 0, f.N, next_qmm_token());
      for (int64_t n = 0; n < f.N; ++n) {
        const float want = bf16dot_order_ref(f, c, m, n);
        const size_t i = size_t(m * f.N + n);
        EXPECT_EQ(std::bit_cast<uint32_t>(alone[i]), std::bit_cast<uint32_t>(want))
            << c.bits << " bits, group " << c.group << ", K " << c.K << ": " << m << "," << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(tiled[i]), std::bit_cast<uint32_t>(want))
            << c.bits << " bits, group " << c.group << ", K " << c.K << ": " << m << "," << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(pair[i]), std::bit_cast<uint32_t>(want))
            << c.bits << " bits, group " << c.group << ", K " << c.K << ", two rows: " << m << "," << n;
        if (n >= 3) {
          EXPECT_EQ(std::bit_cast<uint32_t>(shifted[i]), std::bit_cast<uint32_t>(want))
              << c.bits << " bits, group " << c.group << ", K " << c.K << ": " << m << "," << n;
        }
      }
    }
  }
}

// The prepared x: the layout and group sums the kernel reads, from a plain loop over the
// elements, for every element type, contiguous and strided rows, and both bit widths.
TEST(QuantizedFast, PreparedXMatchesPlainLayout) {
  struct PrepCase {
    int bits, group;
    Dtype x_elem;
    int64_t K;
    int64_t col_stride;
  };
  const PrepCase cases[] = {{4, 64, Dtype::Bfloat16, 384, 1}, {4, 32, Dtype::Float32, 320, 1},
                            {4, 128, Dtype::Float16, 640, 1}, {8, 64, Dtype::Bfloat16, 352, 1},
                            {8, 32, Dtype::Float32, 96, 1},   {8, 128, Dtype::Float16, 1024, 1},
                            {4, 64, Dtype::Bfloat16, 448, 3}, {8, 32, Dtype::Float32, 352, 2}};
  ForceAvx2 force;  // the float layout (CPUs with bf16 dot products prepare bf16 x their own way)
  for (const PrepCase& c : cases) {
    const int64_t M = 3, K = c.K, groups = K / c.group, per = 32 / c.bits, blk = 8 * per;
    const std::vector<float> values = random_floats(size_t(M * K * c.col_stride), 5u + uint32_t(K));
    const ElemBuffer x(c.x_elem, values);
    QmmArgs a;
    a.x = x.data();
    a.x_elem = c.x_elem;
    a.x_row_stride = K * c.col_stride;
    a.x_col_stride = c.col_stride;
    a.M = M;
    a.N = 8;
    a.K = K;
    a.w.bits = c.bits;
    a.w.group_size = c.group;
    a.w.mode = QuantMode::affine;
    a.w.scale_elem = Dtype::Bfloat16;
    std::vector<float> got(size_t(M * K), -1.0f), got_sums(size_t(M * groups), -1.0f);
    qmm_fast_prepare_x(a, 0, M, got.data(), got_sums.data());
    const int64_t blocks = K / blk, paired = blocks - blocks % 2;
    for (int64_t m = 0; m < M; ++m) {
      auto xv = [&](int64_t k) { return x.at(size_t(m * a.x_row_stride + k * c.col_stride)); };
      for (int64_t g = 0; g < groups; ++g) {
        float p[8] = {};
        for (int64_t k = g * c.group; k < (g + 1) * c.group; k += 8)
          for (int l = 0; l < 8; ++l) p[l] += xv(k + l);
        const float want = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
        EXPECT_EQ(std::bit_cast<uint32_t>(got_sums[size_t(m * groups + g)]), std::bit_cast<uint32_t>(want))
            << c.bits << " bits, K " << K << ": row " << m << " group " << g;
      }
      for (int64_t b = 0; b < blocks; ++b) {
        const int64_t base = m * K + (b - b % 2) * blk + (b < paired ? (b % 2) * 8 : 0);
        const int64_t vstride = b < paired ? 16 : 8;
        for (int64_t j = 0; j < per; ++j)
          for (int64_t w = 0; w < 8; ++w) {
            const float unshift = j < per - 1 ? std::ldexp(1.0f, -int(j) * c.bits) : 1.0f;
            const float want = xv(b * blk + w * per + j) * unshift;
            EXPECT_EQ(std::bit_cast<uint32_t>(got[size_t(base + j * vstride + w)]), std::bit_cast<uint32_t>(want))
                << c.bits << " bits, K " << K << ": row " << m << " block " << b << " code " << j << " word " << w;
          }
      }
    }
  }
}

// x whose elements are not adjacent (a column of a wider array) gives bitwise the results of
// the same values stored contiguously.
TEST(QuantizedFast, StridedXMatchesContiguous) {
  for (const FastCase& c : {FastCase{4, 64, Dtype::Bfloat16, Dtype::Bfloat16, true, QuantMode::affine, 320},
                            FastCase{8, 32, Dtype::Float16, Dtype::Bfloat16, true, QuantMode::affine, 352},
                            FastCase{4, 32, Dtype::Bfloat16, Dtype::Float32, true}}) {
    Fixture f(c, 31u);
    const std::vector<float> want = f.run(false, 0, f.M, 0, f.N);
    // Every value twice as far apart, NaN in between.
    std::vector<float> wide(size_t(2 * f.M * f.K), std::nanf(""));
    for (int64_t i = 0; i < f.M * f.K; ++i) wide[size_t(2 * i)] = f.x.at(size_t(i));
    const ElemBuffer x2(c.x_elem, wide);
    f.a.x = x2.data();
    f.a.x_row_stride = 2 * f.K;
    f.a.x_col_stride = 2;
    const std::vector<float> got = f.run(false, 0, f.M, 0, f.N, next_qmm_token());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0) << c.bits << " bits, K " << c.K;
  }
}

// mxfp4 scale bytes over the E8M0 range (up to 2^113, so sums stay finite): 0 is 2^-127 (a
// subnormal float; row 5 has only such scales), 255 is NaN. The fast paths (bf16 dot products
// for bf16 x) give the reference's values within f32 summation error, and NaN stays in its row.
TEST(QuantizedFast, Mxfp4ExtremeScales) {
  for (const Dtype xe : {Dtype::Bfloat16, Dtype::Float32}) {
    Fixture f(FastCase{4, 32, Dtype::Float32, xe, false, QuantMode::mxfp4, 640}, 31u);
    const int64_t groups = f.K / 32;
    const uint8_t pattern[] = {0, 1, 2, 60, 127, 140, 200, 240};
    for (int64_t n = 0; n < f.N; ++n)
      for (int64_t g = 0; g < groups; ++g)
        f.scale_bytes[size_t(n * groups + g)] = n == 3 && g == 5 ? 255 : n == 5 ? 0 : pattern[(n + g) % 8];
    const std::vector<float> ref = f.run(true, 0, f.M, 0, f.N);
    const std::vector<float> fast = f.run(false, 0, f.M, 0, f.N);
    // The error bound is K * eps * sum |s w x|: the reference on the codes' and x's magnitudes.
    Fixture mag = f;
    mag.a.x = mag.x.data();
    mag.a.w.w = mag.wq.data();
    mag.a.w.scales = mag.scale_bytes.data();
    for (auto& word : mag.wq) word &= 0x77777777u;
    const size_t es = elem_size(xe);
    for (size_t i = es - 1; i < mag.x.bytes.size(); i += es) mag.x.bytes[i] &= 0x7f;
    const std::vector<float> bound = mag.run(true, 0, f.M, 0, f.N);
    for (int64_t m = 0; m < f.M; ++m) {
      for (int64_t n = 0; n < f.N; ++n) {
        const size_t i = size_t(m * f.N + n);
        EXPECT_EQ(std::isnan(fast[i]), n == 3) << m << "," << n;
        if (n != 3) {
          EXPECT_NEAR(fast[i], ref[i], 1e-4 * bound[i]) << m << "," << n;
        }
      }
    }
  }
}

TEST(QuantizedFastSelection, OnlyAffineFourAndEightBitAndMxfp4Transposed) {
  QmmArgs a;
  a.K = 128;
  a.w.group_size = 64;
  a.w.scale_elem = Dtype::Bfloat16;
  const bool avx = [] {
    QmmArgs b;
    b.K = 128;
    b.w.bits = 4;
    b.w.group_size = 64;
    return qmm_fast_supported(b);
  }();
  if (!avx) GTEST_SKIP() << "no AVX2";
  const std::tuple<QuantMode, int, bool, int64_t, bool> cases[] = {
      {QuantMode::affine, 4, true, 128, true},  {QuantMode::affine, 8, true, 96, true},
      {QuantMode::affine, 3, true, 128, false}, {QuantMode::affine, 4, false, 128, false},
      {QuantMode::mxfp4, 4, true, 128, true},   {QuantMode::affine, 4, true, 96, false},
      {QuantMode::mxfp8, 8, true, 128, false},  {QuantMode::mxfp4, 4, false, 128, false},
  };
  for (const auto& [mode, bits, transposed, k, want] : cases) {
    a.w.mode = mode;
    a.w.bits = bits;
    a.transposed = transposed;
    a.K = k;
    a.w.group_size = 32;
    EXPECT_EQ(qmm_fast_supported(a), want) << bits << " " << k;
  }
}

}  // namespace
}  // namespace zo::array::kernels
