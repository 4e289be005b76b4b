// Slice updates, joining, splitting, padding, repeating, gathers and scatters.
#include <algorithm>

#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitives.h"

namespace zo::array {
namespace {

using detail::fail;

// Guards the gathers, scatters and array-start updates. It looks at the dtype alone; the index
// values are array data, so no builder here checks them against an axis length.
void check_indices(const Array& indices, const char* op) {
  if (!is_integer(indices.dtype())) fail(op, "Indices must be integers.");
}

// Normalised start and step of a slice plus its shape, as slice() computes them.
struct SliceSpec {
  // One entry per axis of the source. The step keeps its sign, and the start is non-negative, so a
  // primitive can use both without knowing the axis length.
  Shape start, step, shape;
};

// Takes the shape from slice() but has to work out the starts again, because slice() keeps its
// normalised starts inside the node it builds, or returns the array itself when the slice covers
// everything.
SliceSpec slice_spec(const Array& a, const Shape& start, const Shape& stop, const Shape& strides, const char* op) {
  int nd = a.ndim();
  // Checked here although slice() checks it too, so that the error names the calling op and the
  // loop below may index all three vectors by axis.
  if (static_cast<int>(start.size()) != nd || static_cast<int>(stop.size()) != nd ||
      static_cast<int>(strides.size()) != nd)
    fail(op, "Invalid number of indices or strides for array with dimension " + std::to_string(nd) + ".");
  // The shape logic lives in slice(); reuse it on the (lazy, never evaluated) view.
  Array v = slice(a, start, stop, strides);
  SliceSpec s{Shape(nd, 0), strides, v.shape()};
  for (int i = 0; i < nd; ++i) {
    int64_t n = a.shape()[i], st = start[i], step = strides[i];
    // A negative start counts from the end: with n = 5, -2 becomes 3. For a negative step the
    // clamp stops at n - 1, so a start of 10 becomes 4, the last element.
    if (st < 0) st += n;
    st = step > 0 ? std::clamp<int64_t>(st, 0, n) : std::clamp<int64_t>(st, -1, n - 1);
    // An empty axis gets start 0, as in slice(); otherwise a clamped start could be n, one past
    // the end.
    s.start[i] = s.shape[i] > 0 ? static_cast<int32_t>(st) : 0;
  }
  return s;
}

}  // namespace

// Builds a new array from the source with the addressed slice replaced. The update is cast to the
// source's dtype, so the result never changes type, and it is broadcast to the slice's shape, so a
// scalar can fill the whole region.
Array slice_update(const Array& src, const Array& update, Shape start, Shape stop, Shape strides) {
  detail::check_real(src, "slice_update");
  SliceSpec s = slice_spec(src, start, stop, strides, "slice_update");
  Array upd = broadcast_to(astype(update, src.dtype()), s.shape);
  return Array(src.shape(), src.dtype(), std::make_shared<SliceUpdate>(s.start, s.step), {src, upd});
}

Array slice_update(const Array& src, const Array& update, Shape start, Shape stop) {
  return slice_update(src, update, std::move(start), std::move(stop), Shape(src.ndim(), 1));
}

// Here the start is an array input of the node, not a setting of the primitive, so its values need
// not be known while the graph is built. Only its element count and dtype are checked.
Array slice_update(const Array& src, const Array& update, const Array& start, std::vector<int> axes) {
  detail::check_real(src, "slice_update");
  check_indices(start, "slice_update");
  // The lambda reads the old `axes` in full before its result is assigned back, so capturing by
  // reference is fine.
  axes = [&] {
    std::vector<int> out;
    for (int a : axes) out.push_back(detail::normalize_axis(a, src.ndim(), "slice_update"));
    return out;
  }();
  if (start.size() != axes.size()) fail("slice_update", "The start array must hold one index per listed axis.");
  if (update.ndim() > src.ndim()) fail("slice_update", "The update has more dimensions than the source.");
  // The update is broadcast to the source's rank; listed axes keep its extent, others span the source.
  Shape ushape(src.ndim());
  // Aligns the update's axes with the source's trailing ones. For a source {2, 3, 4}, an update
  // {4} and axes {1}, lead is 2, the padded extents are 1, 1, 4 and ushape becomes {2, 1, 4}.
  size_t lead = src.ndim() - update.ndim();
  for (int i = 0; i < src.ndim(); ++i) {
    int32_t ud = i < static_cast<int>(lead) ? 1 : update.shape()[i - lead];
    bool listed = std::find(axes.begin(), axes.end(), i) != axes.end();
    ushape[i] = listed ? ud : src.shape()[i];
    // Can only trigger on a listed axis, since the others copy the source's extent. An update that
    // does not match on an unlisted axis is refused by broadcast_to below.
    if (ushape[i] > src.shape()[i])
      fail("slice_update", "The update of shape " + shape_text(update.shape()) + " does not fit the source of shape " +
                               shape_text(src.shape()) + ".");
  }
  Array upd = broadcast_to(astype(update, src.dtype()), ushape);
  return Array(src.shape(), src.dtype(), std::make_shared<DynamicSliceUpdate>(std::move(axes)), {src, upd, start});
}

// Joins along an existing axis and promotes all inputs to one common dtype. Shapes {2, 3} and {2,
// 5} along axis 1 give {2, 8}.
Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("concatenate", "No arrays provided for concatenation");
  int nd = arrays[0].ndim();
  if (nd == 0) fail("concatenate", "Cannot concatenate 0-dimensional arrays.");
  axis = detail::normalize_axis(axis, nd, "concatenate");
  Dtype t = arrays[0].dtype();
  Shape shape = arrays[0].shape();
  // Zeroed so that the loop can add up every input's extent, the first one included. The
  // comparisons therefore use arrays[0].shape(), not this partly summed shape.
  shape[axis] = 0;
  for (const auto& a : arrays) {
    detail::check_real(a, "concatenate");
    if (a.ndim() != nd) fail("concatenate", "All the input arrays must have the same number of dimensions.");
    for (int i = 0; i < nd; ++i)
      if (i != axis && a.shape()[i] != arrays[0].shape()[i])
        fail("concatenate", "All the input array dimensions must match exactly except for the concatenation axis.");
    shape[axis] += a.shape()[axis];
    t = promote_types(t, a.dtype());
  }
  // A single input needs no Concatenate node. It has still passed the checks above, and the cast
  // returns it unchanged because t is its own dtype.
  if (arrays.size() == 1) return astype(arrays[0], t);
  std::vector<Array> in;
  for (const auto& a : arrays) in.push_back(astype(a, t));
  return Array(std::move(shape), t, std::make_shared<Concatenate>(axis), std::move(in));
}

