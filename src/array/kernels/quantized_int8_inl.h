// The int8 product of quantized_int8.h for one instruction set. Included by quantized_int8.cpp
// once per instruction set, inside target regions, with ZO_I8_NS (the namespace
// of this copy), ZO_I8_VNNI (1: sums with ZO_I8_DPBUSD, 0: AVX2 vpmaddubsw) and ZO_I8_ZMM (1:
// the copy also has the 512-bit kernels) defined. No
// include guard, and no standard-library templates inside: their instantiations would be
// compiled for this region's instructions and shared with callers outside it.

namespace ZO_I8_NS {

// Eight values of x from element i on, as floats.
template <Dtype E>
inline __m256 i8_load8(const void* p, int64_t i) {
  if constexpr (E == Dtype::Float32) {
    return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    if constexpr (E == Dtype::Float16) return _mm256_cvtph_ps(h);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

// Lanes summed as ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)).
inline float i8_hsum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

inline float i8_hmax(__m256 v) {
  const __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(t, _mm_movehdup_ps(t)));
}

inline int32_t i8_hsum_epi32(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 1)));
}

// Rows [m0, m0 + rows) of x into `o` (see Int8Rows), one block of group_size values at a time:
// row r as the two rows 2r (high bytes, d = 256 e) and 2r + 1 (low bytes, d = e).
template <Dtype XE>
void i8_quantize(const QmmArgs& a, int64_t m0, int64_t rows, const Int8Rows& o) {
  const int64_t K = a.K, gs = a.w.group_size, groups = K / gs;
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i half = _mm256_set1_epi32(128);
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t base = (m0 + r) * a.x_row_stride;
    int8_t* qh = o.q + 2 * r * K;
    int8_t* ql = qh + K;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t k0 = g * gs, gh = 2 * r * groups + g, gl = gh + groups;
      __m256 mx = _mm256_setzero_ps(), sum = _mm256_setzero_ps();
      for (int64_t k = k0; k < k0 + gs; k += 8) {
        const __m256 v = i8_load8<XE>(a.x, base + k);
        mx = _mm256_max_ps(mx, _mm256_and_ps(v, abs_mask));
        sum = _mm256_add_ps(sum, v);
      }
      const float amax = i8_hmax(mx);
      o.qsum[gh] = o.qsum[gl] = 0;
      if (!std::isfinite(i8_hsum(sum)) || amax == 0.0f) {
        // Zeros give zero; an infinity or NaN anywhere in the block makes its terms NaN.
        const float z = amax == 0.0f && std::isfinite(i8_hsum(sum)) ? 0.0f : std::numeric_limits<float>::quiet_NaN();
        o.d[gh] = o.d[gl] = o.xsum[gh] = o.xsum[gl] = z;
        for (int64_t k = k0; k < k0 + gs; ++k) qh[k] = ql[k] = 0;
        continue;
      }
      const float e = amax / kI8Steps;
      const __m256 inv = _mm256_set1_ps(kI8Steps / amax);
      __m256i sh = _mm256_setzero_si256(), sl = sh;
      for (int64_t k = k0; k < k0 + gs; k += 32) {
        __m256i h[4], l[4];
        for (int j = 0; j < 4; ++j) {
          const __m256i v = _mm256_cvtps_epi32(_mm256_mul_ps(i8_load8<XE>(a.x, base + k + 8 * j), inv));
          h[j] = _mm256_srai_epi32(_mm256_add_epi32(v, half), 8);
          l[j] = _mm256_sub_epi32(v, _mm256_slli_epi32(h[j], 8));
          sh = _mm256_add_epi32(sh, h[j]);
          sl = _mm256_add_epi32(sl, l[j]);
        }
        const __m256i ph = _mm256_packs_epi16(_mm256_packs_epi32(h[0], h[1]), _mm256_packs_epi32(h[2], h[3]));
        const __m256i pl = _mm256_packs_epi16(_mm256_packs_epi32(l[0], l[1]), _mm256_packs_epi32(l[2], l[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(qh + k), _mm256_permutevar8x32_epi32(ph, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ql + k), _mm256_permutevar8x32_epi32(pl, order));
      }
      const int32_t qs_h = i8_hsum_epi32(sh), qs_l = i8_hsum_epi32(sl);
      o.qsum[gh] = qs_h;
      o.qsum[gl] = qs_l;
      o.d[gh] = 256.0f * e;
      o.d[gl] = e;
      o.xsum[gh] = 256.0f * e * float(qs_h);
      o.xsum[gl] = e * float(qs_l);
    }
  }
}

