// Element-wise functions of two inputs (already broadcast to the output shape and cast to one
// dtype by the op).
#include <cmath>
#include <optional>
#include <type_traits>

#include "array/elem_bridge.h"
#include "array/kernels/elementwise.h"
#include "array/kernels/elementwise_fast.h"
#include "array/primitives.h"
#include "array/thread_pool.h"
#include "base/check.h"

namespace zo::array {
namespace {

using kernels::compute_t;
using kernels::convert;

template <typename C>
C int_power(C base, C exp) {
  if constexpr (std::is_signed_v<C>) {
    if (exp < 0) return base == 1 ? 1 : (base == -1 ? ((exp & 1) ? -1 : 1) : 0);
  }
  using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
  U result = 1, b = static_cast<U>(base);
  auto e = static_cast<U>(exp);
  while (e) {
    if (e & 1) result = static_cast<U>(result * b);
    b = static_cast<U>(b * b);
    e >>= 1;
  }
  return static_cast<C>(result);
}

// Arithmetic result of op on compute-type values (comparisons handled separately).
template <BinaryOp op, typename C>
C arith(C a, C b) {
  if constexpr (std::is_floating_point_v<C>) {
    if constexpr (op == BinaryOp::Add) return a + b;
    if constexpr (op == BinaryOp::Subtract) return a - b;
    if constexpr (op == BinaryOp::Multiply) return a * b;
    if constexpr (op == BinaryOp::Divide) return a / b;
    if constexpr (op == BinaryOp::Power) return std::pow(a, b);
    // NaN propagates through maximum and minimum.
    if constexpr (op == BinaryOp::Maximum) return std::isnan(a) ? a : (std::isnan(b) ? b : (a > b ? a : b));
    if constexpr (op == BinaryOp::Minimum) return std::isnan(a) ? a : (std::isnan(b) ? b : (a < b ? a : b));
  } else if constexpr (std::is_same_v<C, bool>) {
    if constexpr (op == BinaryOp::Add || op == BinaryOp::Maximum) return a || b;
    if constexpr (op == BinaryOp::Multiply || op == BinaryOp::Minimum) return a && b;
    if constexpr (op == BinaryOp::Subtract) return a != b;
    if constexpr (op == BinaryOp::Divide) return a;
    if constexpr (op == BinaryOp::Power) return a || !b;
  } else {
    // Wrap-around arithmetic without signed overflow: types narrower than int are widened to
    // unsigned int, since their unsigned type would promote to (signed) int again.
    using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
    if constexpr (op == BinaryOp::Add) return static_cast<C>(static_cast<U>(a) + static_cast<U>(b));
    if constexpr (op == BinaryOp::Subtract) return static_cast<C>(static_cast<U>(a) - static_cast<U>(b));
    if constexpr (op == BinaryOp::Multiply) return static_cast<C>(static_cast<U>(a) * static_cast<U>(b));
    if constexpr (op == BinaryOp::Divide)
      return b == 0 ? C(0)
                    : (std::is_signed_v<C> && b == C(-1) ? static_cast<C>(U(0) - static_cast<U>(a))
                                                         : static_cast<C>(a / b));
    if constexpr (op == BinaryOp::Power) return int_power(a, b);
    if constexpr (op == BinaryOp::Maximum) return a > b ? a : b;
    if constexpr (op == BinaryOp::Minimum) return a < b ? a : b;
  }
  return a;
}

template <BinaryOp op, typename C>
bool compare(C a, C b) {
  if constexpr (op == BinaryOp::Equal) return a == b;
  if constexpr (op == BinaryOp::NotEqual) return a != b;
  if constexpr (op == BinaryOp::Less) return a < b;
  if constexpr (op == BinaryOp::LessEqual) return a <= b;
  if constexpr (op == BinaryOp::Greater) return a > b;
  if constexpr (op == BinaryOp::GreaterEqual) return a >= b;
  if constexpr (op == BinaryOp::LogicalAnd) return a != C(0) && b != C(0);
  if constexpr (op == BinaryOp::LogicalOr) return a != C(0) || b != C(0);
  return false;
}

constexpr bool is_bool_result(BinaryOp op) { return op >= BinaryOp::Equal; }

template <typename T, BinaryOp op>
void run(const Array& a, const Array& b, Array& out) {
  using C = compute_t<T>;
  const T* x = a.data<T>();
  const T* y = b.data<T>();
  if constexpr (is_bool_result(op)) {
    bool* o = out.data<bool>();
    kernels::elementwise_loop<2>({&a, &b}, out, 2 * sizeof(T) + 1, [&](int64_t i, const std::array<int64_t, 2>& off) {
      o[i] = compare<op, C>(convert<C>(x[off[0]]), convert<C>(y[off[1]]));
    });
  } else {
    T* o = out.data<T>();
    kernels::elementwise_loop<2>({&a, &b}, out, 3 * sizeof(T), [&](int64_t i, const std::array<int64_t, 2>& off) {
      o[i] = convert<T>(arith<op, C>(convert<C>(x[off[0]]), convert<C>(y[off[1]])));
    });
  }
}

// Calls run.template operator()<U, op>() for `op` on elements of type T, where U is T or, for
// the ops where signed integers wrap around like the unsigned type of their width (sums,
// differences, products, the (in)equality and logical tests give the same bits either way),
// that unsigned type (fewer copies of the loops to compile).
template <typename T, typename Run>
void with_op(BinaryOp op, Run&& run) {
  using W = typename std::conditional_t<std::is_integral_v<T> && std::is_signed_v<T>, std::make_unsigned<T>,
                                        std::type_identity<T>>::type;
  switch (op) {
    // clang-format off
#define ZO_BINARY_CASE(type, name) \
  case BinaryOp::name: return run.template operator()<type, BinaryOp::name>();
    ZO_BINARY_CASE(W, Add) ZO_BINARY_CASE(W, Subtract) ZO_BINARY_CASE(W, Multiply) ZO_BINARY_CASE(T, Divide)
    ZO_BINARY_CASE(T, Power) ZO_BINARY_CASE(T, Maximum) ZO_BINARY_CASE(T, Minimum) ZO_BINARY_CASE(W, Equal)
    ZO_BINARY_CASE(W, NotEqual) ZO_BINARY_CASE(T, Less) ZO_BINARY_CASE(T, LessEqual) ZO_BINARY_CASE(T, Greater)
    ZO_BINARY_CASE(T, GreaterEqual) ZO_BINARY_CASE(W, LogicalAnd) ZO_BINARY_CASE(W, LogicalOr)
#undef ZO_BINARY_CASE
    // clang-format on
  }
}

std::optional<kernels::FastBinary> fast_op(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return kernels::FastBinary::add;
    case BinaryOp::Subtract: return kernels::FastBinary::subtract;
    case BinaryOp::Multiply: return kernels::FastBinary::multiply;
    case BinaryOp::Divide: return kernels::FastBinary::divide;
    default: return std::nullopt;
  }
}

// Runs run(a_ptr, b_ptr, out_ptr, n) over contiguous runs of same-shape a, b and out on the
// pool: the whole arrays when a and b are dense, else row by row when they are rows of a slice
// (the halves of a packed gate/up product) and out is dense. False for any other layout.
template <class Run>
bool over_dense_runs(const Array& a, const Array& b, Array& out, const Run& run) {
  if (a.size() != out.size() || b.size() != out.size()) return false;
  const int64_t ia = int64_t(a.itemsize()), ib = int64_t(b.itemsize()), io = int64_t(out.itemsize());
  const auto* pa = static_cast<const char*>(a.raw_data());
  const auto* pb = static_cast<const char*>(b.raw_data());
  auto* po = static_cast<char*>(out.raw_data());
  if (kernels::is_dense_row(a) && kernels::is_dense_row(b)) {
    parallel_for(int64_t(out.size()), ia + ib + io,
                 [&](int64_t i0, int64_t i1) { run(pa + i0 * ia, pb + i0 * ib, po + i0 * io, i1 - i0); });
    return true;
  }
  int64_t sa = 0, sb = 0;
  if (!kernels::is_dense_row(out) || !kernels::is_strided_rows(a, sa) || !kernels::is_strided_rows(b, sb)) return false;
  const int64_t cols = out.shape(-1), rows = int64_t(out.size()) / cols;
  parallel_for(rows, (ia + ib + io) * cols, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) run(pa + r * sa * ia, pb + r * sb * ib, po + r * cols * io, cols);
  });
  return true;
}

