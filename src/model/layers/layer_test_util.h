// Helpers of the layer tests: random arrays of a given type, host values and comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"

namespace zo::model::layers::testing {

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
namespace ops = mlx_sys::ops;

inline MlxArray random_array(const std::vector<int32_t>& shape, MlxDtype dtype, std::mt19937& rng, float lo = -1.0f,
                             float hi = 1.0f) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  MlxArray a = ops::reshape(MlxArray::from_f32_slice(v), shape);
  return dtype == MlxDtype::Float32 ? a : ops::astype(a, dtype);
}

inline MlxArray from_values(const std::vector<float>& v, const std::vector<int32_t>& shape,
                            MlxDtype dtype = MlxDtype::Float32) {
  MlxArray a = ops::reshape(MlxArray::from_f32_slice(v), shape);
  return dtype == MlxDtype::Float32 ? a : ops::astype(a, dtype);
}

// Values as float32, row-major.
inline std::vector<float> host(const MlxArray& a) {
  MlxArray c = ops::contiguous(ops::astype(a, MlxDtype::Float32));
  mlx_sys::eval({&c});
  std::span<const float> d = c.data_f32();
  return std::vector<float>(d.begin(), d.end());
}

inline float max_abs_diff(const MlxArray& a, const MlxArray& b) {
  std::vector<float> x = host(a), y = host(b);
  EXPECT_EQ(x.size(), y.size());
  float m = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    float d = std::fabs(x[i] - y[i]);
    if (std::isnan(d)) return INFINITY;
    m = std::max(m, d);
  }
  return m;
}

// Tolerance for results of one rounding in `dtype` of values of magnitude about `scale`.
inline float tolerance(MlxDtype dtype, float scale = 1.0f) {
  switch (dtype) {
    case MlxDtype::Bfloat16: return 1.6e-2f * scale;
    case MlxDtype::Float16: return 2e-3f * scale;
    default: return 2e-5f * scale;
  }
}

// Quantised affine weight arrays of a random float matrix [n, k].
struct QuantArrays {
  MlxArray w, scales, biases, dense;  // dense: the dequantised matrix
};
inline QuantArrays random_quant(int32_t n, int32_t k, int32_t group, int32_t bits, MlxDtype dtype, std::mt19937& rng) {
  MlxArray m = random_array({n, k}, dtype, rng, -0.5f, 0.5f);
  std::vector<MlxArray> q = ops::quantize(m, group, bits);
  MlxArray dense = ops::dequantize(q[0], q[1], &q[2], group, bits);
  return {q[0], q[1], q[2], dense};
}

}  // namespace zo::model::layers::testing
