// The Ollama compatibility of the running program, checked with the official Ollama Python
// client (PyPI package "ollama", installed by scripts/setup.d/python-env.sh): model list, running
// models, show and version; chat and generate, each whole and streamed (the streamed text must
// equal the whole text under greedy sampling); images, which this build refuses; and Ollama's
// {"error": ...} replies as the client's ResponseError. A missing client skips the tests, or
// fails them under CI.

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/python_client.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// Every script's client: the server's address from the command line, the key as a bearer token,
// and a timeout so that a hung server fails the test instead of holding it. The client's reply
// types keep only the fields they know; `last_reply()` reads the whole JSON reply of the latest
// call from the client's own HTTP session, for the server's fields the types leave out.
constexpr std::string_view kOllamaClientPreamble = R"PY(
import base64
import inspect
import json
import sys

import ollama

url, model = sys.argv[1], sys.argv[2]
client = ollama.Client(host=url, headers={"Authorization": "Bearer sekret"}, timeout=60)
replies = []
client._client.event_hooks["response"].append(replies.append)


def last_reply():
    return replies[-1].json()
)PY";

// A script: the shared set-up followed by `body`.
std::string ollama_script(std::string_view body) { return std::string(kOllamaClientPreamble) + std::string(body); }

constexpr std::string_view kOllamaScript = R"PY(
options = {"temperature": 0, "seed": 0, "num_predict": 16}


def failure(call):
    try:
        r = call()
        if inspect.isgenerator(r):
            for _ in r:
                pass
        return None
    except ollama.ResponseError as e:
        return {"status": e.status_code, "message": e.error}


def collect(parts, pick):
    text, last, lines = "", None, 0
    for part in parts:
        lines += 1
        text += pick(part)
        last = part
    return {"text": text, "lines": lines, "done": last.done, "done_reason": last.done_reason or None,
            "eval_count": last.eval_count}


tags = client.list()
ps = client.ps()
show = client.show(model)
# The Python client has no call for /api/version: the route is asked through the client's own
# HTTP session, with its headers.
version = client._request_raw("GET", "/api/version").json()
messages = [{"role": "user", "content": "Write one short sentence about the sea."}]
chat = client.chat(model=model, messages=messages, options=options)
chat_stream = collect(client.chat(model=model, messages=messages, options=options, stream=True),
                      lambda p: p.message.content or "")
prompt = "Once upon a time"
gen = client.generate(model=model, prompt=prompt, options=options)
gen_stream = collect(client.generate(model=model, prompt=prompt, options=options, stream=True),
                     lambda p: p.response or "")
png = base64.b64encode(bytes.fromhex("89504e470d0a1a0a0000000d49484452")).decode()
unload = client.generate(model=model, prompt="", keep_alive=0)
unload_reply = last_reply()
print(json.dumps({
    "tags": [[m.name, m.digest, m.details.family] for m in tags.models],
    "ps": [[m.name, m.context_length, m.size_vram] for m in ps.models],
    "show": {"parameters": show.parameters, "template": show.template, "capabilities": show.capabilities,
             "modelfile": show.modelfile, "arch": show.modelinfo["general.architecture"]},
    "version": version["version"],
    "chat": {"text": chat.message.content, "role": chat.message.role, "done": chat.done,
             "done_reason": chat.done_reason, "eval_count": chat.eval_count,
             "prompt_eval_count": chat.prompt_eval_count},
    "chat_stream": chat_stream,
    "gen": {"text": gen.response, "done_reason": gen.done_reason, "eval_count": gen.eval_count,
            "durations_equal": gen.total_duration == gen.eval_duration},
    "gen_stream": gen_stream,
    # The reply types have no "warning": it is read from the raw reply.
    "unload": {"done_reason": unload.done_reason, "warning": unload_reply.get("warning"), "response": unload.response},
    "image": failure(lambda: client.chat(model=model, messages=[
        {"role": "user", "content": "what is this", "images": [png]}])),
    "bad_image": failure(lambda: client.chat(model=model, messages=[{"role": "user", "content": "x", "images": ["AAAA"]}])),
    "unknown_option": failure(lambda: client.chat(model=model, messages=messages,
                                                  options={"mirostat": 1, "typical_p": 0.5})),
    "unknown_model": failure(lambda: client.chat(model="no-such-model", messages=messages)),
    "show_missing": failure(lambda: client.show("no-such-model")),
    "bad_think": failure(lambda: client.chat(model=model, messages=messages, think="loud")),
}))
)PY";

