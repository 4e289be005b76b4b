#include "array/kernels/quantized.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <tuple>

#include "array/kernels/test_util.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

// ---- packed layouts worked out by hand -----------------------------------------------------

TEST(QuantizedLayout, FourBitNibblesInOrder) {
  std::vector<uint32_t> row(4, 0);
  for (int j = 0; j < 32; ++j) pack_code(row.data(), j, 4, uint32_t(j % 16));
  EXPECT_EQ(row[0], 0x76543210u);
  EXPECT_EQ(row[1], 0xFEDCBA98u);
  EXPECT_EQ(row[2], 0x76543210u);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(unpack_code(row.data(), j, 4), uint32_t(j % 16));
}

TEST(QuantizedLayout, ThreeBitStreamStraddlesWords) {
  // Eight 3-bit codes 0..7 form the 24-bit pattern 0xFAC688 (bytes 88 C6 FA), repeated.
  std::vector<uint32_t> row(3, 0);
  for (int j = 0; j < 32; ++j) pack_code(row.data(), j, 3, uint32_t(j % 8));
  EXPECT_EQ(row[0], 0x88FAC688u);
  EXPECT_EQ(row[1], 0xC688FAC6u);
  EXPECT_EQ(row[2], 0xFAC688FAu);
  // Code 10 sits at bits 30..32: two bits in word 0, one in word 1.
  for (int j = 0; j < 32; ++j) EXPECT_EQ(unpack_code(row.data(), j, 3), uint32_t(j % 8)) << j;
}

TEST(QuantizedLayout, SixBitStreamStraddlesWords) {
  // Code 0 = 63 at bits 0..5; code 5 = 43 (0b101011) at bits 30..35: its low two bits end
  // word 0 and its high four bits (0b1010) start word 1.
  std::vector<uint32_t> row(6, 0);
  pack_code(row.data(), 0, 6, 63);
  pack_code(row.data(), 5, 6, 43);
  EXPECT_EQ(row[0], 0xC000003Fu);
  EXPECT_EQ(row[1], 0x0000000Au);
  EXPECT_EQ(unpack_code(row.data(), 5, 6), 43u);
  EXPECT_EQ(unpack_code(row.data(), 4, 6), 0u);
  EXPECT_EQ(unpack_code(row.data(), 6, 6), 0u);
}

TEST(QuantizedLayout, AffineFourBitQuantizeGolden) {
  // Group of 32 values j % 16. Maximum dominates: scale -1, bias 15, code 15 - v.
  // The negated group: minimum dominates: scale 1, bias -15, code v + 15.
  std::vector<float> w(64);
  for (int j = 0; j < 32; ++j) {
    w[j] = float(j % 16);
    w[32 + j] = -float(j % 16);
  }
  std::vector<uint32_t> wq(8);
  std::vector<float> s(2), b(2);
  quantize_rows(QuantMode::affine, 32, 4, w.data(), Dtype::Float32, 32, 0, 2, wq.data(), s.data(), b.data());
  EXPECT_EQ(wq[0], 0x89ABCDEFu);
  EXPECT_EQ(wq[1], 0x01234567u);
  EXPECT_EQ(wq[4], 0x89ABCDEFu);
  EXPECT_EQ(s[0], -1.0f);
  EXPECT_EQ(b[0], 15.0f);
  EXPECT_EQ(s[1], 1.0f);
  EXPECT_EQ(b[1], -15.0f);
}

