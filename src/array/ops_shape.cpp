// Conversions and shape ops: astype, view, contiguous, reshape, transpose, broadcasting,
// expand_dims/squeeze/flatten, as_strided and slice.
#include <algorithm>
#include <memory>

#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitives.h"
#include "array/trace.h"

namespace zo::array {

using detail::fail;

namespace {

// The one instance every node of a parameterless kind shares: a decode step builds hundreds of
// reshapes, casts and broadcasts, and an instance of their own would cost each an allocation.
// Their evaluation keeps no state in the primitive, so one instance serves every node (as a
// compiled closure's replays share the primitives it recorded). Never destroyed: graphs may be
// built while statics go.
template <class P>
const std::shared_ptr<Primitive>& shared_primitive() {
  static const auto* const p = new std::shared_ptr<Primitive>(std::make_shared<P>());
  return *p;
}

const std::shared_ptr<Primitive>& contiguous_primitive(bool allow_col_major) {
  static const auto* const row_major = new std::shared_ptr<Primitive>(std::make_shared<Contiguous>(false));
  static const auto* const either_order = new std::shared_ptr<Primitive>(std::make_shared<Contiguous>(true));
  return allow_col_major ? *either_order : *row_major;
}

// The float32 result of float arithmetic that a bfloat16 cast of `a` can take the place of: `a`
// itself, or the input of a pending reshape `a` is, when it is such a pending Binary; nullptr
// otherwise.
const Array* arithmetic_before_cast(const Array& a) {
  const Array* p = &a;
  if (p->has_primitive() && dynamic_cast<const Reshape*>(&p->primitive()) != nullptr && p->inputs().size() == 1)
    p = &p->inputs()[0];
  if (p->dtype() != Dtype::Float32 || !p->has_primitive()) return nullptr;
  const auto* bin = dynamic_cast<const Binary*>(&p->primitive());
  if (bin == nullptr || !Binary::mixes_float_types(bin->op()) || p->inputs().size() != 2) return nullptr;
  for (const Array& in : p->inputs())
    if (in.dtype() != Dtype::Float32 && in.dtype() != Dtype::Bfloat16) return nullptr;
  return p;
}

}  // namespace

Array astype(const Array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  if (a.dtype() == Dtype::Complex64 || dtype == Dtype::Complex64) fail("astype", "Complex64 is not supported.");
  // A bfloat16 cast of pending float32 arithmetic (as a residual add's result is cast back) is
  // the same arithmetic writing bfloat16: the Binary kernel rounds each float32 result as the
  // cast would, and the float32 result is not written unless something else needs it. Not while
  // a trace records (a compiled closure fuses such chains into one pass of its own).
  if (dtype == Dtype::Bfloat16 && detail::t_trace == nullptr) {
    if (const Array* sum = arithmetic_before_cast(a)) {
      const auto& bin = static_cast<const Binary&>(sum->primitive());
      Array rounded(sum->shape(), dtype, std::make_shared<Binary>(bin.op()), sum->inputs());
      return sum == &a ? rounded : reshape(rounded, a.shape());
    }
  }
  return Array(a.shape(), dtype, shared_primitive<AsType>(), {a});
}

Array view(const Array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  size_t ibytes = size_of(a.dtype()), obytes = size_of(dtype);
  Shape shape = a.shape();
  if (ibytes != obytes) {
    if (shape.empty()) fail("view", "Changing the type of a scalar is only allowed for types with the same size.");
    int64_t last_bytes = static_cast<int64_t>(shape.back()) * static_cast<int64_t>(ibytes);
    if (last_bytes % static_cast<int64_t>(obytes) != 0)
      fail("view", "Cannot view array of shape " + shape_text(shape) + " and type " + dtype_short_name(a.dtype()) +
                       " as type " + dtype_short_name(dtype) + ": the last axis is not divisible.");
    shape.back() = static_cast<int32_t>(last_bytes / static_cast<int64_t>(obytes));
  }
  return Array(std::move(shape), dtype, std::make_shared<View>(), {contiguous(a)});
}

namespace {

// True when the slice `out` (of shape out_shape, `step` along each axis) of a dense row-major
// array of shape in_shape is itself a dense row-major view: the layout the slice kernel will
// give it (one row of a packed projection, say), found the way the kernel finds it.
bool dense_slice_of_dense(const Shape& in_shape, const Shape& out_shape, const Shape& step) {
  Strides strides = row_major_strides(in_shape);
  for (size_t i = 0; i < strides.size(); ++i) strides[i] *= step[i];
  const LayoutInfo li = layout_info(out_shape, strides);
  return li.flags.row_contiguous && li.data_size == element_count(out_shape);
}

// True when `a` is, or once computed will be, dense and row-major: a computed dense array, the
// output of a node that always writes a new row-major buffer, or a reshape (a row-major view of
// a row-contiguous buffer) or a contiguous slice of such an array. An array being computed in
// the background is not looked into (false).
bool dense_row_major(const Array& a, int depth = 0) {
  if (!detail::trace_sees(a)) return false;
  if (a.is_evaluated()) return a.flags().row_contiguous && a.data_size() == a.size();
  if (!a.has_primitive()) return false;
  const Primitive& p = a.primitive();
  if (p.dense_row_major_output()) return true;
  constexpr int kMaxViews = 4;
  if (depth >= kMaxViews || a.inputs().empty()) return false;
  const Array& in = a.inputs()[0];
  if (dynamic_cast<const Reshape*>(&p) != nullptr) return dense_row_major(in, depth + 1);
  if (const auto* s = dynamic_cast<const Slice*>(&p); s != nullptr)
    return dense_slice_of_dense(in.shape(), a.shape(), s->step()) && dense_row_major(in, depth + 1);
  return false;
}

}  // namespace

Array contiguous(const Array& a, bool allow_col_major) {
  // Already-computed dense arrays (weights, mostly) are used as they are: a node would only
  // share the buffer when it runs.
  if (!detail::trace_sees(a)) return Array(a.shape(), a.dtype(), contiguous_primitive(allow_col_major), {a});
  if (a.is_evaluated() && (a.flags().row_contiguous || (allow_col_major && a.flags().col_contiguous)) &&
      a.data_size() == a.size())
    return a;
  // A pending array that will be dense and row-major (see dense_row_major), or a pending
  // contiguous copy with the same ask, already has the layout asked for.
  if (a.has_primitive()) {
    if (dense_row_major(a)) return a;
    const Primitive& p = a.primitive();
    if (const auto* c = dynamic_cast<const Contiguous*>(&p); c != nullptr && c->allow_col_major() == allow_col_major)
      return a;
  }
  return Array(a.shape(), a.dtype(), contiguous_primitive(allow_col_major), {a});
}

Array reshape(const Array& a, Shape shape) {
  size_t size = 1;
  int infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("reshape", "Can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail("reshape", "Invalid dimension " + std::to_string(shape[i]) + " in shape " + shape_text(shape) + ".");
    } else {
      size *= static_cast<size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    if (size == 0 || a.size() % size != 0)
      fail("reshape", "Cannot infer the shape of an array of size " + std::to_string(a.size()) + " into shape " +
                          shape_text(shape) + ".");
    shape[infer] = static_cast<int32_t>(a.size() / size);
    size *= static_cast<size_t>(shape[infer]);
  }
  if (size != a.size())
    fail("reshape",
         "Cannot reshape array of size " + std::to_string(a.size()) + " into shape " + shape_text(shape) + ".");
  if (shape == a.shape()) return a;
  // A computed row-major array is reshaped now, as the node would do when it runs.
  if (a.is_evaluated() && a.flags().row_contiguous && detail::trace_sees(a))
    return Array::dense_view(a, std::move(shape));
  return Array(std::move(shape), a.dtype(), shared_primitive<Reshape>(), {a});
}

Array flatten(const Array& a, int start_axis, int end_axis) {
  int nd = a.ndim();
  if (nd == 0) return reshape(a, {1});
  int s = detail::normalize_axis(start_axis, nd, "flatten");
  int e = detail::normalize_axis(end_axis, nd, "flatten");
  if (s > e) fail("flatten", "start_axis must be less than or equal to end_axis");
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  int32_t mid = 1;
  for (int i = s; i <= e; ++i) mid *= a.shape()[i];
  shape.push_back(mid);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, std::move(shape));
}

