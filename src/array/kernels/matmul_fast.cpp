// SIMD float matrix product (see matmul_fast.h). Compiled once per x86 target by Highway's
// foreach_target; the plain functions at the bottom pick the best target at run time.

#include "array/kernels/matmul_fast.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Targets below AVX2 are not built: the engine's x86-64 baseline is AVX2+FMA+F16C.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels/matmul_fast.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"

#include "array/kernels/dot_gemm_inl.h"
#include "array/kernels/simd_inl.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

// Dot form, one row: x (float) against kDotRowCols weight rows (element offsets w_off[c] into b,
// contiguous along K); out[c] receives the results. Each column sums eight lanes in k order
// (lane l takes k = l, l + 8, ...), then reduce8x8's pattern, then the leftover products: the
// order dot_tile_rows and dot_gemm keep, so a row's bits do not depend on the call's rows.
// Eight columns keep eight independent chains of fused multiply-adds in flight; while the
// tile reads a cache line of each column it asks for the same line of the column `ahead`
// elements on (0: none), so the next tile's lines arrive while this one runs, at the pace of
// its reads, rather than as one burst of hundreds of requests when the tile starts.
constexpr int kDotRowCols = 8;

template <Dtype BE>
void dot_tile(const float* x, int64_t K, const void* b, const int64_t* w_off, int64_t ahead, float* out) {
  const DF df;
  VF acc[kDotRowCols];
#pragma GCC unroll 8
  for (int c = 0; c < kDotRowCols; ++c) acc[c] = hn::Zero(df);
  const char* bytes = static_cast<const char*>(b);
  constexpr int64_t es = int64_t(sizeof(Store<BE>));
  constexpr int64_t kLine = 64 / es;  // elements per cache line
  const int64_t K8 = K - K % 8;
  for (int64_t k = 0; k < K8; k += 8) {
    if (ahead > 0 && k % kLine == 0) {
#pragma GCC unroll 8
      for (int c = 0; c < kDotRowCols; ++c) __builtin_prefetch(bytes + (w_off[c] + ahead + k) * es, 0, 2);
    }
    const VF xv = hn::LoadU(df, x + k);
#pragma GCC unroll 8
    for (int c = 0; c < kDotRowCols; ++c) acc[c] = hn::MulAdd(xv, load8<BE>(b, w_off[c] + k), acc[c]);
  }
  HWY_ALIGN float sums[8];
  hn::Store(reduce8x8(acc[0], acc[1], acc[2], acc[3], acc[4], acc[5], acc[6], acc[7]), df, sums);
  for (int c = 0; c < kDotRowCols; ++c) out[c] = sums[c];
  if (K8 < K) {
    for (int c = 0; c < kDotRowCols; ++c) {
      float s = out[c];
      for (int64_t k = K8; k < K; ++k) s = std::fma(x[k], load<BE>(b, w_off[c] + k), s);
      out[c] = s;
    }
  }
}

// Dot form for a few rows: MR rows of x (row r at x + r * K) against NC weight rows (element
// offsets w_off[c] into b, contiguous along K), every output in the order of dot_tile (eight
// lanes in k order, reduce8x8's pattern, then the leftover products). With MR = 4 and NC = 3
// the twelve sums, three weight vectors and one row vector fill the sixteen AVX2 registers,
// so each weight vector is converted once and used by four rows without spilling.
// out[r * NC + c] receives the results.
template <int MR, int NC, Dtype BE>
void dot_tile_rows(const float* x, int64_t K, const void* b, const int64_t* w_off, float* out) {
  const DF df;
  VF acc[MR][NC];
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) acc[r][c] = hn::Zero(df);
  const int64_t K8 = K - K % 8;
  for (int64_t k = 0; k < K8; k += 8) {
    VF w[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) w[c] = load8<BE>(b, w_off[c] + k);
#pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) {
      const VF xv = hn::LoadU(df, x + r * K + k);
#pragma GCC unroll 4
      for (int c = 0; c < NC; ++c) acc[r][c] = hn::MulAdd(xv, w[c], acc[r][c]);
    }
  }
  // Lane sums eight at a time (missing ones sum zeros); reduce8x8 treats each input alone.
  constexpr int kSums = MR * NC;
  HWY_ALIGN float sums[8];
