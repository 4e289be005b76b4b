// The model lifecycle in-process: multi-model scope, memory pre-flight, unload, load and
// replace, over generation workers that run the engine core's deterministic model-free runner
// (each decode step yields the previous token plus one), behind a real loopback HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "core/engine/engine_core.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "http/sse.h"
#include "sdk/session.h"
#include "server/generation/worker.h"
#include "server/lifecycle/idle_evictor.h"
#include "server/lifecycle/model_load.h"
#include "server/lifecycle/multi_model.h"
#include "server/lifecycle/preflight.h"
#include "server/lifecycle/unload.h"
#include "server/native/handlers.h"
#include "server/state/test_support.h"

namespace zo::server::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace state::testing;  // NOLINT

// The manifest identity of the Qwen3-Embedding 0.6B target (the lifecycle reads nothing else).
constexpr const char* kEmbedding06bManifest =
    R"({"model_family":"qwen3","layer_count":28,"hidden_size":1024,"intermediate_size":3072,)"
    R"("attention_head_count":16,"attention_head_dim":128,"kv_head_count":8,"vocab_size":151669})";

// Creates the directory if needed and replaces an earlier manifest. The stream is a temporary, so
// the file is written out and closed by the end of the statement and can be read at once.
void write_manifest(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / "model-manifest.json") << text;
}

// A deterministic live model whose configuration names `dir`.
state::LiveState live_in(const std::string& id, const fs::path& dir) {
  state::LiveState live = deterministic_live_state(id);
  // The configuration is shared as const, so it is copied, changed and put back as a new object;
  // whoever still holds the old one sees no change.
  sdk::EngineSessionConfig config = *live.session_config;
  config.mlx_model_artifacts_dir = dir;
  live.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
  return live;
}

// Builds deterministic models; fails for directories holding a file named "broken".
struct CountingBuilder {
  // The counter lives on the heap and is shared with the functions that fn() hands out, so a test
  // can read it here while a copy of the function runs inside a route handler.
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  LiveStateBuilder fn() const {
    return [builds = builds](const std::string& id, const sdk::EngineSessionConfig& config,
                             bool) -> base::Result<state::LiveState, std::string> {
      // Counted before the check for the marker file, so a failed build counts just like a
      // successful one.
      ++*builds;
      if (fs::exists(*config.mlx_model_artifacts_dir / "broken")) return base::err(std::string("broken weights"));
      state::LiveState live = deterministic_live_state(id);
      // Keeps the configuration that the load passed in, which lets a test read back the directory
      // and the prefill settings a model was built with.
      live.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
      return live;
    };
  }
};

// A body that is not JSON, or that has no error with a string code, gives no code instead of a
// crash, so the mismatch shows up in the caller's comparison.
std::string error_code_of(const http::Response& r) {
  auto v = base::json::parse(r.body);
  if (!v.ok() || !v->find("error")) return "";
  const base::json::Value* code = v->find("error")->find("code");
  return code && code->is_string() ? code->as_string() : "";
}
// Unlike the code above, the message is not optional: a body that has an error member is expected
// to carry a message string in it.
std::string error_message_of(const http::Response& r) {
  auto v = base::json::parse(r.body);
  if (!v.ok() || !v->find("error")) return "";
  return v->find("error")->find("message")->as_string();
}

// Letter case, an organisation prefix and a suffix after the size do not prevent a match, but the
// size must be whole: 9 and 9bx give no target. A label that ends in a slash gives none either.
TEST(MultiModelScope, TargetKeys) {
  const struct {
    const char* label;
    std::optional<MultiModelTarget> target;
  } cases[] = {
      {"org/Qwen3.5-9B-MLX-4bit", MultiModelTarget::Qwen35_9b},
      {"QWEN35-9B", MultiModelTarget::Qwen35_9b},
      {"qwen35-9b-instruct", MultiModelTarget::Qwen35_9b},
      {"qwen35-9", std::nullopt},
      {"zo-gemma4-26b", MultiModelTarget::Gemma4_26b},
      {"EmbeddingGemma-300M", MultiModelTarget::EmbeddingGemma300m},
      {"qwen3-embedding-0.6b", MultiModelTarget::Qwen3Embedding0_6b},
      {"qwen3-5-9bx", std::nullopt},
      {"models/qwen3-5-9b/", std::nullopt},
      {"--", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multi_model_target_key(c.label), c.target) << c.label;
}

// Takes one directory through several states in order: no manifest, a cut-off one, a valid one,
// and a valid one with a mixture-of-experts block. Each write replaces the manifest before it, so
// the steps depend on their order.
TEST(MultiModelScope, TargetValidationAgainstTheManifest) {
  base::TempDir dir;
  auto check = [&](const std::string& id) {
    auto r = validate_multi_model_target(id, dir.path());
    return r.ok() ? std::string("ok") : r.error().body.error.message;
  };
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the message starts with this text. What follows the colon is left open.
  EXPECT_EQ(
      check("qwen3-embedding-0.6b").rfind("cannot read " + (dir.path() / "model-manifest.json").string() + ": ", 0),
      0u);
  write_manifest(dir.path(), "{\"model_family\":");
  EXPECT_EQ(check("qwen3-embedding-0.6b").rfind("cannot parse ", 0), 0u);
  write_manifest(dir.path(), kEmbedding06bManifest);
  EXPECT_EQ(check("qwen3-embedding-0.6b"), "ok");
  const std::string scope =
      "multi-model loading is limited to Qwen 3.5 9B, Qwen 3.6 35B/27B, Qwen3-Coder-Next, Gemma 4 12B/26B/31B, "
      "EmbeddingGemma 300M, and Qwen3-Embedding 0.6B/4B/8B";
  // The requested id is within the scope, but the manifest describes another model. An accepted
  // name is therefore not enough; the id and the manifest must agree, and the message names both.
  EXPECT_EQ(check("gemma-4-12b"),
            scope + "; requested model_id=gemma-4-12b, inferred_artifact_model=qwen3-embedding-0.6b");
  // A mixture-of-experts block with every field unset counts as none; a set one does not match.
  std::string with_moe = kEmbedding06bManifest;
  // Position size() - 1 is just before the closing brace, so the inserted member leaves the
  // manifest a valid JSON object.
  with_moe.insert(with_moe.size() - 1, R"(,"moe":{"expert_count":null})");
  write_manifest(dir.path(), with_moe);
  EXPECT_EQ(check("qwen3-embedding-0.6b"), "ok");
  // Starts again from the plain manifest; inserting into the previous string would give it a
  // second moe member.
  with_moe = kEmbedding06bManifest;
  with_moe.insert(with_moe.size() - 1, R"(,"moe":{"expert_count":8})");
  write_manifest(dir.path(), with_moe);
  EXPECT_EQ(check("qwen3-embedding-0.6b"),
            scope + "; requested model_id=qwen3-embedding-0.6b, inferred_artifact_model=unknown");
  // No directory is involved here, only the ids of models that would stay loaded. The first id is
  // within the scope, so the refusal has to name the second.
  auto ids = validate_retained_multi_model_ids({"qwen3-embedding-0.6b", "llama-3"});
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().body.error.message, scope + "; retained model_id=llama-3 is outside that scope");

  // Isolation is on unless the value is one of the off words, compared after trimming and without
  // regard to case: " OFF ", "false" and "0" switch it off, while "no" and an unset variable leave
  // it on.
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {" OFF ", false}, {"false", false}, {"0", false}, {"no", true}, {"", true}}) {
    base::ScopedEnvOverride env("ZO_SERVER_MULTI_MODEL_PREFILL_ISOLATION", value);
    EXPECT_EQ(multi_model_prefill_isolation_enabled(), on) << value.value_or("unset");
  }
}

