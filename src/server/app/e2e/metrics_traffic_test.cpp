// GET /metrics under real traffic: a known mix of requests on several protocols (OpenAI whole
// and streamed, Ollama, gRPC unary and streamed, an embedding, a refusal, unauthorised calls
// over HTTP and gRPC, a stream the client leaves) is driven by the protocols' own clients on
// Node.js, every page is read by a Prometheus text-format parser (npm
// "parse-prometheus-text-format", scripts/setup.d/prom-parser.sh), and each counter must move
// by exactly the requests it counts, the engine's token counters by the usage the responses
// reported. Skipped when Node.js or a client is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

struct Modules {
  std::filesystem::path openai = npm_client_dir("ZO_OPENAI_CLIENT_DIR", "openai-client") / "node_modules";
  std::filesystem::path compat = npm_client_dir("ZO_COMPAT_CLIENTS_DIR", "compat-clients") / "node_modules";
  std::filesystem::path grpc = npm_client_dir("ZO_GRPC_CLIENT_DIR", "grpc-client") / "node_modules";
  std::filesystem::path parser = npm_client_dir("ZO_PROM_PARSER_DIR", "prom-parser") / "node_modules";
};

std::optional<std::string> modules_missing(const Modules& m) {
  if (auto missing = node_client_missing(m.openai / "openai/package.json", "openai-client.sh")) return missing;
  if (auto missing = node_client_missing(m.compat / "ollama/package.json", "compat-clients.sh")) return missing;
  if (auto missing = node_client_missing(m.grpc / "@grpc/grpc-js/package.json", "grpc-client.sh")) return missing;
  return node_client_missing(m.parser / "parse-prometheus-text-format/package.json", "prom-parser.sh");
}

// argv: the four module folders, the proto file, the HTTP base address, the gRPC address.
// Prints the four pages (before, after the finished requests, once idle after the gRPC stream
// and the left stream, one more), what the responses reported and what broke the format.
constexpr std::string_view kTrafficScript = R"JS(
const path = require('path');
const [openaiDir, compatDir, grpcDir, parserDir, protoFile, base, grpcAddress] = process.argv.slice(2, 9);
const OpenAI = require(path.join(openaiDir, 'openai'));
const { Ollama } = require(path.join(compatDir, 'ollama'));
const grpc = require(path.join(grpcDir, '@grpc/grpc-js'));
const loader = require(path.join(grpcDir, '@grpc/proto-loader'));
const parsePrometheus = require(path.join(parserDir, 'parse-prometheus-text-format'));
const model = 'qwen3-tiny';
const key = 'sekret';
const auth = { authorization: 'Bearer ' + key };
const openai = new OpenAI({ baseURL: base + '/v1', apiKey: key, maxRetries: 0 });
const ollama = new Ollama({ host: base, headers: auth });
const def = loader.loadSync(protoFile, { keepCase: true, longs: String, defaults: true });
const rpc = new (grpc.loadPackageDefinition(def).zo_engine.v1.ZoEngine)(grpcAddress, grpc.credentials.createInsecure());
const meta = (withKey) => { const m = new grpc.Metadata(); if (withKey) m.add('authorization', 'Bearer ' + key); return m; };
const unary = (method, request, withKey = true) => new Promise((resolve) => {
  rpc[method](request, meta(withKey), (err, reply) => resolve(err ? { code: err.code } : { code: 0, reply }));
});
const streamed = (method, request) => new Promise((resolve, reject) => {
  const items = [];
  const call = rpc[method](request, meta(true));
  call.on('data', (item) => items.push(item));
  call.on('error', reject);
  call.on('end', () => resolve(items));
});
// HTTP requests sent, and those answered 2xx, to tell what the traffic counters must show.
const http = { requests: 0, ok: 0 };
const sent = (status) => { http.requests += 1; if (status >= 200 && status < 300) http.ok += 1; };

// The text format's label-value escaping, to compare the parser's reading with the raw line.
const escape = (v) => v.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n');
const seriesKey = (name, labels) =>
  name + (labels ? '{' + Object.entries(labels).map(([k, v]) => k + '="' + escape(v) + '"').join(',') + '}' : '');
const numberText = /^-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?$/;
const problems = [];

