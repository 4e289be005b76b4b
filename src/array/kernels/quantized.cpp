#include "array/kernels/quantized.h"

#include <atomic>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "array/kernels/elementwise_fast.h"
#include "array/kernels/quantized_bf16dot.h"
#include "array/kernels/quantized_fast.h"
#include "array/kernels/quantized_int8.h"
#include "array/kernels/quantized_prefill.h"

namespace zo::array::kernels {

std::optional<QuantMode> parse_quant_mode(std::string_view text) {
  if (text == "affine") return QuantMode::affine;
  if (text == "mxfp4") return QuantMode::mxfp4;
  if (text == "mxfp8") return QuantMode::mxfp8;
  if (text == "nvfp4") return QuantMode::nvfp4;
  return std::nullopt;
}

const char* quant_mode_name(QuantMode mode) {
  switch (mode) {
    case QuantMode::affine: return "affine";
    case QuantMode::mxfp4: return "mxfp4";
    case QuantMode::mxfp8: return "mxfp8";
    case QuantMode::nvfp4: return "nvfp4";
  }
  return "?";
}

int default_group_size(QuantMode mode) {
  switch (mode) {
    case QuantMode::affine: return 64;
    case QuantMode::nvfp4: return 16;
    default: return 32;
  }
}

int default_bits(QuantMode mode) { return mode == QuantMode::mxfp8 ? 8 : 4; }

std::string check_quant_params(std::string_view op, QuantMode mode, int group_size, int bits) {
  // The texts are built only on failure (every quantised product of a step passes here).
  auto pre = [&] { return "[" + std::string(op) + "] "; };
  if (mode == QuantMode::affine) {
    if (group_size != 32 && group_size != 64 && group_size != 128)
      return pre() + "The requested group size " + std::to_string(group_size) +
             " is not supported. The supported group sizes are 32, 64, and 128.";
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
      return pre() + "The requested number of bits " + std::to_string(bits) +
             " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.";
    return {};
  }
  const int want_group = default_group_size(mode);
  const int want_bits = default_bits(mode);
  if (group_size != want_group)
    return pre() + quant_mode_name(mode) + " requires group size " + std::to_string(want_group) + " but got " +
           std::to_string(group_size) + ".";
  if (bits != want_bits)
    return pre() + quant_mode_name(mode) + " requires " + std::to_string(want_bits) + " bits but got " +
           std::to_string(bits) + ".";
  return {};
}

// ---- small float formats -------------------------------------------------------------------

namespace {
constexpr float kE2m1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
}  // namespace

float e2m1_to_f32(uint32_t code) {
  const float m = kE2m1[code & 7u];
  return (code & 8u) ? -m : m;
}

uint32_t f32_to_e2m1(float v) {
  if (std::isnan(v)) return 0;
  const uint32_t sign = std::signbit(v) ? 8u : 0u;
  const float a = std::fabs(v);
  uint32_t best = 0;
  float best_err = std::numeric_limits<float>::infinity();
  for (uint32_t c = 0; c < 8; ++c) {
    const float err = std::fabs(a - kE2m1[c]);
    // Ties go to the even code (even mantissa bit), the nearest-even rule of the format.
    if (err < best_err || (err == best_err && (c & 1u) == 0)) {
      best = c;
      best_err = err;
    }
  }
  return sign | best;
}

float e4m3_to_f32(uint32_t byte) {
  const uint32_t exp = (byte >> 3) & 0xfu;
  const uint32_t man = byte & 7u;
  float m;
  if (exp == 0xf && man == 7) {
    m = std::numeric_limits<float>::quiet_NaN();
  } else if (exp == 0) {
    m = std::ldexp(float(man), -9);
  } else {
    m = std::ldexp(float(8 + man), int(exp) - 10);
  }
  return (byte & 0x80u) ? -m : m;
}

uint32_t f32_to_e4m3(float v) {
  if (std::isnan(v)) return 0x7fu;
  const uint32_t sign = std::signbit(v) ? 0x80u : 0u;
  float a = std::fabs(v);
  if (a >= 448.0f) return sign | 0x7eu;
  if (a == 0.0f) return sign;
  int e = std::max(std::ilogb(a), -6);
  // Quantum of the binade (3 mantissa bits); subnormals share the quantum of 2^-6.
  float r = std::nearbyint(std::ldexp(a, 3 - e));
  a = std::ldexp(r, e - 3);
  if (a >= 448.0f) return sign | 0x7eu;
  if (a < std::ldexp(1.0f, -6)) return sign | uint32_t(std::nearbyint(std::ldexp(a, 9)));
  e = std::ilogb(a);
  const uint32_t man = uint32_t(std::ldexp(a, 3 - e)) - 8u;
  return sign | (uint32_t(e + 7) << 3) | man;
}

float e5m2_to_f32(uint32_t byte) {
  // E5M2 is the upper half of an IEEE half.
  return f16_to_f32(uint16_t(byte << 8));
}

float e8m0_to_f32(uint32_t byte) {
  if (byte == 255u) return std::numeric_limits<float>::quiet_NaN();
  return std::ldexp(1.0f, int(byte) - 127);
}

// ---- dequantise ----------------------------------------------------------------------------

namespace {

// Scale of group g of row r, as float.
inline float group_scale(const QuantMatrix& m, int64_t r, int64_t g) {
  const int64_t i = r * m.s_row_stride + g * m.s_col_stride;
  switch (m.mode) {
    case QuantMode::affine: return load_dyn(m.scale_elem, m.scales, i);
    case QuantMode::nvfp4: return e4m3_to_f32(static_cast<const uint8_t*>(m.scales)[i]) * m.global_scale;
    default: return e8m0_to_f32(static_cast<const uint8_t*>(m.scales)[i]);
  }
}

inline float group_bias(const QuantMatrix& m, int64_t r, int64_t g) {
  if (m.mode != QuantMode::affine || m.biases == nullptr) return 0.0f;
  return load_dyn(m.scale_elem, m.biases, r * m.s_row_stride + g * m.s_col_stride);
}

// Value of a code before scaling.
inline float code_value(QuantMode mode, uint32_t code) {
  switch (mode) {
    case QuantMode::affine: return float(code);
    case QuantMode::mxfp8: return e4m3_to_f32(code);
    default: return e2m1_to_f32(code);
  }
}

}  // namespace

void dequantize_row(const QuantMatrix& m, int64_t r, int64_t cols, float* out) {
  const uint32_t* row = m.w + r * m.w_row_stride;
  const int64_t groups = cols / m.group_size;
  for (int64_t g = 0; g < groups; ++g) {
    const float s = group_scale(m, r, g);
    const float b = group_bias(m, r, g);
    for (int64_t j = g * m.group_size; j < (g + 1) * m.group_size; ++j)
      out[j] = code_value(m.mode, unpack_code(row, j, m.bits)) * s + b;
  }
}

void dequantize_range(const QuantMatrix& m, int64_t r, int64_t c0, int64_t c1, float* out) {
  const uint32_t* row = m.w + r * m.w_row_stride;
  int64_t g = -1;
  float s = 0.0f, b = 0.0f;
  for (int64_t j = c0; j < c1; ++j) {
    if (j / m.group_size != g) {
      g = j / m.group_size;
      s = group_scale(m, r, g);
      b = group_bias(m, r, g);
    }
    out[j - c0] = code_value(m.mode, unpack_code(row, j, m.bits)) * s + b;
  }
}

// ---- quantise ------------------------------------------------------------------------------

namespace {

// Affine: the edge of larger magnitude becomes the bias, the scale takes the sign that keeps
// codes in [0, 2^bits - 1] and is then adjusted so that the edge is exactly representable.
template <Dtype E>
void quantize_affine_rows(int group_size, int bits, const void* w, int64_t cols, int64_t r0, int64_t r1, uint32_t* wq,
                          void* scales, void* biases) {
  const float n_bins = float((1 << bits) - 1);
  const float eps = 1e-7f;
  const int64_t groups = cols / group_size;
  const int64_t words = packed_row_words(cols, bits);
  for (int64_t r = r0; r < r1; ++r) {
    uint32_t* out = wq + r * words;
    std::fill(out, out + words, 0u);
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t base = r * cols + g * group_size;
      float w_min = std::numeric_limits<float>::infinity();
      float w_max = -w_min;
      for (int i = 0; i < group_size; ++i) {
        const float v = load<E>(w, base + i);
        w_min = std::min(w_min, v);
        w_max = std::max(w_max, v);
      }
      float scale = std::max((w_max - w_min) / n_bins, eps);
      const bool min_side = std::fabs(w_min) > std::fabs(w_max);
      if (!min_side) scale = -scale;
      const float edge = min_side ? w_min : w_max;
      const float q0 = std::nearbyint(edge / scale);
      float bias = 0.0f;
      if (q0 != 0.0f) {
        scale = edge / q0;
        bias = edge;
      }
      for (int i = 0; i < group_size; ++i) {
        const float v = load<E>(w, base + i);
        const float q = std::clamp(std::nearbyint((v - bias) / scale), 0.0f, n_bins);
        // A NaN element (or a group whose scale is NaN) takes code 0: converting NaN to an
        // integer is undefined.
        pack_code(out, g * group_size + i, bits, std::isnan(q) ? 0u : uint32_t(q));
      }
      store<E>(scales, r * groups + g, scale);
      store<E>(biases, r * groups + g, bias);
    }
  }
}

// mxfp4/mxfp8: a power-of-two scale per group, the smallest that keeps the group's largest
// magnitude within the element format's largest value (6 for E2M1, 448 for E4M3), so no
// element saturates; codes round to nearest, ties to even.
// nvfp4: an E4M3 scale amax / 6 (divided by the global scale) per group of 16.
// A group holding an infinity has no finite scale: its scale byte is the format's NaN, so the
// whole group reads back as NaN (as the library's scale conversion gives), rather than as
// values squeezed towards zero or clipped to the largest code. NaN elements do not count
// towards amax.
template <Dtype E>
void quantize_fp_rows(QuantMode mode, int group_size, int bits, const void* w, int64_t cols, int64_t r0, int64_t r1,
                      uint32_t* wq, uint8_t* scales, float global_scale) {
  const int64_t groups = cols / group_size;
  const int64_t words = packed_row_words(cols, bits);
  for (int64_t r = r0; r < r1; ++r) {
    uint32_t* out = wq + r * words;
    std::fill(out, out + words, 0u);
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t base = r * cols + g * group_size;
      float amax = 0.0f;
      for (int i = 0; i < group_size; ++i) amax = std::max(amax, std::fabs(load<E>(w, base + i)));
      uint8_t sbyte;
      float s;
      if (std::isinf(amax)) {
        sbyte = mode == QuantMode::nvfp4 ? uint8_t(0x7f) : uint8_t(255);
        s = std::numeric_limits<float>::quiet_NaN();
      } else if (mode == QuantMode::nvfp4) {
        sbyte = uint8_t(f32_to_e4m3(amax / 6.0f / global_scale));
        s = e4m3_to_f32(sbyte) * global_scale;
      } else {
        const float top = mode == QuantMode::mxfp4 ? 6.0f : 448.0f;
        int e = -127;
        if (amax > 0.0f && std::isfinite(amax)) {
          e = int(std::ceil(std::log2(amax / top)));
          // Guard the log against rounding: step until amax / 2^e fits and 2^(e-1) would not.
          while (std::ldexp(amax, -e) > top) ++e;
          while (e > -127 && std::ldexp(amax, 1 - e) <= top) --e;
        }
        e = std::clamp(e, -127, 127);
        sbyte = uint8_t(e + 127);
        s = e8m0_to_f32(sbyte);
      }
      scales[r * groups + g] = sbyte;
      for (int i = 0; i < group_size; ++i) {
        const float v = s > 0.0f ? load<E>(w, base + i) / s : 0.0f;
        const uint32_t code = mode == QuantMode::mxfp8 ? f32_to_e4m3(v) : f32_to_e2m1(v);
        pack_code(out, g * group_size + i, bits, code);
      }
    }
  }
}

}  // namespace

