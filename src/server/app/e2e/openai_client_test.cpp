// The OpenAI compatibility of the running program, checked with the official OpenAI JavaScript
// client (npm package "openai", fetched by scripts/setup.d/openai-client.sh) on Node.js: it
// lists the models, sends a chat completion and the same request streamed, and the streamed
// text must equal the non-streamed text under greedy sampling (so characters split across
// tokens arrive whole). Skipped when Node.js or the client is missing, and when the server
// answers that it cannot run the model's generation in this build.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

std::filesystem::path openai_client_module() {
  return npm_client_dir("ZO_OPENAI_CLIENT_DIR", "openai-client") / "node_modules/openai";
}

// Prints one JSON line: {"status": "ok" | "unsupported", ...}.
constexpr std::string_view kClientScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const request = {
  model: process.argv[4],
  messages: [{ role: 'user', content: 'Write one short sentence about the sea.' }],
  max_tokens: 24, temperature: 0, seed: 0,
};
const failure = async (call) => {
  try {
    await call();
    return null;
  } catch (e) {
    return { status: e.status, code: e.code, type: e.type, message: e.message };
  }
};
(async () => {
  const models = [];
  let created = null;
  for await (const m of client.models.list()) {
    models.push(m.id);
    created = m.created;
  }
  const one = await client.models.retrieve(process.argv[4]);
  const lookups = {
    one: { id: one.id, object: one.object, created_is_number: typeof one.created === 'number' },
    listed_created_is_number: typeof created === 'number',
    missing_model: await failure(() => client.models.retrieve('no-such-model')),
    missing_route: await failure(() => client.get('/no-such-route')),
  };
  let whole;
  try {
    whole = await client.chat.completions.create(request);
  } catch (e) {
    if (e.status === 501) {
      console.log(JSON.stringify({ status: 'unsupported', models, lookups, message: e.message }));
      return;
    }
    throw e;
  }
  let streamed = '';
  let finish = null;
  let chunks = 0;
  const stream = await client.chat.completions.create({ ...request, stream: true });
  for await (const chunk of stream) {
    chunks += 1;
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.delta && choice.delta.content) streamed += choice.delta.content;
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  console.log(JSON.stringify({
    status: 'ok', models, lookups, text: whole.choices[0].message.content || '', streamed, chunks,
    finish, whole_finish: whole.choices[0].finish_reason, object: whole.object,
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OpenAiClientTest, ListsModelsAndStreamsTheSameTextAsTheWholeAnswer) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-tiny";
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id,
                        "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_node_client(dir.path(), kClientScript, {module.string(), base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(base::json::write(*result->find("models")), "[\"" + model_id + "\"]");
  // One model by id, `created` on the model objects, and the error envelope of a missing model
  // and of a missing route as the client reads them.
  EXPECT_EQ(base::json::write(*result->find("lookups")),
            R"({"one":{"id":")" + model_id + R"(","object":"model","created_is_number":true},)"
            R"("listed_created_is_number":true,)"
            R"("missing_model":{"status":404,"code":"model_not_found","type":"invalid_request_error",)"
            R"("message":"404 model no-such-model is not loaded"},)"
            R"("missing_route":{"status":404,"code":"not_found","type":"invalid_request_error",)"
            R"("message":"404 no route for GET /v1/no-such-route"}})");
  if (result->find("status")->as_string() == "unsupported") {
    GTEST_SKIP() << "the server lists the model but reports its generation unsupported in this build: "
                 << result->find("message")->as_string();
  }
  EXPECT_EQ(result->find("object")->as_string(), "chat.completion");
  EXPECT_EQ(result->find("streamed")->as_string(), result->find("text")->as_string());
  EXPECT_EQ(result->find("finish")->as_string(), result->find("whole_finish")->as_string());
  EXPECT_GE(*result->find("chunks")->as_u64(), 2u);
}

}  // namespace
}  // namespace zo::server::e2e
