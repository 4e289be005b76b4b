// One model served through every protocol at once, each driven by its own client on Node.js:
// the OpenAI client (npm "openai", scripts/setup.d/openai-client.sh), the Anthropic and Ollama
// clients (npm "@anthropic-ai/sdk" and "ollama", scripts/setup.d/compat-clients.sh), the gRPC
// client (npm "@grpc/grpc-js" and "@grpc/proto-loader", scripts/setup.d/grpc-client.sh) and
// plain fetch for the llama-server-style and native routes. A greedy chat, a conversation and a
// greedy completion must give the same text, the same token counts and the matching finish
// reason on every protocol (OpenAI chat, completions and Responses among them), whole and
// streamed; an unknown model is refused alike everywhere; the native stepwise routes reach the
// tokens of /v1/generate; a client that goes away mid-stream or mid-reply must leave no job,
// stream or KV block table behind, and the next request must be served; on a KV pool that holds
// only a few requests at once, concurrent requests that each fit alone must all finish with the
// answers they have alone. Skipped when Node.js or a client is missing.

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// The three npm client folders, or why a test cannot run.
struct ClientModules {
  std::filesystem::path openai;
  std::filesystem::path compat;
  std::filesystem::path grpc;
};

std::optional<std::string> clients_missing(const ClientModules& m) {
  if (auto missing = node_client_missing(m.openai / "openai/package.json", "openai-client.sh")) return missing;
  if (auto missing = node_client_missing(m.compat / "ollama/package.json", "compat-clients.sh")) return missing;
  if (auto missing = node_client_missing(m.compat / "@anthropic-ai/sdk/package.json", "compat-clients.sh")) {
    return missing;
  }
  return node_client_missing(m.grpc / "@grpc/grpc-js/package.json", "grpc-client.sh");
}

ClientModules client_modules() {
  return {npm_client_dir("ZO_OPENAI_CLIENT_DIR", "openai-client") / "node_modules",
          npm_client_dir("ZO_COMPAT_CLIENTS_DIR", "compat-clients") / "node_modules",
          npm_client_dir("ZO_GRPC_CLIENT_DIR", "grpc-client") / "node_modules"};
}

// A tiny qwen3 pack served as "qwen3-tiny" with the key "sekret", over HTTP and gRPC.
class CrossProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = clients_missing(modules_)) GTEST_SKIP() << *missing;
    write_tiny_pack(dir_.path() / "pack", zo::tools::TestPackFamily::Qwen3);
    const uint16_t grpc_port = free_loopback_port();
    ASSERT_NE(grpc_port, 0);
    grpc_address_ = "127.0.0.1:" + std::to_string(grpc_port);
    std::vector<std::string> args{"--mlx-model-artifacts-dir",
                                  (dir_.path() / "pack").string(),
                                  "--model-id",
                                  "qwen3-tiny",
                                  "--api-key",
                                  "sekret",
                                  "--grpc-bind-address",
                                  grpc_address_};
    for (std::string& a : extra_server_args()) args.push_back(std::move(a));
    server_.emplace(std::move(args));
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
  }
  // Options a fixture adds to the server's command line.
  virtual std::vector<std::string> extra_server_args() const { return {}; }

  // Runs `script` with argv: the three module folders, the proto file, the HTTP base address,
  // the gRPC address, then `extra`.
  base::Result<base::json::Value> run(std::string_view script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        modules_.openai.string(), modules_.compat.string(),
        modules_.grpc.string(),   std::string(ZO_SOURCE_DIR) + "/src/server/grpc/zo_engine.proto",
        server_->url(),           grpc_address_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_node_client(dir_.path(), script, std::move(args));
  }

  ClientModules modules_ = client_modules();
  TempDir dir_;
  std::string grpc_address_;
  std::optional<ServerProcess> server_;
};

// The clients of every protocol, set up from argv; shared by the scripts below.
constexpr std::string_view kClientsPrelude = R"JS(
const path = require('path');
const [openaiDir, compatDir, grpcDir, protoFile, base, grpcAddress] = process.argv.slice(2, 8);
const extra = process.argv.slice(8);
const OpenAI = require(path.join(openaiDir, 'openai'));
const Anthropic = require(path.join(compatDir, '@anthropic-ai/sdk'));
const { Ollama } = require(path.join(compatDir, 'ollama'));
const grpc = require(path.join(grpcDir, '@grpc/grpc-js'));
const loader = require(path.join(grpcDir, '@grpc/proto-loader'));
const model = 'qwen3-tiny';
const key = 'sekret';
const openai = new OpenAI({ baseURL: base + '/v1', apiKey: key, maxRetries: 0 });
const anthropic = new Anthropic({ baseURL: base, authToken: key, apiKey: null, maxRetries: 0 });
const ollama = new Ollama({ host: base, headers: { Authorization: 'Bearer ' + key } });
const def = loader.loadSync(protoFile, { keepCase: true, longs: String, defaults: true });
const ZoEngine = grpc.loadPackageDefinition(def).zo_engine.v1.ZoEngine;
const rpc = new ZoEngine(grpcAddress, grpc.credentials.createInsecure());
const meta = () => { const m = new grpc.Metadata(); m.add('authorization', 'Bearer ' + key); return m; };
const unary = (method, request) => new Promise((resolve, reject) => {
  rpc[method](request, meta(), (err, reply) => (err ? reject(err) : resolve(reply)));
});
const streamed = (method, request) => new Promise((resolve, reject) => {
  const items = [];
  const call = rpc[method](request, meta());
  call.on('data', (item) => items.push(item));
  call.on('error', reject);
  call.on('end', () => resolve(items));
});
const post = async (route, body, signal) => {
  const r = await fetch(base + route, { method: 'POST', body: JSON.stringify(body), signal,
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + key } });
  const text = await r.text();
  if (r.status !== 200) throw new Error(route + ' answered ' + r.status + ': ' + text);
  return JSON.parse(text);
};
// Native stream events: one JSON document per "data:" line of the event stream.
const sseEvents = (text) => text.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trim())
  .filter((d) => d && d !== '[DONE]').map((d) => JSON.parse(d));
