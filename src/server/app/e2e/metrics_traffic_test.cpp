// GET /metrics under real traffic: a known mix of requests on several protocols (OpenAI whole
// and streamed, Ollama, gRPC unary and streamed, an embedding, a refusal, unauthorised calls
// over HTTP and gRPC, a stream the client leaves) is driven by the protocols' own Python clients
// (openai, ollama, grpcio with stubs generated from the engine's proto), every page is read by
// the Prometheus client library's text-format parser (prometheus_client), and each counter must
// move by exactly the requests it counts, the engine's token counters by the usage the responses
// reported. A missing client fails the test under CI and skips it elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/python_client.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// argv: the HTTP base address, the gRPC address, the folder of the generated gRPC modules.
// Prints the four pages (before, after the finished requests, once idle after the gRPC stream
// and the left stream, one more), what the responses reported and what broke the format.
constexpr std::string_view kTrafficScript = R"PY(
import json
import re
import sys
import time
from collections import Counter

import grpc
import httpx
import ollama
import openai
from prometheus_client.parser import text_string_to_metric_families

base, grpc_address, stubs = sys.argv[1:4]
sys.path.insert(0, stubs)
import zo_engine_pb2 as pb
import zo_engine_pb2_grpc as pb_grpc

model = 'qwen3-tiny'
key = 'sekret'
auth = {'authorization': 'Bearer ' + key}
timeout = 60
client = openai.OpenAI(base_url=base + '/v1', api_key=key, max_retries=0, timeout=timeout)
olla = ollama.Client(host=base, headers=auth, timeout=timeout)
web = httpx.Client(timeout=timeout)
channel = grpc.insecure_channel(grpc_address)
rpc = pb_grpc.ZoEngineStub(channel)


def meta(with_key):
    return [('authorization', 'Bearer ' + key)] if with_key else []


def unary(method, request, with_key=True):
    """The status code of a unary call, with its reply when it succeeded."""
    try:
        return 0, getattr(rpc, method)(request, metadata=meta(with_key), timeout=timeout)
    except grpc.RpcError as e:
        return e.code().value[0], None


def usage_of(u):
    return {'prompt_tokens': u.prompt_tokens, 'completion_tokens': u.completion_tokens,
            'total_tokens': u.total_tokens}


# HTTP requests sent, and those answered 2xx, to tell what the traffic counters must show.
http = {'requests': 0, 'ok': 0}


def sent(status):
    http['requests'] += 1
    if 200 <= status < 300:
        http['ok'] += 1


# The text format's label-value escaping, to compare the parser's reading with the raw line.
def escape(v):
    return v.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n')


def series_key(name, labels):
    if not labels:
        return name
    return name + '{' + ','.join(k + '="' + escape(v) + '"' for k, v in labels.items()) + '}'


number_text = re.compile(r'-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?')
metric_name = re.compile(r'[a-zA-Z_:][a-zA-Z0-9_:]*')
problems = []


