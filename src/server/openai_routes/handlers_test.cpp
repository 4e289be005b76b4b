#include "server/openai_routes/handlers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "http/sse.h"
#include "http/test_support.h"
#include "sdk/delegated_test_server.h"
#include "server/meta/metadata_routes.h"
#include "server/multimodal/media_fixtures.h"
#include "server/ollama/routes.h"
#include "server/openai/request_build.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/text_generation.h"
#include "server/state/live_build.h"
#include "server/state/owned_stream.h"
#include "server/state/owned_stream_testing.h"
#include "server/state/served_model.h"
#include "server/state/session_errors.h"
#include "server/state/test_support.h"
#include "server/templates/family_facts.h"
#include "test_pack/test_pack.h"

namespace zo::server::openai_routes {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// A server state whose Qwen-named model runs on the deterministic runner and decodes with the
// byte-level tokenizer of a synthetic Qwen3 pack (only tokenizer.json is written).
class OpenAiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    std::ofstream(dir_ / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
    auto [service, report] = state::testing::spawn_deterministic_service();
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
    config.mlx_model_artifacts_dir = dir_;
    state::LiveState live = state::make_live_state("Qwen3-0.6B", nullptr, std::move(service), std::move(report),
                                                   std::make_shared<const sdk::EngineSessionConfig>(config));
    app_.emplace(state::AppState::build(std::move(live), {}));
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  http::Response post(std::string_view path, std::string body, const char* content_type = "application/json") {
    http::Request req("POST", std::string(path), std::move(body));
    if (content_type) req.headers.set("content-type", content_type);
    if (path == "/v1/responses") return openai_responses(*app_, req);
    if (path == "/v1/embeddings") return openai_embeddings(*app_, req);
    return path == "/v1/completions" ? openai_completions(*app_, req) : openai_chat_completions(*app_, req);
  }

  // The data events of a streamed answer, "[DONE]" included.
  static std::vector<std::string> events(http::Response& res) {
    EXPECT_TRUE(res.is_streaming());
    std::string all;
    while (auto chunk = res.stream->recv()) all += *chunk;
    std::vector<std::string> out;
    http::SseParser parser;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) break;
      if (auto msg = parser.feed_line(std::string_view(all).substr(pos, nl - pos)); msg && !msg->comment_only) {
        out.push_back((msg->event.empty() ? "" : msg->event + ":") + msg->data);
      }
      pos = nl + 1;
    }
    return out;
  }

  void write_manifest(std::string_view family) const {
    std::ofstream(dir_ / "model-manifest.json", std::ios::trunc)
        << R"({"model_family":")" << family << R"(","tensors":[]})";
  }

  // What happened to the model files between two counts: manifest stats, manifest parses,
  // tokenizer lookups, delegated checks, template resolutions.
  static std::vector<std::uint64_t> delta(const state::ServedModelCounts& a, const state::ServedModelCounts& b) {
    return {b.manifest_stats - a.manifest_stats, b.manifest_parses - a.manifest_parses,
            b.tokenizer_lookups - a.tokenizer_lookups, b.delegated_checks - a.delegated_checks,
            b.template_resolutions - a.template_resolutions};
  }

  base::TempDir tmp_{"zo-openai-routes"};

  fs::path dir_;
  std::optional<state::AppState> app_;
};

// A Qwen 3 pack served under a custom id renders its chat with ChatML and must show the model
// the tools it was sent, as under a Qwen id: the prompt grows by the tool section.
TEST(OpenAiToolsUnderACustomId, TheToolSectionReachesThePrompt) {
  base::TempDir dir("zo-openai-custom-id");
  std::ofstream(dir.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  std::ofstream(dir.path() / "model-manifest.json") << R"({"model_family":"qwen3","tensors":[]})";
  const auto prompt_tokens = [&](const std::string& id, bool with_tools) {
    auto [service, report] = state::testing::spawn_deterministic_service();
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
    config.mlx_model_artifacts_dir = dir.path();
    state::AppState app =
        state::AppState::build(state::make_live_state(id, nullptr, std::move(service), std::move(report),
                                                      std::make_shared<const sdk::EngineSessionConfig>(config)),
                               {});
    std::string body = R"({"model":")" + id + R"(","max_tokens":1,"messages":[{"role":"user","content":"Weather?"}])";
    if (with_tools) {
      body += R"(,"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather now",)"
              R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])";
    }
    http::Request req("POST", "/v1/chat/completions", body + "}");
    req.headers.set("content-type", "application/json");
    http::Response res = openai_chat_completions(app, req);
    (void)state::AppState::retire(app.snapshot());
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = base::json::parse(res.body);
    return doc.ok() ? doc->find("usage")->find("prompt_tokens")->as_u64().value_or(0) : 0;
  };
  const std::uint64_t plain = prompt_tokens("my-model", false);
  const std::uint64_t with_tools = prompt_tokens("my-model", true);
  EXPECT_GT(with_tools, plain + 100) << plain << " -> " << with_tools;
  EXPECT_EQ(with_tools, prompt_tokens("Qwen3-0.6B", true));
}

