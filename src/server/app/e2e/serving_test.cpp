// The running program's request stack: authentication, body limit, request timeout, route
// table answers. One server for the whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "http/test_support.h"
#include "server/app/e2e/server_process.h"
#include "test_pack/reference_forward.h"
#include "test_pack/reference_qwen4_exp.h"

namespace zo::server::e2e {
namespace {

class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_tiny_pack(dir_->path());
    server_ =
        new ServerProcess({"--mlx-model-artifacts-dir", dir_->path().string(), "--model-id", " tiny ", "--api-key",
                           "sekret", "--max-request-body-bytes", "1024", "--request-timeout-secs", "1"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->stderr_text(); }

  static http::Headers token(std::string_view key = "sekret") {
    http::Headers h;
    h.set("authorization", "Bearer " + std::string(key));
    return h;
  }
  static http::Headers json_token() {
    http::Headers h = token();
    h.set("content-type", "application/json");
    return h;
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* ServingTest::dir_ = nullptr;
ServerProcess* ServingTest::server_ = nullptr;

// The output tokens of a /v1/generate of `prompt` that ignores EOS; empty after a failed check.
std::vector<std::uint32_t> generated_tokens(ServerProcess& server, const std::string& prompt, int max_out) {
  http::Headers h;
  h.set("content-type", "application/json");
  auto reply = server.request("POST", "/v1/generate", h,
                              R"({"input_tokens":)" + prompt + R"(,"max_output_tokens":)" + std::to_string(max_out) +
                                  R"(,"sampling":{"ignore_eos":true}})");
  std::vector<std::uint32_t> out;
  EXPECT_TRUE(reply.ok()) << reply.error();
  if (!reply.ok()) return out;
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto json = base::json::parse(reply->body);
  const base::json::Value* tokens = json.ok() ? json->find("output_tokens") : nullptr;
  EXPECT_TRUE(tokens && tokens->is_array()) << reply->body;
  if (tokens == nullptr || !tokens->is_array()) return out;
  for (const base::json::Value& t : tokens->items()) out.push_back(static_cast<std::uint32_t>(t.as_u64().value_or(0)));
  return out;
}

TEST_F(ServingTest, ListeningLineShowsTheBindTextModelAndTier) {
  EXPECT_EQ(server_->listening_line(),
            "zo-engine-server preview listening on http://127.0.0.1:0 model_id=tiny "
            "support_tier=MlxPreview");
}

// The served model really generates: greedy decoding is repeatable, the budget holds, and a
// streamed generation ends with the same tokens.
TEST_F(ServingTest, GenerationRunsTheModel) {
  const std::string body = R"({"input_tokens":[11,12,13],"max_output_tokens":6,"sampling":{"ignore_eos":true}})";
  std::vector<std::string> outputs;
  for (int i = 0; i < 2; ++i) {
    auto reply = server_->request("POST", "/v1/generate", json_token(), body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto json = base::json::parse(reply->body);
    ASSERT_TRUE(json.ok()) << reply->body;
    const base::json::Value* tokens = json.value().find("output_tokens");
    ASSERT_TRUE(tokens && tokens->is_array()) << reply->body;
    EXPECT_EQ(tokens->items().size(), 6u);
    outputs.push_back(base::json::write(*tokens));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  auto streamed = server_->request("POST", "/v1/generate/stream", json_token(), body);
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  ASSERT_EQ(streamed->status, 200) << streamed->body;
  EXPECT_NE(streamed->body.find("\"output_tokens\":" + outputs[0]), std::string::npos) << streamed->body;
  EXPECT_EQ(server_->stderr_text().find("is not served by this build"), std::string::npos);
}

// /v1/generate reports what the generation took: its wall time, the time to its first output
// and the tokens generated after the first output step (none when the first step ends it).
TEST_F(ServingTest, GenerateReportsItsTimings) {
  struct Case {
    int max_output_tokens;
    std::uint64_t fewest_generated, most_generated;
  };
  const Case cases[] = {{6, 1, 5}, {1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_output_tokens);
    auto reply = server_->request("POST", "/v1/generate", json_token(),
                                  R"({"input_tokens":[11,12,13],"max_output_tokens":)" +
                                      std::to_string(c.max_output_tokens) + R"(,"sampling":{"ignore_eos":true}})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto json = base::json::parse(reply->body);
    ASSERT_TRUE(json.ok()) << reply->body;
    ASSERT_EQ(json->find("output_tokens")->items().size(), static_cast<std::size_t>(c.max_output_tokens));
    const base::json::Value* perf = json->find("performance");
    ASSERT_NE(perf, nullptr) << reply->body;
    const std::uint64_t total = perf->find("total_time_us")->as_u64().value_or(0);
    EXPECT_GT(total, 0u) << reply->body;
    const base::json::Value* ttft = perf->find("time_to_first_token_us");
    ASSERT_NE(ttft, nullptr) << reply->body;
    EXPECT_LE(ttft->as_u64().value_or(total + 1), total);
    EXPECT_NE(perf->find("generation_time_us"), nullptr) << reply->body;
    const std::uint64_t generated = perf->find("generation_token_count")->as_u64().value_or(99);
    EXPECT_GE(generated, c.fewest_generated) << reply->body;
    EXPECT_LE(generated, c.most_generated) << reply->body;
  }
}

// The log-probabilities of a native generation, from the record's "output_token_logprobs" or,
// streamed, from every step event's "delta_token_logprobs", one per output token; a missing or
// null value reads as NaN.
std::vector<double> native_logprobs(const std::string& body, bool streamed) {
  std::vector<double> out;
  auto take = [&out](const base::json::Value* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const base::json::Value* v = values != nullptr && i < values->items().size() ? &values->items()[i] : nullptr;
      out.push_back(v != nullptr && v->is_number() ? v->as_f64().value_or(NAN) : NAN);
    }
  };
  if (!streamed) {
    auto json = base::json::parse(body);
    const base::json::Value* values = json.ok() ? json->find("output_token_logprobs") : nullptr;
    const base::json::Value* tokens = json.ok() ? json->find("output_tokens") : nullptr;
    take(values, tokens != nullptr && tokens->is_array() ? tokens->items().size() : 0);
    return out;
  }
  // Server-sent events: an "event: KIND" line names the payload of the "data: " line after it.
  std::string kind;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = std::min(body.find('\n', at), body.size());
    const std::string_view line = std::string_view(body).substr(at, end - at);
    at = end + 1;
    if (line.starts_with("event: ")) kind = std::string(line.substr(7));
    if (!line.starts_with("data: ") || kind != "step") continue;
    auto data = base::json::parse(line.substr(6));
    if (!data.ok()) continue;
    const base::json::Value* tokens = data->find("delta_tokens");
    take(data->find("delta_token_logprobs"), tokens != nullptr && tokens->is_array() ? tokens->items().size() : 0);
  }
  return out;
}

// The same prompt sent twice, with log-probabilities asked: the second request finds the whole
// prompt again in the engine's block index (four whole blocks of 16), and its first token still
// carries the log-probability the first request got from a fresh prefill, on the native route
// whole and streamed, with the prefix cache off (the claim is rebuilt) and on (restored).
TEST(RepeatedPromptServing, FirstTokenKeepsItsLogProbability) {
  TempDir dir;
  write_tiny_pack(dir.path());
  for (const bool cache_on : {false, true}) {
    SCOPED_TRACE(cache_on ? "prefix cache on" : "prefix cache off");
    std::map<std::string, std::string> env;
    if (!cache_on) env["ZO_MLX_PREFIX_CACHE_MAX_BYTES"] = "0";
    ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"}, env);
    ASSERT_TRUE(server.started()) << server.stderr_text();
    http::Headers h;
    h.set("content-type", "application/json");
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      // A prompt of its own per route, so that the first request of each pair prefills afresh.
      std::string prompt = "[";
      for (int i = 0; i < 64; ++i)
        prompt += (i > 0 ? "," : "") + std::to_string(20 + (i * 7 + (streamed ? 3 : 0)) % 90);
      prompt += "]";
      const std::string body =
          R"({"input_tokens":)" + prompt + R"(,"max_output_tokens":4,"sampling":{"logprobs":true,"ignore_eos":true}})";
      std::vector<double> runs[2];
      for (std::vector<double>& run : runs) {
        auto reply = server.request("POST", streamed ? "/v1/generate/stream" : "/v1/generate", h, body);
        ASSERT_TRUE(reply.ok()) << reply.error();
        ASSERT_EQ(reply->status, 200) << reply->body;
        run = native_logprobs(reply->body, streamed);
        ASSERT_EQ(run.size(), 4u) << reply->body.substr(0, 400);
        for (std::size_t i = 0; i < run.size(); ++i)
          EXPECT_TRUE(std::isfinite(run[i]) && run[i] <= 0.0) << "token " << i << ": " << run[i];
      }
      // Bit for bit as JSON carries them: the same arithmetic over the same prompt.
      for (std::size_t i = 0; i < runs[0].size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(runs[1][i]), std::bit_cast<std::uint64_t>(runs[0][i]))
            << "token " << i << ": " << runs[1][i] << " against " << runs[0][i];
    }
  }
}

// A plain hub checkpoint (no model-manifest.json) is converted at start-up, written beside the
// weights and served.
TEST(HubCheckpointServing, ConvertedAtStartUpAndServed) {
  TempDir dir;
  zo::tools::TestPackOptions opts;
  opts.layers = 1;
  opts.hub_checkpoint = true;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path(), opts).ok());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "hub"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "model-manifest.json"));
  EXPECT_EQ(generated_tokens(server, "[11,12,13]", 4).size(), 4u);
}

