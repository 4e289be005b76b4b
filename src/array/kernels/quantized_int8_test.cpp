#include "array/kernels/quantized_int8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "array/kernels/quantized_prefill.h"
#include "array/kernels/test_util.h"
#include "array/thread_pool.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

struct Int8Case {
  QuantMode mode;
  int bits, group;
  Dtype scale_elem;  // affine only (mxfp4 has uint8 scales)
  bool biases;
  Dtype x_elem;
};

std::string case_name(const Int8Case& c) {
  return std::string(quant_mode_name(c.mode)) + " bits " + std::to_string(c.bits) + " group " +
         std::to_string(c.group) + " scales " + dtype_short_name(c.scale_elem) + (c.biases ? " biases" : "") + " x " +
         dtype_short_name(c.x_elem);
}

// M rows of x in [-2, 2]: row 1 with outliers 40 times larger (as activation outlier channels
// are), row 3 zero.
ElemBuffer int8_test_x(Dtype e, int64_t M, int64_t K) {
  std::vector<float> xv = random_floats(size_t(M * K), 22, -2.0f, 2.0f);
  for (int64_t k = 0; k < K; k += 37) xv[size_t(1 * K + k)] *= 40.0f;
  if (M > 3) std::fill(xv.begin() + 3 * K, xv.begin() + 4 * K, 0.0f);
  return ElemBuffer(e, xv);
}

// A quantised weight [N, K] and those rows of x; y [M, N] in f32.
struct Int8Fixture : testing::QmmFixture {
  Int8Case c;

  Int8Fixture(const Int8Case& cs, int64_t m, int64_t n, int64_t k)
      : QmmFixture({cs.mode, cs.bits, cs.group, cs.scale_elem, cs.biases}, m, n, k, 21, -1.0f, 1.5f,
                   int8_test_x(cs.x_elem, m, k)),
        c(cs) {}