// Flattening turns a 0-dimensional array into shape {1}, so scalars are accepted here although the
// version with an axis refuses them.
Array concatenate(const std::vector<Array>& arrays) {
  std::vector<Array> flat;
  for (const auto& a : arrays) flat.push_back(flatten(a));
  return concatenate(flat, 0);
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("stack", "No arrays provided for stacking");
  for (const auto& a : arrays)
    if (a.shape() != arrays[0].shape()) fail("stack", "All arrays must have the same shape");
  // The axis refers to the result, which has one dimension more than the inputs, so -1 puts the
  // new axis last. Two {3} arrays stacked on axis 0 become {1, 3} each and join to {2, 3}.
  int nd = arrays[0].ndim() + 1;
  axis = detail::normalize_axis(axis, nd, "stack");
  std::vector<Array> in;
  for (const auto& a : arrays) in.push_back(expand_dims(a, axis));
  return concatenate(in, axis);
}

// The indices are cut points, so k of them give k + 1 pieces. On an axis of length 10, {3, 7}
// yields [0, 3), [3, 7) and [7, 10).
std::vector<Array> split(const Array& a, const Shape& indices, int axis) {
  if (a.ndim() == 0) fail("split", "Cannot split a 0-dimensional array.");
  axis = detail::normalize_axis(axis, a.ndim(), "split");
  std::vector<Array> out;
  Shape start(a.ndim(), 0), stop = a.shape();
  int32_t prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    int32_t end = i < indices.size() ? indices[i] : a.shape()[axis];
    start[axis] = prev;
    // Keeps the cuts from going backwards: {7, 3} on length 10 yields [0, 7), an empty piece and
    // [7, 10). A negative cut is raised to prev rather than counted from the end, and slice()
    // clamps cuts beyond the axis.
    stop[axis] = std::max(end, prev);
    out.push_back(slice(a, start, stop));
    prev = std::max(end, prev);
  }
  return out;
}