// A list of texts is encoded as one batch: padding that the model's tokenizer.json defines
// makes every text of the list as long as the longest one, which the per-input limit sees. One
// text alone is not padded.
TEST(EmbeddingTextInputs, AListOfTextsIsEncodedAsOneBatch) {
  base::TempDir dir("zo-openai-embed-batch");
  auto tokenizer_json = base::json::parse(tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3));
  auto padding = base::json::parse(R"({"strategy": "BatchLongest", "direction": "Right", "pad_id": 0})");
  ASSERT_TRUE(tokenizer_json.ok() && padding.ok());
  tokenizer_json->set("padding", *padding);
  std::ofstream(dir.path() / "tokenizer.json") << base::json::write(*tokenizer_json);
  auto [service, report] = state::testing::spawn_deterministic_service();
  sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
  config.mlx_model_artifacts_dir = dir.path();
  config::ServerEnvConfig env;
  env.embed_max_tokens = 3;
  state::AppState app =
      state::AppState::build(state::make_live_state("Qwen3-0.6B", nullptr, std::move(service), std::move(report),
                                                    std::make_shared<const sdk::EngineSessionConfig>(config)),
                             env);
  struct Case {
    const char* input;
    const char* message;
  };
  const std::vector<Case> cases = {
      // "a" alone is one token; padded beside the long text it is as long as that one.
      {R"(["a", "a b c d e f g h"])", "input[0] token count (8) exceeds maximum (3)"},
      {R"(["a b c d e f g h", "a"])", "input[0] token count (8) exceeds maximum (3)"},
      {R"("a b c d e f g h")", "input[0] token count (8) exceeds maximum (3)"},
  };
  for (const Case& c : cases) {
    http::Request req("POST", "/v1/embeddings", std::string(R"({"input":)") + c.input + "}");
    req.headers.set("content-type", "application/json");
    http::Response res = openai_embeddings(app, req);
    EXPECT_EQ(res.status, 400) << c.input << " " << res.body;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.input << " " << res.body;
  }
  (void)state::AppState::retire(app.snapshot());
}

// A checkpoint's own template renders on the handler thread before the request has a job: a
// template that would render past its step budget stops at the bound, and the chat is refused
// with the bound's text, whether or not its client is still there (a text-only build has no
// control to cancel).
TEST(CheckpointTemplateChat, AHostileTemplateStopsAtItsStepBudget) {
  base::TempDir dir("zo-openai-hostile-template");
  std::ofstream(dir.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  std::ofstream(dir.path() / "chat_template.jinja")
      << "{% for i in range(10000000000) %}{{ messages[0].content }}{% endfor %}";
  auto [service, report] = state::testing::spawn_deterministic_service();
  sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
  config.mlx_model_artifacts_dir = dir.path();
  state::AppState app = state::AppState::build(
      state::make_live_state("Llama-3.2-1B-Instruct", nullptr, std::move(service), std::move(report),
                             std::make_shared<const sdk::EngineSessionConfig>(config)),
      {});
  ASSERT_NE(state::served_model(app.snapshot())->checkpoint_template, nullptr);
  for (bool gone : {false, true}) {
    http::Request req("POST", "/v1/chat/completions", R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}]})");
    req.headers.set("content-type", "application/json");
    req.disconnected->store(gone);
    http::Response res = openai_chat_completions(app, req);
    EXPECT_EQ(res.status, 400) << res.body;
    const std::string message = "the chat template " + (dir.path() / "chat_template.jinja").string() +
                                " failed to render the conversation: template render exceeded its step budget of "
                                "20000000 steps";
    EXPECT_NE(res.body.find("\"message\":\"" + message + "\""), std::string::npos) << res.body;
  }
  (void)state::AppState::retire(app.snapshot());
}

// A request looks at the model files once (one manifest stat, one tokenizer lookup) and reads
// the facts resolved at publication; a changed manifest is read once by the next request and
// its facts are served from then on.
// Before the listener opens, the start-up warm-up sends three streamed completions through the
// router: bodies alike but for their budget, carrying the API key when one is set; a key no
// header can carry stops them.
TEST_F(OpenAiRoutes, StartUpWarmUpSendsThreeCompletionsThatDifferOnlyInTheirBudget) {
  struct Sent {
    std::string body;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
  };
  const auto warm = [&](std::optional<std::string> key) {
    std::vector<Sent> sent;
    http::Router router;
    router.post("/v1/completions", [&](http::Request& req) {
      auto header = [&](std::string_view name) -> std::optional<std::string> {
        if (auto v = req.headers.get(name)) return std::string(*v);
        return std::nullopt;
      };
      sent.push_back({std::string(*req.body()), header("authorization"), header("content-type")});
      return http::Response::json(401, "{}");  // the status is not looked at
    });
    const state::AppState keyed = state::AppState(*app_).with_api_key(std::move(key));
    warm_http_completions_path(keyed, router, "Qwen3-0.6B");
    return sent;
  };

  const std::vector<Sent> open = warm(std::nullopt);
  ASSERT_EQ(open.size(), 3u);
  const std::string prompt =
      "You are a coding assistant. Implement a deterministic ring buffer with tests, explain its invariants, and "
      "keep writing for at least 256 tokens without concluding early.";
  EXPECT_EQ(prompt.size(), 168u);
  const int budgets[] = {4, 16, 32};
  for (size_t i = 0; i < open.size(); ++i) {
    EXPECT_EQ(open[i].body, "{\"max_tokens\":" + std::to_string(budgets[i]) +
                                ",\"model\":\"Qwen3-0.6B\",\"prompt\":\"" + prompt +
                                "\",\"seed\":0,\"stream\":true,\"temperature\":0.0,\"top_p\":1.0}");
    EXPECT_EQ(open[i].authorization, std::nullopt);
    EXPECT_EQ(open[i].content_type, "application/json");
  }
  const std::vector<Sent> keyed = warm("secret");
  ASSERT_EQ(keyed.size(), 3u);
  for (const Sent& s : keyed) EXPECT_EQ(s.authorization, "Bearer secret");
  EXPECT_TRUE(warm(std::string("bad\nkey")).empty());
}

