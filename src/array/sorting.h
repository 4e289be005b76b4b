// Sorting and selection: argsort, argpartition and topk.
//
// Indices are Uint32. NaN sorts after every number. Works on every real dtype.
#pragma once

#include "array/array.h"

namespace zo::array {

// Indices that sort a ascending along axis (stable).
Array argsort(const Array& a, int axis = -1);

// Indices that partition a along axis around position kth (negative kth counts from the
// end): the element at kth is the one a full sort would put there, those before it are not
// larger and those after it not smaller.
Array argpartition(const Array& a, int kth, int axis = -1);

// The k largest elements along axis, in partition order (not sorted).
Array topk(const Array& a, int k, int axis);
// The k largest elements of the flattened array.
Array topk(const Array& a, int k);

}  // namespace zo::array
