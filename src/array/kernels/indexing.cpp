// Gathers and scatters along an axis, and slice updates.
#include <algorithm>
#include <cstring>

#include "array/kernels/utils.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

// Index `j` (row-major position) of an integer index array, with negative values counting
// from the end and the result clamped into [0, n): never a read or write outside the axis.
struct IndexReader {
  const Array& idx;
  int64_t n;
  int64_t at_offset(int64_t off) const {
    int64_t v = 0;
    kernels::dispatch_real(idx.dtype(), [&]<typename I>() {
      if constexpr (std::is_integral_v<I>) v = static_cast<int64_t>(idx.data<I>()[off]);
    });
    if (v < 0) v += n;
    return std::clamp<int64_t>(v, 0, n - 1);
  }
};

// Gives `out` a copy of `src` (or `src`'s own buffer when it may be overwritten).
void init_from(Array& out, const Array& src) {
  if (!kernels::set_output_maybe_donate(out, {&src}))
    kernels::copy_strided(static_cast<const char*>(src.raw_data()), src.strides(), static_cast<char*>(out.raw_data()),
                          out.strides(), src.shape(), src.itemsize());
}

}  // namespace

void Take::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& idx = inputs[1];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  Shape pre_shape(a.shape().begin(), a.shape().begin() + axis_);
  Strides pre_strides(a.strides().begin(), a.strides().begin() + axis_);
  Shape post_shape(a.shape().begin() + axis_ + 1, a.shape().end());
  Strides post_strides(a.strides().begin() + axis_ + 1, a.strides().end());
  int64_t post = 1;
  for (int32_t d : post_shape) post *= d;
  const int64_t ni = static_cast<int64_t>(idx.size());
  const int64_t axis_stride = a.strides()[axis_];
  IndexReader reader{idx, a.shape()[axis_]};
  const size_t item = a.itemsize();
  Strides post_dst = row_major_strides(post_shape);
  parallel_for(static_cast<int64_t>(out.size()) / post, post * static_cast<int64_t>(item), [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      int64_t p = row / ni, j = row % ni;
      int64_t i = reader.at_offset(kernels::offset_of(j, idx.shape(), idx.strides()));
      const char* src = static_cast<const char*>(a.raw_data()) +
                        (kernels::offset_of(p, pre_shape, pre_strides) + i * axis_stride) * static_cast<int64_t>(item);
      char* dst = static_cast<char*>(out.raw_data()) + row * post * static_cast<int64_t>(item);
      // Rows are already split over threads: copy each one on this thread.
      kernels::dispatch_bytes(item, [&]<typename U>() {
        const U* s = reinterpret_cast<const U*>(src);
        U* o = reinterpret_cast<U*>(dst);
        std::array<const int64_t*, 2> st = {post_strides.data(), post_dst.data()};
        kernels::strided_for<2>(post_shape, st, 0, post,
                                [&](const std::array<int64_t, 2>& off) { o[off[1]] = s[off[0]]; });
      });
    }
  });
}

void TakeAlongAxis::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& idx = inputs[1];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  Strides a_strides = a.strides();
  const int64_t axis_stride = a_strides[axis_];
  a_strides[axis_] = 0;
  Strides out_strides = row_major_strides(out.shape());
  IndexReader reader{idx, a.shape()[axis_]};
  kernels::dispatch_bytes(a.itemsize(), [&]<typename U>() {
    const U* s = a.data<U>();
    U* o = out.data<U>();
    std::array<const int64_t*, 3> st = {a_strides.data(), idx.strides().data(), out_strides.data()};
    parallel_for(static_cast<int64_t>(out.size()), 2 * sizeof(U) + 4, [&](int64_t b, int64_t e) {
      kernels::strided_for<3>(out.shape(), st, b, e, [&](const std::array<int64_t, 3>& off) {
        o[off[2]] = s[off[0] + reader.at_offset(off[1]) * axis_stride];
      });
    });
  });
}

