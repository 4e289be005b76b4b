/*
 * Tests how live models are built, warmed and configured, mostly with a deterministic session in
 * place of a real model. Whether warm-up ran is read indirectly from the session's next request
 * id, since warm-up ids start near 2^63 and a fresh session starts at 1. Warmed ids are remembered
 * for the whole process, so the warm-up test uses model ids of its own. The shared-weights test
 * writes a small model pack to disk and generates tokens from it. The last test sends a request
 * through the complete path of admission, worker and metrics.
 */
#include "server/state/live_build.h"

#include <gtest/gtest.h>

#include <limits>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "model/runner/runner.h"
#include "sdk/stateless_context.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::state {
namespace {

using generation::GenerationServiceStartError;
using testing::deterministic_session;
using testing::DeterministicModelOptions;

// Repeats the base of warmup_request_id, 2^63 - 1, so that the expected ids below are computed
// independently of that function.
constexpr std::uint64_t kWarmupBase = std::numeric_limits<std::int64_t>::max();

// The request-id watermark of the service's session: above 2^63 - 1 once warm-up ran.
std::uint64_t next_request_id(generation::NativeGenerationService& service) {
  // The session belongs to the worker, so the value is read by a command that runs there. Commands
  // sent earlier by this thread, such as warm-up, have already been waited for.
  return service
      .execute<std::uint64_t>(
          [](sdk::EngineSession& s) -> sdk::SessionResult<std::uint64_t> { return s.next_request_id(); })
      .value();
}

// The default configuration selects the native backend, so a build with it is eligible for
// warm-up. The factory supplies the session, which is why no model files are needed.
StartResult build(const std::string& id, sdk::EngineSessionConfig config = {}) {
  return build_live_state_with_factory(id, nullptr, config, config::ServerEnvConfig{},
                                       [] { return deterministic_session(); });
}

TEST(LiveBuildTest, NativeModelIsWarmedOncePerModelIdOnly) {
  auto first = build("warm-once");
  ASSERT_TRUE(first.ok()) << first.error().message();
  LiveState live = std::move(first).value();
  EXPECT_EQ(live.generation, 0u);
  EXPECT_TRUE(live.runtime_report.has_value());
  EXPECT_EQ(live.admission->cap(), std::nullopt);
  EXPECT_TRUE(live.service->state()->ready.load());
  // The last request of a pass has index 2, so its id is at least the base plus 2 whatever the
  // clock adds. The watermark must lie above that.
  EXPECT_GT(next_request_id(*live.service), kWarmupBase + 2);
  // Loading the same id again (a fresh worker) sends no warm-up requests.
  auto again = build("warm-once");
  ASSERT_TRUE(again.ok());
  // The second build has a new worker and a new session. A watermark still at 1 shows that no
  // request, warm-up included, has run on it.
  EXPECT_EQ(next_request_id(*again.value().service), 1u);
  // Delegated backends are never warmed.
  sdk::EngineSessionConfig delegated;
  delegated.selected_backend = sdk::SelectedBackend::LlamaCpp;
  // A new id is used here, so the missing warm-up is due to the backend and not to an id already
  // claimed.
  auto other = build("warm-delegated", delegated);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(next_request_id(*other.value().service), 1u);
}

TEST(LiveBuildTest, WarmupRequestsAndTheirIds) {
  // The time part repeats every 50 seconds: second 1 adds 1000, second 49 adds 49000 and second 50
  // adds 0 again. No time at all adds 0 as well.
  EXPECT_EQ(warmup_request_id(0, std::nullopt), kWarmupBase);
  EXPECT_EQ(warmup_request_id(2, 1), kWarmupBase + 2 + 1000);
  EXPECT_EQ(warmup_request_id(1, 49), kWarmupBase + 1 + 49000);
  EXPECT_EQ(warmup_request_id(0, 50), kWarmupBase);
  // The base plus itself is 2^64 - 2, which leaves room for 1, so adding 49000 has to stop at the
  // maximum.
  EXPECT_EQ(warmup_request_id(kWarmupBase, 49), std::numeric_limits<std::uint64_t>::max());
  // One warm-up request runs on the worker and its id raises the session's watermark.
  auto [service, report] = testing::spawn_deterministic_service();
  // Index 7 lies outside the range a normal pass uses, so the watermark checked next can come from
  // this request alone.
  EXPECT_TRUE(run_warmup_generate_request(*service, "m", {1, 2, 3}, 4, 7));
  EXPECT_GT(next_request_id(*service), kWarmupBase + 7);
  // A refused request (worker gone) ends the pass early.
  ASSERT_TRUE(service->shutdown().ok());
  // With the worker gone the queue refuses the command, and the call must return false instead of
  // waiting for a job that will not run. The pass after it relies on the same answer to stop at
  // its first request.
  EXPECT_FALSE(run_warmup_generate_request(*service, "m", {1}, 1, 0));
  run_production_path_warmup(*service, "m");  // returns at once
}

TEST(LiveBuildTest, StartFailuresCarryTheirTextsAndLeaveNoWorker) {
  // The factory returns an error in place of a session. The start must fail with the Engine kind
  // and pass on the session error's own text unchanged.
  auto refused = build_live_state_with_factory(
      "m", nullptr, {}, config::ServerEnvConfig{}, []() -> sdk::SessionResult<sdk::EngineSession> {
        return base::err(
            sdk::EngineSessionError::not_supported_yet("native MLX request execution is not supported yet"));
      });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, GenerationServiceStartError::Kind::Engine);
  EXPECT_EQ(refused.error().message(), refused.error().engine->message());
  // Here the factory throws instead. The exception must end up as a start error with a fixed text
  // that does not include "boom", and must not take the process down.
  auto panicked = build_live_state_with_factory(
      "m", nullptr, {}, config::ServerEnvConfig{},
      []() -> sdk::SessionResult<sdk::EngineSession> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error().message(), "native generation worker panicked during startup");
}

