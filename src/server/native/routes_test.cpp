// The native routes over loopback, against the real HTTP server and generation workers that
// run sessions over the engine core's deterministic model-free runner (each decode step yields
// the previous token plus one).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "core/engine/engine_core.h"
#include "http/client.h"
#include "http/server.h"
#include "http/sse.h"
#include "http/test_support.h"
#include "sdk/delegated_test_server.h"
#include "sdk/stateless_context.h"
#include "server/native/handlers.h"
#include "server/state/live_build.h"
#include "server/state/test_support.h"

namespace zo::server::native {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

sdk::SessionResult<sdk::EngineSession> deterministic_session() {
  return sdk::EngineSession::from_validated_config_and_core(
      sdk::EngineSessionConfig{}, std::make_unique<core::EngineCore>(core::KvManagerConfig{16, 256, 0}));
}

// The tokens a request generates when it runs alone on a fresh session.
std::vector<std::uint32_t> reference_output(std::vector<std::uint32_t> prompt, std::uint32_t max_output) {
  sdk::GenerateRequest r;
  r.model_id = "tiny";
  r.input_tokens = std::move(prompt);
  r.max_output_tokens = max_output;
  auto session = deterministic_session();
  auto response = std::move(session).value().generate_with_request_id(1, r);
  EXPECT_TRUE(response.ok());
  return response.value().output_tokens;
}

std::vector<std::uint32_t> tokens_of(const Value& v) {
  std::vector<std::uint32_t> out;
  for (const Value& t : v.items()) out.push_back(static_cast<std::uint32_t>(t.as_u64().value_or(0)));
  return out;
}

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  Value json() const {
    auto v = base::json::parse(body);
    EXPECT_TRUE(v.ok()) << body;
    return v.ok() ? std::move(v).value() : Value();
  }
  std::string error_code() const {
    Value v = json();
    const Value* code = v.find("error") ? v.find("error")->find("code") : nullptr;
    return code && code->is_string() ? code->as_string() : std::string();
  }
  std::string error_message() const {
    Value v = json();
    const Value* m = v.find("error") ? v.find("error")->find("message") : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  }
};

// A server with the native routes over one model "tiny" (and optionally "other") served by
// real generation workers.
class NativeRoutesTest : public ::testing::Test {
 protected:
  // `step_pause`: a pause per decode step, for tests that act while a generation runs.
  void start(state::ServerLimits limits = {}, bool second_model = false,
             std::chrono::milliseconds step_pause = std::chrono::milliseconds(0)) {
    auto factory = [step_pause] {
      auto session = deterministic_session();
      if (session.ok() && step_pause.count() > 0) {
        session.value().core().runner = std::make_unique<state::testing::PausingRunner>(step_pause);
      }
      return session;
    };
    auto live = state::build_live_state_with_factory("tiny", nullptr, sdk::EngineSessionConfig{},
                                                     config::ServerEnvConfig{}, factory);
    ASSERT_TRUE(live.ok()) << live.error().message();
    service_ = live->service;
    state_.emplace(state::AppState::build(std::move(live).value(), config::ServerEnvConfig{}).with_limits(limits));
    if (second_model) state_->publish_live(state::make_live_state("other", nullptr, nullptr), false);
    serve();
  }
  // A server whose one model "delegated" runs on a llama.cpp server at `upstream_url`, with the
  // worker and stateless context that start-up gives such a model.
  void start_delegated(const std::string& upstream_url, state::ServerLimits limits = {}) {
    sdk::EngineSessionConfig config;
    config.selected_backend = sdk::SelectedBackend::LlamaCpp;
    config.support_tier = sdk::SupportTier::LlamaCpp;
    config.resolution_policy = sdk::ResolutionPolicy::AllowLlamaCpp;
    config.fallback_reason = "llama.cpp backend explicitly requested";
    config.llama_backend = sdk::LlamaCppServerConfig{upstream_url, {}};
    auto live = state::build_live_state_inner("delegated", nullptr, config, config::ServerEnvConfig{}, false);
    ASSERT_TRUE(live.ok()) << live.error().message();
    service_ = live->service;
    state_.emplace(state::AppState::build(std::move(live).value(), config::ServerEnvConfig{}).with_limits(limits));
    serve();
  }
  void serve() {
    NativeRouteContext ctx{*state_};
    auto router = std::make_shared<http::Router>();
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/v1/generate"},
                                                          {"POST", "/v1/generate/stream"},
                                                          {"POST", "/v1/requests"},
                                                          {"POST", "/v1/step"},
                                                          {"GET", "/v1/requests/:request_id"},
                                                          {"POST", "/v1/requests/:request_id/cancel"}}) {
      router->route(method, path, *native_route_handler(method, path, ctx));
    }
    http::ServerOptions options;
    options.handler_threads = 16;
    auto server = http::Server::start(options, router);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
  }
  void TearDown() override {
    if (server_) server_->shutdown(5s);
    if (service_) (void)service_->shutdown();
  }

  http::Url url() const { return *http::parse_url("http://127.0.0.1:" + std::to_string(server_->port())); }

  Reply call(std::string method, std::string target, std::optional<std::string> json_body = std::nullopt) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (json_body) {
      req.headers.set("content-type", "application/json");
      req.body = std::move(*json_body);
    }
    auto res = http::fetch("http://127.0.0.1:" + std::to_string(server_->port()) + req.target, req);
    EXPECT_TRUE(res.ok()) << res.error();
    if (!res.ok()) return {};
    return Reply{res->status, std::string(res->headers.get("content-type").value_or("")), res->body};
  }

  std::optional<state::AppState> state_;
  std::shared_ptr<generation::NativeGenerationService> service_;
  std::unique_ptr<http::Server> server_;
};

