// SIMD attention (see attention_fast.h). Compiled once per x86 target by Highway's
// foreach_target; the plain functions at the bottom pick the best target at run time.

#include "array/kernels/attention_fast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "array/thread_pool.h"

// Targets below AVX2 are not built: the engine's x86-64 baseline is AVX2+FMA+F16C.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels/attention_fast.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/contrib/math/math-inl.h"

#include "array/kernels/simd_inl.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kHidden = std::numeric_limits<float>::lowest();

#if HWY_TARGET <= HWY_AVX3
using D16 = hn::FixedTag<float, 16>;
using V16 = hn::Vec<D16>;
#endif

// Copies n rows of `cols` elements (row r at base + r * stride) into dst as float.
template <Elem E>
void convert_rows(const void* src, int64_t base, int64_t stride, int64_t n, int64_t cols, float* dst) {
  const DF df;
  for (int64_t r = 0; r < n; ++r) {
    const int64_t o = base + r * stride;
    for (int64_t d = 0; d < cols; d += 8) hn::StoreU(load8<E>(src, o + d), df, dst + r * cols + d);
  }
}

// One query row of a tile.
struct Row {
  int64_t h = 0, i = 0;
  int64_t end = 0;        // keys [0, end) may be visible
  bool hide_all = false;  // causal row that sees no key: every logit is the hidden one
  int64_t mask_base = 0;
};

struct Scratch {
  std::vector<float> q, k, v;
  std::vector<float> q2;  // queries doubled per 8 dims (wide targets)
};

// Scaled logits of keys [j0, j0 + n) for one row from keys already converted to float
// (kf [n][D]), eight keys at a time (the block's key buffer has room for whole groups of
// eight; lanes past n hold finite leftovers and are ignored). Each logit is one lane of
// eight running sums over d followed by reduce8x8's fixed lane order, the same arithmetic as
// `scores_direct`.
void scores_converted(const AttentionArgs& p, const float* qf, const float* kf, int64_t n, float* s) {
  const DF df;
  const int64_t D = p.D;
  const VF vscale = hn::Set(df, p.scale);
  for (int64_t j = 0; j < n; j += 8) {
    const float* k0 = kf + j * D;
    VF a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
    VF a4 = hn::Zero(df), a5 = hn::Zero(df), a6 = hn::Zero(df), a7 = hn::Zero(df);
    for (int64_t d = 0; d < D; d += 8) {
      const VF q = hn::LoadU(df, qf + d);
      a0 = hn::MulAdd(q, hn::LoadU(df, k0 + d), a0);
      a1 = hn::MulAdd(q, hn::LoadU(df, k0 + D + d), a1);
      a2 = hn::MulAdd(q, hn::LoadU(df, k0 + 2 * D + d), a2);
      a3 = hn::MulAdd(q, hn::LoadU(df, k0 + 3 * D + d), a3);
      a4 = hn::MulAdd(q, hn::LoadU(df, k0 + 4 * D + d), a4);
      a5 = hn::MulAdd(q, hn::LoadU(df, k0 + 5 * D + d), a5);
      a6 = hn::MulAdd(q, hn::LoadU(df, k0 + 6 * D + d), a6);
      a7 = hn::MulAdd(q, hn::LoadU(df, k0 + 7 * D + d), a7);
    }
    hn::Store(hn::Mul(reduce8x8(a0, a1, a2, a3, a4, a5, a6, a7), vscale), df, s + j);
  }
}

