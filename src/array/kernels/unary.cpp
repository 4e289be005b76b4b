// Element-wise functions of one input.
#include <cmath>

#include "array/elem_bridge.h"
#include "array/kernels/elementwise.h"
#include "array/kernels/elementwise_fast.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using kernels::compute_t;
using kernels::convert;

template <typename T, UnaryOp op>
compute_t<T> apply(compute_t<T> x) {
  using C = compute_t<T>;
  if constexpr (std::is_floating_point_v<C>) {
    switch (op) {
      case UnaryOp::Abs: return std::abs(x);
      case UnaryOp::Negative: return -x;
      case UnaryOp::Sqrt: return std::sqrt(x);
      case UnaryOp::Rsqrt: return C(1) / std::sqrt(x);
      case UnaryOp::Floor: return std::floor(x);
      case UnaryOp::Exp: return std::exp(x);
      case UnaryOp::Log: return std::log(x);
      case UnaryOp::Log1p: return std::log1p(x);
      case UnaryOp::Tanh: return std::tanh(x);
      case UnaryOp::Sigmoid: return C(1) / (C(1) + std::exp(-x));
      case UnaryOp::Erf: return std::erf(x);
      case UnaryOp::Sin: return std::sin(x);
      case UnaryOp::Cos: return std::cos(x);
      case UnaryOp::LogicalNot: return x == C(0);
    }
  } else if constexpr (std::is_same_v<C, bool>) {
    if (op == UnaryOp::LogicalNot) return !x;
    return x;  // abs, floor
  } else {
    using U = std::make_unsigned_t<C>;
    switch (op) {
      case UnaryOp::Abs:
        if constexpr (std::is_signed_v<C>) return x < 0 ? static_cast<C>(U(0) - static_cast<U>(x)) : x;
        return x;
      case UnaryOp::Negative: return static_cast<C>(U(0) - static_cast<U>(x));  // wraps
      case UnaryOp::LogicalNot: return x == 0;
      default: return x;  // floor of an integer; float functions never reach integers
    }
  }
  return x;
}

// Calls run.template operator()<op>() for `op` on elements of type T (LogicalNot excluded).
template <typename T, typename Run>
void with_op(UnaryOp op, Run&& run) {
  if constexpr (!std::is_floating_point_v<compute_t<T>>) {
    // Integers and bool: only Abs and Negative change a value (the float functions leave it
    // as it is), so the other ops share one copy loop instead of a loop each.
    switch (op) {
      case UnaryOp::Abs: return run.template operator()<UnaryOp::Abs>();
      case UnaryOp::Negative: return run.template operator()<UnaryOp::Negative>();
      default: return run.template operator()<UnaryOp::Floor>();
    }
  } else {
    switch (op) {
      case UnaryOp::LogicalNot:
        break;  // handled by the callers
                // clang-format off
#define ZO_UNARY_CASE(name) \
  case UnaryOp::name: return run.template operator()<UnaryOp::name>();
      ZO_UNARY_CASE(Abs) ZO_UNARY_CASE(Negative) ZO_UNARY_CASE(Sqrt) ZO_UNARY_CASE(Rsqrt)
      ZO_UNARY_CASE(Floor) ZO_UNARY_CASE(Exp) ZO_UNARY_CASE(Log) ZO_UNARY_CASE(Log1p)
      ZO_UNARY_CASE(Tanh) ZO_UNARY_CASE(Sigmoid) ZO_UNARY_CASE(Erf) ZO_UNARY_CASE(Sin)
      ZO_UNARY_CASE(Cos)
#undef ZO_UNARY_CASE
                // clang-format on
    }
  }
}

}  // namespace

const char* Unary::name() const {
  static const char* kNames[] = {"Abs",   "Negative", "Sqrt",    "Rsqrt", "Floor", "Exp", "Log",
                                 "Log1p", "Tanh",     "Sigmoid", "Erf",   "Sin",   "Cos", "LogicalNot"};
  return kNames[static_cast<int>(op_)];
}

void Unary::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  kernels::set_output_maybe_donate(out, {&in});
  int64_t row_stride = 0;
  if (op_ == UnaryOp::Sigmoid && (in.dtype() == Dtype::Float32 || in.dtype() == Dtype::Bfloat16) &&
      kernels::elementwise_fast_available() && kernels::is_dense_row(out) && kernels::is_strided_rows(in, row_stride)) {
    const Dtype e = detail::elem_of(in.dtype());
    const int64_t item = int64_t(in.itemsize());
    const auto* x = static_cast<const char*>(in.raw_data());
    auto* y = static_cast<char*>(out.raw_data());
    // Cost per element for the pool's split: the exp and the division take about as long as
    // streaming 16 elements, so the few rows of a batched decode step (tens of thousands of
    // values) go to every thread and one decode row of a few thousand values to a few.
    const int64_t cost = 16 * item;
    if (kernels::is_dense_row(in)) {
      parallel_for(int64_t(in.size()), cost, [&](int64_t i0, int64_t i1) {
        kernels::sigmoid_dense_fast(e, x + i0 * item, y + i0 * item, i1 - i0);
      });
      return;
    }
    // Rows of a slice (the gate half of a packed gate/up product): the same loop row by row,
    // so a row's values do not depend on how many rows come with it.
    const int64_t cols = in.shape(-1), rows = int64_t(in.size()) / cols;
    parallel_for(rows, cost * cols, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        kernels::sigmoid_dense_fast(e, x + r * row_stride * item, y + r * cols * item, cols);
    });
    return;
  }
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    const T* x = in.data<T>();
    if (op_ == UnaryOp::LogicalNot) {
      bool* o = out.data<bool>();
      kernels::elementwise_loop<1>({&in}, out, sizeof(T) + 1, [&](int64_t i, const std::array<int64_t, 1>& off) {
        o[i] = !convert<bool>(x[off[0]]);
      });
      return;
    }
    T* o = out.data<T>();
    with_op<T>(op_, [&]<UnaryOp op>() {
      kernels::elementwise_loop<1>({&in}, out, 2 * sizeof(T), [&](int64_t i, const std::array<int64_t, 1>& off) {
        o[i] = convert<T>(apply<T, op>(convert<compute_t<T>>(x[off[0]])));
      });
    });
  });
}

void Unary::eval_dense(Dtype t, const void* xp, void* yp, int64_t n, bool vector_ok) const {
  if (op_ == UnaryOp::Sigmoid && vector_ok && (t == Dtype::Float32 || t == Dtype::Bfloat16) &&
      kernels::elementwise_fast_available()) {
    kernels::sigmoid_dense_fast(detail::elem_of(t), xp, yp, n);
    return;
  }
  kernels::dispatch_real(t, [&]<typename T>() {
    const T* x = static_cast<const T*>(xp);
    if (op_ == UnaryOp::LogicalNot) {
      bool* o = static_cast<bool*>(yp);
      for (int64_t i = 0; i < n; ++i) o[i] = !convert<bool>(x[i]);
      return;
    }
    T* o = static_cast<T*>(yp);
    with_op<T>(op_, [&]<UnaryOp op>() {
      for (int64_t i = 0; i < n; ++i) o[i] = convert<T>(apply<T, op>(convert<compute_t<T>>(x[i])));
    });
  });
}

}  // namespace zo::array
