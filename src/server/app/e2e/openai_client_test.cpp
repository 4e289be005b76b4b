// The OpenAI compatibility of the running program, checked with the official OpenAI Python
// client (the PyPI package "openai", installed by scripts/setup.d/python-env.sh): it lists the
// models, sends a chat completion and the same request streamed, and the streamed text must
// equal the non-streamed text under greedy sampling (so characters split across tokens arrive
// whole); then the request options, the log probabilities, delegated backends and media parts
// as the client sends and reads them. A missing client skips the tests (fails them under CI);
// the generation cases skip when the server answers that it cannot run the model's generation
// in this build. Every client call is time-bounded, so a hung server fails a test.

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "base/python_client.h"
#include "core/multimodal/gemma4_processor.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"
#include "server/multimodal/media_fixtures.h"

namespace zo::server::e2e {
namespace {

// Prints one JSON document: {"status": "ok" | "unsupported", ...}. Failures are read as the
// client raises them: its status error class, the HTTP status, the envelope's code and type and
// the client's message (which quotes the envelope's message).
constexpr std::string_view kClientScript = R"PY(
import json
import sys

import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
model = sys.argv[2]
request = dict(model=model, messages=[{"role": "user", "content": "Write one short sentence about the sea."}],
               max_tokens=24, temperature=0, seed=0)


def failure(call):
    try:
        call()
        return None
    except openai.APIStatusError as e:
        return {"error": type(e).__name__, "status": e.status_code, "code": e.code, "type": e.type,
                "message": e.message}


models = []
for m in client.models.list():
    models.append(m.id)
lookups = {
    "one": failure(lambda: client.models.retrieve(model)),
    "missing_route": failure(lambda: client.get("/no-such-route", cast_to=object)),
}
try:
    whole = client.chat.completions.create(**request)
except openai.APIStatusError as e:
    if e.status_code != 501:
        raise
    print(json.dumps({"status": "unsupported", "models": models, "lookups": lookups, "message": e.message}))
    sys.exit(0)
streamed = ""
finish = None
chunks = 0
with client.chat.completions.create(**request, stream=True) as stream:
    for chunk in stream:
        chunks += 1
        if not chunk.choices:
            continue
        choice = chunk.choices[0]
        if choice.delta and choice.delta.content:
            streamed += choice.delta.content
        if choice.finish_reason:
            finish = choice.finish_reason
print(json.dumps({
    "status": "ok", "models": models, "lookups": lookups, "text": whole.choices[0].message.content or "",
    "streamed": streamed, "chunks": chunks, "finish": finish, "whole_finish": whole.choices[0].finish_reason,
    "object": whole.object,
}))
)PY";

TEST(OpenAiClientTest, ListsModelsAndStreamsTheSameTextAsTheWholeAnswer) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-tiny";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_python_client(dir.path(), kClientScript, {base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(base::json::write(*result->find("models")), "[\"" + model_id + "\"]");
  // The empty 404 of a path the route table does not have (one model by id among them) as the
  // client reads it.
  EXPECT_EQ(base::json::write(*result->find("lookups")),
            R"({"one":{"error":"NotFoundError","status":404,"code":null,"type":null,"message":"Error code: 404"},)"
            R"("missing_route":{"error":"NotFoundError","status":404,"code":null,)"
            R"("type":null,"message":"Error code: 404"}})");
  if (result->find("status")->as_string() == "unsupported") {
    GTEST_SKIP() << "the server lists the model but reports its generation unsupported in this build: "
                 << result->find("message")->as_string();
  }
  EXPECT_EQ(result->find("object")->as_string(), "chat.completion");
  EXPECT_EQ(result->find("streamed")->as_string(), result->find("text")->as_string());
  EXPECT_EQ(result->find("finish")->as_string(), result->find("whole_finish")->as_string());
  EXPECT_GE(*result->find("chunks")->as_u64(), 2u);
}

// A stop sequence that matches the answer's first character: the non-streamed answer is cut
// there with finish reason "stop" (the generation itself runs on, so its usage counts every
// generated token), and the stream, which then carries no content at all, still opens its
// choice with the role (the client's stream helper builds the final message's role from the
// deltas).
constexpr std::string_view kStopScript = R"PY(
import json
import sys