// One streamed request, read to its end.
struct StreamResult {
  int status = 0;
  std::vector<http::SseMessage> events;
};
StreamResult stream(const http::Url& url, const std::string& body) {
  StreamResult out;
  auto conn = http::ClientConnection::open(url, {});
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return out;
  http::ClientRequest req{"POST", "/v1/generate/stream", {}, body};
  req.headers.set("content-type", "application/json");
  auto head = (*conn)->send(req);
  EXPECT_TRUE(head.ok());
  if (!head.ok()) return out;
  out.status = head->status;
  http::SseParser parser;
  while (true) {
    auto line = (*conn)->read_line();
    if (!line.ok() || !*line) break;
    if (auto m = parser.feed_line(**line)) out.events.push_back(std::move(*m));
  }
  return out;
}

TEST_F(NativeRoutesTest, GenerateRunsToCompletionWithConsecutiveIds) {
  start();
  Reply a = call("POST", "/v1/generate", R"({"input_tokens":[5,6],"max_output_tokens":4})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/json");
  Value va = a.json();
  EXPECT_EQ(tokens_of(*va.find("output_tokens")), reference_output({5, 6}, 4));
  EXPECT_EQ(va.find("status")->as_string(), "finished");
  EXPECT_EQ(va.find("model_id")->as_string(), "tiny");
  // The positional form, and the next id.
  Reply b = call("POST", "/v1/generate", R"([null,[9],null,3])");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json().find("request_id")->as_u64().value_or(0), va.find("request_id")->as_u64().value_or(0) + 1);
  EXPECT_EQ(tokens_of(*b.json().find("output_tokens")), reference_output({9}, 3));
  // Only /v1/requests registers owners.
  Reply get = call("GET", "/v1/requests/" + std::to_string(va.find("request_id")->as_u64().value_or(0)));
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.error_code(), "request_not_found");
}

// The route hands the request's disconnected flag to the generation: a client gone before the
// answer gets its request cancelled (499, which nobody reads) instead of run to its budget.
TEST_F(NativeRoutesTest, GenerateWhoseClientLeftIsCancelled) {
  start();
  http::Request req("POST", "/v1/generate", R"({"input_tokens":[5,6],"max_output_tokens":4000})");
  req.headers.set("content-type", "application/json");
  req.disconnected->store(true);
  http::Response res = generate(NativeRouteContext{*state_}, req);
  EXPECT_EQ(res.status, 499) << res.body;
  EXPECT_NE(res.body.find(R"("code":"client_closed_request")"), std::string::npos) << res.body;
  EXPECT_TRUE(http::testing::eventually(
      [&] { return service_->state()->active_streams.load() == 0 && state_->snapshot().admission->in_flight() == 0; },
      10s));
}

