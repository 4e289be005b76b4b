/*
 * Checks the metadata routes and the capability probes against hand-written expectations, often as
 * exact JSON text. Most cases write a small model-manifest.json into a temporary directory, point
 * a session configuration at it, and ask either the probes on that configuration or the routes
 * over an app state built from it. A live state without a service is enough for the model list,
 * but health and discovery refuse it, so tests that want a successful answer from those use a
 * deterministic service. Where the video switch in the environment matters, a test pins it first.
 */
#include "server/meta/metadata_routes.h"

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/meta/capabilities.h"
#include "server/state/test_support.h"

namespace zo::server::meta {
namespace {

namespace fs = std::filesystem;
using namespace state::testing;  // NOLINT

// Records a failure for a body that does not parse and carries on with a null value. EXPECT is
// needed here because the ASSERT macros cannot be used in a function that returns a value.
base::json::Value body_of(const http::Response& r) {
  auto v = base::json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : base::json::Value();
}

TEST(MetadataRoutes, HealthRuntimeDiscoveryAndModels) {
  DeterministicModelOptions o;
  // These three sizes come back in the answers below: 16 and 2048 in the runtime record, 16 * 1024
  // = 16384 as the card's context length.
  o.block_size_tokens = 16;
  o.total_blocks = 1024;
  o.max_batch_tokens = 2048;
  state::AppState app = deterministic_app_state("Qwen3-Coder-30B", o).with_discovery({"inst-1", "7.7.0", std::nullopt});

  http::Response h = health(app);
  EXPECT_EQ(h.status, 200);
  // The start and the end of the body are compared apart, leaving the content of the runtime
  // report between them open. The expected text also shows the sorted keys, from "model_id" to
  // "status".
  EXPECT_TRUE(h.body.starts_with(R"({"model_id":"Qwen3-Coder-30B","models":["Qwen3-Coder-30B"],"runtime":{)"))
      << h.body;
  EXPECT_TRUE(h.body.ends_with(R"(,"service":"zo-engine-server","status":"ok"})")) << h.body;

  http::Response r = runtime_info(app);
  EXPECT_TRUE(r.body.starts_with(
      R"({"service":"zo-engine-server","model_id":"Qwen3-Coder-30B","deterministic":true,"max_batch_tokens":2048,"block_size_tokens":16,"runtime":{)"))
      << r.body;
  // Six members, the runtime report last.
  auto rdoc = body_of(r);
  EXPECT_EQ(rdoc.members().size(), 6u) << r.body;
  // The report's end plus one closing brace must be the whole body, which proves that nothing
  // follows it.
  EXPECT_EQ(rdoc.find("runtime")->end_offset() + 1, r.body.size()) << r.body;

  auto d = body_of(discovery_info(app));
  EXPECT_EQ(base::json::write(*d.find("operations")), R"(["chat_completions","completions","embeddings"])");
  EXPECT_EQ(d.find("auth_required")->as_bool(), false);
  EXPECT_TRUE(d.find("cluster")->is_null());
  EXPECT_EQ(d.find("schema")->as_string(), "zo.engine.discovery.v1");

  auto m = body_of(models(app));
  const auto& card = m.find("data")->items().at(0);
  EXPECT_EQ(card.find("context_length")->number_text(), "16384");
  // The smaller of the 16384 tokens of context and the budget of 2048.
  EXPECT_EQ(card.find("max_output_tokens")->number_text(), "2048");
  const auto* zo = card.find("zo_engine");
  // The three coding flags follow from "Qwen3-Coder" in the model id: a coder is advertised for
  // coding only, and so is no default for chat.
  EXPECT_EQ(zo->find("primary_use")->as_string(), "coding");
  EXPECT_EQ(zo->find("coding_only")->as_bool(), true);
  EXPECT_EQ(zo->find("chat_default")->as_bool(), false);
  EXPECT_EQ(zo->find("openai_tool_calling_supported")->as_bool(), true);  // Qwen ChatML template
  // The card's own fields come first, in their order; no `created`.
  EXPECT_EQ(card.find("created"), nullptr);
  EXPECT_TRUE(
      base::json::write(card).starts_with(R"({"id":"Qwen3-Coder-30B","object":"model","owned_by":"zo-engine",)"));
}

TEST(MetadataRoutes, UnavailableWorkerRefusesHealthButNotModels) {
  // The state has a model but no running worker, and its id must turn up in the refusal's message.
  state::AppState app = state::AppState::build(unserved_live_state("down-model"), {});
  http::Response h = health(app);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(
      h.body,
      R"({"error":{"type":"server_error","code":"generation_worker_unavailable","param":null,"message":"native generation workers are unavailable for loaded models: down-model"}})");
  EXPECT_EQ(discovery_info(app).status, 503);
  // These two routes do not ask for the workers' state, so they answer as usual.
  EXPECT_EQ(models(app).status, 200);
  EXPECT_EQ(runtime_info(app).status, 200);
}

TEST(Capabilities, FamilyCacheAndMediaFlags) {
  base::TempDir tmp("zo-meta");
  const fs::path dir = tmp.path();
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = dir;
  // This absent answer is cached too. The manifest written next changes the file's stamp, which is
  // why the following call finds the family.
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::nullopt);  // missing manifest
  // The stream is a temporary, so the file is complete and closed at the end of the statement. The
  // bare 7 among the tensors is no object and must be passed over without losing the entry before
  // it.
  std::ofstream(dir / "model-manifest.json")
      << R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"},7]})";
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::optional<std::string>("qwen3_vl"));
  EXPECT_EQ(model_family_from_artifacts(true, &config), std::nullopt);
  ProcessedMultimodalSupport mm = native_processed_multimodal_support_live(false, &config);
  EXPECT_TRUE(mm.image);
  EXPECT_TRUE(mm.video);
  EXPECT_FALSE(mm.audio);
  // Two dropped media tensors switch video off and leave images on. The media probe has no cache,
  // so it sees the rewritten manifest at once.
  std::ofstream(dir / "model-manifest.json")
      << R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.x"}],"dropped_tensors":{"media_role_hits":2}})";
  mm = native_processed_multimodal_support_live(false, &config);
  EXPECT_TRUE(mm.image);
  EXPECT_FALSE(mm.video);
  EXPECT_FALSE(native_processed_multimodal_support_live(true, &config).image);
}

