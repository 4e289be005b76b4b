// The gRPC service of the running program, driven by the Node.js gRPC client (npm packages
// @grpc/grpc-js and @grpc/proto-loader, fetched by scripts/setup.d/grpc-client.sh) over the
// service definition in the source tree: every method, the bearer key right, wrong and missing,
// streams against their unary twins, cancellation, an exceeded deadline, refusals of malformed
// requests and 100 concurrent streams. Skipped when Node.js or the client is missing.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

std::filesystem::path grpc_client_modules() {
  return npm_client_dir("ZO_GRPC_CLIENT_DIR", "grpc-client") / "node_modules";
}

// argv: modules folder, proto file, address, key. Prints one JSON object of findings.
constexpr std::string_view kGrpcClientScript = R"JS(
const path = require('path');
const grpc = require(path.join(process.argv[2], '@grpc/grpc-js'));
const loader = require(path.join(process.argv[2], '@grpc/proto-loader'));
const def = loader.loadSync(process.argv[3], { keepCase: true, longs: String, defaults: true });
const ZoEngine = grpc.loadPackageDefinition(def).zo_engine.v1.ZoEngine;
const client = new ZoEngine(process.argv[4], grpc.credentials.createInsecure());
const key = process.argv[5];

function meta(value) {
  const m = new grpc.Metadata();
  if (value !== undefined) m.add('authorization', value);
  return m;
}
const authed = () => meta('Bearer ' + key);
function unary(method, request, metadata, options = {}) {
  return new Promise((resolve) => {
    client[method](request, metadata, options, (err, reply) => {
      resolve(err ? { code: err.code, details: err.details } : { code: 0, reply });
    });
  });
}
function stream(method, request, metadata = authed(), onData = null) {
  return new Promise((resolve) => {
    const items = [];
    const call = client[method](request, metadata);
    call.on('data', (item) => { items.push(item); if (onData) onData(call, items); });
    call.on('error', (err) => resolve({ code: err.code, details: err.details, items }));
    call.on('end', () => resolve({ code: 0, items }));
  });
}
const tokens = (list) => list.map(Number);

