// SIMD attention (see attention_fast.h). Compiled once per x86 target by Highway's
// foreach_target; the plain functions at the bottom pick the best target at run time.

#include "array/kernels/attention_fast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "array/thread_pool.h"

// Targets below AVX2 are not built: the engine's x86-64 baseline is AVX2+FMA+F16C.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels/attention_fast.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/cache_control.h"
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"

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

// One query row of a tile.
struct Row {
  int64_t h = 0, i = 0;
  int64_t end = 0;        // keys [0, end) may be visible
  bool hide_all = false;  // causal row that sees no key: every logit is the hidden one
  int64_t mask_base = 0;
};

struct Scratch {
  std::vector<float> q;  // the tile's queries as float, [row][D]
};

// Key and value rows of one block: element e of key j is at base + j * stride + e.
struct BlockSource {
  const void* k;
  int64_t kbase, kstride;
  const void* v;
  int64_t vbase, vstride;
  // The next block's keys and values, requested a few keys at a time while this block's
  // logits are computed (n = 0: none): key j's rows start at k + j * kstep and v + j * vstep
  // and span kbytes and vbytes.
  struct Ahead {
    const char* k = nullptr;
    const char* v = nullptr;
    int64_t n = 0, kstep = 0, vstep = 0, kbytes = 0, vbytes = 0;
  } ahead;
};

// Requests the rows of keys [j, j + count) of the next block (those that exist).
HWY_INLINE void prefetch_ahead(const BlockSource::Ahead& a, int64_t j, int64_t count) {
  for (int64_t t = j; t < std::min(a.n, j + count); ++t) {
    const char* kr = a.k + t * a.kstep;
    const char* vr = a.v + t * a.vstep;
    for (int64_t o = 0; o < a.kbytes; o += 64) hwy::Prefetch(kr + o);
    for (int64_t o = 0; o < a.vbytes; o += 64) hwy::Prefetch(vr + o);
  }
}