// Mixture-of-experts packs (softmax-routed qwen3 experts, glm4_moe_lite with latent attention
// and grouped sigmoid routing, llama4 with one sigmoid-scored expert per token, gpt_oss with
// sink attention over sliding and full layers, nemotron_h with state-space, attention, MLP and
// expert mixers), gemma4 with its dual-path layers (dense feed-forward beside the experts),
// mixtral and
// the dense raro_viderev pack (its own layer graph) are served:
// greedy tokens are the double-precision reference's arg-max over the same history, up to
// near-ties of the logits or of the routing.
TEST(ExpertPackServing, GreedyTokensFollowTheReference) {
  using zo::tools::TestPackFamily;
  for (auto [family, per_token] : {std::pair{TestPackFamily::Qwen3, 2u},
                                   {TestPackFamily::Glm4MoeLite, 2u},
                                   {TestPackFamily::Llama4, 1u},
                                   {TestPackFamily::GptOss, 2u},
                                   {TestPackFamily::NemotronH, 2u},
                                   {TestPackFamily::RaroViderev, 0u},
                                   {TestPackFamily::Gemma4, 2u},
                                   {TestPackFamily::Mixtral, 2u}}) {
    TempDir dir;
    zo::tools::TestPackOptions opts;
    opts.family = family;
    opts.layers = family == TestPackFamily::NemotronH ? 4 : 2;  // nemotron_h: M * - E
    opts.experts = per_token == 0 ? 0 : 8;                      // 0: a dense pack
    opts.experts_per_token = per_token;
    ASSERT_TRUE(zo::tools::write_test_pack(dir.path(), opts).ok());
    ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "experts"});
    ASSERT_TRUE(server.started()) << server.stderr_text();
    const std::vector<std::uint32_t> tokens = generated_tokens(server, "[11,12,13,14,15]", 8);
    ASSERT_EQ(tokens.size(), 8u);

    auto ref = zo::tools::load_reference_weights(dir.path());
    ASSERT_TRUE(ref.ok()) << ref.error();
    zo::tools::ReferenceCache cache(ref.value());
    const std::vector<std::uint32_t> prompt{11, 12, 13, 14, 15};
    std::vector<double> logits = zo::tools::reference_forward(ref.value(), cache, prompt).back();
    for (const std::uint32_t tok : tokens) {
      const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      const auto [lo, hi] = std::minmax_element(logits.begin(), logits.end());
      // A routing near-tie of the reference (see ReferenceCache::router_margin) may send a token
      // to another expert in reduced precision; that step's token is then not compared.
      if (cache.router_margin >= 1e-2) {
        EXPECT_LT(logits[best] - logits[tok], 1e-2 * (*hi - *lo) + 1e-12)
            << zo::tools::family_name(family) << ": token " << tok << " is not the reference's " << best;
      }
      const std::uint32_t one[1] = {tok};
      logits = zo::tools::reference_forward(ref.value(), cache, one).back();
    }
  }
}

