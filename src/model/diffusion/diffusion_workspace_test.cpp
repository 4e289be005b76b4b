/*
 * Checks that a freshly opened diffusion block workspace holds the canvas and prefix sizes and the
 * flag it was given, the starting values of its running measures, and no result yet.
 */
#include <gtest/gtest.h>

#include <limits>

#include "model/diffusion/diffusion_workspace.h"

namespace zo::model {
namespace {

TEST(DiffusionWorkspace, OpensInItsInitialState) {
  DiffusionSettings settings;
  settings.canvas_size = 8;
  std::vector<float> noise(8, 0.0f);
  DiffusionBlockWorkspace w =
      DiffusionBlockWorkspace::opened(settings, mlx_sys::MlxArray::from_f32_slice(noise), 17, true);
  EXPECT_EQ(w.canvas_len, 8u);
  EXPECT_EQ(w.prefix_len, 17u);
  EXPECT_TRUE(w.self_conditioning_active);
  // Only room is required here: capacity is checked, not size.
  EXPECT_GE(w.noise_scratch.capacity(), 8u);
  EXPECT_EQ(w.mean_entropy, std::numeric_limits<float>::max());
  EXPECT_EQ(w.min_acceptance_rate, 1.0f);
  EXPECT_FALSE(w.prediction.has_value() || w.converged || w.full_pipeline_used);
  EXPECT_EQ(w.settings.canvas_size, 8u);
}

}  // namespace
}  // namespace zo::model
