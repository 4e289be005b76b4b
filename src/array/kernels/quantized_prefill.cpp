// Quantised products with many rows (see quantized_prefill.h). Compiled once per x86 target
// by Highway's foreach_target; the plain functions at the bottom pick the best target at run
// time.

#include "array/kernels/quantized_prefill.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

// Targets below AVX2 are not built: the engine's x86-64 baseline is AVX2+FMA+F16C.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels/quantized_prefill.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"

#include "array/kernels/dot_gemm_inl.h"
#include "array/kernels/simd_inl.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

// Affine 4- or 8-bit codes whose groups hold whole 8-code steps are dequantised eight at a
// time in registers; other formats go through dequantize_range.
bool prefill_words(const QuantMatrix& m) {
  return m.mode == QuantMode::affine && (m.bits == 4 || m.bits == 8) && m.group_size % 8 == 0;
}

// Values [k0, k1) of weight row `row` (k1 - k0 a multiple of 8), eight at a time at
// out + i * stride (32-byte aligned): code * scale + bias as one fused multiply-add.
template <int BITS, Dtype SE>
void prefill_dequant_words(const QuantMatrix& m, int64_t row, int64_t k0, int64_t k1, float* out, int64_t stride) {
  const DF df;
  const hn::RebindToSigned<DF> di;
  const hn::RebindToUnsigned<DF> du;
  const uint32_t* w = m.w + row * m.w_row_stride;
  const int gs = m.group_size;
  const auto mask = hn::Set(du, (1u << BITS) - 1u);
  const auto shifts = hn::Mul(hn::Iota(du, 0), hn::Set(du, 4u));
  for (int64_t k = k0; k < k1;) {
    const int64_t g = k / gs, ge = std::min(k1, (g + 1) * gs);
    const int64_t si = row * m.s_row_stride + g * m.s_col_stride;
    const VF s = hn::Set(df, load<SE>(m.scales, si));
    const VF b = hn::Set(df, m.biases != nullptr ? load<SE>(m.biases, si) : 0.0f);
#if HWY_TARGET <= HWY_AVX3
    // Two steps per 16-float vector; the halves go to their two places in the panel.
    const __m512 s16 = _mm512_set1_ps(hn::GetLane(s)), b16 = _mm512_set1_ps(hn::GetLane(b));
    for (; k + 16 <= ge; k += 16) {
      __m512i q;
      if constexpr (BITS == 4) {
        const __m512i pick = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m512i sh = _mm512_set_epi32(28, 24, 20, 16, 12, 8, 4, 0, 28, 24, 20, 16, 12, 8, 4, 0);
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k / 8));
        q = _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi32(pick, _mm512_castsi128_si512(two)), sh),
                             _mm512_set1_epi32(15));
      } else {
        q = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k / 4)));
      }
      const __m512 v = _mm512_fmadd_ps(_mm512_cvtepi32_ps(q), s16, b16);
      float* o = out + (k - k0) / 8 * stride;
      _mm256_store_ps(o, _mm512_castps512_ps256(v));
      _mm256_store_ps(o + stride, _mm512_extractf32x8_ps(v, 1));
    }
#endif
    for (; k < ge; k += 8) {
      hn::Vec<decltype(du)> q;
      if constexpr (BITS == 4) {
        q = hn::And(hn::Shr(hn::Set(du, w[k / 8]), shifts), mask);
      } else {
        const hn::Rebind<uint8_t, DF> d8;
        q = hn::PromoteTo(du, hn::LoadU(d8, reinterpret_cast<const uint8_t*>(w) + k));
      }
      hn::Store(hn::MulAdd(hn::ConvertTo(df, hn::BitCast(di, q)), s, b), df, out + (k - k0) / 8 * stride);
    }
  }
}

#if HWY_TARGET <= HWY_AVX3
// One packed group of eight weight rows [row0, row0 + 8), values [k0, k1), two rows per
// 16-float vector so that each 64-byte line of the panel is written whole. The values are
// those of prefill_dequant_words.
template <int BITS, Dtype SE>
void prefill_pack_pairs(const QuantMatrix& m, int64_t row0, int64_t k0, int64_t k1, float* out) {
  const int64_t gs = m.group_size;
  const __m512i sh = _mm512_set_epi32(28, 24, 20, 16, 12, 8, 4, 0, 28, 24, 20, 16, 12, 8, 4, 0);
  const __m512i low = _mm512_set1_epi32(15);
  const __m512i pick_chunk = _mm512_set_epi32(8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i pick_step = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  for (int p = 0; p < 4; ++p) {
    const int64_t ra = row0 + 2 * p, rb = ra + 1;
    const uint32_t* wa = m.w + ra * m.w_row_stride;
    const uint32_t* wb = m.w + rb * m.w_row_stride;
    __m512 s16 = _mm512_setzero_ps(), b16 = _mm512_setzero_ps();
    auto scales_at = [&](int64_t k) {
      const int64_t g = k / gs;
      const int64_t ia = ra * m.s_row_stride + g * m.s_col_stride, ib = rb * m.s_row_stride + g * m.s_col_stride;
      s16 = _mm512_insertf32x8(_mm512_set1_ps(load<SE>(m.scales, ia)), _mm256_set1_ps(load<SE>(m.scales, ib)), 1);
      if (m.biases != nullptr)
        b16 = _mm512_insertf32x8(_mm512_set1_ps(load<SE>(m.biases, ia)), _mm256_set1_ps(load<SE>(m.biases, ib)), 1);
    };
    auto put = [&](int64_t k, __m512i q) {
      _mm512_store_ps(out + (k - k0) / 8 * 64 + p * 16, _mm512_fmadd_ps(_mm512_cvtepi32_ps(q), s16, b16));
    };
    int64_t k = k0;
    if constexpr (BITS == 4) {
      // Eight steps of both rows in one vector; each step picks its two words.
      for (; k + 64 <= k1; k += 64) {
        const __m512i both =
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wa + k / 8))),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + k / 8)), 1);
        __m512i idx = pick_chunk;
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const int64_t kk = k + j * 8;
          if (j == 0 || kk % gs == 0) scales_at(kk);
          put(kk, _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi32(idx, both), sh), low));
          idx = _mm512_add_epi32(idx, _mm512_set1_epi32(1));
        }
      }
    }
    for (; k < k1; k += 8) {
      if (k == k0 || k % gs == 0) scales_at(k);
      if constexpr (BITS == 4) {
        const __m128i two = _mm_insert_epi32(_mm_cvtsi32_si128(int(wa[k / 8])), int(wb[k / 8]), 1);
        put(k, _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi32(pick_step, _mm512_castsi128_si512(two)), sh),
                                low));
      } else {
        const __m128i two = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wa + k / 4)),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wb + k / 4)));
        put(k, _mm512_cvtepu8_epi32(two));
      }
    }
  }
}
#endif

