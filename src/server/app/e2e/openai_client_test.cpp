// The OpenAI compatibility of the running program, checked with the official OpenAI JavaScript
// client (npm package "openai", fetched by scripts/setup.d/openai-client.sh) on Node.js: it
// lists the models, sends a chat completion and the same request streamed, and the streamed
// text must equal the non-streamed text under greedy sampling (so characters split across
// tokens arrive whole). Skipped when Node.js or the client is missing, and when the server
// answers that it cannot run the model's generation in this build.

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "core/multimodal/gemma4_processor.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"
#include "server/multimodal/media_fixtures.h"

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
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_node_client(dir.path(), kClientScript, {module.string(), base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(base::json::write(*result->find("models")), "[\"" + model_id + "\"]");
  // One model by id, `created` on the model objects, and the error envelope of a missing model
  // and of a missing route as the client reads them.
  EXPECT_EQ(base::json::write(*result->find("lookups")),
            R"({"one":{"id":")" + model_id +
                R"(","object":"model","created_is_number":true},)"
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

// A stop sequence that matches the answer's first character: the non-streamed request ends
// there instead of running to max_tokens (its usage counts only what was generated), and the
// stream, which then carries no content at all, still opens its choice with the role (the
// client's stream helper refuses a choice without one: "missing role for choice 0").
constexpr std::string_view kStopScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const base = {
  model: process.argv[4],
  messages: [{ role: 'user', content: 'Write one short sentence about the sea.' }],
  max_tokens: 48, temperature: 0, seed: 0,
};
(async () => {
  let whole;
  try {
    whole = await client.chat.completions.create(base);
  } catch (e) {
    if (e.status === 501) { console.log(JSON.stringify({ status: 'unsupported', message: e.message })); return; }
    throw e;
  }
  const text = whole.choices[0].message.content || '';
  const first = Array.from(text)[0];
  if (!first) { console.log(JSON.stringify({ status: 'empty' })); return; }
  const stopped = await client.chat.completions.create({ ...base, stop: [first] });
  const runner = client.chat.completions.stream({ ...base, stop: [first], stream_options: { include_usage: true } });
  const streamed = await runner.finalChatCompletion();
  console.log(JSON.stringify({
    status: 'ok', whole_tokens: whole.usage.completion_tokens, stop: first,
    stopped_text: stopped.choices[0].message.content || '', stopped_finish: stopped.choices[0].finish_reason,
    stopped_tokens: stopped.usage.completion_tokens,
    streamed_text: streamed.choices[0].message.content || '', streamed_finish: streamed.choices[0].finish_reason,
    streamed_role: streamed.choices[0].message.role,
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OpenAiClientTest, AStopEndsGenerationInBothModesAndTheStreamStillCarriesTheRole) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-tiny";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_node_client(dir.path(), kStopScript, {module.string(), base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string status = result->find("status")->as_string();
  if (status == "unsupported") GTEST_SKIP() << result->find("message")->as_string();
  if (status == "empty") GTEST_SKIP() << "the model's greedy answer is empty; no stop to place";
  const uint64_t whole_tokens = *result->find("whole_tokens")->as_u64();
  const uint64_t stopped_tokens = *result->find("stopped_tokens")->as_u64();
  EXPECT_EQ(result->find("stopped_finish")->as_string(), "stop") << base::json::write(*result);
  EXPECT_EQ(result->find("streamed_finish")->as_string(), "stop") << base::json::write(*result);
  EXPECT_EQ(result->find("streamed_role")->as_string(), "assistant");
  EXPECT_EQ(result->find("stopped_text")->as_string(), result->find("streamed_text")->as_string());
  EXPECT_EQ(result->find("stopped_text")->as_string().find(result->find("stop")->as_string()), std::string::npos);
  // The answer's first character comes within its first few tokens, long before the budget.
  EXPECT_LE(stopped_tokens, whole_tokens) << base::json::write(*result);
  EXPECT_LT(stopped_tokens, 8u) << base::json::write(*result);
}

// Log probabilities as the client reads them: chat `logprobs: true` gives one entry per
// completion token under `logprobs.content`; completions `logprobs: 0` gives `token_logprobs`
// with one number per token. Every value is a natural-log probability (at most 0).
constexpr std::string_view kLogprobsScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
(async () => {
  const chat = await client.chat.completions.create({
    model: process.argv[4], messages: [{ role: 'user', content: 'Say something.' }],
    max_tokens: 8, temperature: 0, logprobs: true,
  });
  const completion = await client.completions.create({
    model: process.argv[4], prompt: 'Once upon a time', max_tokens: 8, temperature: 0, logprobs: 0,
  });
  const c = chat.choices[0];
  const k = completion.choices[0];
  console.log(JSON.stringify({
    chat_tokens: chat.usage.completion_tokens,
    chat_logprobs: c.logprobs ? c.logprobs.content.map((e) => e.logprob) : null,
    completion_tokens: completion.usage.completion_tokens,
    completion_logprobs: k.logprobs ? k.logprobs.token_logprobs : null,
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OpenAiClientTest, LogprobsComeBackForChatAndCompletions) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-tiny";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_node_client(dir.path(), kLogprobsScript, {module.string(), base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  for (const char* kind : {"chat", "completion"}) {
    SCOPED_TRACE(kind);
    const base::json::Value* values = result->find(std::string(kind) + "_logprobs");
    ASSERT_TRUE(values != nullptr && values->is_array()) << base::json::write(*result);
    EXPECT_EQ(values->items().size(), *result->find(std::string(kind) + "_tokens")->as_u64())
        << base::json::write(*result);
    for (const auto& v : values->items()) {
      ASSERT_TRUE(v.is_number()) << base::json::write(*result);
      EXPECT_LE(*v.as_f64(), 0.0);
    }
  }
  // The native record reports them when its sampling asks ("logprobs": true).
  http::Headers headers;
  headers.set("authorization", "Bearer sekret");
  headers.set("content-type", "application/json");
  auto native = server.request("POST", "/v1/generate", headers,
                               R"({"input_tokens":[11,12,13],"max_output_tokens":4,)"
                               R"("sampling":{"logprobs":true,"ignore_eos":true}})");
  ASSERT_TRUE(native.ok()) << native.error();
  ASSERT_EQ(native->status, 200) << native->body;
  auto record = base::json::parse(native->body);
  ASSERT_TRUE(record.ok()) << native->body;
  const base::json::Value* values = record->find("output_token_logprobs");
  ASSERT_TRUE(values != nullptr && values->is_array()) << native->body;
  ASSERT_EQ(values->items().size(), 4u) << native->body;
  for (const auto& v : values->items()) EXPECT_TRUE(v.is_number()) << native->body;
}

// Chat on a delegated backend: the server runs as the mlx-lm or llama.cpp twin in front of a fake
// server on loopback, and the client's blocking and streamed chat requests reach that server's
// /v1/chat/completions as plain message lists and come back as the client expects them.
constexpr std::string_view kDelegatedChatScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const request = { model: process.argv[4], messages: [{ role: 'system', content: 'Be brief.' },
                                                     { role: 'user', content: 'Greet me.' }], max_tokens: 8 };
(async () => {
  const whole = await client.chat.completions.create(request);
  const stream = await client.chat.completions.create({ ...request, stream: true,
                                                        stream_options: { include_usage: true } });
  let text = '';
  let finish = null;
  let usage = null;
  let roles = 0;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const c = chunk.choices[0];
    if (!c) continue;
    if (c.delta.role) roles += 1;
    if (c.delta.content) text += c.delta.content;
    if (c.finish_reason) finish = c.finish_reason;
  }
  let tools;
  try {
    await client.chat.completions.create({ ...request, tools: [{ type: 'function', function: { name: 'f' } }] });
    tools = 'accepted';
  } catch (e) {
    tools = { status: e.status, code: e.code };
  }
  console.log(JSON.stringify({
    whole: { text: whole.choices[0].message.content, finish: whole.choices[0].finish_reason, usage: whole.usage },
    streamed: { text, finish, usage, roles }, tools,
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OpenAiClientTest, DelegatedBackendsServeChatWholeAndStreamed) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;
  const std::string whole =
      R"({"id":"x","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":)"
      R"({"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";
  const std::string events =
      "data: "
      "{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hello\"},\"finish_reason\":null}]}"
      "\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" there\"},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\ndata: [DONE]\n\n";
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    sdk::testing::FakeServer upstream({sdk::testing::http_response(200, whole), sdk::testing::sse_response(events)},
                                      /*listen_now=*/false);
    auto result = run_node_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, module, kDelegatedChatScript, "/v1");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(base::json::write(*result),
              R"({"whole":{"text":"Hello there","finish":"stop","usage":{"prompt_tokens":5,"completion_tokens":2,)"
              R"("total_tokens":7}},"streamed":{"text":"Hello there","finish":"stop","usage":{"prompt_tokens":5,)"
              R"("completion_tokens":2,"total_tokens":7},"roles":1},"tools":{"status":400,)"
              R"("code":"unsupported_parameter"}})");
    const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
      EXPECT_TRUE(r.head.starts_with("post /v1/chat/completions")) << r.head;
      EXPECT_NE(
          r.body.find(R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Greet me."}])"),
          std::string::npos)
          << r.body;
    }
    EXPECT_NE(seen[1].body.find(R"("stream":true)"), std::string::npos) << seen[1].body;
  }
}

// The request options and response features of the chat, completion and Responses routes as the
// client sends and reads them, one row each: output limits (a budget of n tokens ends by the
// limit, or earlier with "stop" when the model ends its turn), system prompts and content parts,
// a stop given as one string, seeded sampling repeated and streamed, the stream's chunk sequence
// with and without the usage chunk, tools and tool history, and the refusals of what the server
// does not serve, each as the client's typed error with the server's message.
constexpr std::string_view kOptionsScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const model = process.argv[4];
const messages = [{ role: 'user', content: 'Write one short sentence about the sea.' }];
const tools = [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object', properties: {} } } }];
const chat = (extra) => client.chat.completions.create({ model, messages, max_tokens: 3, temperature: 0, ...extra });
const streamOf = async (s) => { const out = []; for await (const c of s) out.push(c); return out; };
const text = (r) => r.choices[0].message.content || '';
// A budget of n tokens ends by the limit, or earlier when the model ends its turn.
const limited = (finish, tokens, n) => (tokens === n ? finish === 'length' : tokens < n && finish === 'stop');
const brief = (r, n) => ({ object: r.object, limited: limited(r.choices[0].finish_reason, r.usage.completion_tokens, n),
                           total_ok: r.usage.total_tokens === r.usage.prompt_tokens + r.usage.completion_tokens });
// A stream's shape: every chunk's object, the role only on the first delta, one finish reason on
// the last choice chunk, and the usage chunk (choices []) last when it is asked for.
const streamBrief = (chunks) => {
  const withChoice = chunks.filter((c) => c.choices.length > 0);
  const usage = chunks.filter((c) => c.usage);
  const last = chunks[chunks.length - 1];
  return {
    objects: [...new Set(chunks.map((c) => c.object))],
    roles: withChoice.filter((c) => c.choices[0].delta && c.choices[0].delta.role).length,
    finishes: withChoice.filter((c) => c.choices[0].finish_reason).length,
    usage_chunks: usage.length,
    usage_last: usage.length === 1 && last.choices.length === 0 && last.usage.total_tokens ===
      last.usage.prompt_tokens + last.usage.completion_tokens,
  };
};
const cases = {
  max_tokens: async () => brief(await chat({}), 3),
  max_completion_tokens: async () => brief(await chat({ max_tokens: undefined, max_completion_tokens: 2 }), 2),
  system_prompt: async () => {
    const plain = await chat({});
    const sys = await chat({ messages: [{ role: 'system', content: 'You are terse.' }, ...messages] });
    return { longer: sys.usage.prompt_tokens > plain.usage.prompt_tokens };
  },
  content_parts: async () => {
    const parts = await chat({ messages: [{ role: 'user', content: [{ type: 'text', text: 'Write one short sentence ' },
                                                                    { type: 'text', text: 'about the sea.' }] }] });
    return { same_text: text(parts) === text(await chat({})) };
  },
  stop_as_string: async () => {
    const first = Array.from(text(await chat({ max_tokens: 8 })))[0];
    const r = await chat({ max_tokens: 8, stop: first });
    return { finish: r.choices[0].finish_reason, cut: !text(r).includes(first) };
  },
  seed: async () => {
    const req = { max_tokens: 6, temperature: 1, seed: 42 };
    const a = text(await chat(req));
    const b = text(await chat(req));
    let streamed = '';
    for (const c of await streamOf(await chat({ ...req, stream: true }))) streamed += (c.choices[0] && c.choices[0].delta.content) || '';
    return { repeated: a === b, streamed: streamed === a };
  },
  chat_stream: async () => streamBrief(await streamOf(await chat({ stream: true }))),
  chat_stream_usage: async () =>
    streamBrief(await streamOf(await chat({ stream: true, stream_options: { include_usage: true } }))),
  completion_stream_usage: async () => streamBrief(await streamOf(await client.completions.create({
    model, prompt: 'Once upon a time', max_tokens: 3, stream: true, stream_options: { include_usage: true } }))).usage_last,
  completion: async () => {
    const r = await client.completions.create({ model, prompt: 'Once upon a time', max_tokens: 3, temperature: 0 });
    return { object: r.object, limited: limited(r.choices[0].finish_reason, r.usage.completion_tokens, 3) };
  },
  tools: async () => {
    const r = await chat({ tools });
    const calls = r.choices[0].message.tool_calls || [];
    return { object: r.object, finish_ok: ['length', 'stop', 'tool_calls'].includes(r.choices[0].finish_reason),
             calls_ok: calls.every((c) => c.type === 'function' && typeof c.function.arguments === 'string') };
  },
  tools_stream: async () => {
    const runner = client.chat.completions.stream({ model, messages, max_tokens: 3, temperature: 0, tools });
    const done = await runner.finalChatCompletion();
    return { role: done.choices[0].message.role, finish_ok: ['length', 'stop', 'tool_calls'].includes(done.choices[0].finish_reason) };
  },
  tool_history: async () => brief(await chat({ tools, messages: [...messages,
    { role: 'assistant', content: null, tool_calls: [{ id: 'call_0', type: 'function',
                                                       function: { name: 'get_weather', arguments: '{}' } }] },
    { role: 'tool', tool_call_id: 'call_0', content: 'sunny' }] }), 3).object,
  tool_choice_none: async () => brief(await chat({ tools, tool_choice: 'none' }), 3).object,
  // The tiny model's text is no JSON: the validation fails; the parser's words vary with the text.
  json_object: async () => {
    try {
      return await chat({ response_format: { type: 'json_object' } });
    } catch (e) {
      return { error: e.constructor.name, status: e.status, code: e.code, message: e.message.split(':')[0] };
    }
  },
  json_object_stream: async () => chat({ stream: true, response_format: { type: 'json_object' } }),
  n_two: async () => chat({ n: 2 }),
  top_logprobs: async () => chat({ logprobs: true, top_logprobs: 2 }),
  stream_logprobs: async () => chat({ stream: true, logprobs: true }),
  completion_top_logprobs: async () => client.completions.create({ model, prompt: 'Once', max_tokens: 2, logprobs: 2 }),
  frequency_penalty: async () => chat({ frequency_penalty: 0.5 }),
  context_exceeded: async () => chat({ max_tokens: 100000000 }),
  responses: async () => {
    const r = await client.responses.create({ model, input: 'Write one short sentence about the sea.',
                                              instructions: 'You are terse.', max_output_tokens: 3 });
    const msg = r.output.find((o) => o.type === 'message');
    return { object: r.object, id_ok: /^resp_[0-9]+$/.test(r.id), instructions: r.instructions,
             status_ok: r.usage.output_tokens === 3
               ? r.status === 'incomplete' && r.incomplete_details.reason === 'max_output_tokens'
               : r.status === 'completed' && r.incomplete_details === null,
             output: r.output.map((o) => o.type), text_ok: msg.content[0].text === r.output_text,
             total_ok: r.usage.total_tokens === r.usage.input_tokens + r.usage.output_tokens };
  },
  responses_items: async () => {
    const r = await client.responses.create({ model, max_output_tokens: 2, tools: [{ type: 'function', name: 'get_weather',
      parameters: { type: 'object', properties: {} } }], input: [
      { role: 'user', content: [{ type: 'input_text', text: 'Weather?' }] },
      { type: 'function_call', call_id: 'c1', name: 'get_weather', arguments: '{}' },
      { type: 'function_call_output', call_id: 'c1', output: 'sunny' }] });
    return { object: r.object, tools: r.tools.length };
  },
  responses_stream: async () => client.responses.create({ model, input: 'hi', max_output_tokens: 2, stream: true }),
  responses_store: async () => client.responses.create({ model, input: 'hi', max_output_tokens: 2, store: true }),
};
(async () => {
  const out = {};
  for (const [name, run] of Object.entries(cases)) {
    try {
      out[name] = await run();
    } catch (e) {
      out[name] = { error: e.constructor.name, status: e.status === undefined ? null : e.status,
                    code: e.code === undefined ? null : e.code, message: e.message };
    }
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OpenAiClientTest, RequestOptionsAndResponseFeaturesAsTheClientReadsThem) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;
  auto result = run_node_client_on_tiny_server(module, kOptionsScript, "/v1");
  ASSERT_TRUE(result.ok()) << result.error();
  auto refusal = [](std::string_view error, int status, std::string_view code, std::string_view message) {
    return R"({"error":")" + std::string(error) + R"(","status":)" + std::to_string(status) + R"(,"code":")" +
           std::string(code) + R"(","message":")" + std::to_string(status) + " " + std::string(message) + "\"}";
  };
  auto unsupported = [&](std::string_view message) {
    return refusal("BadRequestError", 400, "unsupported_parameter", message);
  };
  const std::string whole = R"({"object":"chat.completion","limited":true,"total_ok":true})";
  const std::pair<const char*, std::string> rows[] = {
      {"max_tokens", whole},
      {"max_completion_tokens", whole},
      {"system_prompt", R"({"longer":true})"},
      {"content_parts", R"({"same_text":true})"},
      {"stop_as_string", R"({"finish":"stop","cut":true})"},
      {"seed", R"({"repeated":true,"streamed":true})"},
      {"chat_stream",
       R"({"objects":["chat.completion.chunk"],"roles":1,"finishes":1,"usage_chunks":0,"usage_last":false})"},
      {"chat_stream_usage",
       R"({"objects":["chat.completion.chunk"],"roles":1,"finishes":1,"usage_chunks":1,"usage_last":true})"},
      {"completion_stream_usage", "true"},
      {"completion", R"({"object":"text_completion","limited":true})"},
      {"tools", R"({"object":"chat.completion","finish_ok":true,"calls_ok":true})"},
      {"tools_stream", R"({"role":"assistant","finish_ok":true})"},
      {"tool_history", R"("chat.completion")"},
      {"tool_choice_none", R"("chat.completion")"},
      {"json_object",
       refusal("InternalServerError", 502, "invalid_output", "model output did not satisfy response_format")},
      {"json_object_stream", unsupported("response_format json_object validation is not supported for streaming "
                                         "requests yet")},
      {"n_two", unsupported("n above 1 is not supported; Zo generates one choice per request")},
      {"top_logprobs",
       unsupported("top_logprobs is not supported yet; Zo currently exposes sampled-token logprobs only")},
      {"stream_logprobs", unsupported("logprobs are not supported for streaming requests yet")},
      {"completion_top_logprobs", unsupported("completions logprobs above 0 request top-N alternatives, which are not "
                                              "supported yet; send logprobs=0 for sampled-token logprobs")},
      {"frequency_penalty",
       unsupported("frequency_penalty is not supported; use the repetition_penalty extension instead")},
      {"context_exceeded",
       refusal(
           "BadRequestError", 400, "context_length_exceeded",
           "request requires 100000042 tokens (42 prompt + 100000000 output), exceeding model context length 16384")},
      {"responses", R"({"object":"response","id_ok":true,"instructions":"You are terse.","status_ok":true,)"
                    R"("output":["message"],"text_ok":true,"total_ok":true})"},
      {"responses_items", R"({"object":"response","tools":1})"},
      {"responses_stream", unsupported("stream is not supported by the stateless /v1/responses subset")},
      {"responses_store",
       unsupported("store=true requires persisted Responses state, which DE Durevo does not implement")},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    const base::json::Value* got = result->find(name);
    ASSERT_NE(got, nullptr) << base::json::write(*result);
    EXPECT_EQ(base::json::write(*got), expected);
  }
}

}  // namespace
}  // namespace zo::server::e2e

namespace zo::server::e2e {
namespace {

// The openai client module and a PNG writer (`png(w, h)`: an RGB gradient) for the media scripts.
constexpr std::string_view kPngPrelude = R"JS(
const OpenAI = require(process.argv[2]);
const zlib = require('zlib');
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};
const png = (w, h) => {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8; header[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) {
    rows.push(Buffer.from([0]));
    rows.push(Buffer.from(Array.from({ length: w * 3 }, (_, i) => (i * 5 + y * 11) % 256)));
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
                        chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
};
)JS";

// A chat message with an image part (a PNG made here, sent as a data URI) on a Qwen3-VL and on a
// MiniCPM-V 4.6 model: the image is preprocessed, encoded by the model's vision tower and spliced
// into the prompt. Each request is sent twice: with media prefix reuse on (the Qwen3-VL server)
// the second restores the prompt's cached prefix under the image's key; without it (MiniCPM-V)
// nothing is reused. Either way the answer is the same.
// The same image on a model without a tower is refused with the visual path's error, and a model
// of another family refuses inline media altogether. The arguments after the module are pairs
// of a server's base URL and its model, asked in turn by one Node.js run; the answers are keyed
// by model.
constexpr std::string_view kImageScriptBody = R"JS(
const url = 'data:image/png;base64,' + png(40, 24).toString('base64');
const request = (model) => ({
  model, max_tokens: 6, temperature: 0,
  messages: [{ role: 'user', content: [{ type: 'text', text: 'What is in the picture?' },
                                       { type: 'image_url', image_url: { url } }] }],
});
const cachedOf = (r) => (r.usage.prompt_tokens_details && r.usage.prompt_tokens_details.cached_tokens) || 0;
const attempt = async (baseURL, model) => {
  const client = new OpenAI({ baseURL, apiKey: 'sekret', maxRetries: 0 });
  try {
    const r = await client.chat.completions.create(request(model));
    const again = await client.chat.completions.create(request(model));
    return { object: r.object, finish: r.choices[0].finish_reason, prompt_tokens: r.usage.prompt_tokens,
             completion_tokens: r.usage.completion_tokens, cached: cachedOf(r), cached_again: cachedOf(again),
             same_again: again.choices[0].message.content === r.choices[0].message.content };
  } catch (e) {
    return { status: e.status, code: e.code, message: e.message };
  }
};
(async () => {
  const out = {};
  for (let i = 3; i + 1 < process.argv.length; i += 2) {
    out[process.argv[i + 1]] = await attempt(process.argv[i], process.argv[i + 1]);
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";
const std::string kImageScript = std::string(kPngPrelude) + std::string(kImageScriptBody);

// A chat message with a video part: the GIF at argv[4], sent as a data URI.
constexpr std::string_view kVideoScript = R"JS(
const OpenAI = require(process.argv[2]);
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const url = 'data:image/gif;base64,' + require('fs').readFileSync(process.argv[4]).toString('base64');
(async () => {
  try {
    const r = await client.chat.completions.create({
      model: process.argv[5], max_tokens: 4, temperature: 0,
      messages: [{ role: 'user', content: [{ type: 'text', text: 'What happens?' },
                                           { type: 'video_url', video_url: { url } }] }] });
    console.log(JSON.stringify({ object: r.object, prompt_tokens: r.usage.prompt_tokens,
                                 completion_tokens: r.usage.completion_tokens }));
  } catch (e) {
    console.log(JSON.stringify({ status: e.status, code: e.code, message: e.message }));
  }
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OpenAiClientTest, AnImagePartRunsThroughTheVisionTower) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  zo::tools::TestPackOptions vision;
  vision.family = zo::tools::TestPackFamily::Qwen3;
  vision.layers = 1;
  vision.vision = zo::tools::TestPackVision::Qwen3Vl;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "vl", vision).ok());
  zo::tools::TestPackOptions minicpm = vision;
  minicpm.vision = zo::tools::TestPackVision::MiniCpmV46;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "minicpm", minicpm).ok());
  write_tiny_pack(dir.path() / "text", zo::tools::TestPackFamily::Qwen3);
  write_tiny_pack(dir.path() / "llama", zo::tools::TestPackFamily::Llama3);
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "vl").string(), "--model-id", "qwen3-vl-tiny", "--api-key", "sekret"},
      {{"ZO_MLX_MULTIMODAL_PREFIX_REUSE", "1"}});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  ServerProcess minicpm_server({"--mlx-model-artifacts-dir", (dir.path() / "minicpm").string(), "--model-id",
                                "minicpm-v-4.6-tiny", "--api-key", "sekret"});
  ASSERT_TRUE(minicpm_server.started()) << minicpm_server.stderr_text();
  ServerProcess text_server({"--mlx-model-artifacts-dir", (dir.path() / "text").string(), "--model-id",
                             "qwen3-vl-no-tower", "--api-key", "sekret"});
  ASSERT_TRUE(text_server.started()) << text_server.stderr_text();
  ServerProcess llama_server({"--mlx-model-artifacts-dir", (dir.path() / "llama").string(), "--model-id", "llama-tiny",
                              "--api-key", "sekret"});
  ASSERT_TRUE(llama_server.started()) << llama_server.stderr_text();
  auto url = [](const ServerProcess& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/v1"; };

  auto vl = run_node_client(dir.path(), kImageScript,
                            {module.string(), url(server), "qwen3-vl-tiny", url(minicpm_server), "minicpm-v-4.6-tiny",
                             url(text_server), "qwen3-vl-no-tower", url(llama_server), "llama-tiny"});
  ASSERT_TRUE(vl.ok()) << vl.error();
  for (const char* model : {"qwen3-vl-tiny", "minicpm-v-4.6-tiny", "qwen3-vl-no-tower", "llama-tiny"}) {
    ASSERT_NE(vl->find(model), nullptr) << model << " " << base::json::write(*vl);
  }
  const base::json::Value& answer = *vl->find("qwen3-vl-tiny");
  ASSERT_NE(answer.find("object"), nullptr) << base::json::write(answer);
  EXPECT_EQ(answer.find("object")->as_string(), "chat.completion");
  EXPECT_EQ(*answer.find("completion_tokens")->as_u64(), 6u);
  // The 40 x 24 picture becomes 6 x 10 patches of 4 pixels, merged 2 x 2: 15 pad tokens in
  // place of the one the template wrote.
  EXPECT_GT(*answer.find("prompt_tokens")->as_u64(), 15u);
  EXPECT_EQ(*answer.find("cached")->as_u64(), 0u);
  EXPECT_GT(*answer.find("cached_again")->as_u64(), 15u) << base::json::write(answer);
  EXPECT_TRUE(answer.find("same_again")->as_bool());

  // A video part: four 40 x 24 frames in two groups of two, 15 merged blocks each, encoded by
  // the same tower over its time axis.
  {
    const std::vector<std::uint8_t> gif = zo::server::multimodal::testing::make_gif(4, 0, 40, 24);
    std::ofstream(dir.path() / "clip.gif", std::ios::binary)
        .write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
    auto clip = run_node_client(dir.path(), std::string(kVideoScript),
                                {module.string(), url(server), (dir.path() / "clip.gif").string(), "qwen3-vl-tiny"});
    ASSERT_TRUE(clip.ok()) << clip.error();
    ASSERT_NE(clip->find("object"), nullptr) << base::json::write(*clip);
    EXPECT_EQ(clip->find("object")->as_string(), "chat.completion");
    EXPECT_GT(*clip->find("prompt_tokens")->as_u64(), 30u);
    EXPECT_EQ(*clip->find("completion_tokens")->as_u64(), 4u);
  }

  // MiniCPM-V 4.6: the 40 x 24 picture is below 32² pixels and rounds to 48 x 32, six 16-pixel
  // units: "<image>", six "<unk>", "</image>" in place of the marker.
  const base::json::Value& mc_answer = *vl->find("minicpm-v-4.6-tiny");
  ASSERT_NE(mc_answer.find("object"), nullptr) << base::json::write(mc_answer);
  EXPECT_EQ(mc_answer.find("object")->as_string(), "chat.completion");
  EXPECT_EQ(*mc_answer.find("completion_tokens")->as_u64(), 6u);
  EXPECT_EQ(*mc_answer.find("cached_again")->as_u64(), 0u);
  EXPECT_TRUE(mc_answer.find("same_again")->as_bool());

  const base::json::Value& refused = *vl->find("qwen3-vl-no-tower");
  ASSERT_NE(refused.find("message"), nullptr) << base::json::write(refused);
  EXPECT_NE(refused.find("message")->as_string().find("qwen visual input requires a loaded vision tower"),
            std::string::npos)
      << base::json::write(refused);

  // A text-only model's media go to the Gemma 4 unified renderer, which refuses a checkpoint
  // without a processor configuration.
  EXPECT_EQ(base::json::write(*vl->find("llama-tiny")),
            R"({"status":400,"code":"invalid_request",)"
            R"("message":"400 the loaded checkpoint has no preprocessor_config.json/processor_config.json, so it )"
            R"(cannot accept inline images or audio; serve a vision-capable checkpoint (and regenerate its )"
            R"x(manifest with `zo-engine-bench generate-manifest --force` if vision was expected)"})x");
}

