#include "server/native/generate_body.h"

#include <gtest/gtest.h>

#include "http/json_extract.h"

namespace zo::server::native {
namespace {

http::Extracted<GenerateHttpRequest> read_body(std::string body) {
  http::Request req("POST", "/v1/generate", std::move(body));
  req.headers.add("content-type", "application/json");
  return http::json_body<GenerateHttpRequest>(req);
}

sdk::GenerateRequest built(std::string body) {
  auto r = read_body(std::move(body));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().body);
  return build_generate_request("live-model", std::move(r).value());
}

TEST(GenerateBodyTest, ObjectAndPositionalFormsBuildTheSameRequest) {
  const std::string object =
      R"({"metadata":"m","model":"ignored","input_tokens":[1,2,3],"input_text":"hi","max_output_tokens":7,)"
      R"("sampling":{"temperature":0.5,"top_k":4,"seed":9},"multimodal_inputs":{},"stop":["x"],"temperature":2})";
  const std::string positional = R"(["ignored",[1,2,3],"hi",7,{"temperature":0.5,"top_k":4,"seed":9},{},"m"])";
  for (const std::string& body : {object, positional}) {
    SCOPED_TRACE(body);
    sdk::GenerateRequest r = built(body);
    EXPECT_EQ(r.model_id, "live-model");  // the routed model, never the body's text
    EXPECT_EQ(r.input_tokens, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.input_text, "hi");
    EXPECT_EQ(r.max_output_tokens, 7u);
    EXPECT_FLOAT_EQ(r.sampling.temperature, 0.5f);
    EXPECT_EQ(r.sampling.top_k, 4u);
    EXPECT_EQ(r.sampling.seed, 9u);
    EXPECT_FLOAT_EQ(r.sampling.top_p, 1.0f);
    EXPECT_EQ(r.sampling.ngram_window, 128u);
    EXPECT_TRUE(r.stop_sequences.empty());
    EXPECT_EQ(r.metadata, "m");
    EXPECT_TRUE(r.multimodal_inputs.is_empty());
  }
}

TEST(GenerateBodyTest, AbsentAndNullValuesTakeTheDefaults) {
  const core::GenerateSampling defaults;
  for (const char* body : {"{}", "[]", R"({"model":null,"max_output_tokens":null,"sampling":null})",
                           R"({"sampling":{}})", R"([null,[],null,null])"}) {
    SCOPED_TRACE(body);
    sdk::GenerateRequest r = built(body);
    EXPECT_TRUE(r.input_tokens.empty());
    EXPECT_FALSE(r.input_text.has_value());
    EXPECT_EQ(r.max_output_tokens, kDefaultMaxOutputTokens);
    EXPECT_EQ(r.sampling, defaults);
    EXPECT_FALSE(r.metadata.has_value());
  }
  EXPECT_EQ(built(R"({"max_output_tokens":0})").max_output_tokens, 0u);  // passed on for the session to refuse
}

TEST(GenerateBodyTest, UnfittingValuesAreRefusedWithTheFailingPath) {
  struct Case {
    const char* body;
    int status;
    const char* prefix;
  };
  const char* kData = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"input_tokens":null})", 422, "input_tokens: invalid type: null"},
      {R"({"input_tokens":[-1]})", 422, "input_tokens[0]: "},
      {R"({"input_tokens":[4294967296]})", 422, "input_tokens[0]: "},
      {R"({"model":"a","model":"b"})", 422, "duplicate field `model`"},
      {R"({"sampling":{"top_k":1,"top_k":2}})", 422, "sampling: duplicate field `top_k`"},
      {R"({"sampling":{"seed":null}})", 422, "sampling.seed: invalid type: null"},
      {R"({"max_output_tokens":-3})", 422, "max_output_tokens: "},
      {R"({"multimodal_inputs":null})", 422, "multimodal_inputs: invalid type: null"},
      {R"({"multimodal_inputs":{"gemma4_unified":{"videos":[]}}})", 422,
       "multimodal_inputs.gemma4_unified: missing field `images`"},
      {R"([null,[],null,null,null,{},null,"surplus"])", 422, ""},
      {"7", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_body(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().body.rfind(std::string(kData) + c.prefix, 0), 0u) << r.error().body;
  }
  auto syntax = read_body(R"({"input_tokens":[1,)");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().status, 400);
  EXPECT_EQ(syntax.error().body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
}

}  // namespace
}  // namespace zo::server::native