// A Deraz Ariz pack (parallel residual streams, sparse attention, gated-delta layers, per-layer
// n-gram embeddings, MXFP4 experts) is served through its trunk: greedy tokens are the
// double-precision reference's arg-max (float32 pack), also past the sparse attention's dense
// limit, and a repeated request gives the same tokens.
TEST(DerazArizServing, GreedyTokensFollowTheReference) {
  TempDir dir;
  zo::tools::TestPackOptions opts;
  opts.family = zo::tools::TestPackFamily::Qwen4Exp;
  opts.bits = 16;
  opts.float_dtype = zo::tools::TestPackFloat::F32;
  opts.layers = 4;
  opts.experts = 4;
  opts.experts_per_token = 2;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path(), opts).ok());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "deraz"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::vector<std::uint32_t> prompt{11, 12, 13, 14, 15, 16, 17, 18, 19};
  const std::vector<std::uint32_t> tokens = generated_tokens(server, "[11,12,13,14,15,16,17,18,19]", 10);
  ASSERT_EQ(tokens.size(), 10u);
  EXPECT_EQ(generated_tokens(server, "[11,12,13,14,15,16,17,18,19]", 10), tokens);

  auto ref = zo::tools::load_qwen4_exp_reference(dir.path());
  ASSERT_TRUE(ref.ok()) << ref.error();
  zo::tools::Qwen4ExpReferenceState state(ref.value());
  std::vector<double> logits = zo::tools::qwen4_exp_reference_forward(ref.value(), state, prompt).back();
  for (const std::uint32_t tok : tokens) {
    const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    EXPECT_EQ(tok, best);
    const std::uint32_t one[1] = {tok};
    logits = zo::tools::qwen4_exp_reference_forward(ref.value(), state, one).back();
  }

  // Experts streamed from the pack, every one-sequence chunk reading only its routed experts'
  // rows: the same tokens, and the reads show in the step counters. The server's own switch asks
  // for the streaming (its automatic default keeps this small pack resident wherever it fits).
  ServerProcess selected(
      {"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "deraz", "--stream-experts", "on"},
      {{"ZO_MLX_FLASH_NEXT_SELECTED_EXPERTS", "1"}, {"ZO_MLX_FLASH_NEXT_SELECTED_PREFILL", "1"}});
  ASSERT_TRUE(selected.started()) << selected.stderr_text();
  EXPECT_EQ(generated_tokens(selected, "[11,12,13,14,15,16,17,18,19]", 10), tokens);
  auto page = selected.request("GET", "/metrics");
  ASSERT_TRUE(page.ok());
  // A streamed-expert model gets no production warm-up, so these are the request's own reads: at
  // least one gather per layer for the prompt.
  EXPECT_GE(metric_value(page->body, "vi_vazare_rur_flash_next_selected_expert_gathers_total").value_or(0),
            std::uint64_t(opts.layers));
  EXPECT_GT(metric_value(page->body, "vi_vazare_rur_flash_next_selected_expert_payload_kib_total").value_or(0), 0u);
}