const done = (out) => { console.log(JSON.stringify(out)); rpc.close(); };
const fail = (e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); };
)JS";

// One greedy chat and one greedy completion on every protocol. argv extra: max tokens, then
// an optional stop text. Each row: text, prompt tokens, completion tokens, finish reason.
constexpr std::string_view kSameAnswerBody = R"JS(
const limit = Number(extra[0]);
const chatStop = extra[1] ? [extra[1]] : undefined;
const completionStop = extra[2] ? [extra[2]] : undefined;
const question = 'Write one short sentence about the sea.';
const messages = [{ role: 'user', content: question }];
const prompt = 'Paris is';
const row = (text, prompt_tokens, completion_tokens, finish) => ({ text, prompt_tokens, completion_tokens, finish });
(async () => {
  const chat = {};
  const c = await openai.chat.completions.create({ model, messages, max_tokens: limit, temperature: 0, stop: chatStop });
  chat.openai = row(c.choices[0].message.content || '', c.usage.prompt_tokens, c.usage.completion_tokens,
                    c.choices[0].finish_reason);
  {
    let text = '';
    let finish = null;
    let usage = null;
    const s = await openai.chat.completions.create({ model, messages, max_tokens: limit, temperature: 0, stop: chatStop,
                                                     stream: true, stream_options: { include_usage: true } });
    for await (const chunk of s) {
      if (chunk.usage) usage = chunk.usage;
      const choice = chunk.choices[0];
      if (!choice) continue;
      if (choice.delta && choice.delta.content) text += choice.delta.content;
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    chat.openai_stream = row(text, usage && usage.prompt_tokens, usage && usage.completion_tokens, finish);
  }
  const a = await anthropic.messages.create({ model, messages, max_tokens: limit, temperature: 0,
                                              stop_sequences: chatStop });
  chat.anthropic = row(a.content[0].text, a.usage.input_tokens, a.usage.output_tokens, a.stop_reason);
  if (!chatStop) {
    // Responses takes no stop strings; its status tells the limit ("incomplete") from the end.
    const r = await openai.responses.create({ model, input: question, max_output_tokens: limit, temperature: 0 });
    chat.responses = row(r.output_text, r.usage.input_tokens, r.usage.output_tokens,
                         r.status === 'incomplete' ? r.incomplete_details.reason : r.status);
  }
  const options = { temperature: 0, num_predict: limit, stop: chatStop };
  const o = await ollama.chat({ model, messages, options });
  chat.ollama = row(o.message.content, o.prompt_eval_count, o.eval_count, o.done_reason);
  {
    let text = '';
    let last = null;
    for await (const part of await ollama.chat({ model, messages, options, stream: true })) {
      text += part.message.content;
      last = part;
    }
    chat.ollama_stream = row(text, last.prompt_eval_count, last.eval_count, last.done_reason);
  }
  const grpcChat = { model, messages, max_tokens: limit, temperature: 0, stop: chatStop || [] };
  const g = await unary('ChatCompletion', grpcChat);
  chat.grpc = row(g.choices[0].message.content, g.usage.prompt_tokens, g.usage.completion_tokens,
                  g.choices[0].finish_reason);
  {
    const items = await streamed('StreamChatCompletion', grpcChat);
    const lastChunk = items[items.length - 1];
    chat.grpc_stream = row(items.map((x) => x.choices[0].message.content).join(''), null, null,
                           lastChunk.choices[0].finish_reason);
  }

  const completion = {};
  const completionOptions = { temperature: 0, num_predict: limit, stop: completionStop };
  const k = await openai.completions.create({ model, prompt, max_tokens: limit, temperature: 0, stop: completionStop });
  completion.openai = row(k.choices[0].text, k.usage.prompt_tokens, k.usage.completion_tokens,
                          k.choices[0].finish_reason);
  {
    let text = '';
    let finish = null;
    let usage = null;
    const s = await openai.completions.create({ model, prompt, max_tokens: limit, temperature: 0, stop: completionStop,
                                                stream: true, stream_options: { include_usage: true } });
    for await (const chunk of s) {
      if (chunk.usage) usage = chunk.usage;
      const choice = chunk.choices[0];
      if (!choice) continue;
      text += choice.text || '';
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    completion.openai_stream = row(text, usage && usage.prompt_tokens, usage && usage.completion_tokens, finish);
  }
  const og = await ollama.generate({ model, prompt, options: completionOptions });
  completion.ollama = row(og.response, og.prompt_eval_count, og.eval_count, og.done_reason);
  {
    let text = '';
    let last = null;
    for await (const part of await ollama.generate({ model, prompt, options: completionOptions, stream: true })) {
      text += part.response;
      last = part;
    }
    completion.ollama_stream = row(text, last.prompt_eval_count, last.eval_count, last.done_reason);
  }
  const grpcCompletion = { model, prompt, max_tokens: limit, temperature: 0, stop: completionStop || [] };
  const gk = await unary('Completion', grpcCompletion);
  completion.grpc = row(gk.choices[0].text, gk.usage.prompt_tokens, gk.usage.completion_tokens,
                        gk.choices[0].finish_reason);
  {
    const items = await streamed('StreamCompletion', grpcCompletion);
    const lastChunk = items[items.length - 1];
    completion.grpc_stream = row(items.map((x) => x.choices[0].text).join(''), null, null,
                                 lastChunk.choices[0].finish_reason);
  }

  // The native routes on the token ids the llama-server-style routes give for the same prompts:
  // the rendered chat prompt (its special tokens parsed) and the plain prompt.
  const native = {};
  if (!chatStop && !completionStop) {
    const rendered = await post('/apply-template', { messages });
    const chatIds = (await post('/tokenize', { content: rendered.prompt, parse_special: true })).tokens;
    const promptIds = (await post('/tokenize', { content: prompt })).tokens;
    for (const [name, ids] of [['chat', chatIds], ['completion', promptIds]]) {
      const request = { input_tokens: ids, max_output_tokens: limit, sampling: { temperature: 0 } };
      const whole = await post('/v1/generate', request);
      const tokens = whole.output_tokens.map(Number);
      const text = (await post('/detokenize', { tokens })).content;
      const r = await fetch(base + '/v1/generate/stream', { method: 'POST', body: JSON.stringify(request),
        headers: { 'content-type': 'application/json', authorization: 'Bearer ' + key } });
      const events = sseEvents(await r.text());
      const last = events.length ? events[events.length - 1] : {};
      native[name] = row(text, ids.length, tokens.length, whole.finish_reason);
      native[name + '_stream'] = row(JSON.stringify(last.output_tokens) === JSON.stringify(whole.output_tokens) ? text : null,
                                     (last.prompt_tokens || []).length, (last.output_tokens || []).length, last.finish_reason);
    }
  }
  // A conversation with a system prompt, an earlier answer and a last assistant turn to go on
  // from: Anthropic takes the system prompt apart, the others as the first message.
  const conversation = {};
  if (!chatStop && !completionStop) {
    const system = 'You answer briefly.';
    const turns = [{ role: 'user', content: 'Hello there' }, { role: 'assistant', content: 'Hi! How can I help?' },
                   { role: 'user', content: question }, { role: 'assistant', content: 'The sea is' }];
    const all = [{ role: 'system', content: system }, ...turns];
    const v = await openai.chat.completions.create({ model, messages: all, max_tokens: limit, temperature: 0 });
    conversation.openai = row(v.choices[0].message.content, v.usage.prompt_tokens, v.usage.completion_tokens,
                              v.choices[0].finish_reason);
    const w = await anthropic.messages.create({ model, system, messages: turns, max_tokens: limit, temperature: 0 });
    conversation.anthropic = row(w.content[0].text, w.usage.input_tokens, w.usage.output_tokens, w.stop_reason);
    const x = await ollama.chat({ model, messages: all, options: { temperature: 0, num_predict: limit } });
    conversation.ollama = row(x.message.content, x.prompt_eval_count, x.eval_count, x.done_reason);
    const y = await unary('ChatCompletion', { model, messages: all, max_tokens: limit, temperature: 0 });
    conversation.grpc = row(y.choices[0].message.content, y.usage.prompt_tokens, y.usage.completion_tokens,
                            y.choices[0].finish_reason);
    const rendered = await post('/apply-template', { messages: all });
    conversation.template_tokens = (await post('/tokenize', { content: rendered.prompt, parse_special: true }))
      .tokens.length;
  }
  done({ chat, completion, conversation, native });
})().catch(fail);
)JS";

const std::string kSameAnswerScript = std::string(kClientsPrelude) + std::string(kSameAnswerBody);

// Each case: the output limit, the chat and completion stop strings (none: run to the limit), and
// the finish reason expected on the protocols that say "length" and "stop". The stops cut the
// greedy answers of the tiny pack: the chat answer is line feeds, the completion answer
// "lulululungngngngVmSmS".
TEST_F(CrossProtocolTest, AGreedyPromptGivesTheSameAnswerOnEveryProtocol) {
  struct Case {
    const char* what;
    std::string limit;
    std::string chat_stop;
    std::string completion_stop;
    const char* finish;
  };
  const Case cases[] = {
      {"the limit ends both", "12", "", "", "length"},
      {"a stop ends both", "12", "\n\n\n", "ng", "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = run(kSameAnswerScript, {c.limit, c.chat_stop, c.completion_stop});
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string all = base::json::write(*result);
    const bool stopped = std::string_view(c.finish) == "stop";
    for (const char* kind : {"chat", "completion"}) {
      SCOPED_TRACE(kind);
      const base::json::Value& rows = *result->find(kind);
      const base::json::Value& reference = *rows.find("openai");
      const std::string text = reference.find("text")->as_string();
      const uint64_t prompt_tokens = *reference.find("prompt_tokens")->as_u64();
      const uint64_t completion_tokens = *reference.find("completion_tokens")->as_u64();
      EXPECT_GT(prompt_tokens, 0u);
      if (stopped) {
        EXPECT_LT(completion_tokens, 12u) << all;
      } else {
        EXPECT_EQ(completion_tokens, 12u) << all;
        EXPECT_FALSE(text.empty()) << all;
      }
      for (const auto& [name, row] : rows.members()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(row.find("text")->as_string(), text) << all;
        std::string finish = c.finish;
        if (name == "anthropic") finish = stopped ? "stop_sequence" : "max_tokens";
        if (name == "responses") finish = "max_output_tokens";
        EXPECT_EQ(row.find("finish")->as_string(), finish) << all;
        // The gRPC text streams carry no counts, nor does Ollama's stop line.
        const base::json::Value* prompt = row.find("prompt_tokens");
        const base::json::Value* completion = row.find("completion_tokens");
        if (name == "grpc_stream" || (stopped && name == "ollama_stream")) continue;
        ASSERT_TRUE(prompt != nullptr && completion != nullptr) << all;
        EXPECT_EQ(prompt->as_u64(), prompt_tokens) << all;
        EXPECT_EQ(completion->as_u64(), completion_tokens) << all;
      }
      if (stopped) continue;
      if (std::string_view(kind) == "chat") {
        // The conversation reads the same on the chat protocols, its prompt as the template renders it.
        const base::json::Value& talk = *result->find("conversation");
        const std::string first = base::json::write(*talk.find("openai"));
        EXPECT_GT(*talk.find("openai")->find("prompt_tokens")->as_u64(), prompt_tokens) << all;
        EXPECT_EQ(talk.find("openai")->find("prompt_tokens")->as_u64(), talk.find("template_tokens")->as_u64());
        EXPECT_EQ(*talk.find("openai")->find("completion_tokens")->as_u64(), 12u) << all;
        for (const char* name : {"ollama", "grpc"}) EXPECT_EQ(base::json::write(*talk.find(name)), first) << name;
        const base::json::Value& a = *talk.find("anthropic");
        EXPECT_EQ(a.find("text")->as_string(), talk.find("openai")->find("text")->as_string());
        EXPECT_EQ(a.find("prompt_tokens")->as_u64(), talk.find("openai")->find("prompt_tokens")->as_u64());
        EXPECT_EQ(*a.find("completion_tokens")->as_u64(), 12u);
        EXPECT_EQ(a.find("finish")->as_string(), "max_tokens");
      }
      // The native routes, fed the ids of the same prompt, generate the same tokens.
      for (const std::string& name : {std::string(kind), std::string(kind) + "_stream"}) {
        SCOPED_TRACE(name);
        const base::json::Value* row = result->find("native")->find(name);
        ASSERT_NE(row, nullptr) << all;
        EXPECT_EQ(base::json::write(*row),
                  base::json::write(base::json::parse(R"({"text":)" + base::json::write(base::json::Value(text)) +
                                                      R"(,"prompt_tokens":)" + std::to_string(prompt_tokens) +
                                                      R"(,"completion_tokens":12,"finish":"max_output_tokens"})")
                                        .value()));
      }
    }
  }
}

// Each client leaves a long stream after its third item, the way its own API does it: breaking
// out of the OpenAI client's async iterator, the Ollama client's abort(), aborting a plain fetch
// of the native stream, cancelling the gRPC call; and each gives up on a long whole reply while
// it is being generated (an aborted request, a cancelled call). Then a short chat must be served, and once the
// server is idle /metrics must show no job, stream, request record or KV block table left, every
// KV block free or in the prefix cache, and far fewer tokens scheduled than the abandoned stream
// asked for (a stream run to its end would schedule them all). Prints one row per client.
constexpr std::string_view kDisconnectBody = R"JS(
const limit = 12000;
const messages = [{ role: 'user', content: 'Write a long story about the sea.' }];
const prompt = 'Paris is';
const sample = async () => {
  const r = await fetch(base + '/metrics', { headers: { authorization: 'Bearer ' + key } });
  const page = await r.text();
  const value = (name) => {
    const line = page.split('\n').find((l) => l.startsWith(name + ' '));
    return line === undefined ? null : Number(line.slice(name.length + 1));
  };
  return { jobs: value('zo_engine_jobs_in_flight'), streams: value('zo_engine_generation_active_streams'),
           records: value('zo_engine_request_active_records'), tables: value('zo_engine_kv_block_tables'),
           grpc: value('zo_engine_grpc_requests_in_flight'), http: value('zo_engine_http_requests_in_flight'),
           scheduled: value('zo_engine_scheduled_tokens_total'), free: value('zo_engine_kv_free_blocks'),
           cached: value('zo_engine_kv_cached_blocks'), blocks: value('zo_runtime_kv_pages_total') };
};
// Nothing running: no job holds admission, no worker stream, no call but the scrape itself.
const idle = (m) => m.jobs === 0 && m.streams === 0 && m.grpc === 0 && m.http === 1;
// The Ollama client's way of leaving a stream: abort() once three items have come.
const abortAfterThree = async (s) => {
  let items = 0;
  try {
    for await (const _ of s) {
      if (++items === 3) {
        s.abort();
        break;
      }
    }
  } catch (e) {
    if (e.name !== 'AbortError') throw e;
  }
  return 'after ' + items + ' items';
};
const leave = {
  openai_chat: async () => {
    let items = 0;
    const s = await openai.chat.completions.create({ model, messages, max_tokens: limit, temperature: 0,
                                                     stream: true });
    for await (const _ of s) if (++items === 3) break;
    return 'after ' + items + ' items';
  },
  openai_completion: async () => {
    let items = 0;
    const s = await openai.completions.create({ model, prompt, max_tokens: limit, temperature: 0, stream: true });
    for await (const _ of s) if (++items === 3) break;
    return 'after ' + items + ' items';
  },
  ollama_chat: async () => abortAfterThree(
      await ollama.chat({ model, messages, options: { temperature: 0, num_predict: limit }, stream: true })),
  ollama_generate: async () => abortAfterThree(
      await ollama.generate({ model, prompt, options: { temperature: 0, num_predict: limit }, stream: true })),
  native_fetch: async () => {
    const controller = new AbortController();
    const r = await fetch(base + '/v1/generate/stream', { method: 'POST', signal: controller.signal,
      headers: { 'content-type': 'application/json', authorization: 'Bearer ' + key },
      body: JSON.stringify({ input_tokens: [11, 12, 13], max_output_tokens: limit, sampling: { ignore_eos: true } }) });
    const reader = r.body.getReader();
    let items = 0;
    while (items < 3) {
      const { done: end } = await reader.read();
      if (end) break;
      items += 1;
    }
    controller.abort();
    await reader.cancel().catch(() => {});
    return 'after ' + items + ' items';
  },
  grpc_chat: () => new Promise((resolve) => {
    let items = 0;
    const call = rpc.StreamChatCompletion({ model, messages, max_tokens: limit, temperature: 0 }, meta());
    call.on('data', () => { if (++items === 3) call.cancel(); });
    call.on('error', () => resolve('after ' + items + ' items'));
    call.on('end', () => resolve('after ' + items + ' items'));
  }),
  grpc_generate: () => new Promise((resolve) => {
    let items = 0;
    const call = rpc.StreamGenerate({ input_tokens: [11, 12, 13], max_output_tokens: limit }, meta());
    call.on('data', () => { if (++items === 3) call.cancel(); });
    call.on('error', () => resolve('after ' + items + ' items'));
    call.on('end', () => resolve('after ' + items + ' items'));
  }),
};
// A whole reply the client gives up on while it is being generated: its request is aborted (the
// gRPC call cancelled) 100 ms after it was sent, long before the limit's tokens could be made.
const abandoned = async (call) => {
  const controller = new AbortController();
  setTimeout(() => controller.abort(), 100);
  try {
    await call(controller.signal);
    return 'after the reply';
  } catch (e) {
    return controller.signal.aborted ? 'before the reply' : 'failed: ' + e.message;
  }
};
const abortable = (signal) => new Ollama({ host: base, headers: { Authorization: 'Bearer ' + key },
                                          fetch: (url, init) => fetch(url, { ...init, signal }) });
Object.assign(leave, {
  openai_chat_whole: () => abandoned((signal) =>
    openai.chat.completions.create({ model, messages, max_tokens: limit, temperature: 0 }, { signal })),
  anthropic_whole: () => abandoned((signal) =>
    anthropic.messages.create({ model, messages, max_tokens: limit, temperature: 0 }, { signal })),
  ollama_generate_whole: () => abandoned((signal) =>
    abortable(signal).generate({ model, prompt, options: { temperature: 0, num_predict: limit } })),
  native_fetch_whole: () => abandoned((signal) => post('/v1/generate', { input_tokens: [11, 12, 13],
    max_output_tokens: limit, sampling: { ignore_eos: true } }, signal)),
  grpc_chat_whole: () => abandoned((signal) => new Promise((resolve, reject) => {
    const call = rpc.ChatCompletion({ model, messages, max_tokens: limit, temperature: 0 }, meta(),
                                    (err, reply) => (err ? reject(err) : resolve(reply)));
    signal.addEventListener('abort', () => call.cancel());
  })),
});
(async () => {
  const out = {};
  for (const [name, run] of Object.entries(leave)) {
    const before = await sample();
    const left = await run();
    const next = await openai.chat.completions.create({ model, messages, max_tokens: 4, temperature: 0 });
    let after = await sample();
    for (let i = 0; i < 500 && !idle(after); i++) {
      await new Promise((r) => setTimeout(r, 10));
      after = await sample();
    }
    // The engine gauges are those of the latest step: one more short request brings them up to
    // date after a cancellation that no step followed.
    await post('/v1/generate', { input_tokens: [11], max_output_tokens: 1 });
    const fresh = await sample();
    out[name] = { left, next: [next.choices[0].finish_reason, next.usage.completion_tokens], idle: idle(after),
                  // Every KV block is free again or held by the prefix cache.
                  engine: [fresh.records, fresh.tables, fresh.free + fresh.cached === fresh.blocks],
                  scheduled_below_limit: fresh.scheduled - before.scheduled < limit, after, fresh };
  }
  done(out);
})().catch(fail);
)JS";

const std::string kDisconnectScript = std::string(kClientsPrelude) + std::string(kDisconnectBody);

TEST_F(CrossProtocolTest, AClientLeavingAStreamOrAWholeReplyFreesItsAdmissionAndKv) {
  auto result = run(kDisconnectScript);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 12u) << base::json::write(*result);
  for (const auto& [name, row] : result->members()) {
    SCOPED_TRACE(name);
    const std::string text = base::json::write(row);
    EXPECT_EQ(row.find("left")->as_string(), name.ends_with("_whole") ? "before the reply" : "after 3 items") << text;
    EXPECT_EQ(base::json::write(*row.find("next")), R"(["length",4])") << text;
    EXPECT_TRUE(row.find("idle")->as_bool()) << text;
    EXPECT_EQ(base::json::write(*row.find("engine")), "[0,0,true]") << text;
    EXPECT_TRUE(row.find("scheduled_below_limit")->as_bool()) << text;
  }
}