import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
base = dict(model=sys.argv[2], messages=[{"role": "user", "content": "Write one short sentence about the sea."}],
            max_tokens=48, temperature=0, seed=0)
try:
    whole = client.chat.completions.create(**base)
except openai.APIStatusError as e:
    if e.status_code != 501:
        raise
    print(json.dumps({"status": "unsupported", "message": e.message}))
    sys.exit(0)
text = whole.choices[0].message.content or ""
if not text:
    print(json.dumps({"status": "empty"}))
    sys.exit(0)
first = text[0]
stopped = client.chat.completions.create(**base, stop=[first])
with client.chat.completions.stream(**base, stop=[first], stream_options={"include_usage": True}) as stream:
    streamed = stream.get_final_completion()
print(json.dumps({
    "status": "ok", "whole_tokens": whole.usage.completion_tokens, "stop": first,
    "stopped_text": stopped.choices[0].message.content or "", "stopped_finish": stopped.choices[0].finish_reason,
    "stopped_tokens": stopped.usage.completion_tokens,
    "streamed_text": streamed.choices[0].message.content or "", "streamed_finish": streamed.choices[0].finish_reason,
    "streamed_role": getattr(streamed.choices[0].message, "role", None),
}))
)PY";

TEST(OpenAiClientTest, AStopCutsTheAnswerInBothModesAndTheStreamStillCarriesTheRole) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-tiny";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_python_client(dir.path(), kStopScript, {base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string status = result->find("status")->as_string();
  if (status == "unsupported") GTEST_SKIP() << result->find("message")->as_string();
  if (status == "empty") GTEST_SKIP() << "the model's greedy answer is empty; no stop to place";
  const uint64_t whole_tokens = *result->find("whole_tokens")->as_u64();
  const uint64_t stopped_tokens = *result->find("stopped_tokens")->as_u64();
  EXPECT_EQ(result->find("stopped_finish")->as_string(), "stop") << base::json::write(*result);
  EXPECT_EQ(result->find("streamed_finish")->as_string(), "stop") << base::json::write(*result);
  EXPECT_EQ(base::json::write(*result->find("streamed_role")), "\"assistant\"");
  EXPECT_EQ(result->find("stopped_text")->as_string(), result->find("streamed_text")->as_string());
  EXPECT_EQ(result->find("stopped_text")->as_string().find(result->find("stop")->as_string()), std::string::npos);
  // The greedy generation is the same with and without the stop; only its text is cut.
  EXPECT_EQ(stopped_tokens, whole_tokens) << base::json::write(*result);
}

// Log probabilities as the client reads them: chat `logprobs: true` gives one entry per
// completion token under `logprobs.content`; completions `logprobs: 0` gives `token_logprobs`
// with one number per token. Every value is a natural-log probability (at most 0). Each request
// is sent twice: the second finds its prompt again in the engine's caches and gets the same
// values, its first token's included.
constexpr std::string_view kLogprobsScript = R"PY(
import json
import sys

import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
out = {}
for again in ("", "_again"):
    chat = client.chat.completions.create(model=sys.argv[2], messages=[{"role": "user", "content": "Say something."}],
                                          max_tokens=8, temperature=0, logprobs=True)
    completion = client.completions.create(model=sys.argv[2], prompt="Once upon a time", max_tokens=8,
                                           temperature=0, logprobs=0)
    c = chat.choices[0]
    k = completion.choices[0]
    out.update({
        "chat_tokens" + again: chat.usage.completion_tokens,
        "chat_logprobs" + again: [e.logprob for e in c.logprobs.content] if c.logprobs else None,
        "completion_tokens" + again: completion.usage.completion_tokens,
        "completion_logprobs" + again: k.logprobs.token_logprobs if k.logprobs else None,
    })
print(json.dumps(out))
)PY";

