// One model served through every protocol at once, each driven by its own official Python client
// from PyPI (installed by scripts/setup.d/python-env.sh): the OpenAI client ("openai"), the
// Anthropic client ("anthropic"), the Ollama client ("ollama"), the gRPC client ("grpcio", through
// stubs grpcio-tools generates from the service definition in the source tree) and plain HTTP from
// the standard library for the llama-server-style and native routes. A greedy chat, a
// conversation and a greedy completion must give the same text, the same token counts and the
// matching finish reason on every protocol (OpenAI chat, completions and Responses among them),
// whole and streamed, on a tiny pack and on a real checkpoint that brings its own chat template;
// an unknown model is refused alike everywhere, as each client's own error; the native stepwise
// routes reach the tokens of /v1/generate; a client that goes away mid-stream or mid-reply must
// leave no job, stream or KV block table behind, and the next request must be served; on a KV
// pool that holds only a few requests at once, concurrent requests that each fit alone must all
// finish with the answers they have alone. Skipped when a client is missing (failed under CI).

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/real_model_cache.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// A tiny qwen3 pack served as "qwen3-tiny" with the key "sekret", over HTTP and gRPC; the
// service's Python stubs beside the client script in the same temporary folder.
class CrossProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* module : {"openai", "anthropic", "ollama", "grpc", "grpc_tools.protoc"}) {
      ZO_REQUIRE_PYTHON_CLIENT(module);
    }
    place_model(dir_.path() / "pack");
    if (IsSkipped() || HasFatalFailure()) return;
    const uint16_t grpc_port = free_loopback_port();
    ASSERT_NE(grpc_port, 0);
    grpc_address_ = "127.0.0.1:" + std::to_string(grpc_port);
    std::vector<std::string> args{"--mlx-model-artifacts-dir",
                                  (dir_.path() / "pack").string(),
                                  "--model-id",
                                  model_id(),
                                  "--api-key",
                                  "sekret",
                                  "--grpc-bind-address",
                                  grpc_address_};
    for (std::string& a : extra_server_args()) args.push_back(std::move(a));
    if (logs_engine_steps()) {
      log_file_ = dir_.path() / "server.log";
      server_.emplace(std::move(args), engine_step_log_env(), false, log_file_);
    } else {
      server_.emplace(std::move(args));
    }
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
    auto stubs = write_grpc_python_stubs(dir_.path());
    ASSERT_TRUE(stubs.ok()) << stubs.error();
  }
  // The served model: its folder, and the id it is served as.
  virtual void place_model(const std::filesystem::path& dir) { write_tiny_pack(dir, zo::tools::TestPackFamily::Qwen3); }
  virtual std::string model_id() const { return "qwen3-tiny"; }
  // Options a fixture adds to the server's command line.
  virtual std::vector<std::string> extra_server_args() const { return {}; }
  // Whether the server writes its engine-step lines to log_file_.
  virtual bool logs_engine_steps() const { return false; }

  // Runs `script` with argv: the HTTP base address, the gRPC address, then `extra`; the script
  // finds the served model's id in MODEL.
  base::Result<base::json::Value> run(std::string_view script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {server_->url(), grpc_address_};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string named = "MODEL = " + base::json::write(base::json::Value(model_id())) + "\n";
    return run_python_client(dir_.path(), named + std::string(script), std::move(args));
  }

  TempDir dir_;
  std::string grpc_address_;
  std::optional<ServerProcess> server_;
  std::filesystem::path log_file_;
};

// The clients of every protocol, set up from argv; shared by the scripts below. Every call has a
// timeout (a deadline on gRPC), so a server that stops answering fails the run instead of hanging
// it.
constexpr std::string_view kClientsPrelude = R"PY(
import http.client
import json
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import anthropic
import grpc
import httpx
import ollama
import openai

import zo_engine_pb2 as pb
import zo_engine_pb2_grpc as pb_grpc

base, grpc_address = sys.argv[1], sys.argv[2]
extra = sys.argv[3:]
model = MODEL
key = "sekret"
TIMEOUT = 120.0
# The server is on loopback: every client goes straight there, past any proxy the environment
# names.
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
openai_client = openai.OpenAI(base_url=base + "/v1", api_key=key, max_retries=0, timeout=TIMEOUT)
anthropic_client = anthropic.Anthropic(base_url=base, auth_token=key, max_retries=0, timeout=TIMEOUT)
ollama_client = ollama.Client(host=base, headers={"Authorization": "Bearer " + key}, timeout=TIMEOUT)
channel = grpc.insecure_channel(grpc_address, options=[("grpc.enable_http_proxy", 0)])
rpc = pb_grpc.ZoEngineStub(channel)
META = (("authorization", "Bearer " + key),)
HEADERS = {"content-type": "application/json", "authorization": "Bearer " + key}
# The Anthropic client takes no sampling arguments of its own; the temperature goes into the body.
GREEDY = {"temperature": 0}


def unary(method, request):
    return getattr(rpc, method)(request, metadata=META, timeout=TIMEOUT)


def streamed(method, request):
    return list(getattr(rpc, method)(request, metadata=META, timeout=TIMEOUT))


