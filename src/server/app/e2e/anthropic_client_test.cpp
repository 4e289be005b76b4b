// The Anthropic Messages compatibility of the running program, checked with the official
// Anthropic Python client (PyPI package "anthropic", installed by scripts/setup.d/python-env.sh):
// a plain message, a system prompt, the output limit, a stop sequence that cuts the answer, and
// the refusals of what the endpoint does not serve (streaming, tool use, extended thinking, a
// missing max_tokens, other roles) as the client's typed errors, and the key sent the client's
// usual way (api_key, which it sends as a bearer token) on messages and on the model list and
// lookup, while a key sent only as "x-api-key" is refused. A missing client skips the tests, or
// fails them under CI.

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/python_client.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// Every script's client: the server's address from the command line, the key as a bearer token,
// no retries, and a timeout so that a hung server fails the test instead of holding it.
constexpr std::string_view kAnthropicClientPreamble = R"PY(
import json
import re
import sys

import anthropic

url, model = sys.argv[1], sys.argv[2]
client = anthropic.Anthropic(base_url=url, auth_token="sekret", max_retries=0, timeout=60)


def failure_of(e):
    """The status, error type and message of the client's typed error for a refusal."""
    body = e.body if isinstance(e.body, dict) else {}
    inner = body.get("error") if isinstance(body.get("error"), dict) else {}
    return {"status": e.status_code, "type": inner.get("type"), "message": inner.get("message") or e.message}


def create_message(c=None, **params):
    """messages.create on `c` (the bearer client by default). The client has no arguments for the
    sampling fields: they go in its extra_body, which it merges into the request's JSON."""
    sampling = {k: params.pop(k) for k in ("temperature", "top_p", "top_k") if k in params}
    return (c or client).messages.create(**params, extra_body=sampling or None)
)PY";

// A script: the shared set-up followed by `body`.
std::string anthropic_script(std::string_view body) {
  return std::string(kAnthropicClientPreamble) + std::string(body);
}

constexpr std::string_view kAnthropicScript = R"PY(
def keyed(api_key):
    # The client's usual set-up: the key as api_key, which it sends as "authorization: Bearer".
    return anthropic.Anthropic(base_url=url, api_key=api_key, max_retries=0, timeout=60)


def x_api_key_only(key):
    # The key only as an "x-api-key" header, which is not a credential of this server.
    return anthropic.Anthropic(base_url=url, api_key=None, auth_token=None, default_headers={"x-api-key": key},
                               max_retries=0, timeout=60)


base = dict(model=model, max_tokens=16, temperature=0,
            messages=[{"role": "user", "content": "Write one short sentence about the sea."}])


def failure(call):
    try:
        r = call()
        if isinstance(r, anthropic.Stream):
            for _ in r:
                pass
        return None
    except anthropic.APIStatusError as e:
        return failure_of(e)


def brief(m):
    return {"id_ok": re.fullmatch(r"msg-[0-9]+", m.id) is not None, "type": m.type, "role": m.role,
            "blocks": len(m.content), "block_type": m.content[0].type, "text": m.content[0].text, "model": m.model,
            "stop_reason": m.stop_reason, "stop_sequence": m.stop_sequence,
            "input_tokens": m.usage.input_tokens, "output_tokens": m.usage.output_tokens}


plain = brief(create_message(**base))
system = brief(create_message(**{**base, "system": "You answer in French.", "messages": [
    {"role": "user", "content": [{"type": "text", "text": "Hello"}, {"type": "text", "text": " there"}]},
    {"role": "assistant", "content": "Bonjour"}, {"role": "user", "content": "Encore"}]}))