#pragma GCC unroll 2
  for (int i0 = 0; i0 < kSums; i0 += 8) {
    VF v[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) v[j] = i0 + j < kSums ? acc[(i0 + j) / NC][(i0 + j) % NC] : hn::Zero(df);
    hn::Store(reduce8x8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]), df, sums);
    for (int j = 0; j < 8 && i0 + j < kSums; ++j) out[i0 + j] = sums[j];
  }
  if (K8 < K) {
    for (int r = 0; r < MR; ++r)
      for (int c = 0; c < NC; ++c) {
        float s = out[r * NC + c];
        for (int64_t k = K8; k < K; ++k) s = std::fma(x[r * K + k], load<BE>(b, w_off[c] + k), s);
        out[r * NC + c] = s;
      }
  }
}

// Plain form: MR rows of x against columns [n, n + 16) of a row-major [K, N] matrix b (row k
// at element b_off + k * ldb), over rows [k0, k1) of b: the sums start at zero (first) or at
// y[r * ldy + j] and are stored back there. Storing and reloading a float sum is exact, so a
// product split into slices of k keeps each output's fused multiply-adds in k order.
// pf > 0: each row of b is also asked for pf elements past the tile's columns.
template <int MR, Dtype BE>
void axpy_tile(const float* x, int64_t K, const void* b, int64_t b_off, int64_t ldb, int64_t k0, int64_t k1, bool first,
               float* y, int64_t ldy, int64_t pf) {
  const DF df;
  VF acc[MR][2];
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r) {
    acc[r][0] = first ? hn::Zero(df) : hn::LoadU(df, y + r * ldy);
    acc[r][1] = first ? hn::Zero(df) : hn::LoadU(df, y + r * ldy + 8);
  }
  for (int64_t k = k0; k < k1; ++k) {
    const int64_t o = b_off + k * ldb;
    if (pf > 0) __builtin_prefetch(static_cast<const char*>(b) + (o + pf) * int64_t(sizeof(Store<BE>)), 0, 3);
    const VF w0 = load8<BE>(b, o), w1 = load8<BE>(b, o + 8);
#pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) {
      const VF xv = hn::Set(df, x[r * K + k]);
      acc[r][0] = hn::MulAdd(xv, w0, acc[r][0]);
      acc[r][1] = hn::MulAdd(xv, w1, acc[r][1]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r) {
    hn::StoreU(acc[r][0], df, y + r * ldy);
    hn::StoreU(acc[r][1], df, y + r * ldy + 8);
  }
}

// A thread's float copy of rows [m0, m1) of a, with what it was made from.
struct RowCopy {
  std::vector<float> buf;
  uint64_t token = 0;  // 0: not reusable
  const void* a = nullptr;
  int64_t m0 = 0, m1 = 0;
};

// Rows of x as float, one after another.
const float* rows_as_float(const MatmulArgs& p, int64_t m0, int64_t m1, RowCopy& copy) {
  // Float rows already laid out that way are read in place.
  if (p.a_elem == Dtype::Float32 && p.a_col_stride == 1 && p.a_row_stride == p.K)
    return static_cast<const float*>(p.a) + m0 * p.K;
  // A decode step's product calls once per block of columns (the LM head: tens of times, a
  // narrow product several times per thread), all on the same rows: a copy made for this
  // product's token is still right.
  if (p.a_token != 0 && copy.token == p.a_token && copy.a == p.a && copy.m0 == m0 && copy.m1 == m1)
    return copy.buf.data();
  // Contiguous rows take the vector conversion; it is exact, the same values as element by
  // element.
  copy.token = 0;
  copy.buf.resize(size_t((m1 - m0) * p.K));
  dispatch_elem(p.a_elem, [&](auto tag) {
    for (int64_t m = m0; m < m1; ++m)
      dot_row_to_float<decltype(tag)::value>(p.a, m * p.a_row_stride, p.a_col_stride, 0, p.K,
                                             copy.buf.data() + (m - m0) * p.K);
  });
  copy.token = p.a_token;
  copy.a = p.a;
  copy.m0 = m0;
  copy.m1 = m1;
  return copy.buf.data();
}

// Weight rows (columns of the product) that a one-row dot product over contiguous weight rows
// asks for up front (MatmulFast): its first two tiles. Each tile then asks for the next.
constexpr int64_t kDotAheadRows = 2 * kDotRowCols;

