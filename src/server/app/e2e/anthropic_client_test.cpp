// The Anthropic Messages compatibility of the running program, checked with the official
// Anthropic JavaScript client (npm package "@anthropic-ai/sdk", fetched by
// scripts/setup.d/compat-clients.sh) on Node.js: a plain message, a system prompt, the output
// limit, a stop sequence that cuts the answer, and the refusals of what the endpoint does not
// serve (streaming, tool use, extended thinking, a missing max_tokens, other roles) as the
// client reads them. Skipped when Node.js or the client is missing.

#include <gtest/gtest.h>

#include "base/json.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

std::filesystem::path anthropic_client_module() {
  return npm_client_dir("ZO_COMPAT_CLIENTS_DIR", "compat-clients") / "node_modules/@anthropic-ai/sdk";
}

constexpr std::string_view kAnthropicScript = R"JS(
const Anthropic = require(process.argv[2]);
const client = new Anthropic({ baseURL: process.argv[3], authToken: 'sekret', apiKey: null, maxRetries: 0 });
const model = process.argv[4];
const base = { model, max_tokens: 16, temperature: 0,
               messages: [{ role: 'user', content: 'Write one short sentence about the sea.' }] };
const failure = async (call) => {
  try {
    const r = await call();
    if (r && r[Symbol.asyncIterator]) for await (const _ of r) {}
    return null;
  } catch (e) {
    const inner = e.error && e.error.error ? e.error.error : {};
    return { status: e.status === undefined ? null : e.status, type: inner.type || null, message: inner.message || e.message };
  }
};
const brief = (m) => ({ id_ok: /^msg-[0-9]+$/.test(m.id), type: m.type, role: m.role, blocks: m.content.length,
                        block_type: m.content[0].type, text: m.content[0].text, model: m.model,
                        stop_reason: m.stop_reason, stop_sequence: m.stop_sequence,
                        input_tokens: m.usage.input_tokens, output_tokens: m.usage.output_tokens });