def grpc_messages(messages):
    return [pb.ChatMessage(role=m["role"], content=m["content"]) for m in messages]


def given(**kwargs):
    # The arguments that have a value; the clients leave the others out of their requests.
    return {k: v for k, v in kwargs.items() if v is not None}


def fetch(method, route, body=None, timeout=TIMEOUT):
    # The status and the body text of a plain HTTP request with the key.
    data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
    request = urllib.request.Request(base + route, data=data, method=method, headers=HEADERS)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.read().decode()


def post(route, body, timeout=TIMEOUT):
    status, text = fetch("POST", route, body, timeout)
    if status != 200:
        raise RuntimeError(route + " answered " + str(status) + ": " + text)
    return json.loads(text)


def open_stream(route, body):
    # A plain HTTP request whose reply is read as it comes: the connection and the response.
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=TIMEOUT)
    conn.request("POST", route, body=json.dumps(body), headers=HEADERS)
    return conn, conn.getresponse()


def ndjson_lines(route, body):
    # A plain HTTP request to an Ollama route, its NDJSON reply read line by line as it comes;
    # closing the generator closes the connection.
    conn, response = open_stream(route, body)
    try:
        if response.status != 200:
            raise RuntimeError(route + " answered " + str(response.status) + ": " + response.read().decode())
        for line in response:
            if line.strip():
                yield json.loads(line)
    finally:
        response.close()
        conn.close()


def sse_events(text):
    # Native stream events: one JSON document per "data:" line of the event stream.
    data = [line[5:].strip() for line in text.split("\n") if line.startswith("data:")]
    return [json.loads(d) for d in data if d and d != "[DONE]"]


def metric(page, name):
    for line in page.split("\n"):
        if line.startswith(name + " "):
            v = float(line[len(name) + 1:])
            return int(v) if v.is_integer() else v
    return None


def metrics_page():
    status, page = fetch("GET", "/metrics")
    if status != 200:
        raise RuntimeError("/metrics answered " + str(status) + ": " + page)
    return page


def row(text, prompt_tokens, completion_tokens, finish):
    return {"text": text, "prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens, "finish": finish}


def done(out):
    print(json.dumps(out))
    channel.close()
)PY";

// One greedy chat and one greedy completion on every protocol. argv extra: max tokens, then
// the chat and the completion stop texts (empty: none). Each row: text, prompt tokens, completion tokens, finish
// reason.
constexpr std::string_view kSameAnswerBody = R"PY(
limit = int(extra[0])
chat_stop = [extra[1]] if len(extra) > 1 and extra[1] else None
completion_stop = [extra[2]] if len(extra) > 2 and extra[2] else None
question = "Write one short sentence about the sea."
messages = [{"role": "user", "content": question}]
prompt = "Paris is"


def openai_stream_row(stream, piece):
    # Text, counts and finish reason of an OpenAI stream read through the client's iterator.
    text, finish, usage = "", None, None
    with stream:
        for chunk in stream:
            if chunk.usage:
                usage = chunk.usage
            if not chunk.choices:
                continue
            choice = chunk.choices[0]
            text += piece(choice) or ""
            if choice.finish_reason:
                finish = choice.finish_reason
    return row(text, usage and usage.prompt_tokens, usage and usage.completion_tokens, finish)


def ollama_stream_row(parts, piece):
    text, last = "", None
    for part in parts:
        text += piece(part) or ""
        last = part
    return row(text, last.prompt_eval_count, last.eval_count, last.done_reason)


chat = {}
c = openai_client.chat.completions.create(model=model, messages=messages, max_tokens=limit, temperature=0,
                                          **given(stop=chat_stop))
chat["openai"] = row(c.choices[0].message.content or "", c.usage.prompt_tokens, c.usage.completion_tokens,
                     c.choices[0].finish_reason)
chat["openai_stream"] = openai_stream_row(
    openai_client.chat.completions.create(model=model, messages=messages, max_tokens=limit, temperature=0,
                                          stream=True, stream_options={"include_usage": True},
                                          **given(stop=chat_stop)),
    lambda choice: choice.delta.content if choice.delta else None)
a = anthropic_client.messages.create(model=model, messages=messages, max_tokens=limit, extra_body=GREEDY,
                                     **given(stop_sequences=chat_stop))
chat["anthropic"] = row(a.content[0].text, a.usage.input_tokens, a.usage.output_tokens, a.stop_reason)
if not chat_stop:
    # Responses takes no stop strings; its status tells the limit ("incomplete") from the end.
    r = openai_client.responses.create(model=model, input=question, max_output_tokens=limit, temperature=0)
    chat["responses"] = row(r.output_text, r.usage.input_tokens, r.usage.output_tokens,
                            r.incomplete_details.reason if r.status == "incomplete" else r.status)
options = given(temperature=0, num_predict=limit, stop=chat_stop)
o = ollama_client.chat(model=model, messages=messages, options=options)
chat["ollama"] = row(o.message.content, o.prompt_eval_count, o.eval_count, o.done_reason)
chat["ollama_stream"] = ollama_stream_row(
    ollama_client.chat(model=model, messages=messages, options=options, stream=True),
    lambda part: part.message.content)
