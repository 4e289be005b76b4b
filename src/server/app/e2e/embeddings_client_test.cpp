// POST /v1/embeddings of the running program, checked with the official OpenAI JavaScript client
// (npm package "openai") on Node.js: every input form, the refusals as the client reads them,
// and the admission permit of a request whose client went away. Skipped when Node.js or the
// client is missing.

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "server/app/e2e/node_client.h"
#include "server/app/e2e/server_process.h"
#include "test_pack/reference_encoder.h"

namespace zo::server::e2e {
namespace {

std::filesystem::path embeddings_client_module() {
  return npm_client_dir("ZO_OPENAI_CLIENT_DIR", "openai-client") / "node_modules/openai";
}

// Prints one JSON object with a summary of every call.
constexpr std::string_view kEmbeddingsScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const model = process.argv[4];
const norm = (v) => Math.sqrt(v.reduce((s, x) => s + x * x, 0));
const summary = (r) => ({
  object: r.object, model: r.model, usage: r.usage, count: r.data.length,
  indices: r.data.map((d) => d.index), dims: r.data.map((d) => d.embedding.length),
  unit: r.data.every((d) => Math.abs(norm(d.embedding) - 1) < 1e-4),
});
const failure = async (call) => {
  try {
    await call();
    return null;
  } catch (e) {
    return { status: e.status, code: e.code, type: e.type, message: e.message };
  }
};
const f = (extra) => ({ model, encoding_format: 'float', ...extra });
(async () => {
  const single = await client.embeddings.create(f({ input: 'The sea is calm tonight.' }));
  const texts = await client.embeddings.create(f({ input: ['first text', 'a second text', 'x'] }));
  const tokens = await client.embeddings.create(f({ input: [5, 6, 7, 8] }));
  const lists = await client.embeddings.create(f({ input: [[5, 6, 7, 8], [9, 10], [11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22]] }));
  const raw = await client.embeddings.create(f({ input: [5, 6, 7, 8], normalize: false, pooling: 'mean' }));
  const out = {
    single: summary(single), texts: summary(texts), tokens: summary(tokens), lists: summary(lists),
    raw_unit: summary(raw).unit,
    // The same token ids alone (through the micro-batcher) and first in a bulk list.
    same_vector: Math.max(...tokens.data[0].embedding.map((x, i) => Math.abs(x - lists.data[0].embedding[i]))),
    refusals: {
      base64_default: await failure(() => client.embeddings.create({ model, input: 'hi' })),
      dimensions: await failure(() => client.embeddings.create(f({ input: 'hi', dimensions: 8 }))),
      empty_text: await failure(() => client.embeddings.create(f({ input: '' }))),
      empty_in_list: await failure(() => client.embeddings.create(f({ input: ['a', ''] }))),
      empty_list: await failure(() => client.embeddings.create(f({ input: [] }))),
      empty_token_list: await failure(() => client.embeddings.create(f({ input: [[]] }))),
      outside_vocab: await failure(() => client.embeddings.create(f({ input: [[5, 6], [1000000]] }))),
      too_many: await failure(() => client.embeddings.create(f({ input: Array(2049).fill([1]) }))),
      too_long: await failure(() => client.embeddings.create(f({ input: Array(33).fill(3) }))),
      pooling: await failure(() => client.embeddings.create(f({ input: 'hi', pooling: 'LAST' }))),
      wrong_model: await failure(() => client.embeddings.create(f({ model: 'nope', input: 'hi' }))),
    },
  };
  // A client that gives up at once: its admission permit is released once the engine has
  // computed the embedding, so the next request of this one-request server is admitted.
  const controller = new AbortController();
  const dropped = client.embeddings.create(f({ input: Array(64).fill([7, 8, 9, 10, 11, 12, 13, 14]) }),
                                           { signal: controller.signal });
  setTimeout(() => controller.abort(), 1);
  out.dropped = await failure(() => dropped);
  let after = null;
  for (let i = 0; i < 200 && !after; ++i) {
    try {
      after = await client.embeddings.create(f({ input: 'after the drop' }));
    } catch (e) {
      if (e.status !== 429) throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  out.after_drop = after ? after.data.length : 0;
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

std::string refusal(int status, const std::string& code, const std::string& message) {
  const std::string type = status < 500 ? "invalid_request_error" : "server_error";
  return R"({"status":)" + std::to_string(status) + R"(,"code":")" + code + R"(","type":")" + type +
         R"(","message":")" + std::to_string(status) + " " + message + R"("})";
}

TEST(EmbeddingsClientTest, EveryInputFormAndTheRefusalsThroughTheOpenAiClient) {
  const std::filesystem::path module = embeddings_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-embed";
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id,
                        "--api-key", "sekret", "--max-concurrent-requests", "1"},
                       {{"ZO_ENGINE_EMBED_MAX_TOKENS", "32"}});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_node_client(dir.path(), kEmbeddingsScript, {module.string(), base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value& r = *result;
  auto summary = [&](const char* key) { return base::json::write(*r.find(key)); };
  // The tiny pack's hidden size is 64; texts end with the end-of-sequence id.
  EXPECT_EQ(summary("tokens"),
            R"({"object":"list","model":"qwen3-embed","usage":{"prompt_tokens":4,"total_tokens":4},"count":1,)"
            R"("indices":[0],"dims":[64],"unit":true})");
  EXPECT_EQ(summary("lists"),
            R"({"object":"list","model":"qwen3-embed","usage":{"prompt_tokens":18,"total_tokens":18},"count":3,)"
            R"("indices":[0,1,2],"dims":[64,64,64],"unit":true})");
  const base::json::Value& single = *r.find("single");
  EXPECT_EQ(*single.find("count")->as_u64(), 1u);
  EXPECT_TRUE(single.find("unit")->as_bool());
  EXPECT_GT(*single.find("usage")->find("prompt_tokens")->as_u64(), 1u);
  const base::json::Value& texts = *r.find("texts");
  EXPECT_EQ(base::json::write(*texts.find("indices")), "[0,1,2]");
  EXPECT_TRUE(texts.find("unit")->as_bool());
  EXPECT_FALSE(r.find("raw_unit")->as_bool());
  EXPECT_LT(r.find("same_vector")->as_f64().value_or(1.0), 1e-2);

  const base::json::Value& refusals = *r.find("refusals");
  auto got = [&](const char* key) { return base::json::write(*refusals.find(key)); };
  EXPECT_EQ(got("base64_default"),
            refusal(400, "unsupported_parameter", "encoding_format currently supports only 'float'"));
  EXPECT_EQ(got("dimensions"),
            refusal(400, "unsupported_parameter",
                    "dimensions is not supported; ZO returns the model's native embedding dimension"));
  EXPECT_EQ(got("empty_text"), refusal(400, "invalid_request", "input must not be empty"));
  EXPECT_EQ(got("empty_in_list"), refusal(400, "invalid_request", "input[1] must not be empty"));
  EXPECT_EQ(got("empty_list"), refusal(400, "invalid_request", "input must not be empty"));
  EXPECT_EQ(got("empty_token_list"), refusal(400, "invalid_request", "input[0] must not be empty"));
  // A token id the model does not have is the client's error, as for a generation request.
  const base::json::Value& outside = *refusals.find("outside_vocab");
  EXPECT_EQ(outside.find("status")->as_u64(), 400u) << got("outside_vocab");
  EXPECT_EQ(
      outside.find("message")->as_string().rfind("400 input token id 1000000 is outside the model vocabulary of ", 0),
      0u)
      << got("outside_vocab");
  EXPECT_EQ(got("too_many"), refusal(400, "invalid_request", "input has 2049 items, exceeding the maximum of 2048"));
  EXPECT_EQ(got("too_long"),
            refusal(400, "invalid_request",
                    "input[0] token count (33) exceeds maximum (32); set ZO_ENGINE_EMBED_MAX_TOKENS to override"));
  EXPECT_EQ(got("pooling"), refusal(400, "invalid_request",
                                    R"(unknown pooling strategy \"LAST\"; expected \"last\", \"mean\", or \"cls\")"));
  EXPECT_EQ(refusals.find("wrong_model")->find("status")->as_u64(), 400u);
  EXPECT_EQ(refusals.find("wrong_model")->find("code")->as_string(), "model_not_found");
  EXPECT_EQ(*r.find("after_drop")->as_u64(), 1u);
}

// Token lists embedded one request each (the micro-batcher may join them, whatever their
// lengths) and as one list; prints every vector.
constexpr std::string_view kEncoderScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const model = process.argv[4];
const inputs = JSON.parse(process.argv[5]);
const vectors = (r) => r.data.map((d) => d.embedding);
(async () => {
  const alone = await Promise.all(inputs.map((input) =>
      client.embeddings.create({ model, input, encoding_format: 'float' })));
  const list = await client.embeddings.create({ model, input: inputs, encoding_format: 'float' });
  const raw = await client.embeddings.create({ model, input: inputs[0], encoding_format: 'float', normalize: false });
  const text = await client.embeddings.create({ model, input: 'The sea is calm tonight.', encoding_format: 'float' });
  // An encoder generates nothing: chat and completions are the client's mistake.
  const refused = async (call) => {
    try {
      await call();
      return null;
    } catch (e) {
      return { status: e.status, code: e.code, message: e.message };
    }
  };
  const chat = await refused(() => client.chat.completions.create({
    model, messages: [{ role: 'user', content: 'hi' }], max_tokens: 4 }));
  const completion = await refused(() => client.completions.create({ model, prompt: 'hi', max_tokens: 4, stream: true })
      .then(async (s) => { for await (const _ of s) {} }));
  console.log(JSON.stringify({
    alone: alone.map((r) => vectors(r)[0]), list: vectors(list), raw: vectors(raw)[0],
    text_dims: text.data[0].embedding.length, usage: list.usage, chat, completion,
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

std::vector<double> json_vector(const base::json::Value& v) {
  std::vector<double> out;
  for (const auto& x : v.items()) out.push_back(x.as_f64().value_or(NAN));
  return out;
}

double max_relative_gap(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return INFINITY;
  double diff = 0, norm = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff += (got[i] - want[i]) * (got[i] - want[i]);
    norm += want[i] * want[i];
  }
  return std::sqrt(diff / (norm > 0 ? norm : 1));
}

TEST(EmbeddingsClientTest, BidirectionalEncoderThroughTheOpenAiClient) {
  const std::filesystem::path module = embeddings_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  zo::tools::TestPackOptions opts;
  opts.family = zo::tools::TestPackFamily::EmbeddingGemma;
  opts.bits = 16;
  opts.layers = 2;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "pack", opts).ok());
  auto encoder = zo::tools::load_reference_encoder(dir.path() / "pack");
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  const std::string model_id = "gemma-embed";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::vector<std::vector<uint32_t>> inputs = {
      {5, 6, 7, 8, 9}, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56}, {300, 301}};
  base::json::Value arg = base::json::Value::array();
  for (const auto& in : inputs) {
    base::json::Value row = base::json::Value::array();
    for (uint32_t t : in) row.items().push_back(base::json::Value(t));
    arg.items().push_back(std::move(row));
  }
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result =
      run_node_client(dir.path(), kEncoderScript, {module.string(), base_url, model_id, base::json::write(arg)});
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value& r = *result;
  ASSERT_EQ(r.find("alone")->items().size(), inputs.size());
  ASSERT_EQ(r.find("list")->items().size(), inputs.size());
  // bfloat16 activations through two layers: a few percent of the vector's norm.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<double> want = zo::tools::reference_encoder_embedding(*encoder, inputs[i], true);
    const std::vector<double> alone = json_vector(r.find("alone")->items()[i]);
    const std::vector<double> listed = json_vector(r.find("list")->items()[i]);
    EXPECT_LT(max_relative_gap(alone, want), 0.05) << "input " << i << " alone";
    EXPECT_LT(max_relative_gap(listed, want), 0.05) << "input " << i << " in the list";
    EXPECT_LT(max_relative_gap(alone, listed), 1e-2) << "input " << i << " alone against the list";
  }
  const std::vector<double> raw_want = zo::tools::reference_encoder_embedding(*encoder, inputs[0], false);
  EXPECT_LT(max_relative_gap(json_vector(*r.find("raw")), raw_want), 0.05);
  EXPECT_EQ(*r.find("text_dims")->as_u64(), opts.hidden);
  EXPECT_EQ(base::json::write(*r.find("usage")), R"({"prompt_tokens":24,"total_tokens":24})");
  EXPECT_EQ(
      base::json::write(*r.find("chat")),
      R"({"status":400,"code":"invalid_request","message":"400 embedding models produce embeddings, not text generation"})");
  EXPECT_NE(base::json::write(*r.find("completion")).find("embedding models produce embeddings, not text generation"),
            std::string::npos)
      << base::json::write(*r.find("completion"));
}

}  // namespace
}  // namespace zo::server::e2e
