// POST /v1/embedding_records of the running program over plain HTTP (the route has no official
// client library): rows equal what /v1/embeddings answers for the same tokens, chunk positions
// and metadata come back as sent, every refusal has its status, code and text, and a request
// that gave up at the time limit still gives its admission slot back.
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

using base::json::Value;

http::Headers records_json_headers() {
  http::Headers h;
  h.set("content-type", "application/json");
  return h;
}

Value post_json(ServerProcess& server, const std::string& path, const std::string& body, int want_status = 200) {
  auto reply = server.request("POST", path, records_json_headers(), body, std::chrono::seconds(60));
  if (!reply.ok()) throw std::runtime_error(path + ": " + reply.error());
  EXPECT_EQ(reply->status, want_status) << path << " " << body.substr(0, 200) << " -> " << reply->body.substr(0, 400);
  auto json = base::json::parse(reply->body);
  if (!json.ok()) throw std::runtime_error(path + " answered no JSON: " + reply->body.substr(0, 200));
  return std::move(json).value();
}

std::vector<double> row_of(const Value& item) {
  std::vector<double> out;
  for (const Value& x : item.find("embedding")->items()) out.push_back(x.as_f64().value_or(NAN));
  return out;
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

std::string id_list(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

class EmbeddingRecordsRoute : public ::testing::Test {
 protected:
  static constexpr const char* kModel = "qwen3-embed";
  void SetUp() override { write_tiny_pack(dir_.path() / "pack", zo::tools::TestPackFamily::Qwen3); }
  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env) {
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--mlx-model-artifacts-dir", (dir_.path() / "pack").string(), "--model-id", kModel,
                                 "--max-concurrent-requests", "1"},
        std::move(env));
    return server;
  }
  TempDir dir_;
};