TEST_F(OpenAiRoutes, ARequestLooksAtTheModelFilesOnce) {
  write_manifest("qwen3");
  const std::string chat = R"({"messages":[{"role":"user","content":"Say hi"}],"max_tokens":8)";
  ASSERT_EQ(post("/v1/chat/completions", chat + "}").status, 200);  // reads the new manifest

  struct Case {
    const char* path;
    std::string body;
    bool streamed;
  };
  const Case cases[] = {
      {"/v1/chat/completions", chat + "}", false},
      {"/v1/chat/completions", chat + R"(,"stream":true})", true},
      {"/v1/chat/completions", chat + R"(,"stop":["zz"]})", false},
      {"/v1/completions", R"({"prompt":"Say hi","max_tokens":8})", false},
      {"/v1/completions", R"({"prompt":"Say hi","max_tokens":8,"stream":true})", true},
      {"/v1/responses", R"({"input":"Say hi","max_output_tokens":8})", false},
  };
  // stats, parses, tokenizer lookups, delegated checks, template resolutions
  const std::vector<std::uint64_t> once = {1, 0, 1, 0, 0};
  for (const Case& c : cases) {
    const state::ServedModelCounts before = state::served_model_counts();
    http::Response res = post(c.path, c.body);
    ASSERT_EQ(res.status, 200) << c.path << " " << res.body;
    if (c.streamed) events(res);
    EXPECT_EQ(delta(before, state::served_model_counts()), once) << c.path << " " << c.body;
  }

  write_manifest("llama");  // another length: the next look reads it
  const state::ServedModelCounts before = state::served_model_counts();
  ASSERT_EQ(post("/v1/chat/completions", chat + "}").status, 200);
  EXPECT_EQ(delta(before, state::served_model_counts()), (std::vector<std::uint64_t>{1, 1, 1, 0, 1}));
  EXPECT_EQ(state::served_model(app_->snapshot())->family, std::optional<std::string>("llama"));
}

// Routes that read nothing of the model (health, the runtime record) touch no model file; a
// model card reads the served facts through its snapshot's one look.
TEST_F(OpenAiRoutes, RoutesThatReadNoModelFactsTouchNoModelFile) {
  write_manifest("qwen3");
  ASSERT_EQ(meta::models(*app_).status, 200);  // publishes the manifest's facts
  struct Case {
    const char* route;
    std::function<http::Response()> call;
    std::vector<std::uint64_t> looks;
  };
  const Case cases[] = {
      {"/health", [&] { return meta::health(*app_); }, {0, 0, 0, 0, 0}},
      {"/v1/runtime", [&] { return meta::runtime_info(*app_); }, {0, 0, 0, 0, 0}},
      {"/v1/models", [&] { return meta::models(*app_); }, {1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const state::ServedModelCounts before = state::served_model_counts();
    ASSERT_EQ(c.call().status, 200) << c.route;
    EXPECT_EQ(delta(before, state::served_model_counts()), c.looks) << c.route;
  }
}

TEST_F(OpenAiRoutes, StreamedChatTextEqualsTheNonStreamedText) {
  const std::string request = R"({"messages":[{"role":"user","content":"Say hi"}],"max_tokens":24,"temperature":0)";
  http::Response whole = post("/v1/chat/completions", request + "}");
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto doc = base::json::parse(whole.body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("object")->as_string(), "chat.completion");
  EXPECT_TRUE(doc->find("id")->as_string().starts_with("chatcmpl-"));
  const Value& choice = doc->find("choices")->items().at(0);
  const std::string content = choice.find("message")->find("content")->is_null()
                                  ? std::string()
                                  : choice.find("message")->find("content")->as_string();
  EXPECT_EQ(choice.find("finish_reason")->as_string(), "length");
  EXPECT_EQ(doc->find("usage")->find("completion_tokens")->number_text(), "24");

  http::Response streamed =
      post("/chat/completions", request + R"(,"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_EQ(streamed.status, 200);
  std::vector<std::string> evs = events(streamed);
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.back(), "[DONE]");
  std::string joined;
  bool saw_finish = false, saw_usage = false;
  for (size_t i = 0; i + 1 < evs.size(); ++i) {
    auto chunk = base::json::parse(evs[i]);
    ASSERT_TRUE(chunk.ok()) << evs[i];
    EXPECT_EQ(chunk->find("object")->as_string(), "chat.completion.chunk");
    const auto& choices = chunk->find("choices")->items();
    if (choices.empty()) {
      saw_usage = true;
      EXPECT_EQ(chunk->find("usage")->find("completion_tokens")->number_text(), "24");
      continue;
    }
    if (const Value* c = choices[0].find("delta")->find("content")) joined += c->as_string();
    if (!choices[0].find("finish_reason")->is_null()) {
      saw_finish = true;
      EXPECT_EQ(choices[0].find("finish_reason")->as_string(), "length");
    }
  }
  EXPECT_TRUE(saw_finish);
  EXPECT_TRUE(saw_usage);
  EXPECT_EQ(joined, content);
}

TEST_F(OpenAiRoutes, StreamedCompletionTextEqualsTheNonStreamedText) {
  const std::string request = R"({"prompt":"Once upon","max_tokens":20,"temperature":0)";
  http::Response whole = post("/v1/completions", request + "}");
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto doc = base::json::parse(whole.body);
  const std::string text = doc->find("choices")->items().at(0).find("text")->as_string();
  EXPECT_TRUE(doc->find("id")->as_string().starts_with("cmpl-"));
  http::Response streamed = post("/v1/completions", request + R"(,"stream":true})");
  std::vector<std::string> evs = events(streamed);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), "[DONE]");
  std::string joined;
  for (size_t i = 0; i + 1 < evs.size(); ++i) {
    auto chunk = base::json::parse(evs[i]);
    EXPECT_EQ(chunk->find("object")->as_string(), "text_completion.chunk");
    joined += chunk->find("choices")->items().at(0).find("text")->as_string();
  }
  EXPECT_EQ(joined, text);
}