// The registry's vision-tower kind of a family decides which tensor names count as its tower:
// the tower's prefixes, and the projector's where the family keeps one apart.
TEST(Capabilities, VisionTowerOfTheFamily) {
  base::TempDir tmp("zo-meta-tower");
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = tmp.path();
  struct Case {
    const char* family;
    // The tensor entries as JSON text joined by commas, without the brackets, which the loop adds.
    const char* names;
    bool image;
  };
  // A family that keeps its projector apart needs both prefixes: "gemma4" with only
  // "vision_tower.a" has no image input, nor has "minicpmv4_6" with only "model.vpm.a". One tower
  // tensor is enough for "qwen3_5" and "qwen3_vl_moe", while "llama3" gets nothing from names that
  // would do for "gemma4".
  const Case cases[] = {
      {"gemma4", R"({"name":"model.vision_tower.a"},{"name":"embed_vision.b"})", true},
      {"gemma4_vl", R"({"name":"vision_tower.a"},{"name":"model.embed_vision.b"})", true},
      {"gemma4", R"({"name":"vision_tower.a"})", false},
      {"qwen3_5", R"({"name":"model.visual.a"})", true},
      {"qwen3_vl_moe", R"({"name":"vision_tower.a"})", true},
      {"qwen4_exp", R"({"name":"visual.a"})", false},
      {"minicpmv4_6", R"({"name":"model.vpm.a"},{"name":"model.merger.b"})", true},
      {"minicpmv4_6", R"({"name":"model.vpm.a"})", false},
      {"llama3", R"({"name":"vision_tower.a"},{"name":"embed_vision.b"})", false},
  };
  // Each pass overwrites the same manifest. That works because the media probe reads the file on
  // every call, so no case sees the one before it.
  for (const Case& c : cases) {
    std::ofstream(tmp.path() / "model-manifest.json")
        << R"({"model_family":")" << c.family << R"(","tensors":[)" << c.names << "]}";
    EXPECT_EQ(native_processed_multimodal_support_live(false, &config).image, c.image) << c.family << " " << c.names;
  }
}

// A model directory holding `manifest` as its model-manifest.json, and a live model over it
// (no service) served by `backend`.
struct ManifestModel {
  // Accessible to the tests, which pass its path on when they need a live model with a running
  // service over the same manifest.
  base::TempDir dir{"zo-meta-model"};
  sdk::EngineSessionConfig config;

  explicit ManifestModel(const std::string& manifest) {
    config.mlx_model_artifacts_dir = dir.path();
    write(manifest);
  }
  // Replaces the whole manifest. The temporary stream closes before the function returns, so a
  // probe called next reads the complete text.
  void write(const std::string& manifest) const { std::ofstream(dir.path() / "model-manifest.json") << manifest; }
  // The state gets its own copy of the configuration, so later changes to `config` do not reach
  // it, though both name the same directory. Only the backend is set in the report, since that is
  // what makes a model delegated.
  state::LiveState live(std::string id, sdk::SelectedBackend backend = sdk::SelectedBackend::Mlx) const {
    sdk::RuntimeReport report;
    report.selected_backend = backend;
    return state::make_live_state(std::move(id), nullptr, nullptr, report,
                                  std::make_shared<const sdk::EngineSessionConfig>(config));
  }
  ProcessedMultimodalSupport media() const { return native_processed_multimodal_support_live(false, &config); }
};