TEST(OllamaClientTest, ListsShowsChatsAndGeneratesWholeAndStreamed) {
  ZO_REQUIRE_PYTHON_CLIENT("ollama");

  const std::string model_id = "qwen3-tiny";
  auto result = run_python_client_on_tiny_server(ollama_script(kOllamaScript));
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
constexpr std::string_view kOllamaOptionsScript = R"PY(
messages = [{"role": "user", "content": "Write one short sentence about the sea."}]
tools = [{"type": "function", "function": {"name": "get_weather", "description": "Weather",
                                           "parameters": {"type": "object", "properties": {}}}}]


def chat(options=None, **extra):
    return client.chat(**{"model": model, "messages": messages, **extra,
                          "options": {"temperature": 0, "num_predict": 3, **(options or {})}})


def generate(options=None, **extra):
    return client.generate(**{"model": model, "prompt": "Once upon a time", **extra,
                              "options": {"temperature": 0, "num_predict": 3, **(options or {})}})


def limited(r, n):
    # A budget of n tokens ends by the limit ("length"), or earlier with "stop".
    if r.eval_count == n:
        return r.done_reason == "length"
    return r.eval_count < n and r.done_reason == "stop"


def chat_options():
    r = chat(options={"top_k": 5, "top_p": 0.9, "min_p": 0.05, "seed": 3, "repeat_penalty": 1.1,
                      "repeat_last_n": 16, "num_ctx": 2048, "stop": ["zzzz"]})
    return {"done": r.done, "limited": limited(r, 3), "role": r.message.role}


def seed():
    opts = {"temperature": 1, "seed": 7, "num_predict": 6}
    a = chat(options=opts).message.content
    b = chat(options=opts).message.content
    streamed = "".join(p.message.content or "" for p in chat(options=opts, stream=True))
    return {"repeated": a == b, "streamed": streamed == a}


def system_message():
    plain = chat()
    system = chat(messages=[{"role": "system", "content": "You are terse."}, *messages])
    return system.prompt_eval_count > plain.prompt_eval_count


def chat_stop():
    first = chat(options={"num_predict": 8}).message.content[0]
    r = chat(options={"num_predict": 8, "stop": [first]})
    streamed = list(chat(stream=True, options={"num_predict": 8, "stop": [first]}))
    last = streamed[-1]
    return {"whole": [r.done_reason, first in r.message.content],
            "streamed": [last.done, last.done_reason,
                         "".join(p.message.content or "" for p in streamed) == r.message.content]}


def generate_raw():
    r = generate(raw=True)
    return {"done": r.done, "limited": limited(r, 3)}


def generate_stream():
    parts = list(generate(stream=True))
    last = parts[-1]
    return {"only_last_done": sum(1 for p in parts if p.done) == 1 and last.done, "limited": limited(last, 3)}


def keep_alive():
    out = []
    for value in ["5m", -1, 300, "1h30m"]:
        r = generate(keep_alive=value, options={"num_predict": 1})
        # The reply types have no "warning": its absence is read from the raw reply.
        out.append([r.done, "warning" not in last_reply()])
    return out


def tools_call():
    r = chat(tools=tools)
    return {"done": r.done, "calls_ok": all(isinstance(c.function.arguments, dict) for c in r.message.tool_calls or [])}


def plain(value):
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value.model_dump(exclude_none=True, mode="json") if hasattr(value, "model_dump") else value


cases = {
    "chat_options": chat_options,
    "seed": seed,
    "system_message": system_message,
    "chat_stop": chat_stop,
    "generate_system": lambda: generate(system="You are terse.").prompt_eval_count > generate().prompt_eval_count,
    "generate_raw": generate_raw,
    "generate_stream": generate_stream,
    "keep_alive": keep_alive,
    "tools": tools_call,
    "tools_stream": lambda: list(chat(tools=tools, stream=True))[-1].done,
    "format_json": lambda: chat(format="json"),
    "format_schema_stream": lambda: list(chat(stream=True, format={"type": "object", "properties": {}})),
    "think_unsupported": lambda: chat(think=True),
    "generate_suffix": lambda: generate(suffix=" the end"),
    "generate_template": lambda: generate(template="{{ .Prompt }}"),
    "generate_context": lambda: generate(context=[1, 2, 3]),
    "unsupported_option": lambda: chat(options={"num_gpu": 1}),
    "embed_route": lambda: client.embed(model=model, input="hello"),
    "pull_route": lambda: client.pull(model),
}
out = {}
for name, run in cases.items():
    try:
        out[name] = plain(run())
    except Exception as e:
        message = e.error if isinstance(e, ollama.ResponseError) else str(e)
        out[name] = {"error": type(e).__name__, "status": getattr(e, "status_code", None),
                     # The tiny model's text is no JSON; the parser's words after the first ": " vary.
                     "message": message.split(":")[0] if name.startswith("format_") else message}
print(json.dumps(out))
)PY";