TEST(OpenAiClientTest, LogprobsComeBackForChatAndCompletions) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-tiny";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_python_client(dir.path(), kLogprobsScript, {base_url, model_id});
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
    const base::json::Value* again = result->find(std::string(kind) + "_logprobs_again");
    ASSERT_TRUE(again != nullptr) << base::json::write(*result);
    EXPECT_EQ(base::json::write(*again), base::json::write(*values)) << "the repeated request";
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
// /v1/chat/completions as plain message lists and come back as the client expects them (the
// usage as the client's model holds it, in its field order).
constexpr std::string_view kDelegatedChatScript = R"PY(
import json
import sys

import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
request = dict(model=sys.argv[2], messages=[{"role": "system", "content": "Be brief."},
                                            {"role": "user", "content": "Greet me."}], max_tokens=8)
whole = client.chat.completions.create(**request)
text = ""
finish = None
usage = None
roles = 0
with client.chat.completions.create(**request, stream=True, stream_options={"include_usage": True}) as stream:
    for chunk in stream:
        if chunk.usage:
            usage = chunk.usage.to_dict()
        if not chunk.choices:
            continue
        c = chunk.choices[0]
        if c.delta.role:
            roles += 1
        if c.delta.content:
            text += c.delta.content
        if c.finish_reason:
            finish = c.finish_reason
try:
    client.chat.completions.create(**request, tools=[{"type": "function", "function": {"name": "f"}}])
    tools = "accepted"
except openai.APIStatusError as e:
    tools = {"error": type(e).__name__, "status": e.status_code, "code": e.code}
print(json.dumps({
    "whole": {"text": whole.choices[0].message.content, "finish": whole.choices[0].finish_reason,
              "usage": whole.usage.to_dict()},
    "streamed": {"text": text, "finish": finish, "usage": usage, "roles": roles}, "tools": tools,
}))
)PY";

TEST(OpenAiClientTest, DelegatedBackendsServeChatWholeAndStreamed) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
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
    auto result = run_python_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, kDelegatedChatScript, "/v1");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(base::json::write(*result),
              R"({"whole":{"text":"Hello there","finish":"stop","usage":{"completion_tokens":2,"prompt_tokens":5,)"
              R"("total_tokens":7}},"streamed":{"text":"Hello there","finish":"stop","usage":{"completion_tokens":2,)"
              R"("prompt_tokens":5,"total_tokens":7},"roles":1},"tools":{"error":"BadRequestError","status":400,)"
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
constexpr std::string_view kOptionsScript = R"PY(
import json
import re
import sys

import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
model = sys.argv[2]
messages = [{"role": "user", "content": "Write one short sentence about the sea."}]
tools = [{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {}}}}]


def chat(**extra):
    request = dict(model=model, messages=messages, max_tokens=3, temperature=0)
    request.update(extra)
    return client.chat.completions.create(**request)


def stream_of(stream):
    with stream:
        return list(stream)


def text(r):
    return r.choices[0].message.content or ""


# A budget of n tokens ends by the limit, or earlier when the model ends its turn.
def limited(finish, tokens, n):
    return finish == "length" if tokens == n else tokens < n and finish == "stop"


def brief(r, n):
    return {"object": r.object, "limited": limited(r.choices[0].finish_reason, r.usage.completion_tokens, n),
            "total_ok": r.usage.total_tokens == r.usage.prompt_tokens + r.usage.completion_tokens}


# A stream's shape: every chunk's object, the role only on the first delta, one finish reason on
# the last choice chunk, and the usage chunk (choices []) last when it is asked for. Completion
# chunks carry no delta.
def stream_brief(chunks):
    with_choice = [c for c in chunks if c.choices]
    usage = [c for c in chunks if c.usage]
    last = chunks[-1]
    return {
        "objects": list(dict.fromkeys(c.object for c in chunks)),
        "roles": sum(1 for c in with_choice if getattr(c.choices[0], "delta", None) and c.choices[0].delta.role),
        "finishes": sum(1 for c in with_choice if c.choices[0].finish_reason),
        "usage_chunks": len(usage),
        "usage_last": len(usage) == 1 and len(last.choices) == 0
        and last.usage.total_tokens == last.usage.prompt_tokens + last.usage.completion_tokens,
    }