std::vector<Array> split(const Array& a, int num_splits, int axis) {
  if (a.ndim() == 0) fail("split", "Cannot split a 0-dimensional array.");
  axis = detail::normalize_axis(axis, a.ndim(), "split");
  // The sign test comes first so that the modulo never divides by zero.
  if (num_splits <= 0 || a.shape()[axis] % num_splits != 0)
    fail("split", "Array split does not result in sub arrays with equal size.");
  int32_t part = a.shape()[axis] / num_splits;
  Shape idx;
  // Only the inner cuts are listed, as the other split adds the last piece itself: length 12 in 3
  // parts gives {4, 8}.
  for (int i = 1; i < num_splits; ++i) idx.push_back(i * part);
  return split(a, idx, axis);
}

Array pad(const Array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const Array& value,
          const std::string& mode) {
  if (mode != "constant") fail("pad", "Only the \"constant\" mode is supported, got \"" + mode + "\".");
  if (axes.size() != low.size() || axes.size() != high.size())
    fail("pad", "The number of axes and pad widths must match.");
  // Any shape with one element passes, {1, 1} for example; the reshape below brings it to 0
  // dimensions for the primitive.
  if (value.size() != 1) fail("pad", "The pad value must be a scalar.");
  detail::check_real(a, "pad");
  Shape lo(a.ndim(), 0), hi(a.ndim(), 0), shape = a.shape();
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = detail::normalize_axis(axes[i], a.ndim(), "pad");
    if (low[i] < 0 || high[i] < 0) fail("pad", "Invalid padding: pad widths must be non-negative.");
    lo[ax] = low[i];
    hi[ax] = high[i];
    // Axes that are not listed keep zero widths and their extent. Shape {2, 3} padded on axis 1
    // with low 1 and high 2 becomes {2, 6}.
    shape[ax] += low[i] + high[i];
  }
  Array v = reshape(astype(value, a.dtype()), {});
  return Array(std::move(shape), a.dtype(), std::make_shared<Pad>(std::move(lo), std::move(hi)), {a, contiguous(v)});
}

Array repeat(const Array& a, int repeats, int axis) {
  if (repeats < 0) fail("repeat", "Number of repeats cannot be negative");
  // The flat version passes a {1} array back to this one, so the recursion ends after one step.
  // The axis argument is ignored in this case.
  if (a.ndim() == 0) return repeat(a, repeats);
  axis = detail::normalize_axis(axis, a.ndim(), "repeat");
  // The new axis goes after the repeated one so that copies of an element end up side by side: {2,
  // 3} with 2 repeats on axis 1 goes through {2, 3, 1} and {2, 3, 2} to {2, 6}, and a row a b c
  // reads a a b b c c. Placed before it, the row would read a b c a b c.
  Array e = expand_dims(a, axis + 1);
  Shape bshape = e.shape();
  bshape[axis + 1] = repeats;
  Shape out = a.shape();
  out[axis] *= repeats;
  return reshape(contiguous(broadcast_to(e, bshape)), out);
}

