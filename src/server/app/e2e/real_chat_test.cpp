// The real chat checkpoints served by the program: the prompt the server renders for each
// conversation of the committed reference table (transformers' apply_chat_template with the
// generation prompt) is the reference's, byte for byte, the chat route's prompt has the
// reference's token count, and a plain question gets a real answer.
// The checkpoint is served from a temporary folder of links to its hub-cache snapshot, so the
// manifest the first load writes stays out of the cache.

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/real_model_cache.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

using base::json::Value;

Value post(ServerProcess& server, const std::string& path, const Value& body) {
  http::Headers h;
  h.set("content-type", "application/json");
  auto res = server.request("POST", path, h, base::json::write(body));
  EXPECT_TRUE(res.ok()) << res.error();
  if (!res.ok()) return Value();
  EXPECT_EQ(res->status, 200) << path << " " << res->body;
  auto doc = base::json::parse(res->body);
  return doc.ok() ? std::move(doc).value() : Value();
}

void link_snapshot(const std::filesystem::path& snapshot, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(snapshot)) {
    std::filesystem::create_symlink(std::filesystem::canonical(entry.path()), dir / entry.path().filename());
  }
}

TEST(RealChat, TheServerRendersTheReferencePromptsAndAnswers) {
  auto text = base::read_file(std::string(ZO_SOURCE_DIR) + "/src/server/templates/testdata/real_chat_templates.json");
  ASSERT_TRUE(text.ok());
  const Value doc = base::json::parse(*text).value();
  for (const Value& model : doc.find("models")->items()) {
    const std::string repo = model.find("repo")->as_string();
    // The tests run the smallest checkpoints only (set-up downloads those).
    if (!base::real_models::is_listed(std::string(ZO_SOURCE_DIR) + "/scripts/real-models.txt", repo)) continue;
    ZO_REQUIRE_REAL_MODEL(snapshot, repo, model.find("commit")->as_string());
    TempDir dir;
    link_snapshot(snapshot, dir.path() / "model");
    ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "model").string(), "--model-id", repo});
    ASSERT_TRUE(server.started()) << server.stderr_text();

    for (const Value& c : model.find("cases")->items()) {
      if (!c.find("add_generation_prompt")->as_bool()) continue;
      Value body = Value::object();
      body.set("messages", *c.find("messages"));
      if (const Value* tools = c.find("tools")) body.set("tools", *tools);
      if (const Value* thinking = c.find("enable_thinking")) {
        Value kwargs = Value::object();
        kwargs.set("enable_thinking", *thinking);
        body.set("chat_template_kwargs", kwargs);
      }
      const Value reply = post(server, "/apply-template", body);
      const Value* prompt = reply.find("prompt");
      ASSERT_TRUE(prompt && prompt->is_string()) << base::json::write(reply);
      EXPECT_EQ(prompt->as_string(), c.find("expected")->as_string()) << repo << ": " << c.find("name")->as_string();

      // The chat route tokenises that prompt as the reference does, except that control tokens
      // typed inside message text stay text (more tokens than the reference counts).
      body.set("max_tokens", Value(1));
      const Value reply_tokens = post(server, "/v1/chat/completions", body);
      const Value* used = reply_tokens.find_path({"usage", "prompt_tokens"});
      ASSERT_TRUE(used && used->is_u64()) << base::json::write(reply_tokens);
      const uint64_t want = *c.find("prompt_tokens")->as_u64();
      if (c.find("name")->as_string() == "control-token text in content") {
        EXPECT_GT(*used->as_u64(), want) << repo;
      } else {
        EXPECT_EQ(*used->as_u64(), want) << repo << ": " << c.find("name")->as_string();
      }
    }

    auto ask = base::json::parse(R"({"messages": [{"role": "user", "content": "What is the capital of France?"}],
                                     "max_tokens": 24, "temperature": 0})");
    const Value answer = post(server, "/v1/chat/completions", *ask);
    const Value* content = answer.find_path({"choices"});
    ASSERT_TRUE(content && content->is_array() && !content->items().empty()) << base::json::write(answer);
    const Value* message = content->items()[0].find_path({"message", "content"});
    ASSERT_TRUE(message && message->is_string()) << base::json::write(answer);
    EXPECT_NE(message->as_string().find("Paris"), std::string::npos) << repo << ": " << message->as_string();
  }
}

}  // namespace
}  // namespace zo::server::e2e
