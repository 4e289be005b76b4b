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

// The progress fields go out with every item; only a schedule-only step (nothing emitted, a
// phase that did not finish the block) reports no executed tokens.
TEST(DiffusionRoadTest, ProgressFieldsGoOutWithEveryItem) {
  struct Case {
    DiffusionProgress progress;
    bool emitted;
    std::uint8_t want_phase;
    std::uint32_t want_executed;
  };
  const Case cases[] = {
      {{3, false, std::nullopt}, false, core::kNoSchedulePhase, 4},
      {{5, false, false}, false, 0, 0},
      {{5, false, false}, true, 0, 4},
      {{9, true, true}, true, 1, 4},
  };
  for (const Case& c : cases) {
    core::RequestExecutionUpdate u;
    u.tokens_executed = 4;
    if (c.emitted) u.output_token = 7;
    apply_diffusion_progress(c.progress, u);
    EXPECT_EQ(u.schedule_position, c.progress.steps);
    EXPECT_EQ(u.schedule_flag, c.progress.finished);
    EXPECT_EQ(u.schedule_phase, c.want_phase);
    EXPECT_EQ(u.tokens_executed, c.want_executed);
  }
}

}  // namespace
}  // namespace zo::model
