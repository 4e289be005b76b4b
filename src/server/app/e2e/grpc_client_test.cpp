// The gRPC service of the running program, driven by the Python gRPC client (grpcio, from PyPI,
// installed by scripts/setup.d/python-env.sh) through stubs that grpcio-tools generates from the
// service definition in the source tree at test time: every method, the bearer key right, wrong
// and missing, streams against their unary twins, cancellation, an exceeded deadline, refusals of
// malformed requests (each a grpc.RpcError with its status code) and 100 concurrent streams.
// Skipped when the client is missing (failed under CI).
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// A tiny qwen3 pack served as "qwen3-tiny" with the key "sekret" over HTTP and gRPC, and the
// service's Python stubs beside the client script in the same temporary folder.
class GrpcClientTest : public ::testing::Test {
 protected:
  // Order matters here: the pack must exist before the server that loads it starts, and the
  // address must be known before it goes into the server's flags. A fatal failure in SetUp keeps
  // the test body from running, so the tests can dereference server_ without checking it.
  void SetUp() override {
    // Both modules are checked before anything is written or started: the scripts import grpc, and
    // grpc_tools generates the stubs they import beside it.
    ZO_REQUIRE_PYTHON_CLIENT("grpc");
    ZO_REQUIRE_PYTHON_CLIENT("grpc_tools.protoc");
    // The pack gets a subfolder of its own, so the stubs and the script written into dir_ stay out
    // of the folder the server reads its model from.
    write_tiny_pack(dir_.path() / "pack", zo::tools::TestPackFamily::Qwen3);
    // The port is picked here, not by the server, because the same number is needed in the
    // server's flag and in the scripts' argv. A result of 0 means no port was found.
    const uint16_t grpc_port = free_loopback_port();
    ASSERT_NE(grpc_port, 0);
    address_ = "127.0.0.1:" + std::to_string(grpc_port);
    // Built only now because its arguments depend on the pack folder and the port. The key must
    // stay equal to the one run() hands to the scripts, and the model id to the one in the
    // expected replies.
    server_.emplace(std::vector<std::string>{"--mlx-model-artifacts-dir", (dir_.path() / "pack").string(), "--model-id",
                                             "qwen3-tiny", "--api-key", "sekret", "--grpc-bind-address", address_});
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
    // Generated into the folder that run() passes along, which is where the scripts' imports of
    // zo_engine_pb2 and zo_engine_pb2_grpc have to resolve.
    auto stubs = write_grpc_python_stubs(dir_.path());
    ASSERT_TRUE(stubs.ok()) << stubs.error();
  }

  // Runs `script` with argv: the gRPC address, the key.
  base::Result<base::json::Value> run(std::string_view script) {
    // The order must match the prelude, which reads sys.argv[1] as the address and sys.argv[2] as
    // the key. The key goes without the "Bearer " prefix, since authed() adds it.
    return run_python_client(dir_.path(), script, {address_, "sekret"});
  }

  // Declared first so that it is destroyed last: members go in reverse order, so server_ is gone
  // before the folder holding its model.
  TempDir dir_;
  // Host and port as one string, set in SetUp. It serves as the bind flag, as the scripts' first
  // argument and in the expected startup line.
  std::string address_;
  // Empty until SetUp has the arguments for it.
  std::optional<ServerProcess> server_;
};

// The channel, the stub and the calls the scripts below share. Every call has a deadline, so a
// server that stops answering fails the run instead of hanging it.
constexpr std::string_view kGrpcPrelude = R"PY(
import json
import sys
from concurrent.futures import ThreadPoolExecutor

import grpc

import zo_engine_pb2 as pb
import zo_engine_pb2_grpc as pb_grpc

address, key = sys.argv[1], sys.argv[2]
DEADLINE = 60.0
# The server is on loopback: straight there, past any proxy the environment names.
channel = grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)])
stub = pb_grpc.ZoEngineStub(channel)


def meta(value=None):
    return () if value is None else (("authorization", value),)


def authed():
    return meta("Bearer " + key)


def refusal(e):
    # The status code as its number on the wire (grpc.StatusCode's value is (number, name)).
    return {"code": e.code().value[0], "details": e.details()}