  // y by calls over blocks of m_step rows and n_step columns; `shared`: with the rows of x
  // quantised once for all calls (QmmInt8Rows), the blocks run on the pool's threads.
  ElemBuffer run(int64_t m_step, int64_t n_step, bool shared = false) {
    ElemBuffer y(Dtype::Float32, size_t(M * N));
    a.y = y.data();
    a.x_token = next_qmm_token();
    std::unique_ptr<QmmInt8Rows> rows;
    if (shared) rows = std::make_unique<QmmInt8Rows>(a);
    QmmArgs sa = a;
    sa.int8_rows = rows.get();
    const int64_t mb = (M + m_step - 1) / m_step, nb = (N + n_step - 1) / n_step;
    parallel_for(mb * nb, int64_t(1) << 40, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int64_t m = i / nb * m_step, n = i % nb * n_step;
        qmm_int8(sa, m, std::min(M, m + m_step), n, std::min(N, n + n_step));
      }
    });
    return y;
  }

  // Row m of x rounded per group: e = max|x| / 32512, Q = round(x / e) split as Q = 256 h + l
  // with l in [-128, 127]; per group the sums of h and of l, and the rounded values they stand
  // for, 256 e * sum(h) and e * sum(l).
  struct RoundedRow {
    std::vector<float> e, xs_h, xs_l;
    std::vector<int32_t> q, h, l;
  };
  RoundedRow round_x_row(int64_t m) const {
    const int64_t gs = c.group, groups = K / gs;
    RoundedRow r;
    r.e.assign(size_t(groups), 0.0f);
    r.xs_h.assign(size_t(groups), 0.0f);
    r.xs_l.assign(size_t(groups), 0.0f);
    r.q.assign(size_t(K), 0);
    r.h.assign(size_t(K), 0);
    r.l.assign(size_t(K), 0);
    for (int64_t g = 0; g < groups; ++g) {
      float amax = 0.0f;
      for (int64_t k = g * gs; k < (g + 1) * gs; ++k) amax = std::max(amax, std::fabs(x.at(size_t(m * K + k))));
      r.e[size_t(g)] = amax / 32512.0f;
      const float inv = amax == 0.0f ? 0.0f : 32512.0f / amax;
      int32_t sh = 0, sl = 0;
      for (int64_t k = g * gs; k < (g + 1) * gs; ++k) {
        const int32_t q = int32_t(std::nearbyint(x.at(size_t(m * K + k)) * inv));
        const int32_t h = (q + 128) >> 8, l = q - 256 * h;
        EXPECT_TRUE(h >= -127 && h <= 127 && l >= -128 && l <= 127) << q;
        r.q[size_t(k)] = q;
        r.h[size_t(k)] = h;
        r.l[size_t(k)] = l;
        sh += h;
        sl += l;
      }
      r.xs_h[size_t(g)] = 256.0f * r.e[size_t(g)] * float(sh);
      r.xs_l[size_t(g)] = r.e[size_t(g)] * float(sl);
    }
    return r;
  }

  // Weight row n's code k as summed (mxfp4: 2 * value), and its group's scale and bias as the
  // kernels apply them (mxfp4: scale / 2).
  int64_t code(int64_t n, int64_t k) const {
    const uint32_t v = unpack_code(wq.data() + n * a.w.w_row_stride, k, c.bits);
    return c.mode == QuantMode::mxfp4 ? int64_t(2.0f * e2m1_to_f32(v)) : int64_t(v);
  }
  float scale(int64_t si) const {
    return c.mode == QuantMode::mxfp4 ? e8m0_to_f32(scale_bytes[size_t(si)]) * 0.5f : scales.at(size_t(si));
  }
  float bias(int64_t si) const { return a.w.biases != nullptr ? biases.at(size_t(si)) : 0.0f; }

  // The plain form of the documented arithmetic of the panel kernels: per part (high bytes with
  // d = 256 e, low bytes with d = e), exact integer sums of codes times the part, then per group
  // in order acc = fma(sum, scale * d, acc); acc = fma(bias, sum of the part's values, acc);
  // y = high + low. Also `rounded`, the same product in float64 on the rounded x (which every
  // form must give up to float rounding), and the bound on its distance from the exact product:
  // sum over k of |w| * e / 2.
  void reference(std::vector<float>& y, std::vector<double>& rounded, std::vector<double>& bound) const {
    const int64_t gs = c.group, groups = K / gs;
    y.assign(size_t(M * N), 0.0f);
    rounded.assign(size_t(M * N), 0.0);
    bound.assign(size_t(M * N), 0.0);
    std::vector<float> wrow(static_cast<size_t>(K));
    for (int64_t m = 0; m < M; ++m) {
      const RoundedRow r = round_x_row(m);
      for (int64_t n = 0; n < N; ++n) {
        dequantize_row(a.w, n, K, wrow.data());
        float acc_h = 0.0f, acc_l = 0.0f;
        double b = 0.0, exact = 0.0;
        for (int64_t g = 0; g < groups; ++g) {
          const int64_t si = n * groups + g;
          const float s = scale(si), e = r.e[size_t(g)];
          int64_t sum_h = 0, sum_l = 0;
          for (int64_t k = g * gs; k < (g + 1) * gs; ++k) {
            sum_h += code(n, k) * r.h[size_t(k)];
            sum_l += code(n, k) * r.l[size_t(k)];
            exact += double(wrow[size_t(k)]) * double(e) * double(r.q[size_t(k)]);
            b += std::fabs(wrow[size_t(k)]) * e * 0.5;
          }
          acc_h = std::fma(float(sum_h), s * (256.0f * e), acc_h);
          acc_l = std::fma(float(sum_l), s * e, acc_l);
          if (a.w.biases) {
            acc_h = std::fma(bias(si), r.xs_h[size_t(g)], acc_h);
            acc_l = std::fma(bias(si), r.xs_l[size_t(g)], acc_l);
          }
        }
        y[size_t(m * N + n)] = acc_h + acc_l;
        rounded[size_t(m * N + n)] = exact;
        bound[size_t(m * N + n)] = b;
      }
    }
  }

  // The few-row kernel's order (affine 4-bit, fewer rows than qmm_int8_min_rows()): the same
  // rounding of x; per chunk of 64 codes, lane l sums codes 8l .. 8l + 7 times Q = 256 h + l
  // exactly and adds fma(sum, scale * e, f[l]) with its group's scale and e, f being fe for even
  // chunks and fo for odd ones; the bias terms fma(bias, high part's values) then fma(bias, low
  // part's values) go to lane g % 8 in group order; then the lanes of (fe + fo) + bias terms are
  // summed.
  void reference_few(std::vector<float>& y) const {
    const int64_t gs = c.group, groups = K / gs;
    y.assign(size_t(M * N), 0.0f);
    auto lanes_sum = [](const float* t) { return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7])); };
    for (int64_t m = 0; m < M; ++m) {
      const RoundedRow r = round_x_row(m);
      for (int64_t n = 0; n < N; ++n) {
        float fe[8] = {}, fo[8] = {}, b[8] = {};
        for (int64_t k0 = 0; k0 < K; k0 += 64) {
          float* f = (k0 / 64) % 2 == 0 ? fe : fo;
          for (int l = 0; l < 8; ++l) {
            int32_t sum = 0;
            for (int64_t k = k0 + 8 * l; k < k0 + 8 * l + 8; ++k) sum += int32_t(code(n, k)) * r.q[size_t(k)];
            const int64_t g = (k0 + 8 * l) / gs;
            f[l] = std::fma(float(sum), scale(n * groups + g) * r.e[size_t(g)], f[l]);
          }
        }
        if (a.w.biases) {
          for (int64_t g = 0; g < (groups + 7) / 8 * 8; ++g) {
            const float bg = g < groups ? bias(n * groups + g) : 0.0f;
            b[g % 8] = std::fma(bg, g < groups ? r.xs_h[size_t(g)] : 0.0f, b[g % 8]);
            b[g % 8] = std::fma(bg, g < groups ? r.xs_l[size_t(g)] : 0.0f, b[g % 8]);
          }
        }
        float t[8];
        for (int l = 0; l < 8; ++l) t[l] = a.w.biases ? (fe[l] + fo[l]) + b[l] : fe[l] + fo[l];
        y[size_t(m * N + n)] = lanes_sum(t);
      }
    }
  }

  // Sum over k of |w x| for output i: the scale of the float rounding in a product.
  double magnitude(size_t i) const {
    const int64_t m = int64_t(i) / N, n = int64_t(i) % N;
    std::vector<float> wrow(static_cast<size_t>(K));
    dequantize_row(a.w, n, K, wrow.data());
    double mag = 0;
    for (int64_t k = 0; k < K; ++k) mag += std::fabs(double(wrow[size_t(k)]) * x.at(size_t(m * K + k)));
    return mag;
  }
};

