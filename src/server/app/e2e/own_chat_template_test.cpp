// A checkpoint's own chat template in the running program. A Llama-architecture checkpoint
// trained on another chat format is served with its own template; when that template does not
// parse the model is refused (start-up ends, /v1/model/load answers load_failed) naming the
// template's file, and when it fails on one conversation that request is refused with a 400
// naming the template, on every route that renders chat. It is never replaced by the Llama 3
// format, which the checkpoint was not trained on.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/python_client.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

namespace fs = std::filesystem;

// ChatML written through a `macro` block. The server's interpreter has no such tag, so this text
// fails while the template is parsed, before there is a conversation to render. The tag's name
// comes back in the refusal, so macro_refusal has to change with it.
constexpr const char* kMacroTemplate =
    "{% macro turn(m) %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endmacro %}"
    "{% for m in messages %}{{ turn(m) }}{% endfor %}";
// ChatML that insists on a system turn first, as some checkpoints' templates do.
constexpr const char* kSystemFirstTemplate =
    "{% if messages[0].role != 'system' %}{{ raise_exception('a system turn comes first') }}{% endif %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// A tiny Llama 3 pack whose chat_template.jinja is `source`; returns the template's path.
fs::path write_pack_with_template(const fs::path& dir, const char* source) {
  write_tiny_pack(dir);
  const fs::path file = dir / "chat_template.jinja";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a server can read it. An ofstream creates no folders, which is why the pack is written
  // first.
  std::ofstream(file) << source;
  return file;
}

// The part of the message that start-up and the load route share. Start-up puts "Error: " before
// it, the load route "failed to load model: ", and each caller adds its own ending.
std::string macro_refusal(const fs::path& file) {
  return "the chat template " + file.string() +
         " cannot be used: the server's template interpreter does not accept it (unsupported tag `macro`)";
}

http::Headers json_headers() {
  http::Headers h;
  h.set("content-type", "application/json");
  return h;
}

TEST(OwnChatTemplate, ATemplateThatDoesNotParseEndsStartUpNamingIt) {
  TempDir dir;
  const fs::path file = write_pack_with_template(dir.path(), kMacroTemplate);
  base::Output out = run_to_end({"--port", "0", "--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "m"});
  EXPECT_EQ(out.status.code, 1) << out.stderr_data;
  // The whole of stderr is compared, so one more line logged there before the exit fails the test.
  EXPECT_EQ(out.stderr_data, "Error: " + macro_refusal(file) + "\n");
}

TEST(OwnChatTemplate, ALoadOfAModelWhoseTemplateDoesNotParseFailsAndTheOldModelServes) {
  // Declared before the server and so destroyed after it. The pack has to stay on disk during the
  // test, since the memory_constrained case builds the old model again.
  TempDir served;
  write_tiny_pack(served.path());
  ServerProcess server({"--mlx-model-artifacts-dir", served.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  TempDir broken;
  const fs::path file = write_pack_with_template(broken.path(), kMacroTemplate);
  // A memory-constrained replace stopped the old model first and builds it again.
  const struct {
    const char* policy;
    // What the error message ends with once the old model is back. It is empty for
    // availability_first, where nothing had to be restored.
    const char* after;
  } cases[] = {{"availability_first", ""}, {"memory_constrained", "; previous model tiny was restored"}};
  // Both loads go to the same server, so the second case also needs the first failure to have left
  // `tiny` as the current model.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // The reply carries the outcome of the load, and in the second case of the restore too, hence
    // the long timeout. The path is pasted into the JSON as it is, so it must hold no quote or
    // backslash.
    auto reply = server.request(
        "POST", "/v1/model/load", json_headers(),
        R"({"model_id":"broken","model_path":")" + broken.path().string() + R"(","load_policy":")" + c.policy + "\"}",
        std::chrono::seconds(120));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 422) << reply->body;
    auto doc = base::json::parse(reply->body);
    ASSERT_TRUE(doc.ok()) << reply->body;
    EXPECT_EQ(doc->find("error")->find("code")->as_string(), "load_failed");
    EXPECT_EQ(doc->find("error")->find("message")->as_string(),
              "failed to load model: " + macro_refusal(file) + c.after);
  }
  auto models = server.request("GET", "/v1/models");
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_NE(models->body.find("\"id\":\"tiny\""), std::string::npos) << models->body;
  EXPECT_EQ(models->body.find("broken"), std::string::npos) << models->body;
  // Being listed does not prove that the model still runs, so two tokens are generated. The prompt
  // is given as token ids and needs no chat template.
  auto generated =
      server.request("POST", "/v1/generate", json_headers(), R"({"input_tokens":[11,12],"max_output_tokens":2})");
  ASSERT_TRUE(generated.ok()) << generated.error();
  EXPECT_EQ(generated->status, 200) << generated->body;
}

// Serves a template that parses, so start-up succeeds and a refusal can come only from rendering a
// conversation. SetUp runs before each test, so each has its own pack and its own server with HTTP
// and gRPC ports.
class OwnChatTemplateServing : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = write_pack_with_template(dir_.path() / "pack", kSystemFirstTemplate);
    const uint16_t grpc_port = free_loopback_port();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use server_
    // without checking that it holds a value.
    ASSERT_NE(grpc_port, 0);
    grpc_address_ = "127.0.0.1:" + std::to_string(grpc_port);
    server_.emplace(std::vector<std::string>{"--mlx-model-artifacts-dir", (dir_.path() / "pack").string(), "--model-id",
                                             "m", "--grpc-bind-address", grpc_address_});
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
  }
  // The words after the colon are the argument of raise_exception in kSystemFirstTemplate, and the
  // two must stay equal.
  std::string refusal() const {
    return "the chat template " + file_.string() + " failed to render the conversation: a system turn comes first";
  }

  // Members are destroyed in reverse order, so server_ ends before the folder it serves from goes.
  TempDir dir_;
  fs::path file_;
  std::string grpc_address_;
  std::optional<ServerProcess> server_;
};