// A client stop taken from the middle of the answer: the streamed chunks end right before it
// (its bytes never go out, even when it spans chunks), the final chunk says "stop", the usage
// chunk and "[DONE]" follow; the non-streamed answer is cut at the same place.
TEST_F(OpenAiRoutes, AClientStopEndsTheStreamBeforeItsFirstByte) {
  const std::string request = R"({"messages":[{"role":"user","content":"Say hi"}],"max_tokens":24,"temperature":0)";
  http::Response plain = post("/v1/chat/completions", request + "}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto plain_doc = base::json::parse(plain.body);
  ASSERT_TRUE(plain_doc.ok()) << plain.body;
  const Value* message = plain_doc->find("choices")->items().at(0).find("message");
  ASSERT_TRUE(message->find("content")->is_string()) << plain.body;
  const std::string text = message->find("content")->as_string();
  ASSERT_GE(text.size(), 8u) << text;
  // A stop of three characters starting in the answer's second quarter.
  size_t at = text.size() / 4;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  size_t end = at;
  for (int chars = 0; chars < 3 && end < text.size(); ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  const std::string stop = text.substr(at, end - at);
  const std::string before = text.substr(0, text.find(stop));
  Value stops = Value::array();
  stops.push_back(Value(stop));
  const std::string with_stop = request + R"(,"stop":)" + base::json::write(stops);

  http::Response cut = post("/v1/chat/completions", with_stop + "}");
  ASSERT_EQ(cut.status, 200) << cut.body;
  auto cut_doc = base::json::parse(cut.body);
  ASSERT_TRUE(cut_doc.ok()) << cut.body;
  const Value& cut_choice = cut_doc->find("choices")->items().at(0);
  EXPECT_EQ(cut_choice.find("finish_reason")->as_string(), "stop");
  const Value* cut_content = cut_choice.find("message")->find("content");
  EXPECT_EQ(cut_content->is_null() ? std::string() : cut_content->as_string(), before);

  http::Response streamed =
      post("/v1/chat/completions", with_stop + R"(,"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_EQ(streamed.status, 200);
  std::vector<std::string> evs = events(streamed);
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.back(), "[DONE]");
  std::string joined;
  std::vector<std::string> finishes;
  bool usage_last = false;
  for (size_t i = 0; i + 1 < evs.size(); ++i) {
    auto chunk = base::json::parse(evs[i]);
    ASSERT_TRUE(chunk.ok()) << evs[i];
    const auto& choices = chunk->find("choices")->items();
    usage_last = choices.empty() && i + 2 == evs.size();
    if (choices.empty()) continue;
    if (const Value* c = choices[0].find("delta")->find("content")) joined += c->as_string();
    if (!choices[0].find("finish_reason")->is_null()) finishes.push_back(choices[0].find("finish_reason")->as_string());
  }
  EXPECT_EQ(joined, before);
  EXPECT_EQ(finishes, std::vector<std::string>{"stop"});
  EXPECT_TRUE(usage_last);
}

// A non-streamed request whose client has gone is cancelled rather than run to its budget.
TEST_F(OpenAiRoutes, NonStreamedRequestWhoseClientLeftIsCancelled) {
  for (std::string_view path : {"/v1/chat/completions", "/v1/completions"}) {
    SCOPED_TRACE(path);
    const std::string body = path == "/v1/completions"
                                 ? R"({"prompt":"x","max_tokens":4000})"
                                 : R"({"messages":[{"role":"user","content":"x"}],"max_tokens":4000})";
    http::Request req("POST", std::string(path), body);
    req.headers.set("content-type", "application/json");
    req.disconnected->store(true);
    http::Response res =
        path == "/v1/completions" ? openai_completions(*app_, req) : openai_chat_completions(*app_, req);
    EXPECT_EQ(res.status, 499) << res.body;
    EXPECT_NE(res.body.find(R"("code":"client_closed_request")"), std::string::npos) << res.body;
  }
}

// A stream that runs past the maximum duration (its client pausing after the first event) ends
// with the error event, and the request behind it ends and releases its admission.
TEST_F(OpenAiRoutes, AStreamPastItsMaximumDurationEndsWithTheErrorEventAndFreesItsRequest) {
  state::ServerLimits limits;
  limits.stream_max_duration = std::chrono::seconds(1);
  app_.emplace(std::move(*app_).with_limits(limits));
  for (std::string_view path : {"/v1/chat/completions", "/v1/completions"}) {
    SCOPED_TRACE(path);
    const std::string body = path == "/v1/completions"
                                 ? R"({"prompt":"x","max_tokens":4000,"stream":true})"
                                 : R"({"messages":[{"role":"user","content":"x"}],"max_tokens":4000,"stream":true})";
    http::Response res = post(path, body);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string all = res.stream->recv().value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    while (auto chunk = res.stream->recv()) all += *chunk;
    EXPECT_NE(
        all.find("event: error\ndata: {\"error\":{\"type\":\"server_error\",\"code\":\"engine_error\",\"param\":null,"
                 "\"message\":\"stream exceeded the configured maximum duration\"}}\n\ndata: [DONE]\n\n"),
        std::string::npos)
        << all.substr(all.size() > 400 ? all.size() - 400 : 0);
    const state::LiveState live = app_->snapshot();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live.admission->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(live.admission->in_flight(), 0u);
  }
}

TEST_F(OpenAiRoutes, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::string path, body;
    int status;
    std::string code;
    std::string message_prefix;
    const char* content_type = "application/json";
  };
  const std::string chat = R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1})";
  const std::string no_json_type = "invalid request body: Expected request with `Content-Type: application/json`";
  const std::vector<Case> cases = {
      // Only JSON bodies: a browser page may send text/plain or a form cross-origin unasked.
      {"/v1/chat/completions", chat, 400, "invalid_request", no_json_type, "text/plain"},
      {"/v1/chat/completions", chat, 400, "invalid_request", no_json_type, nullptr},
      {"/v1/completions", R"({"prompt":"x"})", 400, "invalid_request", no_json_type,
       "application/x-www-form-urlencoded"},
      {"/v1/completions", R"({"prompt":"x"})", 400, "invalid_request", no_json_type, "multipart/form-data; boundary=x"},
      {"/v1/chat/completions", "not json", 400, "invalid_request", "invalid request body: "},
      {"/v1/chat/completions", R"({"model":"nope","messages":7})", 400, "invalid_request", "invalid request body: "},
      // A body that does not read carries the extractor's rejection text: a syntax fault, or the
      // path and message of the member that does not fit the record.
      {"/v1/chat/completions", "not json", 400, "invalid_request",
       "invalid request body: Failed to parse the request body as JSON: expected ident at line 1 column 2"},
      {"/v1/chat/completions", R"({"model":"nope","messages":7})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: messages: invalid type: "
       "integer `7`, expected a sequence at line 1 column 28"},
      {"/v1/completions", R"({"model":"m"})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: missing field `prompt` at "
       "line 1 column 13"},
      {"/v1/completions", R"({"prompt":null})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: prompt: data did not match "
       "any variant of untagged enum OpenAiPromptInput"},
      {"/v1/completions", R"({"prompt":"x")", 400, "invalid_request",
       "invalid request body: Failed to parse the request body as JSON: EOF while parsing an object"},
      {"/v1/embeddings", R"({"input":"x"})", 400, "invalid_request", no_json_type, "text/plain"},
      {"/v1/embeddings", R"({"input":[[1],"x"]})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: input: data did not match "
       "any variant of untagged enum EmbeddingInput"},
      {"/v1/embeddings", R"({"model":"m"})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: missing field `input`"},
      {"/v1/embeddings", "[", 400, "invalid_request",
       "invalid request body: Failed to parse the request body as JSON: EOF while parsing a list"},
      {"/v1/chat/completions", R"({"model":"nope","messages":[],"skip_special_tokens":false})", 400, "model_not_found",
       "requested model_id nope is not loaded; loaded models: Qwen3-0.6B"},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"x"}],"skip_special_tokens":false})", 400,
       "unsupported_parameter", "CUDA runtime extensions moved to DA Ruvidir"},
      {"/v1/completions", R"({"model":"nope","prompt":"x"})", 400, "model_not_found", "requested model_id nope"},
      // A number past the 32-bit float range reads as infinity; the session refuses it.
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1,"temperature":1e39})", 400,
       "invalid_request", "generate request temperature must be a finite number"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":1,"top_p":-1e39})", 400, "invalid_request",
       "generate request top_p must be a finite number"},
      // A negative temperature is refused like the other values outside their ranges.
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1,"temperature":-1})", 400,
       "invalid_request", "generate request temperature must be at least 0"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":1,"temperature":-1})", 400, "invalid_request",
       "generate request temperature must be at least 0"},
      // Responses: the body reader's refusals carry the extractor's prefixes and the member's path,
      // the contract and the translation answer before anything runs, and the chat route's own
      // refusals pass through unchanged.
      {"/v1/responses", R"({"input":"x"})", 400, "invalid_request", no_json_type, "text/plain"},
      {"/v1/responses", "not json", 400, "invalid_request",
       "invalid request body: Failed to parse the request body as JSON: "},
      {"/v1/responses", R"({"model":"m"})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: missing field `input`"},
      {"/v1/responses", R"({"input":"x","include":["a",1]})", 400, "invalid_request",
       "invalid request body: Failed to deserialize the JSON body into the target type: include[1]: "},
      {"/v1/responses", R"({"input":"x","stream":true})", 400, "unsupported_parameter",
       "stream is not supported by the stateless /v1/responses subset"},
      {"/v1/responses", R"({"input":[]})", 400, "invalid_request", "input must not be empty"},
      {"/v1/responses", R"({"model":"nope","input":"x"})", 400, "model_not_found",
       "requested model_id nope is not loaded; loaded models: Qwen3-0.6B"},
  };
  for (const Case& c : cases) {
    http::Response res = post(c.path, c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    auto doc = base::json::parse(res.body);
    ASSERT_TRUE(doc.ok()) << res.body;
    const Value* error = doc->find("error");
    EXPECT_EQ(error->find("code")->as_string(), c.code) << res.body;
    EXPECT_TRUE(error->find("message")->as_string().starts_with(c.message_prefix)) << res.body;
  }
}