def scrape():
    """One scrape: every series of the page as the parser reads it, with the names of the counters."""
    r = web.get(base + '/metrics', headers=auth)
    sent(r.status_code)
    text = r.content.decode('utf-8')

    def where(what):
        problems.append('scrape %d: %s' % (http['requests'], what))

    if r.status_code != 200:
        where('status %d' % r.status_code)
    if r.headers.get('content-type') != 'text/plain; version=0.0.4':
        where('content-type %s' % r.headers.get('content-type'))
    if not text.endswith('\n') or '\r' in text:
        where('line ends')
    families = list(text_string_to_metric_families(text))
    twice = Counter(f.name for f in families)
    series = {}
    counters = set()
    parsed_samples = 0
    for f in families:
        if twice[f.name] != 1:
            where('family twice: ' + f.name)
        if not metric_name.fullmatch(f.name):
            where('name ' + f.name)
        if not f.documentation:
            where('no help: ' + f.name)
        if f.type not in ('counter', 'gauge'):
            where(f.name + ' typed ' + f.type)
        for m in f.samples:
            parsed_samples += 1
            if f.type == 'counter':
                counters.add(m.name)
            if m.labels and next(iter(m.labels)) != 'model':
                where('first label of ' + m.name)
            k = series_key(m.name, m.labels)
            if k in series:
                where('series twice: ' + k)
            series[k] = m.value
    # Every line is its family's HELP line, then its TYPE line, then samples of that family only,
    # each read back by the parser to the same series and value; every counter's name ends in
    # _total (the parser reads a counter's family without the suffix, so the TYPE line tells).
    lines = text.split('\n')[:-1]
    current = None
    samples = 0
    for i, l in enumerate(lines):
        help_line = re.fullmatch(r'# HELP ([^ ]+) (.+)', l)
        if help_line:
            current = help_line.group(1)
            if not (lines[i + 1] if i + 1 < len(lines) else '').startswith('# TYPE ' + current + ' '):
                where('HELP without TYPE: ' + current)
            continue
        if l.startswith('# '):
            if not l.startswith('# TYPE %s ' % current) or i == 0 or not lines[i - 1].startswith('# HELP %s ' % current):
                where('comment ' + l)
            elif l == '# TYPE %s counter' % current and not current.endswith('_total'):
                where('counter without _total: ' + current)
            continue
        samples += 1
        k, value = l[:l.rfind(' ')], l[l.rfind(' ') + 1:]
        if k.split('{')[0] != current:
            where('sample outside its family: ' + l)
        if not number_text.fullmatch(value):
            where('value ' + l)
        elif k not in series or series[k] != (float(value) if '.' in value else int(value)):
            where('sample not read back: ' + l)
    if samples != parsed_samples:
        where('parser read %d samples of %d' % (parsed_samples, samples))
    return {'series': series, 'counters': counters}


def ask(first):
    return [{'role': 'user', 'content': first + ' says something about the sea.'}]


def grpc_ask(first):
    return [pb.ChatMessage(role='user', content=first + ' says something about the sea.')]


out = {'usage': {}, 'status': {}, 'http': {}}
pages = [scrape()]
start = dict(http)
# Finished requests, each prompt its own from its first word (no prefix is shared).
c = client.chat.completions.create(model=model, messages=ask('Alpha'), max_tokens=5, temperature=0)
sent(200)
out['usage']['openai'] = usage_of(c.usage)
s = client.chat.completions.create(model=model, messages=ask('Bravo'), max_tokens=6, temperature=0, stream=True,
                                   stream_options={'include_usage': True})
sent(200)
for chunk in s:
    if chunk.usage:
        out['usage']['openai_stream'] = usage_of(chunk.usage)
o = olla.chat(model=model, messages=ask('Charlie'), stream=False, options={'num_predict': 4, 'temperature': 0})
sent(200)
out['usage']['ollama'] = {'prompt_tokens': o.prompt_eval_count, 'completion_tokens': o.eval_count}
code, g = unary('ChatCompletion', pb.ChatCompletionRequest(model=model, messages=grpc_ask('Delta'), max_tokens=3,
                                                           temperature=0))
if code != 0:
    raise SystemExit('the gRPC chat completion failed with status %d' % code)
out['usage']['grpc'] = usage_of(g.usage)
e = client.embeddings.create(model=model, input='Echo', encoding_format='float')
sent(200)
out['usage']['embedding'] = {'prompt_tokens': e.usage.prompt_tokens, 'total_tokens': e.usage.total_tokens}
refused = web.post(base + '/v1/chat/completions', headers=auth,
                   json={'model': model, 'messages': [], 'max_tokens': 4})
sent(refused.status_code)
out['status']['refused'] = refused.status_code
unauthorised = web.get(base + '/v1/models')
sent(unauthorised.status_code)
out['status']['unauthorised'] = unauthorised.status_code
out['status']['grpc_unauthorised'] = unary(
    'ChatCompletion', pb.ChatCompletionRequest(model=model, messages=grpc_ask('India'), max_tokens=3), False)[0]
out['status']['grpc_unknown_model'] = unary(
    'ChatCompletion', pb.ChatCompletionRequest(model='nope', messages=grpc_ask('Juliet'), max_tokens=3))[0]
try:
    for _ in rpc.StreamChatCompletion(pb.ChatCompletionRequest(model='nope', messages=grpc_ask('Kilo'), max_tokens=3),
                                      metadata=meta(True), timeout=timeout):
        pass
    out['status']['grpc_stream_unknown_model'] = 0
except grpc.RpcError as err:
    out['status']['grpc_stream_unknown_model'] = err.code().value[0]