template <Dtype BE>
void dot_row(const MatmulArgs& p, const float* x, int64_t n0, int64_t n1, float* y) {
  HWY_ALIGN float out[kDotRowCols];
  for (int64_t n = n0; n < n1; n += kDotRowCols) {
    const int cols = int(std::min<int64_t>(kDotRowCols, n1 - n));
    int64_t off[kDotRowCols];
    // Missing columns repeat the last one; their results are dropped.
    for (int c = 0; c < kDotRowCols; ++c) off[c] = (n + std::min(c, cols - 1)) * p.b_col_stride;
    // The next tile's columns, when they are whole within the block.
    const bool ahead = n + 2 * kDotRowCols <= n1;
    dot_tile<BE>(x, p.K, p.b, off, ahead ? kDotRowCols * p.b_col_stride : 0, out);
    for (int c = 0; c < cols; ++c) y[(n - n0) + c] = out[c];
  }
}

// Calls run(mr) with tiles of four rows while four are left from row r, then once with the one
// to three rows left; run advances r by its tile.
template <typename Run>
void row_tiles(int64_t rows, const int64_t& r, Run&& run) {
  while (rows - r >= 4) run(std::integral_constant<int, 4>{});
  switch (rows - r) {
    case 3: run(std::integral_constant<int, 3>{}); break;
    case 2: run(std::integral_constant<int, 2>{}); break;
    case 1: run(std::integral_constant<int, 1>{}); break;
    default: break;
  }
}

// Dot form, 2 to kDotFewRowsMax rows: per group of three columns, all the rows in tiles of
// four (and one of the leftover rows), so each weight row is read from memory once per call
// and its later tiles find it in the L1 cache. Rows and columns give the bits of dot_row.
template <Dtype BE>
void dot_few_rows(const MatmulArgs& p, const float* x, int64_t rows, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  constexpr int NC = 3;
  HWY_ALIGN float out[4 * NC];
  for (int64_t n = n0; n < n1; n += NC) {
    const int cols = int(std::min<int64_t>(NC, n1 - n));
    int64_t off[NC];
    // Missing columns repeat the last one; their results are dropped.
    for (int c = 0; c < NC; ++c) off[c] = (n + std::min(c, cols - 1)) * p.b_col_stride;
    int64_t r = 0;
    auto run = [&](auto mr) {
      constexpr int MR = decltype(mr)::value;
      dot_tile_rows<MR, NC, BE>(x + r * p.K, p.K, p.b, off, out);
      for (int i = 0; i < MR; ++i)
        for (int c = 0; c < cols; ++c) y[(r + i) * ldy + (n - n0) + c] = out[i * NC + c];
      r += MR;
    };
    row_tiles(rows, r, run);
  }
}

// Plain form, any number of rows: slices of kAxpyKc rows of b, and per slice each strip of 16
// columns for all the rows in tiles of four, so each weight is read from memory once per call
// and a slice's rows of b are read as runs of the whole column range, not as 32-byte pieces
// one row of b (a page of a wide head) apart. Leftover columns: the same fused products in
// the same order, one at a time.
template <Dtype BE>
void axpy_rows(const MatmulArgs& p, const float* x, int64_t rows, int64_t n0, int64_t n1, float* y, int64_t ldy) {
  constexpr int64_t kAxpyKc = 128;
  constexpr int64_t kAxpyAhead = 64;  // columns: 128 bytes of bf16, two cache lines
  const int64_t n16 = n0 + (n1 - n0) / 16 * 16;
  for (int64_t k0 = 0; k0 < p.K; k0 += kAxpyKc) {
    const int64_t k1 = std::min(p.K, k0 + kAxpyKc);
    for (int64_t n = n0; n < n16; n += 16) {
      // The slice's rows of b are a page or more apart (a head's rows hold tens of thousands
      // of columns), more runs than the hardware prefetcher follows: the first row tile asks
      // for each row's piece kAxpyAhead columns on, spread over its multiply-adds, so the
      // strips further on find their pieces in the cache.
      const int64_t pf = n + kAxpyAhead + 16 <= n1 ? kAxpyAhead : 0;
      int64_t r = 0;
      auto run = [&](auto mr) {
        constexpr int MR = decltype(mr)::value;
        axpy_tile<MR, BE>(x + r * p.K, p.K, p.b, n, p.b_row_stride, k0, k1, k0 == 0, y + r * ldy + (n - n0), ldy,
                          r == 0 ? pf : 0);
        r += MR;
      };
      row_tiles(rows, r, run);
    }
  }
  for (int64_t n = n16; n < n1; ++n)
    for (int64_t r = 0; r < rows; ++r) {
      float s = 0.0f;
      for (int64_t k = 0; k < p.K; ++k) s = std::fma(x[r * p.K + k], load<BE>(p.b, k * p.b_row_stride + n), s);
      y[r * ldy + (n - n0)] = s;
    }
}