// Scaled logits s[r][j] of R rows (R <= 4) for the n keys of a block. A logit is computed the
// same way on every target and whatever rows go with it:
//   - sixteen partial sums, lane l adding q[d] * k[d] for d = l, l + 16, l + 32, ... in order
//     (fused multiply-adds);
//   - h[i] = p[i] + p[i + 8] for i < 8, then (when D is an odd multiple of 8) one more fused
//     multiply-add of q[d] * k[d] for the last eight dimensions;
//   - reduce8x8's fixed tree over h, times the scale.
// Wide targets keep a key's sixteen lanes in one vector and handle four keys at a time;
// AVX2 keeps them in two vectors and one key at a time. Every multiply-add is written as one
// MulAdd: a separate Mul and Add may be fused by the compiler on one target and not another.
template <Dtype KE, int R>
void block_scores(const AttentionArgs& p, const float* qf, const BlockSource& src, int64_t n,
                  float (*s)[kAttentionBlock]) {
  const DF df;
  const int64_t D = p.D, D16e = D & ~int64_t(15), ks = src.kstride;
  const bool tail = D16e != D;
  const void* k = src.k;
#if HWY_TARGET <= HWY_AVX3
  const D16 d16;
  const V16 vscale = hn::Set(d16, p.scale);
  HWY_ALIGN float lanes[16];
  for (int64_t j = 0; j < n; j += 4) {
    prefetch_ahead(src.ahead, j, 4);
    int64_t o[4];
#pragma GCC unroll 16
    for (int t = 0; t < 4; ++t) o[t] = src.kbase + std::min(j + t, n - 1) * ks;
    V16 a[4][4];
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 16
      for (int t = 0; t < 4; ++t) a[r][t] = hn::Zero(d16);
    for (int64_t d = 0; d < D16e; d += 16) {
      const V16 k0 = load_float<KE>(d16, k, o[0] + d), k1 = load_float<KE>(d16, k, o[1] + d);
      const V16 k2 = load_float<KE>(d16, k, o[2] + d), k3 = load_float<KE>(d16, k, o[3] + d);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const V16 q = hn::LoadU(d16, qf + r * D + d);
        a[r][0] = hn::MulAdd(q, k0, a[r][0]);
        a[r][1] = hn::MulAdd(q, k1, a[r][1]);
        a[r][2] = hn::MulAdd(q, k2, a[r][2]);
        a[r][3] = hn::MulAdd(q, k3, a[r][3]);
      }
    }
    // z[t] holds h of (row 0, key t) and (row 1, key t), z[4 + t] those of rows 2 and 3.
    V16 z[8];
#pragma GCC unroll 16
    for (int t = 0; t < 4; ++t) {
      z[t] = hn::Add(hn::ConcatLowerLower(d16, a[1][t], a[0][t]), hn::ConcatUpperUpper(d16, a[1][t], a[0][t]));
      z[4 + t] = R > 2
                     ? hn::Add(hn::ConcatLowerLower(d16, a[3][t], a[2][t]), hn::ConcatUpperUpper(d16, a[3][t], a[2][t]))
                     : hn::Zero(d16);
    }
    if (tail) {
      VF q8[4], k8[4];
#pragma GCC unroll 16
      for (int r = 0; r < 4; ++r) q8[r] = r < R ? hn::LoadU(df, qf + r * D + D16e) : hn::Zero(df);
#pragma GCC unroll 16
      for (int t = 0; t < 4; ++t) k8[t] = load8<KE>(k, o[t] + D16e);
      const V16 q01 = hn::Combine(d16, q8[1], q8[0]), q23 = hn::Combine(d16, q8[3], q8[2]);
#pragma GCC unroll 16
      for (int t = 0; t < 4; ++t) {
        const V16 kk = hn::Combine(d16, k8[t], k8[t]);
        z[t] = hn::MulAdd(q01, kk, z[t]);
        z[4 + t] = hn::MulAdd(q23, kk, z[4 + t]);
      }
    }
    // reduce8x8 on both 256-bit halves at once: 128-bit block b of c0 holds the partial sums
    // of block b % 2 of the 8-lane h of (row b / 2, keys 0-3); c1 the same for rows 2-3.
    const hn::Repartition<double, D16> dd;
    auto pair = [&](V16 x, V16 y) { return hn::Add(hn::InterleaveLower(d16, x, y), hn::InterleaveUpper(d16, x, y)); };
    auto quad = [&](V16 x, V16 y) {
      const auto xd = hn::BitCast(dd, x), yd = hn::BitCast(dd, y);
      return hn::Add(hn::BitCast(d16, hn::InterleaveLower(dd, xd, yd)),
                     hn::BitCast(d16, hn::InterleaveUpper(dd, xd, yd)));
    };
    const V16 c0 = quad(pair(z[0], z[1]), pair(z[2], z[3]));
    const V16 c1 = quad(pair(z[4], z[5]), pair(z[6], z[7]));
    const V16 lo{_mm512_shuffle_f32x4(c0.raw, c1.raw, 0x88)};  // blocks 0, 2 of c0, then of c1
    const V16 hi{_mm512_shuffle_f32x4(c0.raw, c1.raw, 0xDD)};  // blocks 1, 3
    hn::Store(hn::Mul(hn::Add(lo, hi), vscale), d16, lanes);   // [row][key]
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int t = 0; t < 4; ++t) s[r][j + t] = lanes[4 * r + t];  // s has room past n
  }