# The Ollama client always sends a `tools` list (empty when none is given), and a chat request
# with a `tools` member takes the whole-reply path (a line with the answer, a line with the
# counts); the token-by-token stream of /api/chat is read with a plain request without it.
parts = list(ndjson_lines("/api/chat", {"model": model, "messages": messages, "options": options, "stream": True}))
chat["ollama_token_stream"] = row("".join(p.get("message", {}).get("content", "") for p in parts),
                                  parts[-1].get("prompt_eval_count"), parts[-1].get("eval_count"),
                                  parts[-1].get("done_reason"))
grpc_chat = pb.ChatCompletionRequest(model=model, messages=grpc_messages(messages), max_tokens=limit, temperature=0,
                                     stop=chat_stop or [])
g = unary("ChatCompletion", grpc_chat)
chat["grpc"] = row(g.choices[0].message.content, g.usage.prompt_tokens, g.usage.completion_tokens,
                   g.choices[0].finish_reason)
items = streamed("StreamChatCompletion", grpc_chat)
chat["grpc_stream"] = row("".join(x.choices[0].message.content for x in items), None, None,
                          items[-1].choices[0].finish_reason)

completion = {}
completion_options = given(temperature=0, num_predict=limit, stop=completion_stop)
k = openai_client.completions.create(model=model, prompt=prompt, max_tokens=limit, temperature=0,
                                     **given(stop=completion_stop))
completion["openai"] = row(k.choices[0].text, k.usage.prompt_tokens, k.usage.completion_tokens,
                           k.choices[0].finish_reason)
completion["openai_stream"] = openai_stream_row(
    openai_client.completions.create(model=model, prompt=prompt, max_tokens=limit, temperature=0, stream=True,
                                     stream_options={"include_usage": True}, **given(stop=completion_stop)),
    lambda choice: choice.text)
og = ollama_client.generate(model=model, prompt=prompt, options=completion_options)
completion["ollama"] = row(og.response, og.prompt_eval_count, og.eval_count, og.done_reason)
completion["ollama_stream"] = ollama_stream_row(
    ollama_client.generate(model=model, prompt=prompt, options=completion_options, stream=True),
    lambda part: part.response)
grpc_completion = pb.CompletionRequest(model=model, prompt=prompt, max_tokens=limit, temperature=0,
                                       stop=completion_stop or [])
gk = unary("Completion", grpc_completion)
completion["grpc"] = row(gk.choices[0].text, gk.usage.prompt_tokens, gk.usage.completion_tokens,
                         gk.choices[0].finish_reason)
items = streamed("StreamCompletion", grpc_completion)
completion["grpc_stream"] = row("".join(x.choices[0].text for x in items), None, None,
                                items[-1].choices[0].finish_reason)

# The native routes on the token ids the llama-server-style routes give for the same prompts:
# the rendered chat prompt (its special tokens parsed) and the plain prompt.
native = {}
if not chat_stop and not completion_stop:
    rendered = post("/apply-template", {"messages": messages})
    chat_ids = post("/tokenize", {"content": rendered["prompt"], "parse_special": True})["tokens"]
    prompt_ids = post("/tokenize", {"content": prompt})["tokens"]
    for name, ids in [("chat", chat_ids), ("completion", prompt_ids)]:
        request = {"input_tokens": ids, "max_output_tokens": limit, "sampling": {"temperature": 0}}
        whole = post("/v1/generate", request)
        tokens = [int(t) for t in whole["output_tokens"]]
        text = post("/detokenize", {"tokens": tokens})["content"]
        status, body = fetch("POST", "/v1/generate/stream", request)
        events = sse_events(body)
        last = events[-1] if events else {}
        native[name] = row(text, len(ids), len(tokens), whole["finish_reason"])
        native[name + "_stream"] = row(text if last.get("output_tokens") == whole["output_tokens"] else None,
                                       len(last.get("prompt_tokens") or []), len(last.get("output_tokens") or []),
                                       last.get("finish_reason"))

# A conversation with a system prompt, an earlier answer and a last assistant turn to go on
# from: Anthropic takes the system prompt apart, the others as the first message.
conversation = {}
if not chat_stop and not completion_stop:
    system = "You answer briefly."
    turns = [{"role": "user", "content": "Hello there"}, {"role": "assistant", "content": "Hi! How can I help?"},
             {"role": "user", "content": question}, {"role": "assistant", "content": "The sea is"}]
    all_turns = [{"role": "system", "content": system}] + turns
    v = openai_client.chat.completions.create(model=model, messages=all_turns, max_tokens=limit, temperature=0)
    conversation["openai"] = row(v.choices[0].message.content, v.usage.prompt_tokens, v.usage.completion_tokens,
                                 v.choices[0].finish_reason)
    w = anthropic_client.messages.create(model=model, system=system, messages=turns, max_tokens=limit,
                                         extra_body=GREEDY)
    conversation["anthropic"] = row(w.content[0].text, w.usage.input_tokens, w.usage.output_tokens, w.stop_reason)
    x = ollama_client.chat(model=model, messages=all_turns, options={"temperature": 0, "num_predict": limit})
    conversation["ollama"] = row(x.message.content, x.prompt_eval_count, x.eval_count, x.done_reason)
    y = unary("ChatCompletion", pb.ChatCompletionRequest(model=model, messages=grpc_messages(all_turns),
                                                         max_tokens=limit, temperature=0))
    conversation["grpc"] = row(y.choices[0].message.content, y.usage.prompt_tokens, y.usage.completion_tokens,
                               y.choices[0].finish_reason)
    rendered = post("/apply-template", {"messages": all_turns})
    conversation["template_tokens"] = len(post("/tokenize", {"content": rendered["prompt"],
                                                             "parse_special": True})["tokens"])