const Int8Case kCases[] = {
    {QuantMode::affine, 4, 64, Dtype::Bfloat16, true, Dtype::Bfloat16},
    {QuantMode::affine, 4, 32, Dtype::Float16, true, Dtype::Float32},
    {QuantMode::affine, 4, 128, Dtype::Float32, false, Dtype::Float16},
    {QuantMode::affine, 8, 64, Dtype::Bfloat16, true, Dtype::Bfloat16},
    {QuantMode::affine, 8, 32, Dtype::Float32, false, Dtype::Float32},
    {QuantMode::affine, 8, 128, Dtype::Float16, true, Dtype::Bfloat16},
    {QuantMode::mxfp4, 4, 32, Dtype::Float32, false, Dtype::Bfloat16},
    {QuantMode::mxfp4, 4, 32, Dtype::Float32, false, Dtype::Float32},
};

// Bitwise the documented arithmetic, on every instruction set this CPU has (512-bit and 256-bit
// vectors); within float rounding of the float64 product on the rounded x (the bias terms take
// the rounded x as the code terms do), and within the rounding bound of the exact product
// (quantized_matmul_ref). Sizes that fill no tile or panel evenly: rows and columns not
// multiples of 4, 8, 16 or 32.
TEST(QuantizedInt8, MatchesItsArithmeticAndStaysNearTheExactProduct) {
  struct Size {
    int64_t m, n, k;
  };
  const int choices = qmm_int8_choices_for_test();
  ASSERT_GE(choices, 1) << "this machine lacks AVX2";
  for (const Size sz : {Size{37, 45, 384}, Size{33, 17, 640}, Size{66, 70, 256}}) {
    for (const Int8Case& c : kCases) {
      Int8Fixture f(c, sz.m, sz.n, sz.k);
      std::vector<float> want;
      std::vector<double> rounded, bound;
      f.reference(want, rounded, bound);
      ElemBuffer exact(Dtype::Float32, want.size());
      f.a.y = exact.data();
      quantized_matmul_ref(f.a, 0, f.M, 0, f.N);
      for (int choice = 0; choice < choices; ++choice) {
        qmm_int8_choice_for_test(choice);
        const bool supported = qmm_int8_supported(f.a);
        const std::string isa = qmm_int8_instruction();
        const ElemBuffer y = f.run(f.M, f.N);
        qmm_int8_choice_for_test(0);
        // Without VNNI, 8-bit weights keep to the float path unless forced onto AVX2.
        ASSERT_TRUE(supported || (choice == 0 && c.bits == 8)) << case_name(c);
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(y.at(i), want[i]) << case_name(c) << " " << isa << " i " << i << " M " << f.M << " N " << f.N;
          const double mag = f.magnitude(i);
          ASSERT_NEAR(y.at(i), rounded[i], 4e-6 * mag + 1e-6) << case_name(c) << " i " << i;
          ASSERT_NEAR(y.at(i), exact.at(i), 1.01 * bound[i] + 4e-6 * mag + 1e-6) << case_name(c) << " i " << i;
        }
      }
    }
  }
}

