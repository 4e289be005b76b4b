// Small array helpers shared by the weight-loading tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::testing {

using mlx_sys::MlxArray;

// A float32 array of the given shape with values uniform in [-1, 1) from `seed`.
inline MlxArray random_f32(const std::vector<int32_t>& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(v), shape);
}

// The row-major float values of any array (cast and made contiguous first).
inline std::vector<float> values_f32(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::contiguous(mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&f});
  auto s = f.data_f32();
  return {s.begin(), s.end()};
}

}  // namespace zo::model::testing