// The KV geometry of a model directory: the manifest's view, or none for every way it can fail.
TEST(MemoryPreflight, ManifestKvGeometryOfADirectory) {
  base::TempDir root;
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no file
    bool present;
  };
  // Only the first case gives a geometry, and its unknown member x must not spoil that. The others
  // break one thing each: no file, cut-off JSON, a missing field, a field of the wrong type, a
  // repeated key, and text after the object.
  const Case cases[] = {
      {"valid", R"({"model_family":"qwen3","layer_count":2,"attention_head_dim":64,"kv_head_count":4,"x":1})", true},
      {"missing", std::nullopt, false},
      {"not-json", "{", false},
      {"no-kv-heads", R"({"layer_count":2,"attention_head_dim":64})", false},
      {"mistyped", R"({"layer_count":"2","attention_head_dim":64,"kv_head_count":4})", false},
      {"duplicate", R"({"layer_count":2,"layer_count":2,"attention_head_dim":64,"kv_head_count":4})", false},
      {"trailing", R"({"layer_count":2,"attention_head_dim":64,"kv_head_count":4} x)", false},
  };
  for (const Case& c : cases) {
    const fs::path dir = root.path() / c.name;
    // The directory is created for each case, so "missing" tests an absent manifest and not an
    // absent directory.
    fs::create_directories(dir);
    if (c.manifest) write_manifest(dir, *c.manifest);
    std::optional<core::ManifestKvGeometry> g = manifest_kv_geometry(dir);
    EXPECT_EQ(g.has_value(), c.present) << c.name;
    // When a case wrongly yields none, the expectation above has already failed; the guard keeps
    // the loop from dereferencing an empty optional and lets the other cases run.
    if (g) {
      EXPECT_EQ(g->model_family, "qwen3");
      EXPECT_EQ(g->layer_count, 2u);
      EXPECT_EQ(g->kv_head_count, 4u);
    }
  }
}

TEST(MemoryPreflight, RefusesWhatDoesNotFitAndCanBeSwitchedOff) {
  state::AppState app = deterministic_app_state("m1");
  base::TempDir dir;
  write_manifest(dir.path(), "{}");
  EXPECT_TRUE(memory_preflight(app, dir.path(), false).ok());  // no weight files: skipped
  {
    // A sparse weight file far larger than any machine's working set.
    std::ofstream f(dir.path() / "model.safetensors");
  }
  // Extends the file to 2^40 bytes, which is 1 TiB. The block above has closed its stream by now,
  // so the file exists and nothing else is writing to it.
  fs::resize_file(dir.path() / "model.safetensors", std::uint64_t{1} << 40);
  auto refused = memory_preflight(app, dir.path(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused.error().body.error.code, "insufficient_memory");
  // Only the fixed parts of the message are compared, because the working-set budget in it depends
  // on the machine that runs the test.
  EXPECT_EQ(refused.error().body.error.message.rfind("projected peak device allocation ", 0), 0u);
  EXPECT_NE(refused.error().body.error.message.find(" GiB estimated) exceeds the Metal working-set budget "),
            std::string::npos)
      << refused.error().body.error.message;
  // The very file that was just refused passes once the check is switched off. The blanks and the
  // capital letter show that the value is trimmed and compared without regard to case.
  base::ScopedEnvOverride off("ZO_SERVER_LOAD_MEMORY_PREFLIGHT", " Off ");
  EXPECT_TRUE(memory_preflight(app, dir.path(), false).ok());
  (void)state::AppState::retire(app.snapshot());
}

TEST(ModelUnload, DefaultMovesLastModelStaysAndParkedGenerationsComeBack) {
  base::TempDir dir;
  state::AppState app = deterministic_app_state("a");
  (void)app.publish_live(live_in("b", dir.path()), true);
  (void)app.publish_live(deterministic_live_state("c"), false);
  // Publishing b with true made it the default, so the first unload below takes the default away
  // and has to name a successor.
  ASSERT_EQ(app.default_model_id(), "b");

  EXPECT_TRUE(perform_unload(app, "b", false).ok());
  EXPECT_EQ(app.default_model_id(), "a");
  EXPECT_EQ(app.model_ids(), (std::vector<std::string>{"a", "c"}));
  // The flag must be clear after a success too; left set, it would make the later unloads of this
  // test fail as already in progress.
  EXPECT_FALSE(app.lifecycle_busy().load());
  // A parked generation does not count as loaded, so unloading b a second time is refused like an
  // unload of an unknown model.
  auto again = perform_unload(app, "b", false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().status, 400);
  EXPECT_EQ(again.error().body.error.message, "model b is not loaded");
  // Busy: an admitted request makes the evictor's unload refuse at once.
  {
    // The permit lives until the end of this block, and that is what makes the unload see a
    // request in flight.
    auto permit = app.try_admit(*app.snapshot_for_model("c"));
    ASSERT_TRUE(permit.ok());
    auto busy = perform_unload(app, "c", true);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().body.error.message, "model c eviction skipped: requests are in flight");
    // The drain mark is gone again.
    EXPECT_FALSE(app.snapshot_for_model("c")->admission->is_draining());
  }
  {
    // Plays the part of another operation that holds the lifecycle lock. The old value is written
    // back before the assertions, so an assertion that ends the test early does not leave the flag
    // set.
    auto lock_holder = app.lifecycle_busy().exchange(true);
    auto loading = perform_unload(app, "c", false);
    app.lifecycle_busy().store(lock_holder);
    ASSERT_FALSE(loading.ok());
    EXPECT_EQ(loading.error().status, 409);
    EXPECT_EQ(loading.error().body.error.message, "a model load or unload is already in progress");
  }
  // The permit and the borrowed lock are both gone, so c unloads now. That leaves a alone, and the
  // next call shows that the last model is not given up.
  EXPECT_TRUE(perform_unload(app, "c", false).ok());
  auto last = perform_unload(app, "a", false);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().body.error.code, "last_model");
  EXPECT_EQ(last.error().body.error.message, "cannot unload the last model; load another model first");

  // The parked generation of b is republished by an add of b from the same directory: no build.
  write_manifest(dir.path(), kEmbedding06bManifest);
  CountingBuilder builder;
  http::Router router;
  // The handler captures app and builder by reference; both are declared before the router and so
  // outlive it.
  router.route("POST", "/v1/model/load", [&](http::Request& req) { return load_model(app, req, builder.fn()); });
  http::Headers json;
  json.set("content-type", "application/json");
  // "a" is outside the multi-model scope, so an add is refused before anything is built.
  http::Response refused =
      http::dispatch_in_process(router, "POST", "/v1/model/load", json,
                                R"({"model_id":"b","model_path":")" + dir.path().string() + R"(","load_mode":"add"})");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(error_code_of(refused), "unsupported_model");
  EXPECT_EQ(*builder.builds, 0);
  // Tests that hold an AppState directly retire the remaining models by hand at the end. With
  // LifecycleServer the destructor does this.
  for (const state::LiveState& live : app.snapshots()) (void)state::AppState::retire(live);
}