// Shared rows (a batched decode step, a verify window) and int8 decode take the few-row
// kernel: its documented arithmetic, and each row's bits are those of the row run by itself,
// in a call of one row. Only affine 4-bit weights take it (mxfp4 and 8-bit codes stay on the
// float kernels).
TEST(QuantizedInt8, FewSharedRowsMatchTheArithmeticAndTheirRowAlone) {
  for (const Int8Case& c : {kCases[0], kCases[1], kCases[2], kCases[6]}) {
    // K 320: an odd number of chunks of 64, the last without a pair (groups of 128 never have one).
    for (const auto& [M, K] : {std::pair<int64_t, int64_t>{2, 256}, {3, 320}, {5, 256}, {8, 320}, {8, 256}}) {
      if (K % c.group != 0) continue;
      Int8Fixture f(c, M, 40, K);
      f.a.shared_rows = true;
      const bool a4 = c.mode == QuantMode::affine && c.bits == 4;
      qmm_int8_shared_min_rows_for_test(2);
      EXPECT_EQ(qmm_int8_supported(f.a), a4) << case_name(c) << " M " << M;
      qmm_int8_shared_min_rows_for_test(std::nullopt);
      if (!a4) continue;
      std::vector<float> want, panel;
      std::vector<double> rounded, bound;
      f.reference_few(want);
      f.reference(panel, rounded, bound);
      ElemBuffer exact(Dtype::Float32, want.size());
      f.a.y = exact.data();
      quantized_matmul_ref(f.a, 0, f.M, 0, f.N);
      for (bool avx2_only : {false, true}) {
        qmm_int8_avx2_only_for_test(avx2_only);
        const ElemBuffer y = f.run(f.M, f.N);
        const ElemBuffer split = f.run(1, 7);
        qmm_int8_avx2_only_for_test(false);
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(y.at(i), want[i]) << case_name(c) << " M " << M << " i " << i;
          const double mag = f.magnitude(i);
          ASSERT_NEAR(y.at(i), rounded[i], 4e-6 * mag + 1e-6) << case_name(c) << " i " << i;
          ASSERT_NEAR(y.at(i), exact.at(i), 1.01 * bound[i] + 4e-6 * mag + 1e-6) << case_name(c) << " i " << i;
        }
        EXPECT_EQ(split.bytes, y.bytes) << case_name(c) << " M " << M;
      }
      // A row alone in a call of its own gives the same bits.
      Int8Fixture one(c, 2, 40, K);
      for (int64_t k = 0; k < f.K; ++k) store_dyn(c.x_elem, one.x.data(), k, f.x.at(size_t((M - 1) * f.K + k)));
      one.M = one.a.M = 1;
      const ElemBuffer y1 = one.run(1, one.N);
      const ElemBuffer y = f.run(f.M, f.N);
      for (int64_t n = 0; n < f.N; ++n) EXPECT_EQ(y1.at(size_t(n)), y.at(size_t((M - 1) * f.N + n))) << n;
    }
  }
}

// A row's result does not depend on the other rows of the call or on how rows and columns
// are split between calls (and so threads), nor on whether the calls share the quantised rows
// of x (then quantised by whichever thread needs them first, chunk by chunk).
TEST(QuantizedInt8, RowsAndColumnsSplitAnyWayGiveTheSameBits) {
  for (const Int8Case& c : {kCases[0], kCases[3], kCases[6]}) {
    Int8Fixture f(c, 41, 150, 256);
    const ElemBuffer all = f.run(f.M, f.N);
    for (const auto& [ms, ns] : {std::pair<int64_t, int64_t>{1, 150}, {7, 13}, {5, 64}, {41, 9}, {16, 16}}) {
      for (const bool shared : {false, true}) {
        EXPECT_EQ(f.run(ms, ns, shared).bytes, all.bytes)
            << case_name(c) << " split " << ms << "x" << ns << " shared " << shared;
      }
    }
  }
}