// Rows [m0, m1) of x and weight rows from n0 on, as dot_gemm reads them.
template <Dtype XE>
struct QmmDotSource {
  const QmmArgs& a;
  int64_t m0, n0;
  bool words;
  std::vector<float>& wrow;
  void a_rows(int64_t r, int64_t k0, int64_t k1, float* out) const {
    dot_row_to_float<XE>(a.x, (m0 + r) * a.x_row_stride, a.x_col_stride, k0, k1, out);
  }
  void b_col(int64_t n, int64_t k0, int64_t k1, float* out, int64_t stride) const {
    const QuantMatrix& m = a.w;
    const int64_t row = n0 + n;
    if (words && (k1 - k0) % 8 == 0) {
      dispatch_elem(m.scale_elem, [&](auto st) {
        if (m.bits == 4) {
          prefill_dequant_words<4, decltype(st)::value>(m, row, k0, k1, out, stride);
        } else {
          prefill_dequant_words<8, decltype(st)::value>(m, row, k0, k1, out, stride);
        }
      });
      return;
    }
    wrow.resize(size_t(k1 - k0));
    dequantize_range(m, row, k0, k1, wrow.data());
    for (int64_t k = k0; k < k1; ++k) out[(k - k0) / 8 * stride + (k - k0) % 8] = wrow[size_t(k - k0)];
  }
  void b_group(int64_t n, int64_t cn, int64_t k0, int64_t k1, float* out) const {
#if HWY_TARGET <= HWY_AVX3
    if (words && cn == 8) {
      dispatch_elem(a.w.scale_elem, [&](auto st) {
        if (a.w.bits == 4) {
          prefill_pack_pairs<4, decltype(st)::value>(a.w, n0 + n, k0, k1, out);
        } else {
          prefill_pack_pairs<8, decltype(st)::value>(a.w, n0 + n, k0, k1, out);
        }
      });
      return;
    }
#endif
    dot_pack_by_columns(*this, n, cn, k0, k1, out);
  }
  void prefetch_a(int64_t r, int64_t k0, int64_t k1) const {
    if (a.x_col_stride != 1) return;
    dot_prefetch(a.x, elem_size(XE), (m0 + r) * a.x_row_stride + k0, k1 - k0);
  }
  void prefetch_b(int64_t n, int64_t k0, int64_t k1) const {
    if (!words) return;
    const QuantMatrix& m = a.w;
    const int64_t per = 32 / m.bits;
    dot_prefetch(m.w, 4, (n0 + n) * m.w_row_stride + k0 / per, (k1 - k0) / per);
  }
};

void QmmPrefill(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  thread_local std::vector<float> ybuf, wrow;
  const int64_t rows = m1 - m0, cols = n1 - n0;
  ybuf.resize(size_t(rows * cols));
  dispatch_elem(a.x_elem, [&](auto xt) {
    const QmmDotSource<decltype(xt)::value> src{a, m0, n0, prefill_words(a.w), wrow};
    dot_gemm(rows, cols, a.K, src, ybuf.data(), cols);
  });
  qmm_store_y(a, m0, rows, n0, n1, ybuf.data());
}

bool QmmPrefillAvailable() { return true; }

#else

void QmmPrefill(const QmmArgs&, int64_t, int64_t, int64_t, int64_t) {}
bool QmmPrefillAvailable() { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::array::kernels {

HWY_EXPORT(QmmPrefill);
HWY_EXPORT(QmmPrefillAvailable);

bool qmm_prefill_supported(const QmmArgs& a) {
  static const bool available = HWY_DYNAMIC_DISPATCH(QmmPrefillAvailable)();
  return available && a.transposed && a.M >= kQmmPrefillRows && a.K > 0;
}

void qmm_prefill(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  if (n1 <= n0 || m1 <= m0) return;
  HWY_DYNAMIC_DISPATCH(QmmPrefill)(a, m0, m1, n0, n1);
}

}  // namespace zo::array::kernels
#endif  // HWY_ONCE
