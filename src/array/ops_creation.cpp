// Creation ops: full, zeros, ones, arange.
#include <cmath>

#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitives.h"
#include "array/trace.h"

namespace zo::array {

namespace detail {

// Gives the array that a casts from, or null unless a is a still pending, trace-visible AsType
// from `from` to `to`. The pointer refers into a's own input list, so it must not outlive that
// list.
const Array* pending_cast_input(const Array& a, Dtype from, Dtype to) {
  if (a.dtype() != to || !a.has_primitive() || !trace_sees(a) ||
      dynamic_cast<const AsType*>(&a.primitive()) == nullptr || a.inputs().size() != 1 || a.inputs()[0].dtype() != from)
    return nullptr;
  return &a.inputs()[0];
}

int normalize_axis(int axis, int ndim, const char* op) {
  if (axis < -ndim || axis >= ndim)
    fail(op, "Invalid axis " + std::to_string(axis) + " for array with " + std::to_string(ndim) + " dimensions.");
  return axis < 0 ? axis + ndim : axis;
}

// Axes are normalized before sorting so that two spellings of one axis become neighbours: with
// ndim 3, {-1, 2} turns into {2, 2} and is refused. The result is ascending.
std::vector<int> normalize_axes(std::vector<int> axes, int ndim, const char* op) {
  for (int& a : axes) a = normalize_axis(a, ndim, op);
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) fail(op, "Received duplicate axes.");
  return axes;
}

void check_real(const Array& a, const char* op) {
  if (a.dtype() == Dtype::Complex64) fail(op, "Complex64 is not supported.");
}

void fail(const char* op, const std::string& what) { throw std::invalid_argument(std::string("[") + op + "] " + what); }

}  // namespace detail

Array full(const Shape& shape, const Array& value, Dtype dtype) {
  for (int32_t d : shape)
    if (d < 0) detail::fail("full", "Negative dimensions not allowed.");
  // The value is cast first and then stretched, so the cast handles only the value's own elements.
  return broadcast_to(astype(value, dtype), shape);
}

Array full(const Shape& shape, double value, Dtype dtype) { return full(shape, Array::scalar(value), dtype); }

Array zeros(const Shape& shape, Dtype dtype) { return full(shape, 0.0, dtype); }
Array ones(const Shape& shape, Dtype dtype) { return full(shape, 1.0, dtype); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0) detail::fail("arange", "Cannot compute length.");
  if (std::isnan(start) || std::isnan(stop) || std::isnan(step) || std::isinf(start) || std::isinf(stop))
    detail::fail("arange", "Cannot compute length.");
  if (dtype == Dtype::Bool || dtype == Dtype::Complex64)
    detail::fail("arange", std::string(dtype_short_name(dtype)) + " not supported as arange type.");
  // Rounding up counts a last partial step: 0 to 1 by 0.3 gives 4 elements, and 5 to 0 by -2 gives
  // 3 (5, 3, 1).
  double real = std::ceil((stop - start) / step);
  // Must come before the cast, since converting a double outside the int32 range is undefined. A
  // step pointing away from stop makes real negative and yields an empty array.
  if (real > 2147483647.0) detail::fail("arange", "Maximum size exceeded.");
  int32_t n = real > 0 ? static_cast<int32_t>(real) : 0;
  return Array({n}, dtype, std::make_shared<Arange>(start, step), {});
}

}  // namespace zo::array
