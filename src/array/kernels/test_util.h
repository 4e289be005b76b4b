// Helpers shared by the kernel tests: seeded random data and float rounding.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "array/kernels/quantized.h"
#include "array/kernels/scalar_io.h"

namespace zo::array::kernels::testing {

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Host buffer of n elements of type e, filled from float values (rounded to e).
struct ElemBuffer {
  Dtype elem = Dtype::Float32;
  std::vector<uint8_t> bytes;
  ElemBuffer() = default;
  ElemBuffer(Dtype e, const std::vector<float>& v) : elem(e), bytes(v.size() * elem_size(e)) {
    for (size_t i = 0; i < v.size(); ++i) store_dyn(e, bytes.data(), int64_t(i), v[i]);
  }
  ElemBuffer(Dtype e, size_t n) : elem(e), bytes(n * elem_size(e)) {}
  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }
  float at(size_t i) const { return load_dyn(elem, bytes.data(), int64_t(i)); }
  size_t size() const { return bytes.size() / elem_size(elem); }
};

// Relative precision of an element type (half an ulp at 1.0).
inline double elem_eps(Dtype e) {
  switch (e) {
    case Dtype::Float32: return 6e-8;
    case Dtype::Float16: return 4.9e-4;
    case Dtype::Bfloat16: return 3.9e-3;
    default: break;
  }
  return 0;
}

// The weight format of a quantised-product test case.
struct QmmCase {
  QuantMode mode;
  int bits, group;
  Dtype scale_elem;  // affine only (other modes use uint8 scales)
  bool biases;
};

// A random weight [N, K] (values from `weight_seed` in [lo, hi)) quantised as `c` says, M rows
// of x (`x_values`, M * K of them), and the arguments of y = x * W^T into float32 y; the caller
// points a.y at its output.
struct QmmFixture {
  int64_t M, N, K;
  std::vector<uint32_t> wq;
  ElemBuffer scales, biases, x;
  std::vector<uint8_t> scale_bytes;
  QmmArgs a;

  QmmFixture(const QmmCase& c, int64_t m, int64_t n, int64_t k, uint32_t weight_seed, float lo, float hi,
             ElemBuffer x_values)
      : M(m), N(n), K(k), x(std::move(x_values)) {
    const Dtype we = c.mode == QuantMode::affine ? c.scale_elem : Dtype::Float32;
    const ElemBuffer w(we, random_floats(size_t(N * K), weight_seed, lo, hi));
    const int64_t groups = K / c.group;
    wq.assign(size_t(N * packed_row_words(K, c.bits)), 0u);
    void* sp;
    if (c.mode == QuantMode::affine) {
      scales = ElemBuffer(we, size_t(N * groups));
      biases = ElemBuffer(we, size_t(N * groups));
      sp = scales.data();
    } else {
      scale_bytes.resize(size_t(N * groups));
      sp = scale_bytes.data();
    }
    quantize_rows(c.mode, c.group, c.bits, w.data(), we, K, 0, N, wq.data(), sp, biases.data());
    a.x = x.data();
    a.x_elem = x.elem;
    a.x_row_stride = K;
    a.M = M;
    a.N = N;
    a.K = K;
    a.w.mode = c.mode;
    a.w.bits = c.bits;
    a.w.group_size = c.group;
    a.w.w = wq.data();
    a.w.w_row_stride = packed_row_words(K, c.bits);
    a.w.scales = sp;
    a.w.biases = c.mode == QuantMode::affine && c.biases ? biases.data() : nullptr;
    a.w.scale_elem = we;
    a.w.s_row_stride = groups;
    a.y_elem = Dtype::Float32;
    a.y_row_stride = N;
  }
  QmmFixture(const QmmFixture&) = delete;
  QmmFixture& operator=(const QmmFixture&) = delete;
};

}  // namespace zo::array::kernels::testing