TEST(QuantizedLayout, Mxfp4Golden) {
  // Largest magnitude 6 (exponent 2) gives scale 2^0 (byte 127); doubling the values moves
  // the scale to byte 128 and leaves the codes. Element 0 is the low nibble.
  std::vector<float> w(64, 0.0f);
  const float vals[4] = {1.0f, -0.5f, 6.0f, 3.0f};
  for (int j = 0; j < 4; ++j) {
    w[j] = vals[j];
    w[32 + j] = 2 * vals[j];
  }
  std::vector<uint32_t> wq(8);
  std::vector<uint8_t> s(2);
  quantize_rows(QuantMode::mxfp4, 32, 4, w.data(), Dtype::Float32, 32, 0, 2, wq.data(), s.data(), nullptr);
  EXPECT_EQ(wq[0], 0x00005792u);
  EXPECT_EQ(wq[4], 0x00005792u);
  EXPECT_EQ(s[0], 127);
  EXPECT_EQ(s[1], 128);
  EXPECT_EQ(e2m1_to_f32(0x9), -0.5f);
  EXPECT_TRUE(std::isnan(e8m0_to_f32(255)));
}

TEST(QuantizedLayout, SmallFloatFormats) {
  EXPECT_EQ(e4m3_to_f32(0x38), 1.0f);
  EXPECT_EQ(e4m3_to_f32(0x7e), 448.0f);
  EXPECT_EQ(e4m3_to_f32(0x01), std::ldexp(1.0f, -9));
  EXPECT_EQ(e4m3_to_f32(0xc0), -2.0f);
  EXPECT_TRUE(std::isnan(e4m3_to_f32(0x7f)));
  for (uint32_t b = 0; b < 256; ++b) {
    if ((b & 0x7f) == 0x7f) continue;
    EXPECT_EQ(f32_to_e4m3(e4m3_to_f32(b)), b) << b;
  }
  EXPECT_EQ(f32_to_e4m3(1000.0f), 0x7eu);  // saturates
  EXPECT_EQ(f32_to_e4m3(1.0625f), 0x38u);  // tie between 1 and 1.125 goes to even
  EXPECT_EQ(e5m2_to_f32(0x3c), 1.0f);
  EXPECT_EQ(f32_to_e2m1(0.25f), 0u);  // tie 0 / 0.5 -> even code 0
  EXPECT_EQ(f32_to_e2m1(0.75f), 2u);  // tie 0.5 / 1 -> even code 2 (1.0)
  EXPECT_EQ(f32_to_e2m1(-100.0f), 0xfu);
}

// ---- quantise / dequantise tables ----------------------------------------------------------

struct ModeCase {
  QuantMode mode;
  int bits;
  int group;
};

std::vector<ModeCase> all_modes() {
  std::vector<ModeCase> v;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) v.push_back({QuantMode::affine, bits, group});
  v.push_back({QuantMode::mxfp4, 4, 32});
  v.push_back({QuantMode::mxfp8, 8, 32});
  v.push_back({QuantMode::nvfp4, 4, 16});
  return v;
}

struct Quantized {
  std::vector<uint32_t> wq;
  ElemBuffer scales, biases;
  QuantMatrix m;
};

Quantized quantize(const ModeCase& c, const ElemBuffer& w, int64_t rows, int64_t cols) {
  Quantized q;
  const int64_t groups = cols / c.group;
  q.wq.assign(size_t(rows * packed_row_words(cols, c.bits)), 0xdeadbeefu);
  if (c.mode == QuantMode::affine) {
    q.scales = ElemBuffer(w.elem, size_t(rows * groups));
    q.biases = ElemBuffer(w.elem, size_t(rows * groups));
  } else {
    q.scales.bytes.resize(size_t(rows * groups));
  }
  quantize_rows(c.mode, c.group, c.bits, w.data(), w.elem, cols, 0, rows, q.wq.data(), q.scales.data(),
                q.biases.bytes.empty() ? nullptr : q.biases.data());
  q.m.mode = c.mode;
  q.m.bits = c.bits;
  q.m.group_size = c.group;
  q.m.w = q.wq.data();
  q.m.w_row_stride = packed_row_words(cols, c.bits);
  q.m.scales = q.scales.data();
  q.m.biases = c.mode == QuantMode::affine ? q.biases.data() : nullptr;
  q.m.scale_elem = w.elem;
  q.m.s_row_stride = groups;
  return q;
}