// Plain form, one row: b's rows one after another, each row's run of the block's columns
// whole, the sums in y (the block's columns fit the L1 cache). Each output's fused
// multiply-adds run in k order from zero, as in axpy_rows, so the bits are the same; the read
// is one run of a row at a time, with the run kAheadBytes further on asked for meanwhile,
// where axpy_rows' slices walk 32-byte pieces of 128 rows at once.
template <Dtype BE>
void axpy_row(const MatmulArgs& p, const float* x, int64_t n0, int64_t n1, float* y) {
  constexpr int64_t kAheadBytes = 8 * 1024;
  const DF df;
  const int64_t es = int64_t(sizeof(Store<BE>));
  const int64_t w = n1 - n0, w16 = w / 16 * 16;
  const int64_t ahead = std::max<int64_t>(1, kAheadBytes / std::max<int64_t>(1, w * es));
  const char* b = static_cast<const char*>(p.b);
  for (int64_t k = 0; k < p.K; ++k) {
    const int64_t o = k * p.b_row_stride + n0;
    // The row `ahead` rows on (the last rows ask for nothing).
    const char* next = k + ahead < p.K ? b + (o + ahead * p.b_row_stride) * es : nullptr;
    const VF xv = hn::Set(df, x[k]);
    for (int64_t j = 0; j < w16; j += 16) {
      if (next != nullptr) __builtin_prefetch(next + j * es, 0, 3);
      const VF w0 = load8<BE>(p.b, o + j), w1 = load8<BE>(p.b, o + j + 8);
      const VF a0 = k == 0 ? hn::Zero(df) : hn::LoadU(df, y + j);
      const VF a1 = k == 0 ? hn::Zero(df) : hn::LoadU(df, y + j + 8);
      hn::StoreU(hn::MulAdd(xv, w0, a0), df, y + j);
      hn::StoreU(hn::MulAdd(xv, w1, a1), df, y + j + 8);
    }
  }
  for (int64_t n = n0 + w16; n < n1; ++n) {
    float s = 0.0f;
    for (int64_t k = 0; k < p.K; ++k) s = std::fma(x[k], load<BE>(p.b, k * p.b_row_stride + n), s);
    y[n - n0] = s;
  }
}

template <Dtype BE>
void rows_impl(const MatmulArgs& p, const float* x, int64_t rows, int64_t n0, int64_t n1, float* y) {
  const bool dot = p.b_row_stride == 1 && p.b_col_stride != 1;
  const int64_t ldy = n1 - n0;
  if (!dot && rows == 1) {
    axpy_row<BE>(p, x, n0, n1, y);
  } else if (!dot) {
    axpy_rows<BE>(p, x, rows, n0, n1, y, ldy);
  } else if (rows >= 2) {
    dot_few_rows<BE>(p, x, rows, n0, n1, y, ldy);
  } else {
    dot_row<BE>(p, x, n0, n1, y);
  }
}

// Rows [m0, m1), columns [n0, n1) of a product with b transposed, as dot_gemm reads them.
template <Dtype AE, Dtype BE>
struct MatmulDotSource {
  const MatmulArgs& p;
  int64_t m0, n0;
  void a_rows(int64_t r, int64_t k0, int64_t k1, float* out) const {
    dot_row_to_float<AE>(p.a, (m0 + r) * p.a_row_stride, p.a_col_stride, k0, k1, out);
  }
  void b_col(int64_t n, int64_t k0, int64_t k1, float* out, int64_t stride) const {
    const int64_t base = (n0 + n) * p.b_col_stride;
    if (k1 - k0 < 8) {
      dot_run_to_float<BE>(p.b, base + k0, k1 - k0, out);
      return;
    }
    const DF df;
    for (int64_t k = k0; k < k1; k += 8) hn::Store(load8<BE>(p.b, base + k), df, out + (k - k0) / 8 * stride);
  }
  // Step by step across the group's columns, so each 256-byte step of the panel is written
  // while it is in the L1 cache.
  void b_group(int64_t n, int64_t cn, int64_t k0, int64_t k1, float* out) const {
    if (cn < 8) {
      dot_pack_by_columns(*this, n, cn, k0, k1, out);
      return;
    }
    const DF df;
    const int64_t base = (n0 + n) * p.b_col_stride;
    for (int64_t k = k0; k < k1; k += 8, out += 64)
#pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) hn::Store(load8<BE>(p.b, base + c * p.b_col_stride + k), df, out + c * 8);
  }
  void prefetch_a(int64_t r, int64_t k0, int64_t k1) const {
    if (p.a_col_stride != 1) return;
    dot_prefetch(p.a, elem_size(AE), (m0 + r) * p.a_row_stride + k0, k1 - k0);
  }
  void prefetch_b(int64_t n, int64_t k0, int64_t k1) const {
    dot_prefetch(p.b, elem_size(BE), (n0 + n) * p.b_col_stride + k0, k1 - k0);
  }
};