TEST_F(EmbeddingRecordsRoute, RowsMatchTheEmbeddingsRouteAndChunksCarryTheirRecords) {
  auto server = start({{"ZO_ENGINE_EMBED_MAX_TOKENS", "64"}});
  ASSERT_TRUE(server->started()) << server->stderr_text();

  // One short text with every default (null and {} read as absent): last pooling, normalised,
  // one window, closed by the end-of-sequence id.
  const std::string sea = "The sea is calm tonight.";
  Value one = post_json(*server, "/v1/embedding_records",
                        R"({"records":[{"id":"sea","text":")" + sea +
                            R"("}],"pooling":null,"normalize":null,"chunking":{},"render_template":null})");
  ASSERT_EQ(one.find("data")->size(), 1u);
  const Value& item = one.find("data")->items()[0];
  const std::vector<std::uint32_t> sea_ids = [&] {
    Value t = post_json(*server, "/v1/tokenize", R"({"content":")" + sea + R"("})");
    std::vector<std::uint32_t> ids;
    for (const Value& v : t.find("tokens")->items()) ids.push_back(static_cast<std::uint32_t>(*v.as_u64()));
    return ids;
  }();
  const std::size_t n = sea_ids.size();
  std::string head;
  for (const auto& [key, value] : item.members()) {
    if (key != "embedding") head += key + "=" + base::json::write(value) + " ";
  }
  EXPECT_EQ(head,
            "object=\"embedding_record\" id=\"sea\" index=0 record_index=0 chunk_index=0 token_start=0 token_end=" +
                std::to_string(n) + " token_count=" + std::to_string(n + 1) + " ");
  EXPECT_EQ(base::json::write(*one.find("model")), "\"qwen3-embed\"");
  EXPECT_EQ(base::json::write(*one.find("usage")), R"({"prompt_tokens":)" + std::to_string(n + 1) +
                                                       R"(,"total_tokens":)" + std::to_string(n + 1) +
                                                       R"(,"records":1,"chunks":1})");
  EXPECT_EQ(base::json::write(*one.find("object")), "\"list\"");
  Value plain = post_json(*server, "/v1/embeddings", R"({"model":"qwen3-embed","input":")" + sea + R"("})");
  const std::vector<double> sea_row = row_of(item);
  EXPECT_LT(max_difference(sea_row, row_of(plain.find("data")->items()[0])), 1e-5);
  double norm = 0;
  for (double x : sea_row) norm += x * x;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);

  // Overlapping windows without end-of-sequence ids, mean pooling, raw rows, metadata echoed in
  // sorted compact form; a record with null metadata has no "metadata" key.
  const std::string body = R"({"model":"qwen3-embed","records":[)"
                           R"({"id":"long","text":")" +
                           sea + " " + sea +
                           R"(","metadata":{"z":[1, 2],"a":"b"}},)"
                           R"({"id":"fields","fields":{"title":"Calm","n":3},"metadata":null}],)"
                           R"J("render_template":"{title} ({n})","chunking":{"max_tokens":8,"overlap_tokens":3},)J"
                           R"("pooling":"mean","normalize":false,"add_eos":false})";
  Value many = post_json(*server, "/v1/embedding_records", body);
  const Value& data = *many.find("data");
  ASSERT_GE(data.size(), 4u);
  std::vector<std::vector<std::uint32_t>> long_ids(1);
  {
    Value t = post_json(*server, "/v1/tokenize", R"({"content":")" + sea + " " + sea + R"("})");
    for (const Value& v : t.find("tokens")->items()) long_ids[0].push_back(static_cast<std::uint32_t>(*v.as_u64()));
    Value f = post_json(*server, "/v1/tokenize", R"J({"content":"Calm (3)"})J");
    long_ids.emplace_back();
    for (const Value& v : f.find("tokens")->items()) long_ids[1].push_back(static_cast<std::uint32_t>(*v.as_u64()));
  }
  std::string lists = "[";
  std::size_t total = 0;
  std::size_t expected_start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const Value& c = data.items()[i];
    EXPECT_EQ(*c.find("index")->as_u64(), i);
    const std::size_t record = *c.find("record_index")->as_u64();
    const std::size_t start = *c.find("token_start")->as_u64();
    const std::size_t end = *c.find("token_end")->as_u64();
    EXPECT_EQ(*c.find("token_count")->as_u64(), end - start);
    total += end - start;
    if (record == 0) {
      EXPECT_EQ(c.find("id")->as_string(), "long");
      EXPECT_EQ(start, expected_start);
      EXPECT_EQ(end, std::min(start + 8, long_ids[0].size()));
      expected_start = end - 3;
      ASSERT_NE(c.find("metadata"), nullptr);
      EXPECT_EQ(base::json::write(*c.find("metadata")), R"({"a":"b","z":[1,2]})");
    } else {
      EXPECT_EQ(c.find("id")->as_string(), "fields");
      EXPECT_EQ(i, data.size() - 1);
      EXPECT_EQ(end, long_ids[1].size());
      EXPECT_EQ(c.find("metadata"), nullptr);
    }
    const std::vector<std::uint32_t> window(long_ids[record].begin() + start, long_ids[record].begin() + end);
    lists += (i ? "," : "") + id_list(window);
  }
  EXPECT_EQ(*data.items()[data.size() - 2].find("token_end")->as_u64(), long_ids[0].size());
  EXPECT_EQ(base::json::write(*many.find("usage")),
            R"({"prompt_tokens":)" + std::to_string(total) + R"(,"total_tokens":)" + std::to_string(total) +
                R"(,"records":2,"chunks":)" + std::to_string(data.size()) + "}");
  // The same windows through the embeddings route give the same rows.
  Value same = post_json(*server, "/v1/embeddings",
                         R"({"model":"qwen3-embed","input":)" + lists + R"(],"pooling":"mean","normalize":false})");
  ASSERT_EQ(same.find("data")->size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_LT(max_difference(row_of(data.items()[i]), row_of(same.find("data")->items()[i])), 1e-5) << i;
  }
}

