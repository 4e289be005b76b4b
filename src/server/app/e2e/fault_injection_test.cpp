// Faults injected under a running zo-engine-server: a model file truncated or replaced by
// garbage while a model built from it is serving, and loads from such a folder. Each fault must
// end in a clear error for the requests it affects only, while the server goes on serving the
// model it already holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

namespace fs = std::filesystem;

class FaultInjectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tiny_pack(pack_.path());
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--mlx-model-artifacts-dir", pack_.path().string(), "--model-id", "tiny"});
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
  }
  static http::Headers json() {
    http::Headers h;
    h.set("content-type", "application/json");
    return h;
  }
  // Status and output tokens (or the error body) of one greedy generation on the default model.
  std::pair<int, std::string> generate() {
    auto reply =
        server_->request("POST", "/v1/generate", json(),
                         R"({"input_tokens":[11,12,13],"max_output_tokens":4,"sampling":{"ignore_eos":true}})");
    if (!reply.ok()) return {0, reply.error()};
    auto doc = base::json::parse(reply->body);
    if (reply->status != 200 || !doc.ok() || doc->find("output_tokens") == nullptr) return {reply->status, reply->body};
    return {reply->status, base::json::write(*doc->find("output_tokens"))};
  }
  std::pair<int, std::string> load(const std::string& id, const fs::path& dir) {
    auto reply = server_->request("POST", "/v1/model/load", json(),
                                  R"({"model_id":")" + id + R"(","model_path":")" + dir.string() + R"("})");
    if (!reply.ok()) return {0, reply.error()};
    return {reply->status, reply->body};
  }

  TempDir pack_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(FaultInjectionE2E, DamagedWeightFilesFailOnlyTheLoadsThatReadThem) {
  auto [status, first] = generate();
  ASSERT_EQ(status, 200) << first;
  const fs::path weights = pack_.path() / "model.safetensors";
  ASSERT_TRUE(fs::exists(weights));
  const auto full_size = fs::file_size(weights);

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"truncated to half", [&] { fs::resize_file(weights, full_size / 2); }},
      {"truncated inside the header", [&] { fs::resize_file(weights, 12); }},
      {"replaced by garbage",
       [&] {
         fs::remove(weights);
         std::ofstream(weights, std::ios::binary) << std::string(4096, '\x7f');
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // The model built before the damage keeps its weights in memory and answers as before.
    auto [again_status, again] = generate();
    EXPECT_EQ(again_status, 200) << again;
    EXPECT_EQ(again, first);
    // A load that reads the damaged file is refused with an error that says what is wrong.
    auto [load_status, load_body] = load("copy" + std::to_string(n++), pack_.path());
    EXPECT_EQ(load_status, 422) << load_body;
    EXPECT_NE(load_body.find("failed to load model: "), std::string::npos) << load_body;
    EXPECT_NE(load_body.find("exceeds file length"), std::string::npos) << load_body;
    auto health = server_->request("GET", "/health");
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->status, 200);
  }
  // After all of it the server still serves the model it had, and nothing else was added.
  auto models = server_->request("GET", "/v1/models");
  ASSERT_TRUE(models.ok());
  EXPECT_EQ(models->body.find("copy"), std::string::npos) << models->body;
  EXPECT_EQ(generate().first, 200);
}

}  // namespace
}  // namespace zo::server::e2e