// Affine quantisation keeps every value within half a step, except values that lie beyond
// the last code at the non-dominant edge (the scale is stretched so the dominant edge is
// exact, which can leave the other edge short): those clip to the last code.
void expect_affine_close(const ModeCase& c, const Quantized& q, const ElemBuffer& w, int64_t rows, int64_t cols,
                         float slack) {
  const float n_bins = float((1 << c.bits) - 1);
  const int64_t groups = cols / c.group;
  std::vector<float> deq(static_cast<size_t>(cols));
  for (int64_t r = 0; r < rows; ++r) {
    dequantize_row(q.m, r, cols, deq.data());
    for (int64_t g = 0; g < groups; ++g) {
      const float s = q.scales.at(size_t(r * groups + g));
      const float b = q.biases.at(size_t(r * groups + g));
      for (int64_t j = g * c.group; j < (g + 1) * c.group; ++j) {
        const float v = w.at(size_t(r * cols + j));
        const float code = (v - b) / s;
        if (code > n_bins + 0.5f) {
          ASSERT_NEAR(deq[j], n_bins * s + b, slack) << "clipped value " << v;
        } else {
          ASSERT_GE(code, -0.5f - 1e-3f) << "the dominant edge is representable";
          ASSERT_LE(std::fabs(deq[j] - v), std::fabs(s) * 0.5f * 1.0001f + slack)
              << "bits " << c.bits << " group " << c.group << " row " << r << " col " << j;
        }
      }
    }
  }
}

TEST(Quantize, AffineStaysWithinHalfStep) {
  for (const ModeCase& c : all_modes()) {
    if (c.mode != QuantMode::affine) continue;
    const int64_t rows = 4, cols = 2 * c.group;
    // Rows 0-1 shifted up (maximum dominates), rows 2-3 shifted down (minimum dominates).
    std::vector<float> w = random_floats(size_t(rows * cols), 7 + c.bits * 131 + c.group);
    for (int64_t i = 0; i < rows * cols; ++i) w[i] += (i < 2 * cols) ? 0.7f : -0.7f;
    ElemBuffer wb(Dtype::Float32, w);
    Quantized q = quantize(c, wb, rows, cols);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t g = 0; g < cols / c.group; ++g)
        EXPECT_EQ(q.scales.at(size_t(r * (cols / c.group) + g)) > 0, r >= 2) << "scale sign follows the dominant edge";
    expect_affine_close(c, q, wb, rows, cols, 1e-6f);
  }
}

TEST(Quantize, FloatModesRoundTrip) {
  for (const ModeCase& c : all_modes()) {
    if (c.mode == QuantMode::affine) continue;
    const int64_t rows = 3, cols = 4 * c.group;
    std::vector<float> w = random_floats(size_t(rows * cols), 99, -3.0f, 3.0f);
    Quantized q = quantize(c, ElemBuffer(Dtype::Float32, w), rows, cols);
    std::vector<float> deq(static_cast<size_t>(cols));
    for (int64_t r = 0; r < rows; ++r) {
      dequantize_row(q.m, r, cols, deq.data());
      for (int64_t g = 0; g < cols / c.group; ++g) {
        float amax = 0;
        for (int64_t j = g * c.group; j < (g + 1) * c.group; ++j) amax = std::max(amax, std::fabs(w[r * cols + j]));
        // Relative step of the element format near the group maximum, plus rounding of
        // the scale itself for nvfp4.
        const float tol = c.mode == QuantMode::mxfp8 ? amax / 16 : amax / 3;
        for (int64_t j = g * c.group; j < (g + 1) * c.group; ++j)
          ASSERT_LE(std::fabs(deq[j] - w[r * cols + j]), tol)
              << quant_mode_name(c.mode) << " row " << r << " col " << j;
      }
    }
  }
}

