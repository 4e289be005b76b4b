// The OpenAI routes as the official OpenAI Python client (the PyPI package "openai", installed by
// scripts/setup.d/python-env.sh) sees them, over loopback, on models served by the
// deterministic runner: each decode step yields the previous token plus one, so a tokenizer
// whose ids after the prompt's last token spell a tool call forces the model to answer with
// that call. Streamed tool calls are checked for every call syntax (on the live stream and on
// the buffered replay), several calls with text around them and a malformed call (streamed and
// whole), and /v1/responses plain, with tools, streamed (refused), as a tool round trip and with
// refusals. A missing client fails the test under CI and skips it elsewhere.

#include <gtest/gtest.h>

#include "base/python_client.h"
#include "base/temp_dir.h"
#include "http/server.h"
#include "server/ollama/routes.h"
#include "server/openai_routes/handlers.h"
#include "server/state/test_support.h"

namespace zo::server::openai_routes {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

// A word-level tokenizer whose added token `last` (id 10) is the prompt's last token and whose
// ids 11, 12, ... are `answer`, decoded by concatenation; the special tokens `markup` follow from
// id 100 (chat tokens a family's checks look for). Everything else is "[UNK]".
std::string forcing_tokenizer_json(std::string_view last, const std::vector<std::string>& answer,
                                   const std::vector<std::string>& markup = {}) {
  Value added = Value::array();
  auto add = [&](uint32_t id, std::string content, bool special) {
    Value t = Value::object();
    t.set("id", Value(id));
    t.set("content", Value(std::move(content)));
    t.set("single_word", Value(false));
    t.set("lstrip", Value(false));
    t.set("rstrip", Value(false));
    t.set("normalized", Value(false));
    t.set("special", Value(special));
    added.push_back(std::move(t));
  };
  add(10, std::string(last), true);
  for (size_t i = 0; i < answer.size(); ++i) add(static_cast<uint32_t>(11 + i), answer[i], false);
  for (size_t i = 0; i < markup.size(); ++i) add(static_cast<uint32_t>(100 + i), markup[i], true);
  Value vocab = Value::object();
  vocab.set("[UNK]", Value(0));
  Value model = Value::object();
  model.set("type", Value("WordLevel"));
  model.set("vocab", std::move(vocab));
  model.set("unk_token", Value("[UNK]"));
  Value pre = Value::object();
  pre.set("type", Value("WhitespaceSplit"));
  Value decoder = Value::object();
  decoder.set("type", Value("Fuse"));
  Value doc = Value::object();
  doc.set("added_tokens", std::move(added));
  doc.set("pre_tokenizer", std::move(pre));
  doc.set("decoder", std::move(decoder));
  doc.set("model", std::move(model));
  return base::json::write(doc);
}

// One model over loopback with the OpenAI chat and Responses routes.
class ForcedAnswerServer {
 public:
  ForcedAnswerServer(const std::filesystem::path& dir, const std::string& model_id, std::string_view last,
                     const std::vector<std::string>& answer, const std::vector<std::string>& markup = {}) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << forcing_tokenizer_json(last, answer, markup);
    auto [service, report] = state::testing::spawn_deterministic_service();
    service_ = service;
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
    config.mlx_model_artifacts_dir = dir;
    state::LiveState live = state::make_live_state(model_id, nullptr, std::move(service), std::move(report),
                                                   std::make_shared<const sdk::EngineSessionConfig>(config));
    app_.emplace(state::AppState::build(std::move(live), {}));
    auto router = std::make_shared<http::Router>();
    const state::AppState& app = *app_;
    router->route("POST", "/v1/chat/completions",
                  [&app](http::Request& req) { return openai_chat_completions(app, req); });
    router->route("POST", "/v1/responses", [&app](http::Request& req) { return openai_responses(app, req); });
    router->route("POST", "/api/chat", [&app](http::Request& req) { return ollama::ollama_chat(app, req); });
    auto server = http::Server::start(http::ServerOptions{}, router);
    if (!server.ok()) throw std::runtime_error(server.error());
    server_ = std::move(server).value();
  }
  ~ForcedAnswerServer() {
    server_->shutdown(5s);
    (void)service_->shutdown();
  }
  std::string base_url() const { return host() + "/v1"; }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::shared_ptr<generation::NativeGenerationService> service_;
  std::optional<state::AppState> app_;
  std::unique_ptr<http::Server> server_;
};

