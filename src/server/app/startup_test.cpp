#include "server/app/startup.h"

#include <gtest/gtest.h>

#include "server/state/test_support.h"

namespace zo::server::app {
namespace {

sdk::SessionResult<sdk::EngineSession> refuse_with(sdk::EngineSessionError e) { return base::err(std::move(e)); }

StartupPlan plan_for(std::string id) {
  StartupPlan plan;
  plan.model_id = std::move(id);
  return plan;
}

TEST(StartupModelTest, ServedUnservedOrFailedByTheSessionBuild) {
  config::ServerEnvConfig env;
  // A session that builds: the model is served by its running worker.
  auto served =
      build_startup_model(plan_for("served"), nullptr, {}, env, [] { return state::testing::deterministic_session(); });
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served->unserved_reason, std::nullopt);
  ASSERT_TRUE(served->live.service);
  EXPECT_TRUE(served->live.service->state()->ready.load());
  // Native execution missing from this build: served without a service, with the reason.
  auto unserved = build_startup_model(plan_for("unserved"), nullptr, {}, env, [] {
    return refuse_with(sdk::EngineSessionError::not_supported_yet("native MLX request execution is not supported yet"));
  });
  ASSERT_TRUE(unserved.ok()) << unserved.error();
  EXPECT_EQ(unserved->unserved_reason, "native MLX request execution is not supported yet");
  EXPECT_EQ(unserved->live.service, nullptr);
  EXPECT_EQ(*unserved->live.model_id, "unserved");
  ASSERT_TRUE(unserved->live.session_config);
  // Any other start failure ends start-up with the session's own text.
  auto failed = build_startup_model(plan_for("failed"), nullptr, {}, env, [] {
    return refuse_with(sdk::EngineSessionError::whisper_failed("Whisper speech models are not supported yet"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            sdk::EngineSessionError::whisper_failed("Whisper speech models are not supported yet").message());
}

TEST(StartupModelTest, StoppingTheServicesEndsOpenStreamsAndJoinsTheWorkers) {
  state::AppState app = state::testing::deterministic_app_state("m");
  state::LiveState live = app.snapshot();
  sdk::GenerateRequest request;
  request.input_tokens = {1};
  request.max_output_tokens = 100000;
  auto rx = live.service->start_stream(request, {}, 5);
  ASSERT_TRUE(rx.ok());
  stop_generation_services(app);
  EXPECT_FALSE(live.service->state()->ready.load());
  // A stream still open at the stop ends with a terminal item (normally the worker's shutdown
  // error), never hangs.
  bool terminal = false;
  while (auto item = rx.value().recv()) terminal = terminal || generation::is_terminal_item(*item);
  EXPECT_TRUE(terminal);
  EXPECT_EQ(live.service->generate(request, {}, 6, std::nullopt).error().kind,
            generation::GenerationServiceError::Kind::Unavailable);
}

}  // namespace
}  // namespace zo::server::app