// r[j] holds eight 32-bit values of column j; afterwards r[s] holds value s of the 8 columns.
inline void i8_transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// The panel of weight rows [c0, c0 + ncols) (ncols <= width, width 8 or 16; missing rows are
// zeros): per plane, per step of 4 values of k, the rows' 4 codes one row after another (4 *
// width bytes), so that 32-bit lane j of a step holds row j's codes. Codes as summed: 4-bit and
// 8-bit affine as they are, except that 8-bit may split into a plane of low nibbles and one of
// high nibbles (Int8Kind::a8_split); mxfp4 as 2 * value + 12. sv/bv get the rows' group scales
// and biases (mxfp4: scale / 2), `width` floats per group.
void i8_build_panel(const QuantMatrix& m, Int8Kind kind, int64_t c0, int64_t ncols, int64_t K, uint8_t* panel,
                    float* sv, float* bv, int64_t width = 8) {
  const int64_t step = 4 * width, plane = K / 4 * step;
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m128i low128 = _mm_set1_epi8(0x0f);
  const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kMxfp4Codes)));
  // Eight rows at a time, each eight into its own 32 bytes of every step.
  for (int64_t h = 0; h < width / 8; ++h) {
    const int64_t hc0 = c0 + 8 * h, hn = ncols - 8 * h;
    uint8_t* hp = panel + 32 * h;
    for (int64_t kc = 0; kc < K / 32; ++kc) {
      __m256i r[8], hi[8];
#pragma GCC unroll 8
      for (int64_t j = 0; j < 8; ++j) {
        r[j] = hi[j] = _mm256_setzero_si256();
        if (j >= hn) continue;
        const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w + (hc0 + j) * m.w_row_stride);
        if (kind == Int8Kind::a8 || kind == Int8Kind::a8_split) {
          r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + kc * 32));
          if (kind == Int8Kind::a8_split) {
            hi[j] = _mm256_and_si256(_mm256_srli_epi16(r[j], 4), low);
            r[j] = _mm256_and_si256(r[j], low);
          }
        } else {
          // Byte b holds codes 2b (low nibble) and 2b + 1.
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kc * 16));
          const __m128i lo = _mm_and_si128(v, low128), hn4 = _mm_and_si128(_mm_srli_epi16(v, 4), low128);
          r[j] = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hn4), _mm_unpacklo_epi8(lo, hn4));
          if (kind == Int8Kind::mx4) r[j] = _mm256_shuffle_epi8(lut, r[j]);
        }
      }
      i8_transpose8(r);
#pragma GCC unroll 8
      for (int s = 0; s < 8; ++s) _mm256_storeu_si256(reinterpret_cast<__m256i*>(hp + (kc * 8 + s) * step), r[s]);
      if (kind == Int8Kind::a8_split) {
        i8_transpose8(hi);
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(hp + plane + (kc * 8 + s) * step), hi[s]);
      }
    }
  }
  const int64_t groups = K / m.group_size;
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t j = 0; j < width; ++j) {
      float s = 0.0f, b = 0.0f;
      if (j < ncols) {
        const int64_t si = (c0 + j) * m.s_row_stride + g * m.s_col_stride;
        if (kind == Int8Kind::mx4) {
          s = e8m0_to_f32(static_cast<const uint8_t*>(m.scales)[si]) * 0.5f;
        } else {
          s = load_dyn(m.scale_elem, m.scales, si);
          if (m.biases != nullptr) b = load_dyn(m.scale_elem, m.biases, si);
        }
      }
      sv[g * width + j] = s;
      bv[g * width + j] = b;
    }
  }
}

// x[4 * s .. 4 * s + 3] of one row in every 32-bit lane.
inline __m256i i8_bcast(const int8_t* x, int64_t s) {
  int32_t v;
  std::memcpy(&v, x + 4 * s, 4);
  return _mm256_set1_epi32(v);
}

// One group's integer sums of a row (eight columns) added to its float sums f: the offset of
// mxfp4 codes taken off, then f = fma(sum, scale * d, f) and f = fma(bias, sum of x, f).
template <bool kOffset, bool kBias>
inline __m256 i8_fold(__m256 f, __m256i acc, __m256 s, __m256 b, const Int8Rows& xr, int64_t gi) {
  if constexpr (kOffset) acc = _mm256_sub_epi32(acc, _mm256_set1_epi32(12 * xr.qsum[gi]));
  f = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc), _mm256_mul_ps(s, _mm256_set1_ps(xr.d[gi])), f);
  if constexpr (kBias) f = _mm256_fmadd_ps(b, _mm256_set1_ps(xr.xsum[gi]), f);
  return f;
}

// Four rows of x (r0 .. r0 + 3 of `xr`) against one panel: y[i * ldy + j] for row i, column j.
// kPlanes 2: a plane of low nibbles, then one of high nibbles (weight 16). kChunk: steps summed in
// int16 before widening (AVX2), so that kChunk * 2 * max code * 127 stays below 32768.
template <int kPlanes, int kChunk, bool kOffset, bool kBias>
void i8_tile4(const uint8_t* panel, int64_t K, int64_t gs, const float* sv, const float* bv, const Int8Rows& xr,
              int64_t r0, float* y, int64_t ldy) {
  const int64_t groups = K / gs, spg = gs / 4, plane = K / 4 * 32;
  const int8_t* x0 = xr.q + r0 * K;
  const int8_t* x1 = x0 + K;
  const int8_t* x2 = x1 + K;
  const int8_t* x3 = x2 + K;
  __m256 f0 = _mm256_setzero_ps(), f1 = f0, f2 = f0, f3 = f0;
  for (int64_t g = 0; g < groups; ++g) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const int8_t *g0 = x0 + g * gs, *g1 = x1 + g * gs, *g2 = x2 + g * gs, *g3 = x3 + g * gs;
    for (int p = 0; p < kPlanes; ++p) {
      const uint8_t* wp = panel + p * plane + g * spg * 32;
#if ZO_I8_VNNI
#pragma GCC unroll 8
      for (int64_t s = 0; s < spg; ++s) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + s * 32));
        a0 = ZO_I8_DPBUSD(a0, w, i8_bcast(g0, s));
        a1 = ZO_I8_DPBUSD(a1, w, i8_bcast(g1, s));
        a2 = ZO_I8_DPBUSD(a2, w, i8_bcast(g2, s));
        a3 = ZO_I8_DPBUSD(a3, w, i8_bcast(g3, s));
      }