done({"chat": chat, "completion": completion, "conversation": conversation, "native": native})
)PY";

const std::string kSameAnswerScript = std::string(kClientsPrelude) + std::string(kSameAnswerBody);

// One run of the greedy chat and completion on every protocol: the output limit, the chat and
// completion stop strings (none: run to the limit), and the finish reason expected on the
// protocols that say "length" and "stop".
struct SameAnswerCase {
  const char* what;
  std::string limit;
  std::string chat_stop;
  std::string completion_stop;
  const char* finish;
};

// Every protocol gives the OpenAI route's text, token counts and finish reason for the case; a
// run to the limit also compares the conversation and the native routes fed the same ids.
void expect_the_same_answer_everywhere(const base::Result<base::json::Value>& result, const SameAnswerCase& c) {
  SCOPED_TRACE(c.what);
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
      EXPECT_LE(completion_tokens, 12u) << all;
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
      // The gRPC text streams carry no counts, nor does the stop line of Ollama's token streams
      // (chat without a tools list, generate).
      const base::json::Value* prompt = row.find("prompt_tokens");
      const base::json::Value* completion = row.find("completion_tokens");
      const bool ollama_token_stream =
          name == "ollama_token_stream" || (name == "ollama_stream" && std::string_view(kind) == "completion");
      if (name == "grpc_stream" || (stopped && ollama_token_stream)) continue;
      ASSERT_TRUE(prompt != nullptr && completion != nullptr) << all;
      EXPECT_EQ(prompt->as_u64(), prompt_tokens) << all;
      // A stop cuts every answer at the same place, but only the streams end their generation
      // there; a whole reply runs on to its budget, so its count can be larger.
      if (stopped) {
        EXPECT_LE(completion->as_u64(), 12u) << all;
      } else {
        EXPECT_EQ(completion->as_u64(), completion_tokens) << all;
      }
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

// The stops cut the greedy answers of the tiny pack: the chat answer is line feeds, the
// completion answer "lulululungngngngVmSmS".
TEST_F(CrossProtocolTest, AGreedyPromptGivesTheSameAnswerOnEveryProtocol) {
  const SameAnswerCase cases[] = {
      {"the limit ends both", "12", "", "", "length"},
      {"a stop ends both", "12", "\n\n\n", "ng", "stop"},
  };
  for (const SameAnswerCase& c : cases) {
    expect_the_same_answer_everywhere(run(kSameAnswerScript, {c.limit, c.chat_stop, c.completion_stop}), c);
  }
}

// A real checkpoint whose chat template is not its architecture family's (SmolLM2: a Llama
// model trained on ChatML with a default system turn), served under its hub id, which names no
// template family: every protocol renders the checkpoint's own template, so all give the same
// prompt token count and the same greedy text.
class RealCheckpointCrossProtocolTest : public CrossProtocolTest {
 protected:
  static constexpr const char* kRepo = "HuggingFaceTB/SmolLM2-135M-Instruct";
  void place_model(const std::filesystem::path& dir) override {
    ZO_REQUIRE_REAL_MODEL(snapshot, kRepo, "12fd25f77366fa6b3b4b768ec3050bf629380bac");
    // Links to the snapshot's files, so the manifest the first load writes stays out of the cache.
    std::filesystem::create_directories(dir);
    for (const auto& entry : std::filesystem::directory_iterator(snapshot)) {
      std::filesystem::create_symlink(std::filesystem::canonical(entry.path()), dir / entry.path().filename());
    }
  }
  std::string model_id() const override { return kRepo; }
};

TEST_F(RealCheckpointCrossProtocolTest, AGreedyPromptGivesTheSameAnswerOnEveryProtocol) {
  const SameAnswerCase run_to_limit{"the limit ends both", "12", "", "", "length"};
  expect_the_same_answer_everywhere(run(kSameAnswerScript, {run_to_limit.limit, "", ""}), run_to_limit);
}

// Each client leaves a long stream after its third item, the way its own API does it: leaving the
// OpenAI client's stream (its context closes the response), closing the Ollama client's stream
// iterator, closing a plain HTTP connection to the native stream, cancelling the gRPC call; and
// each gives up on a long whole reply while it is being generated (the client's request timeout
// ends the request, the gRPC call is cancelled). Then a short chat must be served, and once the
// server is idle /metrics must show no job, stream, request record or KV block table left, every
// KV block free or in the prefix cache, and far fewer tokens scheduled than the abandoned stream
// asked for (a stream run to its end would schedule them all). Prints one row per client.
constexpr std::string_view kDisconnectBody = R"PY(
limit = 12000
messages = [{"role": "user", "content": "Write a long story about the sea."}]
prompt = "Paris is"
NAMES = {"jobs": "zo_engine_jobs_in_flight", "streams": "zo_engine_generation_active_streams",
         "records": "zo_engine_request_active_records", "tables": "zo_engine_kv_block_tables",
         "grpc": "zo_engine_grpc_requests_in_flight", "http": "zo_engine_http_requests_in_flight",
         "scheduled": "zo_engine_scheduled_tokens_total", "free": "zo_engine_kv_free_blocks",
         "cached": "zo_engine_kv_cached_blocks", "blocks": "zo_runtime_kv_pages_total"}


def sample():
    page = metrics_page()
    return {short: metric(page, name) for short, name in NAMES.items()}


# Nothing running: no job holds admission, no worker stream, no call but the scrape itself.
def idle(m):
    return m["jobs"] == 0 and m["streams"] == 0 and m["grpc"] == 0 and m["http"] == 1


def after(items):
    return "after " + str(items) + " items"


def leave_openai(stream):
    # Leaving the `with` block closes the response with the stream half read.
    items = 0
    with stream:
        for _ in stream:
            items += 1
            if items == 3:
                break
    return after(items)


def leave_iterator(parts):
    # Leaving a stream read through a generator (the Ollama client's streams, the plain NDJSON
    # reader): closing it closes the response.
    items = 0
    for _ in parts:
        items += 1
        if items == 3:
            break
    parts.close()
    return after(items)


def leave_native():
    conn, response = open_stream("/v1/generate/stream", {"input_tokens": [11, 12, 13], "max_output_tokens": limit,
                                                         "sampling": {"ignore_eos": True}})
    items = 0
    while items < 3:
        if not response.readline():
            break
        items += 1
    response.close()
    conn.close()
    return after(items)


def leave_grpc(method, request):
    items = 0
    call = getattr(rpc, method)(request, metadata=META, timeout=TIMEOUT)
    try:
        for _ in call:
            items += 1
            if items == 3:
                call.cancel()
    except grpc.RpcError as e:
        if e.code() != grpc.StatusCode.CANCELLED:
            raise
    return after(items)


# A whole reply the client gives up on while it is being generated: 100 ms after it was sent,
# long before the limit's tokens could be made. `gave_up` is the error the client's way of
# giving up raises.
ABANDON_AFTER = 0.1


def abandoned(call, gave_up):
    try:
        call()
        return "after the reply"
    except gave_up:
        return "before the reply"
    except Exception as e:
        return "failed: " + repr(e)


def grpc_chat_whole():
    future = rpc.ChatCompletion.future(pb.ChatCompletionRequest(model=model, messages=grpc_messages(messages),
                                                                max_tokens=limit, temperature=0),
                                       metadata=META, timeout=TIMEOUT)
    time.sleep(ABANDON_AFTER)
    future.cancel()
    return future.result()


leave = {
    "openai_chat": lambda: leave_openai(openai_client.chat.completions.create(
        model=model, messages=messages, max_tokens=limit, temperature=0, stream=True)),
    "openai_completion": lambda: leave_openai(openai_client.completions.create(
        model=model, prompt=prompt, max_tokens=limit, temperature=0, stream=True)),
    # The Ollama client's chat requests carry a `tools` list, which the server answers whole; the
    # token stream of /api/chat is left through a plain request without it.
    "ollama_chat": lambda: leave_iterator(ndjson_lines("/api/chat", {
        "model": model, "messages": messages, "options": {"temperature": 0, "num_predict": limit}, "stream": True})),
    "ollama_generate": lambda: leave_iterator(ollama_client.generate(
        model=model, prompt=prompt, options={"temperature": 0, "num_predict": limit}, stream=True)),
    "native_fetch": leave_native,
    "grpc_chat": lambda: leave_grpc("StreamChatCompletion", pb.ChatCompletionRequest(
        model=model, messages=grpc_messages(messages), max_tokens=limit, temperature=0)),
    "grpc_generate": lambda: leave_grpc("StreamGenerate", pb.GenerateRequest(
        input_tokens=[11, 12, 13], max_output_tokens=limit)),
    "openai_chat_whole": lambda: abandoned(lambda: openai_client.chat.completions.create(
        model=model, messages=messages, max_tokens=limit, temperature=0, timeout=ABANDON_AFTER),
        openai.APITimeoutError),
    "anthropic_whole": lambda: abandoned(lambda: anthropic_client.messages.create(
        model=model, messages=messages, max_tokens=limit, extra_body=GREEDY, timeout=ABANDON_AFTER),
        anthropic.APITimeoutError),
    "ollama_generate_whole": lambda: abandoned(lambda: ollama.Client(
        host=base, headers={"Authorization": "Bearer " + key}, timeout=ABANDON_AFTER).generate(
        model=model, prompt=prompt, options={"temperature": 0, "num_predict": limit}), httpx.TimeoutException),
    "native_fetch_whole": lambda: abandoned(lambda: post("/v1/generate", {
        "input_tokens": [11, 12, 13], "max_output_tokens": limit, "sampling": {"ignore_eos": True}},
        timeout=ABANDON_AFTER), TimeoutError),
    "grpc_chat_whole": lambda: abandoned(grpc_chat_whole, grpc.FutureCancelledError),
}

out = {}
for name, run in leave.items():
    before = sample()
    left = run()
    nxt = openai_client.chat.completions.create(model=model, messages=messages, max_tokens=4, temperature=0)
    later = sample()
    for _ in range(500):
        if idle(later):
            break
        time.sleep(0.01)
        later = sample()
    # The engine gauges are those of the latest step: one more short request brings them up to
    # date after a cancellation that no step followed.
    post("/v1/generate", {"input_tokens": [11], "max_output_tokens": 1})
    fresh = sample()
    out[name] = {"left": left, "next": [nxt.choices[0].finish_reason, nxt.usage.completion_tokens],
                 "idle": idle(later),
                 # Every KV block is free again or held by the prefix cache.
                 "engine": [fresh["records"], fresh["tables"], fresh["free"] + fresh["cached"] == fresh["blocks"]],
                 "scheduled_below_limit": fresh["scheduled"] - before["scheduled"] < limit, "after": later,
                 "fresh": fresh}
done(out)
)PY";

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

