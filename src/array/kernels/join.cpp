// Joining: concatenate and constant padding.
#include "array/kernels/utils.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {

void Concatenate::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  int64_t at = 0;
  const int64_t item = static_cast<int64_t>(out.itemsize());
  for (const Array& in : inputs) {
    kernels::copy_strided(static_cast<const char*>(in.raw_data()), in.strides(),
                          static_cast<char*>(out.raw_data()) + at * out.strides()[axis_] * item, out.strides(),
                          in.shape(), out.itemsize());
    at += in.shape()[axis_];
  }
}

void Pad::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  const Array& value = inputs[1];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::dispatch_bytes(out.itemsize(), [&]<typename U>() {
    const U v = *value.data<U>();
    U* o = out.data<U>();
    parallel_for(static_cast<int64_t>(out.size()), sizeof(U), [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) o[i] = v;
    });
  });
  int64_t offset = 0;
  for (int i = 0; i < out.ndim(); ++i) offset += static_cast<int64_t>(low_[i]) * out.strides()[i];
  kernels::copy_strided(static_cast<const char*>(in.raw_data()), in.strides(),
                        static_cast<char*>(out.raw_data()) + offset * static_cast<int64_t>(out.itemsize()),
                        out.strides(), in.shape(), out.itemsize());
}

}  // namespace zo::array
