// The float type a kernel computes an array's elements in (kernels/scalar_io.h) and the float
// operations' shared argument checks.
#pragma once

#include <string>

#include "array/array.h"
#include "array/kernels/scalar_io.h"

namespace zo::array::detail {

// Float16, Bfloat16 or Float32 (REQUIRES: one of them).
inline Dtype elem_of(Dtype t) {
  switch (t) {
    case Dtype::Float16: return Dtype::Float16;
    case Dtype::Bfloat16: return Dtype::Bfloat16;
    default: return Dtype::Float32;
  }
}

inline bool is_kernel_float(Dtype t) { return t == Dtype::Float16 || t == Dtype::Bfloat16 || t == Dtype::Float32; }

// Refuses anything but Float16/Bfloat16/Float32 with
// "[op] <what> must be a floating point array (float16, bfloat16 or float32) but has dtype <d>."
void check_kernel_float(const Array& a, const char* op, const char* what);

}  // namespace zo::array::detail