// The native stepwise routes through plain fetch: a submitted request waits until /v1/step moves
// it, steps bring it to the tokens /v1/generate gives for the same body, a waiting request
// cancels at once, a finished one keeps its report when cancelled, and the refusals carry their
// codes. Afterwards the server is idle: no job, stream, request record or block table left.
constexpr std::string_view kStepwiseBody = R"JS(
const call = async (method, route, body) => {
  const r = await fetch(base + route, { method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + key } });
  const text = await r.text();
  let doc = null;
  try { doc = JSON.parse(text); } catch (e) { doc = text; }
  return { status: r.status, doc };
};
const brief = (r) => ({ status: r.status, state: r.doc.state, output: r.doc.output_tokens,
                        cancel_requested: r.doc.cancel_requested });
const errorOf = (r) => [r.status, r.doc.error ? r.doc.error.code : r.doc];
(async () => {
  const body = { input_tokens: [11, 12, 13], max_output_tokens: 5, sampling: { ignore_eos: true } };
  const whole = await call('POST', '/v1/generate', body);
  const submitted = await call('POST', '/v1/requests', body);
  const id = submitted.doc.request_id;
  const before = await call('GET', '/v1/requests/' + id);
  let steps = 0;
  let now = before;
  while (steps < 50 && now.doc.state !== 'finished') {
    const step = await call('POST', '/v1/step');
    if (step.status !== 200) { now = step; break; }
    steps += 1;
    now = await call('GET', '/v1/requests/' + id);
  }
  const cancelFinished = await call('POST', '/v1/requests/' + id + '/cancel');
  const waiting = await call('POST', '/v1/requests', body);
  const cancelWaiting = await call('POST', '/v1/requests/' + waiting.doc.request_id + '/cancel');
  const again = await call('POST', '/v1/requests/' + waiting.doc.request_id + '/cancel');
  await call('POST', '/v1/step');
  const page = await (await fetch(base + '/metrics', { headers: { authorization: 'Bearer ' + key } })).text();
  const value = (name) => Number(page.split('\n').find((l) => l.startsWith(name + ' ')).slice(name.length + 1));
  done({
    generate: whole.doc.output_tokens,
    submitted: brief(submitted), before: brief(before), finished: brief(now), stepped: steps > 1,
    cancel_finished: brief(cancelFinished), cancel_waiting: brief(cancelWaiting), cancel_again: brief(again),
    refusals: {
      unknown_id: errorOf(await call('GET', '/v1/requests/987654')),
      generate_id: errorOf(await call('GET', '/v1/requests/' + whole.doc.request_id)),
      bad_id: (await call('GET', '/v1/requests/abc')).status,
      step_unknown_model: errorOf(await call('POST', '/v1/step?model=nope')),
      submit_unknown_model: errorOf(await call('POST', '/v1/requests', { ...body, model: 'nope' })),
    },
    idle: [value('zo_engine_jobs_in_flight'), value('zo_engine_generation_active_streams'),
           value('zo_engine_request_active_records'), value('zo_engine_kv_block_tables')],
  });
})().catch(fail);
)JS";

