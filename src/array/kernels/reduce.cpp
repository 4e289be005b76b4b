// Reductions (sum, prod, max, min) and arg-reductions.
#include <cmath>

#include "array/kernels/rows.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using kernels::compute_t;
using kernels::convert;
using kernels::wrap_add;

template <typename C>
C wrap_mul(C a, C b) {
  if constexpr (std::is_integral_v<C> && !std::is_same_v<C, bool>) {
    using U = std::make_unsigned_t<C>;
    return static_cast<C>(static_cast<U>(a) * static_cast<U>(b));
  } else if constexpr (std::is_same_v<C, bool>) {
    return a && b;
  } else {
    return a * b;
  }
}

template <typename C>
bool is_nan(C v) {
  if constexpr (std::is_floating_point_v<C>) return std::isnan(v);
  return false;
}

template <typename T, ReduceOp op>
void reduce(const Array& in, Array& out, const std::vector<int>& axes) {
  using C = compute_t<T>;
  kernels::RowLayout rl = kernels::row_layout(in.shape(), in.strides(), axes);
  const T* x = in.data<T>();
  T* o = out.data<T>();
  std::array<const int64_t*, 1> st = {rl.inner_strides.data()};
  parallel_for(rl.n_rows, rl.row_size * static_cast<int64_t>(sizeof(T)), [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      const T* base = x + rl.row_offset(row);
      C acc;
      if constexpr (op == ReduceOp::Sum) acc = C(0);
      if constexpr (op == ReduceOp::Prod) acc = C(1);
      if constexpr (op == ReduceOp::Max || op == ReduceOp::Min) acc = convert<C>(base[0]);
      kernels::strided_for<1>(rl.inner_shape, st, 0, rl.row_size, [&](const std::array<int64_t, 1>& off) {
        C v = convert<C>(base[off[0]]);
        if constexpr (op == ReduceOp::Sum) acc = wrap_add(acc, v);
        if constexpr (op == ReduceOp::Prod) acc = wrap_mul(acc, v);
        if constexpr (op == ReduceOp::Max) acc = (is_nan(acc) || v < acc) ? acc : v;
        if constexpr (op == ReduceOp::Min) acc = (is_nan(acc) || v > acc) ? acc : v;
        if constexpr (op == ReduceOp::Max || op == ReduceOp::Min) {
          if (is_nan(v)) acc = v;
        }
      });
      o[row] = convert<T>(acc);
    }
  });
}

}  // namespace

const char* Reduce::name() const {
  static const char* kNames[] = {"Sum", "Max", "Min", "Prod"};
  return kNames[static_cast<int>(op_)];
}

void Reduce::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    switch (op_) {
      case ReduceOp::Sum: return reduce<T, ReduceOp::Sum>(in, out, axes_);
      case ReduceOp::Prod: return reduce<T, ReduceOp::Prod>(in, out, axes_);
      case ReduceOp::Max: return reduce<T, ReduceOp::Max>(in, out, axes_);
      case ReduceOp::Min: return reduce<T, ReduceOp::Min>(in, out, axes_);
    }
  });
}

void ArgReduce::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::RowLayout rl = kernels::row_layout(in.shape(), in.strides(), {axis_});
  const int64_t stride = in.strides()[axis_];
  const bool is_max = is_max_;
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    using C = compute_t<T>;
    const T* x = in.data<T>();
    uint32_t* o = out.data<uint32_t>();
    parallel_for(rl.n_rows, rl.row_size * static_cast<int64_t>(sizeof(T)), [&](int64_t b, int64_t e) {
      for (int64_t row = b; row < e; ++row) {
        const T* base = x + rl.row_offset(row);
        C best = convert<C>(base[0]);
        uint32_t best_i = 0;
        // The first extreme wins; a NaN counts as the extreme (the first NaN is returned).
        for (int64_t i = 1; i < rl.row_size && !is_nan(best); ++i) {
          C v = convert<C>(base[i * stride]);
          if (is_nan(v) || (is_max ? v > best : v < best)) {
            best = v;
            best_i = static_cast<uint32_t>(i);
          }
        }
        o[row] = best_i;
      }
    });
  });
}

}  // namespace zo::array