// NaN in one row of x gives NaN in that row only; a row of zeros gives the bias terms only.
TEST(QuantizedInt8, NonFiniteAndZeroRowsStayInTheirRow) {
  Int8Fixture f(kCases[0], 32, 20, 128);
  store_dyn(f.x.elem, f.x.data(), 5 * f.K + 70, std::nanf(""));
  const ElemBuffer y = f.run(f.M, f.N);
  ElemBuffer exact(Dtype::Float32, y.size());
  f.a.y = exact.data();
  quantized_matmul_ref(f.a, 0, f.M, 0, f.N);
  for (int64_t m = 0; m < f.M; ++m)
    for (int64_t n = 0; n < f.N; ++n) {
      const size_t i = size_t(m * f.N + n);
      EXPECT_EQ(std::isnan(y.at(i)), m == 5) << m << " " << n;
      if (m == 3) {
        EXPECT_NEAR(y.at(i), exact.at(i), 1e-6) << n;  // bias * 0 terms only
      }
    }
}

TEST(QuantizedInt8, TakenOnlyForManyRowsOfSupportedWeights) {
  Int8Fixture f(kCases[0], 64, 16, 128);
  EXPECT_TRUE(qmm_int8_supported(f.a));
  EXPECT_GE(qmm_int8_min_rows(), kQmmPrefillRows);
  QmmArgs few = f.a;
  few.M = qmm_int8_min_rows() - 1;
  EXPECT_FALSE(qmm_int8_supported(few));
  // Fewer rows only when a switch asks: shared rows from their threshold (at least two rows),
  // or every product with int8 decode; in both cases affine 4-bit weights only.
  EXPECT_GE(qmm_int8_shared_min_rows(), 2);
  few.shared_rows = true;
  EXPECT_EQ(qmm_int8_supported(few), few.M >= qmm_int8_shared_min_rows());
  qmm_int8_shared_min_rows_for_test(0);
  EXPECT_FALSE(qmm_int8_supported(few));
  qmm_int8_shared_min_rows_for_test(1);
  EXPECT_EQ(qmm_int8_shared_min_rows(), 2);
  EXPECT_TRUE(qmm_int8_supported(few));
  few.M = 1;
  EXPECT_FALSE(qmm_int8_supported(few));
  few.M = 2;
  few.shared_rows = false;
  EXPECT_FALSE(qmm_int8_supported(few));
  qmm_int8_shared_min_rows_for_test(std::nullopt);
  qmm_int8_decode_for_test(true);
  few.M = 1;
  EXPECT_TRUE(qmm_int8_supported(few));
  QmmArgs few_mx = few;
  few_mx.w.mode = QuantMode::mxfp4;
  few_mx.w.group_size = 32;
  EXPECT_FALSE(qmm_int8_supported(few_mx));
  QmmArgs few_a8 = few;
  few_a8.w.bits = 8;
  EXPECT_FALSE(qmm_int8_supported(few_a8));
  qmm_int8_decode_for_test(std::nullopt);
  QmmArgs plain = f.a;
  plain.transposed = false;
  EXPECT_FALSE(qmm_int8_supported(plain));
  QmmArgs strided = f.a;
  strided.x_col_stride = 2;
  EXPECT_FALSE(qmm_int8_supported(strided));
  QmmArgs three = f.a;
  three.w.bits = 3;
  EXPECT_FALSE(qmm_int8_supported(three));
  QmmArgs nv = f.a;
  nv.w.mode = QuantMode::nvfp4;
  nv.w.group_size = 16;
  EXPECT_FALSE(qmm_int8_supported(nv));
  qmm_int8_enable_for_test(false);
  EXPECT_FALSE(qmm_int8_supported(f.a));
  qmm_int8_enable_for_test(true);
  EXPECT_STRNE(qmm_int8_instruction(), "none");
  EXPECT_NE(qmm_int8_peak_loop(10), 0);
}

}  // namespace
}  // namespace zo::array::kernels