// Sets an environment variable for the life of the object (unset when `value` is none).
class ScopedEnv {
 public:
  // The pointer to the name is kept, not a copy of its text, so the name must outlive the object;
  // a string literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be copied before the change, because setenv and unsetenv may invalidate
    // the text getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the state found on construction, so nested objects undo their changes from the
  // inside out.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set at all, which is not the same as set to an empty text: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

std::string tensors_json(const std::vector<std::string>& entries) {
  std::string out = "[";
  // The text is longer than "[" once an entry has been added, so the comma goes only between
  // entries. No entries give "[]".
  for (const std::string& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// The position in this array is the number that `skip` and `layered` refer to: 4 is the second
// patch norm and 9 the projection.
const char* const kUnifiedVisionRoles[] = {
    "gemma4_unified_vision_patch_dense",        "gemma4_unified_vision_patch_dense_bias",
    "gemma4_unified_vision_patch_norm1",        "gemma4_unified_vision_patch_norm1_bias",
    "gemma4_unified_vision_patch_norm2",        "gemma4_unified_vision_patch_norm2_bias",
    "gemma4_unified_vision_position_embedding", "gemma4_unified_vision_position_norm",
    "gemma4_unified_vision_position_norm_bias", "gemma4_unified_vision_projection"};

// The ten unified roles; role `layered` (if any) only on a tensor with a layer index, and
// `skip` (if any) left out.
std::vector<std::string> unified_roles(int skip = -1, int layered = -1, const char* layer_text = "null") {
  // Entry 0 reads {"name":"t0","role":"gemma4_unified_vision_patch_dense","layer_index":null}.
  // `layer_text` goes in without quotes, so it must be valid JSON by itself.
  std::vector<std::string> out;
  // The bound must stay equal to the number of roles in the array above.
  for (int i = 0; i < 10; ++i) {
    if (i == skip) continue;
    out.push_back(std::string(R"({"name":"t)") + std::to_string(i) + R"(","role":")" + kUnifiedVisionRoles[i] +
                  R"(","layer_index":)" + (i == layered ? "3" : layer_text) + "}");
  }
  return out;
}

TEST(Capabilities, GemmaUnifiedVisionVideoSwitchAndMediaDrops) {
  // Unset first, so the expectations do not depend on the environment the tests are started in.
  ScopedEnv video("ZO_MLX_GEMMA4_VIDEO", std::nullopt);
  // `extra` is placed right behind the tensor array, so a non-empty one has to begin with its own
  // comma.
  auto manifest = [](const std::vector<std::string>& tensors, const std::string& extra = "") {
    return R"({"model_family":"gemma4_unified","tensors":)" + tensors_json(tensors) + extra + "}";
  };
  ManifestModel m(manifest(unified_roles()));
  ProcessedMultimodalSupport mm = m.media();
  EXPECT_TRUE(mm.image && mm.video && mm.gemma4_unified);
  EXPECT_FALSE(mm.audio);

  // Nine roles, or one role only on a layer tensor: not the unified tower.
  m.write(manifest(unified_roles(/*skip=*/4)));
  EXPECT_FALSE(m.media().gemma4_unified);
  // All ten roles are present here, but the projection sits on layer 3 and does not count, which
  // leaves nine.
  m.write(manifest(unified_roles(-1, /*layered=*/9)));
  EXPECT_FALSE(m.media().gemma4_unified);
  EXPECT_FALSE(m.media().image);
  // A missing layer_index counts like null.
  std::vector<std::string> no_layer_key;
  // These entries have no "name" either, so the roles alone make the unified tower.
  for (const char* role : kUnifiedVisionRoles) no_layer_key.push_back(std::string(R"({"role":")") + role + "\"}");
  m.write(manifest(no_layer_key));
  EXPECT_TRUE(m.media().gemma4_unified);

  // Back to the complete tower, so that only the switch varies in the cases below.
  m.write(manifest(unified_roles()));
  // The value is trimmed, Unicode spaces included, and compared without regard to case as a whole
  // word: " OFF " turns video off, "offline" does not. An empty value leaves video on, like an
  // unset one.
  const struct {
    std::optional<std::string> value;
    bool video;
  } switches[] = {
      {std::string(" OFF "), false},
      {std::string("0"), false},
      {std::string("No"), false},
      {std::string("false"), false},
      {std::string("\u00a0off\u2003"), false},
      {std::string(""), true},
      {std::string("1"), true},
      {std::string("offline"), true},
      {std::nullopt, true},
  };
  for (const auto& c : switches) {
    // Lives for one pass only; its destructor restores the unset variable before the next value is
    // tried.
    ScopedEnv v("ZO_MLX_GEMMA4_VIDEO", c.value);
    mm = m.media();
    EXPECT_EQ(mm.video, c.video) << c.value.value_or("(unset)");
    // The switch governs video alone, so images stay on in every case.
    EXPECT_TRUE(mm.image);
  }
  // Media drops: a positive integer count only.
  const struct {
    // Raw JSON put into the manifest as it stands, which lets the cases vary the type as well as
    // the number: 2.5 is no integer and "2" in quotes is a string, so neither turns video off.
    const char* hits;
    bool video;
  } drops[] = {{"2", false}, {"0", true}, {"-1", true}, {"2.5", true}, {"\"2\"", true}};
  for (const auto& d : drops) {
    m.write(manifest(unified_roles(), std::string(R"(,"dropped_tensors":{"media_role_hits":)") + d.hits + "}"));
    EXPECT_EQ(m.media().video, d.video) << d.hits;
  }
  // Unified audio comes with its own projection role, on a global tensor.
  m.write(manifest({R"({"name":"a","role":"gemma4_unified_audio_projection"})"}));
  // The entry has no "layer_index" key, which makes it a global tensor, and it needs none of the
  // vision roles beside it.
  EXPECT_TRUE(m.media().audio);
}

TEST(Capabilities, MediaFactsFromTensorNamesAndRoles) {
  // Off for the whole test, so a case that still has video cannot owe it to the switch.
  ScopedEnv video("ZO_MLX_GEMMA4_VIDEO", std::string("off"));
  // Layer index 0 is a real layer, not a missing one, so the patch embedding role there makes no
  // vision model. For the family "x" the names come in pairs: "vision_model.radio_model.a" needs
  // "mlp1.b" for images, and "sound_encoder.a" needs "sound_projection.b" for audio. Either
  // encoder alone gives nothing.
  const struct {
    const char* family;
    std::vector<std::string> tensors;
    bool image, audio, video;
  } cases[] = {
      // Qwen vision gives video whatever the switch says.
      {"qwen3_vl", {R"({"name":"visual.blocks.0"})"}, true, false, true},
      // A Qwen vision role makes any family a Qwen vision model.
      {"llama3", {R"({"role":"qwen3_vl_vision_merger","layer_index":null})"}, true, false, true},
      {"llama3", {R"({"role":"qwen3_vl_vision_patch_embed","layer_index":0})"}, false, false, false},
      // Gemma 4 vision needs the switch for video.
      {"gemma4", {R"({"name":"vision_tower.a"})", R"({"name":"embed_vision.b"})"}, true, false, false},
      {"x", {R"({"name":"vision_model.radio_model.a"})", R"({"name":"mlp1.b"})"}, true, false, false},
      {"x", {R"({"name":"vision_model.radio_model.a"})"}, false, false, false},
      {"x", {R"({"name":"sound_encoder.a"})", R"({"name":"sound_projection.b"})"}, false, true, false},
      {"x", {R"({"name":"sound_encoder.a"})"}, false, false, false},
      {"x", {}, false, false, false},
  };
  for (const auto& c : cases) {
    ManifestModel m(std::string(R"({"model_family":")") + c.family + R"(","tensors":)" + tensors_json(c.tensors) + "}");
    ProcessedMultimodalSupport mm = m.media();
    EXPECT_EQ(mm.image, c.image) << c.family << " " << tensors_json(c.tensors);
    EXPECT_EQ(mm.audio, c.audio) << c.family << " " << tensors_json(c.tensors);
    EXPECT_EQ(mm.video, c.video) << c.family << " " << tensors_json(c.tensors);
    // None of the cases has the unified roles, so this flag must stay off even where images or
    // audio are on.
    EXPECT_FALSE(mm.gemma4_unified);
  }
  // A family that is not a string: no family, the manifest is still read for its tensors.
  ManifestModel numeric(R"({"model_family":7,"tensors":[{"name":"sound_encoder.a"},{"name":"sound_projection.b"}]})");
  // The same manifest gives no family but does give audio on the next line, so the two probes
  // judge its parts independently.
  EXPECT_EQ(model_family_from_artifacts(false, &numeric.config), std::nullopt);
  EXPECT_TRUE(numeric.media().audio);
  // "tensors" that is not an array, and a top level that is not an object: nothing.
  ManifestModel broken(R"({"model_family":"qwen3_vl","tensors":{"name":"visual.a"}})");
  // The family is a Qwen vision one and the name would match, so the object in place of the array
  // is what costs the image flag.
  EXPECT_FALSE(broken.media().image);
  broken.write(R"([{"name":"visual.a"}])");
  EXPECT_FALSE(broken.media().image);
  broken.write("{not json");
  // Text that is not JSON yields no document at all, and the probe answers with every flag off
  // instead of failing.
  EXPECT_FALSE(broken.media().image);
}

// Every model that is not a speech model is a chat model, whatever its template; tool calling
// follows the template the pack's family is served with, not the model id: under a custom id a
// Qwen 3 pack chats with tools, a Mixtral or Gemma 3 pack without.
TEST(MetadataRoutes, ChatFollowsTheFamilyAndToolsThePacksTemplate) {
  struct Case {
    const char* family;
    bool tools;
  };
  // The three families share one custom id and an empty tensor list, so a difference in the tool
  // flag can come only from the family in the manifest.
  const Case cases[] = {{"qwen3", true}, {"mixtral", false}, {"gemma3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    ManifestModel m(std::string(R"({"model_family":")") + c.family + R"(","tensors":[]})");
    state::AppState app = state::AppState::build(m.live("my-model"), {});
    auto list = body_of(models(app));
    const auto& card = list.find("data")->items().at(0);
    const auto* zo = card.find("zo_engine");
    EXPECT_EQ(zo->find("openai_chat_completions_supported")->as_bool(), true);
    // True in every case because "my-model" does not name a coder; a model without tools is still
    // a default for chat.
    EXPECT_EQ(zo->find("chat_default")->as_bool(), true);
    EXPECT_EQ(zo->find("openai_completions_supported")->as_bool(), true);
    EXPECT_EQ(zo->find("openai_tool_calling_supported")->as_bool(), c.tools);
    // The flag appears twice in a card, among the capabilities and in the engine's own section,
    // and the two must agree.
    EXPECT_EQ(card.find("capabilities")->find("toolcall")->as_bool(), c.tools);
  }
}

TEST(Capabilities, FamilyCacheFollowsLengthAndModificationTime) {
  base::TempDir tmp("zo-meta-cache");
  sdk::EngineSessionConfig config;
  config.mlx_model_artifacts_dir = tmp.path();
  const fs::path file = tmp.path() / "model-manifest.json";
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::nullopt);
  // The first call stored an absent family under the stamp of a missing file. The second meets the
  // same stamp and must give the same answer.
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::nullopt);  // still missing
  std::ofstream(file) << R"({"model_family":"aaaa"})";
  // Kept so that the next write can be given this time again, since writing alone would move it
  // on.
  const auto stamp = fs::last_write_time(file);
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::optional<std::string>("aaaa"));
  // Same length, same modification time: the cached family.
  std::ofstream(file) << R"({"model_family":"bbbb"})";
  // Both texts are 23 bytes long, so with the old time put back the stamp is equal and the new
  // content goes unnoticed. The old answer "aaaa" is what proves that the cache was used.
  fs::last_write_time(file, stamp);
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::optional<std::string>("aaaa"));
  // Another modification time: read again.
  fs::last_write_time(file, stamp + std::chrono::seconds(5));
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::optional<std::string>("bbbb"));
  // Another length (same time): read again; a broken manifest is an absent family.
  std::ofstream(file) << R"({"model_family":"bbbb"} x)";
  // The same time as in the step before, so only the length, 25 bytes instead of 23, makes the
  // cache read again.
  fs::last_write_time(file, stamp + std::chrono::seconds(5));
  EXPECT_EQ(model_family_from_artifacts(false, &config), std::nullopt);
  // Without a configuration there is no manifest path, and the cache is not consulted.
  EXPECT_EQ(model_family_from_artifacts(false, nullptr), std::nullopt);
}