#else
      const __m256i mult = _mm256_set1_epi16(kPlanes == 2 && p == 1 ? 16 : 1);
      for (int64_t c = 0; c < spg; c += kChunk) {
        __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0;
        // Unrolled only twice: fully unrolled, the compiler regroups the int16 additions and
        // spills (4-bit products ran about a fifth slower).
#pragma GCC unroll 2
        for (int64_t s = c; s < c + kChunk; ++s) {
          const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + s * 32));
          h0 = _mm256_add_epi16(h0, _mm256_maddubs_epi16(w, i8_bcast(g0, s)));
          h1 = _mm256_add_epi16(h1, _mm256_maddubs_epi16(w, i8_bcast(g1, s)));
          h2 = _mm256_add_epi16(h2, _mm256_maddubs_epi16(w, i8_bcast(g2, s)));
          h3 = _mm256_add_epi16(h3, _mm256_maddubs_epi16(w, i8_bcast(g3, s)));
        }
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(h0, mult));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(h1, mult));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(h2, mult));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(h3, mult));
      }
#endif
    }
    const __m256 s = _mm256_loadu_ps(sv + g * 8), b = _mm256_loadu_ps(bv + g * 8);
    const int64_t gi = r0 * groups + g;
    f0 = i8_fold<kOffset, kBias>(f0, a0, s, b, xr, gi);
    f1 = i8_fold<kOffset, kBias>(f1, a1, s, b, xr, gi + groups);
    f2 = i8_fold<kOffset, kBias>(f2, a2, s, b, xr, gi + 2 * groups);
    f3 = i8_fold<kOffset, kBias>(f3, a3, s, b, xr, gi + 3 * groups);
  }
  _mm256_storeu_ps(y, f0);
  _mm256_storeu_ps(y + ldy, f1);
  _mm256_storeu_ps(y + 2 * ldy, f2);
  _mm256_storeu_ps(y + 3 * ldy, f3);
}

template <int kPlanes, int kChunk, bool kOffset, bool kBias>
void i8_columns(const QmmArgs& a, Int8Kind kind, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1,
                const Int8Scratch& sc, float* y) {
  const int64_t K = a.K, gs = a.w.group_size, cols = n1 - n0;
  float tile[4 * 8];
  for (int64_t c0 = n0; c0 < n1; c0 += 8) {
    const int64_t nc = n1 - c0 < 8 ? n1 - c0 : 8;
    i8_build_panel(a.w, kind, c0, nc, K, sc.panel, sc.sv, sc.bv);
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
      i8_tile4<kPlanes, kChunk, kOffset, kBias>(sc.panel, K, gs, sc.sv, sc.bv, xr, r0, tile, 8);
      for (int64_t i = 0; i < 4 && r0 + i < rows; ++i)
        for (int64_t j = 0; j < nc; ++j) y[(r0 + i) * cols + (c0 - n0) + j] = tile[i * 8 + j];
    }
  }
}

#if ZO_I8_ZMM
// ---- many rows on 512-bit vectors (AVX-512 VNNI) --------------------------------------------
//
// The same arithmetic as i8_tile4, sixteen columns to a vector: kRows rows of x against kCols
// panels of 16 columns each (i8_build_panel with width 16, one after another, K * 16 bytes
// apart; their scales and biases groups * 16 floats apart). Each step loads the panels' codes
// once and broadcasts four values of x per row. Six rows by two panels: 12 integer and 12
// float sums in registers. vpdpbusd (Zen 5) has a latency of about four cycles at two a cycle,
// so fewer than about ten independent sums leave it idle: timed alone, four rows by two panels
// ran at 0.73 of the peak, six by two at 0.78 (four by three about the same; float sums kept
// in memory between groups, eight rows by two, ran at 0.61). The group size is a template
// parameter so that a group's steps unroll fully; read at run time, the compiler kept the sums
// in a rotation of register copies.
// GCC 12's unmasked forms pass an undefined vector through, which it then reports as
// uninitialised; the zero-masked forms with every lane set are the same instructions.
inline __m512 i8_cvt_zmm(__m512i v) { return _mm512_maskz_cvtepi32_ps(__mmask16(0xffff), v); }

