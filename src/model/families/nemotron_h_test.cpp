// The element-wise pieces of the Nemotron-H layer against plain double-precision references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/hooks/layer_graph.h"

namespace zo::model::families::nemotron_h {
namespace {

std::vector<float> host(const mlx_sys::MlxArray& a) {
  mlx_sys::MlxArray x = mlx_sys::ops::contiguous(a);
  mlx_sys::eval({&x});
  const auto data = x.data_f32();
  return std::vector<float>(data.begin(), data.end());
}

// softplus(v) = max(v, 0) + log1p(exp(-|v|)): large inputs pass through, very negative inputs
// keep their small positive step instead of rounding to zero.
TEST(NemotronHStepSoftplus, MatchesTheReferenceAcrossTheRange) {
  const std::vector<float> v = {-40.0f, -20.0f, -5.0f, -0.5f, 0.0f, 0.5f, 3.0f, 20.0f, 60.0f};
  const std::vector<float> got = host(step_softplus(mlx_sys::MlxArray::from_f32_slice(v)));
  ASSERT_EQ(got.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = v[i];
    const double want = std::max(x, 0.0) + std::log1p(std::exp(-std::fabs(x)));
    EXPECT_NEAR(got[i], want, std::fabs(want) * 1e-6) << "v = " << x;
    EXPECT_GT(got[i], 0.0f) << "v = " << x;
  }
}

}  // namespace
}  // namespace zo::model::families::nemotron_h