TEST(LiveBuildTest, DelegatedConfigurationThatDoesNotValidateStartsNoWorker) {
  sdk::EngineSessionConfig delegated;
  delegated.selected_backend = sdk::SelectedBackend::LlamaCpp;  // no llama.cpp configuration
  // The expected text is taken from validate() itself, so the test checks that the error is passed
  // through and does not depend on its wording.
  const auto expected = delegated.validate();
  ASSERT_FALSE(expected.ok());
  auto refused = build_live_state_inner("d", nullptr, delegated, config::ServerEnvConfig{}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, GenerationServiceStartError::Kind::Engine);
  EXPECT_EQ(refused.error().message(), expected.error().message());
}

TEST(LiveBuildTest, SharedWeightsSwitchReading) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The pairs mark the edges of the rule: blank text and any casing of "false" are off, but "no"
  // and "off" are on because they are not among the off words, and "00" is on because it is not
  // exactly "0".
  const Case cases[] = {{std::nullopt, false}, {"", false},  {"  \t", false}, {"0", false},  {" FALSE ", false},
                        {"False", false},      {"no", true}, {"1", true},     {"off", true}, {"00", true}};
  for (const Case& c : cases) EXPECT_EQ(shared_weights_requested(c.value), c.on) << c.value.value_or("<unset>");
  EXPECT_FALSE(shared_weights_requested(std::string("\xff\xfe")));  // not valid text
}