// What a Gemma 4 chat asks of its pack besides the tokenizer: the template file of an
// instruction-tuned pack and a generation config that stops on "<turn|>" (markup id 100).
const std::vector<std::string> kGemma4ItMarkup = {"<turn|>"};
void write_gemma4_it_files(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "chat_template.jinja") << "{{ messages }}";
  std::ofstream(dir / "generation_config.json") << R"({"eos_token_id":[100]})";
}

// The Gemma 4 prompt ends with the empty thought channel of a non-thinking turn.
constexpr const char* kGemma4Last = "<channel|>";

// Streams one chat request with a tool per server named in the arguments (base URL, model and
// output budget, three arguments a server) and prints, per server in order, the tool calls the
// client assembled, the finish reason, and how many chunks carried tool-call deltas. One Python
// run serves every case: its start-up and first request cost more than a case's own work.
constexpr std::string_view kToolStreamScript = R"PY(
import json, sys
import openai

TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "Weather now",
          "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]

def stream_one(base_url, model, max_tokens):
    client = openai.OpenAI(base_url=base_url, api_key="k", max_retries=0, timeout=60)
    tool_chunks = 0
    with client.chat.completions.stream(
            model=model, messages=[{"role": "user", "content": "Weather in Paris?"}], tools=TOOLS,
            max_tokens=int(max_tokens), temperature=0, stream_options={"include_usage": True}) as stream:
        for event in stream:
            if event.type == "chunk" and event.chunk.choices and event.chunk.choices[0].delta.tool_calls:
                tool_chunks += 1
        done = stream.get_final_completion()
    m = done.choices[0].message
    return {
        "calls": [{"id": t.id, "name": t.function.name, "arguments": t.function.arguments} for t in m.tool_calls or []],
        "content": m.content, "finish": done.choices[0].finish_reason, "tool_chunks": tool_chunks,
        "usage": done.usage.completion_tokens if done.usage else None,
    }

args = sys.argv[1:]
print(json.dumps([stream_one(*args[i:i + 3]) for i in range(0, len(args) - 2, 3)]))
)PY";

TEST(OpenAiClientToolStreams, EveryCallSyntaxArrivesAsToolCalls) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  const std::string dsml_open = "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n";
  struct Case {
    const char* what;
    const char* model;
    const char* last;  // the prompt's last token
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"XML JSON call, live stream",
       "Qwen3-0.6B",
       "</think>",
       {"<tool_call>", R"({"name": "get_weather", "arguments": {"city": "Paris"}})", "</tool_call>"}},
      {"XML function-element call, live stream",
       "Qwen3-0.6B",
       "</think>",
       {"<tool_call>\n<function=get_weather>\n", "<parameter=city>\nParis\n</parameter>\n",
        "</function>\n</tool_call>"}},
      {"DSML block, live stream",
       "DeepSeek-V3.2",
       "</think>",
       {dsml_open, "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>\n",
        "</｜DSML｜invoke>\n</｜DSML｜tool_calls>"}},
      {"GLM key-value call, buffered replay",
       "GLM-4.7",
       "</think>",
       {"<tool_call>get_weather", "<arg_key>city</arg_key><arg_value>Paris</arg_value>", "</tool_call>"}},
      {"XML JSON call from a Llama 3 model, buffered replay",
       "Llama-3.1-8B",
       "<|end_header_id|>",
       {"<tool_call>", R"({"name": "get_weather", "arguments": {"city": "Paris"}})", "</tool_call>"}},
      {"Gemma 4 wrapped call, live stream",
       "gemma-4-e4b-it",
       kGemma4Last,
       {"<|tool_call>", "call:get_weather{city:", "<|\"|>Paris<|\"|>", "}<tool_call|>"}},
      {"Gemma 4 bare call, live stream",
       "gemma-4-e4b-it",
       kGemma4Last,
       {"call:get_weather", "{city:<|\"|>Paris<|\"|>}"}},
  };
  base::TempDir tmp;
  // A server per case, all asked by one client run.
  std::vector<std::unique_ptr<ForcedAnswerServer>> servers;
  std::vector<std::string> args;
  for (const auto& c : cases) {
    const std::filesystem::path dir = tmp.path() / std::to_string(servers.size());
    const bool gemma4 = std::string_view(c.model).starts_with("gemma-4");
    if (gemma4) write_gemma4_it_files(dir);
    servers.push_back(std::make_unique<ForcedAnswerServer>(dir, c.model, c.last, c.answer,
                                                           gemma4 ? kGemma4ItMarkup : std::vector<std::string>{}));
    args.insert(args.end(), {servers.back()->base_url(), c.model, std::to_string(c.answer.size())});
  }
  auto results = base::python_client::run_script(tmp.path(), kToolStreamScript, args, {});
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_TRUE(results->is_array()) << base::json::write(*results);
  ASSERT_EQ(results->items().size(), std::size(cases)) << base::json::write(*results);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const Value* result = &results->items()[i];
    EXPECT_EQ(base::json::write(*result->find("calls")),
              R"([{"id":"call_0","name":"get_weather","arguments":"{\"city\":\"Paris\"}"}])")
        << base::json::write(*result);
    EXPECT_EQ(result->find("finish")->as_string(), "tool_calls");
    EXPECT_EQ(*result->find("tool_chunks")->as_u64(), 1u);
    EXPECT_EQ(result->find("usage")->as_u64(), std::optional<uint64_t>(c.answer.size()));
  }
}