const std::string kStepwiseScript = std::string(kClientsPrelude) + std::string(kStepwiseBody);

TEST_F(CrossProtocolTest, StepwiseRoutesThroughFetchReachTheGenerateTokens) {
  auto result = run(kStepwiseScript);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string all = base::json::write(*result);
  const std::string tokens = base::json::write(*result->find("generate"));
  ASSERT_EQ(result->find("generate")->items().size(), 5u) << all;
  auto row = [&](std::string_view key) { return base::json::write(*result->find(key)); };
  EXPECT_EQ(row("submitted"), R"({"status":201,"state":"waiting","output":[],"cancel_requested":false})");
  EXPECT_EQ(row("before"), R"({"status":200,"state":"waiting","output":[],"cancel_requested":false})");
  EXPECT_EQ(row("finished"),
            R"({"status":200,"state":"finished","output":)" + tokens + R"(,"cancel_requested":false})");
  EXPECT_TRUE(result->find("stepped")->as_bool()) << all;
  EXPECT_EQ(row("cancel_finished"), row("finished"));
  EXPECT_EQ(row("cancel_waiting"), R"({"status":200,"state":"cancelled","output":[],"cancel_requested":true})");
  EXPECT_EQ(row("cancel_again"), row("cancel_waiting"));
  EXPECT_EQ(row("refusals"),
            R"({"unknown_id":[404,"request_not_found"],"generate_id":[404,"request_not_found"],"bad_id":400,)"
            R"("step_unknown_model":[400,"model_not_found"],"submit_unknown_model":[400,"model_not_found"]})");
  EXPECT_EQ(row("idle"), "[0,0,0,0]");
}