// Scaled logits of keys [j0, j0 + n) for R rows (R <= 4) read straight from the cache:
// each key vector is converted in registers once and applied to every row. `q2` holds each
// row's query twice over per group of eight dimensions ([q0..q7, q0..q7, q8..q15, ...]) for
// targets with 16-float vectors, which then carry eight dimensions of two keys at once. A
// logit is always eight running sums over d reduced in reduce8x8's lane order, so every
// target gives the same bits as `scores_converted`.
template <Elem KE, int R>
void scores_direct(const AttentionArgs& p, const float* qf, const float* q2, const void* k, int64_t kbase,
                   int64_t n, float (*s)[kAttentionBlock]) {
  const DF df;
  const int64_t D = p.D, ks = p.k_strides[2];
  const VF vscale = hn::Set(df, p.scale);
  HWY_ALIGN float lanes[16];
  int64_t j = 0;
#if HWY_TARGET <= HWY_AVX3
  const D16 d16;
  (void)qf;
  for (; j < n; j += 4) {
    int64_t o[4];
    for (int t = 0; t < 4; ++t) o[t] = kbase + std::min(j + t, n - 1) * ks;
    V16 a[2 * R];
    for (int t = 0; t < 2 * R; ++t) a[t] = hn::Zero(d16);
    for (int64_t d = 0; d < D; d += 8) {
      const V16 k01 = hn::Combine(d16, load8<KE>(k, o[1] + d), load8<KE>(k, o[0] + d));
      const V16 k23 = hn::Combine(d16, load8<KE>(k, o[3] + d), load8<KE>(k, o[2] + d));
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const V16 q = hn::LoadU(d16, q2 + r * 2 * D + 2 * d);
        a[2 * r] = hn::MulAdd(q, k01, a[2 * r]);
        a[2 * r + 1] = hn::MulAdd(q, k23, a[2 * r + 1]);
      }
    }
    // Halves in key order: rows 0-1 (keys j..j+3 each), then rows 2-3.
    VF h[16];
    for (int t = 0; t < 16; ++t) h[t] = hn::Zero(df);
    for (int r = 0; r < R; ++r) {
      h[4 * r] = hn::LowerHalf(df, a[2 * r]);
      h[4 * r + 1] = hn::UpperHalf(df, a[2 * r]);
      h[4 * r + 2] = hn::LowerHalf(df, a[2 * r + 1]);
      h[4 * r + 3] = hn::UpperHalf(df, a[2 * r + 1]);
    }
    hn::Store(hn::Mul(reduce8x8(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]), vscale), df, lanes);
    if (R > 2) hn::Store(hn::Mul(reduce8x8(h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]), vscale), df, lanes + 8);
    for (int r = 0; r < R; ++r)
      for (int t = 0; t < 4 && j + t < n; ++t) s[r][j + t] = lanes[4 * r + t];
  }
#else
  (void)q2;
  for (; j < n; j += 2) {
    const int64_t o0 = kbase + j * ks, o1 = j + 1 < n ? o0 + ks : o0;
    VF a[8];
    for (int t = 0; t < 8; ++t) a[t] = hn::Zero(df);
    for (int64_t d = 0; d < D; d += 8) {
      const VF k0 = load8<KE>(k, o0 + d), k1 = load8<KE>(k, o1 + d);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const VF q = hn::LoadU(df, qf + r * D + d);
        a[2 * r] = hn::MulAdd(q, k0, a[2 * r]);
        a[2 * r + 1] = hn::MulAdd(q, k1, a[2 * r + 1]);
      }
    }
    hn::Store(hn::Mul(reduce8x8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]), vscale), df, lanes);
    for (int r = 0; r < R; ++r) {
      s[r][j] = lanes[2 * r];
      if (j + 1 < n) s[r][j + 1] = lanes[2 * r + 1];
    }
  }
#endif
}

// Applies the row's mask (or its hide-all state) to the logits of keys [j0, j0 + n).
void mask_scores(const AttentionArgs& p, const Row& row, int64_t j0, int64_t n, float* s) {
  if (row.hide_all) {
    for (int64_t j = 0; j < n; ++j) s[j] = kHidden;
  } else if (p.mask == MaskKind::boolean) {
    const uint8_t* mk = static_cast<const uint8_t*>(p.mask_data);
    for (int64_t t = 0; t < n; ++t)
      if (mk[row.mask_base + (j0 + t) * p.mask_strides[3]] == 0) s[t] = kHidden;
  } else if (p.mask == MaskKind::additive) {
    for (int64_t t = 0; t < n; ++t)
      s[t] += load_dyn(p.mask_elem, p.mask_data, row.mask_base + (j0 + t) * p.mask_strides[3]);
  }
}