// Per model: the prompt tokens of a chat with a 40 x 24 picture, with two of them, with a 0.1 s
// WAV clip at 2000 Hz (the models take 1000 Hz) and with both, or the error reply. (A chat with
// media renders without the text route's thinking framing, so the media chats are compared
// with each other.)
constexpr std::string_view kGemmaMediaScriptBody = R"JS(
const wav = (frames, rate) => {
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 5)), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVE', 8); h.write('fmt ', 12);
  h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28); h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
};
const client = new OpenAI({ baseURL: process.argv[3], apiKey: 'sekret', maxRetries: 0 });
const text = { type: 'text', text: 'Describe it.' };
const image = { type: 'image_url', image_url: { url: 'data:image/png;base64,' + png(40, 24).toString('base64') } };
const audio = { type: 'input_audio', input_audio: { data: wav(200, 2000).toString('base64'), format: 'wav' } };
const attempt = async (model, parts) => {
  try {
    const r = await client.chat.completions.create({ model, max_tokens: 3, temperature: 0,
                                                     messages: [{ role: 'user', content: parts }] });
    return { finish: r.choices[0].finish_reason, prompt_tokens: r.usage.prompt_tokens,
             completion_tokens: r.usage.completion_tokens };
  } catch (e) {
    return { status: e.status, code: e.code, message: e.message };
  }
};
(async () => {
  const out = {};
  for (const model of process.argv.slice(4)) {
    out[model] = { image: await attempt(model, [text, image]), images: await attempt(model, [text, image, image]),
                   audio: await attempt(model, [text, audio]), both: await attempt(model, [text, image, audio]) };
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";
const std::string kGemmaMediaScript = std::string(kPngPrelude) + std::string(kGemmaMediaScriptBody);

TEST(OpenAiClientTest, GemmaImageAndAudioPartsReachTheirEncoders) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  zo::tools::TestPackOptions o;
  o.family = zo::tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = zo::tools::TestPackVision::Gemma4;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "standard", o).ok());
  o.vision = zo::tools::TestPackVision::Gemma4Unified;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "unified", o).ok());
  ServerProcess standard({"--mlx-model-artifacts-dir", (dir.path() / "standard").string(), "--model-id",
                          "g4-standard-tiny", "--api-key", "sekret"});
  ASSERT_TRUE(standard.started()) << standard.stderr_text();
  ServerProcess unified({"--mlx-model-artifacts-dir", (dir.path() / "unified").string(), "--model-id",
                         "g4-unified-tiny", "--api-key", "sekret"});
  ASSERT_TRUE(unified.started()) << unified.stderr_text();
  auto url = [](const ServerProcess& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/v1"; };
  auto prompt_tokens = [](const base::json::Value& row, std::string_view kind) -> std::uint64_t {
    const base::json::Value* r = row.find(kind);
    EXPECT_TRUE(r != nullptr && r->find("prompt_tokens") != nullptr) << base::json::write(row);
    if (r == nullptr || r->find("prompt_tokens") == nullptr) return 0;
    EXPECT_EQ(*r->find("completion_tokens")->as_u64(), 3u);
    return *r->find("prompt_tokens")->as_u64();
  };

  // The standard tower: 4-pixel patches pooled 2 x 2 (8-pixel soft tokens); no audio path.
  auto s = run_node_client(dir.path(), kGemmaMediaScript, {module.string(), url(standard), "g4-standard-tiny"});
  ASSERT_TRUE(s.ok()) << s.error();
  const base::json::Value& srow = *s->find("g4-standard-tiny");
  const std::uint32_t standard_tokens =
      core::Gemma4UnifiedVisionProcessor{4, 8, 2, 16}.compute_soft_tokens(40, 24).value();
  EXPECT_EQ(prompt_tokens(srow, "images") - prompt_tokens(srow, "image"), standard_tokens + 2);
  EXPECT_EQ(base::json::write(*srow.find("audio")),
            R"({"status":400,"code":"invalid_request",)"
            R"("message":"400 model has no audio feature extractor; audio input is not supported"})");

  // The unified embedders: 4-pixel cells; the clip resampled to 100 samples, 7 frames of 16.
  auto u = run_node_client(dir.path(), kGemmaMediaScript, {module.string(), url(unified), "g4-unified-tiny"});
  ASSERT_TRUE(u.ok()) << u.error();
  const base::json::Value& urow = *u->find("g4-unified-tiny");
  const std::uint32_t unified_tokens =
      core::Gemma4UnifiedVisionProcessor{4, 4, 1, 16}.compute_soft_tokens(40, 24).value();
  EXPECT_EQ(prompt_tokens(urow, "images") - prompt_tokens(urow, "image"), unified_tokens + 2);
  EXPECT_EQ(prompt_tokens(urow, "both") - prompt_tokens(urow, "image"), 7u + 2u);
  EXPECT_EQ(prompt_tokens(urow, "both") - prompt_tokens(urow, "audio"), unified_tokens + 2);
}