// The native stepwise routes through plain HTTP: a submitted request waits until /v1/step moves
// it, steps bring it to the tokens /v1/generate gives for the same body, a waiting request
// cancels at once, a finished one keeps its report when cancelled, and the refusals carry their
// codes. Afterwards the server is idle: no job, stream, request record or block table left.
constexpr std::string_view kStepwiseBody = R"PY(
def call(method, route, body=None):
    status, text = fetch(method, route, body)
    try:
        doc = json.loads(text)
    except ValueError:
        doc = text
    return {"status": status, "doc": doc}


def fields(r):
    return r["doc"] if isinstance(r["doc"], dict) else {}


def brief(r):
    d = fields(r)
    out = {"status": r["status"], "state": d.get("state"), "output": d.get("output_tokens"),
           "cancel_requested": d.get("cancel_requested")}
    return {k: v for k, v in out.items() if v is not None}


def error_of(r):
    d = fields(r)
    return [r["status"], d["error"]["code"] if isinstance(d.get("error"), dict) else r["doc"]]


body = {"input_tokens": [11, 12, 13], "max_output_tokens": 5, "sampling": {"ignore_eos": True}}
whole = call("POST", "/v1/generate", body)
submitted = call("POST", "/v1/requests", body)
rid = str(submitted["doc"]["request_id"])
before = call("GET", "/v1/requests/" + rid)
steps = 0
now = before
while steps < 50 and fields(now).get("state") != "finished":
    step = call("POST", "/v1/step")
    if step["status"] != 200:
        now = step
        break
    steps += 1
    now = call("GET", "/v1/requests/" + rid)
