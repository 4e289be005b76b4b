// What the running program answers when a generation cannot be served as asked: prompt token
// ids outside the model's vocabulary are refused with a 400 that names the id, on the native and
// the OpenAI-style routes alike, before any generation starts; so is a generation longer than
// the context (it never runs into the KV pool's limit and passes for a 200), and so is a negative
// temperature on every protocol.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

http::Headers refusal_json_headers() {
  http::Headers h;
  h.set("content-type", "application/json");
  return h;
}

TEST(GenerationRefusals, PromptIdsOutsideTheVocabularyAre400NamingTheId) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/generate", R"({"input_tokens":[11,4000000],"max_output_tokens":4})"},
      {"/v1/generate/stream", R"({"input_tokens":[11,4000000],"max_output_tokens":4})"},
      {"/v1/completions", R"({"model":"tiny","prompt":[11,4000000],"max_tokens":4})"},
      {"/v1/completions", R"({"model":"tiny","prompt":[11,4000000],"max_tokens":4,"stream":true})"},
      {"/v1/chat/completions",
       R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"input_tokens":[4000000],"max_tokens":4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto reply = server.request("POST", c.path, refusal_json_headers(), c.body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 400) << reply->body;
    auto json = base::json::parse(reply->body);
    ASSERT_TRUE(json.ok()) << reply->body;
    const base::json::Value* error = json->find("error");
    ASSERT_NE(error, nullptr) << reply->body;
    EXPECT_EQ(error->find("code")->as_string(), "invalid_request");
    EXPECT_EQ(error->find("message")->as_string(),
              "input token id 4000000 is outside the model vocabulary of 1152 tokens");
  }
}

// A negative temperature is refused like the other sampling values outside their ranges, on every
// protocol that takes one (each answers in its own error shape).
TEST(GenerationRefusals, ANegativeTemperatureIs400OnEveryProtocol) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,"temperature":-1})"},
      {"/v1/completions", R"({"prompt":"hi","max_tokens":2,"temperature":-1})"},
      {"/v1/responses", R"({"input":"hi","max_output_tokens":2,"temperature":-1})"},
      {"/v1/messages",
       R"({"model":"tiny","max_tokens":2,"temperature":-1,"messages":[{"role":"user","content":"hi"}]})"},
      {"/api/chat", R"({"model":"tiny","stream":false,"options":{"temperature":-1},)"
                    R"("messages":[{"role":"user","content":"hi"}]})"},
      {"/api/generate", R"({"model":"tiny","stream":false,"prompt":"hi","options":{"temperature":-1}})"},
      {"/v1/generate", R"({"input_tokens":[11,12],"max_output_tokens":2,"sampling":{"temperature":-1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = server.request("POST", c.path, refusal_json_headers(), c.body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_NE(reply->body.find("generate request temperature must be at least 0"), std::string::npos) << reply->body;
  }
}

TEST(GenerationRefusals, AGenerationLargerThanTheKvPoolIsRefusedBySession) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--total-blocks", "4",
                        "--block-size-tokens", "16"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::string body =
      R"({"input_tokens":[11,12,13,14,15,16,17,18,19,20],"max_output_tokens":200,"sampling":{"ignore_eos":true}})";
  const std::string text = "request needs 209 KV tokens (10 prompt + 200 output) but the KV pool holds only 64 tokens";
  // Not a 200 whose status reads failed once the pool ran out: the session refuses the request
  // before it runs, streamed or not.
  for (const char* path : {"/v1/generate", "/v1/generate/stream"}) {
    SCOPED_TRACE(path);
    auto reply = server.request("POST", path, refusal_json_headers(), body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply->status, 400) << reply->body;
    auto json = base::json::parse(reply->body);
    ASSERT_TRUE(json.ok()) << reply->body;
    const base::json::Value* error = json->find("error");
    ASSERT_NE(error, nullptr) << reply->body;
    EXPECT_EQ(error->find("code")->as_string(), "invalid_request");
    EXPECT_EQ(error->find("message")->as_string(), text);
  }
}

}  // namespace
}  // namespace zo::server::e2e