// One chat request with a tool, streamed and then whole, per server named in the arguments
// (base URL, model and output budget, three arguments a server): per server in order, what the
// client assembled from each. One Python run serves every case.
constexpr std::string_view kStreamAndWholeScript = R"PY(
import json, sys
import openai

TOOLS = [{"type": "function", "function": {"name": "get_weather",
          "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}]

def calls(m):
    return [[t.id, t.function.name, t.function.arguments] for t in m.tool_calls or []]

def ask_one(base_url, model, max_tokens):
    client = openai.OpenAI(base_url=base_url, api_key="k", max_retries=0, timeout=60)
    req = dict(model=model, messages=[{"role": "user", "content": "Weather in Paris and Rome?"}], tools=TOOLS,
               max_tokens=int(max_tokens), temperature=0)
    indexes = []
    with client.chat.completions.stream(**req) as stream:
        for event in stream:
            if event.type == "chunk" and event.chunk.choices:
                indexes += [t.index for t in event.chunk.choices[0].delta.tool_calls or []]
        try:
            streamed = stream.get_final_completion()
        except openai.LengthFinishReasonError as e:
            # The helper will not hand out an answer cut by the output budget as final; the
            # answer it assembled comes with the error.
            streamed = e.completion
    whole = client.chat.completions.create(**req)
    return {
        "stream": {"content": streamed.choices[0].message.content, "calls": calls(streamed.choices[0].message),
                   "finish": streamed.choices[0].finish_reason, "indexes": indexes},
        "whole": {"content": whole.choices[0].message.content, "calls": calls(whole.choices[0].message),
                  "finish": whole.choices[0].finish_reason},
    }

args = sys.argv[1:]
print(json.dumps([ask_one(*args[i:i + 3]) for i in range(0, len(args) - 2, 3)]))
)PY";

// Several calls in one answer with text around them, openers and closers split across tokens,
// and a call whose arguments are not JSON. The live stream sends the text around the calls as
// content; the whole answer drops it once a call was read. A call that cannot be read stays
// text, and the finish reason is then the engine's own.
TEST(OpenAiClientToolStreams, SeveralCallsTextAroundThemAndMalformedCalls) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  const std::string two_calls =
      R"([["call_0","get_weather","{\"city\":\"Paris\"}"],["call_1","get_weather","{\"city\":\"Rome\"}"]])";
  struct Case {
    const char* what;
    const char* model;
    const char* last;
    std::vector<std::string> answer;
    std::string want;
  };
  const Case cases[] = {
      {"XML calls, live stream",
       "Qwen3-0.6B",
       "</think>",
       {"Let me check. <tool", "_call>", R"({"name": "get_weather", "arguments": {"city": "Paris"}}</tool)",
        "_call>\n<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Rome\"}}", "</tool_call>",
        " Done."},
       R"({"stream":{"content":"Let me check. \n Done.","calls":)" + two_calls +
           R"(,"finish":"tool_calls","indexes":[0,1]},"whole":{"content":null,"calls":)" + two_calls +
           R"(,"finish":"tool_calls"}})"},
      {"Gemma 4 calls, closer split, live stream",
       "gemma-4-e4b-it",
       kGemma4Last,
       {"Checking.", "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_c",
        "all|><|tool_call>call:get_weather{city:<|\"|>Rome<|\"|>}<tool_call|>"},
       R"({"stream":{"content":"Checking.","calls":)" + two_calls +
           R"(,"finish":"tool_calls","indexes":[0,1]},"whole":{"content":null,"calls":)" + two_calls +
           R"(,"finish":"tool_calls"}})"},
      {"XML call whose arguments are not JSON",
       "Qwen3-0.6B",
       "</think>",
       {"<tool_call>", R"({"name": "get_weather", "arguments": {city: Paris}})", "</tool_call>"},
       R"({"stream":{"content":"<tool_call>{\"name\": \"get_weather\", \"arguments\": {city: Paris}}</tool_call>",)"
       R"("calls":[],"finish":"length","indexes":[]},"whole":{"content":"<tool_call>{\"name\": \"get_weather\", )"
       R"(\"arguments\": {city: Paris}}</tool_call>","calls":[],"finish":"length"}})"},
  };
  base::TempDir tmp;
  // A server per case, all asked by one client run.
  std::vector<std::unique_ptr<ForcedAnswerServer>> servers;
  std::vector<std::string> args;
  for (const auto& c : cases) {
    const std::filesystem::path dir = tmp.path() / std::to_string(servers.size());
    const bool gemma4 = std::string_view(c.model).starts_with("gemma-4");
    if (gemma4) write_gemma4_it_files(dir);
    servers.push_back(std::make_unique<ForcedAnswerServer>(dir, c.model, c.last, c.answer,
                                                           gemma4 ? kGemma4ItMarkup : std::vector<std::string>{}));
    args.insert(args.end(), {servers.back()->base_url(), c.model, std::to_string(c.answer.size())});
  }
  auto results = base::python_client::run_script(tmp.path(), kStreamAndWholeScript, args, {});
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_TRUE(results->is_array()) << base::json::write(*results);
  ASSERT_EQ(results->items().size(), std::size(cases)) << base::json::write(*results);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(base::json::write(results->items()[i]), cases[i].want);
  }
}