// One scrape: every series of the page as the parser reads it, with the names of the counters.
const scrape = async () => {
  const r = await fetch(base + '/metrics', { headers: auth });
  sent(r.status);
  const text = await r.text();
  const where = (what) => problems.push('scrape ' + http.requests + ': ' + what);
  if (r.status !== 200) where('status ' + r.status);
  if (r.headers.get('content-type') !== 'text/plain; version=0.0.4') where('content-type ' + r.headers.get('content-type'));
  if (!text.endsWith('\n') || text.includes('\r')) where('line ends');
  const families = parsePrometheus(text);
  const series = {};
  const counters = new Set();
  let parsedSamples = 0;
  for (const f of families) {
    if (counters.has(f.name) || families.filter((g) => g.name === f.name).length !== 1) where('family twice: ' + f.name);
    if (!/^[a-zA-Z_:][a-zA-Z0-9_:]*$/.test(f.name)) where('name ' + f.name);
    if (!f.help) where('no help: ' + f.name);
    if (f.type !== 'COUNTER' && f.type !== 'GAUGE') where(f.name + ' typed ' + f.type);
    if (f.type === 'COUNTER') {
      counters.add(f.name);
      if (!f.name.endsWith('_total')) where('counter without _total: ' + f.name);
    }
    for (const m of f.metrics) {
      parsedSamples += 1;
      if (!numberText.test(m.value)) where('value ' + f.name + ' ' + m.value);
      if (m.labels && Object.keys(m.labels)[0] !== 'model') where('first label of ' + f.name);
      const k = seriesKey(f.name, m.labels);
      if (k in series) where('series twice: ' + k);
      series[k] = Number(m.value);
    }
  }
  // Every line is its family's HELP line, then its TYPE line, then samples of that family only,
  // each read back by the parser to the same text.
  const lines = text.split('\n').slice(0, -1);
  let current = null;
  let samples = 0;
  for (let i = 0; i < lines.length; ++i) {
    const l = lines[i];
    const help = /^# HELP ([^ ]+) (.+)$/.exec(l);
    if (help) {
      current = help[1];
      if (!(lines[i + 1] || '').startsWith('# TYPE ' + current + ' ')) where('HELP without TYPE: ' + current);
      continue;
    }
    if (l.startsWith('# ')) {
      if (!l.startsWith('# TYPE ' + current + ' ') || !lines[i - 1].startsWith('# HELP ' + current + ' ')) where('comment ' + l);
      continue;
    }
    samples += 1;
    const k = l.slice(0, l.lastIndexOf(' '));
    if (k.split('{')[0] !== current) where('sample outside its family: ' + l);
    if (!(k in series)) where('sample not read back: ' + l);
  }
  if (samples !== parsedSamples) where('parser read ' + parsedSamples + ' samples of ' + samples);
  return { series, counters: [...counters] };
};

