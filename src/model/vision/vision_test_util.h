// Helpers of the vision encoder tests: arrays read back as doubles and the relative error of two
// vectors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::testing {

inline std::vector<double> vision_doubles(const mlx_sys::MlxArray& a) {
  namespace ops = mlx_sys::ops;
  mlx_sys::MlxArray f =
      ops::contiguous(a.dtype() == mlx_sys::MlxDtype::Float32 ? a : ops::astype(a, mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&f});
  std::span<const float> v = f.data_f32();
  return {v.begin(), v.end()};
}

// ||a - b|| / ||b||.
inline double vision_rel_error(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double num = 0, den = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    num += (a[i] - b[i]) * (a[i] - b[i]);
    den += b[i] * b[i];
  }
  return std::sqrt(num / std::max(den, 1e-30));
}

}  // namespace zo::model::testing