def system_prompt():
    plain = chat()
    system = chat(messages=[{"role": "system", "content": "You are terse."}, *messages])
    return {"longer": system.usage.prompt_tokens > plain.usage.prompt_tokens}


def content_parts():
    parts = chat(messages=[{"role": "user", "content": [{"type": "text", "text": "Write one short sentence "},
                                                        {"type": "text", "text": "about the sea."}]}])
    return {"same_text": text(parts) == text(chat())}


def stop_as_string():
    first = text(chat(max_tokens=8))[0]
    r = chat(max_tokens=8, stop=first)
    return {"finish": r.choices[0].finish_reason, "cut": first not in text(r)}


def seed():
    req = dict(max_tokens=6, temperature=1, seed=42)
    a = text(chat(**req))
    b = text(chat(**req))
    streamed = "".join((c.choices[0].delta.content or "") if c.choices else ""
                       for c in stream_of(chat(**req, stream=True)))
    return {"repeated": a == b, "streamed": streamed == a}


def completion():
    r = client.completions.create(model=model, prompt="Once upon a time", max_tokens=3, temperature=0)
    return {"object": r.object, "limited": limited(r.choices[0].finish_reason, r.usage.completion_tokens, 3)}


def tool_calls():
    r = chat(tools=tools)
    calls = r.choices[0].message.tool_calls or []
    return {"object": r.object, "finish_ok": r.choices[0].finish_reason in ("length", "stop", "tool_calls"),
            "calls_ok": all(c.type == "function" and isinstance(c.function.arguments, str) for c in calls)}


def tools_stream():
    with client.chat.completions.stream(model=model, messages=messages, max_tokens=3, temperature=0,
                                        tools=tools) as stream:
        try:
            done = stream.get_final_completion()
        except openai.LengthFinishReasonError as e:
            # The helper does not parse a reply cut by the budget; it hands over what it gathered.
            done = e.completion
    return {"role": getattr(done.choices[0].message, "role", None),
            "finish_ok": done.choices[0].finish_reason in ("length", "stop", "tool_calls")}


def tool_history():
    history = [*messages,
               {"role": "assistant", "content": None,
                "tool_calls": [{"id": "call_0", "type": "function",
                                "function": {"name": "get_weather", "arguments": "{}"}}]},
               {"role": "tool", "tool_call_id": "call_0", "content": "sunny"}]
    return brief(chat(tools=tools, messages=history), 3)["object"]


# The tiny model's text is no JSON: the validation fails; the parser's words after the route's
# own text vary with the text.
def json_object():
    try:
        return chat(response_format={"type": "json_object"})
    except openai.APIStatusError as e:
        return {"error": type(e).__name__, "status": e.status_code, "code": e.code,
                "message": ": ".join(e.message.split(": ")[:2])}


def responses():
    r = client.responses.create(model=model, input="Write one short sentence about the sea.",
                                instructions="You are terse.", max_output_tokens=3)
    message = next(o for o in r.output if o.type == "message")
    if r.usage.output_tokens == 3:
        status_ok = r.status == "incomplete" and r.incomplete_details.reason == "max_output_tokens"
    else:
        # Completed, with the member present and null.
        status_ok = r.status == "completed" and r.to_dict().get("incomplete_details", "absent") is None
    return {"object": r.object, "id_ok": re.fullmatch(r"resp_[0-9]+", r.id) is not None,
            "instructions": r.instructions, "status_ok": status_ok, "output": [o.type for o in r.output],
            "text_ok": message.content[0].text == r.output_text,
            "total_ok": r.usage.total_tokens == r.usage.input_tokens + r.usage.output_tokens}


def responses_items():
    r = client.responses.create(
        model=model, max_output_tokens=2,
        tools=[{"type": "function", "name": "get_weather", "parameters": {"type": "object", "properties": {}}}],
        input=[{"role": "user", "content": [{"type": "input_text", "text": "Weather?"}]},
               {"type": "function_call", "call_id": "c1", "name": "get_weather", "arguments": "{}"},
               {"type": "function_call_output", "call_id": "c1", "output": "sunny"}])
    return {"object": r.object, "tools": len(r.tools)}


