#include "server/app/startup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/env.h"
#include "core/engine/engine_core.h"
#include "http/server.h"
#include "http/test_support.h"
#include "server/config/args.h"
#include "server/routes/router.h"
#include "server/state/test_support.h"

namespace zo::server::app {
namespace {

sdk::SessionResult<sdk::EngineSession> refuse_with(sdk::EngineSessionError e) { return base::err(std::move(e)); }

StartupPlan plan_for(std::string id) {
  StartupPlan plan;
  plan.model_id = std::move(id);
  return plan;
}

// The backend options choose native or delegated serving; the delegated tiers take their server,
// program and timeout options, and a tier without what it needs ends start-up.
TEST(StartupBackendTest, DelegatedOptionsBecomeTheSessionsBackend) {
  auto session_of = [](std::vector<std::string> extra) -> base::Result<sdk::EngineSessionConfig> {
    std::vector<std::string> argv = {"zo-engine-server", "--model-id", "m", "--mlx-model-artifacts-dir", "/m"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto args = config::parse_server_args(argv);
    if (!args.ok()) return base::err(args.error().text);
    ZO_TRY(StartupPlan plan, plan_startup(*args));
    return build_session_config(*args, plan);
  };
  auto cli = session_of({"--support-tier", "llama-cpp", "--llama-model-path", "m.gguf"});
  ASSERT_TRUE(cli.ok()) << cli.error();
  EXPECT_EQ(cli->selected_backend, sdk::SelectedBackend::LlamaCpp);
  ASSERT_TRUE(cli->llama_backend.has_value());
  const auto* program = std::get_if<sdk::LlamaCppCliConfig>(&*cli->llama_backend);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->cli_path, "llama-cli");
  EXPECT_EQ(program->model_path, "m.gguf");

  auto server = session_of({"--support-tier", "llama-cpp", "--llama-server-url", "http://127.0.0.1:9",
                            "--delegated-http-read-timeout-secs", "7"});
  ASSERT_TRUE(server.ok()) << server.error();
  const auto* url = std::get_if<sdk::LlamaCppServerConfig>(&*server->llama_backend);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(url->timeouts.connect, std::chrono::seconds(30));
  EXPECT_EQ(url->timeouts.read, std::chrono::seconds(7));
  EXPECT_EQ(url->timeouts.write, std::chrono::seconds(300));

  auto mlx_lm = session_of({"--support-tier", "mlx-lm-delegated", "--mlx-lm-server-url", "http://127.0.0.1:8"});
  ASSERT_TRUE(mlx_lm.ok()) << mlx_lm.error();
  EXPECT_EQ(mlx_lm->selected_backend, sdk::SelectedBackend::MlxLmDelegated);
  ASSERT_TRUE(mlx_lm->mlx_lm_backend.has_value());
  EXPECT_EQ(mlx_lm->mlx_lm_backend->base_url, "http://127.0.0.1:8");

  // --mlx serves natively whatever the tier (the native session then needs a supported host).
  auto native_args = config::parse_server_args(std::vector<std::string>{"zo-engine-server", "--model-id", "m",
                                                                        "--mlx-model-artifacts-dir", "/m",
                                                                        "--support-tier", "llama-cpp", "--mlx"});
  ASSERT_TRUE(native_args.ok());
  auto native_plan = plan_startup(*native_args);
  ASSERT_TRUE(native_plan.ok()) << native_plan.error();
  EXPECT_TRUE(native_plan->native);

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--support-tier", "llama-cpp"}, "support_tier llama_cpp requires llama_server_url or llama_model_path"},
      {{"--support-tier", "llama-cpp", "--llama-model-path", "m.gguf", "--llama-server-url", "http://x"},
       "support_tier llama_cpp accepts either llama_server_url or llama_model_path, not both"},
      {{"--support-tier", "mlx-lm-delegated"}, "support_tier mlx_lm_delegated requires mlx_lm_server_url"},
      {{"--delegated-http-read-timeout-secs", "0"}, "delegated HTTP timeout values must be greater than zero"},
  };
  for (const auto& [extra, message] : refused) {
    auto r = session_of(extra);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error(), message);
  }
}