// With ZO_ENGINE_SHARED_WEIGHTS on, a native model's live state starts (no refusal) and its
// stateless context holds an empty weights cell: the first session built from the context loads
// the weights into it, later sessions reuse them and give the same tokens. Another live state
// of the model (here a replacement) has a cell of its own. Off, the context has only its
// prefix-cache store; a delegated model's context carries its runtime report instead.
TEST(LiveBuildTest, SharedWeightsLiveInTheModelsStatelessContext) {
  // The process id in the name keeps test processes running at the same time apart. The directory
  // is cleared first because ids are reused and an earlier run may have left files there.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zo-live-build-pack-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  tools::TestPackOptions pack;
  pack.layers = 1;
  ASSERT_TRUE(tools::write_test_pack(dir, pack).ok());
  sdk::PreviewSessionConfigRequest request;
  request.mlx_model_artifacts_dir = dir;
  auto built_config = sdk::EngineSessionConfig::from_preview_request(std::move(request));
  ASSERT_TRUE(built_config.ok());
  const sdk::EngineSessionConfig config = std::move(built_config).value();
  // Generates straight from the context, without the live state's worker. A failed call records
  // the error and returns no tokens, so the size check further down fails as well.
  auto generate = [](const sdk::StatelessGenerateContext& context, std::uint64_t id) {
    sdk::GenerateRequest r;
    r.model_id = "shared";
    r.input_tokens = {3, 1, 4, 1, 5};
    r.max_output_tokens = 6;
    r.sampling.ignore_eos = true;
    auto response = context.generate_with_request_id(id, std::move(r));
    EXPECT_TRUE(response.ok()) << response.error().message();
    return response.ok() ? response.value().output_tokens : std::vector<std::uint32_t>{};
  };
  {
    // "no" is chosen on purpose, since it counts as on. The override lasts until the end of this
    // block, so the off cases below start from the outside value.
    base::ScopedEnvOverride shared("ZO_ENGINE_SHARED_WEIGHTS", "no");
    auto started = build_live_state_inner("shared", nullptr, config, config::ServerEnvConfig{}, false);
    ASSERT_TRUE(started.ok()) << started.error().message();
    const LiveState live = std::move(started).value();
    ASSERT_TRUE(live.stateless && live.stateless->shared_weights);
    EXPECT_TRUE(live.stateless->prefix_cache_store.has_value());
    // The worker is already running at this point, yet the cell is empty: the worker's session is
    // built from the configuration and not from this context.
    EXPECT_EQ(live.stateless->shared_weights->get(), nullptr);  // filled by the first session only
    const std::vector<std::uint32_t> first = generate(*live.stateless, 1);
    const auto loaded = live.stateless->shared_weights->get();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(generate(*live.stateless, 2), first);
    // The same pointer after the second request shows that the weights were reused and not loaded
    // again; equal tokens alone would not prove that.
    EXPECT_EQ(live.stateless->shared_weights->get(), loaded);

    // Started while the first live state is still held, so two distinct cells exist side by side.
    // The cell of the replacement must be empty even though the first one is already filled.
    auto replaced = build_live_state_inner("shared", nullptr, config, config::ServerEnvConfig{}, true);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    const LiveState next = std::move(replaced).value();
    ASSERT_TRUE(next.stateless && next.stateless->shared_weights);
    EXPECT_NE(next.stateless->shared_weights, live.stateless->shared_weights);
    EXPECT_EQ(next.stateless->shared_weights->get(), nullptr);
    // Both workers are stopped before the environment override ends and before the pack directory
    // is removed.
    ASSERT_TRUE(live.service->shutdown().ok());
    ASSERT_TRUE(next.service->shutdown().ok());
  }
  for (const char* value : {" FALSE ", "0"}) {
    base::ScopedEnvOverride shared("ZO_ENGINE_SHARED_WEIGHTS", value);
    const auto context = build_stateless_context(config);
    EXPECT_EQ(context->shared_weights, nullptr) << value;
    EXPECT_TRUE(context->prefix_cache_store.has_value());
    EXPECT_FALSE(context->runtime.has_value());
  }
  // The switch is on here, so the missing cell shows that a delegated backend ignores it. This
  // configuration would not validate, but building a context does not check that.
  base::ScopedEnvOverride shared("ZO_ENGINE_SHARED_WEIGHTS", "1");
  sdk::EngineSessionConfig delegated;
  delegated.selected_backend = sdk::SelectedBackend::LlamaCpp;
  const auto context = build_stateless_context(delegated);
  EXPECT_EQ(context->shared_weights, nullptr);
  EXPECT_FALSE(context->prefix_cache_store.has_value());
  ASSERT_TRUE(context->runtime.has_value());
  EXPECT_EQ(context->runtime->selected_backend, sdk::SelectedBackend::LlamaCpp);
  std::filesystem::remove_all(dir);
}