#else
  // KB keys at a time, so that a few rows still give eight independent chains of
  // multiply-adds (one key's chains are eight deep) and the loads of several key rows are in
  // flight together; each query vector is loaded once for the KB keys. A short block's last
  // step repeats its last key: those sums land in h past n and are replaced by zeros below.
  constexpr int KB = R == 1 ? 4 : R == 2 ? 2 : 1;
  HWY_ALIGN float h[4][kAttentionBlock][8];
  for (int64_t j = 0; j < n; j += KB) {
    prefetch_ahead(src.ahead, j, KB);
    int64_t o[KB];
#pragma GCC unroll 16
    for (int t = 0; t < KB; ++t) o[t] = src.kbase + std::min<int64_t>(j + t, n - 1) * ks;
    VF lo[4][KB], hi[4][KB];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int t = 0; t < KB; ++t) lo[r][t] = hi[r][t] = hn::Zero(df);
    for (int64_t d = 0; d < D16e; d += 16) {
      VF k0[KB], k1[KB];
#pragma GCC unroll 16
      for (int t = 0; t < KB; ++t) {
        k0[t] = load8<KE>(k, o[t] + d);
        k1[t] = load8<KE>(k, o[t] + d + 8);
      }
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const VF q0 = hn::LoadU(df, qf + r * D + d), q1 = hn::LoadU(df, qf + r * D + d + 8);
#pragma GCC unroll 16
        for (int t = 0; t < KB; ++t) {
          lo[r][t] = hn::MulAdd(q0, k0[t], lo[r][t]);
          hi[r][t] = hn::MulAdd(q1, k1[t], hi[r][t]);
        }
      }
    }
#pragma GCC unroll 16
    for (int t = 0; t < KB; ++t) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        VF x = hn::Add(lo[r][t], hi[r][t]);
        if (tail) x = hn::MulAdd(hn::LoadU(df, qf + r * D + D16e), load8<KE>(k, o[t] + D16e), x);
        hn::Store(x, df, h[r][j + t]);
      }
    }
  }
  const VF vscale = hn::Set(df, p.scale);
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    for (int64_t j = n; j < (n + 7) / 8 * 8; ++j) hn::Store(hn::Zero(df), df, h[r][j]);
    for (int64_t j = 0; j < n; j += 8) {
      const float* x = h[r][j];
      hn::Store(
          hn::Mul(reduce8x8(hn::Load(df, x), hn::Load(df, x + 8), hn::Load(df, x + 16), hn::Load(df, x + 24),
                            hn::Load(df, x + 32), hn::Load(df, x + 40), hn::Load(df, x + 48), hn::Load(df, x + 56)),
                  vscale),
          df, s[r] + j);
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
  const int64_t nv = (n + 7) / 8;
  // Logits are padded with -inf to a whole vector of the widest target (s has room for it).
  for (int64_t j = n; j < (n + 15) / 16 * 16; ++j) s[j] = -kInf;
  VF vmax = hn::Load(df, s);
  for (int64_t t = 1; t < nv; ++t) vmax = hn::Max(vmax, hn::Load(df, s + t * 8));
  const float m = st[0];
  const float mnew = std::max(m, hn::GetLane(hn::MaxOfLanes(df, vmax)));
  float alpha;
  if (mnew == -kInf) {
    // Every logit so far is -inf: weigh them equally (a later finite logit cancels this).
    alpha = 1.0f;
    for (int64_t j = 0; j < nv * 8; ++j) w[j] = j < n ? 1.0f : 0.0f;
  } else {
    // exp(0) is exactly 1: most blocks leave the running max unchanged.
    alpha = m == -kInf ? 0.0f : m == mnew ? 1.0f : std::exp(m - mnew);
    // Exp works lane by lane, so any vector width gives the same weights.
#if HWY_TARGET <= HWY_AVX3
    const D16 dw;
#else
    const DF dw;
#endif
    const auto vm = hn::Set(dw, mnew);
    for (int64_t j = 0; j < n; j += int64_t(hn::Lanes(dw))) {
      const auto x = hn::Sub(hn::Load(dw, s + j), vm);
      hn::Store(hn::IfThenZeroElse(hn::Eq(x, hn::Set(dw, -kInf)), hn::Exp(dw, x)), dw, w + j);
    }
  }
  VF wsum = hn::Load(df, w);
  for (int64_t t = 1; t < nv; ++t) wsum = hn::Add(wsum, hn::Load(df, w + t * 8));
  st[0] = mnew;
  st[1] = st[1] * alpha + reduce8(wsum);
  return alpha;
}