cases = {
    "max_tokens": lambda: brief(chat(), 3),
    "max_completion_tokens": lambda: brief(chat(max_tokens=openai.omit, max_completion_tokens=2), 2),
    "system_prompt": system_prompt,
    "content_parts": content_parts,
    "stop_as_string": stop_as_string,
    "seed": seed,
    "chat_stream": lambda: stream_brief(stream_of(chat(stream=True))),
    "chat_stream_usage": lambda: stream_brief(stream_of(chat(stream=True, stream_options={"include_usage": True}))),
    "completion_stream_usage": lambda: stream_brief(stream_of(client.completions.create(
        model=model, prompt="Once upon a time", max_tokens=3, stream=True,
        stream_options={"include_usage": True})))["usage_last"],
    "completion": completion,
    "tools": tool_calls,
    "tools_stream": tools_stream,
    "tool_history": tool_history,
    "tool_choice_none": lambda: brief(chat(tools=tools, tool_choice="none"), 3)["object"],
    "json_object": json_object,
    "json_object_stream": lambda: chat(stream=True, response_format={"type": "json_object"}),
    "n_two": lambda: chat(n=2),
    "top_logprobs": lambda: chat(logprobs=True, top_logprobs=2),
    "stream_logprobs": lambda: chat(stream=True, logprobs=True),
    "completion_top_logprobs": lambda: client.completions.create(model=model, prompt="Once", max_tokens=2,
                                                                 logprobs=2),
    "frequency_penalty": lambda: chat(frequency_penalty=0.5),
    "context_exceeded": lambda: chat(max_tokens=100000000),
    "responses": responses,
    "responses_items": responses_items,
    "responses_stream": lambda: client.responses.create(model=model, input="hi", max_output_tokens=2, stream=True),
    "responses_store": lambda: client.responses.create(model=model, input="hi", max_output_tokens=2, store=True),
}


# What a case answered, as JSON: a response model as its members, an open stream (a request the
# server should have refused) by its name.
def plain(value):
    if isinstance(value, (openai.Stream, openai.AsyncStream)):
        value.close()
        return "an open stream"
    if hasattr(value, "to_dict"):
        return value.to_dict()
    return value


out = {}
for name, run in cases.items():
    try:
        out[name] = plain(run())
    except openai.APIStatusError as e:
        out[name] = {"error": type(e).__name__, "status": e.status_code, "code": e.code, "message": e.message}
    except Exception as e:  # a failure that is no status error: its class and words, to read in the row
        out[name] = {"error": type(e).__name__, "status": None, "code": None, "message": str(e)}
print(json.dumps(out))
)PY";

TEST(OpenAiClientTest, RequestOptionsAndResponseFeaturesAsTheClientReadsThem) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  auto result = run_python_client_on_tiny_server(kOptionsScript, "/v1");
  ASSERT_TRUE(result.ok()) << result.error();
  auto refusal = [](std::string_view error, int status, std::string_view code, std::string_view message) {
    return R"({"error":")" + std::string(error) + R"(","status":)" + std::to_string(status) + R"(,"code":")" +
           std::string(code) + R"(","message":"Error code: )" + std::to_string(status) + " - " + std::string(message) +
           "\"}";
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

// The imports, a PNG writer (`png(w, h)`: an RGB gradient) and the reading of a refusal (its
// status, code and the client's message) for the media scripts.
constexpr std::string_view kPngPrelude = R"PY(
import base64
import json
import math
import struct
import sys
import zlib

import openai


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(w, h):
    header = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    rows = b"".join(b"\0" + bytes((i * 5 + y * 11) % 256 for i in range(w * 3)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(rows)) +
            png_chunk(b"IEND", b""))


def refusal(e):
    return {"status": e.status_code, "code": e.code, "message": e.message}
)PY";

