// Softmax along one axis.
#include <cmath>
#include <limits>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/elementwise_fast.h"
#include "array/kernels/rows.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {

void Softmax::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::RowLayout rl = kernels::row_layout(in.shape(), in.strides(), {axis_});
  kernels::RowLayout ol = kernels::row_layout(out.shape(), out.strides(), {axis_});
  const int64_t is = in.strides()[axis_], os = out.strides()[axis_];
  const bool precise = precise_;
  // f32 and bf16 rows take the SIMD row loop, which hands rows with a NaN or an infinite
  // maximum back to the loop below. Strided rows are gathered into a contiguous one first, so
  // a row's result does not depend on the layout it comes in.
  const bool fast =
      (in.dtype() == Dtype::Float32 || in.dtype() == Dtype::Bfloat16) && kernels::elementwise_fast_available();
  const Dtype elem = fast ? detail::elem_of(in.dtype()) : Dtype::Float32;
  const int64_t n = rl.row_size;
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
    const T* x = in.data<T>();
    T* o = out.data<T>();
    parallel_for(rl.n_rows, rl.row_size * 2 * static_cast<int64_t>(sizeof(T)), [&](int64_t b, int64_t e) {
      for (int64_t row = b; row < e; ++row) {
        const T* xr = x + rl.row_offset(row);
        T* orow = o + ol.row_offset(row);
        if constexpr (sizeof(T) == 2 || sizeof(T) == 4) {  // compiled where f32 or bf16 can be
          if (fast) {
            thread_local std::vector<T> xbuf, ybuf;
            const T* xin = xr;
            T* yout = orow;
            if (is != 1) {
              xbuf.resize(size_t(n));
              for (int64_t i = 0; i < n; ++i) xbuf[size_t(i)] = xr[i * is];
              xin = xbuf.data();
            }
            if (os != 1) {
              ybuf.resize(size_t(n));
              yout = ybuf.data();
            }
            if (kernels::softmax_row_fast(elem, precise, xin, yout, n)) {
              if (os != 1) {
                for (int64_t i = 0; i < n; ++i) orow[i * os] = ybuf[size_t(i)];
              }
              continue;
            }
          }
        }
        C mx = -std::numeric_limits<C>::infinity();
        for (int64_t i = 0; i < rl.row_size; ++i) mx = std::max(mx, kernels::convert<C>(xr[i * is]));
        C sum = 0;
        for (int64_t i = 0; i < rl.row_size; ++i) {
          C ex = std::exp(kernels::convert<C>(xr[i * is]) - mx);
          // The non-precise form works in the input type: each exponential is rounded to it.
          if (!precise) ex = kernels::convert<C>(kernels::convert<T>(ex));
          sum += ex;
          orow[i * os] = kernels::convert<T>(ex);
        }
        if (precise) {
          for (int64_t i = 0; i < rl.row_size; ++i)
            orow[i * os] = kernels::convert<T>(std::exp(kernels::convert<C>(xr[i * is]) - mx) / sum);
        } else {
          for (int64_t i = 0; i < rl.row_size; ++i)
            orow[i * os] = kernels::convert<T>(kernels::convert<C>(orow[i * os]) / sum);
        }
      }
    });
  });
}

}  // namespace zo::array