template <int kRows, int kCols, int GS, bool kOffset, bool kBias>
void i8_tile_zmm(const uint8_t* panel, int64_t K, const float* sv, const float* bv, const Int8Rows& xr, int64_t r0,
                 float* y, int64_t ldy) {
  constexpr int spg = GS / 4;
  const int64_t groups = K / GS, pstride = K * 16, fstride = groups * 16;
  const int8_t* x0 = xr.q + r0 * K;
  __m512 f[kRows][kCols];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) f[r][c] = _mm512_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    __m512i acc[kRows][kCols];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) acc[r][c] = _mm512_setzero_si512();
    const uint8_t* wp = panel + g * spg * 64;
    const int8_t* xg = x0 + g * GS;
#pragma GCC unroll 32
    for (int s = 0; s < spg; ++s) {
      __m512i w[kCols];
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) w[c] = _mm512_loadu_si512(wp + c * pstride + s * 64);
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) {
        int32_t v;
        std::memcpy(&v, xg + r * K + 4 * s, 4);
        const __m512i xb = _mm512_set1_epi32(v);
#pragma GCC unroll 4
        for (int c = 0; c < kCols; ++c) acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], w[c], xb);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const int64_t gi = (r0 + r) * groups + g;
      const __m512 d = _mm512_set1_ps(xr.d[gi]);
#pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) {
        __m512i a = acc[r][c];
        if constexpr (kOffset) a = _mm512_sub_epi32(a, _mm512_set1_epi32(12 * xr.qsum[gi]));
        const __m512 sc = _mm512_loadu_ps(sv + c * fstride + g * 16);
        f[r][c] = _mm512_fmadd_ps(i8_cvt_zmm(a), _mm512_mul_ps(sc, d), f[r][c]);
        if constexpr (kBias)
          f[r][c] = _mm512_fmadd_ps(_mm512_loadu_ps(bv + c * fstride + g * 16), _mm512_set1_ps(xr.xsum[gi]), f[r][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) _mm512_storeu_ps(y + r * ldy + c * 16, f[r][c]);
}

inline constexpr int kZmmRows = 6, kZmmCols = 2;

template <int GS, bool kOffset, bool kBias>
void i8_columns_zmm(const QmmArgs& a, Int8Kind kind, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1,
                    const Int8Scratch& sc, float* y) {
  const int64_t K = a.K, cols = n1 - n0, groups = K / GS, width = 16 * kZmmCols;
  float tile[kZmmRows * 16 * kZmmCols];
  for (int64_t c0 = n0; c0 < n1; c0 += width) {
    const int64_t nc = n1 - c0 < width ? n1 - c0 : width;
    for (int c = 0; c < kZmmCols; ++c)
      i8_build_panel(a.w, kind, c0 + 16 * c, nc - 16 * c, K, sc.panel + c * K * 16, sc.sv + c * groups * 16,
                     sc.bv + c * groups * 16, 16);
    // The next block's weight rows (past n1: most often the thread's next item) come in from
    // memory while this block's tiles run, a few lines per tile: building a panel otherwise
    // waits on every row's first lines. Prefetches past the matrix's end do not fault.
    const char* next = reinterpret_cast<const char*>(a.w.w + (c0 + width) * a.w.w_row_stride);
    const int64_t tiles = (rows + kZmmRows - 1) / kZmmRows, lines = width * a.w.w_row_stride * 4 / 64,
                  per_tile = (lines + tiles - 1) / tiles;
    int64_t line = 0;
    for (int64_t r0 = 0; r0 < rows; r0 += kZmmRows) {
      for (const int64_t e = line + per_tile < lines ? line + per_tile : lines; line < e; ++line)
        __builtin_prefetch(next + line * 64, 0, 2);
      if (nc == width && r0 + kZmmRows <= rows) {
        // A whole tile goes straight to y.
        i8_tile_zmm<kZmmRows, kZmmCols, GS, kOffset, kBias>(sc.panel, K, sc.sv, sc.bv, xr, r0,
                                                            y + r0 * cols + (c0 - n0), cols);
        continue;
      }
      i8_tile_zmm<kZmmRows, kZmmCols, GS, kOffset, kBias>(sc.panel, K, sc.sv, sc.bv, xr, r0, tile, width);
      for (int64_t i = 0; i < kZmmRows && r0 + i < rows; ++i)
        for (int64_t j = 0; j < nc; ++j) y[(r0 + i) * cols + (c0 - n0) + j] = tile[i * width + j];
    }
  }
}

template <bool kOffset, bool kBias>
void i8_columns_zmm_gs(const QmmArgs& a, Int8Kind kind, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1,
                       const Int8Scratch& sc, float* y) {
  switch (a.w.group_size) {
    case 32: i8_columns_zmm<32, kOffset, kBias>(a, kind, xr, rows, n0, n1, sc, y); break;
    case 64: i8_columns_zmm<64, kOffset, kBias>(a, kind, xr, rows, n0, n1, sc, y); break;
    default: i8_columns_zmm<128, kOffset, kBias>(a, kind, xr, rows, n0, n1, sc, y); break;
  }
}

