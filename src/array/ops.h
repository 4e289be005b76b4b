// Array operations. Each checks its arguments, infers the result's shape and dtype and
// returns a pending array (nothing is computed until eval). Invalid arguments throw
// std::invalid_argument (or std::out_of_range for indices) with a text naming the operation,
// e.g. "[reshape] Cannot reshape array of size 6 into shape (4)."
//
// Conventions shared by all ops:
//   - Broadcasting follows NumPy: shapes aligned on the right, size-1 axes stretch.
//   - Binary ops compute in promote_types(a, b) (dtype.h); rank-0 arrays are not weakly typed.
//   - Negative axes count from the end.
//   - Results of shape ops are views of their input whenever the layout allows (no copy).
//   - Complex64 operands are refused by computing ops ("[op] Complex64 is not supported.").
#pragma once

#include <optional>
#include <vector>

#include "array/array.h"

namespace zo::array {

// ---- creation
Array full(const Shape& shape, const Array& value, Dtype dtype);
Array full(const Shape& shape, double value, Dtype dtype);
Array zeros(const Shape& shape, Dtype dtype);
Array ones(const Shape& shape, Dtype dtype);
// [start, stop) with step, computed in double and converted to dtype.
Array arange(double start, double stop, double step, Dtype dtype);

// ---- conversions and views
Array astype(const Array& a, Dtype dtype);
// The same bytes read as dtype; the last axis is rescaled by the size ratio.
Array view(const Array& a, Dtype dtype);
Array contiguous(const Array& a, bool allow_col_major = false);
// One dimension may be -1 (inferred).
Array reshape(const Array& a, Shape shape);
Array flatten(const Array& a, int start_axis = 0, int end_axis = -1);
Array transpose(const Array& a, std::vector<int> axes);
Array transpose(const Array& a);  // reverses the axes
Array broadcast_to(const Array& a, const Shape& shape);
std::vector<Array> broadcast_arrays(const std::vector<Array>& inputs);
Shape broadcast_shapes(const Shape& a, const Shape& b);
Array expand_dims(const Array& a, int axis);
// Axes refer to the result (negative ones count from the result's end).
Array expand_dims(const Array& a, std::vector<int> axes);
Array squeeze(const Array& a, std::vector<int> axes);
Array squeeze(const Array& a);  // every size-1 axis
// Strides in elements over the row-contiguous flattened input, from element `offset`.
Array as_strided(const Array& a, Shape shape, Strides strides, size_t offset);

// ---- element-wise, one input
Array abs(const Array& a);
Array negative(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array floor(const Array& a);
Array exp(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array tanh(const Array& a);
Array sigmoid(const Array& a);
Array erf(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array logical_not(const Array& a);

// ---- element-wise, two inputs
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
// Integer inputs give a float result.
Array divide(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array equal(const Array& a, const Array& b);
Array not_equal(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array less_equal(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greater_equal(const Array& a, const Array& b);
Array logical_and(const Array& a, const Array& b);
Array logical_or(const Array& a, const Array& b);
// Outer product of the flattened inputs: [a.size(), b.size()].
Array outer(const Array& a, const Array& b);
Array where(const Array& condition, const Array& x, const Array& y);
// Either bound may be absent (no limit); bounds broadcast with a.
Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi);

// ---- reductions (an empty axis list reduces nothing; the overloads without axes reduce all;
// the single-axis overloads also catch `sum(a, {1})`, which would otherwise bind to keepdims)
Array sum(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array sum(const Array& a, std::vector<int> axes, bool keepdims = false);
Array sum(const Array& a, bool keepdims = false);
Array mean(const Array& a, std::vector<int> axes, bool keepdims = false);
Array mean(const Array& a, bool keepdims = false);
Array max(const Array& a, std::vector<int> axes, bool keepdims = false);
Array max(const Array& a, bool keepdims = false);
Array min(const Array& a, std::vector<int> axes, bool keepdims = false);
Array min(const Array& a, bool keepdims = false);
Array prod(const Array& a, std::vector<int> axes, bool keepdims = false);
// Uint32 index of the first maximum along axis / over the flattened array.
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmax(const Array& a, bool keepdims = false);
Array argmin(const Array& a, int axis, bool keepdims = false);
// Softmax over one axis, result in a's dtype; precise accumulates in f32.
Array softmax(const Array& a, int axis, bool precise = false);
Array softmax(const Array& a, std::vector<int> axes, bool precise = false);
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);

// ---- slicing and updating
// Per-axis [start, stop) with step; negative start/stop count from the end; both are clipped
// to the axis.
Array slice(const Array& a, Shape start, Shape stop, Shape strides);
Array slice(const Array& a, Shape start, Shape stop);
// a with the rectangle slice(a, start, stop, strides) replaced by update (broadcast to it).
Array slice_update(const Array& src, const Array& update, Shape start, Shape stop, Shape strides);
Array slice_update(const Array& src, const Array& update, Shape start, Shape stop);
// a with update written at the integer array `start` (one value per axis in `axes`, other
// axes from 0). The start is clamped at evaluation so the update fits.
Array slice_update(const Array& src, const Array& update, const Array& start, std::vector<int> axes);

// ---- joining and splitting
Array concatenate(const std::vector<Array>& arrays, int axis);
Array concatenate(const std::vector<Array>& arrays);  // flattened
Array stack(const std::vector<Array>& arrays, int axis = 0);
std::vector<Array> split(const Array& a, int num_splits, int axis);
std::vector<Array> split(const Array& a, const Shape& indices, int axis);
// Constant padding; `axes` lists the padded axes with their low/high widths.
Array pad(const Array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const Array& value,
          const std::string& mode = "constant");
Array repeat(const Array& a, int repeats, int axis);
Array repeat(const Array& a, int repeats);  // flattened

// ---- gathering and scattering (integer indices; negative ones count from the end and
// out-of-range ones are clamped into the axis, never read or written outside the buffer)
Array take(const Array& a, const Array& indices, int axis);
Array take(const Array& a, const Array& indices);  // flattened
Array take_along_axis(const Array& a, const Array& indices, int axis);
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis);

}  // namespace zo::array