// An unknown model on every generating route, whole and streamed, as each client reads the
// refusal: the status (or gRPC code) and the message, before any stream has started.
constexpr std::string_view kUnknownModelBody = R"JS(
const messages = [{ role: 'user', content: 'hi' }];
const failure = async (call) => {
  try {
    const r = await call();
    if (r && r[Symbol.asyncIterator]) for await (const _ of r) {}
    return 'served';
  } catch (e) {
    const status = e.status !== undefined ? e.status : e.status_code;
    const message = (e.error && e.error.error && e.error.error.message) || (e.error && e.error.message) || e.error;
    return [status, message];
  }
};
const grpcStream = (method, request) => new Promise((resolve) => {
  let items = 0;
  const call = rpc[method](request, meta());
  call.on('data', () => { items += 1; });
  call.on('error', (e) => resolve([e.code, e.details, items]));
  call.on('end', () => resolve('served'));
});
const grpcUnary = (method, request) => unary(method, request).then(() => 'served', (e) => [e.code, e.details]);
const nativeStream = async () => {
  const r = await fetch(base + '/v1/generate/stream', { method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + key },
    body: JSON.stringify({ model: 'nope', input_tokens: [1], max_output_tokens: 2 }) });
  return [r.status, (await r.json()).error.message];
};
(async () => {
  const m = 'nope';
  done({
    openai_chat: await failure(() => openai.chat.completions.create({ model: m, messages, max_tokens: 2 })),
    openai_chat_stream: await failure(() => openai.chat.completions.create({ model: m, messages, max_tokens: 2,
                                                                             stream: true })),
    openai_completion: await failure(() => openai.completions.create({ model: m, prompt: 'x', max_tokens: 2 })),
    openai_completion_stream: await failure(() => openai.completions.create({ model: m, prompt: 'x', max_tokens: 2,
                                                                            stream: true })),
    anthropic: await failure(() => anthropic.messages.create({ model: m, messages, max_tokens: 2 })),
    ollama_chat: await failure(() => ollama.chat({ model: m, messages })),
    ollama_chat_stream: await failure(() => ollama.chat({ model: m, messages, stream: true })),
    ollama_generate: await failure(() => ollama.generate({ model: m, prompt: 'x' })),
    ollama_generate_stream: await failure(() => ollama.generate({ model: m, prompt: 'x', stream: true })),
    grpc_chat: await grpcUnary('ChatCompletion', { model: m, messages }),
    grpc_chat_stream: await grpcStream('StreamChatCompletion', { model: m, messages }),
    grpc_completion_stream: await grpcStream('StreamCompletion', { model: m, prompt: 'x' }),
    grpc_generate_stream: await grpcStream('StreamGenerate', { model: m, input_tokens: [1] }),
    native: await post('/v1/generate', { model: m, input_tokens: [1] }).then(() => 'served', (e) => e.message),
    native_stream: await nativeStream(),
  });
})().catch(fail);
)JS";