// The panel, scales and biases product_zmm needs per thread (bytes, floats, floats).
inline constexpr int64_t kZmmPanelWidth = 16 * kZmmCols;

void product_zmm(const QmmArgs& a, Int8Kind kind, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1,
                 const Int8Scratch& sc, float* y) {
  const bool bias = a.w.biases != nullptr;
  if (kind == Int8Kind::mx4) {
    i8_columns_zmm_gs<true, false>(a, kind, xr, rows, n0, n1, sc, y);
  } else if (bias) {
    i8_columns_zmm_gs<false, true>(a, kind, xr, rows, n0, n1, sc, y);
  } else {
    i8_columns_zmm_gs<false, false>(a, kind, xr, rows, n0, n1, sc, y);
  }
}

// As peak_loop, on 512-bit vectors: 64 multiply-adds per instruction.
int64_t peak_loop_zmm(int64_t iters) {
  __m512i acc[12];
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_epi32(i);
  __m512i w = _mm512_set1_epi8(3);
  for (int64_t it = 0; it < iters; ++it) {
    __asm__ volatile("" : "+v"(w));
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], w, acc[i]);
  }
  __m512i s = acc[0];
#pragma GCC unroll 12
  for (int i = 1; i < 12; ++i) s = _mm512_add_epi32(s, acc[i]);
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, s);
  int32_t t = 0;
  for (int i = 0; i < 16; ++i) t += lanes[i];
  return t | 1;
}
#endif  // ZO_I8_ZMM

void quantize(const QmmArgs& a, int64_t m0, int64_t rows, const Int8Rows& o) {
  switch (a.x_elem) {
    case Dtype::Float32: i8_quantize<Dtype::Float32>(a, m0, rows, o); break;
    case Dtype::Float16: i8_quantize<Dtype::Float16>(a, m0, rows, o); break;
    case Dtype::Bfloat16: i8_quantize<Dtype::Bfloat16>(a, m0, rows, o); break;
    default: break;
  }
}

void product(const QmmArgs& a, Int8Kind kind, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1,
             const Int8Scratch& sc, float* y) {
  const bool bias = a.w.biases != nullptr;
  switch (kind) {
    case Int8Kind::a4:
    case Int8Kind::a8:
      if (bias) {
        i8_columns<1, 8, false, true>(a, kind, xr, rows, n0, n1, sc, y);
      } else {
        i8_columns<1, 8, false, false>(a, kind, xr, rows, n0, n1, sc, y);
      }
      break;
    case Int8Kind::a8_split:
      if (bias) {
        i8_columns<2, 8, false, true>(a, kind, xr, rows, n0, n1, sc, y);
      } else {
        i8_columns<2, 8, false, false>(a, kind, xr, rows, n0, n1, sc, y);
      }
      break;
    case Int8Kind::mx4: i8_columns<1, 4, true, false>(a, kind, xr, rows, n0, n1, sc, y); break;
  }
}

// ---- few shared rows, affine 4-bit ----------------------------------------------------------
//
// Each weight row is read as it is stored (no panel): a chunk of 32 bytes holds 64 codes, the
// even ones in the low nibbles and the odd ones in the high nibbles, and x comes deinterleaved
// to match (see deinterleave). Lane l of a chunk's integer sum holds codes 8l .. 8l + 7 of
// the chunk times Q = 256 h + l; per chunk and lane, f = fma(sum, scale * e, f) with the scale
// and e of the lane's group, f being fe for even chunks and fo for odd ones; then y = sum of the
// lanes of ((fe + fo) + bias terms), the bias terms being fma(bias_g, values of the high part
// over g) then fma(bias_g, values of the low part) in lane g % 8, in group order. Integer sums
// are exact on every instruction set and the float steps are the same, so the results are
// bitwise equal.

// Rows of K values of q (K a multiple of 64), each chunk of 64 values split into its 32
// even-indexed values and its 32 odd ones (the order of the low and high nibbles of the chunk's
// 32 weight bytes), and the chunks of a row taken in pairs: the even values of chunks 2p and
// 2p + 1, then their odd values (one 512-bit vector each); a last chunk without a pair as its
// even values, then its odd ones.
inline int64_t i8_even_at(int64_t c) { return (c >> 1) * 128 + (c & 1) * 32; }
inline int64_t i8_odd_at(int64_t c, int64_t chunks) {
  return (c | 1) < chunks ? (c >> 1) * 128 + 64 + (c & 1) * 32 : (c >> 1) * 128 + 32;
}

void deinterleave(const int8_t* q, int64_t rows, int64_t K, int8_t* out) {
  // Per 16 bytes: the even bytes, then the odd ones.
  const __m256i split =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const int64_t chunks = K / 64;
  for (int64_t r = 0; r < rows; ++r) {
    const int8_t* qr = q + r * K;
    int8_t* o = out + r * K;
    for (int64_t c = 0; c < chunks; ++c) {
      // Quadwords 0, 2, 1, 3: the 16 even bytes of each 32, then the 16 odd ones.
      const __m256i a = _mm256_permute4x64_epi64(
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(qr + 64 * c)), split), 0xd8);
      const __m256i b = _mm256_permute4x64_epi64(
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(qr + 64 * c + 32)), split), 0xd8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i8_even_at(c)), _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i8_odd_at(c, chunks)), _mm256_permute2x128_si256(a, b, 0x31));
    }
  }
}

