#include "server/state/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/state/test_support.h"

namespace zo::server::state {
namespace {

using testing::deterministic_live_state;

LiveState live(std::string id) { return deterministic_live_state(std::move(id)); }

// Makes the service's worker end through a fatal error (a bulk job that throws).
void crash_worker(generation::NativeGenerationService& service) {
  auto crashed = service.execute<int>(
      [](sdk::EngineSession&) -> sdk::SessionResult<int> { throw std::runtime_error("worker blew up"); });
  EXPECT_EQ(crashed.error().kind, generation::GenerationServiceError::Kind::Unavailable);
  while (service.state()->ready.load()) std::this_thread::yield();
}

AppState state_with(LiveState startup, ServerLimits limits = {}) {
  return AppState::build(std::move(startup), config::ServerEnvConfig{}).with_limits(limits);
}

TEST(AppStateTest, RegistryReadersAndDefaultModel) {
  AppState s = state_with(live("b"));
  EXPECT_EQ(s.snapshot().generation, 1u);
  EXPECT_EQ(*s.snapshot().model_id, "b");
  LiveState stopped = live("a");
  ASSERT_TRUE(stopped.service->shutdown().ok());
  EXPECT_EQ(s.publish_live(stopped, false), std::nullopt);
  EXPECT_EQ(s.publish_live(testing::unserved_live_state("0"), false), std::nullopt);
  EXPECT_EQ(s.model_ids(), (std::vector<std::string>{"0", "a", "b"}));
  // A stopped worker and a model without a service are unavailable; a running one is not.
  EXPECT_EQ(s.unavailable_model_ids(), (std::vector<std::string>{"0", "a"}));
  EXPECT_EQ(*s.snapshot_for_model(std::nullopt)->model_id, "b");
  EXPECT_EQ(s.snapshot_for_model("A"), std::nullopt);  // byte-wise, no case folding
  EXPECT_EQ(s.snapshot_for_model("a")->generation, 2u);
  EXPECT_EQ(s.snapshot_for_model("0")->generation, 3u);
  // swap_live with the id of the default replaces it and leaves one entry.
  LiveState previous = s.swap_live(live("b"));
  EXPECT_EQ(previous.generation, 1u);
  EXPECT_EQ(s.model_ids().size(), 3u);
  EXPECT_EQ(s.snapshot().generation, 4u);
  // Retiring stops the worker; retiring a model without a service succeeds at once.
  std::shared_ptr<generation::NativeGenerationService> service = previous.service;
  EXPECT_TRUE(AppState::retire(std::move(previous)).ok());
  EXPECT_FALSE(service->state()->ready.load());
  EXPECT_EQ(service->generate({}, {}, 1, std::nullopt).error().kind,
            generation::GenerationServiceError::Kind::Unavailable);
  EXPECT_TRUE(AppState::retire(*s.snapshot_for_model("0")).ok());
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
  EXPECT_NEAR(static_cast<double>(a.last_used_unix_secs->load()), static_cast<double>(unix_now_secs()), 2.0);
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

// A request's admission with its id: a refusal uses up an id only when the id comes first, and
// a permit the request already holds is used without admitting again.
TEST(AppStateTest, AdmitRequestTakesItsIdInTheGivenOrder) {
  ServerLimits limits;
  limits.max_concurrent_requests = 1;
  AppState s = state_with(live("a"), limits);
  const LiveState a = s.snapshot();
  auto first = s.admit_request(a);
  ASSERT_TRUE(first.ok());
  const std::uint64_t id = first->request_id;
  EXPECT_EQ(s.admission()->in_flight(), 1u);
  EXPECT_EQ(s.admit_request(a).error(), AdmissionError::Saturated);
  EXPECT_EQ(s.admit_request(a, RequestIdOrder::kBeforeAdmission).error(), AdmissionError::Saturated);
  auto held = s.admit_request(a, RequestIdOrder::kAfterAdmission, std::move(first->permit));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->request_id, id + 2);  // the refusal after its id used id + 1
  EXPECT_EQ(s.admission()->in_flight(), 1u);
  held->permit = AdmissionPermit{};
  EXPECT_EQ(s.admission()->in_flight(), 0u);
}

TEST(AppStateTest, ParkingTwiceRetiresTheSupersededGenerationInTheBackground) {
  AppState s = state_with(live("keep"));
  LiveState first = live("m");
  crash_worker(*first.service);  // its retire fails: only a warning
  std::weak_ptr<generation::NativeGenerationService> watch = first.service;
  s.park_live(std::move(first));
  s.park_live(live("m"));
  while (!watch.expired()) std::this_thread::yield();  // retired and released in the background
  EXPECT_TRUE(s.take_parked("m").has_value());
  EXPECT_FALSE(s.take_parked("m").has_value());
}

TEST(AppStateTest, WorkerCallbacksReachTheStateUntilItIsGone) {
  std::optional<AppState> s = state_with(live("m"));
  std::shared_ptr<generation::ServiceState> service = s->snapshot().service->state();
  LiveState g1 = s->snapshot();
  for (std::uint64_t id = 1; id <= RequestOwners::kTerminalKeep + 1; ++id) {
    s->add_request_owner(id, g1);
  }
  for (std::uint64_t id = 1; id <= RequestOwners::kTerminalKeep + 1; ++id) {
    service->stepwise_terminal_callback.call(id);
  }
  EXPECT_EQ(s->snapshot_for_request(1), std::nullopt);  // the oldest finished one is forgotten
  EXPECT_TRUE(s->snapshot_for_request(2).has_value());
  service->pressure_callback.call(generation::GenerationPressureEvent::QueueSaturated);
  service->pressure_callback.call(generation::GenerationPressureEvent::StreamBacklogOverflow);
  service->terminal_stats_callback.call(generation::TerminalRequestStats{1001, 10.0});
  sdk::EngineStepReport step;
  step.scheduled_tokens = 5;
  service->step_report_callback.call(step);
  const ServerMetrics& m = *s->metrics();
  EXPECT_EQ(m.generation_saturated_commands_total.load(), 1u);
  EXPECT_EQ(m.generation_stream_backlog_overflows_total.load(), 1u);
  EXPECT_EQ(m.generation_completed_requests_total.load(), 1u);
  EXPECT_EQ(m.serving().ttft_window_ms.back(), 2u);
  EXPECT_EQ(m.step_stats().at("m").scheduled_tokens_total, 5u);
  EXPECT_EQ(*service->execution_target()->model_id, "m");
  EXPECT_EQ(service->execution_target()->arbiter, s->execution_arbiter());
  { auto turn = s->execution_arbiter()->acquire("m", generation::ExecutionWorkClass::EngineStep); }
  // Retiring the model folds its step counters into the retired totals and drops its device
  // statistics; the arbiter still remembers its last activity, so another model sees a sibling.
  s->remove_model_tracking(g1);
  EXPECT_TRUE(m.step_stats().empty());
  EXPECT_EQ(m.retired_step_totals().scheduled_tokens_total, 5u);
  EXPECT_TRUE(s->execution_arbiter()->tracks_multiple_models("other"));
  s->execution_arbiter()->with_state([](const generation::ModelExecutionState& st) {
    EXPECT_TRUE(st.stats.empty());
    EXPECT_EQ(st.last_granted, std::nullopt);
  });
  s.reset();
  g1 = LiveState{};
  service->terminal_stats_callback.call(generation::TerminalRequestStats{});  // the state is gone: no effect
}

// Records every model it is asked to advertise; refuses "bad".
struct RecordingAdvertisement final : ModelAdvertisement {
  std::vector<std::string> models;
  base::Result<void, std::string> update_model(const std::string& model_id) override {
    models.push_back(model_id);
    if (model_id == "bad") return base::err(std::string("refused"));
    return {};
  }
};

TEST(AppStateTest, TheAdvertisedModelFollowsTheDefaultModel) {
  AppState app = AppState::build(live("a"), config::ServerEnvConfig{});
  auto advertisement = std::make_shared<RecordingAdvertisement>();
  app.set_model_advertisement(advertisement);
  (void)app.publish_live(live("b"), false);  // not the default: nothing to advertise
  (void)app.publish_live(live("c"), true);
  (void)AppState::retire(app.swap_live(live("d")));  // replaces the default c
  (void)app.publish_live(live("bad"), true);         // a refused update is only logged
  auto gone = app.unregister_model("bad");           // the default moves to the first id, "a"
  ASSERT_TRUE(gone.ok());
  (void)AppState::retire(std::move(gone).value());
  EXPECT_EQ(advertisement->models, (std::vector<std::string>{"a", "c", "d", "bad", "a"}));
  EXPECT_EQ(app.unregister_model("zz").error(), UnregisterError::NotFound);
  EXPECT_EQ(app.take_model_advertisement(), advertisement);
  (void)app.publish_live(live("e"), true);  // no advertiser any more
  EXPECT_EQ(advertisement->models.size(), 5u);
  for (const std::string& id : app.model_ids()) {
    if (id != app.default_model_id()) (void)AppState::retire(std::move(app.unregister_model(id)).value());
  }
  EXPECT_EQ(app.unregister_model(app.default_model_id()).error(), UnregisterError::LastModel);
  (void)AppState::retire(app.snapshot());
}

}  // namespace
}  // namespace zo::server::state