// Same-shape dense float arithmetic through the SIMD loops (same results as the loops above).
bool run_dense_fast(BinaryOp op, const Array& a, const Array& b, Array& out) {
  const std::optional<kernels::FastBinary> fast = fast_op(op);
  if (!fast) return false;
  const kernels::FastBinary f = *fast;
  const Dtype t = a.dtype();
  if (!kernels::elementwise_fast_available()) return false;
  if ((t != Dtype::Float32 && t != Dtype::Bfloat16) || b.dtype() != t || out.dtype() != t) return false;
  const Dtype e = detail::elem_of(t);
  return over_dense_runs(a, b, out, [&](const char* pa, const char* pb, char* po, int64_t n) {
    kernels::binary_dense_fast(f, e, pa, pb, po, n);
  });
}

// Float arithmetic on operands and a result that are not all of one type (float32 and
// bfloat16 mixed): each operand widened to float as it is read, the float result rounded to
// the output type as it is written. The SIMD loop for dense rows (or rows of a slice), else the
// generic loop; the bits of casting the operands to float32 first and the result afterwards.
template <typename TA, typename TB, typename TO>
void run_mixed_loop(BinaryOp op, const Array& a, const Array& b, Array& out) {
  const TA* x = a.data<TA>();
  const TB* y = b.data<TB>();
  TO* o = out.data<TO>();
  auto loop = [&]<BinaryOp k>() {
    kernels::elementwise_loop<2>(
        {&a, &b}, out, sizeof(TA) + sizeof(TB) + sizeof(TO), [&](int64_t i, const std::array<int64_t, 2>& off) {
          o[i] = convert<TO>(arith<k, float>(convert<float>(x[off[0]]), convert<float>(y[off[1]])));
        });
  };
  switch (op) {
    case BinaryOp::Add: return loop.template operator()<BinaryOp::Add>();
    case BinaryOp::Subtract: return loop.template operator()<BinaryOp::Subtract>();
    case BinaryOp::Multiply: return loop.template operator()<BinaryOp::Multiply>();
    default: return loop.template operator()<BinaryOp::Divide>();
  }
}

