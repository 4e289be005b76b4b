#include "server/state/app_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace zo::server::state {
namespace {

// A service whose readiness and shutdown result the test sets.
class FakeService final : public ModelService {
 public:
  bool is_ready() const override { return ready; }
  ServiceCallbacks& callbacks() override { return slots; }
  base::Status shutdown() override {
    ++shutdowns;
    return fail ? base::Status(base::err("join failed")) : base::Status{};
  }
  std::atomic<bool> ready{true};
  std::atomic<int> shutdowns{0};
  bool fail = false;
  ServiceCallbacks slots;
};

LiveState live(std::string id, std::shared_ptr<FakeService> service = nullptr) {
  if (!service) service = std::make_shared<FakeService>();
  return make_live_state(std::move(id), nullptr, std::move(service));
}

AppState state_with(LiveState startup, ServerLimits limits = {}) {
  return AppState::build(std::move(startup), config::ServerEnvConfig{}).with_limits(limits);
}

TEST(AppStateTest, RegistryReadersAndDefaultModel) {
  AppState s = state_with(live("b"));
  EXPECT_EQ(s.snapshot().generation, 1u);
  EXPECT_EQ(*s.snapshot().model_id, "b");
  auto a_service = std::make_shared<FakeService>();
  a_service->ready = false;
  EXPECT_EQ(s.publish_live(live("a", a_service), false), std::nullopt);
  EXPECT_EQ(s.model_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.unavailable_model_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(*s.snapshot_for_model(std::nullopt)->model_id, "b");
  EXPECT_EQ(s.snapshot_for_model("A"), std::nullopt);  // byte-wise, no case folding
  EXPECT_EQ(s.snapshot_for_model("a")->generation, 2u);
  // swap_live with the id of the default replaces it and leaves one entry.
  LiveState previous = s.swap_live(live("b"));
  EXPECT_EQ(previous.generation, 1u);
  EXPECT_EQ(s.model_ids().size(), 2u);
  EXPECT_EQ(s.snapshot().generation, 3u);
}

TEST(AppStateTest, PublishDisplacesAndForgetsTheOldGenerationOnly) {
  AppState s = state_with(live("m"));
  LiveState g1 = s.snapshot();
  s.add_request_owner(10, g1);
  std::optional<LiveState> displaced = s.publish_live(live("m"), true);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->generation, 1u);
  LiveState g2 = s.snapshot();
  s.add_request_owner(11, g2);
  EXPECT_EQ(s.snapshot_for_request(10), std::nullopt);  // owner forgotten with its generation
  EXPECT_EQ(s.snapshot_for_request(11)->generation, g2.generation);
  // An owner whose generation was replaced after submission is not found either.
  s.publish_live(live("m"), true);
  EXPECT_EQ(s.snapshot_for_request(11), std::nullopt);
}

TEST(AppStateTest, AdmissionOrderCapsAndModelChanged) {
  ServerLimits limits;
  limits.max_concurrent_requests = 1;
  AppState s = state_with(live("a"), limits);
  s.publish_live(live("b"), false);
  LiveState a = *s.snapshot_for_model("a");
  LiveState b = *s.snapshot_for_model("b");
  a.last_used_unix_secs->store(5);
  auto first = s.try_admit(a);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->leases.size(), 2u);
  EXPECT_NEAR(static_cast<double>(a.last_used_unix_secs->load()),
              static_cast<double>(unix_now_secs()), 2.0);
  // The process-wide cap refuses b although b's own cap has room; b's lease is given back.
  b.last_used_unix_secs->store(5);
  EXPECT_EQ(s.try_admit(b).error(), AdmissionError::Saturated);
  EXPECT_EQ(b.admission->in_flight(), 0u);
  EXPECT_EQ(b.last_used_unix_secs->load(), 5u);
  first.value() = AdmissionPermit{};  // gives the leases back
  EXPECT_EQ(s.admission()->in_flight(), 0u);
  // A snapshot taken before its model was replaced under the same id.
  s.publish_live(live("b"), false);
  EXPECT_EQ(s.try_admit(b).error(), AdmissionError::ModelChanged);
  EXPECT_EQ(b.admission->in_flight(), 0u);
  EXPECT_EQ(s.admission()->in_flight(), 0u);
  // Draining the per-model controller.
  LiveState b2 = *s.snapshot_for_model("b");
  auto guard = begin_drain(b2.admission);
  EXPECT_EQ(s.try_admit(b2).error(), AdmissionError::Draining);
}

TEST(AppStateTest, ParkingTwiceRetiresTheSupersededGenerationInTheBackground) {
  AppState s = state_with(live("keep"));
  auto first = std::make_shared<FakeService>();
  first->fail = true;  // a failing retire is only a warning
  s.park_live(live("m", first));
  s.park_live(live("m"));
  for (int i = 0; i < 2000 && first->shutdowns.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(first->shutdowns.load(), 1);
  EXPECT_TRUE(s.take_parked("m").has_value());
  EXPECT_FALSE(s.take_parked("m").has_value());
}

TEST(AppStateTest, WorkerCallbacksReachTheStateUntilItIsGone) {
  auto service = std::make_shared<FakeService>();
  std::optional<AppState> s = state_with(live("m", service));
  LiveState g1 = s->snapshot();
  for (std::uint64_t id = 1; id <= RequestOwners::kTerminalKeep + 1; ++id) {
    s->add_request_owner(id, g1);
  }
  for (std::uint64_t id = 1; id <= RequestOwners::kTerminalKeep + 1; ++id) {
    service->slots.request_terminal.call(id);
  }
  EXPECT_EQ(s->snapshot_for_request(1), std::nullopt);  // the oldest finished one is forgotten
  EXPECT_TRUE(s->snapshot_for_request(2).has_value());
  service->slots.pressure.call(GenerationPressureEvent::CommandQueueSaturated);
  service->slots.pressure.call(GenerationPressureEvent::StreamBacklogOverflow);
  service->slots.terminal_stats.call(TerminalRequestStats{1001, 10.0});
  EngineStepSample step;
  step.scheduled_tokens = 5;
  service->slots.step_report.call(step);
  const ServerMetrics& m = *s->metrics();
  EXPECT_EQ(m.generation_saturated_commands_total.load(), 1u);
  EXPECT_EQ(m.generation_stream_backlog_overflows_total.load(), 1u);
  EXPECT_EQ(m.generation_completed_requests_total.load(), 1u);
  EXPECT_EQ(m.serving().ttft_window_ms.back(), 2u);
  EXPECT_EQ(m.step_stats().at("m").scheduled_tokens_total, 5u);
  EXPECT_EQ(service->slots.execution_target()->model_id, "m");
  // Retiring the model folds its step counters into the retired totals.
  s->remove_model_tracking(g1);
  EXPECT_TRUE(m.step_stats().empty());
  EXPECT_EQ(m.retired_step_totals().scheduled_tokens_total, 5u);
  s.reset();
  g1 = LiveState{};
  service->slots.terminal_stats.call(TerminalRequestStats{});  // the state is gone: no effect
}

}  // namespace
}  // namespace zo::server::state