// Online softmax step over n logits: updates the running max and sum of weights
// (st[0], st[1]), writes the weights (zero-padded to a multiple of 8) and returns the factor
// the running weighted sum of values must be scaled by.
float softmax_step(float* s, int64_t n, float* st, float* w) {
  const DF df;
  float bmax = -kInf;
  for (int64_t j = 0; j < n; ++j) bmax = std::max(bmax, s[j]);
  const float m = st[0];
  const float mnew = std::max(m, bmax);
  const int64_t nv = (n + 7) / 8;
  float alpha;
  if (mnew == -kInf) {
    // Every logit so far is -inf: weigh them equally (a later finite logit cancels this).
    alpha = 1.0f;
    for (int64_t j = 0; j < nv * 8; ++j) w[j] = j < n ? 1.0f : 0.0f;
  } else {
    alpha = m == -kInf ? 0.0f : std::exp(m - mnew);
    for (int64_t j = n; j < nv * 8; ++j) s[j] = -kInf;
    const VF vm = hn::Set(df, mnew);
    for (int64_t t = 0; t < nv; ++t) {
      const VF x = hn::Sub(hn::Load(df, s + t * 8), vm);
      hn::Store(hn::IfThenZeroElse(hn::Eq(x, hn::Set(df, -kInf)), hn::Exp(df, x)), df, w + t * 8);
    }
  }
  VF wsum = hn::Load(df, w);
  for (int64_t t = 1; t < nv; ++t) wsum = hn::Add(wsum, hn::Load(df, w + t * 8));
  st[0] = mnew;
  st[1] = st[1] * alpha + reduce8(wsum);
  return alpha;
}

// acc = alpha * acc + sum_j w[j] * v[j] over n values already converted to float (vf [n][Dv]).
void values_converted(const float* w, const float* vf, int64_t n, int64_t Dv, float alpha, float* acc) {
  const DF df;
  const VF va = hn::Set(df, alpha);
  int64_t d = 0;
  for (; d + 64 <= Dv; d += 64) {
    VF c0 = hn::Mul(hn::LoadU(df, acc + d), va), c1 = hn::Mul(hn::LoadU(df, acc + d + 8), va);
    VF c2 = hn::Mul(hn::LoadU(df, acc + d + 16), va), c3 = hn::Mul(hn::LoadU(df, acc + d + 24), va);
    VF c4 = hn::Mul(hn::LoadU(df, acc + d + 32), va), c5 = hn::Mul(hn::LoadU(df, acc + d + 40), va);
    VF c6 = hn::Mul(hn::LoadU(df, acc + d + 48), va), c7 = hn::Mul(hn::LoadU(df, acc + d + 56), va);
    for (int64_t j = 0; j < n; ++j) {
      const VF pj = hn::Set(df, w[j]);
      const float* vr = vf + j * Dv + d;
      c0 = hn::MulAdd(pj, hn::LoadU(df, vr), c0);
      c1 = hn::MulAdd(pj, hn::LoadU(df, vr + 8), c1);
      c2 = hn::MulAdd(pj, hn::LoadU(df, vr + 16), c2);
      c3 = hn::MulAdd(pj, hn::LoadU(df, vr + 24), c3);
      c4 = hn::MulAdd(pj, hn::LoadU(df, vr + 32), c4);
      c5 = hn::MulAdd(pj, hn::LoadU(df, vr + 40), c5);
      c6 = hn::MulAdd(pj, hn::LoadU(df, vr + 48), c6);
      c7 = hn::MulAdd(pj, hn::LoadU(df, vr + 56), c7);
    }
    hn::StoreU(c0, df, acc + d);
    hn::StoreU(c1, df, acc + d + 8);
    hn::StoreU(c2, df, acc + d + 16);
    hn::StoreU(c3, df, acc + d + 24);
    hn::StoreU(c4, df, acc + d + 32);
    hn::StoreU(c5, df, acc + d + 40);
    hn::StoreU(c6, df, acc + d + 48);
    hn::StoreU(c7, df, acc + d + 56);
  }
  for (; d < Dv; d += 8) {
    VF c0 = hn::Mul(hn::LoadU(df, acc + d), va);
    for (int64_t j = 0; j < n; ++j) c0 = hn::MulAdd(hn::Set(df, w[j]), hn::LoadU(df, vf + j * Dv + d), c0);
    hn::StoreU(c0, df, acc + d);
  }
}