// Each chat route, first with a conversation the template refuses, then with one it renders.
TEST_F(OwnChatTemplateServing, AConversationTheTemplateRefusesIs400NamingItOnEveryChatRoute) {
  struct Case {
    const char* path;
    const char* refused;
    const char* served;
  };
  // Each pair differs in the system turn, which /v1/responses takes as "instructions" and
  // /v1/messages as "system". /apply-template must stay at index 4, because the prompt check after
  // the loop reads cases[4].
  const Case cases[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})",
       R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],"max_tokens":2})"},
      {"/v1/responses", R"({"input":"hi","max_output_tokens":2})",
       R"({"instructions":"s","input":"hi","max_output_tokens":2})"},
      {"/v1/messages", R"({"model":"m","max_tokens":2,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","max_tokens":2,"system":"s","messages":[{"role":"user","content":"hi"}]})"},
      {"/api/chat", R"({"model":"m","stream":false,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","stream":false,"options":{"num_predict":2},)"
       R"("messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]})"},
      {"/apply-template", R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = server_->request("POST", c.path, json_headers(), c.refused, std::chrono::seconds(60));
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 400) << refused->body;
    // The message is searched as a JSON string with its quotes, so it must be a complete value in
    // the body, whatever error object the route wraps it in.
    EXPECT_NE(refused->body.find(base::json::write(base::json::Value(refusal()))), std::string::npos) << refused->body;
    auto served = server_->request("POST", c.path, json_headers(), c.served, std::chrono::seconds(60));
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->status, 200) << served->body;
  }
  // The prompt is the checkpoint's own format, not Llama 3's.
  auto applied = server_->request("POST", "/apply-template", json_headers(), cases[4].served);
  ASSERT_TRUE(applied.ok()) << applied.error();
  // In "system\ns" the last letter is the content "s" after a newline. The open assistant turn at
  // the end shows that add_generation_prompt is on although the request does not set it.
  EXPECT_EQ(base::json::parse(applied->body)->find("prompt")->as_string(),
            "<|im_start|>system\ns<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
}

// The gRPC chat renders with the checkpoint's template too, and is refused the same way.
TEST_F(OwnChatTemplateServing, AConversationTheTemplateRefusesIsInvalidArgumentOverGrpc) {
  for (const char* module : {"grpc", "grpc_tools.protoc"}) ZO_REQUIRE_PYTHON_CLIENT(module);
  // The stubs go into the folder that run_python_client is given below, where the script imports
  // them.
  auto stubs = write_grpc_python_stubs(dir_.path());
  ASSERT_TRUE(stubs.ok()) << stubs.error();
  constexpr std::string_view kScript = R"PY(
import json
import os
import sys

import grpc

import zo_engine_pb2 as pb
import zo_engine_pb2_grpc as pb_grpc

os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
channel = grpc.insecure_channel(sys.argv[1], options=[("grpc.enable_http_proxy", 0)])
rpc = pb_grpc.ZoEngineStub(channel)
out = {}
try:
    rpc.ChatCompletion(pb.ChatCompletionRequest(model="m", messages=[pb.ChatMessage(role="user", content="hi")],
                                                max_tokens=2), timeout=60)
    out["refused"] = None
except grpc.RpcError as e:
    out["refused"] = [e.code().name, e.details()]
served = rpc.ChatCompletion(pb.ChatCompletionRequest(
    model="m", messages=[pb.ChatMessage(role="system", content="s"), pb.ChatMessage(role="user", content="hi")],
    max_tokens=2), timeout=60)
out["served_tokens"] = served.usage.prompt_tokens
print(json.dumps(out))
)PY";
  auto result = run_python_client(dir_.path(), kScript, {grpc_address_});
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value* refused = result->find("refused");
  // The script leaves "refused" null when the first call is answered, so a missing refusal stops
  // here. The second call is outside its try block, so an error there ends the script before it
  // prints any result.
  ASSERT_TRUE(refused && refused->is_array()) << base::json::write(*result);
  EXPECT_EQ(refused->items().at(0).as_string(), "INVALID_ARGUMENT");
  EXPECT_EQ(refused->items().at(1).as_string(), refusal());
  EXPECT_GT(result->find("served_tokens")->as_u64().value_or(0), 0u) << base::json::write(*result);
}

}  // namespace
}  // namespace zo::server::e2e