Array transpose(const Array& a, std::vector<int> axes) {
  int nd = a.ndim();
  if (static_cast<int>(axes.size()) != nd)
    fail("transpose",
         "Received " + std::to_string(axes.size()) + " axes for array with " + std::to_string(nd) + " dimensions.");
  std::vector<bool> seen(nd, false);
  Shape shape(nd);
  for (int i = 0; i < nd; ++i) {
    int ax = detail::normalize_axis(axes[i], nd, "transpose");
    if (seen[ax]) fail("transpose", "Repeat axes not allowed in transpose.");
    seen[ax] = true;
    axes[i] = ax;
    shape[i] = a.shape()[ax];
  }
  bool identity = true;
  for (int i = 0; i < nd; ++i) identity = identity && axes[i] == i;
  if (identity) return a;
  return Array(std::move(shape), a.dtype(), std::make_shared<Transpose>(std::move(axes)), {a});
}

Array transpose(const Array& a) {
  std::vector<int> axes(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) axes[i] = a.ndim() - 1 - i;
  return transpose(a, std::move(axes));
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int32_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int32_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      fail("broadcast_shapes", "Shapes " + shape_text(a) + " and " + shape_text(b) + " cannot be broadcast.");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Array broadcast_to(const Array& a, const Shape& shape) {
  if (a.shape() == shape) return a;
  if (shape.size() < a.shape().size())
    fail("broadcast_to",
         "Cannot broadcast array of shape " + shape_text(a.shape()) + " into shape " + shape_text(shape) + ".");
  for (int32_t d : shape)
    if (d < 0) fail("broadcast_to", "Negative dimensions not allowed in shape " + shape_text(shape) + ".");
  size_t lead = shape.size() - a.shape().size();
  for (size_t i = 0; i < a.shape().size(); ++i) {
    int32_t d = a.shape()[i];
    if (d != 1 && d != shape[lead + i])
      fail("broadcast_to",
           "Cannot broadcast array of shape " + shape_text(a.shape()) + " into shape " + shape_text(shape) + ".");
  }
  return Array(shape, a.dtype(), shared_primitive<Broadcast>(), {a});
}

std::vector<Array> broadcast_arrays(const std::vector<Array>& inputs) {
  Shape shape;
  for (const auto& a : inputs) shape = broadcast_shapes(shape, a.shape());
  std::vector<Array> out;
  for (const auto& a : inputs) out.push_back(broadcast_to(a, shape));
  return out;
}

Array expand_dims(const Array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

Array expand_dims(const Array& a, std::vector<int> axes) {
  int out_nd = a.ndim() + static_cast<int>(axes.size());
  axes = detail::normalize_axes(std::move(axes), out_nd, "expand_dims");
  Shape shape;
  size_t ai = 0, k = 0;
  for (int i = 0; i < out_nd; ++i) {
    if (k < axes.size() && axes[k] == i) {
      shape.push_back(1);
      ++k;
    } else {
      shape.push_back(a.shape()[ai++]);
    }
  }
  return reshape(a, std::move(shape));
}

Array squeeze(const Array& a, std::vector<int> axes) {
  axes = detail::normalize_axes(std::move(axes), a.ndim(), "squeeze");
  Shape shape;
  size_t k = 0;
  for (int i = 0; i < a.ndim(); ++i) {
    if (k < axes.size() && axes[k] == i) {
      if (a.shape()[i] != 1) fail("squeeze", "Cannot squeeze axis with size != 1.");
      ++k;
    } else {
      shape.push_back(a.shape()[i]);
    }
  }
  return reshape(a, std::move(shape));
}

Array squeeze(const Array& a) {
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (a.shape()[i] == 1) axes.push_back(i);
  return squeeze(a, std::move(axes));
}

Array as_strided(const Array& a, Shape shape, Strides strides, size_t offset) {
  if (shape.size() != strides.size())
    fail("as_strided", "The shape and strides must have the same number of dimensions.");
  for (int32_t d : shape)
    if (d < 0) fail("as_strided", "Negative dimensions not allowed.");
  // Row-major strides over all of the input (axes of length 1 may have any stride) read its
  // elements in order: a reshape, with no node when the input is computed. A single-token
  // [B, 1, H*D] projection viewed as [B, H, 1, D] heads is one.
  if (offset == 0 && element_count(shape) == a.size()) {
    const Strides dense = row_major_strides(shape);
    bool in_order = true;
    for (size_t d = 0; d < shape.size() && in_order; ++d) in_order = shape[d] == 1 || strides[d] == dense[d];
    if (in_order) return reshape(contiguous(a), std::move(shape));
  }
  return Array(std::move(shape), a.dtype(), std::make_shared<AsStrided>(std::move(strides), offset), {contiguous(a)});
}

Array slice(const Array& a, Shape start, Shape stop, Shape strides) {
  int nd = a.ndim();
  if (static_cast<int>(start.size()) != nd || static_cast<int>(stop.size()) != nd ||
      static_cast<int>(strides.size()) != nd)
    fail("slice", "Invalid number of indices or strides for array with dimension " + std::to_string(nd) + ".");
  Shape shape(nd);
  bool whole = true;
  for (int i = 0; i < nd; ++i) {
    int64_t n = a.shape()[i], step = strides[i];
    if (step == 0) fail("slice", "Slice step cannot be zero.");
    int64_t s = start[i], e = stop[i];
    if (s < 0) s += n;
    if (e < 0) e += n;
    int64_t len;
    if (step > 0) {
      s = std::clamp<int64_t>(s, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      len = e > s ? (e - s + step - 1) / step : 0;
    } else {
      s = std::clamp<int64_t>(s, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      len = s > e ? (s - e - step - 1) / -step : 0;
    }
    start[i] = static_cast<int32_t>(len > 0 ? s : 0);
    shape[i] = static_cast<int32_t>(len);
    whole = whole && start[i] == 0 && step == 1 && len == n;
  }
  if (whole) return a;
  return Array(std::move(shape), a.dtype(), std::make_shared<Slice>(std::move(start), std::move(strides)), {a});
}

Array slice(const Array& a, Shape start, Shape stop) {
  return slice(a, std::move(start), std::move(stop), Shape(a.ndim(), 1));
}

}  // namespace zo::array