// Inline media is decoded only as a media job, whatever chat surface carries it: while the
// server's two media slots are taken, an OpenAI chat with an image part and an Ollama chat with
// images are both refused at once with 429, text-only chats still run, and the slots come back.
TEST_F(OpenAiRoutes, InlineMediaOnEveryChatSurfaceTakesAMediaSlot) {
  const state::MediaPreprocessor& media = app_->media_preprocessor();
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      (void)media.run<int>([&](const state::BlockingTaskControl&) -> base::Result<int, state::ErrorReply> {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      });
    });
  }
  while (media.in_use() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string png = "iVBORw0KGgo=";  // the PNG signature
  const std::string openai_image = R"({"messages":[{"role":"user","content":[{"type":"text","text":"what"},)"
                                   R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                                   png + R"("}}]}],"max_tokens":1})";
  const std::string ollama_image = R"({"model":"Qwen3-0.6B","stream":false,"messages":[{"role":"user",)"
                                   R"("content":"what","images":[")" +
                                   png + R"("]}]})";
  auto ollama_post = [&](const std::string& body) {
    http::Request req("POST", "/api/chat", body);
    req.headers.set("content-type", "application/json");
    return ollama::ollama_chat(*app_, req);
  };
  auto code_of = [](const http::Response& res) {
    auto doc = base::json::parse(res.body);
    if (!doc.ok() || doc->find("error") == nullptr) return std::string();
    const Value* error = doc->find("error");
    if (error->is_string()) return std::string();
    const Value* code = error->find("code");
    return code != nullptr && code->is_string() ? code->as_string() : std::string();
  };
  http::Response busy_openai = post("/v1/chat/completions", openai_image);
  EXPECT_EQ(busy_openai.status, 429) << busy_openai.body;
  EXPECT_EQ(code_of(busy_openai), "media_capacity_exceeded") << busy_openai.body;
  http::Response busy_ollama = ollama_post(ollama_image);
  EXPECT_EQ(busy_ollama.status, 429) << busy_ollama.body;
  EXPECT_NE(busy_ollama.body.find("inline media preprocessing is at capacity"), std::string::npos) << busy_ollama.body;
  http::Response text = post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"x"}],"max_tokens":1})");
  EXPECT_EQ(text.status, 200) << text.body;
  release = true;
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(media.in_use(), 0u);
  // With slots free the same requests get past the cap (this text model then refuses them), and
  // their own slots are back afterwards.
  http::Response free_openai = post("/v1/chat/completions", openai_image);
  EXPECT_NE(free_openai.status, 429) << free_openai.body;
  http::Response free_ollama = ollama_post(ollama_image);
  EXPECT_NE(free_ollama.status, 429) << free_ollama.body;
  EXPECT_EQ(media.in_use(), 0u);
}