// Columns [d, d + NV * Lanes(dv)) of R rows' value accumulators: acc = alpha * acc, then
// acc += w[j] * v[j] for the keys j in order. Every element sees the same operations whatever
// the vector width, so the pass widths below are free to differ between targets.
template <Dtype VE, int R, int NV, class DV>
HWY_INLINE void values_pass(DV dv, const BlockSource& src, int64_t n, int64_t d, const float (*w)[kAttentionBlock],
                            const float* alpha, float* const* acc) {
  const int64_t lanes = int64_t(hn::Lanes(dv));
  hn::Vec<DV> c[R][NV];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    const auto va = hn::Set(dv, alpha[r]);
#pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) c[r][i] = hn::Mul(hn::LoadU(dv, acc[r] + d + i * lanes), va);
  }
  for (int64_t j = 0; j < n; ++j) {
    const int64_t o = src.vbase + j * src.vstride + d;
    hn::Vec<DV> x[NV];
#pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) x[i] = load_float<VE>(dv, src.v, o + i * lanes);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const auto pj = hn::Set(dv, w[r][j]);
#pragma GCC unroll 16
      for (int i = 0; i < NV; ++i) c[r][i] = hn::MulAdd(pj, x[i], c[r][i]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) hn::StoreU(c[r][i], dv, acc[r] + d + i * lanes);
}

template <Dtype VE, int R>
void block_values(const AttentionArgs& p, const BlockSource& src, int64_t n, const float (*w)[kAttentionBlock],
                  const float* alpha, float* const* acc) {
  const DF df;
  const int64_t Dv = p.Dv;
  int64_t d = 0;
#if HWY_TARGET <= HWY_AVX3
  const D16 d16;
  for (; d + 64 <= Dv; d += 64) values_pass<VE, R, 4>(d16, src, n, d, w, alpha, acc);
  for (; d + 16 <= Dv; d += 16) values_pass<VE, R, 1>(d16, src, n, d, w, alpha, acc);
#else
  // Each accumulator is a chain of n multiply-adds: a pass keeps about eight of them going
  // (fewer rows, more columns), which hides the multiply-add latency.
  constexpr int NV = R == 1 ? 8 : R == 2 ? 4 : 2;
  if constexpr (NV > 2)
    for (; d + NV * 8 <= Dv; d += NV * 8) values_pass<VE, R, NV>(df, src, n, d, w, alpha, acc);
  for (; d + 16 <= Dv; d += 16) values_pass<VE, R, 2>(df, src, n, d, w, alpha, acc);
#endif
  if (d < Dv) values_pass<VE, R, 1>(df, src, n, d, w, alpha, acc);
}

// Folds the n keys of a block (keys j0, j0 + 1, ...) into the states of R rows (R <= 4) that
// all see exactly these keys.
template <Dtype KE, Dtype VE, int R>
void fold_rows(const AttentionArgs& p, const Row* rows, const float* qf, const BlockSource& src, int64_t j0, int64_t n,
               float* const* st) {
  HWY_ALIGN float s[R][kAttentionBlock];
  HWY_ALIGN float w[R][kAttentionBlock];
  float alpha[R];
  float* acc[R];
  block_scores<KE, R>(p, qf, src, n, s);
  // A short block leaves keys of the next one (none in a decode step: only the last block of
  // a chunk is short).
  prefetch_ahead(src.ahead, (n + 3) / 4 * 4, kAttentionBlock);
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    mask_scores(p, rows[r], j0, n, s[r]);
    alpha[r] = softmax_step(s[r], n, st[r], w[r]);
    acc[r] = st[r] + 2;
  }
  block_values<VE, R>(p, src, n, w, alpha, acc);
}