void quantize_rows(QuantMode mode, int group_size, int bits, const void* w, Dtype e, int64_t cols, int64_t r0,
                   int64_t r1, uint32_t* wq, void* scales, void* biases, float global_scale) {
  dispatch_elem(e, [&](auto tag) {
    constexpr Dtype E = decltype(tag)::value;
    if (mode == QuantMode::affine) {
      quantize_affine_rows<E>(group_size, bits, w, cols, r0, r1, wq, scales, biases);
    } else {
      quantize_fp_rows<E>(mode, group_size, bits, w, cols, r0, r1, wq, static_cast<uint8_t*>(scales), global_scale);
    }
  });
}

// ---- quantised product ---------------------------------------------------------------------

namespace {

// Rows of x as float32, one after another, in a per-thread scratch buffer.
const float* load_x_rows(const QmmArgs& a, int64_t m0, int64_t m1, std::vector<float>& buf) {
  buf.resize(size_t((m1 - m0) * a.K));
  dispatch_elem(a.x_elem, [&](auto tag) {
    for (int64_t m = m0; m < m1; ++m) {
      const int64_t base = m * a.x_row_stride;
      float* out = buf.data() + (m - m0) * a.K;
      for (int64_t k = 0; k < a.K; ++k) out[k] = load<decltype(tag)::value>(a.x, base + k * a.x_col_stride);
    }
  });
  return buf.data();
}

// Values of the codes of weight row n (before scaling), as float32.
template <int BITS>
void unpack_row_values(const QuantMatrix& m, int64_t n, int64_t K, const float* lut, float* out) {
  const uint32_t* row = m.w + n * m.w_row_stride;
  for (int64_t k = 0; k < K; ++k) out[k] = lut[unpack_code(row, k, BITS)];
}

// Dot product of one group (n a multiple of 8) with eight partial sums in a fixed pattern
// (lane i % 8), combined pairwise: independent lanes let the compiler vectorise while the
// order, and so the result, stays the same however the work is split.
inline float group_dot(const float* w, const float* x, int n) {
  float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n; i += 8)
    for (int l = 0; l < 8; ++l) p[l] += w[i + l] * x[i + l];
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

// Transposed weight, rows [m0, m1) of x against weight rows [n0, n1). Each weight row is
// unpacked once for all the x rows; every output element still sums its groups in order:
//   affine: y = sum_g s_g * (sum_i q_i x_i) + b_g * (sum_i x_i)
//   others: y = sum_g s_g * (sum_i v(q_i) x_i)
template <Dtype SE, int BITS>
void qmm_t_tile(const QmmArgs& a, const float* x, const float* xsum, int64_t rows, int64_t n0, int64_t n1, float* y) {
  const QuantMatrix& m = a.w;
  const int gs = m.group_size;
  const int64_t groups = a.K / gs;
  const bool affine = m.mode == QuantMode::affine;
  float lut[256];
  for (int c = 0; c < (1 << BITS); ++c) lut[c] = code_value(m.mode, uint32_t(c));
  thread_local std::vector<float> wv;
  wv.resize(size_t(a.K));
  for (int64_t n = n0; n < n1; ++n) {
    unpack_row_values<BITS>(m, n, a.K, lut, wv.data());
    const int64_t srow = n * m.s_row_stride;
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * a.K;
      float acc = 0.0f;
      for (int64_t g = 0; g < groups; ++g) {
        const float qx = group_dot(wv.data() + g * gs, xr + g * gs, gs);
        if (affine) {
          const float s = load<SE>(m.scales, srow + g * m.s_col_stride);
          const float b = m.biases ? load<SE>(m.biases, srow + g * m.s_col_stride) : 0.0f;
          acc += s * qx + b * xsum[r * groups + g];
        } else {
          acc += group_scale(m, n, g) * qx;
        }
      }
      y[r * (n1 - n0) + (n - n0)] = acc;
    }
  }
}