TEST_F(OpenAiRoutes, WarmupRunsThreeStreamedCompletions) {
  http::Router router;
  int calls = 0;
  router.post("/v1/completions", [&](http::Request& req) {
    ++calls;
    auto body = base::json::parse(*req.body());
    EXPECT_TRUE(body->find("stream")->as_bool());
    EXPECT_EQ(req.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_FALSE(req.headers.get("authorization").has_value());
    return openai_completions(*app_, req);
  });
  warm_http_completions_path(*app_, router, "Qwen3-0.6B");
  EXPECT_EQ(calls, 3);
}

// The MiniCPM-V and Nemotron Omni renderers poll no control: a media job cancelled while it
// renders such a chat (the client left) runs its renderer to the end, and the job then answers
// with the cancellation reply and gives its slot back.
TEST(MediaJobCancellation, ACancelledImageChatRunsToItsEndAndAnswersCancelled) {
  const std::vector<std::uint8_t> gif = multimodal::testing::make_gif(1, 0, 16, 16);
  const std::string good = base::base64_encode(std::string_view(reinterpret_cast<const char*>(gif.data()), gif.size()));
  auto image = [](const std::string& payload) {
    return R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,)" + payload + R"("}})";
  };
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},)" + image(good) +
                           "," + image("AQID") + "," + image("AQID") + R"(]}],"max_tokens":1})";
  const std::pair<const char*, tools::TestPackVision> families[] = {
      {"minicpm-v-4.6", tools::TestPackVision::MiniCpmV46},
      {"nemotron-omni", tools::TestPackVision::NemotronOmni},
  };
  for (const auto& [id, vision] : families) {
    SCOPED_TRACE(id);
    base::TempDir dir("zo-media-cancel");
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.layers = 1;
    o.vision = vision;
    ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
    openai::LiveModel view;
    view.id = id;
    view.artifacts_dir = dir.path().string();
    view.render_facts = resolve_chat_render_facts(view.id, std::nullopt);
    auto request = openai::parse_chat_request_body(body);
    ASSERT_TRUE(request.ok());
    // Untouched, the request is built; the undecodable second image refuses it.
    auto plain = openai::build_openai_chat_request_with_control(view, *request);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().status, 400) << plain.error().message;

    state::MediaPreprocessor media(1, std::chrono::hours(1));
    std::optional<int> rendered_status;
    auto out = media.run<openai::OpenAiBuiltRequest>(
        [&](const state::BlockingTaskControl& control) -> base::Result<openai::OpenAiBuiltRequest, state::ErrorReply> {
          control.cancel();  // the client leaves as the job starts
          auto r = openai::build_openai_chat_request_with_control(
              view, std::move(*request), [&] { return base::Status{}; }, &control);
          if (!r.ok()) {
            rendered_status = r.error().status;
            return base::err(to_reply(r.error()));
          }
          return std::move(r).value();
        });
    // The renderer reached the undecodable image.
    EXPECT_EQ(rendered_status, 400);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().status, 408);
    EXPECT_EQ(out.error().body.error.code, "media_timeout");
    EXPECT_EQ(out.error().body.error.message, "media preprocessing was cancelled");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (media.in_use() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(media.in_use(), 0u);
  }
}

// The family a native session reports is the one the text-only check reads, also when no
// manifest gives an artefact family.
TEST(LiveModelView, TheSessionsReportedFamilyRefusesInlineMediaOnATextOnlyFamily) {
  base::TempDir dir("zo-openai-view");
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = dir.path();
  sdk::RuntimeReport report;
  report.mlx_model.emplace();
  report.mlx_model->model_family = "qwen4_exp";
  state::LiveState live = state::make_live_state("deraz-ariz-1", nullptr, nullptr, report,
                                                 std::make_shared<const sdk::EngineSessionConfig>(config));
  const openai::LiveModel view = live_model_view(live);
  EXPECT_FALSE(view.delegated);
  EXPECT_TRUE(view.family_facts.text_only_route);
  auto request = openai::parse_chat_request_body(
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:x"}]}]})");
  ASSERT_TRUE(request.ok());
  auto built = openai::build_openai_chat_request_with_control(view, std::move(*request));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().code, "unsupported_modality");
  EXPECT_EQ(
      built.error().message,
      "Deraz Ariz currently supports text-only chat in De Durevo; inline image and audio media are not supported");

  report.mlx_model.reset();
  EXPECT_FALSE(live_model_view(state::make_live_state("m", nullptr, nullptr, report)).family_facts.text_only_route);
}

// A whole-reply generation on a delegated llama.cpp server that never answers: the wait ends at
// the generation deadline with 504, while the job keeps its admission until the delegated call
// returns (a second request meets the one-request limit), and lets go of it once the call fails.
TEST(DelegatedStatelessGeneration, DeadlineAnswers504WhileTheJobKeepsItsAdmission) {
  std::optional<sdk::testing::FakeServer> upstream;
  upstream.emplace(std::vector<std::string>{});
  upstream->set_silent(true);
  sdk::EngineSessionConfig config;
  config.selected_backend = sdk::SelectedBackend::LlamaCpp;
  config.llama_backend = sdk::LlamaCppServerConfig{upstream->url(), {}};
  sdk::RuntimeReport report;
  report.selected_backend = sdk::SelectedBackend::LlamaCpp;
  state::ServerLimits limits;
  limits.generate_max_duration = std::chrono::seconds(1);
  limits.max_concurrent_requests_per_model = 1;
  std::optional<state::AppState> app;
  app.emplace(state::AppState::build(state::make_live_state("delegated", nullptr, nullptr, report,
                                                            std::make_shared<const sdk::EngineSessionConfig>(config)),
                                     {})
                  .with_limits(limits));
  auto run = [&] {
    openai::OpenAiBuiltRequest built;
    built.request.model_id = "delegated";
    built.request.input_tokens = {1, 2, 3};
    built.request.max_output_tokens = 4;
    return run_stateless_generate_request(*app, app->snapshot(), built, "/v1/completions", nullptr);
  };
  auto first = run();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().status, 504);
  EXPECT_EQ(first.error().body.error.code, "generation_deadline_exceeded");
  EXPECT_NE(first.error().body.error.message.find("did not complete within the configured deadline (0 stream "),
            std::string::npos)
      << first.error().body.error.message;
  auto second = run();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().status, 429) << second.error().body.error.message;
  EXPECT_EQ(upstream->requests().size(), 1u);
  upstream.reset();  // the held connection closes: the delegated call fails and ends its job
  EXPECT_TRUE(
      http::testing::eventually([&] { return app->snapshot().admission->in_flight() == 0; }, std::chrono::seconds(10)));
}