out['status']['grpc_health_without_key'] = unary('Health', pb.HealthRequest(), False)[0]
# The next scrape counts itself.
out['http']['finished'] = {'requests': http['requests'] - start['requests'] + 1, 'ok': http['ok'] - start['ok'] + 1}
pages.append(scrape())
between = dict(http)
# A gRPC stream, then a long HTTP stream the client leaves after its first bytes.
items = list(rpc.StreamChatCompletion(
    pb.ChatCompletionRequest(model=model, messages=grpc_ask('Foxtrot'), max_tokens=4, temperature=0),
    metadata=meta(True), timeout=timeout))
out['grpc_stream'] = {'items': len(items), 'finish': items[-1].choices[0].finish_reason}
with httpx.Client(timeout=timeout) as leaving:
    with leaving.stream('POST', base + '/v1/chat/completions', headers=auth,
                        json={'model': model, 'messages': ask('Golf'), 'max_tokens': 2000, 'temperature': 0,
                              'stream': True, 'ignore_eos': True}) as r:
        sent(r.status_code)
        out['status']['left'] = r.status_code
        next(r.iter_raw())
# Until the server has let go of every job, stream and call.
idle = None
for _ in range(1000):
    idle = scrape()
    v = idle['series'].get
    if (v('zo_engine_jobs_in_flight') == 0 and v('zo_engine_generation_active_streams') == 0 and
            v('zo_engine_generation_jobs_pending') == 0 and v('zo_engine_grpc_requests_in_flight') == 0 and
            v('zo_engine_http_requests_in_flight') == 1):
        break
    time.sleep(0.005)
out['http']['left'] = {'requests': http['requests'] - between['requests'], 'ok': http['ok'] - between['ok']}
pages.append(idle)
pages.append(scrape())
# Counters never go back from one page to the next.
for before, after in zip(pages, pages[1:]):
    for k, v in before['series'].items():
        if k.split('{')[0] in before['counters'] and not after['series'].get(k, -1) >= v:
            problems.append('counter back: ' + k)
out['problems'] = problems
out['pages'] = [p['series'] for p in pages]
channel.close()
print(json.dumps(out))
)PY";

TEST(MetricsTrafficEndToEnd, EachCounterMovesByTheRequestsItCountsAndThePageParses) {
  for (const char* module : {"openai", "ollama", "httpx", "grpc", "grpc_tools.protoc", "prometheus_client.parser"}) {
    ZO_REQUIRE_PYTHON_CLIENT(module);
  }
  TempDir dir;
  if (auto stubs = write_grpc_python_stubs(dir.path()); !stubs.ok()) FAIL() << stubs.error();
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const uint16_t grpc_port = free_loopback_port();
  ASSERT_NE(grpc_port, 0);
  const std::string grpc_address = "127.0.0.1:" + std::to_string(grpc_port);
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "qwen3-tiny",
                        "--api-key", "sekret", "--grpc-bind-address", grpc_address});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  auto result = run_python_client(dir.path(), kTrafficScript, {server.url(), grpc_address, dir.path().string()});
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

// argv: the server's address. Prints the model label values the parser read from the page.
constexpr std::string_view kLabelScript = R"PY(
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

with urllib.request.urlopen(sys.argv[1] + '/metrics', timeout=60) as r:
    text = r.read().decode('utf-8')
models = []
for f in text_string_to_metric_families(text):
    for m in f.samples:
        if m.labels and m.labels.get('model') not in models:
            models.append(m.labels.get('model'))
print(json.dumps({'models': models}))
)PY";

// A model id with a double quote, a backslash and a carriage return: the parser reads every
// model label back as the id itself.
TEST(MetricsTrafficEndToEnd, AModelIdNeedingEscapesReadsBackFromEveryLabel) {
  ZO_REQUIRE_PYTHON_CLIENT("prometheus_client.parser");
  TempDir dir;
  write_tiny_pack(dir.path() / "pack");
  const std::string id = "we\"ird\\i\rd";
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", id});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  auto result = run_python_client(dir.path(), kLabelScript, {server.url()});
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
  // Families 1 to 30, 32 to 42 and 47 to 49 of the engine group.
  EXPECT_EQ(last - first + 1, 44);
}

}  // namespace
}  // namespace zo::server::e2e
