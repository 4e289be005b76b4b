// Cumulative sums along one axis.
#include "array/kernels/rows.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {

void Scan::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::RowLayout rl = kernels::row_layout(in.shape(), in.strides(), {axis_});
  kernels::RowLayout ol = kernels::row_layout(out.shape(), out.strides(), {axis_});
  // Strides count elements, and input and output each use their own, since their memory layouts
  // may differ.
  const int64_t is = in.strides()[axis_], os = out.strides()[axis_];
  const bool reverse = reverse_, inclusive = inclusive_;
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    using C = kernels::compute_t<T>;
    const T* x = in.data<T>();
    T* o = out.data<T>();
    parallel_for(rl.n_rows, rl.row_size * 2 * static_cast<int64_t>(sizeof(T)), [&](int64_t b, int64_t e) {
      for (int64_t row = b; row < e; ++row) {
        const T* xr = x + rl.row_offset(row);
        T* orow = o + ol.row_offset(row);
        // The running sum stays in C and is converted to T only when stored, so a stored element's
        // rounding never feeds back into later sums.
        C acc = C(0);
        for (int64_t k = 0; k < rl.row_size; ++k) {
          int64_t i = reverse ? rl.row_size - 1 - k : k;
          C v = kernels::convert<C>(xr[i * is]);
          // Adding before the store includes the current element, adding after it leaves it out:
          // 1, 2, 3 gives 1, 3, 6 inclusive, 0, 1, 3 exclusive and 5, 3, 0 exclusive in reverse.
          if (inclusive) acc = kernels::wrap_add(acc, v);
          orow[i * os] = kernels::convert<T>(acc);
          if (!inclusive) acc = kernels::wrap_add(acc, v);
        }
      }
    });
  });
}

}  // namespace zo::array