cancel_finished = call("POST", "/v1/requests/" + rid + "/cancel")
waiting = call("POST", "/v1/requests", body)
wid = str(waiting["doc"]["request_id"])
cancel_waiting = call("POST", "/v1/requests/" + wid + "/cancel")
again = call("POST", "/v1/requests/" + wid + "/cancel")
call("POST", "/v1/step")
page = metrics_page()
done({
    "generate": whole["doc"]["output_tokens"],
    "submitted": brief(submitted), "before": brief(before), "finished": brief(now), "stepped": steps > 1,
    "cancel_finished": brief(cancel_finished), "cancel_waiting": brief(cancel_waiting), "cancel_again": brief(again),
    "refusals": {
        "unknown_id": error_of(call("GET", "/v1/requests/987654")),
        "generate_id": error_of(call("GET", "/v1/requests/" + str(whole["doc"]["request_id"]))),
        "bad_id": call("GET", "/v1/requests/abc")["status"],
        "step_unknown_model": error_of(call("POST", "/v1/step?model=nope")),
        "submit_unknown_model": error_of(call("POST", "/v1/requests", {**body, "model": "nope"})),
    },
    "idle": [metric(page, "zo_engine_jobs_in_flight"), metric(page, "zo_engine_generation_active_streams"),
             metric(page, "zo_engine_request_active_records"), metric(page, "zo_engine_kv_block_tables")],
})
)PY";

const std::string kStepwiseScript = std::string(kClientsPrelude) + std::string(kStepwiseBody);

