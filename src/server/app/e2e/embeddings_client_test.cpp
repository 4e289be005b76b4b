// POST /v1/embeddings of the running program, checked with the official OpenAI Python client
// (the PyPI package "openai", installed by scripts/setup.d/python-env.sh): every input form, the
// refusals as the client reads them (its own error types), and the admission permit of a request
// whose client went away. A missing client fails the test under CI and skips it elsewhere.

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "server/app/e2e/server_process.h"
#include "test_pack/reference_encoder.h"

namespace zo::server::e2e {
namespace {

// Prints one JSON object with a summary of every call. A refusal is read from the client's error:
// its class, the status and the error object of the body.
constexpr std::string_view kEmbeddingsScript = R"PY(
import json, math, sys, time
import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
model = sys.argv[2]

def summary(r):
    return {"object": r.object, "model": r.model, "usage": r.usage.to_dict(), "count": len(r.data),
            "indices": [d.index for d in r.data], "dims": [len(d.embedding) for d in r.data],
            "unit": all(abs(math.sqrt(sum(x * x for x in d.embedding)) - 1) < 1e-4 for d in r.data)}

def failure(call):
    try:
        call()
        return None
    except openai.APIStatusError as e:
        return {"error": type(e).__name__, "status": e.status_code, "code": e.code, "type": e.type,
                "message": e.body["message"]}

def f(**extra):
    return client.embeddings.create(**{"model": model, "encoding_format": "float", **extra})

single = f(input="The sea is calm tonight.")
texts = f(input=["first text", "a second text", "x"])
tokens = f(input=[5, 6, 7, 8])
lists = f(input=[[5, 6, 7, 8], [9, 10], [11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22]])
raw = f(input=[5, 6, 7, 8], extra_body={"normalize": False, "pooling": "mean"})
out = {
    "single": summary(single), "texts": summary(texts), "tokens": summary(tokens), "lists": summary(lists),
    "raw_unit": summary(raw)["unit"],
    # The same token ids alone (through the micro-batcher) and first in a bulk list.
    "same_vector": max(abs(a - b) for a, b in zip(tokens.data[0].embedding, lists.data[0].embedding)),
    "refusals": {
        # The client's default call asks for base64.
        "base64_default": failure(lambda: client.embeddings.create(model=model, input="hi")),
        "dimensions": failure(lambda: f(input="hi", dimensions=8)),
        "empty_text": failure(lambda: f(input="")),
        "empty_in_list": failure(lambda: f(input=["a", ""])),
        "empty_list": failure(lambda: f(input=[])),
        "empty_token_list": failure(lambda: f(input=[[]])),
        "outside_vocab": failure(lambda: f(input=[[5, 6], [1000000]])),
        "too_many": failure(lambda: f(input=[[1]] * 2049)),
        "too_long": failure(lambda: f(input=[3] * 33)),
        "pooling": failure(lambda: f(input="hi", extra_body={"pooling": "LAST"})),
        "wrong_model": failure(lambda: f(model="nope", input="hi")),
    },
}
# A client that gives up at once, once its request is sent: its admission permit is released once
# the engine has computed the embedding, so the next request of this one-request server is admitted.
# The request is the largest the server takes (2048 inputs of the 32 tokens allowed), so that its
# answer cannot come before the client gives up.
try:
    f(input=[list(range(7, 39))] * 2048, timeout=openai.Timeout(60, read=0.001))
    out["dropped"] = None
except openai.APIError as e:
    out["dropped"] = type(e).__name__
after = None
for _ in range(200):
    try:
        after = f(input="after the drop")
        break
    except openai.RateLimitError:
        time.sleep(0.025)
out["after_drop"] = len(after.data) if after else 0
print(json.dumps(out))
)PY";

// A 400 refusal as the client reads it: its BadRequestError with the body's code and message.
std::string refusal(const std::string& code, const std::string& message) {
  // The text must match base::json::write of what the script's failure() returned, so the keys
  // stand in that dict's order: error, status, code, type, message. The message is pasted in
  // unescaped; a caller whose message holds quotes passes them already escaped, as the pooling
  // check below does.
  return R"({"error":"BadRequestError","status":400,"code":")" + code +
         R"(","type":"invalid_request_error","message":")" + message + R"("})";
}