def unary(method, request, metadata, timeout=DEADLINE):
    try:
        return {"code": 0, "reply": getattr(stub, method)(request, metadata=metadata, timeout=timeout)}
    except grpc.RpcError as e:
        return refusal(e)


def stream(method, request, metadata=None, on_item=None):
    items = []
    call = getattr(stub, method)(request, metadata=authed() if metadata is None else metadata, timeout=DEADLINE)
    try:
        for item in call:
            items.append(item)
            if on_item:
                on_item(call, items)
    except grpc.RpcError as e:
        return {**refusal(e), "items": items}
    return {"code": 0, "items": items}


def chat_messages(*pairs):
    return [pb.ChatMessage(role=role, content=content) for role, content in pairs]
)PY";

// argv: address, key. Prints one JSON object of findings.
constexpr std::string_view kGrpcClientBody = R"PY(
def step_tokens(items):
    return [t for e in items if e.event == "step" for t in e.step.delta_tokens]


out = {}
health = unary("Health", pb.HealthRequest(), meta())
if health["code"] == 0:
    h = health["reply"]
    health["reply"] = {"status": h.status, "service": h.service, "model_id": h.model_id}
out["health"] = health
out["models_missing"] = unary("Models", pb.ModelsRequest(), meta())["code"]
wrong = unary("Models", pb.ModelsRequest(), meta("Bearer nope"))
out["models_wrong"] = wrong["code"]
out["models_wrong_details"] = wrong.get("details")
models = unary("Models", pb.ModelsRequest(), authed())
out["models"] = ([[c.id, c.object, c.owned_by] for c in models["reply"].data] if models["code"] == 0 else models)
out["generate_missing_key"] = unary("Generate", pb.GenerateRequest(input_tokens=[1]), meta())["code"]

gen = pb.GenerateRequest(input_tokens=[1, 2, 3], max_output_tokens=8)
whole = unary("Generate", gen, authed())
if whole["code"] == grpc.StatusCode.UNIMPLEMENTED.value[0]:
    print(json.dumps({"status": "unsupported", "details": whole["details"]}))
    sys.exit(0)
w = whole["reply"]
out["generate"] = {"code": whole["code"], "status": w.status, "finish": w.finish_reason,
                   "tokens": list(w.output_tokens), "text": w.output_text}
streamed = stream("StreamGenerate", gen)
out["stream_generate"] = {"code": streamed["code"], "events": [e.event for e in streamed["items"]],
                          "tokens": step_tokens(streamed["items"])}

completion = pb.CompletionRequest(prompt="Once upon a time", max_tokens=12)
c = unary("Completion", completion, authed())
cs = stream("StreamCompletion", completion)
cr = c["reply"]
out["completion"] = {"code": c["code"], "object": cr.object, "id": cr.id, "text": cr.choices[0].text,
                     "usage": {"prompt_tokens": cr.usage.prompt_tokens, "completion_tokens": cr.usage.completion_tokens,
                               "total_tokens": cr.usage.total_tokens},
                     "finish": cr.choices[0].finish_reason}
out["stream_completion"] = {
    "code": cs["code"], "text": "".join(x.choices[0].text for x in cs["items"]),
    "objects": list(dict.fromkeys(x.object for x in cs["items"])),
    "finish": cs["items"][-1].choices[0].finish_reason if cs["items"] else None}

chat = pb.ChatCompletionRequest(messages=chat_messages(("user", "Say hi")), max_tokens=10)
ch = unary("ChatCompletion", chat, authed())
chs = stream("StreamChatCompletion", chat)
chr_ = ch["reply"]
out["chat"] = {"code": ch["code"], "object": chr_.object, "role": chr_.choices[0].message.role,
               "text": chr_.choices[0].message.content, "finish": chr_.choices[0].finish_reason}
out["stream_chat"] = {
    "code": chs["code"], "text": "".join(x.choices[0].message.content for x in chs["items"]),
    "roles": [x.choices[0].message.role for x in chs["items"]],
    "finish": chs["items"][-1].choices[0].finish_reason if chs["items"] else None}