void PutAlongAxis::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& idx = inputs[1];
  const Array& values = inputs[2];
  Array& out = outputs[0];
  init_from(out, a);
  if (idx.size() == 0) return;
  Strides o_strides = out.strides();
  const int64_t axis_stride = o_strides[axis_];
  o_strides[axis_] = 0;
  IndexReader reader{idx, a.shape()[axis_]};
  // An index shared by a whole innermost row (broadcast along the last axis, another axis
  // indexed) with contiguous values and output rows: each row is copied whole, rows in the
  // same order as the element loop, so repeated indices still resolve the same way.
  const int nd = static_cast<int>(idx.ndim());
  if (nd >= 2 && axis_ != nd - 1 && idx.strides()[nd - 1] == 0 && values.strides()[nd - 1] == 1 &&
      o_strides[nd - 1] == 1) {
    const Shape outer(idx.shape().begin(), idx.shape().end() - 1);
    const int64_t rows = static_cast<int64_t>(idx.size()) / idx.shape()[nd - 1];
    const size_t row_bytes = static_cast<size_t>(idx.shape()[nd - 1]) * a.itemsize();
    const int64_t item = static_cast<int64_t>(a.itemsize());
    const char* v = static_cast<const char*>(values.raw_data());
    char* o = static_cast<char*>(out.raw_data());
    std::array<const int64_t*, 3> st = {values.strides().data(), idx.strides().data(), o_strides.data()};
    // Scattered rows (a batched decode step's new keys, one per row and head of a large cache)
    // mostly land on lines that are not cached: ask for all of them before copying, so that
    // their misses overlap instead of stalling the copies one row after another.
    if (rows > 1) {
      kernels::strided_for<3>(outer, st, 0, rows, [&](const std::array<int64_t, 3>& off) {
        const char* dst = o + (off[2] + reader.at_offset(off[1]) * axis_stride) * item;
        for (size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(dst + b, 1);
        __builtin_prefetch(dst + row_bytes - 1, 1);
      });
    }
    kernels::strided_for<3>(outer, st, 0, rows, [&](const std::array<int64_t, 3>& off) {
      std::memcpy(o + (off[2] + reader.at_offset(off[1]) * axis_stride) * item, v + off[0] * item, row_bytes);
    });
    return;
  }
  kernels::dispatch_bytes(a.itemsize(), [&]<typename U>() {
    const U* v = values.data<U>();
    U* o = out.data<U>();
    std::array<const int64_t*, 3> st = {values.strides().data(), idx.strides().data(), o_strides.data()};
    // Sequential so that repeated indices resolve the same way every time (the last one wins).
    kernels::strided_for<3>(
        idx.shape(), st, 0, static_cast<int64_t>(idx.size()),
        [&](const std::array<int64_t, 3>& off) { o[off[2] + reader.at_offset(off[1]) * axis_stride] = v[off[0]]; });
  });
}

namespace {

void write_update(Array& out, const Array& update, const Shape& start, const Shape& step) {
  if (update.size() == 0) return;
  int64_t offset = 0;
  Strides dst(out.ndim());
  for (int i = 0; i < out.ndim(); ++i) {
    offset += static_cast<int64_t>(start[i]) * out.strides()[i];
    dst[i] = out.strides()[i] * step[i];
  }
  kernels::copy_strided(static_cast<const char*>(update.raw_data()), update.strides(),
                        static_cast<char*>(out.raw_data()) + offset * static_cast<int64_t>(out.itemsize()), dst,
                        update.shape(), out.itemsize());
}

}  // namespace

void SliceUpdate::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  init_from(out, inputs[0]);
  write_update(out, inputs[1], start_, step_);
}

void DynamicSliceUpdate::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& update = inputs[1];
  const Array& start_arr = inputs[2];
  Array& out = outputs[0];
  init_from(out, a);
  Shape start(a.ndim(), 0), step(a.ndim(), 1);
  for (size_t k = 0; k < axes_.size(); ++k) {
    int ax = axes_[k];
    int64_t dim = a.shape()[ax];
    int64_t off = kernels::offset_of(static_cast<int64_t>(k), start_arr.shape(), start_arr.strides());
    int64_t v = 0;
    kernels::dispatch_real(start_arr.dtype(), [&]<typename I>() {
      if constexpr (std::is_integral_v<I>) v = static_cast<int64_t>(start_arr.data<I>()[off]);
    });
    if (v < 0) v += dim;
    start[ax] = static_cast<int32_t>(std::clamp<int64_t>(v, 0, dim - update.shape()[ax]));
  }
  write_update(out, update, start, step);
}

}  // namespace zo::array