(async () => {
  const out = { usage: {}, status: {}, http: {} };
  const pages = [await scrape()];
  const from = { ...http };
  const ask = (first) => [{ role: 'user', content: first + ' says something about the sea.' }];
  // Finished requests, each prompt its own from its first word (no prefix is shared).
  const c = await openai.chat.completions.create({ model, messages: ask('Alpha'), max_tokens: 5, temperature: 0 });
  sent(200);
  out.usage.openai = c.usage;
  const s = await openai.chat.completions.create({ model, messages: ask('Bravo'), max_tokens: 6, temperature: 0,
                                                   stream: true, stream_options: { include_usage: true } });
  sent(200);
  for await (const chunk of s) if (chunk.usage) out.usage.openai_stream = chunk.usage;
  const o = await ollama.chat({ model, messages: ask('Charlie'), stream: false, options: { num_predict: 4, temperature: 0 } });
  sent(200);
  out.usage.ollama = { prompt_tokens: o.prompt_eval_count, completion_tokens: o.eval_count };
  const g = await unary('ChatCompletion', { model, messages: ask('Delta'), max_tokens: 3, temperature: 0 });
  out.usage.grpc = g.reply.usage;
  const e = await openai.embeddings.create({ model, input: 'Echo', encoding_format: 'float' });
  sent(200);
  out.usage.embedding = e.usage;
  const refused = await fetch(base + '/v1/chat/completions', { method: 'POST',
    headers: { ...auth, 'content-type': 'application/json' }, body: JSON.stringify({ model, messages: [], max_tokens: 4 }) });
  sent(refused.status);
  out.status.refused = refused.status;
  await refused.text();
  const unauthorised = await fetch(base + '/v1/models');
  sent(unauthorised.status);
  out.status.unauthorised = unauthorised.status;
  await unauthorised.text();
  out.status.grpc_unauthorised = (await unary('ChatCompletion', { model, messages: ask('India'), max_tokens: 3 }, false)).code;
  out.status.grpc_unknown_model = (await unary('ChatCompletion', { model: 'nope', messages: ask('Juliet'), max_tokens: 3 })).code;
  out.status.grpc_stream_unknown_model = await new Promise((resolve) => {
    const call = rpc.StreamChatCompletion({ model: 'nope', messages: ask('Kilo'), max_tokens: 3 }, meta(true));
    call.on('data', () => {});
    call.on('error', (err) => resolve(err.code));
    call.on('end', () => resolve(0));
  });
  out.status.grpc_health_without_key = (await unary('Health', {}, false)).code;
  out.http.finished = { requests: http.requests - from.requests + 1, ok: http.ok - from.ok + 1 };
  pages.push(await scrape());
  const between = { ...http };
  // A gRPC stream, then a long HTTP stream the client leaves after its first event.
  const items = await streamed('StreamChatCompletion', { model, messages: ask('Foxtrot'), max_tokens: 4, temperature: 0 });
  out.grpc_stream = { items: items.length, finish: items[items.length - 1].choices[0].finish_reason };
  {
    const abort = new AbortController();
    const r = await fetch(base + '/v1/chat/completions', { method: 'POST', signal: abort.signal,
      headers: { ...auth, 'content-type': 'application/json' },
      body: JSON.stringify({ model, messages: ask('Golf'), max_tokens: 2000, temperature: 0, stream: true, ignore_eos: true }) });
    sent(r.status);
    out.status.left = r.status;
    const reader = r.body.getReader();
    await reader.read();
    abort.abort();
    await reader.cancel().catch(() => {});
  }
  // Until the server has let go of every job, stream and call.
  let idle = null;
  for (let i = 0; i < 1000; ++i) {
    idle = await scrape();
    const v = (k) => idle.series[k];
    if (v('zo_engine_jobs_in_flight') === 0 && v('zo_engine_generation_active_streams') === 0 &&
        v('zo_engine_generation_jobs_pending') === 0 && v('zo_engine_grpc_requests_in_flight') === 0 &&
        v('zo_engine_http_requests_in_flight') === 1) break;
    await new Promise((r) => setTimeout(r, 5));
  }
  out.http.left = { requests: http.requests - between.requests, ok: http.ok - between.ok };
  pages.push(idle);
  pages.push(await scrape());
  // Counters never go back from one page to the next.
  for (let i = 1; i < pages.length; ++i) {
    for (const [k, v] of Object.entries(pages[i - 1].series)) {
      if (pages[i - 1].counters.includes(k.split('{')[0]) && !(pages[i].series[k] >= v)) problems.push('counter back: ' + k);
    }
  }
  out.problems = problems;
  out.pages = pages.map((p) => p.series);
  console.log(JSON.stringify(out));
  rpc.close();
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

TEST(MetricsTrafficEndToEnd, EachCounterMovesByTheRequestsItCountsAndThePageParses) {
  const Modules modules;
  if (auto missing = modules_missing(modules)) GTEST_SKIP() << *missing;
  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const uint16_t grpc_port = free_loopback_port();
  ASSERT_NE(grpc_port, 0);
  const std::string grpc_address = "127.0.0.1:" + std::to_string(grpc_port);
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "qwen3-tiny",
                        "--api-key", "sekret", "--grpc-bind-address", grpc_address});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  auto result =
      run_node_client(dir.path(), kTrafficScript,
                      {modules.openai.string(), modules.compat.string(), modules.grpc.string(), modules.parser.string(),
                       std::string(ZO_SOURCE_DIR) + "/src/server/grpc/zo_engine.proto", server.url(), grpc_address});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string all = base::json::write(*result);
  EXPECT_EQ(base::json::write(*result->find("problems")), "[]") << all;
  EXPECT_EQ(base::json::write(*result->find("status")),
            R"({"refused":400,"unauthorised":401,"grpc_unauthorised":16,"grpc_unknown_model":5,)"
            R"("grpc_stream_unknown_model":5,"grpc_health_without_key":0,"left":200})");

  const auto& pages = result->find("pages")->items();
  ASSERT_EQ(pages.size(), 4u);
  // A series' value on page `p` (0 when the page lacks it), and its move from page `a` to `b`.
  auto at = [&](size_t p, const std::string& series) -> uint64_t {
    const base::json::Value* v = pages[p].find(series);
    return v ? v->as_u64().value_or(0) : 0;
  };
  auto moved = [&](size_t a, size_t b, const std::string& series) { return at(b, series) - at(a, series); };
  auto has = [&](size_t p, const std::string& series) { return pages[p].find(series) != nullptr; };
  auto sent = [&](const char* phase, const char* what) {
    return *result->find("http")->find(phase)->find(what)->as_u64();
  };

  // The finished requests (page 0 to page 1). Each HTTP request counts once, its scrape
  // included, and in its status class; gRPC refusals in the response headers (unauthorised,
  // unknown model, whole or streamed) count as errors, the keyless health check as OK.
  EXPECT_EQ(moved(0, 1, "zo_engine_http_requests_total"), sent("finished", "requests"));
  EXPECT_EQ(moved(0, 1, "zo_engine_http_status_2xx_total"), sent("finished", "ok"));
  EXPECT_EQ(moved(0, 1, "zo_engine_http_status_4xx_total"), 2u);
  EXPECT_EQ(moved(0, 1, "zo_engine_http_status_5xx_total"), 0u);
  EXPECT_EQ(moved(0, 1, "zo_engine_grpc_requests_total"), 5u);
  EXPECT_EQ(moved(0, 1, "zo_engine_grpc_status_ok_total"), 2u);
  EXPECT_EQ(moved(0, 1, "zo_engine_grpc_status_error_total"), 3u);
  // Four generations finished; the embedding is no generation request.
  EXPECT_EQ(moved(0, 1, "zo_engine_generation_completed_requests_total"), 4u);
  // The engine's counts follow the usage the responses reported: one step per output token
  // (the prefill gives the first), every prompt token and every output token but the last
  // scheduled once, no prefix shared.
  uint64_t steps = 0, tokens = 0;
  for (const auto& [name, usage] : result->find("usage")->members()) {
    if (name == "embedding") continue;
    const uint64_t prompt = *usage.find("prompt_tokens")->as_u64();
    const uint64_t completion = *usage.find("completion_tokens")->as_u64();
    ASSERT_GT(prompt, 0u) << all;
    ASSERT_GT(completion, 0u) << all;
    steps += completion;
    tokens += prompt + completion - 1;
  }
  EXPECT_EQ(*result->find("usage")->find("embedding")->find("prompt_tokens")->as_u64(),
            *result->find("usage")->find("embedding")->find("total_tokens")->as_u64());
  for (const char* series :
       {"zo_engine_steps_total", "zo_engine_steps_total{model=\"qwen3-tiny\"}", "zo_engine_scheduled_requests_total"}) {
    EXPECT_EQ(moved(0, 1, series), steps) << series << "\n" << all;
  }
  EXPECT_EQ(moved(0, 1, "zo_engine_scheduled_tokens_total{model=\"qwen3-tiny\"}"), tokens) << all;
  EXPECT_EQ(moved(0, 1, "zo_engine_step_prefix_hits_total"), 0u);
  // The embedding ran as the one bulk command.
  EXPECT_GT(moved(0, 1, "zo_engine_model_execution_turns_total{model=\"qwen3-tiny\",work_class=\"engine_step\"}"), 0u);
  EXPECT_EQ(moved(0, 1, "zo_engine_model_execution_turns_total{model=\"qwen3-tiny\",work_class=\"bulk_command\"}"), 1u);

  // The stream of gRPC and the stream the client left (page 1 to page 2): the finished stream
  // counts as completed, the left one does not; both made steps.
  EXPECT_EQ(base::json::write(*result->find("grpc_stream")), R"({"items":5,"finish":"length"})");
  EXPECT_EQ(moved(1, 2, "zo_engine_http_requests_total"), sent("left", "requests"));
  EXPECT_EQ(moved(1, 2, "zo_engine_http_status_2xx_total"), sent("left", "ok"));
  EXPECT_EQ(moved(1, 2, "zo_engine_http_status_4xx_total"), 0u);
  EXPECT_EQ(moved(1, 2, "zo_engine_grpc_requests_total"), 1u);
  EXPECT_EQ(moved(1, 2, "zo_engine_grpc_status_ok_total"), 1u);
  EXPECT_EQ(moved(1, 2, "zo_engine_generation_completed_requests_total"), 1u);
  EXPECT_GT(moved(1, 2, "zo_engine_steps_total"), 4u);
  // Idle again; another scrape moves the request count by itself only.
  EXPECT_EQ(moved(2, 3, "zo_engine_http_requests_total"), 1u);
  EXPECT_EQ(moved(2, 3, "zo_engine_steps_total"), 0u);
  for (size_t p : {2u, 3u}) {
    SCOPED_TRACE(p);
    for (const char* series :
         {"zo_engine_jobs_in_flight", "zo_engine_model_jobs_in_flight{model=\"qwen3-tiny\"}",
          "zo_engine_generation_jobs_pending", "zo_engine_generation_commands_queued",
          "zo_engine_generation_active_streams", "zo_engine_generation_buffered_stream_events",
          "zo_engine_grpc_requests_in_flight", "zo_engine_http_status_5xx_total",
          "zo_engine_generation_saturated_commands_total", "zo_engine_generation_stream_backlog_overflows_total"}) {
      EXPECT_EQ(at(p, series), 0u) << series;
    }
    EXPECT_EQ(at(p, "zo_engine_http_requests_in_flight"), 1u);
    EXPECT_EQ(at(p, "zo_engine_generation_worker_ready"), 1u);
    EXPECT_EQ(at(p, "zo_engine_generation_command_queue_capacity"), 256u);
  }

  // On every page: the one model's line equals the aggregate of each step family; the
  // fleet-dispatch gauges derive from the counters of the same page; the weight attribution
  // is the pack's safetensors bytes.
  const uint64_t weights = std::filesystem::file_size(dir.path() / "pack" / "model.safetensors");
  for (size_t p = 1; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    for (const auto& [series, value] : pages[p].members()) {
      const std::string suffix = "{model=\"qwen3-tiny\"}";
      if (series.size() <= suffix.size() || series.compare(series.size() - suffix.size(), suffix.size(), suffix)) {
        continue;
      }
      const std::string name = series.substr(0, series.size() - suffix.size());
      if (has(p, name)) {
        EXPECT_EQ(at(p, name), *value.as_u64()) << series;
      }
    }
    EXPECT_TRUE(has(p, "zo_runtime_ttft_p95_ms"));
    EXPECT_TRUE(has(p, "zo_runtime_decode_tok_per_sec"));
    EXPECT_TRUE(has(p, "zo_runtime_max_batch_size"));
    const double errors =
        static_cast<double>(at(p, "zo_engine_http_status_5xx_total") + at(p, "zo_engine_grpc_status_error_total"));
    const double requests =
        static_cast<double>(at(p, "zo_engine_http_requests_total") + at(p, "zo_engine_grpc_requests_total"));
    EXPECT_EQ(pages[p].find("zo_runtime_error_rate")->as_f64(), errors / requests);
    EXPECT_EQ(pages[p].find("zo_runtime_kv_utilization")->as_f64(),
              static_cast<double>(at(p, "zo_engine_step_kv_usage_blocks")) /
                  static_cast<double>(at(p, "zo_runtime_kv_pages_total")));
    EXPECT_EQ(at(p, "zo_engine_model_memory_weight_artifact_bytes{model=\"qwen3-tiny\"}"), weights);
    EXPECT_EQ(at(p, "zo_engine_model_memory_weight_artifact_available{model=\"qwen3-tiny\"}"), 1u);
    const uint64_t kv = at(p, "zo_engine_model_memory_kv_physical_bytes{model=\"qwen3-tiny\"}");
    EXPECT_EQ(at(p, "zo_engine_model_memory_attributed_device_lower_bound_bytes{model=\"qwen3-tiny\"}"), weights + kv);
    EXPECT_EQ(at(p, "zo_engine_memory_attributed_device_lower_bound_bytes"), weights + kv);
    if (has(p, "zo_engine_memory_mlx_active_bytes")) {
      const uint64_t active = at(p, "zo_engine_memory_mlx_active_bytes");
      const uint64_t bound = weights + kv;
      EXPECT_EQ(at(p, "zo_engine_memory_unattributed_active_bytes"), active > bound ? active - bound : 0);
      EXPECT_EQ(at(p, "zo_engine_memory_attribution_excess_bytes"), bound > active ? bound - active : 0);
      EXPECT_EQ(at(p, "zo_engine_memory_attribution_coverage_basis_points"),
                active == 0 ? 0 : std::min<uint64_t>(10000, bound * 10000 / active));
    }
  }
}