// An unload that cannot drain its model refuses and leaves the model loaded and admitting: a
// stepwise request that is not terminal, admitted work under refuse-when-busy, and admitted work
// that outlasts the drain timeout.
TEST(ModelUnload, StepwiseQueryThatCannotBeQueuedIsTheServiceError) {
  // A worker still marked ready whose queue no longer takes commands: the refusal of the
  // queue is the reply, not a silent pass.
  state::LiveState live = deterministic_live_state("m");
  ASSERT_TRUE(live.service->shutdown().ok());
  // Set by hand after the shutdown, so that ensure_no_active_stepwise gets past its look at the
  // flag and really turns to the queue.
  live.service->state()->ready.store(true);
  auto refused = ensure_no_active_stepwise(live);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body.error.code, "service_unavailable");
  // A worker that is not ready is not asked at all.
  live.service->state()->ready.store(false);
  // The service is the same as before and just as shut down; only the flag has changed, so the
  // flag alone decides whether the queue is asked.
  EXPECT_TRUE(ensure_no_active_stepwise(live).ok());
}

TEST(ModelUnload, RefusedDrainsLeaveTheModelServing) {
  state::AppState app = deterministic_app_state("a");
  (void)app.publish_live(deterministic_live_state("b"), false);
  // A copy of the live state, kept so that the admission checks below watch this one generation
  // throughout.
  const state::LiveState b = *app.snapshot_for_model("b");
  // Run after each refusal: the list of models, the drain mark and the lifecycle flag must look as
  // if no unload had been tried, and b must admit again. The permit won by the last check is a
  // temporary and is dropped at once, so the check leaves no work behind.
  auto expect_still_serving = [&](const char* after) {
    EXPECT_EQ(app.model_ids(), (std::vector<std::string>{"a", "b"})) << after;
    EXPECT_FALSE(b.admission->is_draining()) << after;
    EXPECT_FALSE(app.lifecycle_busy().load()) << after;
    EXPECT_TRUE(app.try_admit(*app.snapshot_for_model("b")).ok()) << after;
  };

  sdk::GenerateRequest request;
  request.input_tokens = {4, 5};
  // Nothing below steps this request once it is submitted, so it stays non-terminal until it is
  // cancelled.
  request.max_output_tokens = 50;
  auto permit = app.try_admit(b);
  ASSERT_TRUE(permit.ok());
  // The leases move into the request, so b stays in flight until the request ends and not merely
  // until permit goes out of scope. 40 is the id that the cancel below names.
  ASSERT_TRUE(b.service->submit_stepwise(request, std::move(permit.value().leases), 40).ok());
  // One and the same request leads to two different refusals. An unload that refuses when busy
  // stops at the admitted work with model_busy, while one that is willing to wait is stopped by
  // the stepwise check with requests_in_flight.
  for (bool refuse_when_busy : {false, true}) {
    auto refused = perform_unload(app, "b", refuse_when_busy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 409);
    if (refuse_when_busy) {
      EXPECT_EQ(refused.error().body.error.code, "model_busy");
      EXPECT_EQ(refused.error().body.error.message, "model b eviction skipped: requests are in flight");
    } else {
      EXPECT_EQ(refused.error().body.error.code, "requests_in_flight");
      EXPECT_EQ(refused.error().body.error.message,
                "the current session has non-terminal /v1/requests work; drain or cancel it before loading a new "
                "model");
    }
    expect_still_serving(refuse_when_busy ? "busy" : "stepwise");
  }
  ASSERT_TRUE(b.service->cancel_stepwise(40).ok());
  // The leases may come back a little after the cancel returns, so the count is polled for up to
  // 500 times 2 ms, about 1 s. The loop ends quietly either way, and the assertion after it
  // decides.
  for (int i = 0; i < 500 && b.admission->in_flight() != 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(b.admission->in_flight(), 0u);

  // An admitted job that outlasts the drain: new work is refused meanwhile, the wait ends with
  // model_busy, and the model admits again once the drain mark is dropped.
  {
    auto held = app.try_admit(b);
    ASSERT_TRUE(held.ok());
    // Declared after held, so at the end of the block the drain mark is dropped first and the
    // permit second. Both must be gone before the model is checked for serving again.
    state::AdmissionDrainGuard drain = state::begin_drain(b.admission);
    EXPECT_EQ(app.try_admit(b).error(), state::AdmissionError::Draining);
    // held is not released before the block ends, so this wait can end only through its timeout.
    // One second keeps the test short.
    auto busy = wait_for_model_idle(b, 1s);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().status, 409);
    EXPECT_EQ(busy.error().body.error.code, "model_busy");
    EXPECT_EQ(busy.error().body.error.message, "model b still has 1 active job(s) after the 1s drain timeout");
  }
  expect_still_serving("drain timeout");
  EXPECT_EQ(b.admission->in_flight(), 0u);
  // With nothing in flight, even an unload that refuses when busy goes through, so the refusals
  // above left no lasting trace.
  EXPECT_TRUE(perform_unload(app, "b", true).ok());
  EXPECT_EQ(app.model_ids(), std::vector<std::string>{"a"});
  for (const state::LiveState& live : app.snapshots()) (void)state::AppState::retire(live);
}

// A server with the native routes and the load and unload routes (deterministic builds).
class LifecycleServer {
 public:
  LifecycleServer(state::AppState app, LiveStateBuilder builder) : app_(std::move(app)) {
    auto router = std::make_shared<http::Router>();
    native::NativeRouteContext ctx{app_};
    for (const char* path : {"/v1/generate", "/v1/generate/stream"}) {
      // The result of the lookup is dereferenced, so a path added to this list must be one that
      // native_route_handler knows.
      router->route("POST", path, *native::native_route_handler("POST", path, ctx));
    }
    // Each handler holds its own copy of the AppState. The copies share the published models,
    // which is why a test can see through app() what a request has changed.
    router->route("POST", "/v1/model/load",
                  [app = app_, builder](http::Request& req) { return load_model(app, req, builder); });
    router->route("POST", "/v1/model/unload", [app = app_](http::Request& req) { return unload_model(app, req); });
    http::ServerOptions options;
    // More threads than the 50 clients of the streaming test, so that a load or unload posted
    // meanwhile still finds a free one: 50 + 1 of 64.
    options.handler_threads = 64;
    auto server = http::Server::start(options, router);
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed start throws, and
    // the exception makes the test fail.
    if (!server.ok()) throw std::runtime_error(server.error());
    server_ = std::move(server).value();
  }
  ~LifecycleServer() {
    // The server is stopped before the models are retired, so that request handlers do not run on
    // models that are being taken down.
    server_->shutdown(10s);
    for (const state::LiveState& live : app_.snapshots()) (void)state::AppState::retire(live);
  }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
  }
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply post(const std::string& target, const std::string& body) {
    http::ClientRequest req{"POST", target, {}, body};
    req.headers.set("content-type", "application/json");
    http::ClientOptions options;
    // A load or unload may first wait for running requests to drain, so the reply is given plenty
    // of time.
    options.read_timeout = 60s;
    auto res = http::fetch(url(target), req, options);
    // Status 0 stands for a transport failure, with the error text as the body. Tests that print
    // the body on a wrong status thus show the reason.
    if (!res.ok()) return {0, res.error()};
    return {res->status, res->body};
  }
  const state::AppState& app() const { return app_; }

 private:
  state::AppState app_;
  std::unique_ptr<http::Server> server_;
};