// A block-diffusion pack is served: a prompt is followed by denoised blocks, the same ones for
// the same seed (the noise comes from the request's seeded generator).
TEST(BlockDiffusionServing, SeededRequestsGiveTheSameBlocks) {
  TempDir dir;
  zo::tools::TestPackOptions opts;
  opts.family = zo::tools::TestPackFamily::DiffusionGemma;
  opts.bits = 16;
  opts.layers = 2;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path(), opts).ok());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "diffusion"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  auto generate = [&](int seed) {
    http::Headers h;
    h.set("content-type", "application/json");
    auto reply = server.request("POST", "/v1/generate", h,
                                R"({"input_tokens":[11,12,13,14,15],"max_output_tokens":10,)"
                                R"("sampling":{"ignore_eos":true,"seed":)" +
                                    std::to_string(seed) + "}}");
    EXPECT_TRUE(reply.ok() && reply->status == 200) << (reply.ok() ? reply->body : reply.error());
    auto json = base::json::parse(reply.ok() ? reply->body : "{}");
    return json.ok() && json->find("output_tokens") ? base::json::write(*json->find("output_tokens")) : "";
  };
  const std::string first = generate(5);
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 9) << first;  // ten tokens
  EXPECT_EQ(generate(5), first);
  EXPECT_NE(generate(6), first);
}