out["malformed"] = {
    "chat_empty": unary("ChatCompletion", pb.ChatCompletionRequest(), authed()),
    "unknown_model": unary("Generate", pb.GenerateRequest(model="nope", input_tokens=[1]), authed()),
    "embeddings_empty": unary("Embeddings", pb.EmbeddingsRequest(), authed()),
}
for name, r in out["malformed"].items():
    if r["code"] == 0:
        out["malformed"][name] = "served"


def embedded(r):
    if r["code"] != 0:
        return r
    e = r["reply"]
    return {"code": 0, "object": e.object, "model": e.model, "indices": [d.index for d in e.data],
            "dims": [len(d.embedding) for d in e.data],
            "usage": {"prompt_tokens": e.usage.prompt_tokens, "total_tokens": e.usage.total_tokens}}


out["embeddings"] = {
    "one": embedded(unary("Embeddings", pb.EmbeddingsRequest(input=[1, 2], normalize=True), authed())),
    "two": embedded(unary("Embeddings", pb.EmbeddingsRequest(inputs=[pb.EmbeddingInput(tokens=[1, 2]),
                                                                      pb.EmbeddingInput(tokens=[3, 4, 5])],
                                                              pooling="mean"), authed())),
}
out["deadline"] = unary("Generate", pb.GenerateRequest(input_tokens=[1], max_output_tokens=64), authed(),
                        timeout=0.001)["code"]


def cancel_at_two(call, items):
    if len(items) == 2:
        call.cancel()


cancelled = stream("StreamGenerate", pb.GenerateRequest(input_tokens=[5], max_output_tokens=200), authed(),
                   cancel_at_two)
out["cancelled"] = {"code": cancelled["code"], "items": len(cancelled["items"])}
out["after_cancel"] = unary("Generate", pb.GenerateRequest(input_tokens=[1], max_output_tokens=2), authed())["code"]


def whole_stream(i):
    r = stream("StreamGenerate", pb.GenerateRequest(input_tokens=[10 + i], max_output_tokens=6))
    items = r["items"]
    if r["code"] != 0 or not items or items[-1].event != "response":
        return False
    final = list(items[-1].response.output_tokens)
    return len(final) == 6 and step_tokens(items) == final


with ThreadPoolExecutor(max_workers=100) as pool:
    many = list(pool.map(whole_stream, range(100)))
out["concurrent"] = {"ok": sum(many)}
out["status"] = "ok"
channel.close()
print(json.dumps(out))
)PY";

// The prelude has to come first, since the body uses its stub, helpers and imports at top level.
// Both parts are constexpr, so they are ready before this string is built during static
// initialization.
const std::string kGrpcClientScript = std::string(kGrpcPrelude) + std::string(kGrpcClientBody);