TEST(Capabilities, ReasoningAndToolCallingProbes) {
  ManifestModel whisper(R"({"model_family":"whisper","tensors":[]})");
  ManifestModel gemma(R"({"model_family":"gemma4","tensors":[]})");
  ManifestModel llama(R"({"model_family":"llama3","tensors":[]})");
  ManifestModel glm(R"({"model_family":"glm4_moe_lite","tensors":[]})");

  // The same id does give reasoning over the Llama manifest below, so it is the speech family that
  // denies it here.
  EXPECT_FALSE(model_supports_reasoning(whisper.live("Qwen3.5-9B")));  // a speech model is no chat model
  EXPECT_TRUE(model_supports_reasoning(gemma.live("my-gemma")));
  EXPECT_TRUE(openai_reasoning_supported_live(gemma.live("my-gemma"), true));
  // A caller that says the model cannot chat gets false, although the same model answers true on
  // the line before.
  EXPECT_FALSE(openai_reasoning_supported_live(gemma.live("my-gemma"), false));
  // The model id decides before the template: a Qwen thinking id whatever the family, never a
  // diffusion Gemma.
  EXPECT_TRUE(openai_reasoning_supported_live(llama.live("Qwen3.5-9B"), true));
  // The Gemma manifest supports reasoning under another id, which shows that this id overrides the
  // template.
  EXPECT_FALSE(openai_reasoning_supported_live(gemma.live("diffusion-gemma-2b"), true));

  EXPECT_TRUE(openai_tool_calling_supported_live(gemma.live("my-gemma"), true));
  EXPECT_TRUE(openai_tool_calling_supported_live(glm.live("my-glm"), true));
  // Plain Llama is the counterpart to Gemma and GLM above: a chat model whose template has no tool
  // calling.
  EXPECT_FALSE(openai_tool_calling_supported_live(llama.live("my-llama"), true));
  EXPECT_FALSE(openai_tool_calling_supported_live(gemma.live("my-gemma"), false));

  // A delegated model: nothing from its manifest.
  for (sdk::SelectedBackend backend : {sdk::SelectedBackend::MlxLmDelegated, sdk::SelectedBackend::LlamaCpp}) {
    // Served natively, both this id and this manifest would give reasoning, so the false answers
    // below are due to the backend alone.
    state::LiveState d = gemma.live("Qwen3.5-9B", backend);
    EXPECT_TRUE(is_delegated(d));
    EXPECT_EQ(model_family_of(d), std::nullopt);
    EXPECT_FALSE(model_supports_reasoning(d));
    EXPECT_FALSE(openai_reasoning_supported_live(d, true));
    EXPECT_FALSE(openai_tool_calling_supported_live(d, true));
    // This probe takes no live state, so the delegated flag has to be passed by hand.
    EXPECT_FALSE(native_processed_multimodal_support_live(true, &gemma.config).image);
  }
}