(async () => {
  const plain = brief(await client.messages.create(base));
  const system = brief(await client.messages.create({ ...base, system: 'You answer in French.',
    messages: [{ role: 'user', content: [{ type: 'text', text: 'Hello' }, { type: 'text', text: ' there' }] },
               { role: 'assistant', content: 'Bonjour' }, { role: 'user', content: 'Encore' }] }));
  const first = Array.from(plain.text)[0] || null;
  const stopped = first ? brief(await client.messages.create({ ...base, stop_sequences: [first] })) : null;
  console.log(JSON.stringify({
    plain, system, stop: first, stopped,
    stream: await failure(() => client.messages.create({ ...base, stream: true })),
    tools: await failure(() => client.messages.create({ ...base,
      tools: [{ name: 'get_weather', description: 'Weather', input_schema: { type: 'object', properties: {} } }] })),
    thinking: await failure(() => client.messages.create({ ...base, max_tokens: 2048,
      thinking: { type: 'enabled', budget_tokens: 1024 } })),
    no_max_tokens: await failure(() => client.messages.create({ model, messages: base.messages })),
    image: await failure(() => client.messages.create({ ...base, messages: [{ role: 'user', content: [
      { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'AAAA' } }] }] })),
    unknown_model: await failure(() => client.messages.create({ ...base, model: 'no-such-model' })),
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(AnthropicClientTest, MessagesWithSystemPromptLimitsStopsAndRefusals) {
  const std::filesystem::path module = anthropic_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;

  const std::string model_id = "qwen3-tiny";
  auto result = run_node_client_on_tiny_server(module, kAnthropicScript);
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value& r = *result;
  auto text = [&](std::string_view key) { return base::json::write(*r.find(key)); };

  for (const char* key : {"plain", "system"}) {
    SCOPED_TRACE(key);
    const base::json::Value& m = *r.find(key);
    EXPECT_TRUE(m.find("id_ok")->as_bool()) << text(key);
    EXPECT_EQ(m.find("type")->as_string(), "message");
    EXPECT_EQ(m.find("role")->as_string(), "assistant");
    EXPECT_EQ(*m.find("blocks")->as_u64(), 1u);
    EXPECT_EQ(m.find("block_type")->as_string(), "text");
    EXPECT_EQ(m.find("model")->as_string(), model_id);
    EXPECT_TRUE(m.find("stop_sequence")->is_null());
    EXPECT_GT(*m.find("input_tokens")->as_u64(), 0u);
    // 16 tokens end by the output limit; fewer end the turn.
    const uint64_t generated = *m.find("output_tokens")->as_u64();
    EXPECT_LE(generated, 16u) << text(key);
    EXPECT_EQ(m.find("stop_reason")->as_string(), generated == 16 ? "max_tokens" : "end_turn");
  }
  // The system prompt and the longer conversation make a longer prompt.
  EXPECT_GT(*r.find("system")->find("input_tokens")->as_u64(), *r.find("plain")->find("input_tokens")->as_u64());
  if (!r.find("stopped")->is_null()) {
    const base::json::Value& stopped = *r.find("stopped");
    EXPECT_EQ(stopped.find("stop_reason")->as_string(), "stop_sequence") << text("stopped");
    EXPECT_EQ(base::json::write(*stopped.find("stop_sequence")), text("stop"));
    EXPECT_EQ(stopped.find("text")->as_string(), "");
  }

  auto refusal = [](std::string_view message) {
    return R"({"status":400,"type":"invalid_request_error","message":")" + std::string(message) + "\"}";
  };
  EXPECT_EQ(text("stream"),
            refusal("Anthropic Messages streaming is not supported by this preview endpoint; send stream=false"));
  EXPECT_EQ(text("tools"), refusal("Anthropic Messages tool use is not supported by this inference-only endpoint"));
  EXPECT_EQ(text("thinking"), refusal("Anthropic extended thinking is not supported by this inference-only endpoint"));
  EXPECT_EQ(text("no_max_tokens"), refusal("Anthropic Messages requires max_tokens for this endpoint"));
  EXPECT_EQ(text("image"), refusal("unsupported Anthropic content block type 'image' in messages[].content; only text "
                                   "blocks are supported"));
  EXPECT_EQ(text("unknown_model"),
            refusal("requested model_id no-such-model is not loaded; loaded models: qwen3-tiny"));
}

// A message on a delegated backend: the server runs as the mlx-lm or llama.cpp twin in front of a
// fake server on loopback, which receives the system prompt and the turns as a plain message list
// with the stop sequences, and answers the whole reply.
constexpr std::string_view kAnthropicDelegatedScript = R"JS(
const Anthropic = require(process.argv[2]);
const client = new Anthropic({ baseURL: process.argv[3], authToken: 'sekret', apiKey: null, maxRetries: 0 });
(async () => {
  const m = await client.messages.create({ model: process.argv[4], max_tokens: 8, system: 'Be brief.',
    stop_sequences: ['END'], messages: [{ role: 'user', content: 'Greet me.' }] });
  console.log(JSON.stringify({ id_ok: /^msg-[0-9]+$/.test(m.id), text: m.content[0].text, model: m.model,
                               stop_reason: m.stop_reason, stop_sequence: m.stop_sequence, usage: m.usage }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(AnthropicClientTest, DelegatedBackendsServeMessages) {
  const std::filesystem::path module = anthropic_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;
  const std::string reply =
      R"({"id":"x","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":)"
      R"({"role":"assistant","content":"Hello there"},"finish_reason":"length"}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    sdk::testing::FakeServer upstream({sdk::testing::http_response(200, reply)}, /*listen_now=*/false);
    auto result = run_node_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, module, kAnthropicDelegatedScript);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(base::json::write(*result),
              R"({"id_ok":true,"text":"Hello there","model":"qwen3-delegated","stop_reason":"max_tokens",)"
              R"("stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":2}})");
    const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("post /v1/chat/completions")) << seen[0].head;
    EXPECT_NE(seen[0].body.find(
                  R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Greet me."}])"),
              std::string::npos)
        << seen[0].body;
    EXPECT_NE(seen[0].body.find(R"("END")"), std::string::npos) << seen[0].body;
  }
}

}  // namespace
}  // namespace zo::server::e2e