Array repeat(const Array& a, int repeats) { return repeat(flatten(a), repeats, 0); }

Array take(const Array& a, const Array& indices, int axis) {
  detail::check_real(a, "take");
  check_indices(indices, "take");
  if (a.ndim() == 0) fail("take", "Cannot take from a 0-dimensional array.");
  axis = detail::normalize_axis(axis, a.ndim(), "take");
  // Taking nothing from an empty axis is allowed and gives an empty result.
  if (a.shape()[axis] == 0 && indices.size() > 0) fail("take", "Cannot take from an empty axis.");
  // The indices' whole shape replaces the taken axis: {4, 5, 6} with indices {2, 3} on axis 1
  // gives {4, 2, 3, 6}. A 0-dimensional index array removes the axis.
  Shape shape(a.shape().begin(), a.shape().begin() + axis);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + axis + 1, a.shape().end());
  return Array(std::move(shape), a.dtype(), std::make_shared<Take>(axis), {a, indices});
}

Array take(const Array& a, const Array& indices) { return take(flatten(a), indices, 0); }

Array take_along_axis(const Array& a, const Array& indices, int axis) {
  detail::check_real(a, "take_along_axis");
  check_indices(indices, "take_along_axis");
  if (indices.ndim() != a.ndim())
    fail("take_along_axis", "Indices of dimension " + std::to_string(indices.ndim()) +
                                " does not match array of dimension " + std::to_string(a.ndim()) + ".");
  axis = detail::normalize_axis(axis, a.ndim(), "take_along_axis");
  // Broadcast every axis but `axis` between a and the indices.
  Shape as = a.shape(), is = indices.shape();
  // Setting the axis to 1 on both sides lets its lengths differ while the rest broadcast. With a
  // {3, 4}, indices {1, 2} and axis 1, common is {3, 1}, ashape {3, 4} and ishape {3, 2}, which is
  // also the result's shape.
  as[axis] = 1;
  is[axis] = 1;
  Shape common = broadcast_shapes(as, is);
  Shape ashape = common, ishape = common;
  ashape[axis] = a.shape()[axis];
  ishape[axis] = indices.shape()[axis];
  if (ashape[axis] == 0 && indices.size() > 0) fail("take_along_axis", "Cannot take from an empty axis.");
  return Array(ishape, a.dtype(), std::make_shared<TakeAlongAxis>(axis),
               {broadcast_to(a, ashape), broadcast_to(indices, ishape)});
}

Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis) {
  detail::check_real(a, "put_along_axis");
  check_indices(indices, "put_along_axis");
  if (indices.ndim() != a.ndim())
    fail("put_along_axis", "Indices of dimension " + std::to_string(indices.ndim()) +
                               " does not match array of dimension " + std::to_string(a.ndim()) + ".");
  axis = detail::normalize_axis(axis, a.ndim(), "put_along_axis");
  // Unlike take_along_axis, only the indices and values are stretched here; the result must keep
  // the shape of `a`.
  Shape ishape = a.shape();
  ishape[axis] = indices.shape()[axis];
  Shape check = broadcast_shapes(indices.shape(), ishape);
  // Broadcasting works both ways, so success alone is not enough. For a {1, 4} and indices {3, 2}
  // on axis 1, ishape is {1, 2} but check is {3, 2}, which would need `a` to grow.
  if (check != ishape)
    fail("put_along_axis",
         "Indices of shape " + shape_text(indices.shape()) + " cannot be broadcast to " + shape_text(ishape) + ".");
  if (a.shape()[axis] == 0 && indices.size() > 0) fail("put_along_axis", "Cannot put into an empty axis.");
  Array idx = broadcast_to(indices, ishape);
  Array vals = broadcast_to(astype(values, a.dtype()), ishape);
  return Array(a.shape(), a.dtype(), std::make_shared<PutAlongAxis>(axis), {a, idx, vals});
}

}  // namespace zo::array