TEST(Quantize, HalfPrecisionScalesKeepTheInputType) {
  for (Dtype e : {Dtype::Bfloat16, Dtype::Float16}) {
    const ModeCase c{QuantMode::affine, 4, 64};
    ElemBuffer wb(e, random_floats(2 * 128, 5));
    Quantized q = quantize(c, wb, 2, 128);
    EXPECT_EQ(q.scales.elem, e);
    // Slack for the rounding of scale and bias to the input type.
    expect_affine_close(c, q, wb, 2, 128, 16 * float(testing::elem_eps(e)) * 2);
  }
}

TEST(Quantize, ParamsChecked) {
  EXPECT_EQ(check_quant_params("quantize", QuantMode::affine, 64, 4), "");
  EXPECT_EQ(check_quant_params("quantize", QuantMode::affine, 48, 4),
            "[quantize] The requested group size 48 is not supported. The supported group "
            "sizes are 32, 64, and 128.");
  EXPECT_EQ(check_quant_params("quantize", QuantMode::affine, 64, 7),
            "[quantize] The requested number of bits 7 is not supported. The supported bits "
            "are 2, 3, 4, 5, 6 and 8.");
  EXPECT_EQ(check_quant_params("dequantize", QuantMode::mxfp4, 64, 4),
            "[dequantize] mxfp4 requires group size 32 but got 64.");
  EXPECT_EQ(check_quant_params("dequantize", QuantMode::mxfp8, 32, 4), "[dequantize] mxfp8 requires 8 bits but got 4.");
  EXPECT_EQ(parse_quant_mode("nvfp4"), QuantMode::nvfp4);
  EXPECT_FALSE(parse_quant_mode("int4").has_value());
}

// ---- quantised product ---------------------------------------------------------------------

// Reference: y = x * W^T (or x * W) in double over the dequantised weights.
std::vector<double> qmm_ref(const QmmArgs& a, const ElemBuffer& x) {
  const int64_t wr = a.transposed ? a.N : a.K, wc = a.transposed ? a.K : a.N;
  std::vector<float> wd(size_t(wr * wc));
  for (int64_t r = 0; r < wr; ++r) dequantize_row(a.w, r, wc, wd.data() + r * wc);
  std::vector<double> y(size_t(a.M * a.N), 0.0);
  for (int64_t m = 0; m < a.M; ++m)
    for (int64_t n = 0; n < a.N; ++n) {
      double acc = 0;
      for (int64_t k = 0; k < a.K; ++k) {
        const double w = a.transposed ? wd[n * a.K + k] : wd[k * a.N + n];
        acc += double(x.at(size_t(m * a.x_row_stride + k * a.x_col_stride))) * w;
      }
      y[m * a.N + n] = acc;
    }
  return y;
}

TEST(QuantizedMatmul, MatchesReferenceForEveryMode) {
  for (const ModeCase& c : all_modes()) {
    for (Dtype xe : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
      for (bool transposed : {true, false}) {
        const Dtype se = c.mode == QuantMode::affine ? xe : Dtype::Float32;
        const int64_t M = 3, N = transposed ? 5 : 2 * c.group, K = transposed ? 2 * c.group : 7;
        const int64_t wr = transposed ? N : K, wc = transposed ? K : N;
        Quantized q = quantize(c, ElemBuffer(se, random_floats(size_t(wr * wc), 11)), wr, wc);
        // x is a strided view: every other column of a [M, 2K] buffer.
        ElemBuffer x(xe, random_floats(size_t(M * 2 * K), 12));
        QmmArgs a;
        a.x = x.data();
        a.x_elem = xe;
        a.x_row_stride = 2 * K;
        a.x_col_stride = 2;
        a.M = M;
        a.N = N;
        a.K = K;
        a.w = q.m;
        a.transposed = transposed;
        ElemBuffer y(Dtype::Float32, size_t(M * N));
        a.y = y.data();
        a.y_row_stride = N;
        quantized_matmul(a, 0, M, 0, N);
        const auto ref = qmm_ref(a, x);
        for (int64_t i = 0; i < M * N; ++i) {
          double mag = 0;  // scale of the sum, for a relative tolerance
          for (int64_t k = 0; k < K; ++k) mag += std::fabs(x.at(size_t((i / N) * 2 * K + 2 * k)));
          ASSERT_NEAR(y.at(size_t(i)), ref[i], 1e-5 * mag * 8 + 1e-6)
              << quant_mode_name(c.mode) << " bits " << c.bits << " group " << c.group << " x " << dtype_short_name(xe)
              << " transposed " << transposed << " i " << i;
        }
      }
    }
  }
}