// Folds a block into rows [t, u) (at most four) of a tile.
template <Dtype KE, Dtype VE>
void fold_run(const AttentionArgs& p, const Row* rows, const float* qf, const BlockSource& src, int64_t j0, int64_t n,
              int64_t count, float* const* st) {
  switch (count) {
    case 1: fold_rows<KE, VE, 1>(p, rows, qf, src, j0, n, st); break;
    case 2: fold_rows<KE, VE, 2>(p, rows, qf, src, j0, n, st); break;
    case 3: fold_rows<KE, VE, 3>(p, rows, qf, src, j0, n, st); break;
    default: fold_rows<KE, VE, 4>(p, rows, qf, src, j0, n, st); break;
  }
}

// Requests the cache lines of keys and values [j0, j1) of the head at kbase / vbase.
template <Dtype KE, Dtype VE>
HWY_INLINE void prefetch_keys(const AttentionArgs& p, int64_t kbase, int64_t vbase, int64_t j0, int64_t j1) {
  const int64_t kbytes = p.D * elem_size(KE), vbytes = p.Dv * elem_size(VE);
  for (int64_t j = j0; j < j1; ++j) {
    const char* kr = static_cast<const char*>(p.k) + (kbase + j * p.k_strides[2]) * elem_size(KE);
    const char* vr = static_cast<const char*>(p.v) + (vbase + j * p.v_strides[2]) * elem_size(VE);
    for (int64_t o = 0; o < kbytes; o += 64) hwy::Prefetch(kr + o);
    for (int64_t o = 0; o < vbytes; o += 64) hwy::Prefetch(vr + o);
  }
}

// Chunks [c0, c1) of the rows ids[0, nrows) (at most kAttentionTile flattened row indices that
// share one key/value head); the state of row t, chunk c is at state + (t * nc + c) * (Dv + 2).
//
// Rows go through the block kernels in runs of up to four consecutive rows that see the same
// keys of a block, reading the cache in place (a tile's later runs find the block in the L1
// cache).
template <Dtype KE, Dtype VE>
void tile_chunks(const AttentionArgs& p, const int64_t* ids, int64_t nrows, int64_t c0, int64_t c1, int64_t nc,
                 float* state, Scratch& sc) {
  const int64_t D = p.D, Dv = p.Dv, SF = Dv + 2;
  const int64_t group = p.Hq / p.Hkv;
  Row rows[kAttentionTile];
  sc.q.resize(size_t(kAttentionTile * D));
  int64_t b = 0, hk = 0;
  for (int64_t t = 0; t < nrows; ++t) {
    const int64_t r = ids[t];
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
    float* const qr = sc.q.data() + t * D;
    dispatch_elem(p.q_elem, [&](auto qt) {
      constexpr Dtype QE = decltype(qt)::value;
      if (p.q_strides[3] == 1) {  // widened eight at a time (exact, as element by element)
        for (int64_t d = 0; d < D; d += 8) hn::StoreU(load8<QE>(p.q, qb + d), DF(), qr + d);
      } else {
        for (int64_t d = 0; d < D; ++d) qr[d] = load<QE>(p.q, qb + d * p.q_strides[3]);
      }
    });
  }
  const int64_t kbase = b * p.k_strides[0] + hk * p.k_strides[1];
  const int64_t vbase = b * p.v_strides[0] + hk * p.v_strides[1];
  const int64_t ks = p.k_strides[2], vs = p.v_strides[2];
  const bool few_positions = p.S <= kAttentionTile;  // decode, speculative verify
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
      BlockSource src{p.k, kbase + j0 * ks, ks, p.v, vbase + j0 * vs, vs, {}};
      // A decode step finds the cache cold (the weights read since the last step evicted
      // it), and the hardware prefetchers stop at every page of a head's rows: ask for the
      // first block at the start of a chunk, and for the next block's keys and values a few
      // keys at a time while this block's logits are computed (a burst of requests for a
      // whole block would stall on the core's miss buffers with no work to overlap). A
      // prefill reads each block from many tiles, mostly cached.
      BlockSource::Ahead ahead;
      if (few_positions) {
        if (j0 == js) prefetch_keys<KE, VE>(p, kbase, vbase, j0, j0 + n);
        const int64_t next = j0 + kAttentionBlock;
        if (next < tile_end) {
          ahead.k = static_cast<const char*>(p.k) + (kbase + next * ks) * int64_t(elem_size(KE));
          ahead.v = static_cast<const char*>(p.v) + (vbase + next * vs) * int64_t(elem_size(VE));
          ahead.n = std::min(kAttentionBlock, tile_end - next);
          ahead.kstep = ks * int64_t(elem_size(KE));
          ahead.vstep = vs * int64_t(elem_size(VE));
          ahead.kbytes = p.D * int64_t(elem_size(KE));
          ahead.vbytes = p.Dv * int64_t(elem_size(VE));
        }
      }
      // Runs of consecutive rows (at most four) that see the same keys of this block.
      for (int64_t t = 0; t < nrows;) {
        const int64_t nt = std::min(n, std::min(je, rows[t].end) - j0);
        int64_t u = t + 1;
        while (u < nrows && u - t < 4 && std::min(n, std::min(je, rows[u].end) - j0) == nt) ++u;
        if (nt > 0) {
          float* st[4];
          for (int64_t x = t; x < u; ++x) st[x - t] = state + (x * nc + c) * SF;
          const float* qf = sc.q.data() + t * D;
          src.ahead = t == 0 ? ahead : BlockSource::Ahead{};  // the first run asks
          fold_run<KE, VE>(p, rows + t, qf, src, j0, nt, u - t, st);
        }
        t = u;
      }
    }
  }
}