// A server state whose one model "delegated" runs on the llama.cpp server at `url`, with the
// worker and stateless context that start-up gives such a model (the worker cannot step its
// streams).
struct DelegatedServerModel {
  DelegatedServerModel(const std::string& url, const state::ServerLimits& limits) {
    sdk::EngineSessionConfig config;
    config.selected_backend = sdk::SelectedBackend::LlamaCpp;
    config.support_tier = sdk::SupportTier::LlamaCpp;
    config.resolution_policy = sdk::ResolutionPolicy::AllowLlamaCpp;
    config.fallback_reason = "llama.cpp backend explicitly requested";
    config.llama_backend = sdk::LlamaCppServerConfig{url, {}};
    auto live = state::build_live_state_inner("delegated", nullptr, config, config::ServerEnvConfig{}, false);
    EXPECT_TRUE(live.ok()) << live.error().message();
    service = live->service;
    app.emplace(state::AppState::build(std::move(live).value(), {}).with_limits(limits));
  }
  ~DelegatedServerModel() {
    app.reset();
    if (service) (void)service->shutdown();
  }
  std::size_t admitted() const { return app->snapshot().admission->in_flight(); }

  std::optional<state::AppState> app;
  std::shared_ptr<generation::NativeGenerationService> service;
};

http::Response post_completion(const state::AppState& app, std::string body) {
  http::Request req("POST", "/v1/completions", std::move(body));
  req.headers.set("content-type", "application/json");
  return openai_completions(app, req);
}

// The text of a streamed completion's chunks, and whether it ended with a finish reason and
// "[DONE]".
struct StreamedCompletion {
  std::string text;
  std::string finish_reason;
  bool done = false;
  std::string raw;
};
StreamedCompletion read_completion_stream(http::Response& res) {
  StreamedCompletion out;
  while (auto chunk = res.stream->recv()) out.raw += *chunk;
  http::SseParser parser;
  size_t pos = 0;
  while (pos < out.raw.size()) {
    const size_t nl = out.raw.find('\n', pos);
    if (nl == std::string::npos) break;
    auto msg = parser.feed_line(std::string_view(out.raw).substr(pos, nl - pos));
    pos = nl + 1;
    if (!msg || msg->comment_only) continue;
    if (msg->data == "[DONE]") {
      out.done = true;
      continue;
    }
    auto doc = base::json::parse(msg->data);
    if (!doc.ok() || !doc->find("choices") || doc->find("choices")->items().empty()) continue;
    const Value& choice = doc->find("choices")->items().at(0);
    if (const Value* text = choice.find("text"); text && text->is_string()) out.text += text->as_string();
    if (const Value* reason = choice.find("finish_reason"); reason && reason->is_string()) {
      out.finish_reason = reason->as_string();
    }
  }
  return out;
}

// A streamed completion of a model on a delegated llama.cpp server runs over the model's
// stateless context: the server's text arrives as chunks, the stream ends with its finish reason
// and "[DONE]", and the admission is free for the next stream once it is over.
TEST(DelegatedServerStream, ACompletionStreamCarriesTheServersTextAndEnds) {
  sdk::testing::FakeServer upstream({sdk::testing::sse_response(
      "data: {\"content\":\" a\"}\n\ndata: {\"content\":\"b\",\"stop\":true,\"stop_type\":\"eos\"}\n\n")});
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  DelegatedServerModel model(upstream.url(), limits);
  ASSERT_NE(model.service, nullptr);
  for (int round = 0; round < 2; ++round) {
    http::Response res = post_completion(*model.app, R"({"prompt":"p","max_tokens":4,"stream":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(res.is_streaming());
    StreamedCompletion streamed = read_completion_stream(res);
    EXPECT_EQ(streamed.text, "ab") << streamed.raw;
    EXPECT_EQ(streamed.finish_reason, "stop") << streamed.raw;
    EXPECT_TRUE(streamed.done) << streamed.raw;
    EXPECT_TRUE(http::testing::eventually([&] { return model.admitted() == 0; }, std::chrono::seconds(10)));
  }
  const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("post /completion")) << seen[0].head;
  EXPECT_NE(seen[0].body.find(R"("stream":true)"), std::string::npos) << seen[0].body;
}

