// The llama-server-style utility routes of the running program on a generated model pack:
// /props and /slots describe the default model; /tokenize, /detokenize and /apply-template
// (also under /v1/) agree with each other and with the model's tokenizer and chat template;
// body rejections stay the framework's plain text, handler failures the JSON error envelope.

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

class LlamaServerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tiny_pack(dir_.path() / "pack", zo::tools::TestPackFamily::Qwen3);
    server_.emplace(std::vector<std::string>{"--mlx-model-artifacts-dir", (dir_.path() / "pack").string(), "--model-id",
                                             "qwen3-tiny"});
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
  }

  base::json::Value post_json(std::string_view path, std::string_view body, int want_status = 200) {
    http::Headers h;
    h.set("content-type", "application/json");
    auto res = server_->request("POST", std::string(path), h, std::string(body));
    EXPECT_TRUE(res.ok()) << res.error();
    if (!res.ok()) return {};
    EXPECT_EQ(res->status, want_status) << path << " " << res->body;
    auto doc = base::json::parse(res->body);
    EXPECT_TRUE(doc.ok()) << res->body;
    return doc.ok() ? std::move(doc).value() : base::json::Value();
  }

  base::TempDir dir_;
  std::optional<ServerProcess> server_;
};

TEST_F(LlamaServerRoutesTest, PropsAndSlotsDescribeTheDefaultModel) {
  auto props = server_->request("GET", "/props");
  ASSERT_TRUE(props.ok()) << props.error();
  ASSERT_EQ(props->status, 200) << props->body;
  auto doc = base::json::parse(props->body).value();
  const base::json::Value& settings = *doc.find("default_generation_settings");
  EXPECT_EQ(*settings.find("n_ctx")->as_u64(), 16384u) << props->body;
  EXPECT_EQ(settings.find("model")->as_string(), "qwen3-tiny");
  EXPECT_EQ(*doc.find("total_slots")->as_u64(), 1u);
  EXPECT_TRUE(doc.find("chat_template")->is_string());
  EXPECT_EQ(doc.find("build_info")->find("compiler")->as_string(), "C++/MLX");

  auto slots = server_->request("GET", "/slots");
  ASSERT_TRUE(slots.ok()) << slots.error();
  auto list = base::json::parse(slots->body).value();
  ASSERT_EQ(list.items().size(), 1u) << slots->body;
  EXPECT_EQ(list.items()[0].find("state_str")->as_string(), "idle");
  EXPECT_EQ(*list.items()[0].find("n_ctx")->as_u64(), 16384u);
}

TEST_F(LlamaServerRoutesTest, TokenizeDetokenizeAndApplyTemplateAgree) {
  const std::string text = "Hello world, hello tokens";
  auto ids = post_json("/tokenize", R"({"content":")" + text + R"("})");
  ASSERT_TRUE(ids.find("tokens") && ids.find("tokens")->is_array());
  ASSERT_FALSE(ids.find("tokens")->items().empty());
  EXPECT_EQ(base::json::write(post_json("/v1/tokenize", R"({"content":")" + text + R"(","parse_special":true})")),
            base::json::write(ids));
  auto pieces = post_json("/tokenize", R"({"content":")" + text + R"(","with_pieces":true})");
  ASSERT_EQ(pieces.find("tokens")->items().size(), ids.find("tokens")->items().size());
  EXPECT_EQ(base::json::write(*pieces.find("tokens")->items()[0].find("id")),
            base::json::write(ids.find("tokens")->items()[0]));
  EXPECT_TRUE(pieces.find("tokens")->items()[0].find("piece")->is_string());

  auto back = post_json("/detokenize", R"({"tokens":)" + base::json::write(*ids.find("tokens")) + "}");
  EXPECT_EQ(back.find("content")->as_string(), text);
  EXPECT_EQ(post_json("/v1/detokenize", R"({"tokens":[]})").find("content")->as_string(), "");

  auto prompt = post_json("/apply-template", R"({"messages":[{"role":"user","content":"Hi there"}]})");
  const std::string rendered = prompt.find("prompt")->as_string();
  EXPECT_NE(rendered.find("<|im_start|>user\nHi there<|im_end|>"), std::string::npos) << rendered;
  EXPECT_EQ(post_json("/v1/apply-template", R"({"messages":[{"role":"user","content":"Hi there"}]})")
                .find("prompt")
                ->as_string(),
            rendered);
}

TEST_F(LlamaServerRoutesTest, Refusals) {
  struct Case {
    std::string_view path;
    std::string_view body;
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {"/tokenize", R"({"content":"x","model":"nope"})", 400,
       "requested model_id nope is not loaded; loaded models: qwen3-tiny"},
      {"/apply-template", R"({"messages":[],"skip_special_tokens":false,"model":"nope"})", 400,
       "CUDA runtime extensions moved to DA Ruvidir and are not accepted by DE Durevo"},
      {"/apply-template", R"({"messages":[]})", 400, "chat.completions requires at least one message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto doc = post_json(c.path, c.body, c.status);
    EXPECT_EQ(doc.find("error")->find("message")->as_string(), c.message);
  }
  http::Headers json;
  json.set("content-type", "application/json");
  auto bad_id = server_->request("POST", "/detokenize", json, R"({"tokens":[-1]})");
  ASSERT_TRUE(bad_id.ok());
  EXPECT_EQ(bad_id->status, 422);
  EXPECT_EQ(bad_id->headers.get("content-type"), "text/plain; charset=utf-8");
  auto no_type = server_->request("POST", "/tokenize", {}, R"({"content":"x"})");
  ASSERT_TRUE(no_type.ok());
  EXPECT_EQ(no_type->status, 415);
  EXPECT_EQ(no_type->body, "Expected request with `Content-Type: application/json`");
}

}  // namespace
}  // namespace zo::server::e2e