TEST_F(ServingTest, AuthenticationAndRouteAnswers) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> key;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v1/models", std::nullopt, 401},
      {"GET", "/v1/models", "wrong!", 401},
      {"GET", "/v1/models", "sekret", 200},
      {"GET", "/health", std::nullopt, 200},
      {"GET", "/v1/discovery", std::nullopt, 200},
      {"GET", "/no/such/route", std::nullopt, 401},
      {"GET", "/no/such/route", "sekret", 404},
      {"GET", "/v1/chat/completions", "sekret", 405},
      {"POST", "/v1/requests/17/cancel", "sekret", 404},
      {"DELETE", "/v1/models", "sekret", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = server_->request(c.method, c.target, c.key ? token(*c.key) : http::Headers{});
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->headers.get("www-authenticate"), "Bearer");
      EXPECT_EQ(res->body, "missing or invalid bearer token");
    }
    // The router's own 404 and 405 have empty bodies; a handler's 404 (an unknown request id)
    // is the error envelope.
    if ((c.status == 404 || c.status == 405) && !std::string_view(c.target).starts_with("/v1/requests/")) {
      EXPECT_EQ(res->body, "");
    } else if (c.status == 404) {
      EXPECT_EQ(res->headers.get("content-type"), "application/json");
      EXPECT_EQ(res->body.rfind(R"({"error":{"type":"invalid_request_error","code":")", 0), 0u) << res->body;
    }
    if (c.status == 501) {
      EXPECT_EQ(res->headers.get("content-type"), "application/json");
      EXPECT_EQ(res->body,
                "{\"error\":{\"type\":\"server_error\",\"code\":\"not_implemented\","
                "\"param\":null,\"message\":\"" +
                    std::string(c.method) + " " + c.target +
                    " is not supported yet by this build of zo-engine-server\"}}");
    }
  }
}

// Every operation the discovery document names is served: on this chat model, embeddings too.
TEST_F(ServingTest, DiscoveryListsTheOperationsThatAnswer) {
  auto doc = server_->request("GET", "/v1/discovery", {});
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->status, 200) << doc->body;
  auto json = base::json::parse(doc->body);
  ASSERT_TRUE(json.ok() && json->find("operations")) << doc->body;
  EXPECT_EQ(base::json::write(*json->find("operations")), R"(["chat_completions","completions","embeddings"])");
  const struct {
    const char* path;
    const char* body;
  } ops[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})"},
      {"/v1/completions", R"({"prompt":"hi","max_tokens":1})"},
      {"/v1/embeddings", R"({"input":"hi"})"},
  };
  for (const auto& op : ops) {
    auto reply = server_->request("POST", op.path, json_token(), op.body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 200) << op.path << " " << reply->body;
  }
}

