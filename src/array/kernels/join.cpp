// Joining: concatenate and constant padding.
#include "array/kernels/utils.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {

namespace {

// Whether the parts already lie one after another in memory, in order, as the joined array
// would (tensors stored side by side in a mapped weights file, or neighbouring slices of one
// buffer): every axis before the joined one has extent 1, each part is dense, and each begins
// where the one before it ends. Parts of different buffers qualify only when every buffer is
// caller memory (a mapped file), never the allocator's separate blocks.
enum class Adjacent { No, OneBuffer, CallerMemory };

Adjacent parts_adjacent(const std::vector<Array>& inputs, int axis) {
  const Array& first = inputs[0];
  for (int i = 0; i < axis; ++i) {
    if (first.shape()[i] != 1) return Adjacent::No;
  }
  bool one_buffer = true, all_external = true;
  const char* next = nullptr;
  for (const Array& in : inputs) {
    const std::shared_ptr<Data>& data = in.buffer();
    if (!data || in.size() == 0 || !in.flags().row_contiguous || in.data_size() != in.size()) return Adjacent::No;
    if (next != nullptr && static_cast<const char*>(in.raw_data()) != next) return Adjacent::No;
    next = static_cast<const char*>(in.raw_data()) + in.nbytes();
    one_buffer = one_buffer && data == first.buffer();
    all_external = all_external && data->is_external();
  }
  return one_buffer ? Adjacent::OneBuffer : all_external ? Adjacent::CallerMemory : Adjacent::No;
}

}  // namespace

void Concatenate::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  const Adjacent adjacent = out.size() > 0 ? parts_adjacent(inputs, axis_) : Adjacent::No;
  if (adjacent != Adjacent::No) {
    // The joined array is a view over the parts: nothing is copied (a model's gate and up
    // projections read in place from its weights file stay in place once joined).
    Flags flags;
    int wide = 0;
    for (int32_t d : out.shape()) wide += d > 1 ? 1 : 0;
    flags.col_contiguous = wide <= 1;
    if (adjacent == Adjacent::OneBuffer) {
      out.copy_shared_buffer(inputs[0], row_major_strides(out.shape()), flags, out.size());
      return;
    }
    std::vector<std::shared_ptr<Data>> parts;
    for (const Array& in : inputs) parts.push_back(in.buffer());
    auto joined = std::make_shared<Data>(inputs[0].raw_data(), out.nbytes(), [parts = std::move(parts)] {});
    out.set_data(std::move(joined), static_cast<char*>(inputs[0].raw_data()), row_major_strides(out.shape()), flags,
                 out.size());
    return;
  }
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
