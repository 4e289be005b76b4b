// Helpers of the vision encoder tests: arrays read back as doubles and the relative error of two
// vectors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/runner/load_weights.h"
#include "model/weights/model_weights.h"
#include "test_pack/reference_forward.h"
#include "test_pack/test_pack.h"

namespace zo::model::testing {

// A plain float32 qwen3 pack with a tiny vision tower, loaded by the engine and by the reference
// forward; the directory lives as long as the record (the tests read the tower from it too).
struct VisionPack {
  base::TempDir dir{"zo-vision"};
  tools::TestPackOptions options;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
  tools::ReferenceWeights reference;
};

// Writes and loads the pack into `pack`; failures are test failures.
inline void load_vision_pack(tools::TestPackVision vision, VisionPack& pack) {
  pack.options.family = tools::TestPackFamily::Qwen3;
  pack.options.bits = 16;
  pack.options.float_dtype = tools::TestPackFloat::F32;
  pack.options.vision = vision;
  ASSERT_TRUE(tools::write_test_pack(pack.dir.path(), pack.options).ok());
  auto art = core::NativeModelArtifacts::from_dir(pack.dir.path());
  ASSERT_TRUE(art.ok());
  auto config = ModelConfig::from_manifest(art->manifest);
  ASSERT_TRUE(config.ok());
  pack.config = std::move(config).value();
  auto weights = load_weights_with_session_budget(*art, std::nullopt);
  ASSERT_TRUE(weights.ok()) << weights.error().to_string();
  pack.weights = std::make_shared<const ModelWeights>(std::move(weights).value());
  auto ref = tools::load_reference_weights(pack.dir.path());
  ASSERT_TRUE(ref.ok()) << ref.error();
  pack.reference = std::move(ref).value();
}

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
