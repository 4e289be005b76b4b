// The Ollama model routes in process, over deterministic models (no model execution): the
// generate route's load/unload request with keep_alive, and the running-model list.
#include "server/ollama/routes.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/router.h"
#include "server/state/test_support.h"

namespace zo::server::ollama {
namespace {

using namespace state::testing;  // NOLINT

// Two loaded models, "alpha" and "beta", behind a router that is called directly, without a
// socket. GoogleTest builds a new fixture for each test, so a model unloaded in one test is loaded
// again in the next.
class OllamaRoutesTest : public ::testing::Test {
 protected:
  OllamaRoutesTest() : app_(deterministic_app_state("alpha")) {
    (void)app_.publish_live(deterministic_live_state("beta"), false);
    router_.route("POST", "/api/generate", [this](http::Request& req) { return ollama_generate(app_, req); });
    router_.route("GET", "/api/ps", [this](http::Request&) { return ollama_ps(app_); });
  }
  ~OllamaRoutesTest() override {
    // Retires what is still loaded at the end; a model that a test has unloaded is no longer among
    // the snapshots.
    for (const state::LiveState& live : app_.snapshots()) (void)state::AppState::retire(live);
  }

  // Returns the finished reply, so a test can check the loaded models straight after the call.
  http::Response generate(std::string body) {
    http::Headers json;
    json.set("content-type", "application/json");
    return http::dispatch_in_process(router_, "POST", "/api/generate", json, std::move(body));
  }

  // The reply without its clock reading.
  static std::string without_time(const http::Response& res) {
    // Parsed and written again, so the comparison covers keys, their order and values. The time is
    // replaced, not removed, which keeps its place after `model` under test too.
    base::json::Value v = base::json::parse(res.body).value();
    EXPECT_TRUE(v.find("created_at") && v.find("created_at")->is_string()) << res.body;
    v.set("created_at", base::json::Value("T"));
    return base::json::write(v);
  }

  // Declared before the router, so it is destroyed after it; the route handlers reach it through
  // `this`.
  state::AppState app_;
  http::Router router_;
};

// The steps build on each other and must stay in this order: beta has to be unloaded before alpha
// can be the last model, and before a request for beta can answer 404.
TEST_F(OllamaRoutesTest, GenerateWithoutPromptLoadsOrUnloadsTheModel) {
  // Only the model named: answered at once as one JSON object, although `stream` defaults to
  // true, without a done_reason; a keep_alive that is not zero changes nothing.
  for (std::string_view body : {R"({"model":"beta"})", R"({"model":"beta","keep_alive":"5m"})",
                                R"({"model":"beta","keep_alive":-1,"system":"  "})"}) {
    SCOPED_TRACE(body);
    http::Response res = generate(std::string(body));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(without_time(res),
              R"({"model":"beta","created_at":"T","response":"","done":true,"total_duration":0,"load_duration":0,)"
              R"("prompt_eval_count":0,"prompt_eval_duration":0,"eval_count":0,"eval_duration":0})");
  }
  // Checked after all three bodies: neither the bare request nor "5m" nor -1 may have removed a
  // model.
  EXPECT_EQ(app_.model_ids(), (std::vector<std::string>{"alpha", "beta"}));

  // keep_alive zero with two models: beta is unloaded before the reply.
  http::Response unloaded = generate(R"({"model":"beta","keep_alive":0})");
  EXPECT_EQ(unloaded.status, 200);
  EXPECT_EQ(without_time(unloaded),
            R"({"model":"beta","created_at":"T","response":"","done":true,"done_reason":"unload",)"
            R"("total_duration":0,"load_duration":0,"prompt_eval_count":0,"prompt_eval_duration":0,"eval_count":0,)"
            R"("eval_duration":0})");
  EXPECT_EQ(app_.model_ids(), (std::vector<std::string>{"alpha"}));

  // The last model is kept: still 200 with done_reason "unload", and a warning.
  http::Response kept = generate(R"({"keep_alive":" 0S "})");
  // The text " 0S " counts as zero only after trimming and ignoring case, so this covers the text
  // form as well. No model is named, and alpha is the only one left to answer.
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(without_time(kept),
            R"({"model":"alpha","created_at":"T","response":"","done":true,"done_reason":"unload",)"
            R"("warning":"last resident model cannot be unloaded; model kept resident","total_duration":0,)"
            R"("load_duration":0,"prompt_eval_count":0,"prompt_eval_duration":0,"eval_count":0,"eval_duration":0})");
  EXPECT_EQ(app_.model_ids(), (std::vector<std::string>{"alpha"}));

  // The unloaded model is not found any more: Ollama's 404 with {"error": message}.
  http::Response gone = generate(R"({"model":"beta","keep_alive":0})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"requested model_id beta is not loaded; loaded models: alpha"})");
}

// The three object bodies name beta and ask for its unload while two models are loaded, so the
// unload would succeed if the refusal came too late.
TEST_F(OllamaRoutesTest, GenerateRefusalsComeBeforeAnyUnload) {
  struct Case {
    std::string_view body;
    int status;
    std::string_view error;
  };
  // An empty `context` list is refused just by being present. The value 4097 is one above the
  // session's 4096 tokens, the smallest request that is too large.
  const Case cases[] = {
      {R"({"model":"beta","keep_alive":0,"think":true})", 400,
       "Ollama-compatible field `think` is not supported by this DE Durevo endpoint yet"},
      {R"({"model":"beta","keep_alive":0,"context":[]})", 400,
       "Ollama-compatible field `context` is not supported by this DE Durevo endpoint yet"},
      {R"({"model":"beta","keep_alive":0,"options":{"num_ctx":4097}})", 400,
       "Ollama options.num_ctx requested 4097 tokens, but this DE Durevo session is configured for 4096; restart "
       "ZO with a matching --total-blocks value or lower OpenClaw's contextTokens/contextWindow"},
      {R"(["beta"])", 400,
       "invalid request body: Failed to deserialize the JSON body into the target type: invalid type: sequence, "
       "expected struct OllamaGenerateRequest at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response res = generate(std::string(c.body));
    EXPECT_EQ(res.status, c.status);
    // Built with the JSON writer, so quotes or other special characters in a message are escaped
    // as in the reply.
    base::json::Value error = base::json::Value::object();
    error.set("error", base::json::Value(c.error));
    EXPECT_EQ(res.body, base::json::write(error));
  }
  // The real point of the test: after every refusal both models are still loaded.
  EXPECT_EQ(app_.model_ids(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(OllamaRoutesTest, RunningModelsInIdOrderWithTheirContextLength) {
  http::Response res = http::dispatch_in_process(router_, "GET", "/api/ps");
  EXPECT_EQ(res.status, 200);
  base::json::Value ps = base::json::parse(res.body).value();
  // A reference into `ps`, which therefore has to stay alive to the end of the test.
  const base::json::Array& models = ps.find("models")->items();
  // ASSERT, not EXPECT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(models.size(), 2u) << res.body;
  EXPECT_EQ(models[0].find("name")->as_string(), "alpha");
  EXPECT_EQ(models[1].find("name")->as_string(), "beta");
  for (const base::json::Value& m : models) {
    // 16-token blocks times 256 blocks.
    EXPECT_EQ(*m.find("context_length")->as_u64(), 4096u);
    EXPECT_EQ(*m.find("size_vram")->as_u64(), 0u);
    EXPECT_EQ(m.find("digest")->as_string(), "zo-engine:Mlx");
  }
}

}  // namespace
}  // namespace zo::server::ollama