// Columns [d, d + 2 * Lanes(dv)) of R rows' value accumulators: acc = alpha * acc + the sum
// over keys j of w[j] * v[j], two vectors per row.
template <Elem VE, int R, class D>
HWY_INLINE void values_two_vectors(D dv, const void* v, int64_t vbase, int64_t vs, int64_t n, int64_t d,
                                   float (*w)[kAttentionBlock], const float* alpha, float* const* acc) {
  const size_t lanes = hn::Lanes(dv);
  hn::Vec<D> c[R][2];
  for (int r = 0; r < R; ++r) {
    const auto va = hn::Set(dv, alpha[r]);
    c[r][0] = hn::Mul(hn::LoadU(dv, acc[r] + d), va);
    c[r][1] = hn::Mul(hn::LoadU(dv, acc[r] + d + lanes), va);
  }
  for (int64_t j = 0; j < n; ++j) {
    const int64_t o = vbase + j * vs + d;
    const auto v0 = load_float<VE>(dv, v, o), v1 = load_float<VE>(dv, v, o + lanes);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const auto pj = hn::Set(dv, w[r][j]);
      c[r][0] = hn::MulAdd(pj, v0, c[r][0]);
      c[r][1] = hn::MulAdd(pj, v1, c[r][1]);
    }
  }
  for (int r = 0; r < R; ++r) {
    hn::StoreU(c[r][0], dv, acc[r] + d);
    hn::StoreU(c[r][1], dv, acc[r] + d + lanes);
  }
}

// The same sums for R rows (R <= 4) read straight from the cache: each value vector is
// converted in registers once and applied to every row. Every element of acc sees the same
// operations in the same order as in `values_converted`.
template <Elem VE, int R>
void values_direct(const AttentionArgs& p, const void* v, int64_t vbase, int64_t n, float (*w)[kAttentionBlock],
                   const float* alpha, float* const* acc) {
  const DF df;
  const int64_t Dv = p.Dv, vs = p.v_strides[2];
  int64_t d = 0;
#if HWY_TARGET <= HWY_AVX3
  // Each element sees the same operations whatever the vector width.
  for (; d + 32 <= Dv; d += 32) values_two_vectors<VE, R>(D16(), v, vbase, vs, n, d, w, alpha, acc);
#endif
  for (; d + 16 <= Dv; d += 16) values_two_vectors<VE, R>(df, v, vbase, vs, n, d, w, alpha, acc);
  if (d < Dv) {  // one last vector of 8
    VF c[R];
    for (int r = 0; r < R; ++r) c[r] = hn::Mul(hn::LoadU(df, acc[r] + d), hn::Set(df, alpha[r]));
    for (int64_t j = 0; j < n; ++j) {
      const VF v0 = load8<VE>(v, vbase + j * vs + d);
      for (int r = 0; r < R; ++r) c[r] = hn::MulAdd(hn::Set(df, w[r][j]), v0, c[r]);
    }
    for (int r = 0; r < R; ++r) hn::StoreU(c[r], df, acc[r] + d);
  }
}

// Folds keys [j0, j0 + n) into the states of R rows (R <= 4) that all see exactly these keys,
// reading the cache directly.
template <Elem KE, Elem VE, int R>
void fold_direct(const AttentionArgs& p, const Row* rows, const float* qf, const float* q2, int64_t kbase,
                 int64_t vbase, int64_t j0, int64_t n, float* const* st) {
  HWY_ALIGN float s[R][kAttentionBlock];
  HWY_ALIGN float w[R][kAttentionBlock];
  float alpha[R];
  float* acc[R];
  scores_direct<KE, R>(p, qf, q2, p.k, kbase + j0 * p.k_strides[2], n, s);
  for (int r = 0; r < R; ++r) {
    mask_scores(p, rows[r], j0, n, s[r]);
    alpha[r] = softmax_step(s[r], n, st[r], w[r]);
    acc[r] = st[r] + 2;
  }
  values_direct<VE, R>(p, p.v, vbase + j0 * p.v_strides[2], n, w, alpha, acc);
}

