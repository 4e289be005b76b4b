// The block telemetry of the diffusion road: counters add, the two minima keep the smallest
// block's basis points.
#include "model/execution/diffusion_road.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zo::model {
namespace {

TEST(DiffusionRoadTest, BasisPointsRoundHalfAwayAndSaturate) {
  struct Case {
    float x;
    std::uint64_t want;
  };
  const Case cases[] = {{0.0f, 0},         {0.12345f, 1235},   {1.0f, 10000},         {-0.5f, 0},
                        {NAN, UINT32_MAX}, {1e9f, UINT32_MAX}, {0.00006103515625f, 1}};
  for (const Case& c : cases) EXPECT_EQ(diffusion_basis_points(c.x), c.want) << c.x;
}

TEST(DiffusionRoadTest, BlocksAddUpAndKeepTheirMinima) {
  ItemTelemetry t;
  DiffusionBlockReport a;
  a.denoise_steps = 5;
  a.min_mean_entropy = 0.5f;
  a.min_acceptance_rate = 0.25f;
  a.converged = a.acceptance = true;
  a.commit_skipped = true;
  DiffusionBlockReport b;
  b.denoise_steps = 7;
  b.min_mean_entropy = 0.75f;
  b.min_acceptance_rate = 0.125f;
  record_diffusion_block(t, a);
  record_diffusion_block(t, b);
  EXPECT_EQ(t.at(CoreKey::DiffusionBlocks), 2u);
  EXPECT_EQ(t.at(CoreKey::DiffusionDenoiseSteps), 12u);
  EXPECT_EQ(t.at(CoreKey::DiffusionConvergedBlocks), 1u);
  EXPECT_EQ(t.at(CoreKey::DiffusionConvergedAcceptance), 1u);
  EXPECT_EQ(t.at(CoreKey::DiffusionCommitSkipped), 1u);
  EXPECT_EQ(t.at(CoreKey::DiffusionMinEntropyBp), 5000u);
  EXPECT_EQ(t.at(CoreKey::DiffusionMinAcceptanceRateBp), 1250u);
}

}  // namespace
}  // namespace zo::model