TEST_F(CrossProtocolTest, StepwiseRoutesThroughPlainHttpReachTheGenerateTokens) {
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
// refusal: the status (or gRPC code) and the message of the client's own error, before any
// stream has started.
constexpr std::string_view kUnknownModelBody = R"PY(
import types

messages = [{"role": "user", "content": "hi"}]
m = "nope"


def message_of(body):
    # The message of an error body, below its "error" object where it has one.
    while isinstance(body, dict) and isinstance(body.get("error"), dict):
        body = body["error"]
    return body.get("message", body) if isinstance(body, dict) else body


def drain(reply):
    # A stream is read to its end; its refusal may come with the first item.
    if isinstance(reply, (openai.Stream, anthropic.Stream)):
        with reply:
            for _ in reply:
                pass
    elif isinstance(reply, types.GeneratorType):
        for _ in reply:
            pass


def refused_as(error, read):
    # "served" when the call answers, else `read` of its `error`, the client's own error type
    # (any other error fails the script).
    def attempt(call):
        try:
            drain(call())
            return "served"
        except error as e:
            return read(e)
    return attempt


openai_refusal = refused_as(openai.APIStatusError, lambda e: [e.status_code, message_of(e.body)])
anthropic_refusal = refused_as(anthropic.APIStatusError, lambda e: [e.status_code, message_of(e.body)])
ollama_refusal = refused_as(ollama.ResponseError, lambda e: [e.status_code, e.error])


def grpc_unary(method, request):
    try:
        unary(method, request)
        return "served"
    except grpc.RpcError as e:
        return [e.code().value[0], e.details()]


def grpc_stream(method, request):
    items = 0
    try:
        for _ in getattr(rpc, method)(request, metadata=META, timeout=TIMEOUT):
            items += 1
        return "served"
    except grpc.RpcError as e:
        return [e.code().value[0], e.details(), items]


def native():
    try:
        post("/v1/generate", {"model": m, "input_tokens": [1]})
        return "served"
    except RuntimeError as e:
        return str(e)


def native_stream():
    status, text = fetch("POST", "/v1/generate/stream", {"model": m, "input_tokens": [1], "max_output_tokens": 2})
    return [status, json.loads(text)["error"]["message"]]


done({
    "openai_chat": openai_refusal(lambda: openai_client.chat.completions.create(
        model=m, messages=messages, max_tokens=2)),
    "openai_chat_stream": openai_refusal(lambda: openai_client.chat.completions.create(
        model=m, messages=messages, max_tokens=2, stream=True)),
    "openai_completion": openai_refusal(lambda: openai_client.completions.create(model=m, prompt="x", max_tokens=2)),
    "openai_completion_stream": openai_refusal(lambda: openai_client.completions.create(
        model=m, prompt="x", max_tokens=2, stream=True)),
    "anthropic": anthropic_refusal(lambda: anthropic_client.messages.create(model=m, messages=messages, max_tokens=2)),
    "ollama_chat": ollama_refusal(lambda: ollama_client.chat(model=m, messages=messages)),
    "ollama_chat_stream": ollama_refusal(lambda: ollama_client.chat(model=m, messages=messages, stream=True)),
    "ollama_generate": ollama_refusal(lambda: ollama_client.generate(model=m, prompt="x")),
    "ollama_generate_stream": ollama_refusal(lambda: ollama_client.generate(model=m, prompt="x", stream=True)),
    "grpc_chat": grpc_unary("ChatCompletion", pb.ChatCompletionRequest(model=m, messages=grpc_messages(messages))),
    "grpc_chat_stream": grpc_stream("StreamChatCompletion",
                                    pb.ChatCompletionRequest(model=m, messages=grpc_messages(messages))),
    "grpc_completion_stream": grpc_stream("StreamCompletion", pb.CompletionRequest(model=m, prompt="x")),
    "grpc_generate_stream": grpc_stream("StreamGenerate", pb.GenerateRequest(model=m, input_tokens=[1])),
    "native": native(),
    "native_stream": native_stream(),
})
)PY";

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
// requests below at their full length (a prompt of some 30 tokens and 160 output tokens). Its
// engine-step lines count the preemptions.
class PoolPressureTest : public CrossProtocolTest {
 protected:
  std::vector<std::string> extra_server_args() const override {
    return {"--block-size-tokens", "16", "--total-blocks", "52"};
  }
  bool logs_engine_steps() const override { return true; }
};

// Each kind of request runs alone first, then twelve of them (two of each kind) at once. argv
// extra: the output limit and the number of concurrent requests. Prints each kind's answer
// alone (text, prompt and output tokens, finish reason) and each concurrent request's answer or
// error.
constexpr std::string_view kPoolPressureBody = R"PY(
limit = int(extra[0])
count = int(extra[1])
messages = [{"role": "user", "content": "Write one short sentence about the sea."}]
prompt = "Paris is"


def chat():
    c = openai_client.chat.completions.create(model=model, messages=messages, max_tokens=limit, temperature=0)
    return row(c.choices[0].message.content or "", c.usage.prompt_tokens, c.usage.completion_tokens,
               c.choices[0].finish_reason)


def chat_stream():
    text, finish, usage = "", None, None
    with openai_client.chat.completions.create(model=model, messages=messages, max_tokens=limit, temperature=0,
                                               stream=True, stream_options={"include_usage": True}) as s:
        for chunk in s:
            if chunk.usage:
                usage = chunk.usage
            choice = chunk.choices[0] if chunk.choices else None
            if choice and choice.delta and choice.delta.content:
                text += choice.delta.content
            if choice and choice.finish_reason:
                finish = choice.finish_reason
    return row(text, usage and usage.prompt_tokens, usage and usage.completion_tokens, finish)


