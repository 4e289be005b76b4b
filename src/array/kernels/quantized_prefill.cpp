#include "array/kernels/quantized_prefill.h"

#include <vector>

#include "array/kernels/matmul_fast.h"

namespace zo::array::kernels {

namespace {

// Affine 4- or 8-bit row r of W as float: whole words at a time, the group's scale and bias
// read once.
template <int BITS, Elem SE>
void dequantize_affine_row(const QuantMatrix& m, int64_t r, int64_t K, float* out) {
  constexpr int kPer = 32 / BITS;
  constexpr uint32_t kMask = (1u << BITS) - 1u;
  const uint32_t* row = m.w + r * m.w_row_stride;
  const int gs = m.group_size;
  for (int64_t g = 0; g < K / gs; ++g) {
    const int64_t si = r * m.s_row_stride + g * m.s_col_stride;
    const float s = load<SE>(m.scales, si);
    const float b = m.biases != nullptr ? load<SE>(m.biases, si) : 0.0f;
    for (int64_t j = g * gs; j < (g + 1) * gs; j += kPer) {
      const uint32_t word = row[j / kPer];
      for (int c = 0; c < kPer; ++c) out[j + c] = float((word >> (c * BITS)) & kMask) * s + b;
    }
  }
}

void dequantize_tile(const QuantMatrix& m, int64_t n0, int64_t n1, int64_t K, float* out) {
  const bool words = m.mode == QuantMode::affine && (m.bits == 4 || m.bits == 8) && K % m.group_size == 0 &&
                     m.group_size % (32 / m.bits) == 0;
  for (int64_t n = n0; n < n1; ++n) {
    float* o = out + (n - n0) * K;
    if (!words) {
      dequantize_row(m, n, K, o);
      continue;
    }
    dispatch_elem(m.scale_elem, [&](auto st) {
      if (m.bits == 4) {
        dequantize_affine_row<4, decltype(st)::value>(m, n, K, o);
      } else {
        dequantize_affine_row<8, decltype(st)::value>(m, n, K, o);
      }
    });
  }
}

// The float product of x rows against a dequantised tile [cols, K] (read transposed).
MatmulArgs tile_product(const QmmArgs& a, int64_t m0, const float* tile, int64_t cols, float* y) {
  MatmulArgs p;
  p.a = static_cast<const char*>(a.x) + m0 * a.x_row_stride * elem_size(a.x_elem);
  p.a_elem = a.x_elem;
  p.a_row_stride = a.x_row_stride;
  p.a_col_stride = a.x_col_stride;
  p.b = tile;
  p.b_elem = Elem::f32;
  p.b_row_stride = 1;
  p.b_col_stride = a.K;
  p.M = a.M - m0;
  p.N = cols;
  p.K = a.K;
  p.y = y;
  p.y_elem = Elem::f32;
  p.y_row_stride = cols;
  return p;
}

}  // namespace

bool qmm_prefill_supported(const QmmArgs& a) {
  if (!a.transposed || a.M < kQmmPrefillRows || a.K <= 0) return false;
  float dummy = 0.0f;
  return matmul_fast_supported(tile_product(a, 0, &dummy, 1, &dummy));
}

void qmm_prefill(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  if (n1 <= n0 || m1 <= m0) return;
  thread_local std::vector<float> tile, ybuf;
  // Rows of x as float, kept per thread for the calls of one evaluation (see x_token): a
  // thread runs many column tiles against the same rows.
  thread_local struct {
    uint64_t token = 0;
    const void* x = nullptr;
    int64_t m0 = -1, m1 = -1;
    std::vector<float> rows;
  } fx;
  const int64_t cols = n1 - n0, rows = m1 - m0;
  if (a.x_token == 0 || fx.token != a.x_token || fx.x != a.x || fx.m0 != m0 || fx.m1 != m1) {
    fx.rows.resize(size_t(rows * a.K));
    dispatch_elem(a.x_elem, [&](auto xt) {
      for (int64_t m = m0; m < m1; ++m) {
        float* o = fx.rows.data() + (m - m0) * a.K;
        for (int64_t k = 0; k < a.K; ++k)
          o[k] = load<decltype(xt)::value>(a.x, m * a.x_row_stride + k * a.x_col_stride);
      }
    });
    fx.token = a.x_token;
    fx.x = a.x;
    fx.m0 = m0;
    fx.m1 = m1;
  }
  tile.resize(size_t(cols * a.K));
  ybuf.resize(size_t(rows * cols));
  dequantize_tile(a.w, n0, n1, a.K, tile.data());
  QmmArgs af = a;
  af.x = fx.rows.data();
  af.x_elem = Elem::f32;
  af.x_row_stride = a.K;
  af.x_col_stride = 1;
  af.M = rows;
  matmul_fast(tile_product(af, 0, tile.data(), cols, ybuf.data()), 0, rows, 0, cols);
  for (int64_t r = 0; r < rows; ++r) {
    void* yrow = static_cast<char*>(a.y) + (m0 + r) * a.y_row_stride * elem_size(a.y_elem);
    dispatch_elem(a.y_elem, [&](auto yt) {
      for (int64_t n = n0; n < n1; ++n) store<decltype(yt)::value>(yrow, n, ybuf[size_t(r * cols + n - n0)]);
    });
  }
}

}  // namespace zo::array::kernels
