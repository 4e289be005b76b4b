// Helpers shared by the kernel tests: seeded random data and float rounding.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels::testing {

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Host buffer of n elements of type e, filled from float values (rounded to e).
struct ElemBuffer {
  Elem elem = Elem::f32;
  std::vector<uint8_t> bytes;
  ElemBuffer() = default;
  ElemBuffer(Elem e, const std::vector<float>& v) : elem(e), bytes(v.size() * elem_size(e)) {
    for (size_t i = 0; i < v.size(); ++i) store_dyn(e, bytes.data(), int64_t(i), v[i]);
  }
  ElemBuffer(Elem e, size_t n) : elem(e), bytes(n * elem_size(e)) {}
  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }
  float at(size_t i) const { return load_dyn(elem, bytes.data(), int64_t(i)); }
  size_t size() const { return bytes.size() / elem_size(elem); }
};

// Relative precision of an element type (half an ulp at 1.0).
inline double elem_eps(Elem e) {
  switch (e) {
    case Elem::f32: return 6e-8;
    case Elem::f16: return 4.9e-4;
    case Elem::bf16: return 3.9e-3;
  }
  return 0;
}

}  // namespace zo::array::kernels::testing