TEST_F(NativeRoutesTest, RefusalsHaveTheirStatusesAndExactTexts) {
  start({}, /*second_model=*/true);
  struct Case {
    std::string target;
    std::optional<std::string> body;  // none: no content type
    int status;
    std::string text;  // plain-text prefix, or the JSON error message
    std::string code;  // empty for plain text
  };
  const std::vector<Case> cases = {
      {"/v1/generate", std::nullopt, 415, "Expected request with `Content-Type: application/json`", ""},
      {"/v1/generate/stream", "{\"input_tokens\":[1,", 400, "Failed to parse the request body as JSON: ", ""},
      {"/v1/requests", R"({"input_tokens":[-1]})", 422,
       "Failed to deserialize the JSON body into the target type: input_tokens[0]: ", ""},
      {"/v1/generate", "{}", 400, "generate request requires input_tokens or input_text", "invalid_request"},
      {"/v1/generate/stream", "{}", 400, "generate request requires input_tokens or input_text", "invalid_request"},
      {"/v1/requests", "{}", 400, "generate request requires input_tokens or input_text", "invalid_request"},
      {"/v1/generate", R"({"input_tokens":[1],"input_text":"hi"})", 400,
       "MLX preview session only accepts pre-tokenized input_tokens; input_text requires a llama.cpp backend",
       "invalid_request"},
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":0})", 400,
       "generate request max_output_tokens must be greater than zero", "invalid_request"},
      // A number beyond the 32-bit float range reads as infinity and is refused before it runs.
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"temperature":1e39}})", 400,
       "generate request temperature must be a finite number", "invalid_request"},
      {"/v1/generate/stream", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":[0.5,-1e39]})", 400,
       "generate request top_p must be a finite number", "invalid_request"},
      {"/v1/requests", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"min_p":1e39}})", 400,
       "generate request min_p must be a finite number", "invalid_request"},
      // Finite values outside a setting's range would drop its filter without a word.
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"top_p":2}})", 400,
       "generate request top_p must be greater than 0 and at most 1", "invalid_request"},
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"top_p":0}})", 400,
       "generate request top_p must be greater than 0 and at most 1", "invalid_request"},
      {"/v1/generate/stream", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"top_p":-1}})", 400,
       "generate request top_p must be greater than 0 and at most 1", "invalid_request"},
      {"/v1/requests", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"min_p":2}})", 400,
       "generate request min_p must be between 0 and 1", "invalid_request"},
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"temperature":-1}})", 400,
       "generate request temperature must be at least 0", "invalid_request"},
      {"/v1/requests", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"temperature":-0.5}})", 400,
       "generate request temperature must be at least 0", "invalid_request"},
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"repetition_penalty":0}})", 400,
       "generate request repetition_penalty must be greater than 0", "invalid_request"},
      {"/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2,"sampling":{"repetition_penalty":-1}})", 400,
       "generate request repetition_penalty must be greater than 0", "invalid_request"},
      // A generation that cannot fit the KV pool even alone is refused by the session on both
      // generation routes (the fixture's pool holds 4096 tokens).
      {"/v1/generate", R"({"input_tokens":[1,2],"max_output_tokens":20000})", 400,
       "request needs 20001 KV tokens (2 prompt + 20000 output) but the KV pool holds only 4096 tokens",
       "invalid_request"},
      {"/v1/generate/stream", R"({"input_tokens":[1,2],"max_output_tokens":4096})", 400,
       "request needs 4097 KV tokens (2 prompt + 4096 output) but the KV pool holds only 4096 tokens",
       "invalid_request"},
      {"/v1/generate/stream", R"({"model":"nope","input_tokens":[1]})", 400,
       "requested model_id nope is not loaded; loaded models: other, tiny", "model_not_found"},
      {"/v1/step?model=nope", std::nullopt, 400, "requested model_id nope is not loaded; loaded models: other, tiny",
       "model_not_found"},
      // The requested name comes back as sent, however long.
      {"/v1/generate", R"({"model":")" + std::string(5000, 'n') + R"(","input_tokens":[1]})", 400,
       "requested model_id " + std::string(5000, 'n') + " is not loaded; loaded models: other, tiny",
       "model_not_found"},
      {"/v1/step?model=tiny&model=tiny", std::nullopt, 400,
       "Failed to deserialize query string: duplicate field `model`", ""},
      {"/v1/requests/abc", std::nullopt, 400, "Invalid URL: ", ""},
      {"/v1/requests/-1/cancel", std::nullopt, 400, "Invalid URL: ", ""},
      {"/v1/requests/77", std::nullopt, 404, "request 77 is missing from preview session state", "request_not_found"},
      {"/v1/requests/77/cancel", std::nullopt, 404, "request 77 is missing from preview session state",
       "request_not_found"},
      {"/v1/generate", R"({"model":"other","input_tokens":[1]})", 501,
       "POST /v1/generate is not supported yet by this build of zo-engine-server", "not_implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.value_or("<no body>"));
    const bool get = c.target.rfind("/v1/requests/", 0) == 0 && c.target.find("/cancel") == std::string::npos;
    Reply r = call(get ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code.empty()) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(r.error_code(), c.code) << r.body;
      EXPECT_EQ(r.error_message(), c.text);
    }
  }
}