TEST_F(ServingTest, BodyLimitGives413AfterAuthentication) {
  auto big = server_->request("POST", "/v1/completions", json_token(), std::string(2000, 'x'));
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->status, 413);
  auto anon = server_->request("POST", "/v1/completions", {}, std::string(2000, 'x'));
  ASSERT_TRUE(anon.ok()) << anon.error();
  EXPECT_EQ(anon->status, 401);  // refused on the header, before the body is looked at
  auto fits = server_->request("POST", "/v1/completions", json_token(), std::string(1024, 'x'));
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->status, 400);  // read, and refused as not JSON
}

// Clients send the whole body before they read: a body far over the limit (more than the socket
// buffers hold) still gets each route's own answer, not a connection reset in mid-send.
TEST_F(ServingTest, OverLimitBodiesSentWholeGetTheirRoutesAnswer) {
  const std::string body(4 << 20, 'x');
  const struct {
    const char* path;
    const char* content_type;
    bool with_token;
    const char* status_line;
    const char* body_prefix;
  } cases[] = {
      {"/v1/completions", "application/json", true, "HTTP/1.1 413 Payload Too Large",
       R"({"error":{"type":"invalid_request_error","code":"invalid_request","param":null,"message":"invalid request body: Failed to buffer the request body: length limit exceeded"}})"},
      {"/v1/generate", "application/json", true, "HTTP/1.1 413 Payload Too Large",
       "Failed to buffer the request body: length limit exceeded"},
      {"/api/chat", "application/json", true, "HTTP/1.1 400 Bad Request",
       R"({"error":"invalid request body: Failed to buffer the request body: length limit exceeded"})"},
      {"/v1/messages", "application/json", true, "HTTP/1.1 400 Bad Request",
       R"({"error":{"type":"invalid_request_error","code":"invalid_request",)"},
      {"/tokenize", "application/json", true, "HTTP/1.1 413 Payload Too Large",
       "Failed to buffer the request body: length limit exceeded"},
      {"/v1/audio/transcriptions", "multipart/form-data; boundary=b", true, "HTTP/1.1 413 Payload Too Large",
       "Failed to buffer the request body: length limit exceeded"},
      {"/v1/chat/completions", "application/json", false, "HTTP/1.1 401 Unauthorized",
       "missing or invalid bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::testing::RawSocket sock(server_->port());
    ASSERT_TRUE(sock.connected());
    std::string head = std::string("POST ") + c.path +
                       " HTTP/1.1\r\nhost: localhost\r\ncontent-type: " + c.content_type +
                       "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    if (c.with_token) head += "authorization: Bearer sekret\r\n";
    ASSERT_TRUE(sock.send(head + "\r\n"));
    EXPECT_TRUE(sock.send(body)) << "connection reset while the body was sent";
    const std::string reply = sock.read_to_close(std::chrono::seconds(10));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << reply.substr(0, 300);
    const size_t body_at = reply.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(reply.compare(body_at + 4, std::strlen(c.body_prefix), c.body_prefix), 0)
        << reply.substr(body_at + 4, 300);
  }
  auto health = server_->request("GET", "/health");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);
}

TEST_F(ServingTest, RequestTimeoutGives408WhenTheResponseHeadIsLate) {
  // The handler waits for the rest of a chunked body that never comes (a short body would be
  // read before the handler starts, unless the client waits for "100 Continue"); the 1-second
  // request timeout answers.
  http::testing::RawSocket sock(server_->port());
  ASSERT_TRUE(sock.connected());
  ASSERT_TRUE(
      sock.send("POST /v1/completions HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer sekret\r\n"
                "content-type: application/json\r\nexpect: 100-continue\r\ntransfer-encoding: chunked\r\n\r\n"));
  std::string interim = sock.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sock.send("5\r\nhello\r\n"));
  std::string reply = sock.read_until([](const std::string& s) { return s.find("timeout") != std::string::npos; },
                                      std::chrono::seconds(10));
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_NE(reply.find("request exceeded the configured server timeout"), std::string::npos);
}