TEST_F(EmbeddingRecordsRoute, RefusalsCarryTheirStatusCodeAndText) {
  auto server = start({{"ZO_ENGINE_EMBED_MAX_TOKENS", "64"}});
  ASSERT_TRUE(server->started()) << server->stderr_text();
  std::string records_2049 = "[";
  for (int i = 0; i < 2049; ++i) records_2049 += std::string(i ? "," : "") + R"({"id":"r","text":"x"})";
  records_2049 += "]";
  std::string records_33 = "[";
  for (int i = 0; i < 33; ++i) records_33 += std::string(i ? "," : "") + R"({"id":"r","text":"x"})";
  records_33 += "]";
  const std::string ok_records = R"("records":[{"id":"a","text":"hello"}])";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    std::string code;     // empty: a plain-text rejection of the body extractor
    std::string message;  // the whole message, or for plain text the start of the body
  };
  const std::vector<Case> cases = {
      {"not json", "application/json", "{records", 400, "", "Failed to parse the request body as JSON: "},
      {"no records", "application/json", R"({"model":"qwen3-embed"})", 422, "",
       "Failed to deserialize the JSON body into the target type: missing field `records`"},
      {"record without id", "application/json", R"({"records":[{"text":"a"}]})", 422, "",
       "Failed to deserialize the JSON body into the target type: records[0]: missing field `id`"},
      {"add_eos null", "application/json", "{" + ok_records + R"(,"add_eos":null})", 422, "",
       "Failed to deserialize the JSON body into the target type: add_eos: invalid type: null"},
      {"fields null", "application/json", R"({"records":[{"id":"a","fields":null}]})", 422, "",
       "Failed to deserialize the JSON body into the target type: records[0].fields: invalid type: null"},
      {"wrong content type", "text/plain", "{" + ok_records + "}", 415, "",
       "Expected request with `Content-Type: application/json`"},
      {"unknown model", "application/json", R"({"model":"nope",)" + ok_records + "}", 400, "model_not_found", ""},
      {"pooling", "application/json", "{" + ok_records + R"(,"pooling":"LAST"})", 400, "invalid_request",
       R"(unknown pooling strategy "LAST"; expected "last", "mean", or "cls")"},
      {"no records in the list", "application/json", R"({"records":[]})", 400, "invalid_request",
       "records must not be empty"},
      {"2049 records", "application/json", R"({"records":)" + records_2049 + "}", 400, "invalid_request",
       "records must contain at most 2048 items"},
      {"max_tokens 0", "application/json", "{" + ok_records + R"(,"chunking":{"max_tokens":0}})", 400,
       "invalid_request", "chunking.max_tokens must be greater than 0"},
      {"overlap not below max", "application/json",
       "{" + ok_records + R"(,"chunking":{"max_tokens":8,"overlap_tokens":8}})", 400, "invalid_request",
       "chunking.overlap_tokens must be less than chunking.max_tokens"},
      {"blank id", "application/json", R"({"records":[{"id":"a","text":"x"},{"id":"  ","text":"x"}]})", 400,
       "invalid_request", "records[1].id must not be empty"},
      {"blank text", "application/json", R"({"records":[{"id":"a","text":" ","fields":{"a":1}}]})", 400,
       "invalid_request", "records[0].text must not be empty"},
      {"nothing to embed", "application/json", R"({"records":[{"id":"a"}],"render_template":"{a}"})", 400,
       "invalid_request", "records[0] must include text or fields"},
      {"template field missing", "application/json",
       R"({"records":[{"id":"a","fields":{"title":"Hello"}}],"render_template":"{ title }"})", 400, "invalid_request",
       R"(records[0] render_template references missing field " title ")"},
      {"over the token limit", "application/json", R"({"records":)" + records_33 + "}", 400, "invalid_request",
       "total chunk token count (66) exceeds maximum (64); set ZO_ENGINE_EMBED_MAX_TOKENS to override"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    h.set("content-type", c.content_type);
    auto reply = server->request("POST", "/v1/embedding_records", h, c.body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.code.empty()) {
      EXPECT_EQ(reply->body.substr(0, c.message.size()), c.message) << reply->body;
      EXPECT_EQ(reply->headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
      continue;
    }
    auto json = base::json::parse(reply->body);
    ASSERT_TRUE(json.ok()) << reply->body;
    const Value* error = json->find("error");
    ASSERT_NE(error, nullptr) << reply->body;
    EXPECT_EQ(error->find("code")->as_string(), c.code);
    EXPECT_EQ(error->find("type")->as_string(), "invalid_request_error");
    if (!c.message.empty()) {
      EXPECT_EQ(error->find("message")->as_string(), c.message);
    }
  }
  // Nothing refused above kept an admission slot: a good request of this one-slot server passes.
  Value after = post_json(*server, "/v1/embedding_records", "{" + ok_records + "}");
  EXPECT_EQ(after.find("data")->size(), 1u);
}

TEST_F(EmbeddingRecordsRoute, ARequestPastTheTimeLimitStillReturnsItsSlot) {
  auto server = start({{"ZO_ENGINE_EMBED_TIMEOUT_MS", "1"}, {"ZO_ENGINE_EMBED_MAX_TOKENS", "200000"}});
  ASSERT_TRUE(server->started()) << server->stderr_text();
  std::string records = "[";
  for (int i = 0; i < 2048; ++i) {
    records += std::string(i ? "," : "") + R"({"id":"r)" + std::to_string(i) +
               R"(","text":"The sea is calm tonight, the tide is full, the moon lies fair upon the straits."})";
  }
  records += "]";
  Value late = post_json(*server, "/v1/embedding_records", R"({"records":)" + records + "}", 503);
  ASSERT_NE(late.find("error"), nullptr);
  EXPECT_EQ(late.find("error")->find("code")->as_string(), "service_unavailable");
  EXPECT_EQ(late.find("error")->find("message")->as_string(), "embedding records timed out after 1ms");
  // The job still runs and then frees the only slot; the model keeps serving.
  int status = 429;
  for (int i = 0; i < 400 && status == 429; ++i) {
    auto reply = server->request("POST", "/v1/generate", records_json_headers(),
                                 R"({"input_tokens":[11,12,13],"max_output_tokens":2})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    status = reply->status;
    if (status == 429) ::usleep(25000);
  }
  EXPECT_EQ(status, 200);
}