TEST(EmbeddingsClientTest, EveryInputFormAndTheRefusalsThroughTheOpenAiClient) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  // Declared before the server, so it is destroyed after it and the pack stays on disk for as long
  // as the server object lives. The script run gets the same directory, which is why the pack has
  // a subdirectory of its own.
  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  const std::string model_id = "qwen3-embed";
  // The cap of one gives the drop check its meaning: with a second permit free, the next request
  // would get in whether or not the dropped one gave its permit back. The limit of 32 tokens lets
  // 33 ids trigger the length refusal, while the bulk request's range(7, 39) is exactly 32.
  ServerProcess server({"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id,
                        "--api-key", "sekret", "--max-concurrent-requests", "1"},
                       {{"ZO_ENGINE_EMBED_MAX_TOKENS", "32"}});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  // The Python client appends the endpoint's own path to its base URL, so the "/v1" prefix has to
  // be part of it.
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  // The arguments reach the script in this order: sys.argv[1] is the base URL, sys.argv[2] the
  // model id.
  auto result = run_python_client(dir.path(), kEmbeddingsScript, {base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value& r = *result;
  // Comparing the written JSON checks every field of a summary at once, in the order the script's
  // dict lists them. The key is dereferenced unchecked, so it must be one that the script puts in
  // its output.
  auto summary = [&](const char* key) { return base::json::write(*r.find(key)); };
  // The tiny pack's hidden size is 64; texts end with the end-of-sequence id.
  EXPECT_EQ(summary("tokens"),
            R"({"object":"list","model":"qwen3-embed","usage":{"prompt_tokens":4,"total_tokens":4},"count":1,)"
            R"("indices":[0],"dims":[64],"unit":true})");
  // Usage is the sum over the inputs: 4 + 2 + 12 = 18 tokens. Token-id inputs are counted as sent,
  // with no end id added.
  EXPECT_EQ(summary("lists"),
            R"({"object":"list","model":"qwen3-embed","usage":{"prompt_tokens":18,"total_tokens":18},"count":3,)"
            R"("indices":[0,1,2],"dims":[64,64,64],"unit":true})");
  const base::json::Value& single = *r.find("single");
  EXPECT_EQ(*single.find("count")->as_u64(), 1u);
  EXPECT_TRUE(single.find("unit")->as_bool());
  // The exact count depends on the tokenizer, so only a lower bound is checked: the
  // end-of-sequence id alone would count 1, and anything above that comes from the sentence.
  EXPECT_GT(*single.find("usage")->find("prompt_tokens")->as_u64(), 1u);
  const base::json::Value& texts = *r.find("texts");
  EXPECT_EQ(base::json::write(*texts.find("indices")), "[0,1,2]");
  EXPECT_TRUE(texts.find("unit")->as_bool());
  // Shows that the extra body fields take effect: the same four ids as in "tokens", but with
  // normalize off, must not give a vector of length 1 (within the script's 1e-4).
  EXPECT_FALSE(r.find("raw_unit")->as_bool());
  // The value is the largest difference between matching components. A small gap is allowed
  // because computing an input together with others can round differently. If the number is
  // missing, 1.0 stands in and fails the check.
  EXPECT_LT(r.find("same_vector")->as_f64().value_or(1.0), 1e-2);

  const base::json::Value& refusals = *r.find("refusals");
  // A call that was accepted instead of refused is None in the script and "null" here, so it fails
  // the comparison and shows up plainly in the output.
  auto got = [&](const char* key) { return base::json::write(*refusals.find(key)); };
  EXPECT_EQ(got("base64_default"), refusal("unsupported_parameter", "encoding_format currently supports only 'float'"));
  EXPECT_EQ(got("dimensions"),
            refusal("unsupported_parameter",
                    "dimensions is not supported; ZO returns the model's native embedding dimension"));
  // The message tells an empty input from an empty item. "" and [] are refused as the input
  // itself, while an item is named by its zero-based index: ["a", ""] gives input[1] and [[]]
  // gives input[0].
  EXPECT_EQ(got("empty_text"), refusal("invalid_request", "input must not be empty"));
  EXPECT_EQ(got("empty_in_list"), refusal("invalid_request", "input[1] must not be empty"));
  EXPECT_EQ(got("empty_list"), refusal("invalid_request", "input must not be empty"));
  EXPECT_EQ(got("empty_token_list"), refusal("invalid_request", "input[0] must not be empty"));
  // A token id the model does not have is the client's error, as for a generation request.
  const base::json::Value& outside = *refusals.find("outside_vocab");
  // Checked field by field, because the message ends with the vocabulary size, which this test
  // does not pin. The first list, [5, 6], is not the one complained about: one bad id refuses the
  // whole call.
  EXPECT_EQ(outside.find("error")->as_string(), "BadRequestError") << got("outside_vocab");
  EXPECT_EQ(outside.find("status")->as_u64(), 400u) << got("outside_vocab");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(outside.find("message")->as_string().rfind("input token id 1000000 is outside the model vocabulary of ", 0),
            0u)
      << got("outside_vocab");
  // One item over the maximum. Each item is a single token, so the token limit cannot be what
  // refuses the call.
  EXPECT_EQ(got("too_many"), refusal("invalid_request", "input has 2049 items, exceeding the maximum of 2048"));
  // A flat list of ids is one input, not 33, so the refusal names input[0] and counts its tokens.
  EXPECT_EQ(got("too_long"),
            refusal("invalid_request",
                    "input[0] token count (33) exceeds maximum (32); set ZO_ENGINE_EMBED_MAX_TOKENS to override"));
  // Strategy names are case-sensitive: "LAST" is refused although "last" is accepted. The raw
  // string keeps the backslashes, which match the escaped quotes in the written JSON.
  EXPECT_EQ(got("pooling"), refusal("invalid_request",
                                    R"(unknown pooling strategy \"LAST\"; expected \"last\", \"mean\", or \"cls\")"));
  EXPECT_EQ(refusals.find("wrong_model")->find("error")->as_string(), "BadRequestError");
  EXPECT_EQ(refusals.find("wrong_model")->find("status")->as_u64(), 400u);
  EXPECT_EQ(refusals.find("wrong_model")->find("code")->as_string(), "model_not_found");
  // The client gave up on the bulk request (its read timed out); the server still admits the next one.
  EXPECT_EQ(base::json::write(*r.find("dropped")), R"("APITimeoutError")");
  // The number of embeddings in the answer, or 0 if all 200 tries, 25 ms apart (about 5 seconds of
  // waiting), were refused for lack of a permit.
  EXPECT_EQ(*r.find("after_drop")->as_u64(), 1u);
}

// Token lists embedded one request each (the micro-batcher may join them, whatever their
// lengths; the requests alone are sent together from threads) and as one list; prints every
// vector.
constexpr std::string_view kEncoderScript = R"PY(
import json, sys
from concurrent.futures import ThreadPoolExecutor
import openai

client = openai.OpenAI(base_url=sys.argv[1], api_key="sekret", max_retries=0, timeout=60)
model = sys.argv[2]
inputs = json.loads(sys.argv[3])

def embed(input, **extra):
    return client.embeddings.create(model=model, input=input, encoding_format="float", **extra)

def vectors(r):
    return [d.embedding for d in r.data]

with ThreadPoolExecutor(len(inputs)) as pool:
    alone = list(pool.map(embed, inputs))
listed = embed(inputs)
raw = embed(inputs[0], extra_body={"normalize": False})
text = embed("The sea is calm tonight.")

# An encoder generates nothing: chat and completions are the client's mistake.
def refused(call):
    try:
        call()
        return None
    except openai.APIStatusError as e:
        return {"error": type(e).__name__, "status": e.status_code, "code": e.code, "message": e.body["message"]}
    except openai.APIError as e:  # an error event on the stream
        return {"error": type(e).__name__, "code": e.code, "message": e.message}

def stream_completion():
    for _ in client.completions.create(model=model, prompt="hi", max_tokens=4, stream=True):
        pass

chat = refused(lambda: client.chat.completions.create(model=model, messages=[{"role": "user", "content": "hi"}],
                                                      max_tokens=4))
completion = refused(stream_completion)
print(json.dumps({"alone": [vectors(r)[0] for r in alone], "list": vectors(listed), "raw": vectors(raw)[0],
                  "text_dims": len(text.data[0].embedding), "usage": listed.usage.to_dict(), "chat": chat,
                  "completion": completion}))
)PY";