// argv: the parser's module folder, the server's address. Prints the model label values the
// parser read from the page.
constexpr std::string_view kLabelScript = R"JS(
const path = require('path');
const parsePrometheus = require(path.join(process.argv[2], 'parse-prometheus-text-format'));
(async () => {
  const text = await (await fetch(process.argv[3] + '/metrics')).text();
  const models = new Set();
  for (const f of parsePrometheus(text)) for (const m of f.metrics) if (m.labels) models.add(m.labels.model);
  console.log(JSON.stringify({ models: [...models] }));
})().catch((e) => { console.error(String(e)); process.exit(3); });
)JS";

// A model id with a double quote, a backslash and a carriage return: the parser reads every
// model label back as the id itself.
TEST(MetricsTrafficEndToEnd, AModelIdNeedingEscapesReadsBackFromEveryLabel) {
  const Modules modules;
  if (auto missing =
          node_client_missing(modules.parser / "parse-prometheus-text-format/package.json", "prom-parser.sh")) {
    GTEST_SKIP() << *missing;
  }
  TempDir dir;
  write_tiny_pack(dir.path() / "pack");
  const std::string id = "we\"ird\\i\rd";
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", id});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  auto result = run_node_client(dir.path(), kLabelScript, {modules.parser.string(), server.url()});
  ASSERT_TRUE(result.ok()) << result.error();
  base::json::Value expected = base::json::Value::array();
  expected.push_back(base::json::Value(id));
  EXPECT_EQ(base::json::write(*result->find("models")), base::json::write(expected));
}