TEST(OpenAiClientTest, NemotronOmniImageAndSoundPartsReachTheirEncoders) {
  const std::filesystem::path module = openai_client_module();
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  zo::tools::TestPackOptions o;
  o.family = zo::tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = zo::tools::TestPackVision::NemotronOmni;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "omni", o).ok());
  ServerProcess omni(
      {"--mlx-model-artifacts-dir", (dir.path() / "omni").string(), "--model-id", "omni-tiny", "--api-key", "sekret"});
  ASSERT_TRUE(omni.started()) << omni.stderr_text();
  auto r = run_node_client(dir.path(), kGemmaMediaScript,
                           {module.string(), "http://127.0.0.1:" + std::to_string(omni.port()) + "/v1", "omni-tiny"});
  ASSERT_TRUE(r.ok()) << r.error();
  const base::json::Value& row = *r->find("omni-tiny");
  auto prompt_tokens = [&](std::string_view kind) -> std::uint64_t {
    const base::json::Value* k = row.find(kind);
    EXPECT_TRUE(k != nullptr && k->find("prompt_tokens") != nullptr) << base::json::write(row);
    if (k == nullptr || k->find("prompt_tokens") == nullptr) return 0;
    EXPECT_EQ(*k->find("completion_tokens")->as_u64(), 3u);
    return *k->find("prompt_tokens")->as_u64();
  };
  // The 40 x 24 picture: a 7 x 11 grid shrunk to the 64-patch budget, 6 x 10 patches, 2 x 2
  // shuffled into 15 soft tokens between "<img>" and "</img>".
  EXPECT_EQ(prompt_tokens("images") - prompt_tokens("image"), 15u + 2u);
  // The clip resampled from 2000 Hz to the checkpoint's 1000 Hz: 100 samples, 11 frames, 3 rows.
  EXPECT_EQ(prompt_tokens("both") - prompt_tokens("image"), 3u + 2u);
  EXPECT_EQ(prompt_tokens("both") - prompt_tokens("audio"), 15u + 2u);
}

}  // namespace
}  // namespace zo::server::e2e