first = plain["text"][0] if plain["text"] else None
stopped = brief(create_message(**base, stop_sequences=[first])) if first else None
print(json.dumps({
    "plain": plain, "system": system, "stop": first, "stopped": stopped,
    "stream": failure(lambda: create_message(**base, stream=True)),
    "tools": failure(lambda: create_message(**base, tools=[
        {"name": "get_weather", "description": "Weather", "input_schema": {"type": "object", "properties": {}}}])),
    "thinking": failure(lambda: create_message(**{**base, "max_tokens": 2048},
                                                        thinking={"type": "enabled", "budget_tokens": 1024})),
    # The client's own "leave this field out" value: the request goes without max_tokens.
    "no_max_tokens": failure(lambda: create_message(model=model, max_tokens=anthropic.omit,
                                                             messages=base["messages"])),
    "image": failure(lambda: create_message(**{**base, "messages": [{"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}]}]})),
    "unknown_model": failure(lambda: create_message(**{**base, "model": "no-such-model"})),
    "api_key": create_message(keyed("sekret"), **base).type,
    "wrong_api_key": failure(lambda: create_message(keyed("sekreT"), **base)),
    # The client sends "x-api-key" on its model calls too.
    "listed": [m.id for m in keyed("sekret").models.list().data],
    "retrieved": failure(lambda: keyed("sekret").models.retrieve(model)),
    "wrong_key_list": failure(lambda: keyed("sekreT").models.list()),
    "x_api_key": failure(lambda: create_message(x_api_key_only("sekret"), **base)),
    "x_api_key_list": failure(lambda: x_api_key_only("sekret").models.list()),
}))
)PY";

TEST(AnthropicClientTest, MessagesWithSystemPromptLimitsStopsAndRefusals) {
  ZO_REQUIRE_PYTHON_CLIENT("anthropic");

  const std::string model_id = "qwen3-tiny";
  auto result = run_python_client_on_tiny_server(anthropic_script(kAnthropicScript));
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
  EXPECT_EQ(text("listed"), R"(["qwen3-tiny"])");
  // One model by id is not a route of this server: the empty 404 of an unknown path.
  EXPECT_EQ(*r.find("retrieved")->find("status")->as_u64(), 404u) << text("retrieved");
  EXPECT_EQ(*r.find("wrong_key_list")->find("status")->as_u64(), 401u) << text("wrong_key_list");
  for (const char* key : {"x_api_key", "x_api_key_list"}) {
    ASSERT_TRUE(r.find(key)->is_object()) << key << ": " << text(key);
    EXPECT_EQ(*r.find(key)->find("status")->as_u64(), 401u) << key << ": " << text(key);
  }
}

// The request options and reply features of the messages route as the client sends and reads
// them, one row each: system prompts as text and as blocks, sampling options, content blocks with
// keys beside the text, a conversation ending on the assistant's turn, the served forms of the
// switches the route otherwise refuses, several stop sequences, and refusals, each as the
// client's typed error with the server's message (an absent route included).
constexpr std::string_view kAnthropicOptionsScript = R"PY(
messages = [{"role": "user", "content": "Write one short sentence about the sea."}]


def create(**extra):
    return create_message(**{"model": model, "max_tokens": 3, "temperature": 0, "messages": messages, **extra})


def limited(m, n):
    # A budget of n tokens ends by the limit ("max_tokens"), or earlier with "end_turn".
    if m.usage.output_tokens == n:
        return m.stop_reason == "max_tokens"
    return m.usage.output_tokens < n and m.stop_reason == "end_turn"


def brief(m, n):
    return {"type": m.type, "blocks": [b.type for b in m.content], "limited": limited(m, n),
            "stop_sequence": m.stop_sequence}


def system_blocks():
    plain = create()
    text = create(system="You are terse.")
    blocks = create(system=[{"type": "text", "text": "You are "}, {"type": "text", "text": "terse."}])
    return {"longer": text.usage.input_tokens > plain.usage.input_tokens,
            "same": blocks.usage.input_tokens == text.usage.input_tokens
            and blocks.content[0].text == text.content[0].text}


def content_blocks():
    parts = create(messages=[{"role": "user", "content": [
        {"type": "text", "text": "Write one short sentence "},
        {"type": "text", "text": "about the sea.", "cache_control": {"type": "ephemeral"}}]}])
    return parts.content[0].text == create().content[0].text


def served_switches():
    return [brief(create(**extra), 3)["type"] for extra in [
        {"tools": []}, {"tool_choice": {"type": "auto"}}, {"tool_choice": {"type": "none"}},
        {"thinking": {"type": "disabled"}}, {"metadata": {"user_id": "u-1"}}, {"stop_sequences": []}]]


def multiple_stops():
    chars = list(create(max_tokens=8).content[0].text)
    stop = chars[1] if len(chars) > 1 and chars[1] else chars[0]
    m = create(max_tokens=8, stop_sequences=["zzzz", stop])
    return {"stop_reason": m.stop_reason, "matched": m.stop_sequence == stop,
            "cut": m.stop_sequence is not None and m.stop_sequence not in m.content[0].text}


cases = {
    "system_blocks": system_blocks,
    "sampling": lambda: brief(create(temperature=0.7, top_p=0.9, top_k=5), 3),
    "content_blocks": content_blocks,
    "assistant_last": lambda: brief(create(messages=[*messages, {"role": "assistant", "content": "The sea"}]), 3),
    "served_switches": served_switches,
    "multiple_stops": multiple_stops,
    "tool_choice_any": lambda: create(tool_choice={"type": "any"}),
    "zero_max_tokens": lambda: create(max_tokens=0),
    "no_messages": lambda: create(messages=[]),
    "system_role": lambda: create(messages=[{"role": "system", "content": "x"}]),
    "block_without_text": lambda: create(messages=[{"role": "user", "content": [{"type": "text"}]}]),
    "count_tokens": lambda: client.messages.count_tokens(model=model, messages=messages),
}
out = {}
for name, run in cases.items():
    try:
        got = run()
        out[name] = got.to_dict() if isinstance(got, anthropic.BaseModel) else got
    except anthropic.APIStatusError as e:
        out[name] = {"error": type(e).__name__, **failure_of(e)}
print(json.dumps(out))
)PY";

TEST(AnthropicClientTest, RequestOptionsAndReplyFeaturesAsTheClientReadsThem) {
  ZO_REQUIRE_PYTHON_CLIENT("anthropic");
  auto result = run_python_client_on_tiny_server(anthropic_script(kAnthropicOptionsScript));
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
      // The router's own 404 has an empty body, which the client reports as such.
      {"count_tokens",
       R"J({"error":"NotFoundError","status":404,"type":null,"message":"404 status code (no body) (path: /v1/messages/count_tokens)"})J"},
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
constexpr std::string_view kAnthropicDelegatedScript = R"PY(
m = client.messages.create(model=model, max_tokens=8, system="Be brief.", stop_sequences=["END"],
                           messages=[{"role": "user", "content": "Greet me."}])
# The usage as the server sent it: the fields it set, none of the client's empty defaults.
print(json.dumps({"id_ok": re.fullmatch(r"msg-[0-9]+", m.id) is not None, "text": m.content[0].text, "model": m.model,
                  "stop_reason": m.stop_reason, "stop_sequence": m.stop_sequence, "usage": m.usage.to_dict()}))
)PY";

TEST(AnthropicClientTest, DelegatedBackendsServeMessages) {
  ZO_REQUIRE_PYTHON_CLIENT("anthropic");
  const std::string reply = delegated_chat_reply("length");
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    sdk::testing::FakeServer upstream({sdk::testing::http_response(200, reply)}, /*listen_now=*/false);
    auto result = run_python_client_on_delegated_twin(
        twin, upstream.url(), [&] { upstream.listen(); }, anthropic_script(kAnthropicDelegatedScript));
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