// A served live model (deterministic worker) whose artifacts directory is `dir`.
state::LiveState served_live(std::string id, const fs::path& dir, DeterministicModelOptions o = {}) {
  // The worker started here belongs to the live state from now on. The tests that publish such a
  // state retire it at their end.
  auto [service, report] = spawn_deterministic_service(o);
  // Built from the same options as the worker, so the sizes in the configuration match the service
  // that runs.
  sdk::EngineSessionConfig config = deterministic_session_config(o);
  config.mlx_model_artifacts_dir = dir;
  return state::make_live_state(std::move(id), nullptr, std::move(service), std::move(report),
                                std::make_shared<const sdk::EngineSessionConfig>(config));
}

TEST(MetadataRoutes, WhisperOperationsAndCard) {
  ManifestModel whisper(R"({"model_family":"whisper","tensors":[]})");
  ManifestModel chat(R"({"model_family":"qwen3","tensors":[]})");
  state::AppState app = state::AppState::build(served_live("whisper-small", whisper.dir.path()), {})
                            .with_api_key(std::string("k"))
                            .with_discovery({"inst-9", "7.7.0", std::string("lab")});
  auto d = body_of(discovery_info(app));
  // The only model is a speech model, so no text operation is listed.
  EXPECT_EQ(base::json::write(*d.find("operations")), R"(["audio_transcriptions","audio_translations"])");
  // The document tells only that a key is required. The key itself does not appear among its
  // members.
  EXPECT_TRUE(d.find("auth_required")->as_bool());
  EXPECT_EQ(d.find("cluster")->as_string(), "lab");
  EXPECT_EQ(d.find("instance_id")->as_string(), "inst-9");
  EXPECT_EQ(d.find("openai_base_path")->as_string(), "/v1");
  EXPECT_EQ(d.find("version")->as_string(), "7.7.0");
  // The generic object writes its keys in byte order.
  const std::string body = discovery_info(app).body;
  // Where the previous key was found. Each key must lie at or behind it, which checks the order
  // without fixing the values in between.
  std::size_t at = 0;
  for (const char* key :
       {"\"auth_required\"", "\"cluster\"", "\"instance_id\"", "\"model_id\"", "\"models\"", "\"openai_base_path\"",
        "\"operations\"", "\"runtime\"", "\"schema\"", "\"service\"", "\"version\""}) {
    const std::size_t pos = body.find(key);
    // Stops the test on a missing key, because npos is the largest value and would make every
    // later comparison fail as well.
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GE(pos, at) << key;
    at = pos;
  }

  auto m = body_of(models(app));
  const auto& card = m.find("data")->items().at(0);
  const auto* caps = card.find("capabilities");
  EXPECT_FALSE(caps->find("temperature")->as_bool());
  // Audio is this model's only input, so it takes attachments but no media interleaved with text.
  EXPECT_TRUE(caps->find("attachment")->as_bool());
  EXPECT_FALSE(caps->find("interleaved")->as_bool());
  EXPECT_EQ(base::json::write(*caps->find("input")),
            R"({"text":false,"audio":true,"image":false,"video":false,"pdf":false})");
  // The output is text, the transcript, even though the model does not accept text as input.
  EXPECT_EQ(base::json::write(*caps->find("output")),
            R"({"text":true,"audio":false,"image":false,"video":false,"pdf":false})");
  const auto* zo = card.find("zo_engine");
  // Only speech models switch this flag off; delegated ones keep it.
  EXPECT_FALSE(zo->find("native_generate_supported")->as_bool());
  EXPECT_FALSE(zo->find("openai_chat_completions_supported")->as_bool());
  EXPECT_TRUE(zo->find("openai_audio_transcriptions_supported")->as_bool());
  EXPECT_TRUE(zo->find("openai_audio_translations_supported")->as_bool());
  EXPECT_EQ(zo->find("primary_use")->as_string(), "speech_recognition");
  EXPECT_EQ(card.find("max_output_tokens")->number_text(), "2048");

  (void)app.publish_live(served_live("chat-model", chat.dir.path()), false);
  d = body_of(discovery_info(app));
  // With one model of each kind both groups appear, sorted as one list, so the audio operations
  // come first whichever model was published first.
  EXPECT_EQ(base::json::write(*d.find("operations")),
            R"(["audio_transcriptions","audio_translations","chat_completions","completions","embeddings"])");
  // The ids are listed in byte order, not in the order of publishing, while the default model
  // stays the one the state was built with.
  EXPECT_EQ(base::json::write(*d.find("models")), R"(["chat-model","whisper-small"])");
  EXPECT_EQ(d.find("model_id")->as_string(), "whisper-small");
  // Both models came with a worker of their own, so each has to be retired before the test ends.
  for (const std::string id : {"chat-model", "whisper-small"}) {
    (void)state::AppState::retire(app.snapshot_for_model(id).value());
  }
}

