/*
 * Fills a new array with evenly spaced values in parallel.
 */
#include "array/kernels/utils.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {

void Arange::eval_cpu(const std::vector<Array>&, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  out.set_data_new();
  kernels::dispatch_real(out.dtype(), [&]<typename T>() {
    T* o = out.data<T>();
    const double start = start_, step = step_;
    parallel_for(static_cast<int64_t>(out.size()), sizeof(T), [&](int64_t b, int64_t e) {
      // Computed from the index, not a running sum, so thread splits cannot change the result:
      // start 2, step 0.5 gives 3.5 at i = 3.
      for (int64_t i = b; i < e; ++i) o[i] = kernels::convert<T>(start + static_cast<double>(i) * step);
    });
  });
}

}  // namespace zo::array