// Without a model directory a delegated tier's own configuration error is reported; a complete
// delegated configuration needs no local model files, and a native model is left to its session.
TEST(StartupBackendTest, DelegatedBackendsNeedNoModelDirectory) {
  base::ScopedEnvOverride env_dir("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR", std::nullopt);
  auto args_of = [](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"zo-engine-server"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto args = config::parse_server_args(argv);
    EXPECT_TRUE(args.ok());
    return *args;
  };
  auto plan_of = [&](std::vector<std::string> extra) { return plan_startup(args_of(std::move(extra))); };
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--support-tier", "llama-cpp"}, "support_tier llama_cpp requires llama_server_url or llama_model_path"},
      {{"--support-tier", "llama-cpp", "--llama-model-path", "m.gguf", "--llama-server-url", "http://x"},
       "support_tier llama_cpp accepts either llama_server_url or llama_model_path, not both"},
      {{"--support-tier", "mlx-lm-delegated"}, "support_tier mlx_lm_delegated requires mlx_lm_server_url"},
  };
  for (const auto& [extra, message] : refused) {
    auto plan = plan_of(extra);
    ASSERT_FALSE(plan.ok()) << message;
    EXPECT_EQ(plan.error().substr(0, message.size()), message);
  }
  const std::vector<std::string> served[] = {
      {"--support-tier", "mlx-lm-delegated", "--mlx-lm-server-url", "http://127.0.0.1:8"},
      {"--support-tier", "llama-cpp", "--llama-server-url", "http://127.0.0.1:9"},
  };
  for (const auto& extra : served) {
    auto plan = plan_of(extra);
    ASSERT_TRUE(plan.ok()) << extra[1] << ": " << plan.error();
    EXPECT_FALSE(plan->native);
    EXPECT_EQ(plan->model_dir, std::nullopt);
    EXPECT_EQ(plan->model_id, "qwen3");
    auto config = build_session_config(args_of(extra), *plan);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->mlx_model_artifacts_dir, std::nullopt);
  }
  // A native model without a directory plans through; building its engine session refuses it.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--mlx"}}) {
    auto plan = plan_of(extra);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_TRUE(plan->native);
    EXPECT_EQ(plan->model_dir, std::nullopt);
    EXPECT_EQ(plan->model_id, "qwen3");
  }
}

// A directory given only through VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR is the session
// configuration's own: start-up plans without one, and the runtime report names the
// environment as its source.
TEST(StartupPlanTest, DirectoryFromTheEnvironmentIsTheSessionConfigurationsOwn) {
  base::ScopedEnvOverride env_dir("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR", "/from/env");
  auto args = config::parse_server_args(std::vector<std::string>{"zo-engine-server", "--model-id", "m"});
  ASSERT_TRUE(args.ok());
  auto plan = plan_startup(*args);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->model_dir, std::nullopt);
  auto config = build_session_config(*args, *plan);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->mlx_model_artifacts_dir, std::filesystem::path("/from/env"));
  EXPECT_EQ(config->mlx_model_artifacts_source, sdk::NativeArtifactsSource::ExplicitEnv);
  // The option wins over the variable and is the configuration's explicit directory.
  auto given = config::parse_server_args(
      std::vector<std::string>{"zo-engine-server", "--model-id", "m", "--mlx-model-artifacts-dir", "/given"});
  ASSERT_TRUE(given.ok());
  auto given_plan = plan_startup(*given);
  ASSERT_TRUE(given_plan.ok()) << given_plan.error();
  auto given_config = build_session_config(*given, *given_plan);
  ASSERT_TRUE(given_config.ok()) << given_config.error();
  EXPECT_EQ(given_config->mlx_model_artifacts_dir, std::filesystem::path("/given"));
  EXPECT_EQ(given_config->mlx_model_artifacts_source, sdk::NativeArtifactsSource::ExplicitConfig);
}

// Either signal ends the wait (each raised once the listeners are installed).
TEST(StartupSignalTest, SigintOrSigtermEndsTheWait) {
  for (int signal : {SIGTERM, SIGINT}) {
    bool ready = false;
    shutdown_signal([&] {
      ready = true;
      std::raise(signal);
    });
    EXPECT_TRUE(ready) << signal;
  }
}