// A delegated stream that cannot open (its server answers 500) answers the session's JSON error
// before any chunk and frees its admission at once.
TEST(DelegatedServerStream, AStreamThatCannotOpenAnswersJsonAndFreesItsAdmission) {
  sdk::testing::FakeServer upstream({sdk::testing::http_response(500, R"({"error":"down"})")});
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  DelegatedServerModel model(upstream.url(), limits);
  ASSERT_NE(model.service, nullptr);
  for (int round = 0; round < 2; ++round) {
    http::Response res = post_completion(*model.app, R"({"prompt":"p","max_tokens":4,"stream":true})");
    EXPECT_FALSE(res.is_streaming());
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_NE(res.body.find(R"("code":"backend_error")"), std::string::npos) << res.body;
    EXPECT_EQ(model.admitted(), 0u);
  }
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// A client that leaves a delegated stream while the server still has text for it frees the
// stream's admission: the reading of the delegated stream stops instead of waiting on the server.
TEST(DelegatedServerStream, AClientLeavingACompletionStreamFreesItsAdmission) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "data: {\"content\":\"x\"}\n\n";
  std::optional<sdk::testing::FakeServer> upstream;
  upstream.emplace(std::vector<std::string>{sdk::testing::sse_response(body)});
  upstream->set_hold_open(true);  // the stream stalls after its text instead of ending
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  DelegatedServerModel model(upstream->url(), limits);
  ASSERT_NE(model.service, nullptr);
  {
    http::Response res = post_completion(*model.app, R"({"prompt":"p","max_tokens":4000,"stream":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(res.is_streaming());
    std::string seen;
    while (seen.find(R"("text":"x")") == std::string::npos) {
      auto chunk = res.stream->recv();
      ASSERT_TRUE(chunk.has_value()) << seen;
      seen += *chunk;
    }
    EXPECT_EQ(model.admitted(), 1u);
  }  // the client goes away
  EXPECT_TRUE(http::testing::eventually([&] { return model.admitted() == 0; }, std::chrono::seconds(10)));
  upstream.reset();
}

// A chat on a llama.cpp program runs the prompt rendered by the chat route through the program,
// as a native model's would run; only delegated servers take the chat request as it came.
TEST(DelegatedProgramChat, AChatRunsTheRenderedPromptThroughTheProgram) {
  base::TempDir tmp{"zo-openai-llama-cli"};
  const fs::path cli = tmp.path() / "llama-cli";
  const fs::path seen = tmp.path() / "prompt";
  {
    std::ofstream s(cli);
    s << "#!/bin/sh\n"
      << "prev=''; for a in \"$@\"; do if [ \"$prev\" = --file ]; then cat \"$a\" > '" << seen.string()
      << "'; fi; prev=\"$a\"; done\n"
      << "printf 'assistant:\\n\\nHello from the program\\n'\n";
  }
  fs::permissions(cli, fs::perms::owner_all);
  sdk::EngineSessionConfig config;
  config.selected_backend = sdk::SelectedBackend::LlamaCpp;
  config.llama_backend = sdk::LlamaCppCliConfig{cli, tmp.path() / "model.gguf", {}};
  sdk::RuntimeReport report;
  report.selected_backend = sdk::SelectedBackend::LlamaCpp;
  const state::AppState app =
      state::AppState::build(state::make_live_state("Llama-3.1-8B", nullptr, nullptr, report,
                                                    std::make_shared<const sdk::EngineSessionConfig>(config)),
                             {});
  auto post = [&](std::string body) {
    http::Request req("POST", "/v1/chat/completions", std::move(body));
    req.headers.set("content-type", "application/json");
    return openai_chat_completions(app, req);
  };

  http::Response whole = post(R"({"messages":[{"role":"user","content":"Say hi"}],"max_tokens":8})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto doc = base::json::parse(whole.body);
  ASSERT_TRUE(doc.ok()) << whole.body;
  EXPECT_EQ(doc->find("object")->as_string(), "chat.completion");
  EXPECT_EQ(doc->find("choices")->items().at(0).find("message")->find("content")->as_string(),
            "Hello from the program");
  std::ifstream prompt(seen);
  const std::string rendered((std::istreambuf_iterator<char>(prompt)), std::istreambuf_iterator<char>());
  EXPECT_NE(rendered.find("Say hi"), std::string::npos) << rendered;

  // Streamed with tools: the answer is generated whole and replayed as a few chunks.
  http::Response streamed =
      post(R"({"messages":[{"role":"user","content":"Say hi"}],"max_tokens":8,"stream":true,)"
           R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}]})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_TRUE(streamed.is_streaming());
  std::string all;
  while (auto chunk = streamed.stream->recv()) all += *chunk;
  EXPECT_NE(all.find(R"("delta":{"role":"assistant","content":"Hello from the program"})"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n")) << all;
}

// A live stream of a delegated backend whose reading task crashes after its first event: the
// stream ends with the error event "generate stream task failed: {failure}" and "[DONE]", and the
// log holds the "generate stream task failed" record (not the reading task's own). A stream that
// merely ends without its response keeps the stream-ended error.
TEST(OpenAiStreamTask, ACrashedReadingTaskEndsTheStreamWithTheTaskFailure) {
  struct CollectingSink final : openai::SseEventSink {
    std::vector<std::pair<std::string, std::string>> events;
    bool send(std::string_view name, std::string data) override {
      events.emplace_back(std::string(name), std::move(data));
      return true;
    }
  };
  struct Case {
    const char* name;
    bool crash;
    std::string error_data;
  };
  const Case cases[] = {
      {"crash", true,
       openai::api_error_envelope_json(
           openai::api_error(500, "engine_error", "generate stream task failed: the reader broke"))},
      {"early end", false,
       openai::api_error_envelope_json(
           to_api_error(state::map_session_error(sdk::EngineSessionError::stream_ended_without_response(7, 1))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* log_sink = std::tmpfile();
    ASSERT_NE(log_sink, nullptr);
    base::install_logging(*base::LogFilter::parse("zo_engine_server=error"),
                          {.stream = log_sink, .color = base::LogColor::kNever});
    auto failure = std::make_shared<state::OwnedStreamFailure>();
    state::OwnedStreamReader reader = state::testing::reader_that_breaks_after_one_event(c.crash);
    openai::StreamOptions options;
    options.is_chat = false;
    CollectingSink sink;
    monitor_stream_task(std::move(options), {}, state::read_owned_stream(7, std::move(reader), failure), failure, sink);
    base::shutdown_logging();
    std::rewind(log_sink);
    std::string log;
    for (int ch; (ch = std::fgetc(log_sink)) != EOF;) log += char(ch);
    std::fclose(log_sink);

    ASSERT_GE(sink.events.size(), 2u);
    const auto& error = sink.events[sink.events.size() - 2];
    EXPECT_EQ(error.first, "error");
    EXPECT_EQ(error.second, c.error_data);
    EXPECT_EQ(sink.events.back(), (std::pair<std::string, std::string>{"", "[DONE]"}));
    const bool recorded = log.find("generate stream task failed error=the reader broke") != std::string::npos;
    EXPECT_EQ(recorded, c.crash) << log;
    EXPECT_EQ(log.find("delegated stream task failed"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zo::server::openai_routes