// An embedding encoder is no speech model: its card has the text flags of any such model, and
// it alone makes the discovery document list the three text operations together.
TEST(MetadataRoutes, AnEmbeddingModelHasTheCardOfAnyModelThatIsNoSpeechModel) {
  ManifestModel encoder(R"({"model_family":"embeddinggemma","tensors":[]})");
  state::AppState app = state::AppState::build(served_live("embeddinggemma-300m", encoder.dir.path()), {})
                            .with_discovery({"inst-2", "7.7.0", std::nullopt});
  // No other model is loaded, so the text operations can come only from the embedding model.
  auto d = body_of(discovery_info(app));
  EXPECT_EQ(base::json::write(*d.find("operations")), R"(["chat_completions","completions","embeddings"])");
  auto m = body_of(models(app));
  const auto& card = m.find("data")->items().at(0);
  // The whole object is compared as text, so a flag that is added, renamed or moved fails here and
  // the expectation must change with it.
  EXPECT_EQ(base::json::write(*card.find("capabilities")),
            R"({"temperature":true,"reasoning":false,"attachment":false,"toolcall":false,)"
            R"("input":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},)"
            R"("output":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},"interleaved":false})");
  // "coding_supported" is false because the model has no tool calling, which that flag requires
  // whatever the template.
  EXPECT_EQ(base::json::write(*card.find("zo_engine")),
            R"({"native_generate_supported":true,"openai_completions_supported":true,)"
            R"("openai_chat_completions_supported":true,"openai_audio_transcriptions_supported":false,)"
            R"("openai_audio_translations_supported":false,"openai_tool_calling_supported":false,)"
            R"("openai_text_input_supported":true,"native_multimodal_input_supported":false,)"
            R"("gemma4_unified_multimodal_input_supported":false,"openai_tokenized_multimodal_input_supported":false,)"
            R"("primary_use":"general","chat_default":true,"coding_supported":false,"coding_only":false})");
  (void)state::AppState::retire(app.snapshot_for_model("embeddinggemma-300m").value());
}