def completion():
    k = openai_client.completions.create(model=model, prompt=prompt, max_tokens=limit, temperature=0)
    return row(k.choices[0].text, k.usage.prompt_tokens, k.usage.completion_tokens, k.choices[0].finish_reason)


def ollama_chat():
    o = ollama_client.chat(model=model, messages=messages, options={"temperature": 0, "num_predict": limit})
    return row(o.message.content, o.prompt_eval_count, o.eval_count, o.done_reason)


def anthropic_messages():
    a = anthropic_client.messages.create(model=model, messages=messages, max_tokens=limit, extra_body=GREEDY)
    return row(a.content[0].text, a.usage.input_tokens, a.usage.output_tokens, a.stop_reason)


def grpc_chat():
    g = unary("ChatCompletion", pb.ChatCompletionRequest(model=model, messages=grpc_messages(messages),
                                                         max_tokens=limit, temperature=0))
    return row(g.choices[0].message.content, g.usage.prompt_tokens, g.usage.completion_tokens,
               g.choices[0].finish_reason)


kinds = {"chat": chat, "chat_stream": chat_stream, "completion": completion, "ollama": ollama_chat,
         "anthropic": anthropic_messages, "grpc": grpc_chat}
names = list(kinds)
alone = {name: kinds[name]() for name in names}
with ThreadPoolExecutor(max_workers=count) as pool:
    runs = [pool.submit(kinds[names[i % len(names)]]) for i in range(count)]
together = []
for i, r in enumerate(runs):
    e = r.exception()
    together.append({"kind": names[i % len(names)], "answer": None if e else r.result(),
                     "error": repr(e) if e else None})
done({"alone": alone, "together": together})
)PY";

// Twelve concurrent requests that each fit the pool alone, on a pool that holds about four:
// every one finishes with its full length and the greedy answer it has alone (requests that
// outgrew the pool were preempted and computed again, not failed), on every protocol, and the
// engine's step lines count the preemptions.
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
  EXPECT_GT(preempted_requests_in_log(log_file_), 0u) << all;
}

// Long greedy chats, each alone first, then all at once. argv extra: the output limit, the
// number of chats and the words of each prompt. The prompts differ from their first word on, so
// no two share prompt blocks. Prints each chat's answer alone and concurrent (or its error).
constexpr std::string_view kLongChatsBody = R"PY(
limit, count, words = int(extra[0]), int(extra[1]), int(extra[2])


def messages(i):
    text = " ".join("w%d" % ((i * 31 + j * 7) % 89) for j in range(words))
    return [{"role": "user", "content": "Chat %d. Continue the list: %s" % (i, text)}]


def chat(i):
    c = openai_client.chat.completions.create(model=model, messages=messages(i), max_tokens=limit, temperature=0)
    return row(c.choices[0].message.content or "", c.usage.prompt_tokens, c.usage.completion_tokens,
               c.choices[0].finish_reason)


alone = [chat(i) for i in range(count)]
with ThreadPoolExecutor(max_workers=count) as pool:
    runs = [pool.submit(chat, i) for i in range(count)]
together = []
for r in runs:
    e = r.exception()
    together.append({"answer": None if e else r.result(), "error": repr(e) if e else None})
done({"alone": alone, "together": together})
)PY";

// Long prompts with long greedy outputs: two hold most of the pool, so requests are preempted
// after they have generated hundreds of tokens and computed again. Each one's continuation is
// still the one it has alone, token for token.
TEST_F(PoolPressureTest, RequestsPreemptedAfterGeneratingKeepTheirAloneAnswers) {
  constexpr std::uint64_t kLimit = 400;
  constexpr std::size_t kChats = 6;
  auto result = run(std::string(kClientsPrelude) + std::string(kLongChatsBody),
                    {std::to_string(kLimit), std::to_string(kChats), "100"});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string all = base::json::write(*result);
  const auto& alone = result->find("alone")->items();
  const auto& together = result->find("together")->items();
  ASSERT_EQ(alone.size(), kChats) << all;
  ASSERT_EQ(together.size(), kChats) << all;
  for (std::size_t i = 0; i < kChats; ++i) {
    SCOPED_TRACE("chat #" + std::to_string(i));
    const std::uint64_t prompt = alone[i].find("prompt_tokens")->as_u64().value_or(0);
    EXPECT_EQ(alone[i].find("completion_tokens")->as_u64(), kLimit) << all;
    EXPECT_GT(prompt, 250u) << all;
    EXPECT_LT(prompt + kLimit, 52u * 16u) << all;
    ASSERT_TRUE(together[i].find("answer")->is_object()) << together[i].find("error")->as_string();
    EXPECT_EQ(base::json::write(*together[i].find("answer")), base::json::write(alone[i]));
  }
  EXPECT_GT(preempted_requests_in_log(log_file_), 0u) << all;
}

}  // namespace
}  // namespace zo::server::e2e