// The float values of row n's `groups` scales (or biases) from element `base`.
template <Dtype SE>
inline void i8_row_floats(const void* p, int64_t base, int64_t stride, int64_t groups, float* out) {
  int64_t g = 0;
  if (stride == 1)
    for (; g + 8 <= groups; g += 8) _mm256_storeu_ps(out + g, i8_load8<SE>(p, base + g));
  for (; g < groups; ++g) out[g] = load_dyn(SE, p, base + g * stride);
}

// The eight lanes of scale (or d) of chunk c: group c (GS 64), c / 2 (GS 128), or groups 2c
// in lanes 0-3 and 2c + 1 in lanes 4-7 (GS 32).
template <int GS>
inline __m256 i8_chunk_lanes(const float* v, int64_t c) {
  if constexpr (GS == 64) return _mm256_broadcast_ss(v + c);
  if constexpr (GS == 128) return _mm256_broadcast_ss(v + (c >> 1));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_broadcast_ss(v + 2 * c)), _mm_broadcast_ss(v + 2 * c + 1), 1);
}

// One chunk's exact integer sums (eight lanes) of a row of deinterleaved x, xh its high bytes and
// xl its low bytes: sum of codes times 256 h + l.
inline __m256i i8_chunk_sum(__m256i lo, __m256i hi, const int8_t* xh, const int8_t* xl, int64_t even, int64_t odd) {
  const __m256i he = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xh + even));
  const __m256i ho = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xh + odd));
  const __m256i le = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xl + even));
  const __m256i lw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xl + odd));
#if ZO_I8_VNNI
  const __m256i i = ZO_I8_DPBUSD(ZO_I8_DPBUSD(_mm256_setzero_si256(), lo, he), hi, ho);
  return ZO_I8_DPBUSD(ZO_I8_DPBUSD(_mm256_slli_epi32(i, 8), lo, le), hi, lw);
#else
  // |pair sums| <= 2 * (2 * 15 * 128): no int16 saturation.
  const __m256i th = _mm256_add_epi16(_mm256_maddubs_epi16(lo, he), _mm256_maddubs_epi16(hi, ho));
  const __m256i tl = _mm256_add_epi16(_mm256_maddubs_epi16(lo, le), _mm256_maddubs_epi16(hi, lw));
  return _mm256_add_epi32(_mm256_madd_epi16(th, _mm256_set1_epi16(256)), _mm256_madd_epi16(tl, _mm256_set1_epi16(1)));
#endif
}

// Chunk c of weight row w against ROWS rows: f[r] = fma(sum, scale * e, f[r]).
template <int GS, int ROWS>
inline void i8_a4_chunk(const uint8_t* w, int64_t c, int64_t chunks, int64_t K, int64_t groups, const float* sv,
                        const int8_t* xd, const float* d, __m256* f) {
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * 32));
  const __m256i lo = _mm256_and_si256(v, low);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  const __m256 s = i8_chunk_lanes<GS>(sv, c);
  const int64_t even = i8_even_at(c), odd = i8_odd_at(c, chunks);
#pragma GCC unroll 4
  for (int r = 0; r < ROWS; ++r) {
    const int8_t* xh = xd + 2 * r * K;
    const __m256i i = i8_chunk_sum(lo, hi, xh, xh + K, even, odd);
    const __m256 sd = _mm256_mul_ps(s, i8_chunk_lanes<GS>(d + (2 * r + 1) * groups, c));
    f[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i), sd, f[r]);
  }
}

#if ZO_I8_ZMM
inline __m512 i8_join(__m256 a, __m256 b) {
  return _mm512_castpd_ps(_mm512_maskz_insertf64x4(
      __mmask8(0xff), _mm512_maskz_insertf64x4(__mmask8(0xff), _mm512_setzero_pd(), _mm256_castps_pd(a), 0),
      _mm256_castps_pd(b), 1));
}
#endif