template <class F>
void dispatch_bits(int bits, F&& f) {
  switch (bits) {
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 3: f(std::integral_constant<int, 3>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    case 5: f(std::integral_constant<int, 5>{}); break;
    case 6: f(std::integral_constant<int, 6>{}); break;
    default: f(std::integral_constant<int, 8>{}); break;
  }
}

// Rows of x handled together, so each unpacked weight row is reused this many times (the
// float kernels take up to 16 rows in one call; the bf16 dot-product kernels up to 8).
constexpr int64_t kRowTile = 8;
constexpr int64_t kFastRowTile = 16;

}  // namespace

uint64_t next_qmm_token() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void qmm_store_y(const QmmArgs& a, int64_t m0, int64_t rows, int64_t n0, int64_t n1, const float* v) {
  const int64_t cols = n1 - n0;
  const size_t es = elem_size(a.y_elem);
  for (int64_t r = 0; r < rows; ++r) {
    char* yrow = static_cast<char*>(a.y) + (m0 + r) * a.y_row_stride * int64_t(es);
    const float* src = v + r * cols;
    if (a.y_elem == Dtype::Float32) {
      std::memcpy(yrow + n0 * 4, src, size_t(cols) * 4);
      continue;
    }
    // bf16: the vector loop rounds (and keeps NaNs quiet) bit for bit as `store` does.
    if (a.y_elem == Dtype::Bfloat16 && convert_dense_fast(Dtype::Float32, Dtype::Bfloat16, src, yrow + n0 * 2, cols))
      continue;
    dispatch_elem(a.y_elem, [&](auto tag) {
      for (int64_t n = n0; n < n1; ++n) store<decltype(tag)::value>(yrow, n, src[n - n0]);
    });
  }
}