TEST_F(NativeRoutesTest, ConcurrentStreamsEachGetExactlyTheirOwnTokens) {
  start();
  constexpr int kClients = 12;
  std::vector<StreamResult> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string body = "{\"input_tokens\":[" + std::to_string(1000 * (i + 1)) + "," + std::to_string(7 * i) +
                               "],\"max_output_tokens\":" + std::to_string(5 + i) + "}";
      results[i] = stream(url(), body);
    });
  }
  for (auto& t : clients) t.join();
  std::set<std::uint64_t> ids;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const StreamResult& r = results[i];
    ASSERT_EQ(r.status, 200);
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events.front().event, "request");
    EXPECT_EQ(r.events.back().event, "response");  // no "[DONE]" after a normal end
    std::vector<std::uint32_t> streamed;
    std::uint64_t id = 0;
    for (const http::SseMessage& m : r.events) {
      Value v = *base::json::parse(m.data);
      if (m.event == "request") id = v.find("request")->find("request_id")->as_u64().value_or(0);
      if (m.event == "step") {
        EXPECT_EQ(v.find("request")->find("request_id")->as_u64().value_or(0), id);
        EXPECT_TRUE(v.find("step")->is_object());
        for (auto t : tokens_of(*v.find("delta_tokens"))) streamed.push_back(t);
      }
      if (m.event == "response") {
        EXPECT_EQ(v.find("request_id")->as_u64().value_or(0), id);
        EXPECT_EQ(tokens_of(*v.find("output_tokens")), streamed);
      }
    }
    EXPECT_EQ(streamed,
              reference_output({static_cast<std::uint32_t>(1000 * (i + 1)), static_cast<std::uint32_t>(7 * i)},
                               static_cast<std::uint32_t>(5 + i)));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kClients));
}

TEST_F(NativeRoutesTest, StepwiseRequestsAdvanceOnlyWithSteps) {
  start();
  Reply submitted = call("POST", "/v1/requests", R"({"input_tokens":[3,4],"max_output_tokens":3})");
  ASSERT_EQ(submitted.status, 201) << submitted.body;
  const std::uint64_t id = submitted.json().find("request_id")->as_u64().value_or(0);
  EXPECT_EQ(submitted.json().find("state")->as_string(), "waiting");
  const std::string path = "/v1/requests/" + std::to_string(id);
  for (int i = 0; i < 3; ++i) {
    Reply snap = call("GET", path);
    ASSERT_EQ(snap.status, 200);
    EXPECT_EQ(snap.json().find("state")->as_string(), "waiting");
  }
  std::string state;
  for (int steps = 0; steps < 20 && state != "finished"; ++steps) {
    Reply step = call("POST", "/v1/step");
    ASSERT_EQ(step.status, 200) << step.body;
    EXPECT_TRUE(step.json().find("scheduled_requests") != nullptr);
    state = call("GET", path).json().find("state")->as_string();
  }
  ASSERT_EQ(state, "finished");
  Reply done = call("GET", path);
  EXPECT_EQ(tokens_of(*done.json().find("output_tokens")), reference_output({3, 4}, 3));
  // Cancelling a finished request answers its report unchanged.
  Reply cancel_done = call("POST", path + "/cancel");
  ASSERT_EQ(cancel_done.status, 200);
  EXPECT_EQ(cancel_done.body, done.body);

  // A waiting request is cancelled at once; a second cancel answers the same report.
  Reply waiting = call("POST", "/v1/requests", R"({"model":"tiny","input_tokens":[8],"max_output_tokens":50})");
  ASSERT_EQ(waiting.status, 201);
  const std::string wpath = "/v1/requests/" + std::to_string(waiting.json().find("request_id")->as_u64().value_or(0));
  Reply cancelled = call("POST", wpath + "/cancel");
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.json().find("state")->as_string(), "cancelled");
  EXPECT_EQ(call("POST", wpath + "/cancel").body, cancelled.body);
  EXPECT_EQ(call("POST", "/v1/step?model=tiny&other=1&other=2").status, 200);
}

