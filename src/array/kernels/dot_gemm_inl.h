// Blocked float matrix product y = A * B^T where every output is a dot product along K in
// one fixed order:
//   - eight lane sums, lane l accumulating the products of k = l, l + 8, l + 16, ... (k < K8,
//     K8 = K rounded down to a multiple of 8) with fused multiply-adds in k order;
//   - the lanes added as ((l0 + l2) + (l1 + l3)) + ((l4 + l6) + (l5 + l7)) (reduce8x8);
//   - the K % 8 leftover products added in k order with fused multiply-adds.
// This is the order of the small-tile dot kernels of matmul_fast.cpp, so both give the same
// bits. Splitting K into slices only stores and reloads the lane sums, so neither the slice
// size, the tile an output falls in, the number of rows, nor the vector width changes a bit:
// AVX-512 runs two columns' eight lanes in one 16-float vector, AVX2 one column per vector.
//
// Work is done per slice of kDotKc values of k and kDotCols columns: the slice of B is
// packed once (converted or dequantised by the caller's function) and applied to every row;
// each row tile's slice of A is converted to float just before use. Register tiles are
// kDotMr rows x 8 columns; rows and columns are padded with zeros to whole tiles.
//
// Included once per target from inside a foreach_target translation unit, after
// simd_inl.h.

// Per-target include guard (the Highway convention).
#if defined(ZO_ARRAY_KERNELS_DOT_GEMM_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZO_ARRAY_KERNELS_DOT_GEMM_INL_H_
#undef ZO_ARRAY_KERNELS_DOT_GEMM_INL_H_
#else
#define ZO_ARRAY_KERNELS_DOT_GEMM_INL_H_
#endif

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "array/kernels/simd_inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

inline constexpr int64_t kDotKc = 512;   // values of k per slice (a multiple of 8)
inline constexpr int64_t kDotCols = 64;  // columns per packed slice (a multiple of 8)
inline constexpr int kDotMr = 6;         // rows per register tile

