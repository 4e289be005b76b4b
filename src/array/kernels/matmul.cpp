/*
 * Routes a block of a float matrix product to the SIMD kernels, or to a scalar reference that sums
 * one output row at a time in a per-thread float buffer and converts it to y's type only once
 * complete.
 */
#include "array/kernels/matmul.h"

#include "array/kernels/matmul_fast.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace zo::array::kernels {

namespace {

// acc[n] += a[m, k] * b[k, n] over k, for one row m.
template <Dtype AE, Dtype BE>
void matmul_row(const MatmulArgs& p, int64_t m, int64_t n0, int64_t n1, float* acc) {
  // The buffer may still hold the previous row's sums; with K = 0 these zeros are the result.
  std::fill(acc, acc + (n1 - n0), 0.0f);
  const int64_t abase = m * p.a_row_stride;
  for (int64_t k = 0; k < p.K; ++k) {
    const float ak = load<AE>(p.a, abase + k * p.a_col_stride);
    const int64_t bbase = k * p.b_row_stride;
    if (p.b_col_stride == 1) {
      const Store<BE>* brow = static_cast<const Store<BE>*>(p.b) + bbase;
      for (int64_t n = n0; n < n1; ++n) acc[n - n0] += ak * ElemTraits<BE>::load(brow[n]);
    } else {
      for (int64_t n = n0; n < n1; ++n) acc[n - n0] += ak * load<BE>(p.b, bbase + n * p.b_col_stride);
    }
  }
}

}  // namespace

uint64_t next_matmul_token() {
  // Starts at 1 because a token of 0 means no reuse.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void matmul(const MatmulArgs& p, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  if (matmul_fast_supported(p)) {
    matmul_fast(p, m0, m1, n0, n1);
  } else {
    matmul_ref(p, m0, m1, n0, n1);
  }
}

void matmul_ref(const MatmulArgs& p, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
  // A negative width would turn into a huge size_t in the resize below.
  if (n1 <= n0) return;
  thread_local std::vector<float> acc;
  acc.resize(size_t(n1 - n0));
  for (int64_t m = m0; m < m1; ++m) {
    dispatch_elem(p.a_elem, [&](auto at) {
      dispatch_elem(p.b_elem,
                    [&](auto bt) { matmul_row<decltype(at)::value, decltype(bt)::value>(p, m, n0, n1, acc.data()); });
    });
    // Strides count elements, so row 2 at stride 10 of a 2-byte type starts at byte 40; acc[0]
    // lands in column n0.
    void* yrow = static_cast<char*>(p.y) + m * p.y_row_stride * elem_size(p.y_elem);
    dispatch_elem(p.y_elem, [&](auto yt) {
      for (int64_t n = n0; n < n1; ++n) store<decltype(yt)::value>(yrow, n, acc[n - n0]);
    });
  }
}

}  // namespace zo::array::kernels