TEST_F(NativeRoutesTest, RefusedSubmissionsUseUpTheirIdsAndLeaveNoOwner) {
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  start(limits);
  Reply first = call("POST", "/v1/requests", R"({"input_tokens":[1],"max_output_tokens":2})");
  ASSERT_EQ(first.status, 201);
  const std::uint64_t first_id = first.json().find("request_id")->as_u64().value_or(0);
  Reply refused = call("POST", "/v1/requests", R"({"input_tokens":[1],"max_output_tokens":2})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error_code(), "concurrency_limit");
  EXPECT_EQ(call("GET", "/v1/requests/" + std::to_string(first_id + 1)).status, 404);
  // A refused stream answers JSON, never an event stream; generate takes no id when refused.
  StreamResult s = stream(url(), R"({"input_tokens":[1]})");
  EXPECT_EQ(s.status, 429);
  EXPECT_EQ(call("POST", "/v1/generate", R"({"input_tokens":[1]})").status, 429);
  EXPECT_EQ(call("POST", "/v1/requests/" + std::to_string(first_id) + "/cancel").status, 200);
  // The cancelled request's admission is back: the next submission is numbered after the
  // refused one.
  Reply next = call("POST", "/v1/requests", R"({"input_tokens":[1],"max_output_tokens":2})");
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(next.json().find("request_id")->as_u64().value_or(0), first_id + 2);
}

// A prompt of `n` distinct token ids as JSON.
std::string prompt_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i + 1);
  return out + "]";
}

TEST_F(NativeRoutesTest, StepwiseRequestsAreBoundedInNumberKvAndShareOfPermits) {
  // The sessions hold 256 blocks of 16 tokens: stepwise requests may reserve 2048 tokens.
  struct Case {
    const char* name;
    std::optional<std::size_t> max_concurrent;
    std::uint64_t max_stepwise;
    std::size_t prompt;  // tokens per submission
    std::uint32_t max_output;
    std::size_t accepted;  // submissions accepted before the refusal
    const char* refusal;   // in the refusal's message
  };
  const Case cases[] = {
      {"count bound", std::nullopt, 3, 4, 4, 3, "maximum of 3 stepwise requests"},
      {"half the concurrency cap", 8, 16, 4, 4, 4, "maximum of 4 stepwise requests"},
      {"KV bound", std::nullopt, 16, 1000, 500, 1, "at most 2048 KV tokens of this model (1504 reserved"},
      {"default bounds", std::nullopt, 16, 100, 20, 16, "maximum of 16 stepwise requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::ServerLimits limits;
    limits.max_concurrent_requests = c.max_concurrent;
    limits.max_stepwise_requests = c.max_stepwise;
    start(limits);
    const std::string body =
        R"({"input_tokens":)" + prompt_json(c.prompt) + R"(,"max_output_tokens":)" + std::to_string(c.max_output) + "}";
    std::vector<std::uint64_t> ids;
    Reply refused;
    for (std::size_t i = 0; i < 40; ++i) {
      Reply r = call("POST", "/v1/requests", body);
      if (r.status != 201) {
        refused = r;
        break;
      }
      ids.push_back(r.json().find("request_id")->as_u64().value_or(0));
    }
    EXPECT_EQ(ids.size(), c.accepted);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.error_code(), "stepwise_limit");
    EXPECT_NE(refused.error_message().find(c.refusal), std::string::npos) << refused.error_message();
    // The refused submission left no owner behind; another client's generation still runs.
    EXPECT_EQ(state_->request_owner_counts().owners, ids.size());
    Reply whole = call("POST", "/v1/generate", R"({"input_tokens":[5,6],"max_output_tokens":3})");
    EXPECT_EQ(whole.status, 200) << whole.body;
    // A cancelled one makes room for the next submission.
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(call("POST", "/v1/requests/" + std::to_string(ids.front()) + "/cancel").status, 200);
    EXPECT_EQ(call("POST", "/v1/requests", body).status, 201);
    TearDown();
    server_.reset();
    service_.reset();
    state_.reset();
  }
}