// Chunks [c0, c1) of the rows [t0, t1), which share one key/value head.
//
// Up to four rows read the cache directly (decode: the query heads of one GQA group); larger
// tiles (prefill) convert each block of keys and values to float once and apply it to every
// row. Both give the same bits for a row.
template <Elem KE, Elem VE>
void tile_chunks(const AttentionArgs& p, int64_t t0, int64_t t1, int64_t c0, int64_t c1, int64_t nc,
                 float* state, Scratch& sc) {
  const int64_t D = p.D, Dv = p.Dv, SF = Dv + 2;
  const int64_t group = p.Hq / p.Hkv;
  const int64_t nrows = t1 - t0;
  Row rows[kAttentionTile];
  sc.q.resize(size_t(kAttentionTile * D));
  int64_t b = 0, hk = 0;
  for (int64_t t = 0; t < nrows; ++t) {
    const int64_t r = t0 + t;
    Row& row = rows[t];
    row.i = r % p.S;
    row.h = (r / p.S) % p.Hq;
    b = r / (p.S * p.Hq);
    hk = row.h / group;
    row.end = p.L;
    if (p.mask == MaskKind::causal) {
      const int64_t last = row.i + p.L - p.S;
      if (last < 0) {
        row.hide_all = true;
      } else {
        row.end = std::min(p.L, last + 1);
      }
    }
    row.mask_base = b * p.mask_strides[0] + row.h * p.mask_strides[1] + row.i * p.mask_strides[2];
    const int64_t qb = b * p.q_strides[0] + row.h * p.q_strides[1] + row.i * p.q_strides[2];
    for (int64_t d = 0; d < D; ++d) sc.q[size_t(t * D + d)] = load_dyn(p.q_elem, p.q, qb + d * p.q_strides[3]);
  }
  const int64_t kbase = b * p.k_strides[0] + hk * p.k_strides[1];
  const int64_t vbase = b * p.v_strides[0] + hk * p.v_strides[1];
  const bool direct = nrows <= 4;
#if HWY_TARGET <= HWY_AVX3
  if (direct) {
    sc.q2.resize(size_t(nrows * 2 * D));
    for (int64_t t = 0; t < nrows; ++t)
      for (int64_t d = 0; d < D; d += 8)
        for (int64_t x = 0; x < 8; ++x)
          sc.q2[size_t(t * 2 * D + 2 * d + x)] = sc.q2[size_t(t * 2 * D + 2 * d + 8 + x)] = sc.q[size_t(t * D + d + x)];
  }
#endif
  if (!direct) {
    sc.k.resize(size_t(kAttentionBlock * D));
    sc.v.resize(size_t(kAttentionBlock * Dv));
  }
  for (int64_t c = c0; c < c1; ++c) {
    const int64_t js = c * kAttentionChunk, je = std::min(p.L, js + kAttentionChunk);
    int64_t tile_end = js;
    for (int64_t t = 0; t < nrows; ++t) {
      float* st = state + (t * nc + c) * SF;
      st[0] = -kInf;
      st[1] = 0.0f;
      std::fill(st + 2, st + SF, 0.0f);
      tile_end = std::max(tile_end, std::min(je, rows[t].end));
    }
    for (int64_t j0 = js; j0 < tile_end; j0 += kAttentionBlock) {
      const int64_t n = std::min(kAttentionBlock, tile_end - j0);
      if (direct) {
        // Runs of consecutive rows that see the same keys of this block go together.
        for (int64_t t = 0; t < nrows;) {
          const int64_t nt = std::min(n, std::min(je, rows[t].end) - j0);
          int64_t u = t + 1;
          while (u < nrows && std::min(n, std::min(je, rows[u].end) - j0) == nt) ++u;
          if (nt > 0) {
            float* st[4];
            for (int64_t x = t; x < u; ++x) st[x - t] = state + (x * nc + c) * SF;
            const float* qf = sc.q.data() + t * D;
            const float* q2 = sc.q2.data() + t * 2 * D;
            switch (u - t) {
              case 1: fold_direct<KE, VE, 1>(p, rows + t, qf, q2, kbase, vbase, j0, nt, st); break;
              case 2: fold_direct<KE, VE, 2>(p, rows + t, qf, q2, kbase, vbase, j0, nt, st); break;
              case 3: fold_direct<KE, VE, 3>(p, rows + t, qf, q2, kbase, vbase, j0, nt, st); break;
              default: fold_direct<KE, VE, 4>(p, rows + t, qf, q2, kbase, vbase, j0, nt, st); break;
            }
          }
          t = u;
        }
        continue;
      }
      convert_rows<KE>(p.k, kbase + j0 * p.k_strides[2], p.k_strides[2], n, D, sc.k.data());
      convert_rows<VE>(p.v, vbase + j0 * p.v_strides[2], p.v_strides[2], n, Dv, sc.v.data());
      for (int64_t t = 0; t < nrows; ++t) {
        const int64_t nt = std::min(n, std::min(je, rows[t].end) - j0);
        if (nt <= 0) continue;
        HWY_ALIGN float s[kAttentionBlock];
        HWY_ALIGN float w[kAttentionBlock];
        float* st = state + (t * nc + c) * SF;
        if (!rows[t].hide_all) scores_converted(p, sc.q.data() + t * D, sc.k.data(), nt, s);
        mask_scores(p, rows[t], j0, nt, s);
        const float alpha = softmax_step(s, nt, st, w);
        values_converted(w, sc.v.data(), nt, Dv, alpha, st + 2);
      }
    }
  }
}