const std::string kUnknownModelScript = std::string(kClientsPrelude) + std::string(kUnknownModelBody);

TEST_F(CrossProtocolTest, AnUnknownModelIsRefusedOnEveryRouteWholeAndStreamed) {
  auto result = run(kUnknownModelScript);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string http = R"("requested model_id nope is not loaded; loaded models: qwen3-tiny")";
  const std::string grpc = R"("requested model is not loaded; loaded models: qwen3-tiny")";
  EXPECT_EQ(base::json::write(*result),
            R"({"openai_chat":[400,)" + http + R"(],"openai_chat_stream":[400,)" + http +
                R"(],"openai_completion":[400,)" + http + R"(],"openai_completion_stream":[400,)" + http +
                R"(],"anthropic":[400,)" + http + R"(],"ollama_chat":[404,)" + http +
                R"(],"ollama_chat_stream":[404,)" + http + R"(],"ollama_generate":[404,)" + http +
                R"(],"ollama_generate_stream":[404,)" + http + R"(],"grpc_chat":[5,)" + grpc +
                R"(],"grpc_chat_stream":[5,)" + grpc + R"(,0],"grpc_completion_stream":[5,)" + grpc +
                R"(,0],"grpc_generate_stream":[5,)" + grpc +
                R"(,0],)"
                R"("native":"/v1/generate answered 400: {\"error\":{\"type\":\"invalid_request_error\",)"
                R"(\"code\":\"model_not_found\",\"param\":null,\"message\":\"requested model_id nope is not )"
                R"(loaded; loaded models: qwen3-tiny\"}}","native_stream":[400,)" +
                http + "]}");
}

// The same server with a KV pool of 52 blocks of 16 tokens (832 tokens): about four of the
// requests below at their full length (a prompt of some 30 tokens and 160 output tokens).
class PoolPressureTest : public CrossProtocolTest {
 protected:
  std::vector<std::string> extra_server_args() const override {
    return {"--block-size-tokens", "16", "--total-blocks", "52"};
  }
};

// Each kind of request runs alone first, then twelve of them (two of each kind) at once. argv
// extra: the output limit and the number of concurrent requests. Prints each kind's answer
// alone (text, prompt and output tokens, finish reason), each concurrent request's answer or
// error, and the preemption counter of /metrics.
constexpr std::string_view kPoolPressureBody = R"JS(
const limit = Number(extra[0]);
const count = Number(extra[1]);
const messages = [{ role: 'user', content: 'Write one short sentence about the sea.' }];
const prompt = 'Paris is';
const row = (text, prompt_tokens, completion_tokens, finish) => ({ text, prompt_tokens, completion_tokens, finish });
const kinds = {
  chat: async () => {
    const c = await openai.chat.completions.create({ model, messages, max_tokens: limit, temperature: 0 });
    return row(c.choices[0].message.content || '', c.usage.prompt_tokens, c.usage.completion_tokens,
               c.choices[0].finish_reason);
  },
  chat_stream: async () => {
    let text = '';
    let finish = null;
    let usage = {};
    const s = await openai.chat.completions.create({ model, messages, max_tokens: limit, temperature: 0, stream: true,
                                                     stream_options: { include_usage: true } });
    for await (const chunk of s) {
      if (chunk.usage) usage = chunk.usage;
      const choice = chunk.choices[0];
      if (choice && choice.delta && choice.delta.content) text += choice.delta.content;
      if (choice && choice.finish_reason) finish = choice.finish_reason;
    }
    return row(text, usage.prompt_tokens, usage.completion_tokens, finish);
  },
  completion: async () => {
    const k = await openai.completions.create({ model, prompt, max_tokens: limit, temperature: 0 });
    return row(k.choices[0].text, k.usage.prompt_tokens, k.usage.completion_tokens, k.choices[0].finish_reason);
  },
  ollama: async () => {
    const o = await ollama.chat({ model, messages, options: { temperature: 0, num_predict: limit } });
    return row(o.message.content, o.prompt_eval_count, o.eval_count, o.done_reason);
  },
  anthropic: async () => {
    const a = await anthropic.messages.create({ model, messages, max_tokens: limit, temperature: 0 });
    return row(a.content[0].text, a.usage.input_tokens, a.usage.output_tokens, a.stop_reason);
  },
  grpc: async () => {
    const g = await unary('ChatCompletion', { model, messages, max_tokens: limit, temperature: 0 });
    return row(g.choices[0].message.content, g.usage.prompt_tokens, g.usage.completion_tokens,
               g.choices[0].finish_reason);
  },
};
const names = Object.keys(kinds);
(async () => {
  const alone = {};
  for (const name of names) alone[name] = await kinds[name]();
  const runs = Array.from({ length: count }, (_, i) => kinds[names[i % names.length]]());
  const together = (await Promise.allSettled(runs)).map((r, i) => ({
    kind: names[i % names.length],
    answer: r.status === 'fulfilled' ? r.value : null,
    error: r.status === 'fulfilled' ? null : String((r.reason && r.reason.message) || r.reason),
  }));
  const page = await (await fetch(base + '/metrics', { headers: { authorization: 'Bearer ' + key } })).text();
  const line = page.split('\n').find((l) => l.startsWith('zo_engine_preemptions_total '));
  done({ alone, together, preemptions: line ? Number(line.split(' ')[1]) : -1 });
})().catch(fail);
)JS";