// A chat message with an image part (a PNG made here, sent as a data URI) on a Qwen3-VL and on a
// MiniCPM-V 4.6 model: the image is preprocessed, encoded by the model's vision tower and spliced
// into the prompt. Each request is sent twice, with media prefix reuse on (the Qwen3-VL server)
// and off (MiniCPM-V); a media prefill computes its whole prompt with the image either way, and
// the second answer is the first one.
// The same image on a model without a tower is refused with the visual path's error, and a model
// of another family refuses inline media altogether. The arguments are pairs of a server's base
// URL and its model, asked in turn by one Python run; the answers are keyed by model.
constexpr std::string_view kImageScriptBody = R"PY(
url = "data:image/png;base64," + base64.b64encode(png(40, 24)).decode()


def request(model):
    return dict(model=model, max_tokens=6, temperature=0,
                messages=[{"role": "user", "content": [{"type": "text", "text": "What is in the picture?"},
                                                       {"type": "image_url", "image_url": {"url": url}}]}])


def cached_of(r):
    details = r.usage.prompt_tokens_details
    return (details.cached_tokens if details else 0) or 0


def attempt(base_url, model):
    client = openai.OpenAI(base_url=base_url, api_key="sekret", max_retries=0, timeout=60)
    try:
        r = client.chat.completions.create(**request(model))
        again = client.chat.completions.create(**request(model))
    except openai.APIStatusError as e:
        return refusal(e)
    return {"object": r.object, "finish": r.choices[0].finish_reason, "prompt_tokens": r.usage.prompt_tokens,
            "completion_tokens": r.usage.completion_tokens, "cached": cached_of(r), "cached_again": cached_of(again),
            "same_again": again.choices[0].message.content == r.choices[0].message.content}


args = sys.argv[1:]
print(json.dumps({args[i + 1]: attempt(args[i], args[i + 1]) for i in range(0, len(args) - 1, 2)}))
)PY";
const std::string kImageScript = std::string(kPngPrelude) + std::string(kImageScriptBody);

// A chat message with a video part: the GIF at argv[2], sent as a data URI.
constexpr std::string_view kVideoScript = R"PY(
import base64
import json
import sys

import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
with open(sys.argv[2], "rb") as f:
    url = "data:image/gif;base64," + base64.b64encode(f.read()).decode()
try:
    r = client.chat.completions.create(
        model=sys.argv[3], max_tokens=4, temperature=0,
        messages=[{"role": "user", "content": [{"type": "text", "text": "What happens?"},
                                               {"type": "video_url", "video_url": {"url": url}}]}])
    print(json.dumps({"object": r.object, "prompt_tokens": r.usage.prompt_tokens,
                      "completion_tokens": r.usage.completion_tokens}))
except openai.APIStatusError as e:
    print(json.dumps({"status": e.status_code, "code": e.code, "message": e.message}))
)PY";

TEST(OpenAiClientTest, AnImagePartRunsThroughTheVisionTower) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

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

  auto vl = run_python_client(dir.path(), kImageScript,
                              {url(server), "qwen3-vl-tiny", url(minicpm_server), "minicpm-v-4.6-tiny",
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
  EXPECT_TRUE(answer.find("same_again")->as_bool());

  // A video part: four 40 x 24 frames in two groups of two, 15 merged blocks each, encoded by
  // the same tower over its time axis.
  {
    const std::vector<std::uint8_t> gif = zo::server::multimodal::testing::make_gif(4, 0, 40, 24);
    std::ofstream(dir.path() / "clip.gif", std::ios::binary)
        .write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
    auto clip =
        run_python_client(dir.path(), kVideoScript, {url(server), (dir.path() / "clip.gif").string(), "qwen3-vl-tiny"});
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
            R"({"status":400,"code":"invalid_request","message":"Error code: 400 - )"
            R"(the loaded checkpoint has no preprocessor_config.json/processor_config.json, so it )"
            R"(cannot accept inline images or audio; serve a vision-capable checkpoint (and regenerate its )"
            R"x(manifest with `zo-engine-bench generate-manifest --force` if vision was expected)"})x");
}

