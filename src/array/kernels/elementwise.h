// The layout classification shared by the element-wise kernels (unary, binary, select):
// all operands dense row-major -> one flat loop; otherwise a strided loop over the collapsed
// axes. Work is split into element blocks (each element is computed independently, so the
// split never changes a result).
#pragma once

#include <array>

#include "array/kernels/utils.h"
#include "array/thread_pool.h"

namespace zo::array::kernels {

// Calls f(i_out, offs) for every element, where offs[k] is the element offset of input k.
template <size_t N, typename F>
void elementwise_loop(const std::array<const Array*, N>& ins, const Array& out, size_t bytes_per_elem, F&& f) {
  const int64_t n = static_cast<int64_t>(out.size());
  if (n == 0) return;
  bool dense = true;
  for (const Array* a : ins) dense = dense && is_dense_row(*a);
  if (dense) {
    parallel_for(n, bytes_per_elem, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        std::array<int64_t, N> o;
        o.fill(i);
        f(i, o);
      }
    });
    return;
  }
  Shape shape = out.shape();
  std::vector<Strides> strides;
  strides.reserve(N + 1);
  for (const Array* a : ins) strides.push_back(a->strides());
  strides.push_back(row_major_strides(out.shape()));
  collapse_axes(shape, strides);
  std::array<const int64_t*, N + 1> st;
  for (size_t k = 0; k <= N; ++k) st[k] = strides[k].data();
  parallel_for(n, bytes_per_elem, [&](int64_t b, int64_t e) {
    strided_for<N + 1>(shape, st, b, e, [&](const std::array<int64_t, N + 1>& off) {
      std::array<int64_t, N> o;
      for (size_t k = 0; k < N; ++k) o[k] = off[k];
      f(off[N], o);
    });
  });
}

}  // namespace zo::array::kernels