// Responses as the client reads them: a plain answer, a forced tool call as a function_call
// item, and the streamed form refused (this server serves the stateless, non-streamed subset) as
// the client's own error type.
constexpr std::string_view kResponsesScript = R"PY(
import json, sys
import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="k", max_retries=0, timeout=60)
model = sys.argv[2]
plain = client.responses.create(model=model, input="Say hi.", instructions="Be brief.", max_output_tokens=3)
tools = client.responses.create(
    model=model, input=[{"role": "user", "content": [{"type": "input_text", "text": "Weather in Paris?"}]}],
    tools=[{"type": "function", "name": "get_weather",
            "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}],
    max_output_tokens=3)
try:
    for _ in client.responses.create(model=model, input="Say hi.", stream=True):
        pass
    streamed = {"status": "accepted"}
except openai.APIStatusError as e:
    streamed = {"error": type(e).__name__, "status": e.status_code, "code": e.code, "message": e.body["message"]}
print(json.dumps({
    "plain": {"object": plain.object, "status": plain.status, "text": plain.output_text,
              "types": [o.type for o in plain.output], "usage": plain.usage.to_dict()},
    "tools": {"status": tools.status,
              "items": [[o.type, getattr(o, "name", None), getattr(o, "arguments", None), getattr(o, "call_id", None)]
                        for o in tools.output]},
    "streamed": streamed,
}))
)PY";

TEST(OpenAiClientResponses, PlainWithToolsAndStreamed) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  base::TempDir tmp;
  ForcedAnswerServer server(
      tmp.path() / "m", "Qwen3-0.6B", "</think>",
      {"<tool_call>", R"({"name": "get_weather", "arguments": {"city": "Paris"}})", "</tool_call>"});
  auto result = base::python_client::run_script(tmp.path(), kResponsesScript, {server.base_url(), "Qwen3-0.6B"}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  // Without tools the same tokens are the answer text, cut by the output budget.
  EXPECT_EQ(base::json::write(*result->find("plain")),
            R"({"object":"response","status":"incomplete","text":"<tool_call>{\"name\": \"get_weather\", )"
            R"(\"arguments\": {\"city\": \"Paris\"}}</tool_call>","types":["message"],"usage":{"input_tokens":)" +
                std::to_string(*result->find("plain")->find("usage")->find("input_tokens")->as_u64()) +
                R"(,"input_tokens_details":{"cached_tokens":null},"output_tokens":3,"output_tokens_details":)"
                R"({"reasoning_tokens":null},"total_tokens":)" +
                std::to_string(*result->find("plain")->find("usage")->find("input_tokens")->as_u64() + 3) + "}}")
      << base::json::write(*result);
  EXPECT_EQ(base::json::write(*result->find("tools")),
            R"({"status":"completed","items":[["function_call","get_weather","{\"city\":\"Paris\"}","call_0"]]})");
  EXPECT_EQ(base::json::write(*result->find("streamed")),
            R"({"error":"BadRequestError","status":400,"code":"unsupported_parameter","message":"stream is not )"
            R"(supported by the stateless /v1/responses subset"})");
}

