// The Ollama compatibility of the running program, checked with the official Ollama JavaScript
// client (npm package "ollama", fetched by scripts/setup.d/compat-clients.sh) on Node.js: model
// list, running models, show and version; chat and generate, each whole and streamed (the
// streamed text must equal the whole text under greedy sampling); images, which this build
// refuses; and Ollama's {"error": ...} replies as the client reads them. Skipped when Node.js or
// the client is missing.

#include <gtest/gtest.h>

#include "base/json.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

std::filesystem::path ollama_client_module() {
  return npm_client_dir("ZO_COMPAT_CLIENTS_DIR", "compat-clients") / "node_modules/ollama";
}

constexpr std::string_view kOllamaScript = R"JS(
const { Ollama } = require(process.argv[2]);
const client = new Ollama({ host: process.argv[3], headers: { Authorization: 'Bearer sekret' } });
const model = process.argv[4];
const options = { temperature: 0, seed: 0, num_predict: 16 };
const failure = async (call) => {
  try {
    const r = await call();
    if (r && r[Symbol.asyncIterator]) for await (const _ of r) {}
    return null;
  } catch (e) {
    return { status: e.status_code === undefined ? null : e.status_code, message: e.error || e.message };
  }
};
const collect = async (iter, pick) => {
  let text = '';
  let last = null;
  let lines = 0;
  for await (const part of iter) {
    lines += 1;
    text += pick(part);
    last = part;
  }
  return { text, lines, done: last.done, done_reason: last.done_reason || null, eval_count: last.eval_count };
};
(async () => {
  const tags = await client.list();
  const ps = await client.ps();
  const show = await client.show({ model });
  const version = await client.version();
  const messages = [{ role: 'user', content: 'Write one short sentence about the sea.' }];
  const chat = await client.chat({ model, messages, options });
  const chatStream = await collect(await client.chat({ model, messages, options, stream: true }),
                                   (p) => p.message.content);
  const prompt = 'Once upon a time';
  const gen = await client.generate({ model, prompt, options });
  const genStream = await collect(await client.generate({ model, prompt, options, stream: true }), (p) => p.response);
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex').toString('base64');
  const unload = await client.generate({ model, prompt: '', keep_alive: 0 });
  console.log(JSON.stringify({
    tags: tags.models.map((m) => [m.name, m.digest, m.details.family]),
    ps: ps.models.map((m) => [m.name, m.context_length, m.size_vram]),
    show: { parameters: show.parameters, template: show.template, capabilities: show.capabilities,
            modelfile: show.modelfile, arch: show.model_info['general.architecture'] },
    version: version.version,
    chat: { text: chat.message.content, role: chat.message.role, done: chat.done, done_reason: chat.done_reason,
            eval_count: chat.eval_count, prompt_eval_count: chat.prompt_eval_count },
    chat_stream: chatStream,
    gen: { text: gen.response, done_reason: gen.done_reason, eval_count: gen.eval_count,
           durations_equal: gen.total_duration === gen.eval_duration },
    gen_stream: genStream,
    unload: { done_reason: unload.done_reason, warning: unload.warning, response: unload.response },
    image: await failure(() => client.chat({ model, messages: [{ role: 'user', content: 'what is this', images: [png] }] })),
    bad_image: await failure(() => client.chat({ model, messages: [{ role: 'user', content: 'x', images: ['AAAA'] }] })),
    unknown_option: await failure(() => client.chat({ model, messages, options: { mirostat: 1, typical_p: 0.5 } })),
    unknown_model: await failure(() => client.chat({ model: 'no-such-model', messages })),
    show_missing: await failure(() => client.show({ model: 'no-such-model' })),
    bad_think: await failure(() => client.chat({ model, messages, think: 'loud' })),
  }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OllamaClientTest, ListsShowsChatsAndGeneratesWholeAndStreamed) {
  const std::filesystem::path module = ollama_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;

  const std::string model_id = "qwen3-tiny";
  auto result = run_node_client_on_tiny_server(module, kOllamaScript);
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value& r = *result;
  auto text = [&](std::string_view key) { return base::json::write(*r.find(key)); };
  EXPECT_EQ(text("tags"), R"([["qwen3-tiny","zo-engine:Mlx","qwen"]])");
  EXPECT_EQ(text("version"), R"("7.7.0")");
  const base::json::Value& ps = r.find("ps")->items().at(0);
  EXPECT_EQ(ps.items().at(0).as_string(), model_id);
  EXPECT_GT(*ps.items().at(1).as_u64(), 0u);
  EXPECT_EQ(*ps.items().at(2).as_u64(), 0u);
  const base::json::Value& show = *r.find("show");
  EXPECT_EQ(show.find("template")->as_string(), "qwen-chatml");
  EXPECT_EQ(show.find("modelfile")->as_string(), "# DE Durevo Ollama-compatible view for qwen3-tiny\nFROM qwen3-tiny");
  EXPECT_EQ(show.find("arch")->as_string(), "qwen");
  EXPECT_EQ(show.find("capabilities")->items().at(0).as_string(), "completion");

  const base::json::Value& chat = *r.find("chat");
  const base::json::Value& chat_stream = *r.find("chat_stream");
  EXPECT_EQ(chat.find("role")->as_string(), "assistant");
  EXPECT_TRUE(chat.find("done")->as_bool());
  EXPECT_GT(*chat.find("prompt_eval_count")->as_u64(), 0u);
  EXPECT_EQ(chat_stream.find("text")->as_string(), chat.find("text")->as_string()) << text("chat_stream");
  EXPECT_EQ(base::json::write(*chat_stream.find("done_reason")), base::json::write(*chat.find("done_reason")));
  EXPECT_EQ(*chat_stream.find("eval_count")->as_u64(), *chat.find("eval_count")->as_u64());
  EXPECT_GE(*chat_stream.find("lines")->as_u64(), 2u);

  const base::json::Value& gen = *r.find("gen");
  const base::json::Value& gen_stream = *r.find("gen_stream");
  EXPECT_EQ(gen_stream.find("text")->as_string(), gen.find("text")->as_string()) << text("gen_stream");
  // 16 tokens, or fewer when the model ends its text first.
  const uint64_t generated = *gen.find("eval_count")->as_u64();
  EXPECT_LE(generated, 16u);
  EXPECT_EQ(gen.find("done_reason")->as_string(), generated == 16 ? "length" : "stop");
  EXPECT_EQ(*gen_stream.find("eval_count")->as_u64(), generated);
  EXPECT_TRUE(gen.find("durations_equal")->as_bool());

  // keep_alive 0 on the only loaded model: answered, and the model stays.
  EXPECT_EQ(text("unload"),
            R"({"done_reason":"unload","warning":"last resident model cannot be unloaded; model kept resident",)"
            R"("response":""})");

  // The client reads Ollama's {"error": ...} replies into its ResponseError.
  EXPECT_EQ(r.find("image")->find("status")->as_u64(), 400u) << text("image");
  // A text model's images go to the Gemma 4 unified renderer, which refuses a checkpoint
  // without a processor configuration.
  EXPECT_NE(r.find("image")->find("message")->as_string().find("cannot accept inline images or audio"),
            std::string::npos)
      << text("image");
  EXPECT_EQ(
      text("bad_image"),
      R"({"status":400,"message":"messages[].images must contain base64 PNG, JPEG, GIF, WebP, or BMP image data"})");
  EXPECT_EQ(text("unknown_option"),
            R"({"status":400,"message":"Ollama-compatible field `options.mirostat` is not supported by this DE )"
            R"(Durevo endpoint yet"})");
  EXPECT_EQ(text("unknown_model"),
            R"({"status":404,"message":"requested model_id no-such-model is not loaded; loaded models: qwen3-tiny"})");
  EXPECT_EQ(text("show_missing"),
            R"({"status":404,"message":"requested model_id no-such-model is not loaded; loaded models: qwen3-tiny"})");
  EXPECT_EQ(
      text("bad_think"),
      R"({"status":400,"message":"Ollama-compatible field `think` must be false, true, off, low, medium, or high"})");
}

// The request options and reply features of chat and generate as the client sends and reads
// them, one row each: sampling options, seeded sampling repeated and streamed, system prompts,
// stops whole and streamed, raw prompts, keep_alive values that keep the model, tools on a model
// with a tool-call syntax, and the refusals of what the server does not serve, each as the
// client's ResponseError with the server's message (routes the server does not have included).
constexpr std::string_view kOllamaOptionsScript = R"JS(
const { Ollama } = require(process.argv[2]);
const client = new Ollama({ host: process.argv[3], headers: { Authorization: 'Bearer sekret' } });
const model = process.argv[4];
const messages = [{ role: 'user', content: 'Write one short sentence about the sea.' }];
const tools = [{ type: 'function', function: { name: 'get_weather', description: 'Weather',
                                               parameters: { type: 'object', properties: {} } } }];
const chat = (extra) => client.chat({ model, messages, ...extra, options: { temperature: 0, num_predict: 3, ...(extra && extra.options) } });
const generate = (extra) => client.generate({ model, prompt: 'Once upon a time', ...extra,
                                              options: { temperature: 0, num_predict: 3, ...(extra && extra.options) } });
const lines = async (it) => { const out = []; for await (const p of it) out.push(p); return out; };
// A budget of n tokens ends by the limit ("length"), or earlier with "stop".
const limited = (r, n) => (r.eval_count === n ? r.done_reason === 'length' : r.eval_count < n && r.done_reason === 'stop');
const cases = {
  chat_options: async () => {
    const r = await chat({ options: { top_k: 5, top_p: 0.9, min_p: 0.05, seed: 3, repeat_penalty: 1.1, repeat_last_n: 16,
                                      num_ctx: 2048, stop: ['zzzz'] } });
    return { done: r.done, limited: limited(r, 3), role: r.message.role };
  },
  seed: async () => {
    const req = { options: { temperature: 1, seed: 7, num_predict: 6 } };
    const a = (await chat(req)).message.content;
    const b = (await chat(req)).message.content;
    const streamed = (await lines(await chat({ ...req, stream: true }))).map((p) => p.message.content).join('');
    return { repeated: a === b, streamed: streamed === a };
  },
  system_message: async () => {
    const plain = await chat({});
    const sys = await chat({ messages: [{ role: 'system', content: 'You are terse.' }, ...messages] });
    return sys.prompt_eval_count > plain.prompt_eval_count;
  },
  chat_stop: async () => {
    const first = Array.from((await chat({ options: { num_predict: 8 } })).message.content)[0];
    const r = await chat({ options: { num_predict: 8, stop: [first] } });
    const streamed = await lines(await chat({ stream: true, options: { num_predict: 8, stop: [first] } }));
    const last = streamed[streamed.length - 1];
    return { whole: [r.done_reason, r.message.content.includes(first)],
             streamed: [last.done, last.done_reason, streamed.map((p) => p.message.content).join('') === r.message.content] };
  },
  generate_system: async () => (await generate({ system: 'You are terse.' })).prompt_eval_count >
                                (await generate({})).prompt_eval_count,
  generate_raw: async () => {
    const r = await generate({ raw: true });
    return { done: r.done, limited: limited(r, 3) };
  },
  generate_stream: async () => {
    const all = await lines(await generate({ stream: true }));
    const last = all[all.length - 1];
    return { only_last_done: all.filter((p) => p.done).length === 1 && last.done, limited: limited(last, 3) };
  },
  keep_alive: async () => {
    const out = [];
    for (const keep_alive of ['5m', -1, 300, '1h30m']) {
      const r = await generate({ keep_alive, options: { num_predict: 1 } });
      out.push([r.done, r.warning === undefined]);
    }
    return out;
  },
  tools: async () => {
    const r = await chat({ tools });
    return { done: r.done, calls_ok: (r.message.tool_calls || []).every((c) => typeof c.function.arguments === 'object') };
  },
  tools_stream: async () => (await lines(await chat({ tools, stream: true }))).pop().done,
  format_json: async () => chat({ format: 'json' }),
  format_schema_stream: async () => lines(await chat({ stream: true, format: { type: 'object', properties: {} } })),
  think_unsupported: async () => chat({ think: true }),
  generate_suffix: async () => generate({ suffix: ' the end' }),
  generate_template: async () => generate({ template: '{{ .Prompt }}' }),
  generate_context: async () => generate({ context: [1, 2, 3] }),
  unsupported_option: async () => chat({ options: { num_gpu: 1 } }),
  embed_route: async () => client.embed({ model, input: 'hello' }),
  pull_route: async () => client.pull({ model }),
};
(async () => {
  const out = {};
  for (const [name, run] of Object.entries(cases)) {
    try {
      out[name] = await run();
    } catch (e) {
      const message = typeof e.error === 'string' ? e.error : e.message;
      out[name] = { error: e.constructor.name, status: e.status_code === undefined ? null : e.status_code,
                    // The tiny model's text is no JSON; the parser's words after the first ": " vary.
                    message: name.startsWith('format_') ? message.split(':')[0] : message };
    }
  }
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OllamaClientTest, RequestOptionsAndReplyFeaturesAsTheClientReadsThem) {
  const std::filesystem::path module = ollama_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;
  auto result = run_node_client_on_tiny_server(module, kOllamaOptionsScript);
  ASSERT_TRUE(result.ok()) << result.error();
  auto refusal = [](int status, std::string_view message) {
    return R"({"error":"ResponseError","status":)" + std::to_string(status) + R"(,"message":")" + std::string(message) +
           "\"}";
  };
  auto unsupported = [&](std::string_view field) {
    return refusal(
        400, "Ollama-compatible field `" + std::string(field) + "` is not supported by this DE Durevo endpoint yet");
  };
  const std::pair<const char*, std::string> rows[] = {
      {"chat_options", R"({"done":true,"limited":true,"role":"assistant"})"},
      {"seed", R"({"repeated":true,"streamed":true})"},
      {"system_message", "true"},
      {"chat_stop", R"({"whole":["stop",false],"streamed":[true,"stop",true]})"},
      {"generate_system", "true"},
      {"generate_raw", R"({"done":true,"limited":true})"},
      {"generate_stream", R"({"only_last_done":true,"limited":true})"},
      {"keep_alive", "[[true,true],[true,true],[true,true],[true,true]]"},
      {"tools", R"({"done":true,"calls_ok":true})"},
      {"tools_stream", "true"},
      {"format_json", refusal(502, "model output did not satisfy response_format")},
      {"format_schema_stream", refusal(502, "model output did not satisfy response_format")},
      {"think_unsupported", refusal(400,
                                    "Ollama-compatible field `think` is enabled, but the selected DE Durevo model "
                                    "does not advertise native reasoning support")},
      {"generate_suffix", unsupported("suffix")},
      {"generate_template", unsupported("template")},
      {"generate_context", unsupported("context")},
      {"unsupported_option", unsupported("options.num_gpu")},
      {"embed_route", refusal(404, "no route for POST /api/embed")},
      {"pull_route", refusal(404, "no route for POST /api/pull")},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    const base::json::Value* got = result->find(name);
    ASSERT_NE(got, nullptr) << base::json::write(*result);
    EXPECT_EQ(base::json::write(*got), expected);
  }
}

// Chat on a delegated backend: the server runs as the mlx-lm or llama.cpp twin in front of a fake
// server on loopback. Each chat, whole or with stream true, goes to that server as one blocking
// chat completion; the streamed form is the finished reply's two lines.
constexpr std::string_view kOllamaDelegatedScript = R"JS(
const { Ollama } = require(process.argv[2]);
const client = new Ollama({ host: process.argv[3], headers: { Authorization: 'Bearer sekret' } });
const request = { model: process.argv[4], options: { num_predict: 8 },
                  messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Greet me.' }] };
(async () => {
  const whole = await client.chat(request);
  const lines = [];
  for await (const part of await client.chat({ ...request, stream: true })) lines.push(part);
  const brief = (p) => ({ text: p.message.content, done: p.done, done_reason: p.done_reason || null,
                          prompt_eval_count: p.prompt_eval_count || null, eval_count: p.eval_count || null });
  console.log(JSON.stringify({ whole: brief(whole), streamed: lines.map(brief) }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OllamaClientTest, DelegatedBackendsServeChatWholeAndAsTwoLines) {
  const std::filesystem::path module = ollama_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;
  const std::string reply = delegated_chat_reply("length");
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    sdk::testing::FakeServer upstream(
        {sdk::testing::http_response(200, reply), sdk::testing::http_response(200, reply)},
        /*listen_now=*/false);
    auto result = run_node_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, module, kOllamaDelegatedScript);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(base::json::write(*result),
              R"({"whole":{"text":"Hello there","done":true,"done_reason":"length","prompt_eval_count":5,)"
              R"("eval_count":2},"streamed":[{"text":"Hello there","done":false,"done_reason":null,)"
              R"("prompt_eval_count":null,"eval_count":null},{"text":"","done":true,"done_reason":"length",)"
              R"("prompt_eval_count":5,"eval_count":2}]})");
    const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
      EXPECT_TRUE(r.head.starts_with("post /v1/chat/completions")) << r.head;
      EXPECT_NE(
          r.body.find(R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Greet me."}])"),
          std::string::npos)
          << r.body;
      EXPECT_EQ(r.body.find(R"("stream":true)"), std::string::npos) << r.body;
    }
  }
}

// Generate on a delegated backend: each request, whole or with stream true, runs to its end as
// one completion on the delegated server (llama.cpp's /completion, mlx-lm's /v1/completions),
// and the streamed form is the finished reply's two lines.
constexpr std::string_view kOllamaDelegatedGenerateScript = R"JS(
const { Ollama } = require(process.argv[2]);
const client = new Ollama({ host: process.argv[3], headers: { Authorization: 'Bearer sekret' } });
const request = { model: process.argv[4], prompt: 'Once upon a time', options: { num_predict: 2 } };
(async () => {
  const whole = await client.generate(request);
  const lines = [];
  for await (const part of await client.generate({ ...request, stream: true })) lines.push(part);
  const brief = (p) => ({ text: p.response, done: p.done, done_reason: p.done_reason || null });
  console.log(JSON.stringify({ whole: brief(whole), streamed: lines.map(brief) }));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(OllamaClientTest, DelegatedBackendsServeGenerateWholeAndAsTwoLines) {
  const std::filesystem::path module = ollama_client_module();
  if (auto missing = node_client_missing(module / "package.json", "compat-clients.sh")) GTEST_SKIP() << *missing;
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    const bool llama = std::string_view(twin.tier) == "llama-cpp";
    const std::string reply =
        // llama.cpp's content loses one leading space on the way (as llama.cpp's own clients do).
        llama ? R"({"content":"  there was","tokens":[5,6],"stop":true,"stop_type":"limit","tokens_evaluated":4})"
              : R"({"choices":[{"text":" there was","finish_reason":"length"}],)"
                R"("usage":{"prompt_tokens":4,"completion_tokens":2}})";
    sdk::testing::FakeServer upstream(
        {sdk::testing::http_response(200, reply), sdk::testing::http_response(200, reply)},
        /*listen_now=*/false);
    auto result = run_node_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, module, kOllamaDelegatedGenerateScript);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(base::json::write(*result),
              R"({"whole":{"text":" there was","done":true,"done_reason":"length"},"streamed":[{"text":" there was",)"
              R"("done":false,"done_reason":null},{"text":"","done":true,"done_reason":"length"}]})");
    const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
      EXPECT_TRUE(r.head.starts_with(llama ? "post /completion " : "post /v1/completions ")) << r.head;
    }
  }
}

}  // namespace
}  // namespace zo::server::e2e
