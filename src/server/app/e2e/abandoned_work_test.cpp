// The running program under clients that leave work behind: stepwise requests nobody steps are
// bounded (and refused beyond the bound with a 429 that names it) and expire after their idle
// time, so other clients keep their permits; a long embedding batch lets a chat sent beside it
// through before it ends.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

using namespace std::chrono_literals;

http::Headers json_headers() {
  http::Headers h;
  h.set("content-type", "application/json");
  return h;
}

std::string error_field(const std::string& body, const char* field) {
  auto json = base::json::parse(body);
  if (!json.ok() || !json->find("error") || !json->find("error")->find(field)) return {};
  const base::json::Value* v = json->find("error")->find(field);
  return v->is_string() ? v->as_string() : std::string();
}

// A prompt of `n` token ids the tiny pack's vocabulary has.
std::string prompt_ids(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(11 + i % 500);
  return out + "]";
}

TEST(AbandonedWork, UnsteppedStepwiseRequestsAreBoundedAndExpireWithoutStarvingOtherClients) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny",
                        "--max-concurrent-requests", "8", "--stepwise-idle-timeout-secs", "2"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::string submit = R"({"input_tokens":)" + prompt_ids(200) + R"(,"max_output_tokens":16})";
  // Submissions nobody steps: half the eight permits at most.
  std::vector<std::uint64_t> ids;
  std::string refusal;
  for (int i = 0; i < 40 && refusal.empty(); ++i) {
    auto reply = server.request("POST", "/v1/requests", json_headers(), submit);
    ASSERT_TRUE(reply.ok()) << reply.error();
    if (reply->status == 201) {
      ids.push_back(base::json::parse(reply->body)->find("request_id")->as_u64().value_or(0));
      continue;
    }
    EXPECT_EQ(reply->status, 429) << reply->body;
    EXPECT_EQ(error_field(reply->body, "code"), "stepwise_limit") << reply->body;
    refusal = error_field(reply->body, "message");
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_NE(refusal.find("maximum of 4 stepwise requests (--max-stepwise-requests"), std::string::npos) << refusal;
  // Another client's generation is admitted and answered meanwhile.
  auto chat = server.request("POST", "/v1/generate", json_headers(),
                             R"({"input_tokens":[11,12,13],"max_output_tokens":8})", 120s);
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(chat->status, 200) << chat->body;
  // Left alone, they expire: their permits come back and a new submission is taken.
  bool accepted = false;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!accepted && std::chrono::steady_clock::now() < give_up) {
    auto reply = server.request("POST", "/v1/requests", json_headers(), submit);
    ASSERT_TRUE(reply.ok()) << reply.error();
    accepted = reply->status == 201;
    if (!accepted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(accepted);
  auto first = server.request("GET", "/v1/requests/" + std::to_string(ids.front()));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(base::json::parse(first->body)->find("state")->as_string(), "cancelled") << first->body;
}

TEST(AbandonedWork, AChatSentBesideALongEmbeddingBatchIsAnsweredBeforeTheBatch) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"},
                       {{"ZO_ENGINE_EMBED_TIMEOUT_MS", "120000"}});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  // 64 inputs of 7,600 ids: within every embedding limit.
  std::string lists = "[";
  for (int i = 0; i < 64; ++i) lists += (i ? "," : "") + prompt_ids(7600);
  lists += "]";
  const std::string body = R"({"model":"tiny","input":)" + lists + "}";
  std::promise<void> embedding_done;
  std::future<void> embedding_over = embedding_done.get_future();
  std::thread embedding([&] {
    auto reply = server.request("POST", "/v1/embeddings", json_headers(), body, 300s);
    EXPECT_TRUE(reply.ok()) << reply.error();
    if (reply.ok()) {
      EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 300);
      auto json = base::json::parse(reply->body);
      EXPECT_TRUE(json.ok() && json->find("data") && json->find("data")->items().size() == 64);
    }
    embedding_done.set_value();
  });
  // The chat goes once the server has read the batch's whole body and had a moment to hand it
  // to the worker.
  ASSERT_TRUE(wait_until_accepted_and_read(server.child().pid(), server.port(), {}, 1, 60000ms));
  std::this_thread::sleep_for(1s);
  auto chat = server.request("POST", "/v1/generate", json_headers(),
                             R"({"input_tokens":[11,12,13],"max_output_tokens":8})", 300s);
  const bool batch_still_running = embedding_over.wait_for(0s) != std::future_status::ready;
  embedding.join();
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(chat->status, 200) << chat->body;
  EXPECT_TRUE(batch_still_running);
}

}  // namespace
}  // namespace zo::server::e2e