// Chunks [c0, c1) of rows [r0, r1); the state of row r, chunk c is at
// state + ((r - r0) * nc + c) * (Dv + 2).
void AttnPartial(const AttentionArgs& p, int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t nc, float* state) {
  thread_local Scratch sc;
  const int64_t per_group = (p.Hq / p.Hkv) * p.S;
  const int64_t SF = p.Dv + 2;
  dispatch_elem(p.k_elem, [&](auto kt) {
    dispatch_elem(p.v_elem, [&](auto vt) {
      for (int64_t t0 = r0; t0 < r1;) {
        const int64_t t1 = std::min({r1, t0 + kAttentionTile, (t0 / per_group + 1) * per_group});
        int64_t ids[kAttentionTile];
        for (int64_t t = t0; t < t1; ++t) ids[t - t0] = t;
        tile_chunks<decltype(kt)::value, decltype(vt)::value>(p, ids, t1 - t0, c0, c1, nc, state + (t0 - r0) * nc * SF,
                                                              sc);
        t0 = t1;
      }
    });
  });
}

void AttnTile(const AttentionArgs& p, const int64_t* ids, int64_t nrows, int64_t c0, int64_t c1, int64_t nc,
              float* state) {
  thread_local Scratch sc;
  dispatch_elem(p.k_elem, [&](auto kt) {
    dispatch_elem(p.v_elem, [&](auto vt) {
      tile_chunks<decltype(kt)::value, decltype(vt)::value>(p, ids, nrows, c0, c1, nc, state, sc);
    });
  });
}

// out[d] = (in[d] * sink_scale) * inv, or in[d] * inv without a sink, for d < n.
void AttnScaleRow(const float* in, bool rescale, float sink_scale, float inv, float* out, int64_t n) {
  const DF df;
  const VF vs = hn::Set(df, sink_scale), vi = hn::Set(df, inv);
  int64_t d = 0;
  if (rescale) {
    for (; d + 8 <= n; d += 8) hn::StoreU(hn::Mul(hn::Mul(hn::LoadU(df, in + d), vs), vi), df, out + d);
    for (; d < n; ++d) out[d] = (in[d] * sink_scale) * inv;
  } else {
    for (; d + 8 <= n; d += 8) hn::StoreU(hn::Mul(hn::LoadU(df, in + d), vi), df, out + d);
    for (; d < n; ++d) out[d] = in[d] * inv;
  }
}