// The card's media flags follow the weights' processed media inputs: each family's media are
// decoded, rendered and encoded by this build, so what the manifest carries is advertised.
TEST(MetadataRoutes, ModelCardsAdvertiseTheMediaInputsOfTheWeights) {
  // With the variable unset the unified Gemma case has video; a value inherited from outside could
  // turn it off.
  ScopedEnv video("ZO_MLX_GEMMA4_VIDEO", std::nullopt);
  std::vector<std::string> unified = unified_roles();
  // The audio projection joins the ten vision roles, so one manifest carries all three kinds of
  // media.
  unified.push_back(R"({"name":"a","role":"gemma4_unified_audio_projection"})");
  // `input` is the exact text of the card's input flags, and `media` stands for the four card
  // flags that are true when at least one kind of media is accepted. The "omni" and "minicpm"
  // towers give images without video, unlike the Qwen tower.
  const struct {
    const char* id;
    std::string manifest;
    const char* input;
    bool media, unified;
  } cases[] = {
      {"qwen3-vl", R"({"model_family":"qwen3_vl","tensors":[{"name":"visual.blocks.0"}]})",
       R"({"text":true,"audio":false,"image":true,"video":true,"pdf":false})", true, false},
      {"gemma-4-unified", R"({"model_family":"gemma4_unified","tensors":)" + tensors_json(unified) + "}",
       R"({"text":true,"audio":true,"image":true,"video":true,"pdf":false})", true, true},
      {"omni",
       R"({"model_family":"nemotron_h","tensors":[{"name":"vision_model.radio_model.a"},{"name":"mlp1.b"},)"
       R"({"name":"sound_encoder.c"},{"name":"sound_projection.d"}]})",
       R"({"text":true,"audio":true,"image":true,"video":false,"pdf":false})", true, false},
      {"minicpm", R"({"model_family":"minicpmv4_6","tensors":[{"name":"model.vpm.a"},{"name":"model.merger.b"}]})",
       R"({"text":true,"audio":false,"image":true,"video":false,"pdf":false})", true, false},
      {"text-only", R"({"model_family":"qwen3","tensors":[{"name":"model.layers.0"}]})",
       R"({"text":true,"audio":false,"image":false,"video":false,"pdf":false})", false, false},
  };
  for (const auto& c : cases) {
    ManifestModel m(c.manifest);
    // The state has no running worker, which the model list does not ask about.
    state::AppState app = state::AppState::build(m.live(c.id), {});
    auto list = body_of(models(app));
    const auto& card = list.find("data")->items().at(0);
    const auto* caps = card.find("capabilities");
    const auto* zo = card.find("zo_engine");
    EXPECT_EQ(base::json::write(*caps->find("input")), c.input) << c.id;
    EXPECT_EQ(caps->find("attachment")->as_bool(), c.media) << c.id;
    EXPECT_EQ(caps->find("interleaved")->as_bool(), c.media) << c.id;
    EXPECT_EQ(zo->find("native_multimodal_input_supported")->as_bool(), c.media) << c.id;
    EXPECT_EQ(zo->find("openai_tokenized_multimodal_input_supported")->as_bool(), c.media) << c.id;
    EXPECT_EQ(zo->find("gemma4_unified_multimodal_input_supported")->as_bool(), c.unified) << c.id;
    // The same model served by a delegated backend advertises no media.
    state::AppState delegated = state::AppState::build(m.live(c.id, sdk::SelectedBackend::LlamaCpp), {});
    // The id and the manifest are unchanged, so the backend alone removes the media flags.
    auto dlist = body_of(models(delegated));
    EXPECT_FALSE(dlist.find("data")->items().at(0).find("capabilities")->find("attachment")->as_bool()) << c.id;
  }
}

