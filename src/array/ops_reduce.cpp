// Reductions, arg-reductions, softmax and cumulative sums.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitives.h"

namespace zo::array {
namespace {

using detail::fail;

// A 0-dimensional array gives an empty list, which reduce() turns into a plain cast.
std::vector<int> all_axes(const Array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// Keeps the rank and sets reduced axes to length 1. The axes must already be non-negative, since
// they index the shape directly.
Shape reduced_shape(const Shape& shape, const std::vector<int>& axes) {
  Shape out = shape;
  for (int a : axes) out[a] = 1;
  return out;
}

// squeeze() refuses axes longer than 1, so `r` must come with the shape reduced_shape() gives for
// the same axes.
Array finish(const Array& r, const std::vector<int>& axes, bool keepdims) { return keepdims ? r : squeeze(r, axes); }

// Common path of sum, prod, max and min. The input is cast to the result type before the node is
// built, so accumulation happens in that type rather than in the input's.
Array reduce(const Array& a, std::vector<int> axes, bool keepdims, ReduceOp op, Dtype dtype, const char* name) {
  detail::check_real(a, name);
  axes = detail::normalize_axes(std::move(axes), a.ndim(), name);
  // Tests the total size, not just the reduced axes: {0, 3} is refused even along axis 1. Sum and
  // Prod accept empty input.
  if ((op == ReduceOp::Max || op == ReduceOp::Min) && a.size() == 0)
    fail(name, std::string("Cannot ") + name + " reduce zero size array.");
  // An empty list means that nothing is reduced, not that everything is; the overloads without
  // axes pass all_axes() for that.
  if (axes.empty()) return astype(a, dtype);
  Array x = astype(a, dtype);
  Array r(reduced_shape(a.shape(), axes), dtype, std::make_shared<Reduce>(op, axes), {x});
  return finish(r, axes, keepdims);
}

// Sums and products of Bool and of integers narrower than 32 bits accumulate in 32 bits
// (signed: int32, unsigned: uint32) so they do not overflow the input type; other types keep
// theirs.
Dtype sum_dtype(Dtype t) {
  switch (t) {
    case Dtype::Bool:
    case Dtype::Int8:
    case Dtype::Int16: return Dtype::Int32;
    case Dtype::Uint8:
    case Dtype::Uint16: return Dtype::Uint32;
    default: return t;
  }
}

// Cumulative sums count Bool in int32 and keep every other type.
Dtype cumsum_dtype(Dtype t) { return t == Dtype::Bool ? Dtype::Int32 : t; }

}  // namespace

Array sum(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce(a, std::move(axes), keepdims, ReduceOp::Sum, sum_dtype(a.dtype()), "sum");
}
Array sum(const Array& a, bool keepdims) { return sum(a, all_axes(a), keepdims); }

// Naming the vector type selects the overload that takes a list of axes; these wrappers would
// otherwise call themselves.
Array sum(const Array& a, int axis, bool keepdims) { return sum(a, std::vector<int>{axis}, keepdims); }
Array mean(const Array& a, int axis, bool keepdims) { return mean(a, std::vector<int>{axis}, keepdims); }
Array max(const Array& a, int axis, bool keepdims) { return max(a, std::vector<int>{axis}, keepdims); }
Array min(const Array& a, int axis, bool keepdims) { return min(a, std::vector<int>{axis}, keepdims); }

Array prod(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce(a, std::move(axes), keepdims, ReduceOp::Prod, sum_dtype(a.dtype()), "prod");
}

Array mean(const Array& a, std::vector<int> axes, bool keepdims) {
  detail::check_real(a, "mean");
  // Must come before the loop below, which indexes the shape with these axes; sum() accepts the
  // normalised list again unchanged.
  axes = detail::normalize_axes(std::move(axes), a.ndim(), "mean");
  Dtype t = at_least_float(a.dtype());
  double n = 1;
  for (int ax : axes) n *= a.shape()[ax];
  // Casting before summing means integers accumulate as floating point, not in the 32-bit types
  // sum_dtype() would pick.
  Array s = sum(astype(a, t), axes, keepdims);
  // Multiplies by the reciprocal of the element count: {2, 3} over both axes uses 1/6. A reduced
  // axis of length 0 makes n zero, and the factor is then NaN. The scalar is cast to t so that it
  // has the same type as the sum.
  return multiply(s, astype(Array::scalar(n > 0 ? 1.0 / n : std::nan("")), t));
}
Array mean(const Array& a, bool keepdims) { return mean(a, all_axes(a), keepdims); }

Array max(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce(a, std::move(axes), keepdims, ReduceOp::Max, a.dtype(), "max");
}
Array max(const Array& a, bool keepdims) { return max(a, all_axes(a), keepdims); }
Array min(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce(a, std::move(axes), keepdims, ReduceOp::Min, a.dtype(), "min");
}
Array min(const Array& a, bool keepdims) { return min(a, all_axes(a), keepdims); }

// Returns positions along the axis as Uint32, whatever the input's dtype.
static Array arg_reduce(const Array& a, int axis, bool keepdims, bool is_max, const char* name) {
  detail::check_real(a, name);
  if (a.ndim() == 0) fail(name, "Cannot reduce a 0-dimensional array along an axis.");
  axis = detail::normalize_axis(axis, a.ndim(), name);
  // Only the reduced axis must be non-empty: {0, 3} along axis 1 passes and gives an empty result.
  if (a.shape()[axis] == 0) fail(name, "Cannot argmax reduce zero size array.");
  Array r(reduced_shape(a.shape(), {axis}), Dtype::Uint32, std::make_shared<ArgReduce>(is_max, axis), {a});
  return finish(r, {axis}, keepdims);
}

Array argmax(const Array& a, int axis, bool keepdims) { return arg_reduce(a, axis, keepdims, true, "argmax"); }
Array argmin(const Array& a, int axis, bool keepdims) { return arg_reduce(a, axis, keepdims, false, "argmin"); }
Array argmax(const Array& a, bool keepdims) {
  if (a.size() == 0) fail("argmax", "Cannot argmax reduce zero size array.");
  // The position counts through the flattened array in row-major order: in a {2, 3} array, row 1,
  // column 0 is 3. The result has 0 dimensions, so keepdims reshapes it to one axis of length 1
  // per input axis.
  Array r = argmax(flatten(a), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

Array softmax(const Array& a, int axis, bool precise) {
  detail::check_real(a, "softmax");
  axis = detail::normalize_axis(axis, a.ndim(), "softmax");
  Array x = astype(a, at_least_float(a.dtype()));
  return Array(x.shape(), x.dtype(), std::make_shared<Softmax>(axis, precise), {x});
}

Array softmax(const Array& a, std::vector<int> axes, bool precise) {
  // A single axis skips the permutation; the other overload normalises it.
  if (axes.size() == 1) return softmax(a, axes[0], precise);
  if (axes.empty()) fail("softmax", "No axes given.");
  // Several axes: move them last, flatten them into one, and undo.
  axes = detail::normalize_axes(std::move(axes), a.ndim(), "softmax");
  std::vector<int> perm, inv(a.ndim());
  for (int i = 0; i < a.ndim(); ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) perm.push_back(i);
  // The kept axes stay in order in front. For {2, 3, 4} and axes {0, 2}, perm is {1, 0, 2}, t is
  // {3, 2, 4} and f is {3, 8}, so each group of 8 is normalised together.
  perm.insert(perm.end(), axes.begin(), axes.end());
  // perm[i] names the source axis now at place i, so the inverse records where each source axis
  // went. Transposing with it restores the original order.
  for (int i = 0; i < a.ndim(); ++i) inv[perm[i]] = i;
  Array t = transpose(a, perm);
  Shape tshape = t.shape();
  int keep = a.ndim() - static_cast<int>(axes.size());
  Array f = flatten(t, keep, a.ndim() - 1);
  Array s = softmax(f, -1, precise);
  // The reshape must come first, as inv applies to the unflattened axes.
  return transpose(reshape(s, tshape), inv);
}

// Keeps the input's shape and leaves direction and inclusiveness to the Scan node. Unlike sum(),
// an Int8 input keeps Int8 totals; only Bool is widened.
Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  detail::check_real(a, "cumsum");
  if (a.ndim() == 0) fail("cumsum", "Cannot compute cumsum of a 0-dimensional array.");
  axis = detail::normalize_axis(axis, a.ndim(), "cumsum");
  Dtype t = cumsum_dtype(a.dtype());
  Array x = astype(a, t);
  return Array(x.shape(), t, std::make_shared<Scan>(axis, reverse, inclusive), {x});
}

}  // namespace zo::array