// A tool round trip as a Responses client sends it (the earlier call and its output as input
// items, a function tool_choice), and refusals: an unknown member, and the chat route's own
// refusal of an unknown model passed through unchanged.
constexpr std::string_view kResponsesRoundTripScript = R"PY(
import json, sys
import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="k", max_retries=0, timeout=60)
model = sys.argv[2]
tools = [{"type": "function", "name": "get_weather",
          "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}]
out = {}

def attempt(name, **body):
    try:
        r = client.responses.create(**body)
        out[name] = {"id": r.id, "status": r.status,
                     "tool_choice": {"type": r.tool_choice.type, "name": r.tool_choice.name},
                     "metadata": r.metadata,
                     "items": [[o.type, o.id, getattr(o, "call_id", None), getattr(o, "name", None),
                                getattr(o, "arguments", None)] for o in r.output]}
    except openai.APIStatusError as e:
        out[name] = {"error": type(e).__name__, "status": e.status_code, "code": e.code, "message": e.body["message"]}

attempt("round_trip", model=model, tools=tools, tool_choice={"type": "function", "name": "get_weather"},
        metadata={"trace": "t1"}, max_output_tokens=3,
        input=[{"role": "user", "content": "Weather in Paris?"},
               {"type": "function_call", "call_id": "call_9", "name": "get_weather", "arguments": '{"city":"Paris"}'},
               {"type": "function_call_output", "call_id": "call_9", "output": "sunny"},
               {"role": "user", "content": [{"type": "input_text", "text": "And in Rome?"}]}])
# The client has no seed parameter for Responses: the member goes in as an extra body field.
attempt("unknown_member", model=model, input="x", extra_body={"seed": 1})
attempt("unknown_model", model="nope", input="x")
print(json.dumps(out))
)PY";

TEST(OpenAiClientResponses, ToolRoundTripAndRefusals) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  base::TempDir tmp;
  ForcedAnswerServer server(
      tmp.path() / "m", "Qwen3-0.6B", "</think>",
      {"<tool_call>", R"({"name": "get_weather", "arguments": {"city": "Rome"}})", "</tool_call>"});
  auto result =
      base::python_client::run_script(tmp.path(), kResponsesRoundTripScript, {server.base_url(), "Qwen3-0.6B"}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const Value& trip = *result->find("round_trip");
  ASSERT_TRUE(trip.find("id")) << base::json::write(*result);
  const std::string base_id = trip.find("id")->as_string().substr(5);  // after "resp_"
  EXPECT_EQ(base::json::write(trip),
            R"({"id":"resp_)" + base_id +
                R"(","status":"completed","tool_choice":{"type":"function","name":"get_weather"},)"
                R"("metadata":{"trace":"t1"},"items":[["function_call","fc_)" +
                base_id + R"(_0","call_0","get_weather","{\"city\":\"Rome\"}"]]})");
  EXPECT_EQ(result->find("unknown_member")->find("error")->as_string(), "BadRequestError");
  EXPECT_EQ(result->find("unknown_member")->find("status")->as_u64(), std::optional<uint64_t>(400));
  EXPECT_TRUE(result->find("unknown_member")
                  ->find("message")
                  ->as_string()
                  .starts_with("invalid request body: Failed to deserialize the JSON body into the target type: "
                               "seed: unknown field `seed`, expected one of `model`, `input`, "))
      << base::json::write(*result);
  EXPECT_EQ(base::json::write(*result->find("unknown_model")),
            R"({"error":"BadRequestError","status":400,"code":"model_not_found","message":"requested model_id )"
            R"(nope is not loaded; )"
            R"(loaded models: Qwen3-0.6B"})");
}