namespace {

// Asks for weight rows [n0, n1) of W [N, K] (codes, scales and biases) to be brought into the
// core's L2 cache. A decode step streams every weight from memory once, and the kernel walks
// a few rows at a time, each only a few cache lines long: left to itself it has too few misses
// in flight to reach the core's share of the memory bandwidth. The rows of a block are
// contiguous, so one pass of prefetches over each range keeps the memory busy from the start.
void prefetch_weight_rows(const QuantMatrix& m, int64_t n0, int64_t n1, int64_t groups) {
  constexpr int64_t kLine = 64;
  auto range = [](const void* base, int64_t begin_bytes, int64_t end_bytes) {
    const char* p = static_cast<const char*>(base);
    for (int64_t o = begin_bytes; o < end_bytes; o += kLine) __builtin_prefetch(p + o, 0, 2);
  };
  range(m.w, n0 * m.w_row_stride * 4, n1 * m.w_row_stride * 4);
  if (m.s_col_stride != 1 || m.s_row_stride != groups) return;  // scales not one dense block
  const int64_t es = m.mode == QuantMode::affine ? int64_t(elem_size(m.scale_elem)) : 1;
  range(m.scales, n0 * groups * es, n1 * groups * es);
  if (m.biases != nullptr) range(m.biases, n0 * groups * es, n1 * groups * es);
}

// Converted rows of x kept per thread for the calls of one evaluation (see x_token).
struct FastX {
  uint64_t token = 0;
  const void* x = nullptr;
  int64_t t0 = -1, rows = 0;
  std::vector<float> xsum;