TEST(QuantizedMatmul, RowsAreBatchInvariant) {
  // A row's output is bitwise the same alone, in a batch, and for any split of columns.
  const ModeCase c{QuantMode::affine, 4, 64};
  const int64_t M = 8, N = 33, K = 256;
  Quantized q = quantize(c, ElemBuffer(Dtype::Bfloat16, random_floats(size_t(N * K), 3)), N, K);
  ElemBuffer x(Dtype::Bfloat16, random_floats(size_t(M * K), 4));
  QmmArgs a;
  a.x = x.data();
  a.x_elem = Dtype::Bfloat16;
  a.x_row_stride = K;
  a.M = M;
  a.N = N;
  a.K = K;
  a.w = q.m;
  a.y_elem = Dtype::Bfloat16;
  a.y_row_stride = N;
  ElemBuffer all(Dtype::Bfloat16, size_t(M * N));
  a.y = all.data();
  quantized_matmul(a, 0, M, 0, N);
  for (int64_t m = 0; m < M; ++m) {
    ElemBuffer one(Dtype::Bfloat16, size_t(M * N));
    a.y = one.data();
    quantized_matmul(a, m, m + 1, 0, 7);
    quantized_matmul(a, m, m + 1, 7, N);
    for (int64_t n = 0; n < N; ++n) ASSERT_EQ(one.at(size_t(m * N + n)), all.at(size_t(m * N + n)));
  }
}

TEST(QuantizedMatmul, StoredOutputRoundsAsTheScalarStore) {
  // The output rows are written by vector conversions where they exist: the bits must be the
  // scalar store's for every element type, including NaN, infinities, subnormals and values
  // halfway between two bf16 numbers, for column ranges of any length and start.
  std::vector<float> v = random_floats(7 * 70, 8, -3, 3);
  const float specials[] = {std::nanf(""),
                            -INFINITY,
                            INFINITY,
                            1e-40f,
                            -0.0f,
                            std::bit_cast<float>(0x3f808000u),
                            std::bit_cast<float>(0x3f818000u),
                            3.4e38f,
                            65519.0f};
  for (size_t i = 0; i < v.size(); i += 5) v[i] = specials[(i / 5) % std::size(specials)];
  struct Cols {
    int64_t n0, n1;
  };
  const Cols ranges[] = {{0, 64}, {3, 16}, {5, 6}, {0, 70}, {17, 70}};
  for (Dtype e : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
    for (const Cols& c : ranges) {
      const int64_t N = 70, rows = 3, m0 = 2, cols = c.n1 - c.n0;
      QmmArgs a;
      a.y_elem = e;
      a.y_row_stride = N + 4;  // rows further apart than their length
      ElemBuffer got(e, size_t((m0 + rows) * a.y_row_stride)), want = got;
      a.y = got.data();
      qmm_store_y(a, m0, rows, c.n0, c.n1, v.data());
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t n = c.n0; n < c.n1; ++n)
          store_dyn(e, want.data(), (m0 + r) * a.y_row_stride + n, v[size_t(r * cols + n - c.n0)]);
      EXPECT_EQ(got.bytes, want.bytes) << dtype_short_name(e) << " columns " << c.n0 << ".." << c.n1;
    }
  }
}

}  // namespace
}  // namespace zo::array::kernels
