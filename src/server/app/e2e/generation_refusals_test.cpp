// What the running program answers when a generation cannot be served as asked: prompt token
// ids outside the model's vocabulary are refused with a 400 that names the id, on the native and
// the OpenAI-style routes alike, before any generation starts; a generation that outgrows the
// KV pool ends as failed with its reason, also when streamed (it never hangs or passes for a
// success).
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

TEST(GenerationRefusals, AGenerationThatOutgrowsTheKvPoolFailsWithItsReason) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--total-blocks", "4",
                        "--block-size-tokens", "16"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::string body =
      R"({"input_tokens":[11,12,13,14,15,16,17,18,19,20],"max_output_tokens":200,"sampling":{"ignore_eos":true}})";
  const std::string reason = "request could not obtain KV capacity within the memory-blocked step limit";
  auto reply = server.request("POST", "/v1/generate", refusal_json_headers(), body);
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto json = base::json::parse(reply->body);
  ASSERT_TRUE(json.ok()) << reply->body;
  EXPECT_EQ(json->find("status")->as_string(), "failed");
  EXPECT_EQ(json->find("finish_reason")->as_string(), "error");
  ASSERT_NE(json->find("error"), nullptr) << reply->body;
  EXPECT_EQ(json->find("error")->as_string(), reason);
  // The stream ends too, with the same failed response as its last event.
  auto streamed = server.request("POST", "/v1/generate/stream", refusal_json_headers(), body);
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_NE(streamed->body.find("\"status\":\"failed\""), std::string::npos) << streamed->body.substr(0, 400);
  EXPECT_NE(streamed->body.find("\"error\":\"" + reason + "\""), std::string::npos);
}

}  // namespace
}  // namespace zo::server::e2e
