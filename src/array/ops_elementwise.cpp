// Element-wise ops: unary functions, binary arithmetic and comparisons, where, clip, outer.
#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitives.h"
#include "array/trace.h"

namespace zo::array {
namespace {

using detail::fail;

Array unary(const Array& a, UnaryOp op, Dtype compute, const char* name) {
  detail::check_real(a, name);
  Array x = astype(a, compute);
  Dtype out = op == UnaryOp::LogicalNot ? Dtype::Bool : compute;
  return Array(x.shape(), out, std::make_shared<Unary>(op), {x});
}

// Float functions compute integers and Bool in float32.
Array float_unary(const Array& a, UnaryOp op, const char* name) {
  return unary(a, op, at_least_float(a.dtype()), name);
}

// A float32 operand of float arithmetic that is a pending cast from bfloat16 (one this op made
// or one it was given) is read through: the Binary kernel widens the bfloat16 elements as it
// reads them, which is exact, and the cast's own pass is left out (it still runs if anything
// else needs its result). Not while a trace records: a compiled closure runs such chains as
// one fused pass of operations on operands of one type.
Array widened_operand(const Array& a, BinaryOp op, Dtype compute) {
  Array x = astype(a, compute);
  if (compute != Dtype::Float32 || !Binary::mixes_float_types(op) || detail::t_trace != nullptr) return x;
  const Array* in = detail::pending_cast_input(x, Dtype::Bfloat16, Dtype::Float32);
  return in != nullptr ? *in : x;
}

Array binary(const Array& a, const Array& b, BinaryOp op, Dtype compute, Dtype out, const char* name) {
  detail::check_real(a, name);
  detail::check_real(b, name);
  Shape shape = broadcast_shapes(a.shape(), b.shape());
  Array x = broadcast_to(widened_operand(a, op, compute), shape);
  Array y = broadcast_to(widened_operand(b, op, compute), shape);
  return Array(std::move(shape), out, std::make_shared<Binary>(op), {x, y});
}

Array arith(const Array& a, const Array& b, BinaryOp op, const char* name) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  return binary(a, b, op, t, t, name);
}

Array compare(const Array& a, const Array& b, BinaryOp op, const char* name) {
  return binary(a, b, op, promote_types(a.dtype(), b.dtype()), Dtype::Bool, name);
}

}  // namespace

Array abs(const Array& a) { return unary(a, UnaryOp::Abs, a.dtype(), "abs"); }
Array negative(const Array& a) {
  if (a.dtype() == Dtype::Bool) fail("negative", "Not supported for bool, use logical_not instead.");
  return unary(a, UnaryOp::Negative, a.dtype(), "negative");
}
Array sqrt(const Array& a) { return float_unary(a, UnaryOp::Sqrt, "sqrt"); }
Array rsqrt(const Array& a) { return float_unary(a, UnaryOp::Rsqrt, "rsqrt"); }
Array floor(const Array& a) { return unary(a, UnaryOp::Floor, a.dtype(), "floor"); }
Array exp(const Array& a) { return float_unary(a, UnaryOp::Exp, "exp"); }
Array log(const Array& a) { return float_unary(a, UnaryOp::Log, "log"); }
Array log1p(const Array& a) { return float_unary(a, UnaryOp::Log1p, "log1p"); }
Array tanh(const Array& a) { return float_unary(a, UnaryOp::Tanh, "tanh"); }
Array sigmoid(const Array& a) { return float_unary(a, UnaryOp::Sigmoid, "sigmoid"); }
Array erf(const Array& a) { return float_unary(a, UnaryOp::Erf, "erf"); }
Array sin(const Array& a) { return float_unary(a, UnaryOp::Sin, "sin"); }
Array cos(const Array& a) { return float_unary(a, UnaryOp::Cos, "cos"); }
Array logical_not(const Array& a) { return unary(a, UnaryOp::LogicalNot, a.dtype(), "logical_not"); }

Array add(const Array& a, const Array& b) { return arith(a, b, BinaryOp::Add, "add"); }
Array subtract(const Array& a, const Array& b) { return arith(a, b, BinaryOp::Subtract, "subtract"); }
Array multiply(const Array& a, const Array& b) { return arith(a, b, BinaryOp::Multiply, "multiply"); }
Array divide(const Array& a, const Array& b) {
  Dtype t = at_least_float(promote_types(a.dtype(), b.dtype()));
  return binary(a, b, BinaryOp::Divide, t, t, "divide");
}
Array power(const Array& a, const Array& b) { return arith(a, b, BinaryOp::Power, "power"); }
Array maximum(const Array& a, const Array& b) { return arith(a, b, BinaryOp::Maximum, "maximum"); }
Array minimum(const Array& a, const Array& b) { return arith(a, b, BinaryOp::Minimum, "minimum"); }
Array equal(const Array& a, const Array& b) { return compare(a, b, BinaryOp::Equal, "equal"); }
Array not_equal(const Array& a, const Array& b) { return compare(a, b, BinaryOp::NotEqual, "not_equal"); }
Array less(const Array& a, const Array& b) { return compare(a, b, BinaryOp::Less, "less"); }
Array less_equal(const Array& a, const Array& b) { return compare(a, b, BinaryOp::LessEqual, "less_equal"); }
Array greater(const Array& a, const Array& b) { return compare(a, b, BinaryOp::Greater, "greater"); }
Array greater_equal(const Array& a, const Array& b) { return compare(a, b, BinaryOp::GreaterEqual, "greater_equal"); }
Array logical_and(const Array& a, const Array& b) {
  return binary(a, b, BinaryOp::LogicalAnd, Dtype::Bool, Dtype::Bool, "logical_and");
}
Array logical_or(const Array& a, const Array& b) {
  return binary(a, b, BinaryOp::LogicalOr, Dtype::Bool, Dtype::Bool, "logical_or");
}

Array outer(const Array& a, const Array& b) { return multiply(reshape(a, {-1, 1}), flatten(b)); }

Array where(const Array& condition, const Array& x, const Array& y) {
  detail::check_real(x, "where");
  detail::check_real(y, "where");
  Dtype t = promote_types(x.dtype(), y.dtype());
  Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
  std::vector<Array> in = {broadcast_to(astype(condition, Dtype::Bool), shape), broadcast_to(astype(x, t), shape),
                           broadcast_to(astype(y, t), shape)};
  return Array(std::move(shape), t, std::make_shared<Select>(), std::move(in));
}

Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi) {
  // An absent bound does not limit; with neither, a is returned unchanged.
  Array out = a;
  if (lo) out = maximum(out, *lo);
  if (hi) out = minimum(out, *hi);
  return out;
}

}  // namespace zo::array
