/*
 * Feeds hand-made step reports and request outcomes to the statistics and checks the resulting
 * numbers: restarts of route counters, folding, the choice of memory figures, and the latency
 * window and average.
 */
#include "server/state/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zo::server::state {
namespace {

// The other report fields keep their defaults, so these samples exercise the route handling and
// the step count.
sdk::EngineStepReport with_routes(std::map<std::string, std::uint32_t> routes) {
  sdk::EngineStepReport s;
  s.route.emplace().crossover_decisions = std::move(routes);
  return s;
}

TEST(EngineStepStatsTest, RouteCountersTrackIncreasesAndRestarts) {
  EngineStepStats st;
  st.apply(with_routes({{"zo_mtp_draft_tokens", 100}, {"zo_mlx_prefix_cache_hits", 3}}));
  st.apply(with_routes({{"zo_mtp_draft_tokens", 40}, {"zo_mlx_prefix_cache_hits", 2}}));
  st.apply(with_routes({{"zo_mtp_draft_tokens", 80}, {"zo_mlx_mtp_model_policy_active", 1}}));
  st.apply(sdk::EngineStepReport{});  // no route metadata: only the report fields change
  // The drop from 100 to 40 counts as 40 new tokens, and the rise to 80 as another 40.
  EXPECT_EQ(st.route_totals["zo_mtp_draft_tokens"], 100u + 40u + 40u);
  EXPECT_EQ(st.route_last["zo_mtp_draft_tokens"], 80u);
  EXPECT_EQ(st.route_totals["zo_mlx_prefix_cache_hits"], 5u);
  EXPECT_EQ(st.route_latest["zo_mlx_mtp_model_policy_active"], 1u);
  EXPECT_EQ(st.steps_total, 4u);
  EngineStepStats totals;
  st.fold_into(totals);
  st.fold_into(totals);
  // Two folds of 180 give 360, which shows that folding adds to the target and does not assign.
  EXPECT_EQ(totals.route_totals["zo_mtp_draft_tokens"], 360u);
  EXPECT_EQ(totals.steps_total, 8u);
  EXPECT_TRUE(totals.route_last.empty());  // latest values are not carried over
}

TEST(EngineStepStatsTest, MemoryBlockNeedsKvSnapshots) {
  EngineStepStats st;
  // A reported count of 0 is treated like a missing one, so the 9 KiB are ignored.
  st.apply(with_routes({{"zo_mlx_kv_request_snapshots", 0}, {"zo_mlx_kv_capacity_kib", 9}}));
  EXPECT_FALSE(st.memory.has_value());
  st.apply(with_routes(
      {{"zo_mlx_kv_request_snapshots", 1}, {"zo_mlx_kv_capacity_kib", 2}, {"zo_mlx_kv_linear_state_kib", 1}}));
  ASSERT_TRUE(st.memory.has_value());
  EXPECT_EQ(st.memory->kv_capacity_bytes, 2048u);
  // No slabs were reported, so the capacity counts: 2048 + 1024 of linear state.
  EXPECT_EQ(st.memory->physical_kv_bytes(), 3072u);
  st.apply(with_routes({{"zo_mlx_kv_request_snapshots", 2}}));
  EXPECT_EQ(st.memory->kv_capacity_bytes, 0u);  // a missing key writes 0
  ModelMemoryGauges big;
  big.kv_linear_state_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  big.kv_paged_pool_slab_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  big.kv_capacity_bytes = 7;
  // The non-zero slabs win over the capacity of 7, and the sum stops at the maximum.
  EXPECT_EQ(big.physical_kv_bytes(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ServerMetricsTest, TerminalStatsWindowAndEwma) {
  ServerMetrics m;
  m.record_terminal({1001, 10.0});
  m.record_terminal({1000, 20.0});
  for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)}) m.record_terminal({std::nullopt, bad});
  ServingStats s = m.serving();
  // 1001 us rounds up to 2 ms and 1000 us is exactly 1; the four bad samples had no first-token
  // time.
  EXPECT_EQ(s.ttft_window_ms, (std::deque<std::uint64_t>{2, 1}));
  EXPECT_DOUBLE_EQ(*s.decode_tok_per_sec_ewma, 12.0);
  for (int i = 0; i < 600; ++i) m.record_terminal({static_cast<std::uint64_t>(i) * 1000, {}});
  s = m.serving();
  EXPECT_EQ(s.ttft_window_ms.size(), 512u);
  // Of 602 samples the oldest 90 are gone: the first two and the values 0 to 87.
  EXPECT_EQ(s.ttft_window_ms.front(), 88u);
  // 2 + 4 + 600, since requests with unusable rates are counted too.
  EXPECT_EQ(m.generation_completed_requests_total.load(), 606u);
}

}  // namespace
}  // namespace zo::server::state