// One script run makes all the calls and prints its findings as a single JSON object; the checks
// happen afterwards on this side. The script stores refusals as data instead of failing on them,
// so a wrong status code shows up in the expectation that names it.
TEST_F(GrpcClientTest, PythonClientDrivesEveryMethod) {
  // The newline after the address makes the match cover the whole port: without it, an address
  // ending in :5000 would also be found in a line ending in :50001.
  EXPECT_NE(server_->stderr_text().find("zo-engine-server gRPC listening on " + address_ + "\n"), std::string::npos)
      << server_->stderr_text();
  auto doc = run(kGrpcClientScript);
  // Must be fatal, because the next line dereferences the result.
  ASSERT_TRUE(doc.ok()) << doc.error();
  const base::json::Value& r = *doc;
  // When the unary Generate answers UNIMPLEMENTED, the script prints only a status and the details
  // and exits. This check therefore has to come before the lookups below, whose keys would not be
  // there.
  if (r.find("status")->as_string() == "unsupported") {
    GTEST_SKIP() << "the server reports the model's generation unsupported: " << r.find("details")->as_string();
  }
  // Writing a value back as JSON gives compact text, without the spaces Python's json.dumps puts
  // in, so whole objects compare against one literal. Key order counts: the literals follow the
  // order in which the script fills its dicts.
  auto text = [&](const base::json::Value& v) { return base::json::write(v); };
  // Looks up r[a][b]. Both keys must be present, since neither lookup is checked for null, and the
  // reference points into doc.
  auto at = [&](std::string_view a, std::string_view b) -> const base::json::Value& { return *r.find(a)->find(b); };

  // Authentication: Health is open, everything else needs the key.
  EXPECT_EQ(text(at("health", "reply")), R"({"status":"ok","service":"zo-engine-server","model_id":"qwen3-tiny"})");
  // This call carries no authorization entry at all, while the next one sends "Bearer nope". Both
  // must end in the same code.
  EXPECT_EQ(*r.find("models_missing")->as_u64(), 16u);  // UNAUTHENTICATED
  EXPECT_EQ(*r.find("models_wrong")->as_u64(), 16u);
  EXPECT_EQ(r.find("models_wrong_details")->as_string(), "missing or invalid bearer token");
  // One row of id, object and owner for each model, so this also proves that the server lists a
  // single model.
  EXPECT_EQ(text(*r.find("models")), R"([["qwen3-tiny","model","zo-engine"]])");
  // The request is well formed apart from the missing key, so the refusal can only come from
  // authentication, and it covers a generation method as well as Models.
  EXPECT_EQ(*r.find("generate_missing_key")->as_u64(), 16u);

  // Streams carry what the unary calls answer.
  EXPECT_EQ(*at("generate", "code").as_u64(), 0u);
  EXPECT_EQ(at("generate", "status").as_string(), "Finished");
  // The request sets max_output_tokens to 8, so the prompt [1, 2, 3] has to run up to its limit
  // without ending early.
  EXPECT_EQ(at("generate", "tokens").items().size(), 8u);
  EXPECT_EQ(*at("stream_generate", "code").as_u64(), 0u);
  // The script joins the delta_tokens of the "step" events, so the comparison does not depend on
  // how many tokens each step carries. The two sides come from separate generations of the same
  // request, which must therefore repeat exactly.
  EXPECT_EQ(text(at("stream_generate", "tokens")), text(at("generate", "tokens")));
  EXPECT_EQ(at("stream_generate", "events").items().front().as_string(), "request");
  EXPECT_EQ(at("stream_generate", "events").items().back().as_string(), "response");

  // The unary code needs no check of its own: the script reads c["reply"], which a refusal lacks,
  // so it would raise before printing anything. The same holds for the chat call.
  EXPECT_EQ(at("completion", "object").as_string(), "text_completion");
  EXPECT_TRUE(at("completion", "id").as_string().starts_with("cmpl-"));
  EXPECT_EQ(*at("stream_completion", "code").as_u64(), 0u);
  // Keeps the next comparison meaningful, since two empty texts would also be equal.
  EXPECT_FALSE(at("completion", "text").as_string().empty());
  EXPECT_EQ(at("stream_completion", "text").as_string(), at("completion", "text").as_string());
  // The script reduces the object names of all chunks to the distinct ones, so a list of one entry
  // means that each chunk carried this name.
  EXPECT_EQ(text(at("stream_completion", "objects")), R"(["text_completion.chunk"])");
  // Read from the last chunk of the stream, which has to carry the finish reason.
  EXPECT_EQ(at("stream_completion", "finish").as_string(), at("completion", "finish").as_string());

  EXPECT_EQ(at("chat", "object").as_string(), "chat.completion");
  EXPECT_EQ(at("chat", "role").as_string(), "assistant");
  EXPECT_EQ(*at("stream_chat", "code").as_u64(), 0u);
  EXPECT_FALSE(at("chat", "text").as_string().empty());
  EXPECT_EQ(at("stream_chat", "text").as_string(), at("chat", "text").as_string());
  // Only the first chunk has to name the role; the later ones are not checked.
  EXPECT_EQ(at("stream_chat", "roles").items().front().as_string(), "assistant");
  EXPECT_EQ(at("stream_chat", "finish").as_string(), at("chat", "finish").as_string());

  // Refusals with their codes and texts.
  const base::json::Value& bad = *r.find("malformed");
  // Code 3 is INVALID_ARGUMENT. Had the server answered the request, the script would have put
  // "served" here, because a protobuf reply cannot be printed as JSON.
  EXPECT_EQ(text(*bad.find("chat_empty")), R"({"code":3,"details":"chat.completions requires at least one message"})");
  // Code 5 is NOT_FOUND. The text lists the loaded models, so it changes with the --model-id given
  // in SetUp.
  EXPECT_EQ(text(*bad.find("unknown_model")),
            R"({"code":5,"details":"requested model is not loaded; loaded models: qwen3-tiny"})");
  EXPECT_EQ(text(*bad.find("embeddings_empty")), R"({"code":3,"details":"embedding input must not be empty"})");

  // One sequence through the micro-batcher, two as one job; the tiny pack's rows are 64 wide.
  EXPECT_EQ(text(at("embeddings", "one")),
            R"({"code":0,"object":"list","model":"qwen3-tiny","indices":[0],"dims":[64],)"
            R"("usage":{"prompt_tokens":2,"total_tokens":2}})");
  // Usage adds up over the sequences: 2 tokens and 3 tokens make 5. The indices follow the order
  // of the inputs, with one row of 64 values for each.
  EXPECT_EQ(text(at("embeddings", "two")),
            R"({"code":0,"object":"list","model":"qwen3-tiny","indices":[0,1],"dims":[64,64],)"
            R"("usage":{"prompt_tokens":5,"total_tokens":5}})");

  // The call gets 1 ms for up to 64 tokens, so the deadline is expected to pass before the reply
  // is there.
  EXPECT_EQ(*r.find("deadline")->as_u64(), 4u);      // DEADLINE_EXCEEDED
  // The script cancels from inside its read loop after the second item of a generation of up to
  // 200 tokens, and the loop then ends with this code.
  EXPECT_EQ(*at("cancelled", "code").as_u64(), 1u);  // CANCELLED
  // A new generation right after the cancelled one must succeed, so an abandoned stream may not
  // block later requests.
  EXPECT_EQ(*r.find("after_cancel")->as_u64(), 0u);
  // Prompts [10] to [109] run on 100 threads over one shared channel. A stream counts only if it
  // ends in a "response" event with 6 tokens that equal its joined deltas, so a lost, repeated or
  // misplaced token in one stream lowers the sum to 99.
  EXPECT_EQ(*at("concurrent", "ok").as_u64(), 100u);
}

