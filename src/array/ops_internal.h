// Helpers shared by the op builders (not part of the public API).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "array/array.h"

namespace zo::array::detail {

// `axis` in [-ndim, ndim) made non-negative, or std::invalid_argument
// "[op] Invalid axis <axis> for array with <ndim> dimensions."
int normalize_axis(int axis, int ndim, const char* op);
// Sorted, unique, non-negative axes (duplicates refused).
std::vector<int> normalize_axes(std::vector<int> axes, int ndim, const char* op);
// Refuses Complex64: "[op] Complex64 is not supported."
void check_real(const Array& a, const char* op);
[[noreturn]] void fail(const char* op, const std::string& what);
// The input of `a` when `a` is a pending cast from `from` to `to` that the current trace lets a
// kernel look past (its input is then read instead of the cast's result); nullptr otherwise.
const Array* pending_cast_input(const Array& a, Dtype from, Dtype to);

}  // namespace zo::array::detail