  // Room for `n` prepared floats starting on a cache line: the kernel reads them in 32- and
  // 64-byte vectors, and a vector that straddles two lines costs two loads.
  float* reserve_xp(size_t n) {
    constexpr size_t kLineFloats = 16;
    xp_store.resize(n + kLineFloats);
    const auto addr = reinterpret_cast<uintptr_t>(xp_store.data());
    xp = xp_store.data() + (kLineFloats - (addr / sizeof(float)) % kLineFloats) % kLineFloats;
    return xp;
  }
  float* xp = nullptr;

 private:
  std::vector<float> xp_store;
};

}  // namespace

void quantized_matmul(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  if (n1 <= n0) return;
  if (qmm_int8_supported(a)) {
    qmm_int8(a, m0, m1, n0, n1);
    return;
  }
  if (qmm_prefill_supported(a)) {
    qmm_prefill(a, m0, m1, n0, n1);
    return;
  }
  if (!qmm_fast_supported(a)) {
    quantized_matmul_ref(a, m0, m1, n0, n1);
    return;
  }
  thread_local FastX fx;
  thread_local std::vector<float> ybuf;
  const int64_t groups = a.K / a.w.group_size;
  if (a.transposed) prefetch_weight_rows(a.w, n0, n1, groups);
  // Rows of x as the kernel reads them, kept per thread for the calls of one evaluation. In the
  // float layout (K floats a row) all rows of the call are prepared at once, so that its tiles
  // share one preparation; the bf16 dot-product layout is prepared tile by tile.
  const bool whole = !qmm_bf16dot_active(a);
  auto prepare = [&](int64_t r0, int64_t r1) {
    if (a.x_token != 0 && fx.token == a.x_token && fx.x == a.x && fx.t0 == r0 && fx.rows == r1 - r0) return;
    fx.reserve_xp(size_t((r1 - r0) * a.K));
    fx.xsum.resize(size_t((r1 - r0) * groups));
    qmm_fast_prepare_x(a, r0, r1, fx.xp, fx.xsum.data());
    fx.token = a.x_token;
    fx.x = a.x;
    fx.t0 = r0;
    fx.rows = r1 - r0;
  };
  if (whole) prepare(m0, m1);
  const int64_t tile = whole ? kFastRowTile : kRowTile;
  for (int64_t t0 = m0; t0 < m1; t0 += tile) {
    const int64_t t1 = std::min(m1, t0 + tile), rows = t1 - t0;
    if (!whole) prepare(t0, t1);
    const int64_t first = whole ? t0 - m0 : 0;
    ybuf.resize(size_t(rows * (n1 - n0)));
    qmm_fast_rows(a, fx.xp + first * a.K, fx.xsum.data() + first * groups, rows, n0, n1, ybuf.data());
    qmm_store_y(a, t0, rows, n0, n1, ybuf.data());
  }
}