// The names of the families a page carries, in page order.
std::vector<std::string> family_names(const std::string& page) {
  std::vector<std::string> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) out.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

// A model replaced by another: its engine counters stay in the aggregates as retired totals,
// its model lines and device-arbiter entries leave the page, and the new model, which has not
// stepped yet, shows only its memory lines.
TEST(MetricsTrafficEndToEnd, AReplacedModelsCountersStayInTheAggregates) {
  TempDir dir;
  write_tiny_pack(dir.path() / "pack");
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "one"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  http::Headers json;
  json.set("content-type", "application/json");
  auto reply = server.request("POST", "/v1/generate", json,
                              R"({"input_tokens":[11,12,13],"max_output_tokens":4,"sampling":{"ignore_eos":true}})");
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto scrape = [&] {
    auto res = server.request("GET", "/metrics");
    EXPECT_TRUE(res.ok() && res->status == 200);
    return res.ok() ? res->body : std::string();
  };
  const std::string before = scrape();
  ASSERT_TRUE(metric_value(before, "zo_engine_steps_total{model=\"one\"}").has_value()) << before;
  auto load = server.request("POST", "/v1/model/load", json,
                             R"({"model_id":"two","model_path":")" + (dir.path() / "pack").string() + "\"}",
                             std::chrono::seconds(120));
  ASSERT_TRUE(load.ok());
  ASSERT_EQ(load->status, 200) << load->body;
  const std::string after = scrape();
  for (const char* counter : {"zo_engine_steps_total", "zo_engine_scheduled_requests_total",
                              "zo_engine_scheduled_tokens_total", "zo_engine_kv_allocated_blocks_total",
                              "zo_engine_kv_released_blocks_total", "vi_vazare_rur_prefill_wall_us_total"}) {
    EXPECT_EQ(metric_value(after, counter), metric_value(before, counter)) << counter;
  }
  for (const char* gauge : {"zo_engine_step_scheduled_requests", "zo_engine_step_scheduled_tokens",
                            "zo_engine_step_kv_usage_blocks", "zo_engine_step_waiting_requests"}) {
    EXPECT_EQ(metric_value(after, gauge), 0u) << gauge;
  }
  EXPECT_EQ(after.find("model=\"one\""), std::string::npos) << after;
  EXPECT_EQ(after.find("work_class="), std::string::npos) << after;
  EXPECT_EQ(metric_value(after, "zo_engine_model_memory_kv_report_available{model=\"two\"}"), 0u);
  // With no model line the engine group keeps its counters and the latest-step gauges only.
  const std::vector<std::string> names = family_names(after);
  for (const char* absent :
       {"zo_engine_mtp_accept_rate_ewma_x1000", "vi_vazare_rur_mtp_model_policy_active", "zo_engine_kv_free_blocks",
        "zo_engine_request_terminal_snapshot_bytes", "zo_runtime_kv_utilization", "zo_engine_model_kv_topology_info"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
  }
  const auto first = std::find(names.begin(), names.end(), "zo_engine_steps_total");
  const auto last = std::find(names.begin(), names.end(), "zo_engine_kv_cache_evictions_total");
  ASSERT_TRUE(first != names.end() && last != names.end());
  EXPECT_EQ(last - first + 1, 46);
}

}  // namespace
}  // namespace zo::server::e2e