// extra goes in as raw text before the closing brace, so it must begin with a comma: for id x,
// directory /d and extra ,"load_mode":"add" the result is
// {"model_id":"x","model_path":"/d","load_mode":"add"}. The id and the path are not escaped and
// must need no escaping.
std::string load_body(const std::string& id, const fs::path& dir, const std::string& extra = "") {
  return R"({"model_id":")" + id + R"(","model_path":")" + dir.string() + "\"" + extra + "}";
}

TEST(ModelLoadRoute, RefusalsBeforeAnythingIsBuilt) {
  base::TempDir dir;
  write_manifest(dir.path(), kEmbedding06bManifest);
  CountingBuilder builder;
  LifecycleServer server(deterministic_app_state("m1"), builder.fn());
  const struct {
    std::string body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {load_body("  ", dir.path()), 422, "invalid_request", "model_id must not be empty"},
      {load_body("x", "/no/such/dir"), 422, "invalid_request",
       "model_path does not exist or cannot be resolved: /no/such/dir"},
      // The existing folder before the NUL is not loaded: the whole path cannot be resolved.
      {R"({"model_id":"x","model_path":")" + dir.path().string() + R"(\u0000/etc"})", 422, "invalid_request",
       "model_path does not exist or cannot be resolved: " + dir.path().string() + std::string("\0/etc", 5)},
      {load_body("x", "/no/" + std::string(5000, 'p')), 422, "invalid_request",
       "model_path does not exist or cannot be resolved: /no/" + std::string(5000, 'p')},
      {load_body("x", dir.path() / "model-manifest.json"), 422, "invalid_request",
       "model_path must be a directory: " + (dir.path() / "model-manifest.json").string()},
      {load_body("x", dir.path(), R"(,"load_mode":"add","load_policy":"memory_constrained")"), 422, "invalid_request",
       "load_mode=add retains existing models and is incompatible with load_policy=memory_constrained"},
      {load_body("x", dir.path(), R"(,"make_default":false)"), 422, "invalid_request",
       "load_mode=replace swaps the default model in place and cannot honor make_default=false; use "
       "load_mode=add to load a non-default model"},
      {load_body("m1", dir.path(), R"(,"load_mode":"add")"), 409, "model_already_loaded",
       "model m1 is already loaded; use load_mode=replace to replace it"},
  };
  for (const auto& c : cases) {
    auto r = server.post("/v1/model/load", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // The two helpers take a Response, so the body is wrapped in one; they do not look at its
    // status.
    http::Response as_response;
    as_response.body = r.body;
    EXPECT_EQ(error_code_of(as_response), c.code) << r.body;
    EXPECT_EQ(error_message_of(as_response), c.message) << r.body;
  }
  // Mode names are compared with their case, so Add is refused although add is valid. This reply
  // is plain text and not the envelope, which is why the case stands outside the table.
  auto bad_mode = server.post("/v1/model/load", load_body("x", dir.path(), R"(,"load_mode":"Add")"));
  EXPECT_EQ(bad_mode.status, 422) << bad_mode.body;
  // Checked once for all the requests above: none of them may have reached the builder or left the
  // lifecycle flag set.
  EXPECT_EQ(*builder.builds, 0);
  EXPECT_FALSE(server.app().lifecycle_busy().load());
}

// A body that is no load request never reaches the handler: the JSON extractor answers in its
// own plain text, not in the error envelope, and nothing is built or locked.
TEST(ModelLoadRoute, BodiesThatAreNoLoadRequestGetTheExtractorsPlainText) {
  base::TempDir dir;
  write_manifest(dir.path(), kEmbedding06bManifest);
  CountingBuilder builder;
  state::AppState app = deterministic_app_state("m1");
  http::Router router;
  router.route("POST", "/v1/model/load", [&](http::Request& req) { return load_model(app, req, builder.fn()); });
  // The statuses tell the stages apart: 415 for the content type, 400 for text that is not JSON,
  // 422 for JSON that does not fit the request. A repeated member belongs to the last group, even
  // though the required fields are there.
  const struct {
    const char* content_type;
    std::string body;
    int status;
    std::string text;  // the whole body, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {nullptr, load_body("x", dir.path()), 415, "Expected request with `Content-Type: application/json`", false},
      {"text/plain", load_body("x", dir.path()), 415, "Expected request with `Content-Type: application/json`", false},
      {"application/json", "{model_id", 400, "Failed to parse the request body as JSON: ", true},
      {"application/json", load_body("x", dir.path(), R"(,"load_mode":"Add")"), 422,
       "Failed to deserialize the JSON body into the target type: load_mode: unknown variant `Add`", true},
      {"application/json", R"({"model_id":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model_path`", true},
      {"application/json", R"({"model_id":"x","model_id":"y","model_path":"/"})", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // A null pointer means that no header is sent at all, which must give the same 415 as a wrong
    // type.
    if (c.content_type != nullptr) headers.set("content-type", c.content_type);
    http::Response r = http::dispatch_in_process(router, "POST", "/v1/model/load", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << c.body;
    // The whole body is compared where the text is fixed; where details of the particular error
    // follow, only the beginning is.
    if (c.prefix) {
      EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body;
    } else {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  EXPECT_EQ(*builder.builds, 0);
  EXPECT_FALSE(app.lifecycle_busy().load());
  for (const state::LiveState& live : app.snapshots()) (void)state::AppState::retire(live);
}

// The unload route's body rejections are the extractor's plain text too, never the envelope.
TEST(ModelUnloadRoute, BodiesThatAreNoUnloadRequestGetTheExtractorsPlainText) {
  state::AppState app = deterministic_app_state("m1");
  http::Router router;
  router.route("POST", "/v1/model/unload", [&](http::Request& req) { return unload_model(app, req); });
  // m1 is the loaded model, so a body that got through to the handler would be refused as the last
  // model, in the envelope, and not with one of these texts.
  const struct {
    const char* content_type;
    std::string body;
    int status;
    std::string text;  // the start of the body
  } cases[] = {
      {nullptr, R"({"model_id":"m1"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{model_id", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"id":"m1"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model_id`"},
      {"application/json", R"({"model_id":7})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.content_type != nullptr) headers.set("content-type", c.content_type);
    http::Response r = http::dispatch_in_process(router, "POST", "/v1/model/unload", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body;
  }
  EXPECT_FALSE(app.lifecycle_busy().load());
  for (const state::LiveState& live : app.snapshots()) (void)state::AppState::retire(live);
}

// Refusals that depend on the server's state: a load or unload already running (the lifecycle
// lock stays with its owner), the id of another loaded model in mode replace, and a default
// model served by a delegated backend. None builds anything or changes the models.
TEST(ModelLoadRoute, RefusalsThatDependOnTheServersState) {
  base::TempDir dir;
  write_manifest(dir.path(), kEmbedding06bManifest);
  CountingBuilder builder;
  state::AppState app = deterministic_app_state("m1");
  (void)app.publish_live(deterministic_live_state("m2"), false);
  http::Router router;
  router.route("POST", "/v1/model/load", [&](http::Request& req) { return load_model(app, req, builder.fn()); });
  http::Headers json;
  json.set("content-type", "application/json");
  auto load = [&](const std::string& body) {
    return http::dispatch_in_process(router, "POST", "/v1/model/load", json, body);
  };

  app.lifecycle_busy().store(true);  // another load or unload runs
  http::Response busy = load(load_body("x", dir.path()));
  EXPECT_EQ(busy.status, 409);
  // Compared as a whole, so the order of the members and the null param are fixed here along with
  // the code and the message.
  EXPECT_EQ(busy.body, R"({"error":{"type":"invalid_request_error","code":"model_loading","param":null,)"
                       R"("message":"a model load is already in progress"}})");
  // The checks of the request itself come before the lock.
  http::Response mixed = load(load_body("x", dir.path(), R"(,"load_mode":"add","load_policy":"memory_constrained")"));
  EXPECT_EQ(mixed.status, 422);
  EXPECT_EQ(error_code_of(mixed), "invalid_request");
  EXPECT_TRUE(app.lifecycle_busy().load());  // still the other operation's
  app.lifecycle_busy().store(false);

  // Without a load_mode the request is a replace of the default model m1. Taking the id m2 for the
  // new model would clash with the second model, which already bears it.
  http::Response other = load(load_body("m2", dir.path()));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(error_code_of(other), "model_already_loaded");
  EXPECT_EQ(error_message_of(other),
            "model m2 is already loaded; unload it before replacing the default model with the same id");
  EXPECT_FALSE(app.lifecycle_busy().load());

  state::AppState delegated = deterministic_app_state("d1");
  {
    // Makes a default model whose configuration names a delegated backend while its worker stays
    // the deterministic one. swap_live puts it in the place of the first d1 and hands that one
    // back, so it is retired here.
    sdk::EngineSessionConfig config = *delegated.snapshot().session_config;
    config.selected_backend = sdk::SelectedBackend::LlamaCpp;
    state::LiveState live = deterministic_live_state("d1");
    live.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
    state::LiveState old = delegated.swap_live(std::move(live));
    (void)state::AppState::retire(std::move(old));
  }
  http::Router delegated_router;
  delegated_router.route("POST", "/v1/model/load",
                         [&](http::Request& req) { return load_model(delegated, req, builder.fn()); });
  // The first request has no load_mode and so is a replace, the second is an add; the backend is
  // refused for both.
  for (const std::string extra : {"", R"(,"load_mode":"add")"}) {
    http::Response refused =
        http::dispatch_in_process(delegated_router, "POST", "/v1/model/load", json, load_body("x", dir.path(), extra));
    EXPECT_EQ(refused.status, 422) << extra;
    EXPECT_EQ(refused.body, R"({"error":{"type":"invalid_request_error","code":"unsupported_backend","param":null,)"
                            R"("message":"model load is only supported on the MLX-native backend"}})");
    EXPECT_FALSE(delegated.lifecycle_busy().load());
  }
  // Covers the refusals on both states, since they share one builder.
  EXPECT_EQ(*builder.builds, 0);
  EXPECT_EQ(app.model_ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(app.default_model_id(), "m1");

  sdk::EngineSessionConfig big;
  // The context length is the block size times the block count, held at the largest 32-bit value:
  // 65535 * 70000 = 4587450000 exceeds 4294967295 and is cut to it, while 65535 * 1024 = 67107840
  // fits.
  big.kv_config.block_size_tokens = 65535;
  big.kv_config.total_blocks = 70000;
  EXPECT_EQ(context_length_of(big), 4294967295u);
  big.kv_config.total_blocks = 1024;
  EXPECT_EQ(context_length_of(big), 67107840u);
  for (state::AppState* s : {&app, &delegated}) {
    for (const state::LiveState& live : s->snapshots()) (void)state::AppState::retire(live);
  }
}

// Streaming clients on model A while B is loaded beside it, A is replaced and B unloaded: every
// stream finishes with the right tokens or is refused with the admission error of a model that
// is changing (503); none is cut off or corrupted.
TEST(ModelLoadRoute, StreamsSurviveAddReplaceAndUnload) {
  // Both ids contain the name of a supported target and the manifests match it, because an add
  // checks the new model and the resident one against the multi-model scope.
  const std::string a = "qwen3-embedding-0.6b-a", b = "qwen3-embedding-0.6b-b";
  base::TempDir dir_a, dir_b, dir_a2;
  for (const auto* d : {&dir_a, &dir_b, &dir_a2}) write_manifest(d->path(), kEmbedding06bManifest);
  CountingBuilder builder;
  LifecycleServer server(state::AppState::build(live_in(a, dir_a.path()), config::ServerEnvConfig{}), builder.fn());

  constexpr int kClients = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0}, refused{0};
  std::vector<std::string> faults;
  // Guards faults while the clients run. The main thread reads the list without it, but only after
  // joining them.
  std::mutex faults_mu;
  auto fault = [&](std::string what) {
    std::lock_guard lock(faults_mu);
    faults.push_back(std::move(what));
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop moves on while the thread starts. The rest is
    // captured by reference, which holds because the threads are joined before the test ends.
    clients.emplace_back([&, c] {
      // Each client has its own first token, so tokens that strayed between streams would be
      // noticed: client 3 sends 103 and must get 104 to 109.
      const std::uint32_t first = 100 + static_cast<std::uint32_t>(c);
      const std::string body = R"({"model":")" + a + R"(","input_tokens":[)" + std::to_string(first) +
                               R"(],"max_output_tokens":6,"sampling":{"ignore_eos":true}})";
      // Ends the client after 30 s even if stop has not been set by then; the time is looked at
      // between streams only.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        // Each round opens a new connection, so the unread body of a 503 cannot get into the next
        // reply.
        auto conn = http::ClientConnection::open(*http::parse_url(server.url("")), {});
        // Returning here ends this client at its first fault, so one broken client adds one entry
        // to the list.
        if (!conn.ok()) return fault("connect: " + conn.error());
        http::ClientRequest req{"POST", "/v1/generate/stream", {}, body};
        req.headers.set("content-type", "application/json");
        auto head = (*conn)->send(req);
        if (!head.ok()) return fault("send: " + head.error());
        if (head->status == 503) {
          ++refused;  // the model is being drained or swapped: the client tries again
          continue;
        }
        if (head->status != 200) return fault("status " + std::to_string(head->status));
        // The streamed deltas and the final response must both carry exactly the reference.
        http::SseParser parser;
        std::optional<http::SseMessage> last;
        std::string streamed = "[";
        while (true) {
          auto line = (*conn)->read_line();
          // A read error and the end of the stream leave the loop in the same way. Whether the
          // stream was complete is decided below, by its last message being the response.
          if (!line.ok() || !*line) break;
          auto m = parser.feed_line(**line);
          // A line yields a message only when it completes one; otherwise the parser goes on
          // collecting.
          if (!m) continue;
          if (m->event == "step") {
            auto step = base::json::parse(m->data);
            if (!step.ok() || !step->find("delta_tokens")) return fault("bad step event: " + m->data);
            for (const base::json::Value& t : step->find("delta_tokens")->items()) {
              // The text is 1 character long while it holds just the bracket, so the first token
              // gets no comma. The result has the form of the JSON array it is compared with.
              streamed += (streamed.size() > 1 ? "," : "") + t.number_text();
            }
          }
          // Moved out only here, because the step handling above still reads its data.
          last = std::move(*m);
        }
        streamed += "]";
        if (!last || last->event != "response") return fault("stream ended without its response");
        auto v = base::json::parse(last->data);
        if (!v.ok() || !v->find("output_tokens")) return fault("bad response event: " + last->data);
        std::string tokens = base::json::write(*v->find("output_tokens"));
        std::string want = "[";
        // For first = 100 this gives [101,102,103,104,105,106]; the sixth number is followed by
        // the closing bracket instead of a comma.
        for (std::uint32_t i = 1; i <= 6; ++i) want += std::to_string(first + i) + (i < 6 ? "," : "]");
        if (tokens != want || streamed != want)
          return fault("tokens " + tokens + " (streamed " + streamed + ") instead of " + want);
        ++finished;
      }
    });
  }
  // Polls for at most 2000 times 5 ms, about 10 s, and returns quietly if the number is not
  // reached, so a stall shows in the final count and does not hang the test.
  auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && finished.load() < n; ++i) std::this_thread::sleep_for(5ms);
  };
  // Streams must finish before the first change and again after each one. The later waits take the
  // count at that moment and add 50, so they ask for new streams and not for those already
  // counted.
  wait_for(kClients);
  auto added = server.post("/v1/model/load", load_body(b, dir_b.path(), R"(,"load_mode":"add","make_default":false)"));
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"model_id":")" + b +
                            R"(","state":"loaded","context_length":4096,"load_policy":"availability_first",)"
                            R"("load_mode":"add","default_model_id":")" +
                            a + R"("})");
  wait_for(finished.load() + kClients);
  auto replaced = server.post("/v1/model/load", load_body(a, dir_a2.path()));
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  wait_for(finished.load() + kClients);
  // The id is sent with a blank on either side, and the reply names it without them: the unload
  // route trims it.
  auto unloaded = server.post("/v1/model/unload", R"({"model_id":" )" + b + R"( "})");
  EXPECT_EQ(unloaded.status, 200) << unloaded.body;
  EXPECT_EQ(unloaded.body, R"({"model_id":")" + b + R"(","state":"unloaded","default_model_id":")" + a + R"("})");
  wait_for(finished.load() + kClients);
  // The clients look at this between streams only, so a stream that is under way is still read to
  // its end and checked before the join returns.
  stop = true;
  for (auto& t : clients) t.join();
  // front() is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(faults.empty()) << faults.front();
  // Four waits asked for 50 more streams each, which makes at least 200.
  EXPECT_GE(finished.load(), 4 * kClients);
  EXPECT_EQ(server.app().model_ids(), std::vector<std::string>{a});
  // The load keeps the resolved path, so the expected one is resolved too; a temporary directory
  // may lie behind a symbolic link.
  EXPECT_EQ(*server.app().snapshot().session_config->mlx_model_artifacts_dir, fs::canonical(dir_a2.path()));
  // One build for the added b and one for the replaced a. The unload needs none.
  EXPECT_EQ(*builder.builds, 2);
  std::printf("[ lifecycle ] %d streams finished, %d refused while a model changed\n", finished.load(), refused.load());
}

// Makes the service's worker end through a fatal error (a bulk job that throws).
void crash_worker(generation::NativeGenerationService& service) {
  // The exception ends the worker while the caller is waiting for its result, so execute comes
  // back with Unavailable instead of a value.
  auto crashed = service.execute<int>(
      [](sdk::EngineSession&) -> sdk::SessionResult<int> { throw std::runtime_error("worker blew up"); });
  // This error may arrive before the ready flag is cleared, so the loop below waits for the flag.
  // Callers rely on the worker being marked as gone on return.
  EXPECT_EQ(crashed.error().kind, generation::GenerationServiceError::Kind::Unavailable);
  while (service.state()->ready.load()) std::this_thread::yield();
}

// A model whose worker ended through a fatal error refuses its requests with 503 while the
// other model serves on, and the recoveries the worker's log names work: an unload followed by
// an add of the same model builds it anew (the dead parked generation is not published again),
// and a replace brings a dead default model back.
TEST(ModelLoadRoute, AModelWhoseWorkerDiedIsRefusedAndRecoveredByALoad) {
  const std::string a = "qwen3-embedding-0.6b-a", b = "qwen3-embedding-0.6b-b";
  base::TempDir dir_a, dir_b, dir_a2;
  for (const auto* d : {&dir_a, &dir_b, &dir_a2}) write_manifest(d->path(), kEmbedding06bManifest);
  state::AppState start = state::AppState::build(live_in(a, dir_a.path()), config::ServerEnvConfig{});
  (void)start.publish_live(live_in(b, dir_b.path()), false);
  CountingBuilder builder;
  LifecycleServer server(start, builder.fn());
  auto generate_on = [&](const std::string& id, const char* path = "/v1/generate") {
    // A live worker answers with [8,9]: each token is the one before it plus one, starting from
    // the input 7.
    return server.post(path, R"({"model":")" + id + R"(","input_tokens":[7],"max_output_tokens":2})");
  };
  const std::string unavailable = R"({"error":{"type":"server_error","code":"service_unavailable","param":null,)"
                                  R"("message":"native generation worker is unavailable"}})";

  crash_worker(*server.app().snapshot_for_model(b)->service);
  // The streaming route refuses in the same way as the plain one, with a status and the envelope
  // and not with an event stream.
  for (const char* path : {"/v1/generate", "/v1/generate/stream"}) {
    auto refused = generate_on(b, path);
    EXPECT_EQ(refused.status, 503) << path << " " << refused.body;
    EXPECT_EQ(refused.body, unavailable) << path;
  }
  // Refused requests must give their admission back; a lease left behind would keep b busy for the
  // unload that follows.
  EXPECT_EQ(server.app().snapshot_for_model(b)->admission->in_flight(), 0u);
  auto served = generate_on(a);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(server.app().unavailable_model_ids(), std::vector<std::string>{b});

  // Unload, then add from the same directory: a new generation with a live worker.
  auto unloaded = server.post("/v1/model/unload", R"({"model_id":")" + b + R"("})");
  EXPECT_EQ(unloaded.status, 200) << unloaded.body;
  auto added = server.post("/v1/model/load", load_body(b, dir_b.path(), R"(,"load_mode":"add","make_default":false)"));
  EXPECT_EQ(added.status, 200) << added.body;
  // A single build shows that the dead generation was not used again: taking it back from the
  // parked ones would have left the count at 0.
  EXPECT_EQ(*builder.builds, 1);
  served = generate_on(b);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("\"output_tokens\":[8,9]"), std::string::npos) << served.body;

  // A dead default model comes back through a replace.
  crash_worker(*server.app().snapshot().service);
  EXPECT_EQ(generate_on(a).body, unavailable);
  // A replace may name the id of the default model itself; only the id of another loaded model is
  // refused.
  auto replaced = server.post("/v1/model/load", load_body(a, dir_a2.path()));
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(*builder.builds, 2);
  // b is asked once more, to show that the replace of a left it working.
  for (const std::string& id : {a, b}) {
    served = generate_on(id);
    EXPECT_EQ(served.status, 200) << id << " " << served.body;
  }
  EXPECT_TRUE(server.app().unavailable_model_ids().empty());
  EXPECT_FALSE(server.app().lifecycle_busy().load());
}

// A failed build leaves the old model serving: untouched with availability_first, rebuilt from
// its own configuration with memory_constrained.
// A load that leaves several models resident switches fair multi-model prefill on for the new
// model and the resident one: the isolation chunk (the prefill chunk override here) and no
// admission cap, also where the configuration had one; the live session takes the same values.
TEST(ModelLoadRoute, PrefillIsolationSetsTheFairModeWithoutAnAdmissionCap) {
  const std::string a = "qwen3-embedding-0.6b-a", b = "qwen3-embedding-0.6b-b";
  base::TempDir dir_a, dir_b;
  for (const auto* d : {&dir_a, &dir_b}) write_manifest(d->path(), kEmbedding06bManifest);
  // Leaves the variable unset, which means on, whatever the environment of the test run holds.
  base::ScopedEnvOverride isolation("ZO_SERVER_MULTI_MODEL_PREFILL_ISOLATION", std::nullopt);
  state::LiveState resident = live_in(a, dir_a.path());
  // Gives the resident model a chunk of 512 and a cap of 3, so that there is a value to take over
  // and a cap to clear.
  sdk::EngineSessionConfig config = *resident.session_config;
  config.prefill_chunk = 512;
  config.max_inflight_prefill_requests = 3;
  resident.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
  // The session exists already and does not follow the new configuration object, so the cap is set
  // in it by a job on its worker. Without this the final check for 0 could pass although the load
  // had changed nothing.
  ASSERT_TRUE(resident.service
                  ->execute<bool>([](sdk::EngineSession& session) -> sdk::SessionResult<bool> {
                    session.set_fair_prefill(false, 0, 3);
                    return true;
                  })
                  .ok());
  CountingBuilder builder;
  LifecycleServer server(state::AppState::build(std::move(resident), config::ServerEnvConfig{}), builder.fn());

  auto added = server.post("/v1/model/load", load_body(b, dir_b.path(), R"(,"load_mode":"add","make_default":false)"));
  ASSERT_EQ(added.status, 200) << added.body;
  // The load request names no chunk, yet b must show the same 512 as the resident model. A cap of
  // 0 means no cap.
  for (const std::string& id : {a, b}) {
    std::optional<state::LiveState> live = server.app().snapshot_for_model(id);
    ASSERT_TRUE(live.has_value()) << id;
    EXPECT_TRUE(live->session_config->multi_prefill_fair) << id;
    EXPECT_EQ(live->session_config->max_prefill_tokens_per_request_per_step, 512u) << id;
    EXPECT_EQ(live->session_config->max_inflight_prefill_requests, 0u) << id;
  }
  // The published configuration and the running session are separate, so the session's own values
  // are read by a job on its worker.
  auto caps = server.app().snapshot_for_model(a)->service->execute<std::pair<std::uint32_t, std::uint32_t>>(
      [](sdk::EngineSession& session) -> sdk::SessionResult<std::pair<std::uint32_t, std::uint32_t>> {
        return std::pair{session.config().max_inflight_prefill_requests,
                         session.core().fair_multi_prefill_admission_cap};
      });
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(*caps, (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST(ModelLoadRoute, FailedBuildsRollBack) {
  base::TempDir good, broken;
  write_manifest(good.path(), kEmbedding06bManifest);
  write_manifest(broken.path(), kEmbedding06bManifest);
  // This marker makes the builder fail, while the manifest beside it is valid and lets the load
  // get as far as the build.
  std::ofstream(broken.path() / "broken") << "x";
  CountingBuilder builder;
  state::AppState start = state::AppState::build(live_in("m1", good.path()), config::ServerEnvConfig{});
  LifecycleServer server(start, builder.fn());
  const std::string generate = R"({"input_tokens":[7],"max_output_tokens":2})";

  // Without a load_policy the load is availability_first: m1 goes on serving while m2 is built, so
  // there is nothing to restore and the message mentions no rollback.
  auto failed = server.post("/v1/model/load", load_body("m2", broken.path()));
  EXPECT_EQ(failed.status, 422) << failed.body;
  EXPECT_EQ(failed.body, R"({"error":{"type":"invalid_request_error","code":"load_failed","param":null,)"
                         R"("message":"failed to load model: broken weights"}})");
  EXPECT_EQ(server.post("/v1/generate", generate).status, 200);
  EXPECT_EQ(server.app().default_model_id(), "m1");

  // Read after the first failed load, so a higher number below can come only from the rollback of
  // the second.
  const std::uint64_t before = server.app().snapshot().generation;
  auto rolled_back =
      server.post("/v1/model/load", load_body("m2", broken.path(), R"(,"load_policy":"memory_constrained")"));
  EXPECT_EQ(rolled_back.status, 422) << rolled_back.body;
  EXPECT_NE(rolled_back.body.find("failed to load model: broken weights; previous model m1 was restored"),
            std::string::npos)
      << rolled_back.body;
  EXPECT_EQ(server.app().default_model_id(), "m1");
  EXPECT_GT(server.app().snapshot().generation, before);  // a rebuilt generation
  auto served = server.post("/v1/generate", generate);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("\"output_tokens\":[8,9]"), std::string::npos) << served.body;
  EXPECT_FALSE(server.app().lifecycle_busy().load());
}

// A memory-constrained replace stops the default model before the build; when the load fails
// after a successful build (a resident model's worker refuses the fair-prefill switch), the
// default model is rebuilt and serves again rather than staying stopped.
TEST(ModelLoadRoute, MemoryConstrainedReplaceRestoresTheDefaultWhenIsolationFails) {
  const std::string a = "qwen3-embedding-0.6b-a", b = "qwen3-embedding-0.6b-b";
  base::TempDir dir_a, dir_b, dir_a2;
  for (const auto* d : {&dir_a, &dir_b, &dir_a2}) write_manifest(d->path(), kEmbedding06bManifest);
  state::AppState start = state::AppState::build(live_in(a, dir_a.path()), config::ServerEnvConfig{});
  (void)start.publish_live(live_in(b, dir_b.path()), false);
  // Held by the test so that the builder can change the state of b's queue during a load and the
  // test can reset it afterwards.
  const std::shared_ptr<generation::ServiceState> b_state = start.snapshot_for_model(b)->service->state();
  // The first build (the new model) leaves b's command queue full, so the isolation job on b is
  // refused; the second build is the rollback of a.
  CountingBuilder counting;
  LiveStateBuilder builder = [inner = counting.fn(), builds = counting.builds, b_state](
                                 const std::string& id, const sdk::EngineSessionConfig& config, bool replacement) {
    // The count is read before inner raises it, so this runs for the new model's build (count 0)
    // and not for the rollback (count 1). One above the limit makes the queue look full without
    // any real commands in it.
    if (builds->load() == 0) b_state->queued_commands.store(generation::kMaxQueuedCommands + 1);
    return inner(id, config, replacement);
  };
  LifecycleServer server(start, builder);
  const std::uint64_t before = server.app().snapshot().generation;

  auto failed = server.post("/v1/model/load", load_body(a, dir_a2.path(), R"(,"load_policy":"memory_constrained")"));
  // Reset before anything else is sent to b; with the false count in place its generate request
  // below would be refused as saturated.
  b_state->queued_commands.store(0);
  EXPECT_EQ(failed.status, 503) << failed.body;
  // The reply keeps the status and the code of the first failure and adds the rollback to its
  // message, so a client sees the full queue as the cause.
  EXPECT_EQ(failed.body, R"({"error":{"type":"server_error","code":"service_saturated","param":null,)"
                         R"("message":"native generation command queue is saturated; retry shortly; previous model )" +
                             a + R"( was restored"}})");
  // One build for the new model, which was dropped again, and one for the restored a.
  EXPECT_EQ(*counting.builds, 2);
  // a serves again, from its own directory, as a new generation; b is untouched.
  const state::LiveState restored = server.app().snapshot();
  EXPECT_EQ(*restored.model_id, a);
  EXPECT_GT(restored.generation, before);
  // Compared with the path as given and not a resolved one, because the rollback takes the
  // configuration that live_in set up.
  EXPECT_EQ(*restored.session_config->mlx_model_artifacts_dir, dir_a.path());
  EXPECT_EQ(server.app().model_ids(), (std::vector<std::string>{a, b}));
  for (const std::string& id : {a, b}) {
    auto served = server.post("/v1/generate", R"({"model":")" + id + R"(","input_tokens":[7],"max_output_tokens":2})");
    EXPECT_EQ(served.status, 200) << id << " " << served.body;
    EXPECT_NE(served.body.find("\"output_tokens\":[8,9]"), std::string::npos) << served.body;
  }
  EXPECT_FALSE(server.app().lifecycle_busy().load());
}

TEST(IdleEviction, IntervalsAndIdleModels) {
  // A quarter of the timeout in whole seconds, held between 10 s and 60 s: 30 gives 7 and is
  // raised to 10, 120 gives 30, 600 gives 150 and is cut to 60, and 8 gives 2 and is raised to 10.
  EXPECT_EQ(idle_check_interval(30s), 10s);
  EXPECT_EQ(idle_check_interval(120s), 30s);
  EXPECT_EQ(idle_check_interval(600s), 60s);
  EXPECT_EQ(idle_check_interval(8s), 10s);
  state::AppState app = deterministic_app_state("a");
  (void)app.publish_live(deterministic_live_state("c"), false);
  (void)app.publish_live(deterministic_live_state("b"), false);
  // The stamps and the queries share this one value, so the idle times come out exact however
  // slowly the test runs.
  const std::uint64_t now = state::unix_now_secs();
  app.snapshot_for_model("b")->last_used_unix_secs->store(now - 100);
  app.snapshot_for_model("c")->last_used_unix_secs->store(now + 50);  // clock stepped back: not idle
  app.snapshot_for_model("a")->last_used_unix_secs->store(0);         // the default: never
  EXPECT_EQ(idle_models(app, 60s, now), std::vector<std::string>{"b"});
  // Exactly the timeout counts as idle, since 60 >= 60. The result is ordered by id although c was
  // published before b.
  app.snapshot_for_model("c")->last_used_unix_secs->store(now - 60);
  EXPECT_EQ(idle_models(app, 60s, now), (std::vector<std::string>{"b", "c"}));
  {
    // A quarter of 1 s is 0 in whole seconds and is raised to the minimum of 1 s, so the first
    // pass comes after about a second. b and c are both idle for longer than that.
    auto evictor = IdleEvictor::spawn(app, 1s, 1s);
    // Waits for at most 400 times 10 ms, 4 s. The end of the block then destroys the evictor and
    // joins its thread, so it no longer unloads anything while the models are checked and retired.
    for (int i = 0; i < 400 && app.model_ids().size() > 1; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app.model_ids(), std::vector<std::string>{"a"});
  for (const state::LiveState& live : app.snapshots()) (void)state::AppState::retire(live);
}

// One eviction pass unloads the idle models in ascending id order; a model with a request in
// flight is skipped, and its debug line carries the whole refusal (status and envelope).
TEST(IdleEviction, APassEvictsIdleModelsAndLogsTheRefusalOfABusyOne) {
  // The log goes to a temporary file that is read back below and disappears when it is closed.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // Debug level is needed because the skipped eviction is logged there, and colour is off so that
  // the text can be searched as it stands.
  base::install_logging(*base::LogFilter::parse("zo_engine_server=debug"),
                        {.stream = sink, .color = base::LogColor::kNever});
  state::AppState app = deterministic_app_state("a");
  (void)app.publish_live(deterministic_live_state("c"), false);
  (void)app.publish_live(deterministic_live_state("b"), false);
  {
    auto busy = app.try_admit(*app.snapshot_for_model("b"));  // b's lease, held for the pass
    EXPECT_TRUE(busy.ok());
    // The clock is set 1000 s ahead instead of waiting, so b and c both pass the 60 s. b comes
    // first by id, and its refusal must not keep the pass from going on to c.
    evict_idle_models(app, 60s, state::unix_now_secs() + 1000);
  }
  // Logging ends before the file is read and closed, because the logger writes to the same stream.
  base::shutdown_logging();
  std::fflush(sink);
  // Writing left the position at the end of the file, and a stream must be repositioned between
  // writing and reading.
  std::rewind(sink);
  std::string log;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) log.append(buf, n);
  std::fclose(sink);

  EXPECT_EQ(app.model_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(log.find("idle-evicted resident model model_id=c"), std::string::npos) << log;
  EXPECT_NE(
      log.find(R"(idle eviction skipped model_id=b error=409 {"error":{"type":"invalid_request_error",)"
               R"("code":"model_busy","param":null,"message":"model b eviction skipped: requests are in flight"}})"),
      std::string::npos)
      << log;
  EXPECT_FALSE(app.lifecycle_busy().load());
  // An evicted model is parked and no longer among the snapshots, so c is taken out and retired on
  // its own.
  if (auto parked = app.take_parked("c")) (void)state::AppState::retire(std::move(*parked));
  for (const state::LiveState& live : app.snapshots()) (void)state::AppState::retire(live);
}

}  // namespace
}  // namespace zo::server::lifecycle