TEST(LiveBuildTest, WorkerTuningComesFromTheEnvironmentRecord) {
  // The three numbers differ from each other and the two flags are opposite, so a mix-up between
  // fields of the same type shows up as a mismatch.
  config::ServerEnvConfig env;
  env.sibling_engine_step_burst = 3;
  env.adaptive_prefill_latency_tokens = 9;
  env.long_prefill_exclusive = false;
  env.sched_debug = true;
  env.worker_recycle_after_ticks = 11;
  generation::WorkerTuning t = worker_tuning(env);
  EXPECT_EQ(t.sibling_engine_step_burst, 3u);
  EXPECT_EQ(t.adaptive_prefill_latency_tokens, 9u);
  EXPECT_FALSE(t.long_prefill_exclusive);
  EXPECT_TRUE(t.sched_debug);
  EXPECT_EQ(t.recycle_after_ticks, 11u);
}

// The embedding batcher of a built model takes its window, batch size and queue capacity from
// the tuning record the build is given, not from the process environment read again.
TEST(LiveBuildTest, EmbeddingBatcherSettingsComeFromTheEnvironmentRecord) {
  // The environment is set to 9, 7 and 100 while the record holds 5, 12 and 4096. No pair agrees,
  // so a setting read from the wrong source cannot pass by chance.
  base::ScopedEnvOverride window("ZO_ENGINE_EMBED_MICROBATCH_WINDOW_MS", "9");
  base::ScopedEnvOverride batch("ZO_ENGINE_EMBED_MICROBATCH_MAX_BATCH", "7");
  base::ScopedEnvOverride capacity("ZO_ENGINE_EMBED_MICROBATCH_QUEUE_CAPACITY", "100");
  config::ServerEnvConfig env;
  env.embed_microbatch_window = std::chrono::milliseconds(5);
  env.embed_microbatch_max_batch = 12;
  env.embed_microbatch_queue_capacity = 4096;
  auto built =
      build_live_state_with_factory("embed-settings", nullptr, {}, env, [] { return deterministic_session(); });
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_TRUE(built.value().embeddings.has_value());
  const generation::MicroBatchSettings& s = built.value().embeddings->settings();
  EXPECT_EQ(s.window, std::chrono::milliseconds(5));
  EXPECT_EQ(s.max_batch, 12u);
  EXPECT_EQ(s.queue_capacity, 4096u);
}

// The test fixture serves requests through the real worker, with admission leases.
TEST(LiveBuildTest, FixtureServesRequestsThroughTheService) {
  AppState app = testing::deterministic_app_state("fixture-model", DeterministicModelOptions{});
  LiveState live = app.snapshot();
  ASSERT_TRUE(live.service);
  sdk::GenerateRequest request;
  request.model_id = "fixture-model";
  request.input_tokens = {5, 6};
  request.max_output_tokens = 4;
  // Admission is taken against this snapshot, and the leases move into the request, so the service
  // holds them from then on and the caller has nothing to give back.
  auto permit = app.try_admit(live);
  ASSERT_TRUE(permit.ok());
  std::uint64_t id = app.next_request_id();
  auto response = live.service->generate(request, std::move(permit.value().leases), id, std::nullopt);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response.value().output_tokens, testing::deterministic_reference(id, request));
  // Written out beside the reference function as a second, independent check: the prompt ends in 6
  // and the deterministic model counts on from there for the four requested tokens.
  EXPECT_EQ(response.value().output_tokens, (std::vector<std::uint32_t>{7, 8, 9, 10}));
  // Both the server-wide count and the model's own must be back at 0 by the time the response is
  // returned, or finished requests would keep using up capacity.
  EXPECT_EQ(app.admission()->in_flight(), 0u);
  EXPECT_EQ(live.admission->in_flight(), 0u);
  // The worker reported its steps to the server metrics.
  EXPECT_GT(app.metrics()->step_stats().at("fixture-model").steps_total, 0u);
  EXPECT_EQ(app.metrics()->generation_completed_requests_total.load(), 1u);
}

}  // namespace
}  // namespace zo::server::state