// Chunks [c0, c1) of rows [r0, r1); the state of row r, chunk c is at
// state + ((r - r0) * nc + c) * (Dv + 2).
void AttnPartial(const AttentionArgs& p, int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t nc,
                 float* state) {
  thread_local Scratch sc;
  const int64_t per_group = (p.Hq / p.Hkv) * p.S;
  const int64_t SF = p.Dv + 2;
  dispatch_elem(p.k_elem, [&](auto kt) {
    dispatch_elem(p.v_elem, [&](auto vt) {
      for (int64_t t0 = r0; t0 < r1;) {
        const int64_t t1 = std::min({r1, t0 + kAttentionTile, (t0 / per_group + 1) * per_group});
        tile_chunks<decltype(kt)::value, decltype(vt)::value>(p, t0, t1, c0, c1, nc,
                                                              state + (t0 - r0) * nc * SF, sc);
        t0 = t1;
      }
    });
  });
}

bool AttnAvailable() { return true; }

#else

void AttnPartial(const AttentionArgs&, int64_t, int64_t, int64_t, int64_t, int64_t, float*) {}
bool AttnAvailable() { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::array::kernels {

HWY_EXPORT(AttnPartial);
HWY_EXPORT(AttnAvailable);

bool attention_fast_supported(const AttentionArgs& a) {
  static const bool available = HWY_DYNAMIC_DISPATCH(AttnAvailable)();
  if (!available) return false;
  if (a.D <= 0 || a.Dv <= 0 || a.D % 8 != 0 || a.Dv % 8 != 0 || a.D > 512 || a.Dv > 512) return false;
  return a.k_strides[3] == 1 && a.v_strides[3] == 1 && a.Hkv > 0 && a.Hq % a.Hkv == 0;
}

int64_t attention_chunks(const AttentionArgs& a) {
  return std::max<int64_t>(1, (a.L + kAttentionChunk - 1) / kAttentionChunk);
}

void attention_partial(const AttentionArgs& a, int64_t r0, int64_t r1, int64_t c, float* state) {
  HWY_DYNAMIC_DISPATCH(AttnPartial)(a, r0, r1, c, c + 1, attention_chunks(a), state);
}

void attention_finish(const AttentionArgs& a, int64_t r0, int64_t r1, const float* state) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const int64_t nc = attention_chunks(a), Dv = a.Dv, SF = Dv + 2;
  thread_local std::vector<float> acc;
  acc.resize(size_t(Dv));
  for (int64_t r = r0; r < r1; ++r) {
    const float* s0 = state + (r - r0) * nc * SF;
    float m = s0[0], l = s0[1];
    std::copy(s0 + 2, s0 + SF, acc.begin());
    for (int64_t c = 1; c < nc; ++c) {
      const float* sc = s0 + c * SF;
      if (sc[1] == 0.0f && sc[0] == -kInf) continue;  // no key of this chunk is visible
      const float mn = std::max(m, sc[0]);
      float a1 = 1.0f, a2 = 1.0f;
      if (mn != -kInf) {
        a1 = m == -kInf ? 0.0f : std::exp(m - mn);
        a2 = sc[0] == -kInf ? 0.0f : std::exp(sc[0] - mn);
      }
      l = l * a1 + sc[1] * a2;
      for (int64_t d = 0; d < Dv; ++d) acc[size_t(d)] = acc[size_t(d)] * a1 + sc[2 + d] * a2;
      m = mn;
    }
    if (a.sinks != nullptr) {
      const int64_t h = (r / a.S) % a.Hq;
      const float sink = load_dyn(a.sinks_elem, a.sinks, h * a.sinks_stride);
      const float mn = std::max(m, sink);
      if (mn != -kInf) {
        const float a1 = m == -kInf ? 0.0f : std::exp(m - mn);
        l = l * a1 + (sink == -kInf ? 0.0f : std::exp(sink - mn));
        for (auto& v : acc) v *= a1;
      }
    }
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;
    dispatch_elem(a.out_elem, [&](auto ot) {
      for (int64_t d = 0; d < Dv; ++d) store<decltype(ot)::value>(a.out, r * Dv + d, acc[size_t(d)] * inv);
    });
  }
}

void attention_fast(const AttentionArgs& a, int64_t r0, int64_t r1) {
  const int64_t nc = attention_chunks(a), SF = a.Dv + 2;
  thread_local std::vector<float> state;
  for (int64_t t0 = r0; t0 < r1; t0 += kAttentionTile) {
    const int64_t t1 = std::min(r1, t0 + kAttentionTile);
    state.resize(size_t((t1 - t0) * nc * SF));
    HWY_DYNAMIC_DISPATCH(AttnPartial)(a, t0, t1, 0, nc, nc, state.data());
    attention_finish(a, t0, t1, state.data());
  }
}

void attention_parallel(const AttentionArgs& p) {
  const int64_t rows = p.B * p.Hq * p.S;
  const int64_t row_cost = p.L * (p.D + p.Dv) * 2;
  // Work items are tiles of rows sharing one key/value head, so each tile streams its part
  // of the cache once. With too few tiles for the threads (a decode step over a long cache
  // with few KV heads), chunks of keys become items too and rows are merged afterwards;
  // both ways give bitwise the same rows.
  const int64_t per_group = (p.Hq / p.Hkv) * p.S;
  const int64_t tiles_per_group = (per_group + kAttentionTile - 1) / kAttentionTile;
  const int64_t tiles = p.B * p.Hkv * tiles_per_group;
  const int64_t nc = attention_chunks(p);
  auto tile_rows = [&](int64_t t, int64_t* r0, int64_t* r1) {
    const int64_t g = t / tiles_per_group, i = t % tiles_per_group;
    *r0 = g * per_group + i * kAttentionTile;
    *r1 = std::min((g + 1) * per_group, *r0 + kAttentionTile);
  };
  const int64_t tile_cost = row_cost;  // a tile reads its part of the cache once
  if (nc == 1 || tiles >= 2 * num_threads()) {
    parallel_for(tiles, tile_cost, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        int64_t r0, r1;
        tile_rows(t, &r0, &r1);
        attention_fast(p, r0, r1);
      }
    });
    return;
  }
  const int64_t sf = attention_state_floats(p);
  // Every chunk state is written before it is read: the buffer is reused between calls.
  thread_local std::vector<float> buffer;
  buffer.resize(size_t(rows * nc * sf));
  float* const state = buffer.data();  // the workers write the caller's buffer
  parallel_for(tiles * nc, tile_cost / nc, [&](int64_t b, int64_t e) {
    for (int64_t item = b; item < e; ++item) {
      int64_t r0, r1;
      tile_rows(item / nc, &r0, &r1);
      attention_partial(p, r0, r1, item % nc, state + r0 * nc * sf);
    }
  });
  parallel_for(rows, nc * sf * 4, [&](int64_t b, int64_t e) {
    attention_finish(p, b, e, state + b * nc * sf);
  });
}

}  // namespace zo::array::kernels
#endif  // HWY_ONCE
