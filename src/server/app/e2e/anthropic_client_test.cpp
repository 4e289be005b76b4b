// The Anthropic Messages compatibility of the running program, checked with the official
// Anthropic JavaScript client (npm package "@anthropic-ai/sdk", fetched by
// scripts/setup.d/compat-clients.sh) on Node.js: a plain message, a system prompt, the output
// limit, a stop sequence that cuts the answer, and the refusals of what the endpoint does not
// serve (streaming, tool use, extended thinking, a missing max_tokens, other roles) as the
// client reads them, and the key sent the client's usual way ("x-api-key"). Skipped when Node.js or the client is
// missing.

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
// The client's usual set-up: the key as apiKey, sent as "x-api-key".
const keyed = (apiKey) => new Anthropic({ baseURL: process.argv[3], apiKey, authToken: null, maxRetries: 0 });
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
    api_key: (await keyed('sekret').messages.create(base)).type,
    wrong_api_key: await failure(() => keyed('sekreT').messages.create(base)),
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
  EXPECT_EQ(text("api_key"), "\"message\"");
  EXPECT_EQ(*r.find("wrong_api_key")->find("status")->as_u64(), 401u) << text("wrong_api_key");
}

// The request options and reply features of the messages route as the client sends and reads
// them, one row each: system prompts as text and as blocks, sampling options, content blocks with
// keys beside the text, a conversation ending on the assistant's turn, the served forms of the
// switches the route otherwise refuses, several stop sequences, and refusals, each as the
// client's typed error with the server's message (an absent route included).
constexpr std::string_view kAnthropicOptionsScript = R"JS(
const Anthropic = require(process.argv[2]);
const client = new Anthropic({ baseURL: process.argv[3], authToken: 'sekret', apiKey: null, maxRetries: 0 });
const model = process.argv[4];
const messages = [{ role: 'user', content: 'Write one short sentence about the sea.' }];
const create = (extra) => client.messages.create({ model, max_tokens: 3, temperature: 0, messages, ...extra });
// A budget of n tokens ends by the limit ("max_tokens"), or earlier with "end_turn".
const limited = (m, n) => (m.usage.output_tokens === n ? m.stop_reason === 'max_tokens'
                                                       : m.usage.output_tokens < n && m.stop_reason === 'end_turn');
const brief = (m, n) => ({ type: m.type, blocks: m.content.map((b) => b.type), limited: limited(m, n),
                           stop_sequence: m.stop_sequence });
const cases = {
  system_blocks: async () => {
    const plain = await create({});
    const text = await create({ system: 'You are terse.' });
    const blocks = await create({ system: [{ type: 'text', text: 'You are ' }, { type: 'text', text: 'terse.' }] });
    return { longer: text.usage.input_tokens > plain.usage.input_tokens,
             same: blocks.usage.input_tokens === text.usage.input_tokens && blocks.content[0].text === text.content[0].text };
  },
  sampling: async () => brief(await create({ temperature: 0.7, top_p: 0.9, top_k: 5 }), 3),
  content_blocks: async () => {
    const parts = await create({ messages: [{ role: 'user', content: [
      { type: 'text', text: 'Write one short sentence ' }, { type: 'text', text: 'about the sea.', cache_control: { type: 'ephemeral' } }] }] });
    return parts.content[0].text === (await create({})).content[0].text;
  },
  assistant_last: async () => brief(await create({ messages: [...messages, { role: 'assistant', content: 'The sea' }] }), 3),
  served_switches: async () => [
    brief(await create({ tools: [] }), 3).type,
    brief(await create({ tool_choice: { type: 'auto' } }), 3).type,
    brief(await create({ tool_choice: { type: 'none' } }), 3).type,
    brief(await create({ thinking: { type: 'disabled' } }), 3).type,
    brief(await create({ metadata: { user_id: 'u-1' } }), 3).type,
    brief(await create({ stop_sequences: [] }), 3).type,
  ],
  multiple_stops: async () => {
    const text = (await create({ max_tokens: 8 })).content[0].text;
    const chars = Array.from(text);
    const m = await create({ max_tokens: 8, stop_sequences: ['zzzz', chars[1] || chars[0]] });
    return { stop_reason: m.stop_reason, matched: m.stop_sequence === (chars[1] || chars[0]),
             cut: !m.content[0].text.includes(m.stop_sequence) };
  },
  tool_choice_any: async () => create({ tool_choice: { type: 'any' } }),
  zero_max_tokens: async () => create({ max_tokens: 0 }),
  no_messages: async () => create({ messages: [] }),
  system_role: async () => create({ messages: [{ role: 'system', content: 'x' }] }),
  block_without_text: async () => create({ messages: [{ role: 'user', content: [{ type: 'text' }] }] }),
  count_tokens: async () => client.messages.countTokens({ model, messages }),
};
(async () => {
  const out = {};
  for (const [name, run] of Object.entries(cases)) {
    try {
      out[name] = await run();
    } catch (e) {
      const inner = e.error && e.error.error ? e.error.error : {};
      out[name] = { error: e.constructor.name, status: e.status === undefined ? null : e.status,
                    type: inner.type || null, message: inner.message || e.message };
    }
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(AnthropicClientTest, RequestOptionsAndReplyFeaturesAsTheClientReadsThem) {
  const std::filesystem::path module = anthropic_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;
  auto result = run_node_client_on_tiny_server(module, kAnthropicOptionsScript);
  ASSERT_TRUE(result.ok()) << result.error();
  auto refusal = [](std::string_view error, int status, std::string_view message) {
    return R"({"error":")" + std::string(error) + R"(","status":)" + std::to_string(status) +
           R"(,"type":"invalid_request_error","message":")" + std::string(message) + "\"}";
  };
  const std::string message = R"({"type":"message","blocks":["text"],"limited":true,"stop_sequence":null})";
  const std::pair<const char*, std::string> rows[] = {
      {"system_blocks", R"({"longer":true,"same":true})"},
      {"sampling", message},
      {"content_blocks", "true"},
      {"assistant_last", message},
      {"served_switches", R"(["message","message","message","message","message","message"])"},
      {"multiple_stops", R"({"stop_reason":"stop_sequence","matched":true,"cut":true})"},
      {"tool_choice_any",
       refusal("BadRequestError", 400, "Anthropic Messages tool use is not supported by this inference-only endpoint")},
      {"zero_max_tokens",
       refusal("BadRequestError", 400, "generate request max_output_tokens must be greater than zero")},
      {"no_messages", refusal("BadRequestError", 400, "chat.completions requires at least one message")},
      {"system_role", refusal("BadRequestError", 400,
                              "unsupported Anthropic message role 'system'; only user and assistant are supported")},
      {"block_without_text",
       refusal("BadRequestError", 400, "Anthropic text content block in messages[].content requires text")},
      {"count_tokens", refusal("NotFoundError", 404, "no route for POST /v1/messages/count_tokens")},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    const base::json::Value* got = result->find(name);
    ASSERT_NE(got, nullptr) << base::json::write(*result);
    EXPECT_EQ(base::json::write(*got), expected);
  }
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
  const std::string reply = delegated_chat_reply("length");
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