// A model whose layers the embedding path does not serve is refused up front as not supported
// yet (501), naming the reason, on the embeddings route as on the records route, never with a
// failure of the engine.
TEST(EmbeddingRefusals, LayersTheEmbeddingPathDoesNotServeAnswer501) {
  struct Case {
    const char* name;
    zo::tools::TestPackFamily family;
    std::uint32_t kv_shared_layers;
    const char* message;
  };
  const Case cases[] = {
      {"linear attention", zo::tools::TestPackFamily::Qwen35, 0,
       "embedding with linear-attention layers is not supported yet"},
      {"latent attention", zo::tools::TestPackFamily::Glm4MoeLite, 0,
       "embedding with latent-attention layers is not supported yet"},
      {"kv-shared layers", zo::tools::TestPackFamily::Gemma4, 1,
       "embedding with KV-shared layers is not supported yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    zo::tools::TestPackOptions o;
    o.family = c.family;
    o.layers = c.kv_shared_layers > 0 ? 3 : 2;
    o.kv_shared_layers = c.kv_shared_layers;
    if (c.family == zo::tools::TestPackFamily::Glm4MoeLite) o.experts = 4;
    ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "pack", o).ok());
    ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "m"});
    ASSERT_TRUE(server.started()) << server.stderr_text();
    for (const auto& [target, body] : {std::pair<std::string, std::string>{"/v1/embeddings", R"({"input":"hello"})"},
                                       {"/v1/embedding_records", R"({"records":[{"id":"a","text":"hello"}]})"}}) {
      auto reply = server.request("POST", target, records_json_headers(), body, std::chrono::seconds(60));
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(reply->status, 501) << target << " " << reply->body;
      auto json = base::json::parse(reply->body);
      ASSERT_TRUE(json.ok()) << reply->body;
      const Value* error = json->find("error");
      ASSERT_NE(error, nullptr) << reply->body;
      EXPECT_EQ(error->find("message")->as_string(), c.message) << target;
    }
  }
}

}  // namespace
}  // namespace zo::server::e2e