// Calls f.template operator()<T>() with T the element type of the float32 or bfloat16 dtype t.
template <typename F>
void with_float_type(Dtype t, F&& f) {
  if (t == Dtype::Float32) return f.template operator()<float>();
  return f.template operator()<bfloat16_t>();
}

bool run_mixed_fast(kernels::FastBinary f, const Array& a, const Array& b, Array& out) {
  if (!kernels::elementwise_fast_available()) return false;
  const Dtype ea = detail::elem_of(a.dtype()), eb = detail::elem_of(b.dtype()), ey = detail::elem_of(out.dtype());
  return over_dense_runs(a, b, out, [&](const char* pa, const char* pb, char* po, int64_t n) {
    kernels::binary_mixed_fast(f, ea, pa, eb, pb, ey, po, n);
  });
}

void run_mixed(BinaryOp op, const Array& a, const Array& b, Array& out) {
  auto float_type = [](Dtype t) { return t == Dtype::Float32 || t == Dtype::Bfloat16; };
  ZO_CHECK_MSG(float_type(a.dtype()) && float_type(b.dtype()) && float_type(out.dtype()),
               "mixed-type arithmetic takes float32 and bfloat16 only");
  if (run_mixed_fast(*fast_op(op), a, b, out)) return;
  with_float_type(a.dtype(), [&]<typename TA>() {
    with_float_type(b.dtype(), [&]<typename TB>() {
      with_float_type(out.dtype(), [&]<typename TO>() { run_mixed_loop<TA, TB, TO>(op, a, b, out); });
    });
  });
}

}  // namespace

const char* Binary::name() const {
  static const char* kNames[] = {"Add",       "Subtract", "Multiply",     "Divide",     "Power",
                                 "Maximum",   "Minimum",  "Equal",        "NotEqual",   "Less",
                                 "LessEqual", "Greater",  "GreaterEqual", "LogicalAnd", "LogicalOr"};
  return kNames[static_cast<int>(op_)];
}

void Binary::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& b = inputs[1];
  Array& out = outputs[0];
  // Donate an input buffer that nobody else uses (element i is read before it is written).
  kernels::set_output_maybe_donate(out, {&a, &b});
  if (mixes_float_types(op_) && (a.dtype() != out.dtype() || b.dtype() != out.dtype())) {
    run_mixed(op_, a, b, out);
    return;
  }
  if (run_dense_fast(op_, a, b, out)) return;
  kernels::dispatch_real(
      a.dtype(), [&]<typename T>() { with_op<T>(op_, [&]<typename U, BinaryOp op>() { run<U, op>(a, b, out); }); });
}

void Binary::eval_dense(Dtype t, const void* a, const void* b, void* y, int64_t n) const {
  if (const auto f = fast_op(op_);
      f && kernels::elementwise_fast_available() && (t == Dtype::Float32 || t == Dtype::Bfloat16)) {
    kernels::binary_dense_fast(*f, detail::elem_of(t), a, b, y, n);
    return;
  }
  kernels::dispatch_real(t, [&]<typename T>() {
    with_op<T>(op_, [&]<typename U, BinaryOp op>() {
      using C = compute_t<U>;
      const U* x = static_cast<const U*>(a);
      const U* z = static_cast<const U*>(b);
      if constexpr (is_bool_result(op)) {
        bool* o = static_cast<bool*>(y);
        for (int64_t i = 0; i < n; ++i) o[i] = compare<op, C>(convert<C>(x[i]), convert<C>(z[i]));
      } else {
        U* o = static_cast<U*>(y);
        for (int64_t i = 0; i < n; ++i) o[i] = convert<U>(arith<op, C>(convert<C>(x[i]), convert<C>(z[i])));
      }
    });
  });
}

}  // namespace zo::array