bool AttnAvailable() { return true; }

#else

void AttnPartial(const AttentionArgs&, int64_t, int64_t, int64_t, int64_t, int64_t, float*) {}
void AttnTile(const AttentionArgs&, const int64_t*, int64_t, int64_t, int64_t, int64_t, float*) {}
void AttnScaleRow(const float*, bool, float, float, float*, int64_t) {}
bool AttnAvailable() { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::array::kernels {

HWY_EXPORT(AttnPartial);
HWY_EXPORT(AttnTile);
HWY_EXPORT(AttnScaleRow);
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

namespace {

// Merges the chunk states of row r (s0: nc states of Dv + 2 floats) and writes its output.
void finish_row(const AttentionArgs& a, int64_t r, const float* s0) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const int64_t nc = attention_chunks(a), Dv = a.Dv, SF = Dv + 2;
  thread_local std::vector<float> merged;
  float m = s0[0], l = s0[1];
  const float* acc = s0 + 2;  // a single chunk's sums are used in place
  if (nc > 1) {
    merged.assign(s0 + 2, s0 + SF);
    float* const mg = merged.data();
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
      for (int64_t d = 0; d < Dv; ++d) mg[d] = mg[d] * a1 + sc[2 + d] * a2;
      m = mn;
    }
    acc = mg;
  }
  // The sink adds a weight without a value: the sums are rescaled by sink_scale first.
  bool rescale = false;
  float sink_scale = 1.0f;
  if (a.sinks != nullptr) {
    const int64_t h = (r / a.S) % a.Hq;
    const float sink = load_dyn(a.sinks_elem, a.sinks, h * a.sinks_stride);
    const float mn = std::max(m, sink);
    if (mn != -kInf) {
      sink_scale = m == -kInf ? 0.0f : std::exp(m - mn);
      l = l * sink_scale + (sink == -kInf ? 0.0f : std::exp(sink - mn));
      rescale = true;
    }
  }
  const float inv = l > 0.0f ? 1.0f / l : 0.0f;
  dispatch_elem(a.out_elem, [&](auto ot) {
    constexpr Dtype OE = decltype(ot)::value;
    if constexpr (OE == Dtype::Float32) {
      HWY_DYNAMIC_DISPATCH(AttnScaleRow)(acc, rescale, sink_scale, inv, static_cast<float*>(a.out) + r * Dv, Dv);
    } else {
      for (int64_t d = 0; d < Dv; ++d) store<OE>(a.out, r * Dv + d, (rescale ? acc[d] * sink_scale : acc[d]) * inv);
    }
  });
}

}  // namespace