TEST(MetadataRoutes, ContextAndOutputLimits) {
  // An empty `budget` leaves the output limit to the batch size, 2048. A budget of 32768 is cut to
  // the context of 16384, and one of 0 is raised to 1. In the third case 65535 * 65538 lies just
  // beyond the 32-bit range, so the context stops at 4294967295.
  const struct {
    std::uint32_t block, blocks, batch;
    std::optional<std::uint32_t> budget;
    const char* context;
    const char* output;
  } cases[] = {
      {16, 1024, 2048, std::nullopt, "16384", "2048"},
      {16, 1024, 2048, 32768, "16384", "16384"},
      {65535, 65538, 2048, std::nullopt, "4294967295", "2048"},
      {16, 1024, 2048, 0, "16384", "1"},
  };
  for (const auto& c : cases) {
    // Starts from the ordinary deterministic configuration, then replaces all four values that the
    // limits are computed from.
    sdk::EngineSessionConfig config = deterministic_session_config();
    config.kv_config.block_size_tokens = c.block;
    config.kv_config.total_blocks = c.blocks;
    config.max_batch_tokens = c.batch;
    config.max_output_tokens = c.budget;
    sdk::RuntimeReport report;
    state::LiveState live =
        state::make_live_state("m", nullptr, nullptr, report, std::make_shared<const sdk::EngineSessionConfig>(config));
    state::AppState app = state::AppState::build(std::move(live), {});
    auto m = body_of(models(app));
    const auto& card = m.find("data")->items().at(0);
    EXPECT_EQ(card.find("context_length")->number_text(), c.context) << c.blocks;
    EXPECT_EQ(card.find("max_output_tokens")->number_text(), c.output) << c.blocks;
    // The two numbers stand in the card twice, at the top level and under "limit", and must be the
    // same in both places.
    EXPECT_EQ(base::json::write(*card.find("limit")),
              std::string(R"({"context":)") + c.context + R"(,"output":)" + c.output + "}");
  }
}

}  // namespace
}  // namespace zo::server::meta
