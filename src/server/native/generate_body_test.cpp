/*
 * Checks how a JSON body becomes an engine request and when video input is turned away. Body text
 * runs through the JSON extractor and then build_generate_request, and the tests compare the
 * resulting fields or the refusal text. The video test skips JSON: it builds a live state from a
 * manifest in a temporary directory and hands inputs straight to reject_video_inputs, changing a
 * process-wide environment variable while it runs.
 */
#include "server/native/generate_body.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "core/engine/multimodal_inputs_json.h"
#include "http/json_extract.h"

namespace zo::server::native {
namespace {

http::Extracted<GenerateHttpRequest> read_body(std::string body) {
  http::Request req("POST", "/v1/generate", std::move(body));
  req.headers.add("content-type", "application/json");
  return http::json_body<GenerateHttpRequest>(req);
}

// For bodies expected to parse; a refusal shows the reply's text in the failure message.
sdk::GenerateRequest built(std::string body) {
  auto r = read_body(std::move(body));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().body);
  return build_generate_request("live-model", std::move(r).value());
}

TEST(GenerateBodyTest, ObjectAndPositionalFormsBuildTheSameRequest) {
  // Keys are out of field order, and "stop" and the outer "temperature" are unknown at this level.
  // Both must be ignored, so stop_sequences stays empty and the sampling temperature stays 0.5,
  // not 2.
  const std::string object =
      R"({"metadata":"m","model":"ignored","input_tokens":[1,2,3],"input_text":"hi","max_output_tokens":7,)"
      R"("sampling":{"temperature":0.5,"top_k":4,"seed":9},"multimodal_inputs":{},"stop":["x"],"temperature":2})";
  // Position decides here: "m" comes seventh because metadata is the last field, though the object
  // form names it first.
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
    // The body gives neither value, so a partly filled sampling object must keep the defaults for
    // the rest.
    EXPECT_FLOAT_EQ(r.sampling.top_p, 1.0f);
    EXPECT_EQ(r.sampling.ngram_window, 128u);
    EXPECT_TRUE(r.stop_sequences.empty());
    EXPECT_EQ(r.metadata, "m");
    EXPECT_TRUE(r.multimodal_inputs.is_empty());
  }
}

TEST(GenerateBodyTest, AbsentAndNullValuesTakeTheDefaults) {
  const core::GenerateSampling defaults;
  // The last body stops after four of the seven positions. Its second value is [] because
  // input_tokens may be left out but not null, unlike the optional fields around it.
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
  // value_or replaces only a missing value, so an explicit 0 does not become 256.
  EXPECT_EQ(built(R"({"max_output_tokens":0})").max_output_tokens, 0u);  // passed on for the session to refuse
}

TEST(GenerateBodyTest, UnfittingValuesAreRefusedWithTheFailingPath) {
  struct Case {
    const char* body;
    int status;
    const char* prefix;
  };
  const char* kData = "Failed to deserialize the JSON body into the target type: ";
  // 4294967296 is 2^32, one more than a 32-bit token can hold. A null seed is refused even though
  // a null "sampling" is accepted. The array with "surplus" has eight values for seven fields, and
  // a bare 7 is neither object nor array; an empty prefix checks just the status and the common
  // text.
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
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(r.error().body.rfind(std::string(kData) + c.prefix, 0), 0u) << r.error().body;
  }
  // Text cut off in mid-array is not JSON at all, hence 400 with its own message rather than the
  // 422 for well-formed but unfitting values.
  auto syntax = read_body(R"({"input_tokens":[1,)");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().status, 400);
  EXPECT_EQ(syntax.error().body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
}

// Gemma 4 unified videos reach a model whose weights take processed video; other models, and
// delegated ones, refuse them before anything runs.
TEST(GenerateBodyTest, VideoInputsFollowTheModelsVideoSupport) {
  const char* old = std::getenv("ZO_MLX_GEMMA4_VIDEO");
  // Copied into a string because the pointer from getenv may not survive the unsetenv below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("ZO_MLX_GEMMA4_VIDEO");
  std::string unified;
  for (const char* role : {"gemma4_unified_vision_patch_dense", "gemma4_unified_vision_patch_dense_bias",
                           "gemma4_unified_vision_patch_norm1", "gemma4_unified_vision_patch_norm1_bias",
                           "gemma4_unified_vision_patch_norm2", "gemma4_unified_vision_patch_norm2_bias",
                           "gemma4_unified_vision_position_embedding", "gemma4_unified_vision_position_norm",
                           "gemma4_unified_vision_position_norm_bias", "gemma4_unified_vision_projection"}) {
    unified += std::string(unified.empty() ? "" : ",") + R"({"name":")" + role + R"(","role":")" + role + "\"}";
  }
  // Neighbouring rows isolate one cause each: "delegated" reuses the unified manifest and changes
  // just the backend, while "no videos" repeats the "text only" model and passes because
  // reject_video_inputs returns before asking what the model supports.
  const struct {
    const char* name;
    std::string manifest;
    sdk::SelectedBackend backend;
    bool videos;
    bool accepted;
  } cases[] = {
      {"unified tower", R"({"model_family":"gemma4_unified","tensors":[)" + unified + "]}", sdk::SelectedBackend::Mlx,
       true, true},
      {"qwen vision", R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"}]})",
       sdk::SelectedBackend::Mlx, true, true},
      {"delegated", R"({"model_family":"gemma4_unified","tensors":[)" + unified + "]}", sdk::SelectedBackend::LlamaCpp,
       true, false},
      {"text only", R"({"model_family":"qwen3","tensors":[{"name":"model.layers.0"}]})", sdk::SelectedBackend::Mlx,
       true, false},
      {"no videos", R"({"model_family":"qwen3","tensors":[{"name":"model.layers.0"}]})", sdk::SelectedBackend::Mlx,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("zo-native-video");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before make_live_state is given the directory.
    std::ofstream(dir.path() / "model-manifest.json") << c.manifest;
    sdk::EngineSessionConfig config;
    config.mlx_model_artifacts_dir = dir.path();
    sdk::RuntimeReport report;
    report.selected_backend = c.backend;
    state::LiveState live =
        state::make_live_state("m", nullptr, nullptr, report, std::make_shared<const sdk::EngineSessionConfig>(config));
    core::RequestMultimodalInputs inputs;
    inputs.gemma4_unified.emplace();
    // Present in each case, so "no videos" also shows that a payload with images alone is let
    // through.
    inputs.gemma4_unified->images.emplace_back();
    if (c.videos) inputs.gemma4_unified->videos.emplace_back();
    auto r = reject_video_inputs(inputs, live);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(
          r.error().to_http().body,
          R"j({"error":{"type":"invalid_request_error","code":"unsupported_modality","param":null,"message":"video )j"
          R"j(input is not supported for this model; requires gemma4_unified vision roles, no convert-time media )j"
          R"j(drops, and ZO_MLX_GEMMA4_VIDEO enabled (data URI only)"}})j");
    }
  }
  // If the variable was unset at the start, leaving it unset already restores the environment.
  if (saved) ::setenv("ZO_MLX_GEMMA4_VIDEO", saved->c_str(), 1);
}

}  // namespace
}  // namespace zo::server::native
