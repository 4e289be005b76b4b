/*
 * Drives the whole router in process, without sockets: a test builds an application state, wraps
 * it in a router and passes requests through dispatch_in_process, so each answer comes from the
 * layers, the route lookup and the handler together. States without a generation service are
 * enough for routing, authentication and extractor answers; the tests that generate tokens start a
 * deterministic service and shut it down at the end. The router and its state share the metrics
 * and the admission permits, which is why tests can read counters or hold a permit from outside.
 * The last two tests put single middlewares on a small router of their own.
 */
#include "server/routes/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/temp_dir.h"
#include "core/engine/engine_core.h"
#include "http/sse.h"

#include "server/native/handlers.h"
#include "server/routes/request_layers.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::routes {
namespace {

using http::dispatch_in_process;
using http::Headers;

// Builds a state whose model is named "m" and has no generation service. Passing nullopt as the
// key leaves bearer authentication out of the stack, so a test can reach the router's own answers
// without a token.
state::AppState make_state(std::optional<std::string> key, state::ServerLimits limits) {
  auto live = state::make_live_state("m", nullptr, nullptr);
  return state::AppState::build(std::move(live), config::ServerEnvConfig{})
      .with_api_key(std::move(key))
      .with_limits(std::move(limits));
}

Headers bearer(std::string_view token) {
  Headers h;
  h.set("authorization", "Bearer " + std::string(token));
  return h;
}

TEST(RouterTest, EveryRouteAnswersAfterAuth) {
  state::AppState s = make_state("k", {});
  auto router = build_router_with_rate_limit(s, true);
  // The size is pinned so that a route added to or removed from the table fails here until the
  // expectations are looked at again.
  ASSERT_EQ(route_table().size(), 37u);
  // Every route is served: the answers on a model without a generation worker (empty bodies).
  // The native routes are checked by their own tests.
  const std::map<std::string, int> served = {
      {"/health", 503},
      {"/healthz", 503},
      {"/v1/discovery", 503},
      {"/v1/runtime", 200},
      {"/v1/models", 200},
      {"/v1/chat/completions", 400},
      {"/chat/completions", 400},
      {"/v1/completions", 400},
      {"/metrics", 200},
      {"/v1/model/load", 415},
      {"/v1/model/unload", 415},
      {"/api/tags", 200},
      {"/api/ps", 200},
      {"/api/version", 200},
      {"/api/show", 400},
      {"/api/chat", 400},
      {"/api/generate", 400},
      {"/props", 200},
      {"/slots", 200},
      {"/tokenize", 415},
      {"/v1/tokenize", 415},
      {"/detokenize", 415},
      {"/v1/detokenize", 415},
      {"/apply-template", 415},
      {"/v1/apply-template", 415},
      {"/v1/messages", 400},
      {"/v1/responses", 400},
      {"/v1/embeddings", 400},
      {"/v1/embedding_records", 415},     // the JSON extractor's refusal of a body without a type
      {"/v1/audio/transcriptions", 400},  // not a multipart form
      {"/v1/audio/translations", 400},
  };
  for (const RouteSpec& r : route_table()) {
    std::string path(r.path);
    // The table holds patterns, so parameters are filled in before dispatch. The lengths count the
    // colon: ":request_id" is 11 characters and ":model_id" is 9. The value 42 parses as a request
    // id, and "m" is the name make_state gives the model.
    if (auto at = path.find(":request_id"); at != std::string::npos) path.replace(at, 11, "42");
    if (auto at = path.find(":model_id"); at != std::string::npos) path.replace(at, 9, "m");
    SCOPED_TRACE(path);
    http::Response res = dispatch_in_process(*router, std::string(r.method), path, bearer("k"));
    auto it = served.find(path);
    // The lookup takes the pattern from the table, not the filled-in path. It decides which check
    // applies below: a native route needs no entry in the map, while a route that is neither
    // native nor in the map stops the test.
    const bool native = native::native_route_handler(r.method, r.path, {s}).has_value();
    ASSERT_TRUE(native || it != served.end());
    // The 0 is a placeholder for native routes missing from the map. It is never compared with an
    // answer as long as the three routes open without a token are in the map, because the
    // anonymous check expects 401 for all others.
    const int want = it == served.end() ? 0 : it->second;
    bool exempt = path == "/health" || path == "/healthz" || path == "/v1/discovery";
    // The same request without a token. A 401 here shows that authentication answers before the
    // handler, since with the token many of these routes would answer 400 or 415 to the empty
    // body.
    http::Response anon = dispatch_in_process(*router, std::string(r.method), path);
    EXPECT_EQ(anon.status, exempt ? want : 401);
    // The native routes have handlers: they read their input first.
    if (native) continue;
    EXPECT_EQ(res.status, want);
    EXPECT_EQ(res.body.find("\"code\":\"not_implemented\""), std::string::npos);
  }
}

TEST(RouterTest, FallbackMethodAndAuthOrder) {
  state::AppState s = make_state("k", {});
  auto router = build_router_with_rate_limit(s, true);
  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
  };
  // The exemption from authentication goes by the exact path: "/health/" and "/HEALTH" need a
  // token, while a query string does not matter, so "/health?x=1" reaches the handler and gets its
  // 503. Unknown paths and wrong methods answer 401 without a token, so a caller must authenticate
  // before a 404 or 405 tells which routes exist.
  const Case cases[] = {
      {"GET", "/nope", false, 401},
      {"GET", "/nope", true, 404},
      {"GET", "/health/", false, 401},
      {"GET", "/v1/models/m", true, 404},  // one model by id is not a route
      {"GET", "/HEALTH", false, 401},
      {"GET", "/health?x=1", false, 503},
      {"GET", "/v1/chat/completions", true, 405},
      {"GET", "/v1/chat/completions", false, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Response res = dispatch_in_process(*router, c.method, c.target, c.token ? bearer("k") : Headers{});
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.headers.get("www-authenticate"), "Bearer");
      EXPECT_EQ(res.body, "missing or invalid bearer token");
    }
  }
  // Only POST is registered on this path, so HEAD is not listed. Below, the GET route "/v1/models"
  // lists "GET, HEAD", because a GET route brings HEAD with it.
  EXPECT_EQ(dispatch_in_process(*router, "GET", "/v1/chat/completions", bearer("k")).headers.get("allow"), "POST");
  // The router's own answers: 404 with an empty body, 405 naming the allowed methods.
  {
    http::Response missing = dispatch_in_process(*router, "GET", "/nope", bearer("k"));
    EXPECT_EQ(missing.body, "");
    http::Response wrong = dispatch_in_process(*router, "DELETE", "/v1/models", bearer("k"));
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.headers.get("allow"), "GET, HEAD");
  }  // the responses, and their in-flight guards, are gone
  const auto& m = *s.metrics();
  // Eight requests from the table plus the three after it. The metrics layer lies outside
  // authentication and routing, so refused requests count as well; the one 5xx is the 503 of
  // "/health?x=1". A case added to the table changes these totals.
  EXPECT_EQ(m.http_requests_total.load(), 8u + 3u);
  EXPECT_EQ(m.http_status_4xx_total.load(), 10u);  // 401 x4, 404 x3, 405 x3 (three above)
  EXPECT_EQ(m.http_status_5xx_total.load(), 1u);
  EXPECT_EQ(m.http_requests_in_flight.load(), 0u);
}