TEST_F(NativeRoutesTest, AnUntouchedStepwiseRequestExpiresAndReleasesItsAdmission) {
  state::ServerLimits limits;
  limits.max_concurrent_requests = 4;
  limits.stepwise_idle_timeout = std::chrono::seconds(1);
  start(limits);
  const std::string body = R"({"input_tokens":[3,4],"max_output_tokens":3})";
  Reply read = call("POST", "/v1/requests", body);
  Reply left = call("POST", "/v1/requests", body);
  ASSERT_EQ(read.status, 201);
  ASSERT_EQ(left.status, 201);
  const std::string read_path = "/v1/requests/" + std::to_string(read.json().find("request_id")->as_u64().value_or(0));
  const std::string left_path = "/v1/requests/" + std::to_string(left.json().find("request_id")->as_u64().value_or(0));
  // Both permits of the stepwise half are taken.
  EXPECT_EQ(call("POST", "/v1/requests", body).error_code(), "stepwise_limit");
  // The request a client keeps reading stays; the one nobody touches is cancelled.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (state_->request_owner_counts().terminal_owners == 0 && std::chrono::steady_clock::now() < give_up) {
    ASSERT_EQ(call("GET", read_path).status, 200);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(call("GET", left_path).json().find("state")->as_string(), "cancelled");
  EXPECT_EQ(call("GET", read_path).json().find("state")->as_string(), "waiting");
  // Its admission went with it: a new submission is taken and the read request still finishes.
  EXPECT_EQ(call("POST", "/v1/requests", body).status, 201);
  std::string state;
  for (int steps = 0; steps < 20 && state != "finished"; ++steps) {
    ASSERT_EQ(call("POST", "/v1/step").status, 200);
    state = call("GET", read_path).json().find("state")->as_string();
  }
  EXPECT_EQ(state, "finished");
}