(async () => {
  const out = {};
  out.health = await unary('Health', {}, meta());
  out.models_missing = (await unary('Models', {}, meta())).code;
  out.models_wrong = (await unary('Models', {}, meta('Bearer nope'))).code;
  out.models_wrong_details = (await unary('Models', {}, meta('Bearer nope'))).details;
  const models = await unary('Models', {}, authed());
  out.models = models.code === 0 ? models.reply.data.map((c) => [c.id, c.object, c.owned_by]) : models;
  out.generate_missing_key = (await unary('Generate', { input_tokens: [1] }, meta())).code;

  const gen = { input_tokens: [1, 2, 3], max_output_tokens: 8 };
  const whole = await unary('Generate', gen, authed());
  if (whole.code === 12) { console.log(JSON.stringify({ status: 'unsupported', details: whole.details })); return; }
  out.generate = { code: whole.code, status: whole.reply.status, finish: whole.reply.finish_reason,
                   tokens: tokens(whole.reply.output_tokens), text: whole.reply.output_text };
  const streamed = await stream('StreamGenerate', gen);
  out.stream_generate = {
    code: streamed.code,
    events: streamed.items.map((e) => e.event),
    tokens: [].concat(...streamed.items.filter((e) => e.event === 'step').map((e) => tokens(e.step.delta_tokens))),
  };

  const completion = { prompt: 'Once upon a time', max_tokens: 12 };
  const c = await unary('Completion', completion, authed());
  const cs = await stream('StreamCompletion', completion);
  out.completion = { code: c.code, object: c.reply.object, id: c.reply.id, text: c.reply.choices[0].text,
                     usage: c.reply.usage, finish: c.reply.choices[0].finish_reason };
  out.stream_completion = { code: cs.code, text: cs.items.map((x) => x.choices[0].text).join(''),
                            objects: [...new Set(cs.items.map((x) => x.object))],
                            finish: cs.items.length ? cs.items[cs.items.length - 1].choices[0].finish_reason : null };

  const chat = { messages: [{ role: 'user', content: 'Say hi' }], max_tokens: 10 };
  const ch = await unary('ChatCompletion', chat, authed());
  const chs = await stream('StreamChatCompletion', chat);
  out.chat = { code: ch.code, object: ch.reply.object, role: ch.reply.choices[0].message.role,
               text: ch.reply.choices[0].message.content, finish: ch.reply.choices[0].finish_reason };
  out.stream_chat = { code: chs.code, text: chs.items.map((x) => x.choices[0].message.content).join(''),
                      roles: chs.items.map((x) => x.choices[0].message.role),
                      finish: chs.items.length ? chs.items[chs.items.length - 1].choices[0].finish_reason : null };

  out.malformed = {
    chat_empty: await unary('ChatCompletion', { messages: [] }, authed()),
    unknown_model: await unary('Generate', { model: 'nope', input_tokens: [1] }, authed()),
    embeddings_empty: await unary('Embeddings', {}, authed()),
  };
  const embedded = (r) => (r.code !== 0 ? r : {
    code: 0, object: r.reply.object, model: r.reply.model, indices: r.reply.data.map((d) => d.index),
    dims: r.reply.data.map((d) => d.embedding.length), usage: r.reply.usage });
  out.embeddings = {
    one: embedded(await unary('Embeddings', { input: [1, 2], normalize: true }, authed())),
    two: embedded(await unary('Embeddings', { inputs: [{ tokens: [1, 2] }, { tokens: [3, 4, 5] }], pooling: 'mean' },
                              authed())),
  };
  out.deadline = (await unary('Generate', { input_tokens: [1], max_output_tokens: 64 }, authed(),
                              { deadline: Date.now() + 1 })).code;
  const cancelled = await stream('StreamGenerate', { input_tokens: [5], max_output_tokens: 200 }, authed(),
                                 (call, items) => { if (items.length === 2) call.cancel(); });
  out.cancelled = { code: cancelled.code, items: cancelled.items.length };
  out.after_cancel = (await unary('Generate', { input_tokens: [1], max_output_tokens: 2 }, authed())).code;

  const many = await Promise.all(Array.from({ length: 100 }, (_, i) =>
    stream('StreamGenerate', { input_tokens: [10 + i], max_output_tokens: 6 })));
  out.concurrent = {
    ok: many.filter((r) => r.code === 0 && r.items.length > 0 && r.items[r.items.length - 1].event === 'response' &&
      tokens(r.items[r.items.length - 1].response.output_tokens).length === 6 &&
      JSON.stringify([].concat(...r.items.filter((e) => e.event === 'step').map((e) => tokens(e.step.delta_tokens)))) ===
        JSON.stringify(tokens(r.items[r.items.length - 1].response.output_tokens))).length,
  };
  out.status = 'ok';
  console.log(JSON.stringify(out));
  client.close();
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(GrpcClientTest, NodeClientDrivesEveryMethod) {
  const std::filesystem::path modules = grpc_client_modules();
  if (auto missing = node_client_missing(modules / "@grpc/grpc-js/package.json", "grpc-client.sh"))
    GTEST_SKIP() << *missing;

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const uint16_t grpc_port = free_loopback_port();
  ASSERT_NE(grpc_port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(grpc_port);
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "qwen3-tiny",
                        "--api-key", "sekret", "--grpc-bind-address", address});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("zo-engine-server gRPC listening on " + address + "\n"), std::string::npos)
      << server.stderr_text();

  const std::string proto = std::string(ZO_SOURCE_DIR) + "/src/server/grpc/zo_engine.proto";
  auto doc = run_node_client(dir.path(), kGrpcClientScript, {modules.string(), proto, address, "sekret"});
  ASSERT_TRUE(doc.ok()) << doc.error();
  const base::json::Value& r = *doc;
  if (r.find("status")->as_string() == "unsupported") {
    GTEST_SKIP() << "the server reports the model's generation unsupported: " << r.find("details")->as_string();
  }
  auto text = [&](const base::json::Value& v) { return base::json::write(v); };
  auto at = [&](std::string_view a, std::string_view b) -> const base::json::Value& { return *r.find(a)->find(b); };

  // Authentication: Health is open, everything else needs the key.
  EXPECT_EQ(text(at("health", "reply")), R"({"status":"ok","service":"zo-engine-server","model_id":"qwen3-tiny"})");
  EXPECT_EQ(*r.find("models_missing")->as_u64(), 16u);  // UNAUTHENTICATED
  EXPECT_EQ(*r.find("models_wrong")->as_u64(), 16u);
  EXPECT_EQ(r.find("models_wrong_details")->as_string(), "missing or invalid bearer token");
  EXPECT_EQ(text(*r.find("models")), R"([["qwen3-tiny","model","zo-engine"]])");
  EXPECT_EQ(*r.find("generate_missing_key")->as_u64(), 16u);

  // Streams carry what the unary calls answer.
  EXPECT_EQ(*at("generate", "code").as_u64(), 0u);
  EXPECT_EQ(at("generate", "status").as_string(), "Finished");
  EXPECT_EQ(at("generate", "tokens").items().size(), 8u);
  EXPECT_EQ(*at("stream_generate", "code").as_u64(), 0u);
  EXPECT_EQ(text(at("stream_generate", "tokens")), text(at("generate", "tokens")));
  EXPECT_EQ(at("stream_generate", "events").items().front().as_string(), "request");
  EXPECT_EQ(at("stream_generate", "events").items().back().as_string(), "response");

  EXPECT_EQ(at("completion", "object").as_string(), "text_completion");
  EXPECT_TRUE(at("completion", "id").as_string().starts_with("cmpl-"));
  EXPECT_EQ(*at("stream_completion", "code").as_u64(), 0u);
  EXPECT_FALSE(at("completion", "text").as_string().empty());
  EXPECT_EQ(at("stream_completion", "text").as_string(), at("completion", "text").as_string());
  EXPECT_EQ(text(at("stream_completion", "objects")), R"(["text_completion.chunk"])");
  EXPECT_EQ(at("stream_completion", "finish").as_string(), at("completion", "finish").as_string());

  EXPECT_EQ(at("chat", "object").as_string(), "chat.completion");
  EXPECT_EQ(at("chat", "role").as_string(), "assistant");
  EXPECT_EQ(*at("stream_chat", "code").as_u64(), 0u);
  EXPECT_FALSE(at("chat", "text").as_string().empty());
  EXPECT_EQ(at("stream_chat", "text").as_string(), at("chat", "text").as_string());
  EXPECT_EQ(at("stream_chat", "roles").items().front().as_string(), "assistant");
  EXPECT_EQ(at("stream_chat", "finish").as_string(), at("chat", "finish").as_string());

  // Refusals with their codes and texts.
  const base::json::Value& bad = *r.find("malformed");
  EXPECT_EQ(text(*bad.find("chat_empty")), R"({"code":3,"details":"chat.completions requires at least one message"})");
  EXPECT_EQ(text(*bad.find("unknown_model")),
            R"({"code":5,"details":"requested model is not loaded; loaded models: qwen3-tiny"})");
  EXPECT_EQ(text(*bad.find("embeddings_empty")), R"({"code":3,"details":"embedding input must not be empty"})");

  // One sequence through the micro-batcher, two as one job; the tiny pack's rows are 64 wide.
  EXPECT_EQ(text(at("embeddings", "one")),
            R"({"code":0,"object":"list","model":"qwen3-tiny","indices":[0],"dims":[64],)"
            R"("usage":{"prompt_tokens":2,"total_tokens":2}})");
  EXPECT_EQ(text(at("embeddings", "two")),
            R"({"code":0,"object":"list","model":"qwen3-tiny","indices":[0,1],"dims":[64,64],)"
            R"("usage":{"prompt_tokens":5,"total_tokens":5}})");

  EXPECT_EQ(*r.find("deadline")->as_u64(), 4u);      // DEADLINE_EXCEEDED
  EXPECT_EQ(*at("cancelled", "code").as_u64(), 1u);  // CANCELLED
  EXPECT_EQ(*r.find("after_cancel")->as_u64(), 0u);
  EXPECT_EQ(*at("concurrent", "ok").as_u64(), 100u);
}