// Rows of a product with more than this many rows go through the blocked kernel; fewer rows
// (decode, one row per stream) stream b through the small tiles above, each weight row read
// once for all rows: the blocked kernel's packed float copy of b and its six-row tiles cost
// more than they save when every weight is used by so few rows. Both give the same bits.
constexpr int64_t kDotFewRowsMax = 16;

void MatmulFast(const MatmulArgs& p, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  thread_local RowCopy xcopy;
  thread_local std::vector<float> ybuf;
  const bool dot = p.b_row_stride == 1 && p.b_col_stride != 1;
  auto store_rows = [&](int64_t mb, int64_t rows) {
    dispatch_elem(p.y_elem, [&](auto yt) {
      for (int64_t r = 0; r < rows; ++r) {
        void* yrow = static_cast<char*>(p.y) + (mb + r) * p.y_row_stride * elem_size(p.y_elem);
        for (int64_t n = n0; n < n1; ++n) store<decltype(yt)::value>(yrow, n, ybuf[size_t(r * (n1 - n0) + (n - n0))]);
      }
    });
  };
  if (dot && m1 - m0 > kDotFewRowsMax) {
    ybuf.resize(size_t((m1 - m0) * (n1 - n0)));
    dispatch_elem(p.a_elem, [&](auto at) {
      dispatch_elem(p.b_elem, [&](auto bt) {
        const MatmulDotSource<decltype(at)::value, decltype(bt)::value> src{p, m0, n0};
        dot_gemm(m1 - m0, n1 - n0, p.K, src, ybuf.data(), n1 - n0);
      });
    });
    store_rows(m0, m1 - m0);
    return;
  }
  // A decode step streams the weights from memory once, and the tiles walk only a few
  // columns at a time: asked for as one range up front, the block's columns (contiguous
  // rows of the transposed weight) keep enough misses in flight from the start. At most
  // what the L2 cache holds well; the stream goes on from there.
  // One row asks for the first kDotAheadRows of them here and the rest as its tiles go.
  if (dot && p.b_col_stride == p.K) {
    constexpr int64_t kMaxPrefetchBytes = 256 * 1024;
    const int64_t es = int64_t(elem_size(p.b_elem));
    const int64_t cols = m1 - m0 == 1 ? std::min(n1 - n0, kDotAheadRows) : n1 - n0;
    dot_prefetch(p.b, size_t(es), n0 * p.K, std::min(cols * p.K, kMaxPrefetchBytes / es));
  }
  // Rows in blocks small enough for their float copy to stay in the L2 cache while the
  // block's columns stream past.
  const int64_t block = std::max<int64_t>(4, std::min<int64_t>(32, (int64_t(1) << 17) / std::max<int64_t>(1, p.K)));
  for (int64_t mb = m0; mb < m1; mb += block) {
    const int64_t me = std::min(m1, mb + block), rows = me - mb;
    const float* x = rows_as_float(p, mb, me, xcopy);
    ybuf.resize(size_t(rows * (n1 - n0)));
    dispatch_elem(p.b_elem, [&](auto bt) { rows_impl<decltype(bt)::value>(p, x, rows, n0, n1, ybuf.data()); });
    store_rows(mb, rows);
  }
}

bool MatmulFastAvailable() { return true; }

#else

void MatmulFast(const MatmulArgs&, int64_t, int64_t, int64_t, int64_t) {}
bool MatmulFastAvailable() { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::array::kernels {

HWY_EXPORT(MatmulFast);
HWY_EXPORT(MatmulFastAvailable);

bool matmul_fast_supported(const MatmulArgs& p) {
  static const bool available = HWY_DYNAMIC_DISPATCH(MatmulFastAvailable)();
  if (!available) return false;
  return p.b_col_stride == 1 || p.b_row_stride == 1;
}

void matmul_fast(const MatmulArgs& p, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  if (n1 <= n0 || m1 <= m0) return;
  HWY_DYNAMIC_DISPATCH(MatmulFast)(p, m0, m1, n0, n1);
}

}  // namespace zo::array::kernels
#endif  // HWY_ONCE