// ROWS rows of deinterleaved x against weight row n: y[r * ldy] for row r. Row r is the two
// rows 2r (high bytes) and 2r + 1 (low bytes) of xd (K bytes each), d and xsum (`groups` floats
// each); d of the low bytes is the block's step e. Even chunks add into fe, odd ones into fo
// (on 512-bit vectors a pair of chunks at once: fe in the low half, fo in the high half), and
// the lanes of fe + fo are summed. GCC 12's unmasked 512-bit shifts, inserts and extracts pass
// an undefined vector through (see i8_cvt_zmm): the zero-masked forms with every lane set.
template <int GS, int ROWS, bool kBias>
void i8_a4_rows(const uint8_t* w, int64_t K, const float* sv, const float* bv, const int8_t* xd, const float* d,
                const float* xsum, float* y, int64_t ldy) {
  const int64_t chunks = K / 64, groups = K / GS;
  __m256 fe[ROWS], fo[ROWS];
  int64_t c = 0;
#if ZO_I8_ZMM
  {
    const __m512i low = _mm512_set1_epi8(0x0f);
    __m512 f[ROWS];
#pragma GCC unroll 4
    for (int r = 0; r < ROWS; ++r) f[r] = _mm512_setzero_ps();
    for (; c + 2 <= chunks; c += 2) {
      const __m512i v = _mm512_loadu_si512(w + c * 32);
      const __m512i lo = _mm512_and_si512(v, low);
      // A 32-bit shift: the bits it moves across bytes are masked off.
      const __m512i hi = _mm512_and_si512(_mm512_maskz_srli_epi32(__mmask16(0xffff), v, 4), low);
      const __m512 s = i8_join(i8_chunk_lanes<GS>(sv, c), i8_chunk_lanes<GS>(sv, c + 1));
      const int64_t at = (c >> 1) * 128;
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) {
        const int8_t* xh = xd + 2 * r * K + at;
        const int8_t* xl = xh + K;
        __m512i i = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(xh));
        i = _mm512_dpbusd_epi32(i, hi, _mm512_loadu_si512(xh + 64));
        i = _mm512_dpbusd_epi32(_mm512_maskz_slli_epi32(__mmask16(0xffff), i, 8), lo, _mm512_loadu_si512(xl));
        i = _mm512_dpbusd_epi32(i, hi, _mm512_loadu_si512(xl + 64));
        const float* dr = d + (2 * r + 1) * groups;
        const __m512 sd = _mm512_mul_ps(s, i8_join(i8_chunk_lanes<GS>(dr, c), i8_chunk_lanes<GS>(dr, c + 1)));
        f[r] = _mm512_fmadd_ps(i8_cvt_zmm(i), sd, f[r]);
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < ROWS; ++r) {
      fe[r] = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xf), _mm512_castps_pd(f[r]), 0));
      fo[r] = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xf), _mm512_castps_pd(f[r]), 1));
    }
  }
#else
#pragma GCC unroll 4
  for (int r = 0; r < ROWS; ++r) fe[r] = fo[r] = _mm256_setzero_ps();
  for (; c + 2 <= chunks; c += 2) {
    i8_a4_chunk<GS, ROWS>(w, c, chunks, K, groups, sv, xd, d, fe);
    i8_a4_chunk<GS, ROWS>(w, c + 1, chunks, K, groups, sv, xd, d, fo);
  }
#endif
  if (c < chunks) i8_a4_chunk<GS, ROWS>(w, c, chunks, K, groups, sv, xd, d, fe);
  __m256 f[ROWS];
#pragma GCC unroll 4
  for (int r = 0; r < ROWS; ++r) f[r] = _mm256_add_ps(fe[r], fo[r]);
#pragma GCC unroll 4
  for (int r = 0; r < ROWS; ++r) {
    __m256 t = f[r];
    if constexpr (kBias) {
      const float* xs = xsum + 2 * r * groups;
      const float* xl = xs + groups;
      __m256 b = _mm256_setzero_ps();
      int64_t g = 0;
      for (; g + 8 <= groups; g += 8) {
        const __m256 bg = _mm256_loadu_ps(bv + g);
        b = _mm256_fmadd_ps(bg, _mm256_loadu_ps(xs + g), b);
        b = _mm256_fmadd_ps(bg, _mm256_loadu_ps(xl + g), b);
      }
      if (g < groups) {
        alignas(32) float tb[8] = {}, th[8] = {}, tl[8] = {};
        for (int64_t i = 0; g + i < groups; ++i) {
          tb[i] = bv[g + i];
          th[i] = xs[g + i];
          tl[i] = xl[g + i];
        }
        b = _mm256_fmadd_ps(_mm256_load_ps(tb), _mm256_load_ps(th), b);
        b = _mm256_fmadd_ps(_mm256_load_ps(tb), _mm256_load_ps(tl), b);
      }
      t = _mm256_add_ps(t, b);
    }
    y[r * ldy] = i8_hsum(t);
  }
}

// Weight bytes asked for ahead of the row being summed (see i8_a4_few).
inline constexpr int64_t kFewAheadBytes = 4096;

