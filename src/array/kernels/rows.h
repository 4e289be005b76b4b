// Row decomposition for kernels that work along some axes of their input (reductions,
// softmax, scans): the "row" index runs over the kept axes in row-major order, and each row's
// elements are the remaining axes. One thread computes one row, so results never depend on
// the thread count.
#pragma once

#include <vector>

#include "array/kernels/utils.h"

namespace zo::array::kernels {

struct RowLayout {
  Shape outer_shape;      // kept axes
  Strides outer_strides;  // input strides of the kept axes
  Shape inner_shape;      // reduced axes, collapsed
  Strides inner_strides;
  int64_t n_rows = 1;
  int64_t row_size = 1;

  int64_t row_offset(int64_t row) const { return offset_of(row, outer_shape, outer_strides); }
};

// `in_shape`/`in_strides` split into the axes listed in `axes` (inner) and the others (outer).
inline RowLayout row_layout(const Shape& in_shape, const Strides& in_strides, const std::vector<int>& axes) {
  RowLayout r;
  std::vector<bool> inner(in_shape.size(), false);
  for (int a : axes) inner[a] = true;
  Shape ishape;
  Strides istr;
  for (size_t d = 0; d < in_shape.size(); ++d) {
    if (inner[d]) {
      ishape.push_back(in_shape[d]);
      istr.push_back(in_strides[d]);
      r.row_size *= in_shape[d];
    } else {
      r.outer_shape.push_back(in_shape[d]);
      r.outer_strides.push_back(in_strides[d]);
      r.n_rows *= in_shape[d];
    }
  }
  std::vector<Strides> s = {istr};
  collapse_axes(ishape, s);
  r.inner_shape = ishape;
  r.inner_strides = s[0];
  return r;
}

}  // namespace zo::array::kernels