void attention_finish(const AttentionArgs& a, int64_t r0, int64_t r1, const float* state) {
  const int64_t step = attention_chunks(a) * attention_state_floats(a);
  for (int64_t r = r0; r < r1; ++r) finish_row(a, r, state + (r - r0) * step);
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

namespace {

// The tiles of attention_parallel: query rows of one (batch, key/value head) group, up to
// kAttentionTile of them, ordered position by position with each position's query heads
// together. Rows of one position see the same keys even under a causal mask, so the block
// kernels get full runs of rows in a prefill as well as in a decode step.
struct TilePlan {
  int64_t group, heads, positions, head_tiles, pos_tiles, per_group, count;

  explicit TilePlan(const AttentionArgs& p) {
    group = p.Hq / p.Hkv;
    heads = std::min(group, kAttentionTile);
    positions = std::max<int64_t>(1, kAttentionTile / heads);
    head_tiles = (group + heads - 1) / heads;
    pos_tiles = (p.S + positions - 1) / positions;
    per_group = head_tiles * pos_tiles;
    count = p.B * p.Hkv * per_group;
  }

  // Writes the flattened row indices of tile t to ids and returns how many there are.
  int64_t rows(const AttentionArgs& p, int64_t t, int64_t* ids) const {
    const int64_t g = t / per_group, x = t % per_group;
    const int64_t b = g / p.Hkv, hk = g % p.Hkv;
    const int64_t h0 = hk * group + (x / pos_tiles) * heads, h1 = std::min((hk + 1) * group, h0 + heads);
    const int64_t i0 = (x % pos_tiles) * positions, i1 = std::min(p.S, i0 + positions);
    int64_t n = 0;
    for (int64_t i = i0; i < i1; ++i)
      for (int64_t h = h0; h < h1; ++h) ids[n++] = (b * p.Hq + h) * p.S + i;
    return n;
  }
};

}  // namespace

void attention_parallel(const AttentionArgs& p) {
  const TilePlan plan(p);
  const int64_t nc = attention_chunks(p), sf = attention_state_floats(p);
  // Work items are tiles of rows sharing one key/value head, so each tile streams its part
  // of the cache once. With too few tiles for the threads (a decode step over a long cache
  // with few KV heads), chunks of keys become items too; the thread that completes a tile's
  // last chunk merges its rows (always in chunk order), so the step is still one pool job.
  // Both ways give bitwise the same rows.
  const int64_t tile_cost = p.L * (p.D + p.Dv) * 2;  // a tile reads its part of the cache once
  if (nc == 1 || plan.count >= 2 * num_threads()) {
    parallel_for(plan.count, tile_cost, [&](int64_t b, int64_t e) {
      thread_local std::vector<float> state;
      state.resize(size_t(kAttentionTile * nc * sf));
      for (int64_t t = b; t < e; ++t) {
        int64_t ids[kAttentionTile];
        const int64_t n = plan.rows(p, t, ids);
        HWY_DYNAMIC_DISPATCH(AttnTile)(p, ids, n, 0, nc, nc, state.data());
        for (int64_t x = 0; x < n; ++x) finish_row(p, ids[x], state.data() + x * nc * sf);
      }
    });
    return;
  }
  // Every chunk state is written before it is read: the buffers are reused between calls.
  thread_local std::vector<float> buffer;
  thread_local std::unique_ptr<std::atomic<int64_t>[]> done;
  thread_local int64_t done_size = 0;
  const int64_t tile_floats = kAttentionTile * nc * sf;
  buffer.resize(size_t(plan.count * tile_floats));
  if (done_size < plan.count) {
    done = std::make_unique<std::atomic<int64_t>[]>(size_t(plan.count));
    done_size = plan.count;
  }
  for (int64_t t = 0; t < plan.count; ++t) done[t].store(0, std::memory_order_relaxed);
  float* const state = buffer.data();  // the workers use the caller's buffers
  std::atomic<int64_t>* const finished = done.get();
  // Items go chunk by chunk (every tile's first chunk, then every tile's second...): the last
  // chunk is often short (513 keys: 512 and 1), and the threads then each take a long chunk
  // before the short ones fill in, where tile by tile some took two long ones (640 keys on
  // eight KV heads took an eighth longer).
  parallel_for(plan.count * nc, tile_cost / nc, [&](int64_t b, int64_t e) {
    for (int64_t item = b; item < e; ++item) {
      const int64_t t = item % plan.count, c = item / plan.count;
      int64_t ids[kAttentionTile];
      const int64_t n = plan.rows(p, t, ids);
      float* const st = state + t * tile_floats;
      HWY_DYNAMIC_DISPATCH(AttnTile)(p, ids, n, c, c + 1, nc, st);
      // The last chunk's thread sees every other chunk's state (acquire-release counter).
      if (finished[t].fetch_add(1, std::memory_order_acq_rel) == nc - 1)
        for (int64_t x = 0; x < n; ++x) finish_row(p, ids[x], st + x * nc * sf);
    }
  });
}

}  // namespace zo::array::kernels
#endif  // HWY_ONCE