// One forced tool call through the three protocols that serve tools, each with its own client:
// OpenAI chat (whole and streamed), OpenAI Responses and Ollama chat (the official "ollama" Python
// client; whole and with stream true). Each reads the same
// call and the same token count, with its own finish reason for a tool call.
constexpr std::string_view kToolsEverywhereScript = R"PY(
import json, sys
import ollama
import openai

host, model = sys.argv[1], sys.argv[2]
client = openai.OpenAI(base_url=host + "/v1", api_key="k", max_retries=0, timeout=60)
olla = ollama.Client(host=host, timeout=60)
parameters = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
messages = [{"role": "user", "content": "Weather in Paris?"}]
chat_tools = [{"type": "function", "function": {"name": "get_weather", "parameters": parameters}}]
out = {}
c = client.chat.completions.create(model=model, messages=messages, tools=chat_tools, max_tokens=3, temperature=0)
m = c.choices[0].message
out["openai_chat"] = {"calls": [[t.function.name, json.loads(t.function.arguments)] for t in m.tool_calls or []],
                      "finish": c.choices[0].finish_reason, "tokens": c.usage.completion_tokens}
with client.chat.completions.stream(model=model, messages=messages, tools=chat_tools, max_tokens=3, temperature=0,
                                    stream_options={"include_usage": True}) as stream:
    s = stream.get_final_completion()
sm = s.choices[0].message
out["openai_stream"] = {"calls": [[t.function.name, json.loads(t.function.arguments)] for t in sm.tool_calls or []],
                        "finish": s.choices[0].finish_reason, "tokens": s.usage.completion_tokens if s.usage else None}
r = client.responses.create(model=model, input="Weather in Paris?", max_output_tokens=3,
                            tools=[{"type": "function", "name": "get_weather", "parameters": parameters}])
out["responses"] = {"calls": [[o.name, json.loads(o.arguments)] for o in r.output if o.type == "function_call"],
                    "finish": r.status, "tokens": r.usage.output_tokens}
options = {"temperature": 0, "num_predict": 3}
o = olla.chat(model=model, messages=messages, tools=chat_tools, options=options)
out["ollama"] = {"calls": [[t.function.name, dict(t.function.arguments)] for t in o.message.tool_calls or []],
                 "finish": o.done_reason, "tokens": o.eval_count}
calls, last = [], None
for part in olla.chat(model=model, messages=messages, tools=chat_tools, options=options, stream=True):
    calls += [[t.function.name, dict(t.function.arguments)] for t in part.message.tool_calls or []]
    last = part
out["ollama_stream"] = {"calls": calls, "finish": last.done_reason, "tokens": last.eval_count}
print(json.dumps(out))
)PY";

TEST(CrossProtocolToolCalls, OneCallReadsTheSameOnEveryProtocolThatServesTools) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");
  ZO_REQUIRE_PYTHON_CLIENT("ollama");
  base::TempDir tmp;
  ForcedAnswerServer server(
      tmp.path() / "m", "Qwen3-0.6B", "</think>",
      {"<tool_call>", R"({"name": "get_weather", "arguments": {"city": "Paris"}})", "</tool_call>"});
  auto result = base::python_client::run_script(tmp.path(), kToolsEverywhereScript, {server.host(), "Qwen3-0.6B"}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string call = R"("calls":[["get_weather",{"city":"Paris"}]])";
  EXPECT_EQ(base::json::write(*result), R"({"openai_chat":{)" + call +
                                            R"(,"finish":"tool_calls","tokens":3},)"
                                            R"("openai_stream":{)" +
                                            call +
                                            R"(,"finish":"tool_calls","tokens":3},)"
                                            R"("responses":{)" +
                                            call +
                                            R"(,"finish":"completed","tokens":3},)"
                                            R"("ollama":{)" +
                                            call +
                                            R"(,"finish":"stop","tokens":3},)"
                                            R"("ollama_stream":{)" +
                                            call + R"(,"finish":"stop","tokens":3}})");
}

}  // namespace
}  // namespace zo::server::openai_routes