// Rows [0, rows) of deinterleaved x against weight rows [n0, n1): y[r * (n1 - n0) + n - n0].
// sv and bv hold K / GS floats each.
template <int GS, bool kBias>
void i8_a4_few(const QmmArgs& a, const int8_t* xd, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1, float* sv,
               float* bv, float* y) {
  const QuantMatrix& m = a.w;
  const int64_t K = a.K, groups = K / GS, cols = n1 - n0, row_bytes = K / 2;
  // Decoding streams the weights from memory: the rows kFewAhead ahead of the one being summed
  // are asked for while it is (past n1: most often the thread's next item; prefetches past the
  // matrix's end do not fault), and the call's first rows at once. One row ahead leaves too few
  // lines in flight when a row takes less time than a trip to memory.
  const int64_t ahead = (kFewAheadBytes + row_bytes - 1) / row_bytes;
  const int64_t es = int64_t(elem_size(m.scale_elem));
  auto fetch = [&](int64_t n) {
    const char* w = reinterpret_cast<const char*>(m.w + n * m.w_row_stride);
    for (int64_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(w + o, 0, 2);
    if (m.s_col_stride != 1) return;
    // Its scales and biases: groups values in a row, a new line every few rows.
    const int64_t off = n * m.s_row_stride * es;
    __builtin_prefetch(static_cast<const char*>(m.scales) + off, 0, 2);
    if (m.biases != nullptr) __builtin_prefetch(static_cast<const char*>(m.biases) + off, 0, 2);
  };
  for (int64_t n = n0; n < n0 + ahead && n < n1; ++n) fetch(n);
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* w = reinterpret_cast<const uint8_t*>(m.w + n * m.w_row_stride);
    fetch(n + ahead);
    const int64_t base = n * m.s_row_stride;
    switch (m.scale_elem) {
      case Dtype::Float32:
        i8_row_floats<Dtype::Float32>(m.scales, base, m.s_col_stride, groups, sv);
        if (kBias) i8_row_floats<Dtype::Float32>(m.biases, base, m.s_col_stride, groups, bv);
        break;
      case Dtype::Float16:
        i8_row_floats<Dtype::Float16>(m.scales, base, m.s_col_stride, groups, sv);
        if (kBias) i8_row_floats<Dtype::Float16>(m.biases, base, m.s_col_stride, groups, bv);
        break;
      case Dtype::Bfloat16:
        i8_row_floats<Dtype::Bfloat16>(m.scales, base, m.s_col_stride, groups, sv);
        if (kBias) i8_row_floats<Dtype::Bfloat16>(m.biases, base, m.s_col_stride, groups, bv);
        break;
      default: break;
    }
    float* yn = y + (n - n0);
    int64_t r = 0;
    for (; r + 4 <= rows; r += 4)
      i8_a4_rows<GS, 4, kBias>(w, K, sv, bv, xd + 2 * r * K, xr.d + 2 * r * groups, xr.xsum + 2 * r * groups,
                               yn + r * cols, cols);
    switch (rows - r) {
      case 3:
        i8_a4_rows<GS, 3, kBias>(w, K, sv, bv, xd + 2 * r * K, xr.d + 2 * r * groups, xr.xsum + 2 * r * groups,
                                 yn + r * cols, cols);
        break;
      case 2:
        i8_a4_rows<GS, 2, kBias>(w, K, sv, bv, xd + 2 * r * K, xr.d + 2 * r * groups, xr.xsum + 2 * r * groups,
                                 yn + r * cols, cols);
        break;
      case 1:
        i8_a4_rows<GS, 1, kBias>(w, K, sv, bv, xd + 2 * r * K, xr.d + 2 * r * groups, xr.xsum + 2 * r * groups,
                                 yn + r * cols, cols);
        break;
      default: break;
    }
  }
}

void few_product(const QmmArgs& a, const int8_t* xd, const Int8Rows& xr, int64_t rows, int64_t n0, int64_t n1,
                 float* sv, float* bv, float* y) {
  const bool bias = a.w.biases != nullptr;
  switch (a.w.group_size) {
    case 32:
      if (bias) {
        i8_a4_few<32, true>(a, xd, xr, rows, n0, n1, sv, bv, y);
      } else {
        i8_a4_few<32, false>(a, xd, xr, rows, n0, n1, sv, bv, y);
      }
      break;
    case 64:
      if (bias) {
        i8_a4_few<64, true>(a, xd, xr, rows, n0, n1, sv, bv, y);
      } else {
        i8_a4_few<64, false>(a, xd, xr, rows, n0, n1, sv, bv, y);
      }
      break;
    default:
      if (bias) {
        i8_a4_few<128, true>(a, xd, xr, rows, n0, n1, sv, bv, y);
      } else {
        i8_a4_few<128, false>(a, xd, xr, rows, n0, n1, sv, bv, y);
      }
      break;
  }
}

// Twelve independent chains of the summing instruction (see qmm_int8_peak_loop). Each
// chain feeds its accumulator back in as the signed operand, so nothing can be hoisted.
int64_t peak_loop(int64_t iters) {
  __m256i acc[12];
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_epi32(i);
  __m256i w = _mm256_set1_epi8(3);
  for (int64_t it = 0; it < iters; ++it) {
    __asm__ volatile("" : "+x"(w));
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
#if ZO_I8_VNNI
      acc[i] = ZO_I8_DPBUSD(acc[i], w, acc[i]);
#else
      acc[i] = _mm256_add_epi16(acc[i], _mm256_maddubs_epi16(w, acc[i]));
#endif
    }
  }
  __m256i s = acc[0];
#pragma GCC unroll 12
  for (int i = 1; i < 12; ++i) s = _mm256_add_epi32(s, acc[i]);
  return i8_hsum_epi32(s) | 1;
}

}  // namespace ZO_I8_NS