TEST_F(NativeRoutesTest, AClientLeavingMidStreamCancelsItsRequestAndFreesItsBlocks) {
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  start(limits);
  // What the engine holds before the stream (blocks kept from the warm-up requests).
  Reply before = call("POST", "/v1/step");
  ASSERT_EQ(before.status, 200);
  const std::uint64_t baseline_blocks = before.json().find("kv_usage_blocks")->as_u64().value_or(0);
  {
    http::testing::RawSocket sock(server_->port());
    ASSERT_TRUE(sock.connected());
    const std::string body = R"({"input_tokens":[1,2,3],"max_output_tokens":4000,"sampling":{"ignore_eos":true}})";
    ASSERT_TRUE(
        sock.send("POST /v1/generate/stream HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                  "content-length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string got = sock.read_until([](const std::string& s) { return s.find("event: step") != std::string::npos; });
    ASSERT_NE(got.find("event: request"), std::string::npos) << got;
  }  // the client goes away mid-stream
  // The worker cancels the request, releases its admission and frees its KV blocks.
  ASSERT_TRUE(http::testing::eventually(
      [&] { return service_->state()->active_streams.load() == 0 && state_->snapshot().admission->in_flight() == 0; },
      10s));
  // The cancelled request's blocks go back at the engine's next terminal clean-up, which an
  // idle worker runs with the next step.
  Value step;
  for (int i = 0; i < 4; ++i) {
    Reply r = call("POST", "/v1/step");
    ASSERT_EQ(r.status, 200);
    step = r.json();
    if (step.find("kv_usage_blocks")->as_u64() == baseline_blocks) break;
  }
  // Far fewer steps than the 4000 tokens asked for ran: the request was cancelled.
  EXPECT_LT(step.find("step_id")->as_u64().value_or(0), 4000u);
  EXPECT_EQ(step.find("kv_usage_blocks")->as_u64().value_or(0), baseline_blocks);
  EXPECT_EQ(step.find("request_active_records")->as_u64().value_or(0), 0u);
  Reply after = call("POST", "/v1/generate", R"({"input_tokens":[1],"max_output_tokens":2})");
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(NativeRoutesTest, AWorkerEndingMidStreamSendsOneErrorEventThenDone) {
  // Paced steps: 4000 of them outlast the shutdown however late it starts, and the stream's
  // backlog fills only if the reader stalls for seconds.
  start({}, false, std::chrono::milliseconds(5));
  http::testing::SseStreamReader stream(
      url(), "/v1/generate/stream", R"({"input_tokens":[1],"max_output_tokens":4000,"sampling":{"ignore_eos":true}})");
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(stream.until("step"));
  // The worker ends its open streams with an error. The stream is read on while the shutdown
  // runs: a reader that paused would let the fast model-free runner fill the stream's bounded
  // backlog, which fails the stream with a different error first.
  std::thread stopper([&] { EXPECT_TRUE(service_->shutdown().ok()); });
  while (stream.next()) {
  }
  stopper.join();
  const std::vector<http::SseMessage>& events = stream.events();
  ASSERT_GE(events.size(), 3u);
  for (size_t i = 1; i + 2 < events.size(); ++i) EXPECT_EQ(events[i].event, "step");
  const http::SseMessage& error = events[events.size() - 2];
  EXPECT_EQ(error.event, "error");
  Value body = *base::json::parse(error.data);
  EXPECT_EQ(body.find("error")->find("code")->as_string(), "engine_error");
  EXPECT_TRUE(body.find("error")->find("message")->as_string().ends_with(
      "violated session report invariants: native generation worker shut down"))
      << error.data;
  EXPECT_EQ(events.back().event, "");
  EXPECT_EQ(events.back().data, "[DONE]");
}

// A model on a delegated backend runs its whole and its streamed generations over its stateless
// context against the delegated server (its worker cannot step a delegated stream), numbered
// from the server-wide counter, and lets go of its admission when each is done.
TEST_F(NativeRoutesTest, DelegatedModelGeneratesWholeAndStreamedOnItsServer) {
  sdk::testing::FakeServer upstream(
      {sdk::testing::http_response(200, R"({"content":" hi","tokens":[5,6],"stop":true,"stop_type":"eos"})"),
       sdk::testing::sse_response("data: {\"content\":\" a\"}\n\ndata: {\"content\":\"b\",\"stop\":true}\n\n")});
  state::ServerLimits limits;
  // A generation that never ends fails the test at these limits instead of blocking it.
  limits.generate_max_duration = std::chrono::seconds(20);
  limits.stream_idle_timeout = std::chrono::seconds(20);
  start_delegated(upstream.url(), limits);

  Reply whole = call("POST", "/v1/generate", R"({"input_text":"p","max_output_tokens":4})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  Value v = whole.json();
  EXPECT_EQ(v.find("output_text")->as_string(), "hi");
  EXPECT_EQ(v.find("status")->as_string(), "finished");
  EXPECT_EQ(v.find("route")->find("execution_plan")->as_string(), "llama_cpp.server_completion");
  const std::uint64_t whole_id = v.find("request_id")->as_u64().value_or(0);

  StreamResult s = stream(url(), R"({"input_text":"p","max_output_tokens":4})");
  ASSERT_EQ(s.status, 200);
  ASSERT_GE(s.events.size(), 3u);
  EXPECT_EQ(s.events.front().event, "request");
  EXPECT_EQ(s.events.back().event, "response");  // no "[DONE]" after a normal end
  std::string text;
  for (const http::SseMessage& m : s.events) {
    if (m.event != "step") continue;
    const Value step = *base::json::parse(m.data);
    const Value* delta = step.find("delta_text");
    if (delta != nullptr && delta->is_string()) text += delta->as_string();
  }
  EXPECT_EQ(text, "ab");
  Value response = *base::json::parse(s.events.back().data);
  EXPECT_EQ(response.find("request_id")->as_u64().value_or(0), whole_id + 1);
  EXPECT_EQ(response.find("finish_reason")->as_string(), "stop");

  const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("post /completion")) << seen[0].head;
  EXPECT_NE(seen[1].body.find(R"("stream":true)"), std::string::npos) << seen[1].body;
  EXPECT_TRUE(http::testing::eventually([&] { return state_->snapshot().admission->in_flight() == 0; }, 10s));
}

// A delegated server that never answers: the whole generation's wait ends at the deadline with
// 504 counting no stream events, while the delegated call keeps its admission until it returns.
TEST_F(NativeRoutesTest, DelegatedGenerateDeadlineKeepsTheAdmissionUntilTheCallReturns) {
  std::optional<sdk::testing::FakeServer> upstream;
  upstream.emplace(std::vector<std::string>{});
  upstream->set_silent(true);
  state::ServerLimits limits;
  limits.generate_max_duration = std::chrono::seconds(1);
  limits.max_concurrent_requests_per_model = 1;
  start_delegated(upstream->url(), limits);
  Reply late = call("POST", "/v1/generate", R"({"input_text":"p"})");
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_EQ(late.error_code(), "generation_deadline_exceeded");
  const std::string message = late.error_message();
  EXPECT_TRUE(message.starts_with("generation request ")) << message;
  EXPECT_TRUE(message.ends_with(" did not complete within the configured deadline (0 stream event(s) observed)"))
      << message;
  EXPECT_EQ(call("POST", "/v1/generate/stream", R"({"input_text":"p"})").status, 429);
  upstream.reset();  // the held connection closes: the delegated call fails and ends its job
  EXPECT_TRUE(http::testing::eventually([&] { return state_->snapshot().admission->in_flight() == 0; }, 10s));
}

// A delegated stream that cannot be opened (the request is refused, or the delegated server
// fails) answers with a JSON error before any event, and its admission is free again at once.
TEST_F(NativeRoutesTest, DelegatedStreamThatCannotOpenAnswersJsonAndFreesItsAdmission) {
  sdk::testing::FakeServer upstream({sdk::testing::http_response(500, R"({"error":"down"})")});
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  start_delegated(upstream.url(), limits);
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"{}", 400, "invalid_request"},
      {R"({"input_text":"p","max_output_tokens":0})", 400, "invalid_request"},
      {R"({"input_text":"p"})", 0, ""},  // the delegated server's failure, as the session maps it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    StreamResult s = stream(url(), c.body);
    EXPECT_TRUE(s.events.empty());
    if (c.status != 0) {
      EXPECT_EQ(s.status, c.status);
    } else {
      EXPECT_GE(s.status, 500);
    }
    EXPECT_EQ(state_->snapshot().admission->in_flight(), 0u);
    Reply r = call("POST", "/v1/generate/stream", c.body);
    EXPECT_EQ(r.content_type, "application/json");
    if (!c.code.empty()) {
      EXPECT_EQ(r.error_code(), c.code) << r.body;
    }
  }
  EXPECT_EQ(upstream.requests().size(), 2u);  // only the valid request reached the server, twice
}

// A model whose runtime report names a delegated backend while its stateless context runs
// natively streams from a session built for the request alone; a session that cannot be built
// answers with its error before any event and frees the admission.
TEST_F(NativeRoutesTest, StreamInASessionOfItsOwnAnswersItsBuildErrorAsJson) {
  start();
  sdk::RuntimeReport report;
  report.selected_backend = sdk::SelectedBackend::LlamaCpp;
  state::LiveState odd =
      state::make_live_state("odd", nullptr, nullptr, report, std::make_shared<const sdk::EngineSessionConfig>());
  auto context = std::make_shared<sdk::StatelessGenerateContext>();  // native, without a model directory
  odd.stateless = context;
  state_->publish_live(odd, false);
  Reply r = call("POST", "/v1/generate/stream", R"({"model":"odd","input_tokens":[1]})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_GE(r.status, 400) << r.body;
  auto built = context->build_stateful_session();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(r.error_message(), built.error().message());
  EXPECT_EQ(state_->snapshot_for_model(std::string_view("odd"))->admission->in_flight(), 0u);
}

}  // namespace
}  // namespace zo::server::native