// argv: address, key. The request options of the generation methods, one row each: text input,
// seeded sampling repeated and streamed, output limits (a budget of n tokens ends by the limit, or
// earlier with "stop"), stops whole and streamed, system prompts, and refusals with their codes.
constexpr std::string_view kGrpcOptionsBody = R"PY(
def call(method, request):
    return getattr(stub, method)(request, metadata=authed(), timeout=DEADLINE)


def items(method, request):
    return list(getattr(stub, method)(request, metadata=authed(), timeout=DEADLINE))


messages = chat_messages(("user", "Write one short sentence about the sea."))


# A budget of n tokens ends by the limit ("length"), or earlier with "stop".
def limited(finish, tokens, n):
    return finish == "length" if tokens == n else tokens < n and finish == "stop"


def generate_text():
    r = call("Generate", pb.GenerateRequest(input_text="Once upon a time", max_output_tokens=3))
    return {"status": r.status, "prompt": len(r.prompt_tokens) > 0,
            "limited": limited(r.finish_reason, len(r.output_tokens), 3)}


def generate_seed():
    req = pb.GenerateRequest(input_tokens=[11, 12, 13], max_output_tokens=6,
                             sampling=pb.GenerateSampling(temperature=1, top_k=20, seed=9))
    a = list(call("Generate", req).output_tokens)
    b = list(call("Generate", req).output_tokens)
    s = [t for e in items("StreamGenerate", req) if e.event == "step" for t in e.step.delta_tokens]
    return {"repeated": a == b, "streamed": s == a}


def completion_limit():
    r = call("Completion", pb.CompletionRequest(prompt="Once upon a time", max_tokens=3))
    return limited(r.choices[0].finish_reason, r.usage.completion_tokens, 3)


