// Model load and replacement in the running program with real model packs: the memory a
// replaced model held is given back, and a load that fails its memory pre-flight or its build
// leaves the old model serving (rebuilt after a memory-constrained replace).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

namespace fs = std::filesystem;

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

class ModelLifecycleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tiny_pack(tiny_.path());
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--mlx-model-artifacts-dir", tiny_.path().string(), "--model-id", "tiny"});
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
  }
  http::Headers json() const {
    http::Headers h;
    h.set("content-type", "application/json");
    return h;
  }
  // The output tokens of one greedy generation, or the error body.
  std::string generate(const std::string& model = "") {
    std::string body = R"({"input_tokens":[11,12,13],"max_output_tokens":6,"sampling":{"ignore_eos":true}})";
    if (!model.empty()) body.insert(1, R"("model":")" + model + R"(",)");
    auto reply = server_->request("POST", "/v1/generate", json(), body);
    if (!reply.ok()) return reply.error();
    if (reply->status != 200) return reply->body;
    auto v = base::json::parse(reply->body);
    return base::json::write(*v->find("output_tokens"));
  }
  base::Result<http::ClientResponse> load(const std::string& id, const fs::path& dir, const std::string& extra = "") {
    return server_->request("POST", "/v1/model/load", json(),
                            R"({"model_id":")" + id + R"(","model_path":")" + dir.string() + "\"" + extra + "}",
                            std::chrono::seconds(120));
  }

  TempDir tiny_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ModelLifecycleE2E, ReplacedModelsGiveTheirMemoryBack) {
  const std::string tokens = generate();
  ASSERT_EQ(tokens.front(), '[') << tokens;
  // A plain bf16 pack of about 130 MB.
  TempDir big;
  zo::tools::TestPackOptions o;
  o.family = zo::tools::TestPackFamily::Qwen3;
  o.bits = 16;
  o.layers = 4;
  o.hidden = 1024;
  o.heads = 16;
  o.kv_heads = 8;
  o.head_dim = 64;
  o.intermediate = 4096;
  ASSERT_TRUE(zo::tools::write_test_pack(big.path(), o).ok());

  // One round trip: the big model replaces the small one, then the small one comes back.
  const pid_t pid = server_->child().pid();
  auto round_trip = [&](std::uint64_t& with_big) {
    auto to_big = load("big", big.path());
    ASSERT_TRUE(to_big.ok());
    ASSERT_EQ(to_big->status, 200) << to_big->body;
    EXPECT_EQ(generate("big").front(), '[');
    with_big = resident_kib(pid);
    auto back = load("tiny", tiny_.path());
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->status, 200) << back->body;
    EXPECT_EQ(generate("tiny"), tokens);
  };
  // The first round also makes what the process keeps once it has loaded at run time (the
  // load path's own allocations, thread caches); every later round must give back all the
  // replaced model held.
  const std::uint64_t start = resident_kib(pid);
  std::uint64_t big1 = 0, big2 = 0;
  round_trip(big1);
  const std::uint64_t after1 = resident_kib(pid);
  round_trip(big2);
  const std::uint64_t after2 = resident_kib(pid);
  std::printf(
      "[ lifecycle ] RSS (KiB): %llu at start, %llu with the 130 MB model, %llu after replacing it; %llu "
      "with it again, %llu after replacing it again\n",
      static_cast<unsigned long long>(start), static_cast<unsigned long long>(big1),
      static_cast<unsigned long long>(after1), static_cast<unsigned long long>(big2),
      static_cast<unsigned long long>(after2));
  EXPECT_GT(big1, start + 64 * 1024);
  EXPECT_GT(big2, after1 + 64 * 1024);
  EXPECT_LE(after2, after1 + after1 / 10);
  EXPECT_LT(after1, start + (big1 - start) / 4);  // most of it back after the first round too
}

TEST_F(ModelLifecycleE2E, FailedPreflightAndFailedBuildLeaveTheOldModelServing) {
  const std::string tokens = generate();
  ASSERT_EQ(tokens.front(), '[') << tokens;
  // Pre-flight: a sparse weight file no machine can hold.
  TempDir huge;
  write_tiny_pack(huge.path());
  { std::ofstream(huge.path() / "zz-huge.safetensors"); }
  fs::resize_file(huge.path() / "zz-huge.safetensors", std::uint64_t{1} << 40);
  auto refused = load("huge", huge.path());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 422) << refused->body;
  EXPECT_NE(refused->body.find("\"code\":\"insufficient_memory\""), std::string::npos) << refused->body;
  EXPECT_EQ(generate(), tokens);

  // Mid-build: weights cut short. A memory-constrained replace stops the old model first and
  // builds it again when the new one fails.
  TempDir broken;
  write_tiny_pack(broken.path());
  for (const auto& entry : fs::directory_iterator(broken.path())) {
    if (entry.path().extension() == ".safetensors") fs::resize_file(entry.path(), 64);
  }
  auto failed = load("broken", broken.path(), R"(,"load_policy":"memory_constrained")");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 422) << failed->body;
  EXPECT_NE(failed->body.find("\"code\":\"load_failed\""), std::string::npos) << failed->body;
  EXPECT_NE(failed->body.find("; previous model tiny was restored\""), std::string::npos) << failed->body;
  EXPECT_EQ(generate(), tokens);
  // The same with availability first: the old model was never stopped.
  auto failed_again = load("broken", broken.path());
  ASSERT_TRUE(failed_again.ok());
  EXPECT_EQ(failed_again->status, 422) << failed_again->body;
  EXPECT_EQ(failed_again->body.find("restored"), std::string::npos) << failed_again->body;
  EXPECT_EQ(generate(), tokens);
  // Only one model: the last one is never unloaded.
  auto last = server_->request("POST", "/v1/model/unload", json(), R"({"model_id":"tiny"})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->status, 409) << last->body;
}

}  // namespace
}  // namespace zo::server::e2e