TEST(OllamaClientTest, RequestOptionsAndReplyFeaturesAsTheClientReadsThem) {
  ZO_REQUIRE_PYTHON_CLIENT("ollama");
  auto result = run_python_client_on_tiny_server(ollama_script(kOllamaOptionsScript));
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
      // The router's own 404 has an empty body: the client has no message to show.
      {"embed_route", refusal(404, "")},
      {"pull_route", refusal(404, "")},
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
constexpr std::string_view kOllamaDelegatedScript = R"PY(
request = {"model": model, "options": {"num_predict": 8},
           "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Greet me."}]}
whole = client.chat(**request)
lines = list(client.chat(**request, stream=True))


def brief(p):
    return {"text": p.message.content or "", "done": p.done, "done_reason": p.done_reason or None,
            "prompt_eval_count": p.prompt_eval_count or None, "eval_count": p.eval_count or None}


print(json.dumps({"whole": brief(whole), "streamed": [brief(p) for p in lines]}))
)PY";

TEST(OllamaClientTest, DelegatedBackendsServeChatWholeAndAsTwoLines) {
  ZO_REQUIRE_PYTHON_CLIENT("ollama");
  const std::string reply = delegated_chat_reply("length");
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    sdk::testing::FakeServer upstream(
        {sdk::testing::http_response(200, reply), sdk::testing::http_response(200, reply)},
        /*listen_now=*/false);
    auto result = run_python_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, ollama_script(kOllamaDelegatedScript));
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
constexpr std::string_view kOllamaDelegatedGenerateScript = R"PY(
request = {"model": model, "prompt": "Once upon a time", "options": {"num_predict": 2}}
whole = client.generate(**request)
lines = list(client.generate(**request, stream=True))


def brief(p):
    return {"text": p.response, "done": p.done, "done_reason": p.done_reason or None}


print(json.dumps({"whole": brief(whole), "streamed": [brief(p) for p in lines]}))
)PY";

TEST(OllamaClientTest, DelegatedBackendsServeGenerateWholeAndAsTwoLines) {
  ZO_REQUIRE_PYTHON_CLIENT("ollama");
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
    auto result = run_python_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, ollama_script(kOllamaDelegatedGenerateScript));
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