// argv: modules folder, proto file, address, key. The request options of the generation methods,
// one row each: text input, seeded sampling repeated and streamed, output limits (a budget of n
// tokens ends by the limit, or earlier with "stop"), stops whole and streamed, system prompts, and
// refusals with their codes.
constexpr std::string_view kGrpcOptionsScript = R"JS(
const path = require('path');
const grpc = require(path.join(process.argv[2], '@grpc/grpc-js'));
const loader = require(path.join(process.argv[2], '@grpc/proto-loader'));
const def = loader.loadSync(process.argv[3], { keepCase: true, longs: String, defaults: true });
const ZoEngine = grpc.loadPackageDefinition(def).zo_engine.v1.ZoEngine;
const client = new ZoEngine(process.argv[4], grpc.credentials.createInsecure());
const meta = () => { const m = new grpc.Metadata(); m.add('authorization', 'Bearer ' + process.argv[5]); return m; };
const unary = (method, request) => new Promise((resolve, reject) =>
  client[method](request, meta(), (err, reply) => (err ? reject(err) : resolve(reply))));
const stream = (method, request) => new Promise((resolve, reject) => {
  const items = [];
  const call = client[method](request, meta());
  call.on('data', (item) => items.push(item));
  call.on('error', reject);
  call.on('end', () => resolve(items));
});
const messages = [{ role: 'user', content: 'Write one short sentence about the sea.' }];
// A budget of n tokens ends by the limit ("length"), or earlier with "stop".
const limited = (finish, tokens, n) => (tokens === n ? finish === 'length' : tokens < n && finish === 'stop');
const cases = {
  generate_text: async () => {
    const r = await unary('Generate', { input_text: 'Once upon a time', max_output_tokens: 3 });
    return { status: r.status, prompt: r.prompt_tokens.length > 0, limited: limited(r.finish_reason, r.output_tokens.length, 3) };
  },
  generate_seed: async () => {
    const req = { input_tokens: [11, 12, 13], max_output_tokens: 6, sampling: { temperature: 1, top_k: 20, seed: 9 } };
    const a = (await unary('Generate', req)).output_tokens.join();
    const b = (await unary('Generate', req)).output_tokens.join();
    const s = (await stream('StreamGenerate', req)).filter((e) => e.event === 'step').map((e) => e.step.delta_tokens).flat().join();
    return { repeated: a === b, streamed: s === a };
  },
  completion_limit: async () => {
    const r = await unary('Completion', { prompt: 'Once upon a time', max_tokens: 3 });
    return limited(r.choices[0].finish_reason, r.usage.completion_tokens, 3);
  },
  completion_stop: async () => {
    const first = Array.from((await unary('Completion', { prompt: 'Once upon a time', max_tokens: 8 })).choices[0].text)[0];
    const req = { prompt: 'Once upon a time', max_tokens: 8, stop: [first] };
    const r = await unary('Completion', req);
    const s = await stream('StreamCompletion', req);
    return { whole: [r.choices[0].finish_reason, r.choices[0].text.includes(first)],
             streamed: [s[s.length - 1].choices[0].finish_reason, s.map((c) => c.choices[0].text).join('') === r.choices[0].text] };
  },
  chat_system: async () => {
    const plain = await unary('ChatCompletion', { messages, max_tokens: 2 });
    const sys = await unary('ChatCompletion', { messages: [{ role: 'system', content: 'You are terse.' }, ...messages], max_tokens: 2 });
    return sys.usage.prompt_tokens > plain.usage.prompt_tokens;
  },
  chat_seed: async () => {
    const req = { messages, max_tokens: 6, temperature: 1, seed: 5 };
    const a = (await unary('ChatCompletion', req)).choices[0].message.content;
    const b = (await unary('ChatCompletion', req)).choices[0].message.content;
    const s = (await stream('StreamChatCompletion', req)).map((c) => c.choices[0].message.content).join('');
    return { repeated: a === b, streamed: s === a };
  },
  chat_stop: async () => {
    const first = Array.from((await unary('ChatCompletion', { messages, max_tokens: 8 })).choices[0].message.content)[0];
    const req = { messages, max_tokens: 8, stop: [first] };
    const r = await unary('ChatCompletion', req);
    const s = await stream('StreamChatCompletion', req);
    return { whole: [r.choices[0].finish_reason, r.choices[0].message.content.includes(first)],
             streamed: [s[s.length - 1].choices[0].finish_reason, s.map((c) => c.choices[0].message.content).join('') === r.choices[0].message.content] };
  },
  chat_bad_role: async () => unary('ChatCompletion', { messages: [{ role: 'wizard', content: 'x' }], max_tokens: 2 }),
  completion_empty: async () => unary('Completion', { prompt: '', max_tokens: 2 }),
};
(async () => {
  const out = {};
  for (const [name, run] of Object.entries(cases)) {
    try {
      out[name] = await run();
    } catch (e) {
      out[name] = { code: e.code, details: e.details };
    }
  }
  console.log(JSON.stringify(out));
  client.close();
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(GrpcClientTest, GenerationOptionsAsTheClientReadsThem) {
  const std::filesystem::path modules = grpc_client_modules();
  if (auto missing = node_client_missing(modules / "@grpc/grpc-js/package.json", "grpc-client.sh"))
    GTEST_SKIP() << *missing;
  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const uint16_t grpc_port = free_loopback_port();
  ASSERT_NE(grpc_port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(grpc_port);
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "qwen3-tiny",
                        "--api-key", "sekret", "--grpc-bind-address", address});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::string proto = std::string(ZO_SOURCE_DIR) + "/src/server/grpc/zo_engine.proto";
  auto result = run_node_client(dir.path(), kGrpcOptionsScript, {modules.string(), proto, address, "sekret"});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::pair<const char*, std::string> rows[] = {
      {"generate_text", R"({"status":"Finished","prompt":true,"limited":true})"},
      {"generate_seed", R"({"repeated":true,"streamed":true})"},
      {"completion_limit", "true"},
      {"completion_stop", R"({"whole":["stop",false],"streamed":["stop",true]})"},
      {"chat_system", "true"},
      {"chat_seed", R"({"repeated":true,"streamed":true})"},
      {"chat_stop", R"({"whole":["stop",false],"streamed":["stop",true]})"},
      {"chat_bad_role",
       R"({"code":3,"details":"unsupported chat role; expected one of system, user, assistant, tool, function, principle"})"},
      {"completion_empty", R"({"code":3,"details":"generate request requires input_tokens or input_text"})"},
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
