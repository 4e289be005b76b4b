// Views: outputs that share their input's buffer with a new shape, strides or offset.
#include <stdexcept>

#include "array/kernels/utils.h"
#include "array/primitives.h"

namespace zo::array {
namespace {

// Produces outputs that address an input's existing elements instead of computing new ones. Most
// evaluations work out strides, and sometimes an offset, then go through share, which derives the
// layout flags and data size from the output's shape, so that shape must already be set. Reshape
// alone can fall back to copying, when no strides describe the new shape.
void share(Array& out, const Array& in, Strides strides, int64_t elem_offset = 0) {
  LayoutInfo li = layout_info(out.shape(), strides);
  out.copy_shared_buffer(in, std::move(strides), li.flags, li.data_size, elem_offset);
}

// Strides that give `new_shape` over the elements of a strided layout without copying, if
// they exist (axes split or merged only within runs that are contiguous in memory).
bool reshape_strides(const Shape& old_shape, const Strides& old_strides, const Shape& new_shape, Strides& out) {
  // Axes of size 1 are dropped because their stride is never stepped, so it must not block a
  // merge.
  Shape os;
  Strides ost;
  for (size_t i = 0; i < old_shape.size(); ++i) {
    if (old_shape[i] != 1) {
      os.push_back(old_shape[i]);
      ost.push_back(old_strides[i]);
    }
  }
  const size_t nn = new_shape.size(), on = os.size();
  // New axes left over once the old ones run out, such as trailing 1s, keep this stride.
  out.assign(nn, 1);
  size_t ni = 0, nj = 1, oi = 0, oj = 1;
  // Each round grows a group of new axes [ni, nj) and old axes [oi, oj) until their products
  // match: old [4, 6] to new [2, 2, 6] pairs {2, 2} with 4, then 6 with 6.
  while (ni < nn && oi < on) {
    int64_t np = new_shape[ni], op = os[oi];
    while (np != op) {
      if (np < op) {
        if (nj >= nn) return false;
        np *= new_shape[nj++];
      } else {
        if (oj >= on) return false;
        op *= os[oj++];
      }
    }
    // Merged old axes must be contiguous: shape [3, 2] with strides [1, 3] fails, since 1 != 3 *
    // 2.
    for (size_t k = oi; k + 1 < oj; ++k)
      if (ost[k] != ost[k + 1] * os[k + 1]) return false;
    // Strides fill from the group's innermost axis outwards: an old axis of 4 with stride 12,
    // split into [2, 2], gets [24, 12].
    out[nj - 1] = ost[oj - 1];
    for (size_t k = nj - 1; k > ni; --k) out[k - 1] = out[k] * new_shape[k];
    ni = nj++;
    oi = oj++;
  }
  return true;
}

}  // namespace

void Reshape::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  Strides strides;
  // Handling empty arrays here keeps zero extents out of reshape_strides.
  if (in.size() == 0) {
    share(out, in, row_major_strides(out.shape()));
    return;
  }
  if (in.flags().row_contiguous) {
    share(out, in, row_major_strides(out.shape()));
    return;
  }
  if (reshape_strides(in.shape(), in.strides(), out.shape(), strides)) {
    share(out, in, std::move(strides));
    return;
  }
  out.set_data_new();
  kernels::copy_convert(in, out.raw_data(), out.dtype());
}

void Transpose::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Strides strides(axes_.size());
  for (size_t i = 0; i < axes_.size(); ++i) strides[i] = in.strides()[axes_[i]];
  share(outputs[0], in, std::move(strides));
}

void Broadcast::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  const int nd = out.ndim(), lead = out.ndim() - in.ndim();
  Strides strides(nd, 0);
  for (int i = lead; i < nd; ++i) {
    int j = i - lead;
    // Stride 0 repeats the single element: [3, 1] with strides [1, 1] broadcast to [2, 3, 4] gets
    // [0, 1, 0].
    strides[i] = (in.shape()[j] == 1 && out.shape()[i] != 1) ? 0 : in.strides()[j];
  }
  share(out, in, std::move(strides));
}

void Slice::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  Strides strides(in.ndim());
  int64_t offset = 0;
  for (int i = 0; i < in.ndim(); ++i) {
    strides[i] = in.strides()[i] * step_[i];
    // The start counts input elements, so it uses the unstepped stride: start 4, step -2, stride 1
    // reads 4, 2, 0.
    if (out.shape()[i] > 0) offset += static_cast<int64_t>(start_[i]) * in.strides()[i];
  }
  if (out.size() == 0) offset = 0;
  share(out, in, std::move(strides), offset);
}

void AsStrided::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  if (out.size() > 0) {
    // Never let a view reach outside the input's elements.
    int64_t lo = static_cast<int64_t>(offset_), hi = static_cast<int64_t>(offset_);
    // Negative strides lower lo and the others raise hi: offset 4, extent 3, stride -2 spans
    // elements 0 to 4.
    for (int i = 0; i < out.ndim(); ++i) {
      int64_t reach = static_cast<int64_t>(out.shape()[i] - 1) * strides_[i];
      (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi >= static_cast<int64_t>(in.size()))
      throw std::invalid_argument("[as_strided] The view reaches outside the " + std::to_string(in.size()) +
                                  " elements of its input.");
  }
  share(out, in, strides_, static_cast<int64_t>(offset_));
}

void View::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  // The op made the input row-contiguous; the output is the same bytes, row-major.
  out.set_data(in.buffer(), static_cast<char*>(in.raw_data()), row_major_strides(out.shape()), Flags{}, out.size());
}

}  // namespace zo::array