// Answers of the HTTP layer on the wire: HEAD as GET without a body, the Host check of a
// loopback-bound server, unknown transfer codings and broken framing, all errors in the JSON
// envelope.
TEST_F(ServingTest, TransportAnswersOnTheWire) {
  struct Case {
    std::string wire;
    std::string status_line;
    std::string body_prefix;  // of the whole body
  };
  const std::string auth = "authorization: Bearer sekret\r\n";
  const Case cases[] = {
      {"HEAD /v1/models HTTP/1.1\r\nhost: 127.0.0.1\r\n" + auth + "connection: close\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /v1/models HTTP/1.1\r\nhost: rebound.example:31418\r\n" + auth + "connection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", R"({"error":{"type":"invalid_request_error","code":"host_not_allowed",)"},
      {"POST /v1/completions HTTP/1.1\r\nhost: localhost\r\n" + auth +
           "content-type: application/json\r\ntransfer-encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       R"({"error":{"type":"server_error","code":"not_implemented","param":null,"message":"transfer coding \"gzip\" is not supported"}})"},
      {"POST /v1/completions HTTP/1.1\r\nhost: localhost\r\ncontent-length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error":{"type":"invalid_request_error","code":"invalid_request","param":null,"message":"malformed HTTP request: bad Content-Length"}})"},
      {"GET /v1/models HTTP/1.1\r\nhost: localhost\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       R"({"error":{"type":"invalid_request_error","code":"request_header_fields_too_large",)"},
      {"POST /v1/completions HTTP/1.1\r\nhost: localhost\r\n" + auth +
           "content-type: text/plain\r\n"
           "content-length: 2\r\nconnection: close\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"type":"invalid_request_error","code":"invalid_request","param":null,"message":"invalid request body: Expected request with `Content-Type: application/json`"}})"},
      {"POST /v1/generate HTTP/1.1\r\nhost: localhost\r\n" + auth + "content-length: 2\r\nconnection: close\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type", "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    http::testing::RawSocket sock(server_->port());
    ASSERT_TRUE(sock.send(c.wire));
    std::string reply = sock.read_to_close(std::chrono::seconds(5));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << reply.substr(0, 400);
    const size_t body_at = reply.find("\r\n\r\n") + 4;
    const std::string body = reply.substr(body_at);
    if (c.body_prefix.empty()) {
      EXPECT_EQ(body, "");  // HEAD: the header only
      EXPECT_NE(reply.find("Content-Length: "), std::string::npos);
      EXPECT_EQ(reply.find("Content-Length: 0\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(body.rfind(c.body_prefix, 0), 0u) << body;
    }
  }
}

// Without a configured body limit the limit fits the model's context (16384 tokens here, so
// 2 MiB): a longer body is refused from its Content-Length alone, before a byte of it is read
// or tokenised, and a prompt within the limit but over the context gets the context message.
TEST(ServingDefaultsTest, OverLongInputIsRefusedBeforeItIsRead) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  http::testing::RawSocket sock(server.port());
  ASSERT_TRUE(
      sock.send("POST /v1/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                "content-length: 33554432\r\n\r\n"));
  std::string reply = sock.read_until([](const std::string& s) { return s.find("}}") != std::string::npos; });
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("length limit exceeded"), std::string::npos) << reply;

  const std::string prompt(1 << 20, 'a');
  auto long_prompt = server.request(
      "POST", "/v1/completions",
      [] {
        http::Headers h;
        h.set("content-type", "application/json");
        return h;
      }(),
      R"({"prompt":")" + prompt + R"(","max_tokens":4})");
  ASSERT_TRUE(long_prompt.ok()) << long_prompt.error();
  EXPECT_EQ(long_prompt->status, 400) << long_prompt->body;
  EXPECT_NE(long_prompt->body.find(R"("code":"context_length_exceeded")"), std::string::npos) << long_prompt->body;
  EXPECT_NE(long_prompt->body.find("leaving no room for output within model context length 16384"), std::string::npos)
      << long_prompt->body;
}

}  // namespace
}  // namespace zo::server::e2e
