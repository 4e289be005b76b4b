// where(cond, x, y).
#include "array/kernels/elementwise.h"
#include "array/primitives.h"

namespace zo::array {

// Chooses x or y per element by the condition. The values are moved as bit patterns of the
// element's width, so one loop per size serves all dtypes; x or y, but not the condition, may
// donate its buffer.
void Select::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& c = inputs[0];
  const Array& x = inputs[1];
  const Array& y = inputs[2];
  Array& out = outputs[0];
  kernels::set_output_maybe_donate(out, {&x, &y});
  kernels::dispatch_bytes(out.itemsize(), [&]<typename U>() {
    const bool* cp = c.data<bool>();
    const U* xp = x.data<U>();
    const U* yp = y.data<U>();
    U* o = out.data<U>();
    kernels::elementwise_loop<3>(
        {&c, &x, &y}, out, 3 * sizeof(U) + 1,
        [&](int64_t i, const std::array<int64_t, 3>& off) { o[i] = cp[off[0]] ? xp[off[1]] : yp[off[2]]; });
  });
}

}  // namespace zo::array