// Per model: the prompt tokens of a chat with a 40 x 24 picture, with two of them, with a 0.1 s
// WAV clip at 2000 Hz (the models take 1000 Hz) and with both, or the error reply. (A chat with
// media renders without the text route's thinking framing, so the media chats are compared
// with each other.) The arguments are the server's base URL and the models to ask.
constexpr std::string_view kGemmaMediaScriptBody = R"PY(
def wav(frames, rate):
    data = b"".join(struct.pack("<h", math.floor(8000 * math.sin(i / 5) + 0.5)) for i in range(frames))
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)))
    return header + data


client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
text = {"type": "text", "text": "Describe it."}
image = {"type": "image_url", "image_url": {"url": "data:image/png;base64," + base64.b64encode(png(40, 24)).decode()}}
audio = {"type": "input_audio", "input_audio": {"data": base64.b64encode(wav(200, 2000)).decode(), "format": "wav"}}


def attempt(model, parts):
    try:
        r = client.chat.completions.create(model=model, max_tokens=3, temperature=0,
                                           messages=[{"role": "user", "content": parts}])
    except openai.APIStatusError as e:
        return refusal(e)
    return {"finish": r.choices[0].finish_reason, "prompt_tokens": r.usage.prompt_tokens,
            "completion_tokens": r.usage.completion_tokens}


print(json.dumps({model: {"image": attempt(model, [text, image]), "images": attempt(model, [text, image, image]),
                          "audio": attempt(model, [text, audio]), "both": attempt(model, [text, image, audio])}
                  for model in sys.argv[2:]}))
)PY";
const std::string kGemmaMediaScript = std::string(kPngPrelude) + std::string(kGemmaMediaScriptBody);

TEST(OpenAiClientTest, GemmaImageAndAudioPartsReachTheirEncoders) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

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
  auto s = run_python_client(dir.path(), kGemmaMediaScript, {url(standard), "g4-standard-tiny"});
  ASSERT_TRUE(s.ok()) << s.error();
  const base::json::Value& srow = *s->find("g4-standard-tiny");
  const std::uint32_t standard_tokens =
      core::Gemma4UnifiedVisionProcessor{4, 8, 2, 16}.compute_soft_tokens(40, 24).value();
  EXPECT_EQ(prompt_tokens(srow, "images") - prompt_tokens(srow, "image"), standard_tokens + 2);
  EXPECT_EQ(base::json::write(*srow.find("audio")),
            R"({"status":400,"code":"invalid_request",)"
            R"("message":"Error code: 400 - model has no audio feature extractor; audio input is not supported"})");

  // The unified embedders: 4-pixel cells; the clip resampled to 100 samples, 7 frames of 16.
  auto u = run_python_client(dir.path(), kGemmaMediaScript, {url(unified), "g4-unified-tiny"});
  ASSERT_TRUE(u.ok()) << u.error();
  const base::json::Value& urow = *u->find("g4-unified-tiny");
  const std::uint32_t unified_tokens =
      core::Gemma4UnifiedVisionProcessor{4, 4, 1, 16}.compute_soft_tokens(40, 24).value();
  EXPECT_EQ(prompt_tokens(urow, "images") - prompt_tokens(urow, "image"), unified_tokens + 2);
  EXPECT_EQ(prompt_tokens(urow, "both") - prompt_tokens(urow, "image"), 7u + 2u);
  EXPECT_EQ(prompt_tokens(urow, "both") - prompt_tokens(urow, "audio"), unified_tokens + 2);
}

TEST(OpenAiClientTest, NemotronOmniImageAndSoundPartsReachTheirEncoders) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  TempDir dir;
  zo::tools::TestPackOptions o;
  o.family = zo::tools::TestPackFamily::Qwen3;
  o.layers = 1;
  o.vision = zo::tools::TestPackVision::NemotronOmni;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "omni", o).ok());
  ServerProcess omni(
      {"--mlx-model-artifacts-dir", (dir.path() / "omni").string(), "--model-id", "omni-tiny", "--api-key", "sekret"});
  ASSERT_TRUE(omni.started()) << omni.stderr_text();
  auto r = run_python_client(dir.path(), kGemmaMediaScript,
                             {"http://127.0.0.1:" + std::to_string(omni.port()) + "/v1", "omni-tiny"});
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