// An item that is not a number becomes NAN instead of being left out. The length stays right, and
// the NAN carries through max_relative_gap, where no "less than" check can pass.
std::vector<double> json_vector(const base::json::Value& v) {
  std::vector<double> out;
  for (const auto& x : v.items()) out.push_back(x.as_f64().value_or(NAN));
  return out;
}

// The length of the difference vector divided by the length of `want`, so `want` sets the scale
// and swapping the arguments can change the result. For got {3, 4.5} and want {3, 4}: sqrt(0.25 /
// 25) = 0.1.
double max_relative_gap(const std::vector<double>& got, const std::vector<double>& want) {
  // Infinity fails every limit, so a vector of the wrong size cannot pass as close.
  if (got.size() != want.size()) return INFINITY;
  double diff = 0, norm = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff += (got[i] - want[i]) * (got[i] - want[i]);
    norm += want[i] * want[i];
  }
  // For an all-zero `want` the divisor is 1: the result is then the plain distance, not a division
  // by zero.
  return std::sqrt(diff / (norm > 0 ? norm : 1));
}

// Checks the server's vectors against a reference encoder that runs in the test process on the
// same pack. Each token list is compared three ways: sent alone against the reference, sent in a
// list against the reference, and alone against the list.
TEST(EmbeddingsClientTest, BidirectionalEncoderThroughTheOpenAiClient) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  TempDir dir;
  zo::tools::TestPackOptions opts;
  opts.family = zo::tools::TestPackFamily::EmbeddingGemma;
  opts.bits = 16;
  opts.layers = 2;
  ASSERT_TRUE(zo::tools::write_test_pack(dir.path() / "pack", opts).ok());
  auto encoder = zo::tools::load_reference_encoder(dir.path() / "pack");
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  const std::string model_id = "gemma-embed";
  // No cap of one here, unlike the test above: the script sends its three single requests at the
  // same time with max_retries=0, so a refused one would end the script.
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  // Lengths of 5, 17 and 2 make sure that inputs of unequal length are computed together in the
  // list; their sum is the 24 tokens expected in the usage below.
  const std::vector<std::vector<uint32_t>> inputs = {
      {5, 6, 7, 8, 9}, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56}, {300, 301}};
  // The ids travel as one JSON argument that the script parses from sys.argv[3], so the client and
  // the reference encoder work from the same table.
  base::json::Value arg = base::json::Value::array();
  for (const auto& in : inputs) {
    base::json::Value row = base::json::Value::array();
    for (uint32_t t : in) row.items().push_back(base::json::Value(t));
    arg.items().push_back(std::move(row));
  }
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_python_client(dir.path(), kEncoderScript, {base_url, model_id, base::json::write(arg)});
  ASSERT_TRUE(result.ok()) << result.error();
  const base::json::Value& r = *result;
  // These sizes guard the indexing in the loop below. pool.map returns results in input order,
  // whichever request finishes first, so item i belongs to inputs[i].
  ASSERT_EQ(r.find("alone")->items().size(), inputs.size());
  ASSERT_EQ(r.find("list")->items().size(), inputs.size());
  // bfloat16 activations through two layers: a few percent of the vector's norm.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<double> want = zo::tools::reference_encoder_embedding(*encoder, inputs[i], true);
    const std::vector<double> alone = json_vector(r.find("alone")->items()[i]);
    const std::vector<double> listed = json_vector(r.find("list")->items()[i]);
    EXPECT_LT(max_relative_gap(alone, want), 0.05) << "input " << i << " alone";
    EXPECT_LT(max_relative_gap(listed, want), 0.05) << "input " << i << " in the list";
    // A tighter limit than against the reference: both vectors come from the same server and
    // model, so only the way the inputs were grouped differs.
    EXPECT_LT(max_relative_gap(alone, listed), 1e-2) << "input " << i << " alone against the list";
  }
  // The script's "raw" call sends inputs[0] with normalize off, hence the false here. The gap is
  // relative to the reference's length, so the 0.05 limit still fits vectors that are not of
  // length 1.
  const std::vector<double> raw_want = zo::tools::reference_encoder_embedding(*encoder, inputs[0], false);
  EXPECT_LT(max_relative_gap(json_vector(*r.find("raw")), raw_want), 0.05);
  EXPECT_EQ(*r.find("text_dims")->as_u64(), opts.hidden);
  EXPECT_EQ(base::json::write(*r.find("usage")), R"({"prompt_tokens":24,"total_tokens":24})");
  // Spelled out instead of built with refusal(), because this script's refused() leaves out the
  // "type" field.
  EXPECT_EQ(base::json::write(*r.find("chat")),
            R"({"error":"BadRequestError","status":400,"code":"invalid_request","message":"embedding models produce )"
            R"(embeddings, not text generation"})");
  // Only the message is looked for, since a streamed call can be refused in two shapes: as an HTTP
  // status error, which has a status, or as an error event on the stream, which has none.
  EXPECT_NE(base::json::write(*r.find("completion")).find("embedding models produce embeddings, not text generation"),
            std::string::npos)
      << base::json::write(*r.find("completion"));
}

}  // namespace
}  // namespace zo::server::e2e
