// Helpers for the array runtime's tests: random inputs and plain strided readers that serve
// as the reference side of every comparison.
#pragma once

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "array/array.h"
#include "array/eval.h"
#include "array/kernels/utils.h"

namespace zo::array::testing {

// The message of the exception f() throws, or "no error" when it returns normally.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Element i (row-major over the shape) of an evaluated array of any layout, as double.
inline double element(const Array& a, int64_t i) {
  int64_t off = kernels::offset_of(i, a.shape(), a.strides());
  double v = 0;
  kernels::dispatch_real(a.dtype(), [&]<typename T>() {
    v = kernels::convert<double>(kernels::convert<kernels::compute_t<T>>(a.data<T>()[off]));
  });
  return v;
}

// All elements in row-major order as doubles (evaluates first).
inline std::vector<double> values(Array a) {
  a.eval();
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = element(a, static_cast<int64_t>(i));
  return out;
}

// The row-major bytes of an array (evaluates first); used for bitwise comparisons.
inline std::vector<uint8_t> bytes(Array a) {
  a.eval();
  std::vector<uint8_t> out(a.nbytes());
  size_t item = a.itemsize();
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t off = kernels::offset_of(static_cast<int64_t>(i), a.shape(), a.strides());
    std::memcpy(out.data() + i * item, static_cast<const char*>(a.raw_data()) + off * static_cast<int64_t>(item), item);
  }
  return out;
}

// A row-contiguous array of random values in [lo, hi) converted to dtype.
inline Array random_array(const Shape& shape, Dtype dtype, std::mt19937& rng, double lo = -2, double hi = 2) {
  size_t n = element_count(shape);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) x = dist(rng);
  if (!is_floating(dtype))
    for (auto& x : v) x = std::floor(x);
  std::vector<uint8_t> buf(n * size_of(dtype));
  kernels::dispatch_real(dtype, [&]<typename T>() {
    T* o = reinterpret_cast<T*>(buf.data());
    for (size_t i = 0; i < n; ++i) o[i] = kernels::convert<T>(v[i]);
  });
  return Array::from_data(buf.data(), shape, dtype);
}

// The value of double `v` once stored in dtype, back as double.
inline double round_to(double v, Dtype dtype) {
  double r = 0;
  kernels::dispatch_real(dtype, [&]<typename T>() {
    r = kernels::convert<double>(kernels::convert<kernels::compute_t<T>>(kernels::convert<T>(v)));
  });
  return r;
}

// Tolerance of one result element of dtype relative to its magnitude.
inline double tolerance(Dtype dtype, double magnitude) {
  double rel = dtype == Dtype::Bfloat16  ? 1.0 / 128
               : dtype == Dtype::Float16 ? 1.0 / 1024
               : dtype == Dtype::Float32 ? 1e-6
                                         : 0;
  return rel * std::max(1.0, std::abs(magnitude)) + (is_floating(dtype) ? 1e-6 : 0);
}

}  // namespace zo::array::testing