// The Ollama-style paths get the same router answers as every other path.
TEST(RouterTest, OllamaPathsGetTheRoutersOwnAnswers) {
  // No API key, so that 404 and 405 come through instead of a 401.
  state::AppState s = make_state(std::nullopt, {});
  auto router = build_router_with_rate_limit(s, true);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // "/apix" shares its first letters with the "/api/" paths and must still be an ordinary unknown
  // path.
  const Case cases[] = {
      {"POST", "/api/embed", 404}, {"DELETE", "/api/delete", 404}, {"GET", "/api/chat", 405},
      {"POST", "/api/tags", 405},  {"POST", "/apix", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Response res = dispatch_in_process(*router, c.method, c.target, {});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(dispatch_in_process(*router, "GET", "/api/chat", {}).headers.get("allow"), "POST");
}

// Errors of the native routes' request extractors come in plain text, on the generate routes as
// on the stepwise ones; GET routes answer HEAD, and a loopback-bound server refuses foreign Host
// names.
TEST(RouterTest, ExtractorErrorsInPlainTextHeadAndLoopbackHost) {
  state::AppState s = make_state(std::nullopt, {});
  // The bind host turns the Host check on for this router. The table's requests set no Host header
  // and still reach the extractors, so the check lets them pass.
  auto router = build_router_with_rate_limit(s, true, "127.0.0.1");
  struct Plain {
    const char* method;
    const char* target;
    const char* content_type;
    int status;
    const char* text;  // the start of the body
  };
  const Plain cases[] = {
      {"POST", "/v1/generate", nullptr, 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/v1/generate", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/v1/generate/stream", nullptr, 415, "Expected request with `Content-Type: application/json`"},
      {"GET", "/v1/requests/abc", nullptr, 400, "Invalid URL: "},
      {"POST", "/v1/requests/-1/cancel", nullptr, 400, "Invalid URL: "},
      {"POST", "/v1/step?model=a&model=b", nullptr, 400, "Failed to deserialize query string: duplicate field `model`"},
      {"POST", "/v1/requests", nullptr, 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/v1/requests", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const Plain& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Headers h;
    if (c.content_type != nullptr) h.set("content-type", c.content_type);
    // All cases send the same body, which is valid JSON with a string where the token list
    // belongs. That separates the answers: without a content type the extractor stops at 415
    // before parsing, and with one the parse succeeds but the conversion to the request type fails
    // with 422.
    http::Response res = dispatch_in_process(*router, c.method, c.target, h, R"({"input_tokens":"x"})");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The rest of the message carries details that the table does not pin down.
    EXPECT_EQ(res.body.rfind(c.text, 0), 0u) << res.body;
  }

  http::Response head = dispatch_in_process(*router, "HEAD", "/v1/models");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, dispatch_in_process(*router, "GET", "/v1/models").body);  // the transport drops it

  Headers local;
  // A loopback name other than the bind host is accepted, here with a port attached.
  local.set("host", "localhost:31418");
  EXPECT_EQ(dispatch_in_process(*router, "GET", "/v1/models", local).status, 200);
  Headers foreign;
  foreign.set("host", "attacker.example:31418");
  // The path and the JSON body belong to a real route; the 403 comes from the outermost layer,
  // before the handler could answer 400 for the incomplete body.
  http::Response refused = dispatch_in_process(*router, "POST", "/v1/chat/completions", foreign, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find(R"("code":"host_not_allowed")"), std::string::npos);
  // Not bound to loopback: no Host check.
  auto open = build_router_with_rate_limit(s, true);
  EXPECT_EQ(dispatch_in_process(*open, "GET", "/v1/models", foreign).status, 200);
}

// A web page of another site can send the body-less POSTs of the stepwise routes without a
// preflight; they are refused, while same-origin, local and Origin-less clients are served.
TEST(RouterTest, ForeignOriginCannotCancelOrStepAnotherClientsRequest) {
  state::AppState s = state::testing::deterministic_app_state("tiny");
  auto router = build_router_with_rate_limit(s, true);
  Headers json;
  json.set("content-type", "application/json");
  // The limit of 50 output tokens keeps the request unfinished through the two steps that are let
  // through further down, so the final cancel still has a live request to end.
  http::Response submitted = dispatch_in_process(*router, "POST", "/v1/requests", json,
                                                 R"({"model":"tiny","input_tokens":[8],"max_output_tokens":50})");
  ASSERT_EQ(submitted.status, 201) << submitted.body;
  auto id = base::json::parse(submitted.body)->find("request_id")->as_u64();
  ASSERT_TRUE(id);
  const std::string path = "/v1/requests/" + std::to_string(*id);
  // Reads the state through the router without an Origin header, so the look itself is never
  // refused and does not advance the request.
  auto state_of = [&] {
    return base::json::parse(dispatch_in_process(*router, "GET", path).body)->find("state")->as_string();
  };
  // Browsers send text/plain across origins without a preflight, so these requests look like what
  // a foreign page can really send. The Host names the server itself, which leaves Origin as the
  // sign that the sender is foreign.
  auto with_origin = [](std::string origin) {
    Headers h;
    h.set("host", "127.0.0.1:31418");
    h.set("content-type", "text/plain");
    h.set("origin", std::move(origin));
    return h;
  };
  // The list covers a plain foreign host, one on the server's own port, the "null" that browsers
  // send for opaque origins such as sandboxed frames, and a host name that merely begins with the
  // loopback address. The last would pass if the host were compared by prefix.
  for (const char* origin :
       {"http://evil.example", "http://evil.example:31418", "null", "http://127.0.0.1.evil.example"}) {
    SCOPED_TRACE(origin);
    for (const char* target : {"/v1/step", "/v1/model/unload"}) {
      http::Response refused = dispatch_in_process(*router, "POST", target, with_origin(origin));
      EXPECT_EQ(refused.status, 403);
      EXPECT_NE(refused.body.find(R"("code":"origin_not_allowed")"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(dispatch_in_process(*router, "POST", path + "/cancel", with_origin(origin)).status, 403);
    // Still waiting after the refused step and cancel: the 403 was given before either took
    // effect, not just in place of their answer.
    EXPECT_EQ(state_of(), "waiting");
    // Reading stays open to every origin (the browser keeps the answer from the page).
    EXPECT_EQ(dispatch_in_process(*router, "GET", path, with_origin(origin)).status, 200);
  }
  // The origin equal to the Host is accepted, and so is a local page on another port, as the next
  // line shows with port 3000. The cancel after them carries no Origin at all, as command-line
  // clients send it.
  EXPECT_EQ(dispatch_in_process(*router, "POST", "/v1/step", with_origin("http://127.0.0.1:31418")).status, 200);
  EXPECT_EQ(dispatch_in_process(*router, "POST", "/v1/step", with_origin("http://localhost:3000")).status, 200);
  EXPECT_EQ(dispatch_in_process(*router, "POST", path + "/cancel").status, 200);
  EXPECT_EQ(state_of(), "cancelled");
  (void)s.snapshot().service->shutdown();
}

// The deterministic sampler with every token an end-of-sequence token: each reply ends with its
// first generated token, which is not part of the answer.
class EndAtOnceSampler final : public core::TokenSampler {
 public:
  std::string debug_description() const override { return "EndAtOnceSampler"; }
  std::vector<core::SampledToken> sample(std::vector<core::SamplerRequest> requests) override {
    // The inner sampler still chooses the tokens; only the stop reason is overwritten, so the
    // engine ends the request the way it does for a real end-of-sequence token.
    std::vector<core::SampledToken> out = inner_.sample(std::move(requests));
    for (core::SampledToken& t : out) t.stop_reason = core::StopReason::EosToken;
    return out;
  }

 private:
  core::DeterministicSampler inner_;
};

// The prompt and output counts of a reply, whatever its protocol: OpenAI usage (chat,
// completions, also as the last stream chunk), Responses and Anthropic usage, Ollama counts
// (also as the last stream line); nullopt when the reply has none.
std::optional<std::pair<uint64_t, uint64_t>> reported_counts(const base::json::Value& v) {
  auto pair = [&](const base::json::Value* o, const char* in,
                  const char* out) -> std::optional<std::pair<uint64_t, uint64_t>> {
    // A count that is present but not an unsigned integer becomes the largest uint64 value, so the
    // caller's check for zero output fails instead of passing by accident.
    if (!o || !o->is_object() || !o->find(in) || !o->find(out)) return std::nullopt;
    return std::pair(o->find(in)->as_u64().value_or(~0ull), o->find(out)->as_u64().value_or(~0ull));
  };
  // A usage object settles the protocol: if it has neither pair of names the result is nullopt,
  // and the Ollama names at the top level are not tried.
  if (const base::json::Value* u = v.find("usage"); u && u->is_object()) {
    if (auto c = pair(u, "prompt_tokens", "completion_tokens")) return c;
    return pair(u, "input_tokens", "output_tokens");
  }
  return pair(&v, "prompt_eval_count", "eval_count");
}

TEST(RouterTest, AReplyEndedByItsFirstTokenReportsItsPromptAndNoOutput) {
  base::TempDir dir;
  // The text routes need a tokenizer to turn "Say hi" into tokens. The session configuration below
  // points at this directory, which is declared first and therefore outlives the service.
  std::ofstream(dir.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
  config.mlx_model_artifacts_dir = dir.path();
  auto started = generation::NativeGenerationService::spawn_with_recycle_threshold(
      [] {
        auto session = state::testing::deterministic_session();
        // The sampler is replaced inside the factory, before the session is handed to the service.
        // A session that failed to start is returned untouched, so its error shows up in the check
        // on started.
        if (session.ok()) session.value().core().sampler = std::make_unique<EndAtOnceSampler>();
        return session;
      },
      generation::WorkerTuning{});
  ASSERT_TRUE(started.ok());
  auto [service, report] = std::move(started).value();
  state::AppState s =
      state::AppState::build(state::make_live_state("Qwen3-0.6B", nullptr, service, std::move(report),
                                                    std::make_shared<const sdk::EngineSessionConfig>(config)),
                             config::ServerEnvConfig{});
  auto router = build_router_with_rate_limit(s, true);

  // These fragments have no braces, so each case can add its own streaming fields before closing
  // the object. The token limit of 8 leaves room for more output, so a reply of zero tokens comes
  // from the sampler and not from the limit.
  const std::string chat = R"("model":"Qwen3-0.6B","messages":[{"role":"user","content":"Say hi"}],"max_tokens":8)";
  const std::string prompt = R"("model":"Qwen3-0.6B","prompt":"Say hi","max_tokens":8)";
  const std::string ollama_chat =
      R"("model":"Qwen3-0.6B","messages":[{"role":"user","content":"Say hi"}],"think":false,"options":{"num_predict":8})";
  const std::string ollama_prompt = R"("model":"Qwen3-0.6B","prompt":"Say hi","options":{"num_predict":8})";
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "{" + chat + "}"},
      {"/v1/chat/completions", "{" + chat + R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"/v1/completions", "{" + prompt + "}"},
      {"/v1/completions", "{" + prompt + R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"/v1/responses", R"({"model":"Qwen3-0.6B","input":"Say hi","max_output_tokens":8})"},
      {"/v1/messages", "{" + chat + "}"},
      {"/api/chat", "{" + ollama_chat + R"(,"stream":false})"},
      {"/api/chat", "{" + ollama_chat + R"(,"stream":true})"},
      {"/api/generate", "{" + ollama_prompt + R"(,"stream":false})"},
      {"/api/generate", "{" + ollama_prompt + R"(,"stream":true})"},
  };
  Headers json;
  json.set("content-type", "application/json");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    http::Response res = dispatch_in_process(*router, "POST", c.path, json, c.body);
    EXPECT_EQ(res.status, 200) << res.body;
    std::string text = res.body;
    // A streamed reply has to be read until recv returns nothing, because the counts come in its
    // last object.
    if (res.is_streaming()) {
      while (auto chunk = res.stream->recv()) text += *chunk;
    }
    // The last object of the reply: the body, the last SSE data event before "[DONE]" or the
    // last NDJSON line.
    std::string last;
    // Walks the text line by line; a last line without a newline ends at the end of the text.
    // Removing the six characters of "data: " turns "data: [DONE]" into "[DONE]", which does not
    // start with a brace, so the usage chunk before it stays the last object. Event names and
    // blank lines drop out the same way.
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line = std::string_view(text).substr(pos, nl - pos);
      if (line.starts_with("data: ")) line.remove_prefix(6);
      if (line.starts_with("{")) last = std::string(line);
      pos = nl + 1;
    }
    auto doc = base::json::parse(last);
    ASSERT_TRUE(doc.ok()) << text;
    std::optional<std::pair<uint64_t, uint64_t>> counts = reported_counts(*doc);
    // Recorded as a failure and skipped, since the lines below dereference the counts; the
    // remaining cases still run.
    if (!counts) {
      ADD_FAILURE() << "no counts: " << text;
      continue;
    }
    EXPECT_GT(counts->first, 0u) << text;
    EXPECT_EQ(counts->second, 0u) << text;
    if (std::string_view(c.path).starts_with("/api/")) {
      // A whole reply reports the time it measured; the final line of a native stream reports
      // the finished result's record, whose durations are 0.
      if (res.is_streaming()) {
        // The defaults are chosen to fail: a duration that is not an unsigned integer reads as 1
        // where 0 is expected, and as 0 where a positive value is expected.
        EXPECT_EQ(doc->find("total_duration")->as_u64().value_or(1), 0u) << text;
        EXPECT_EQ(doc->find("eval_duration")->as_u64().value_or(1), 0u) << text;
      } else {
        EXPECT_GT(doc->find("total_duration")->as_u64().value_or(0), 0u) << text;
        EXPECT_GT(doc->find("eval_duration")->as_u64().value_or(0), 0u) << text;
      }
    }
  }
  (void)service->shutdown();
}

// A prompt far over the context is refused with the context message on every text route; and a
// saturated server refuses before it tokenises at all.
TEST(RouterTest, LongPromptsAreRefusedForTheContextAndAdmissionComesBeforeTokenising) {
  base::TempDir dir;
  std::ofstream(dir.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  state::LiveState live = state::testing::deterministic_live_state("Qwen3-0.6B");
  // The session configuration is shared as const, so it is copied, changed and put back as a new
  // object before the state is built.
  sdk::EngineSessionConfig config = *live.session_config;
  config.mlx_model_artifacts_dir = dir.path();
  live.session_config = std::make_shared<const sdk::EngineSessionConfig>(config);
  state::ServerLimits limits;
  // With a single permit, the refusals below also show that it is returned: a permit kept by one
  // refused request would turn the next answer from 400 into 429.
  limits.max_concurrent_requests = 1;
  state::AppState s = state::AppState::build(std::move(live), config::ServerEnvConfig{}).with_limits(limits);
  auto router = build_router_with_rate_limit(s, true);

  // Each line is 27 bytes, so the loop stops after 11,112 lines with 300,024 bytes.
  std::string words;  // about 100,000 tokens for a context of 4,096
  while (words.size() < 300'000) words += "lorem ipsum dolor sit amet\n";
  auto bodies = [](const std::string& prompt) {
    // Writing the prompt as a JSON value quotes it and escapes its newlines, so it can be pasted
    // into the bodies as it is.
    const std::string text = base::json::write(base::json::Value(prompt));
    const std::string messages = R"("messages":[{"role":"user","content":)" + text + "}]";
    return std::vector<std::pair<const char*, std::string>>{
        {"/v1/chat/completions", R"({"model":"Qwen3-0.6B",)" + messages + R"(,"max_tokens":8})"},
        {"/v1/completions", R"({"model":"Qwen3-0.6B","max_tokens":8,"prompt":)" + text + "}"},
        {"/v1/messages", R"({"model":"Qwen3-0.6B",)" + messages + R"(,"max_tokens":8})"},
        {"/api/chat", R"({"model":"Qwen3-0.6B","stream":false,)" + messages + "}"},
        {"/api/generate", R"({"model":"Qwen3-0.6B","stream":false,"prompt":)" + text + "}"},
    };
  };
  Headers json;
  json.set("content-type", "application/json");
  for (const auto& [path, body] : bodies(words)) {
    SCOPED_TRACE(path);
    http::Response refused = dispatch_in_process(*router, "POST", path, json, body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("tokens, leaving no room for output within model context length 4096"),
              std::string::npos)
        << refused.body;
  }
  // Every permit taken: the long prompts and the short ones are refused alike, untokenised.
  auto held = s.try_admit(s.snapshot());
  ASSERT_TRUE(held.ok());
  // The long prompt is what proves the order: it got 400 for its length above, and gets 429 now
  // because admission is decided first.
  for (const std::string& prompt : {words, std::string("Say hi")}) {
    for (const auto& [path, body] : bodies(prompt)) {
      SCOPED_TRACE(path);
      http::Response refused = dispatch_in_process(*router, "POST", path, json, body);
      EXPECT_EQ(refused.status, 429);
      EXPECT_NE(refused.body.find("maximum concurrent engine-job limit"), std::string::npos) << refused.body;
    }
  }
  // Overwriting the result destroys the permit it held; without this the request below would be
  // refused as well.
  held = base::err(generation::AdmissionError::Saturated);  // the permit back
  http::Response served =
      dispatch_in_process(*router, "POST", "/v1/chat/completions", json, bodies("Say hi")[0].second);
  EXPECT_EQ(served.status, 200) << served.body;
  (void)s.snapshot().service->shutdown();
}

TEST(RouterTest, BodyLimitAndRateLimitLayers) {
  state::ServerLimits limits;
  limits.max_request_body_bytes = 8;
  limits.rate_limit = std::pair(1.0, 1.0);
  state::AppState s = make_state(std::nullopt, limits);
  auto serving = build_router_with_rate_limit(s, true);
  auto warmup = build_router_with_rate_limit(s, false);
  http::Headers json;
  json.set("content-type", "application/json");
  // Nine bytes against a limit of eight. This request also spends the client's one token, which is
  // why the next is refused although its four bytes fit: the 413 is given further in than the rate
  // limiter.
  EXPECT_EQ(dispatch_in_process(*serving, "POST", "/v1/generate", json, "123456789").status, 413);
  // One token: the second request in the same instant is refused, the warm-up router has no
  // rate limit at all (its requests reach the handler, which refuses a number as a body).
  EXPECT_EQ(dispatch_in_process(*serving, "POST", "/v1/generate", json, "1234").status, 429);
  // Several rounds are needed, since a limiter with one token would let the first request through
  // and refuse the second.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dispatch_in_process(*warmup, "POST", "/v1/generate", json, "1234").status, 422);
  }
}

TEST(RequestLayersTest, TimeoutAnswers408AndAbandonsTheWork) {
  std::atomic<bool> release{false};
  std::atomic<bool> saw_disconnect{false};
  std::atomic<bool> finished{false};
  http::Router r;
  // The handler spins until the test releases it, so it cannot finish within the 20 ms limit
  // however fast the machine is. It stores what it saw of the disconnect flag before setting
  // finished, so the test may read that value once finished is true.
  r.get("/slow", [&](http::Request& req) {
    while (!release.load()) std::this_thread::yield();
    saw_disconnect = req.disconnected->load();
    finished = true;
    return http::Response::text(200, "late");
  });
  r.get("/fast", [](http::Request&) { return http::Response::text(200, "ok"); });
  r.layer(timeout_middleware(std::chrono::milliseconds(20)));
  http::Response res = dispatch_in_process(r, "GET", "/slow");
  EXPECT_EQ(res.status, 408);
  EXPECT_EQ(res.body, "request exceeded the configured server timeout");
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  // Released after the 408 has been checked. The abandoned handler still runs and uses the local
  // atomics by reference, so the test waits for finished before going on; returning earlier would
  // leave it with dangling references.
  release = true;
  while (!finished.load()) std::this_thread::yield();
  EXPECT_TRUE(saw_disconnect.load());
  // The router keeps serving after a timeout, and a request within the limit passes the layer
  // unchanged.
  EXPECT_EQ(dispatch_in_process(r, "GET", "/fast").body, "ok");
}

TEST(RequestLayersTest, InFlightGaugeFollowsTheResponse) {
  auto metrics = std::make_shared<state::ServerMetrics>();
  http::Router r;
  r.get("/x", [](http::Request&) { return http::Response::empty(304); });
  r.layer(metrics_middleware(metrics));
  {
    http::Request req("GET", "/x");
    http::Response res = r.dispatch(req);
    EXPECT_EQ(metrics->http_requests_in_flight.load(), 1u);  // the response still holds it
  }
  EXPECT_EQ(metrics->http_requests_in_flight.load(), 0u);
  EXPECT_EQ(metrics->http_requests_total.load(), 1u);
  EXPECT_EQ(metrics->http_status_2xx_total.load() + metrics->http_status_4xx_total.load() +
                metrics->http_status_5xx_total.load(),
            0u);  // 304 moves no status counter
}

}  // namespace
}  // namespace zo::server::routes