void quantized_matmul_ref(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  if (n1 <= n0) return;
  thread_local std::vector<float> xbuf, xsum, ybuf, wrow;
  const int64_t cols = n1 - n0;
  for (int64_t t0 = m0; t0 < m1; t0 += kRowTile) {
    const int64_t t1 = std::min(m1, t0 + kRowTile), rows = t1 - t0;
    const float* x = load_x_rows(a, t0, t1, xbuf);
    ybuf.resize(size_t(rows * cols));
    float* y = ybuf.data();
    if (a.transposed) {
      const int gs = a.w.group_size;
      const int64_t groups = a.K / gs;
      xsum.resize(size_t(rows * groups));
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t g = 0; g < groups; ++g) {
          float s = 0.0f;
          for (int i = 0; i < gs; ++i) s += x[r * a.K + g * gs + i];
          xsum[r * groups + g] = s;
        }
      dispatch_elem(a.w.scale_elem, [&](auto stag) {
        dispatch_bits(a.w.bits, [&](auto btag) {
          qmm_t_tile<decltype(stag)::value, decltype(btag)::value>(a, x, xsum.data(), rows, n0, n1, y);
        });
      });
    } else {
      // W [K, N]: accumulate x_k * W[k, n] over k in order for every n of the block.
      std::fill(y, y + rows * cols, 0.0f);
      wrow.resize(size_t(cols));
      for (int64_t k = 0; k < a.K; ++k) {
        dequantize_range(a.w, k, n0, n1, wrow.data());
        for (int64_t r = 0; r < rows; ++r) {
          const float xk = x[r * a.K + k];
          float* yr = y + r * cols;
          for (int64_t n = 0; n < cols; ++n) yr[n] += xk * wrow[n];
        }
      }
    }
    for (int64_t r = 0; r < rows; ++r) {
      void* yrow = static_cast<char*>(a.y) + (t0 + r) * a.y_row_stride * elem_size(a.y_elem);
      for (int64_t n = n0; n < n1; ++n) store_dyn(a.y_elem, yrow, n, y[r * cols + n - n0]);
    }
  }
}

}  // namespace zo::array::kernels