// Packed slice of B: per group of 8 columns, per step of 8 k, the 8 columns' 8 values one
// column after another (64 floats per step). The lane sums of a tile are kept the same
// way: per row, 8 columns x 8 lanes.
//
// Adds one slice of `steps` 8-k steps to the lane sums `part` (kDotMr rows of 64 floats) of
// kDotMr rows of A (row r at a + r * lda) against one packed group of 8 columns; the first
// slice starts them at zero instead.
HWY_INLINE void dot_gemm_tile(const float* HWY_RESTRICT a, int64_t lda, const float* HWY_RESTRICT b, int64_t steps,
                              float* HWY_RESTRICT part, bool first) {
#if HWY_TARGET <= HWY_AVX3
  // Each 16-float vector holds two columns; a row's eight values of A fill both halves.
  __m512 acc[kDotMr][4];
#pragma GCC unroll 8
  for (int r = 0; r < kDotMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc[r][j] = first ? _mm512_setzero_ps() : _mm512_load_ps(part + r * 64 + j * 16);
  for (int64_t s = 0; s < steps; ++s) {
    const float* bs = b + s * 64;
    const __m512 b0 = _mm512_load_ps(bs), b1 = _mm512_load_ps(bs + 16);
    const __m512 b2 = _mm512_load_ps(bs + 32), b3 = _mm512_load_ps(bs + 48);
#pragma GCC unroll 8
    for (int r = 0; r < kDotMr; ++r) {
      const __m512 x = _mm512_broadcast_f32x8(_mm256_loadu_ps(a + r * lda + s * 8));
      acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(x, b2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(x, b3, acc[r][3]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kDotMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) _mm512_store_ps(part + r * 64 + j * 16, acc[r][j]);
#else
  // Sixteen registers: three rows x four columns at a time.
  for (int r0 = 0; r0 < kDotMr; r0 += 3)
    for (int c0 = 0; c0 < 8; c0 += 4) {
      __m256 acc[3][4];
#pragma GCC unroll 3
      for (int r = 0; r < 3; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
          acc[r][j] = first ? _mm256_setzero_ps() : _mm256_load_ps(part + (r0 + r) * 64 + (c0 + j) * 8);
      for (int64_t s = 0; s < steps; ++s) {
        const float* bs = b + s * 64 + c0 * 8;
        const __m256 x0 = _mm256_loadu_ps(a + r0 * lda + s * 8);
        const __m256 x1 = _mm256_loadu_ps(a + (r0 + 1) * lda + s * 8);
        const __m256 x2 = _mm256_loadu_ps(a + (r0 + 2) * lda + s * 8);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
          const __m256 w = _mm256_load_ps(bs + j * 8);
          acc[0][j] = _mm256_fmadd_ps(x0, w, acc[0][j]);
          acc[1][j] = _mm256_fmadd_ps(x1, w, acc[1][j]);
          acc[2][j] = _mm256_fmadd_ps(x2, w, acc[2][j]);
        }
      }
#pragma GCC unroll 3
      for (int r = 0; r < 3; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) _mm256_store_ps(part + (r0 + r) * 64 + (c0 + j) * 8, acc[r][j]);
    }
#endif
}

// n consecutive elements of type E (from element index off of p) as float.
template <Dtype E>
HWY_INLINE void dot_run_to_float(const void* p, int64_t off, int64_t n, float* out) {
  const hn::ScalableTag<float> d;  // conversions are exact: any width gives the same values
  const int64_t L = int64_t(hn::Lanes(d));
  int64_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(load_float<E>(d, p, off + i), d, out + i);
  for (; i < n; ++i) out[i] = load<E>(p, off + i);
}

// Elements [k0, k1) of a row starting at element `base` of p, `stride` elements apart, as float.
template <Dtype E>
HWY_INLINE void dot_row_to_float(const void* p, int64_t base, int64_t stride, int64_t k0, int64_t k1, float* out) {
  if (stride == 1) {
    dot_run_to_float<E>(p, base + k0, k1 - k0, out);
  } else {
    for (int64_t k = k0; k < k1; ++k) out[k - k0] = load<E>(p, base + k * stride);
  }
}

// Prefetches n elements of `size` bytes from element index off of p into the caches.
HWY_INLINE void dot_prefetch(const void* p, size_t size, int64_t off, int64_t n) {
  const char* b = static_cast<const char*>(p) + off * int64_t(size);
  const int64_t bytes = n * int64_t(size);
  for (int64_t i = 0; i < bytes; i += 64) __builtin_prefetch(b + i, 0, 2);
}

// A float buffer aligned to 64 bytes, grown on demand and kept per thread.
struct DotGemmBuffer {
  std::vector<float> raw;
  float* get(size_t n) {
    if (raw.size() < n + 16) raw.resize(n + 16);
    auto p = reinterpret_cast<uintptr_t>(raw.data());
    return raw.data() + ((64 - p % 64) % 64) / sizeof(float);
  }
};

// y[r * ldy + n] for rows [0, rows) and columns [0, cols) of A [rows, K] and B [cols, K],
// read through src:
//   src.a_rows(r, k0, k1, out):  out[k - k0] = A[r][k] for k in [k0, k1);
//   src.b_col(n, k0, k1, out, stride): column n's B values for k in [k0, k1), eight at a
//                                time: values k0 + 8i .. k0 + 8i + 7 at out + i * stride (the
//                                leftover call, k1 - k0 < 8, has stride 8);
//   src.b_group(n, cn, k0, k1, out): one packed group of columns [n, n + cn), cn <= 8, for
//                                k in [k0, k1) (see dot_pack_by_columns);
//   src.prefetch_a(r, k0, k1), src.prefetch_b(n, k0, k1): hints that those values come next.
//
// A packed group through b_col, column by column; missing columns are zeros.
template <class Src>
HWY_INLINE void dot_pack_by_columns(const Src& src, int64_t n, int64_t cn, int64_t k0, int64_t k1, float* out) {
  const int64_t steps = (k1 - k0) / 8;
  for (int64_t c = 0; c < 8; ++c) {
    if (c < cn) {
      src.b_col(n + c, k0, k1, out + c * 8, int64_t(64));
    } else {
      for (int64_t s = 0; s < steps; ++s) std::memset(out + s * 64 + c * 8, 0, 8 * sizeof(float));
    }
  }
}

template <class Src>
void dot_gemm_block(int64_t rows, int64_t cols, int64_t K, const Src& src, float* y, int64_t ldy) {
  if (rows <= 0 || cols <= 0) return;
  thread_local DotGemmBuffer abuf, bbuf, pbuf, tbuf;
  const int64_t K8 = K - K % 8, tail = K - K8;
  const int64_t tiles = (rows + kDotMr - 1) / kDotMr, rows_p = tiles * kDotMr;
  const int64_t kc_max = std::min(kDotKc, std::max<int64_t>(K8, 8));
  float* apan = abuf.get(size_t(kDotMr * kc_max));
  float* bpan = bbuf.get(size_t(kDotCols * kc_max));
  // Leftover values of A (rows x tail) and B (columns x tail).
  float* tails = tbuf.get(size_t((rows + kDotCols) * 8));
  const DF df;
  for (int64_t n0 = 0; n0 < cols; n0 += kDotCols) {
    const int64_t nc = std::min(kDotCols, cols - n0), groups = (nc + 7) / 8;
    // Lane sums per row tile, per group of columns: kDotMr rows of 64 floats, in the order
    // the tiles run.
    float* part = pbuf.get(size_t(groups * rows_p * 64));
    // No full slice (K < 8): the lane sums are all zero.
    if (K8 == 0) std::memset(part, 0, sizeof(float) * size_t(groups * rows_p * 64));
    for (int64_t k0 = 0; k0 < K8; k0 += kDotKc) {
      const int64_t kc = std::min(kDotKc, K8 - k0), steps = kc / 8;
      const int64_t k1 = k0 + kc, k2 = std::min(K8, k1 + kDotKc);
      for (int64_t g = 0; g < groups; ++g)
        src.b_group(n0 + g * 8, std::min<int64_t>(8, nc - g * 8), k0, k1, bpan + g * steps * 64);
      for (int64_t t = 0; t < tiles; ++t) {
        // The tile's rows of A, converted just before use (they stay in the L1 cache for
        // all the groups of columns); the next tile's rows and a few columns of the next
        // slice are prefetched.
        const int64_t r0 = t * kDotMr, r1 = std::min(rows, r0 + kDotMr);
        for (int64_t r = r0; r < r1; ++r) src.a_rows(r, k0, k1, apan + (r - r0) * kc);
        if (r1 < r0 + kDotMr) std::memset(apan + (r1 - r0) * kc, 0, sizeof(float) * size_t((r0 + kDotMr - r1) * kc));
        for (int64_t r = r1; r < std::min(rows, r1 + kDotMr); ++r) src.prefetch_a(r, k0, k1);
        if (k1 < K8)
          for (int64_t c = t; c < nc; c += tiles) src.prefetch_b(n0 + c, k1, k2);
        for (int64_t g = 0; g < groups; ++g)
          dot_gemm_tile(apan, kc, bpan + g * steps * 64, steps, part + (t * groups + g) * kDotMr * 64, k0 == 0);
      }
    }
    float* at = tails;
    float* bt = tails + rows * 8;
    if (tail > 0) {
      for (int64_t r = 0; r < rows; ++r) src.a_rows(r, K8, K, at + r * 8);
      for (int64_t c = 0; c < nc; ++c) src.b_col(n0 + c, K8, K, bt + c * 8, int64_t(8));
    }
    HWY_ALIGN float sums[8];
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t g = 0; g < groups; ++g) {
        const float* pr = part + ((r / kDotMr * groups + g) * kDotMr + r % kDotMr) * 64;
        hn::Store(reduce8x8(hn::Load(df, pr), hn::Load(df, pr + 8), hn::Load(df, pr + 16), hn::Load(df, pr + 24),
                            hn::Load(df, pr + 32), hn::Load(df, pr + 40), hn::Load(df, pr + 48), hn::Load(df, pr + 56)),
                  df, sums);
        const int64_t cn = std::min<int64_t>(8, nc - g * 8);
        for (int64_t c = 0; c < cn; ++c) {
          float v = sums[c];
          for (int64_t t = 0; t < tail; ++t) v = std::fma(at[r * 8 + t], bt[(g * 8 + c) * 8 + t], v);
          y[r * ldy + n0 + g * 8 + c] = v;
        }
      }
  }
}

// The rows of src from r0 on (see dot_gemm).
template <class Src>
struct DotRowsFrom {
  const Src& src;
  int64_t r0;
  void a_rows(int64_t r, int64_t k0, int64_t k1, float* out) const { src.a_rows(r0 + r, k0, k1, out); }
  void prefetch_a(int64_t r, int64_t k0, int64_t k1) const { src.prefetch_a(r0 + r, k0, k1); }
  void b_col(int64_t n, int64_t k0, int64_t k1, float* out, int64_t stride) const { src.b_col(n, k0, k1, out, stride); }
  void b_group(int64_t n, int64_t cn, int64_t k0, int64_t k1, float* out) const { src.b_group(n, cn, k0, k1, out); }
  void prefetch_b(int64_t n, int64_t k0, int64_t k1) const { src.prefetch_b(n, k0, k1); }
};

// Rows per block of dot_gemm_block: bounds the per-thread lane sums (2 KB per row and 64
// columns) for calls with many rows.
inline constexpr int64_t kDotMaxRows = 512;

template <class Src>
void dot_gemm(int64_t rows, int64_t cols, int64_t K, const Src& src, float* y, int64_t ldy) {
  if (rows <= kDotMaxRows) {
    dot_gemm_block(rows, cols, K, src, y, ldy);
    return;
  }
  for (int64_t r0 = 0; r0 < rows; r0 += kDotMaxRows)
    dot_gemm_block(std::min(kDotMaxRows, rows - r0), cols, K, DotRowsFrom<Src>{src, r0}, y + r0 * ldy, ldy);
}

#endif  // HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