// Twelve concurrent requests that each fit the pool alone, on a pool that holds about four:
// every one finishes with its full length and the greedy answer it has alone (requests that
// outgrew the pool were preempted and computed again, not failed), on every protocol, and
// /metrics counts the preemptions.
TEST_F(PoolPressureTest, ConcurrentRequestsThatFitAloneAllFinishWithTheirAloneAnswers) {
  auto result = run(std::string(kClientsPrelude) + std::string(kPoolPressureBody), {"160", "12"});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string all = base::json::write(*result);
  const base::json::Value& alone = *result->find("alone");
  for (const auto& [kind, answer] : alone.members()) {
    EXPECT_EQ(answer.find("completion_tokens")->as_u64(), 160u) << kind << " " << all;
    EXPECT_LT(*answer.find("prompt_tokens")->as_u64() + 160u, 52u * 16u) << kind;
  }
  std::size_t n = 0;
  for (const base::json::Value& run : result->find("together")->items()) {
    ++n;
    const std::string kind = run.find("kind")->as_string();
    SCOPED_TRACE(kind + " #" + std::to_string(n));
    ASSERT_TRUE(run.find("answer")->is_object()) << run.find("error")->as_string();
    EXPECT_EQ(base::json::write(*run.find("answer")), base::json::write(*alone.find(kind)));
  }
  EXPECT_EQ(n, 12u);
  EXPECT_GT(result->find("preemptions")->as_u64().value_or(0), 0u) << all;
}

}  // namespace
}  // namespace zo::server::e2e
