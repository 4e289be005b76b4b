/*
 * Exercises admission from the caller's side: uncapped and capped controllers, refusal while
 * draining, and waiting until no permit is held. Permits are given back by destruction, so the
 * block scopes and clear() are what bring in_flight down.
 */
#include "server/state/admission.h"

#include <gtest/gtest.h>

#include <thread>

namespace zo::server::state {
namespace {

TEST(AdmissionTest, UnlimitedNeverSaturatesButDrains) {
  auto c = AdmissionController::create(std::nullopt);
  std::vector<AdmissionPermit> held;
  for (int i = 0; i < 100; ++i) {
    auto p = AdmissionController::try_admit(c);
    ASSERT_TRUE(p.ok());
    held.push_back(std::move(p).value());
  }
  EXPECT_EQ(c->in_flight(), 100u);
  {
    auto g1 = begin_drain(c);
    {
      auto g2 = begin_drain(c);
      EXPECT_EQ(AdmissionController::try_admit(c).error(), AdmissionError::Draining);
    }
    // g2 has ended but g1 still holds the drain, so overlapping drains add up and admission
    // reopens with the last guard.
    EXPECT_EQ(AdmissionController::try_admit(c).error(), AdmissionError::Draining);
  }
  EXPECT_TRUE(AdmissionController::try_admit(c).ok());
  held.clear();
  EXPECT_EQ(c->in_flight(), 0u);
}

TEST(AdmissionTest, CapRefusesAtOnceAndReleaseAdmitsAgain) {
  auto c = AdmissionController::create(1);
  auto first = AdmissionController::try_admit(c);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(AdmissionController::try_admit(c).error(), AdmissionError::Saturated);
  EXPECT_EQ(c->in_flight(), 1u);
  {
    // Moving hands the lease over, so the count stays at 1 until moved leaves this block.
    AdmissionPermit moved = std::move(first).value();
    EXPECT_EQ(c->in_flight(), 1u);
  }
  EXPECT_EQ(c->in_flight(), 0u);
  EXPECT_TRUE(AdmissionController::try_admit(c).ok());
  // A draining controller refuses even with free permits.
  auto guard = begin_drain(c);
  EXPECT_EQ(AdmissionController::try_admit(c).error(), AdmissionError::Draining);
}

TEST(AdmissionTest, WaitForIdle) {
  auto c = AdmissionController::create(std::nullopt);
  EXPECT_TRUE(c->wait_for_idle_until(std::chrono::steady_clock::now()));
  auto p = AdmissionController::try_admit(c);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(c->wait_for_idle_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  // The lambda moves its permit into a local, which gives it back when the body ends and lets
  // wait_for_idle return.
  std::thread release([permit = std::move(p).value()]() mutable { AdmissionPermit gone = std::move(permit); });
  c->wait_for_idle();
  release.join();
  EXPECT_EQ(c->in_flight(), 0u);
}

}  // namespace
}  // namespace zo::server::state