// --grpc-bind-address takes a literal socket address; host names are not looked up.
TEST(StartupGrpcTest, BindAddressMustBeALiteralSocketAddress) {
  for (const char* ok :
       {"127.0.0.1:50051", "0.0.0.0:0", "[::1]:50051", "[::]:65535", "[fe80::1%2]:9", "10.0.0.1:080"}) {
    EXPECT_TRUE(check_grpc_bind_address(ok).ok()) << ok;
  }
  for (const char* bad :
       {"localhost:50051", "no.such.host.invalid:50051", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+80",
        "::1:50051", "[::1]", "[::1]:x", "01.2.3.4:80", "1.2.3:80", " 127.0.0.1:80", "[fe80::1%eth0]:9", ""}) {
    base::Status s = check_grpc_bind_address(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error(), "invalid --grpc-bind-address " + std::string(bad) + ": invalid socket address syntax");
  }
}

TEST(StartupModelTest, ServedOrFailedByTheSessionBuild) {
  config::ServerEnvConfig env;
  // A session that builds: the model is served by its running worker.
  auto served =
      build_startup_model(plan_for("served"), nullptr, {}, env, [] { return state::testing::deterministic_session(); });
  ASSERT_TRUE(served.ok()) << served.error();
  ASSERT_TRUE(served->live.service);
  EXPECT_TRUE(served->live.service->state()->ready.load());
  // Every start failure, a "not supported yet" refusal included, ends start-up with the
  // session's own text.
  const sdk::EngineSessionError refusals[] = {
      sdk::EngineSessionError::not_supported_yet("native MLX request execution is not supported yet"),
      sdk::EngineSessionError::whisper_failed("Whisper speech models are not supported yet"),
  };
  for (const sdk::EngineSessionError& refusal : refusals) {
    auto failed = build_startup_model(plan_for("failed"), nullptr, {}, env, [refusal] { return refuse_with(refusal); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), refusal.message());
  }
}

TEST(StartupModelTest, StoppingTheServicesEndsOpenStreamsAndJoinsTheWorkers) {
  // A pool that holds the whole long stream, so that it is admitted and still open at the stop.
  state::testing::DeterministicModelOptions options;
  options.total_blocks = 8192;
  state::AppState app = state::testing::deterministic_app_state("m", options);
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

// A stream still running when the stop's grace runs out ends with an error event (the worker's
// stop) before its connection is closed, instead of being cut mid-stream.
TEST(StopServingTest, AStreamStillRunningAtTheGraceEndGetsAnErrorEvent) {
  state::testing::DeterministicModelOptions o;
  auto started = generation::NativeGenerationService::spawn_with_recycle_threshold(
      [o] {
        auto session = state::testing::deterministic_session(o);
        if (session.ok()) {
          session.value().core().runner = std::make_unique<state::testing::PausingRunner>(std::chrono::milliseconds(5));
        }
        return session;
      },
      o.tuning);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto [service, report] = std::move(started).value();
  state::AppState app = state::AppState::build(
      state::make_live_state(
          "m", nullptr, std::move(service), std::move(report),
          std::make_shared<const sdk::EngineSessionConfig>(state::testing::deterministic_session_config(o))),
      {});
  auto server = http::Server::start(http::ServerOptions{}, routes::build_router_with_rate_limit(app, false));
  ASSERT_TRUE(server.ok()) << server.error();
  http::testing::SseStreamReader stream(
      *http::parse_url("http://127.0.0.1:" + std::to_string((*server)->port())), "/v1/generate/stream",
      R"({"input_tokens":[1],"max_output_tokens":3000,"sampling":{"ignore_eos":true}})");
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(stream.until("step"));
  // 3000 paced steps outlast the grace; the stream is read on while the stop runs.
  std::thread stopper([&] { stop_serving(**server, nullptr, app, std::chrono::milliseconds(200)); });
  while (stream.next()) {
  }
  stopper.join();
  const std::vector<http::SseMessage>& events = stream.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].event, "error");
  EXPECT_NE(events[events.size() - 2].data.find("native generation worker shut down"), std::string::npos)
      << events[events.size() - 2].data;
  EXPECT_EQ(events.back().data, "[DONE]");
  EXPECT_FALSE(app.snapshot().service->state()->ready.load());
}

}  // namespace
}  // namespace zo::server::app