def completion_stop():
    first = call("Completion", pb.CompletionRequest(prompt="Once upon a time", max_tokens=8)).choices[0].text[0]
    req = pb.CompletionRequest(prompt="Once upon a time", max_tokens=8, stop=[first])
    r = call("Completion", req)
    s = items("StreamCompletion", req)
    return {"whole": [r.choices[0].finish_reason, first in r.choices[0].text],
            "streamed": [s[-1].choices[0].finish_reason, "".join(c.choices[0].text for c in s) == r.choices[0].text]}


def chat_system():
    plain = call("ChatCompletion", pb.ChatCompletionRequest(messages=messages, max_tokens=2))
    system = chat_messages(("system", "You are terse.")) + messages
    sys_ = call("ChatCompletion", pb.ChatCompletionRequest(messages=system, max_tokens=2))
    return sys_.usage.prompt_tokens > plain.usage.prompt_tokens


def chat_seed():
    req = pb.ChatCompletionRequest(messages=messages, max_tokens=6, temperature=1, seed=5)
    a = call("ChatCompletion", req).choices[0].message.content
    b = call("ChatCompletion", req).choices[0].message.content
    s = "".join(c.choices[0].message.content for c in items("StreamChatCompletion", req))
    return {"repeated": a == b, "streamed": s == a}


def chat_stop():
    reply = call("ChatCompletion", pb.ChatCompletionRequest(messages=messages, max_tokens=8))
    first = reply.choices[0].message.content[0]
    req = pb.ChatCompletionRequest(messages=messages, max_tokens=8, stop=[first])
    r = call("ChatCompletion", req)
    s = items("StreamChatCompletion", req)
    text = r.choices[0].message.content
    return {"whole": [r.choices[0].finish_reason, first in text],
            "streamed": [s[-1].choices[0].finish_reason, "".join(c.choices[0].message.content for c in s) == text]}


def chat_bad_role():
    call("ChatCompletion", pb.ChatCompletionRequest(messages=chat_messages(("wizard", "x")), max_tokens=2))
    return "served"


def completion_empty():
    call("Completion", pb.CompletionRequest(prompt="", max_tokens=2))
    return "served"


out = {}
for case in [generate_text, generate_seed, completion_limit, completion_stop, chat_system, chat_seed, chat_stop,
             chat_bad_role, completion_empty]:
    try:
        out[case.__name__] = case()
    except grpc.RpcError as e:
        out[case.__name__] = refusal(e)
channel.close()
print(json.dumps(out))
)PY";

// Built like kGrpcClientScript, with the prelude first because the body relies on its stub,
// authed() and refusal().
const std::string kGrpcOptionsScript = std::string(kGrpcPrelude) + std::string(kGrpcOptionsBody);

// Each case is a Python function whose result is stored under the function's name. An RpcError is
// caught per case and stored as its code and details, so one refusal does not hide the other rows.
// The seed cases send the same request three times at temperature 1, twice whole and once
// streamed, and all three outputs must agree.
TEST_F(GrpcClientTest, GenerationOptionsAsTheClientReadsThem) {
  auto result = run(kGrpcOptionsScript);
  ASSERT_TRUE(result.ok()) << result.error();
  // A new case needs its function, its place in the script's list and a row here under the same
  // name. With a limit of 3, "limited" is true for 3 tokens ending in "length" or 2 ending in
  // "stop", and false for 4. The stop cases take the first character of an unstopped reply as the
  // stop: if that reply began with "abc", the stop would be "a", and the new reply must finish
  // with "stop" and not contain "a". The false in "whole" states that absence.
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
    // Null when the script reported nothing under this name; the whole result is then printed and
    // the test ends, because the pointer is dereferenced below.
    const base::json::Value* got = result->find(name);
    ASSERT_NE(got, nullptr) << base::json::write(*result);
    // A case refused by mistake shows its code and details in the mismatch, and a refusal case
    // that went through shows "served".
    EXPECT_EQ(base::json::write(*got), expected);
  }
}

}  // namespace
}  // namespace zo::server::e2e
