/*
 * Builds real sessions on small model packs written into a temporary directory and checks what the
 * construction leaves behind: the generated manifest, the error text, the core's settings and the
 * generated tokens. Most cases follow one path, from writing or damaging a pack through config()
 * to EngineSession::create. The environment variable, the speculation profile and the
 * temporary-name counter belong to the whole process, so tests that use them clear them or read
 * their current value instead of assuming a fresh start. The last two tests check the memory
 * budget and the environment switch without a model.
 */
#include "sdk/native_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/file_size_limit.h"
#include "base/temp_dir.h"
#include "core/engine/engine_core.h"
#include "model/fastpath/speculation_switches.h"
#include "sdk/session.h"
#include "sdk/stateless_context.h"
#include "test_pack/test_pack.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory of its own, empty at the start. config() points a new configuration
// at it on each call, so one test can create several sessions from the directory's changing
// contents.
class NativeSession : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  EngineSessionConfig config() {
    PreviewSessionConfigRequest req;
    req.mlx_model_artifacts_dir = dir_;
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok());
    return std::move(cfg).value();
  }
  // A session that is built by mistake gives "<built>", which then shows up as a readable mismatch
  // against the expected error text.
  std::string create_error() {
    auto s = EngineSession::create(config());
    return s.ok() ? "<built>" : s.error().message();
  }
  base::TempDir tmp_{"zo-native"};
  fs::path dir_;
};

TEST_F(NativeSession, CheckpointConversionFailuresAreReported) {
  const std::string prefix = "failed to auto-generate native model manifest for " + dir_.string() + ": ";
  write("config.json", R"({"model_type": "llama3", "hidden_size": 64})");
  EXPECT_EQ(create_error(), prefix +
                                "unsupported model type llama3; supported: qwen3, qwen3_5, qwen3_next, qwen3_vl, "
                                "qwen3_vl_moe, minicpmv4_6, gemma4, gemma4_unified, gemma4_vl, gemma4_assistant, "
                                "diffusion_gemma, embeddinggemma, glm4_moe_lite, llama, llama3, mistral, mistral3, "
                                "mixtral, deepseek_v3, deepseek_v32, deepseek_v4, llama4, gpt_oss, nemotron_h, "
                                "nemotron_h_nano_omni, nemotron_embed, unlimited_ocr, whisper, minimax_m3, "
                                "minimax_m3_vl, hy_v3");
  EXPECT_FALSE(fs::exists(dir_ / "model-manifest.json"));
  // The failed conversion has left no manifest, so this creation converts from the new config.json
  // instead of loading an earlier result.
  write("config.json", R"({"model_type": "llama", "hidden_size": 64})");
  EXPECT_EQ(create_error(), prefix + "missing config field: num_attention_heads");

  // With neither file present, the error names config.json, the file the conversion reads, and not
  // the manifest.
  fs::remove(dir_ / "config.json");
  EXPECT_EQ(create_error(),
            prefix + "failed to read " + (dir_ / "config.json").string() + ": No such file or directory (os error 2)");
  write("config.json", R"({"hidden_size": 64})");
  EXPECT_EQ(create_error(), prefix + "missing config field: model_type");
  EXPECT_FALSE(fs::exists(dir_ / "model-manifest.json"));
}

// Replaces `from` by `to` in the directory's config.json.
void edit_config(const fs::path& dir, const std::string& from, const std::string& to) {
  std::ifstream in(dir / "config.json");
  // The whole file is in memory before it is opened again with truncation below.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find(from);
  // Stops when the text is missing, so a change in the pack writer cannot leave a test running on
  // an unedited configuration. Only the first occurrence is replaced.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(dir / "config.json", std::ios::trunc) << text;
}

TEST_F(NativeSession, ConvertedCheckpointsThatFailValidationAreNotWritten) {
  const std::string prefix = "failed to auto-generate native model manifest for " + dir_.string() +
                             ": generated manifest for " + dir_.string() +
                             " failed loader validation and was not written: invalid native model manifest: ";
  tools::TestPackOptions o;
  // A checkpoint in this form comes without a manifest, so creating the session has to generate
  // one.
  o.hub_checkpoint = true;
  ASSERT_TRUE(tools::write_test_pack(dir_, o).ok());
  // The pack has 4 attention heads, which 3 key/value heads do not divide. The conversion itself
  // accepts this; it is the validation of the result that refuses it.
  edit_config(dir_, "\"num_key_value_heads\": 2", "\"num_key_value_heads\": 3");
  EXPECT_EQ(create_error(), prefix + "attention_head_count 4 must be divisible by kv_head_count 3");
  EXPECT_FALSE(fs::exists(dir_ / "model-manifest.json"));

  // A shard shorter than its header claims: the last tensor's bytes lie past the end.
  o.bits = 16;
  ASSERT_TRUE(tools::write_test_pack(dir_, o).ok());
  // The pack was written anew, which also undoes the edit above. Cutting off 2 bytes leaves the
  // header intact but puts the end of the last tensor beyond the file.
  fs::resize_file(dir_ / "model.safetensors", fs::file_size(dir_ / "model.safetensors") - 2);
  const std::string e = create_error();
  // Only the start and one phrase are compared, because the text between them depends on the
  // tensor concerned.
  EXPECT_TRUE(e.starts_with(prefix)) << e;
  EXPECT_NE(e.find("exceeds file length"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(dir_ / "model-manifest.json"));
}

TEST_F(NativeSession, ManifestWriteFailuresNameTheManifestFile) {
  const std::string prefix = "failed to auto-generate native model manifest for " + dir_.string() +
                             ": failed to read " + (dir_ / "model-manifest.json").string() + ": ";
  tools::TestPackOptions o;
  o.hub_checkpoint = true;
  ASSERT_TRUE(tools::write_test_pack(dir_, o).ok());

  // Every temporary name taken (a concurrent generation, or leftovers): the generation gives
  // up after 128 of them and leaves the other files alone.
  const std::string temp = ".zo-engine-manifest.tmp-" + std::to_string(::getpid()) + "-";
  auto temp_name = [&](std::uint64_t n) { return dir_ / (temp + std::to_string(n)); };
  // The counter is shared by the process and earlier tests may have advanced it, so the names are
  // worked out from its current value.
  const std::uint64_t first = manifest_temp_sequence().load();
  // Takes the numbers first to first + 127, exactly the ones the next generation will try.
  for (std::uint64_t i = 0; i < 128; ++i) std::ofstream(temp_name(first + i)) << "taken";
  EXPECT_EQ(create_error(), prefix + "could not create a unique manifest temp file after 128 attempts");
  EXPECT_FALSE(fs::exists(dir_ / "model-manifest.json"));
  EXPECT_TRUE(fs::exists(temp_name(first + 127)));
  // One number per attempt, used up even though no file was created.
  EXPECT_EQ(manifest_temp_sequence().load(), first + 128);

  // The next attempts move on through the counter: with only the 128th of them free, the
  // manifest is written through it and no temporary file of its own is left.
  for (std::uint64_t i = 128; i < 255; ++i) std::ofstream(temp_name(first + i)) << "taken";
  auto session = EngineSession::create(config());
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "model-manifest.json"));
  // Absent because the rename has moved it onto the manifest's name.
  EXPECT_FALSE(fs::exists(temp_name(first + 255)));
  // The files that were in the way must survive. They are removed here so that the directory scan
  // at the end sees only what the failed write may have left.
  for (std::uint64_t i = 0; i < 255; ++i) {
    EXPECT_TRUE(fs::exists(temp_name(first + i))) << i;
    fs::remove(temp_name(first + i));
  }

  // A failed write (here the file-size limit) removes the temporary file.
  fs::remove(dir_ / "model-manifest.json");
  // The limit lives only inside the lambda, so it is lifted again before the checks and their
  // output run.
  const std::string e = [&] {
    const base::ScopedFileSizeLimit tiny(16);
    EXPECT_TRUE(tiny.ok());
    return create_error();
  }();
  // The write stops at the limit and the call after it fails with EFBIG, whose number is 27. The
  // message must show that error and not one from the clean-up.
  EXPECT_EQ(e, prefix + "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dir_ / "model-manifest.json"));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // rfind with position 0 looks at the start of the name only, so the result is 0 exactly when
    // the name begins with the temporary prefix.
    EXPECT_NE(entry.path().filename().string().rfind(temp, 0), 0u) << entry.path();
  }
}

// For each family and number format, the same weights are written once as a direct pack and once
// as a checkpoint to convert. Equal tokens from both show that the generated manifest describes
// the tensors as the direct one does.
TEST_F(NativeSession, HubCheckpointGeneratesLikeItsDirectPack) {
  for (tools::TestPackFamily family : tools::kTestPackFamilies) {
    for (auto [bits, dtype] : {std::pair{4u, tools::TestPackFloat::Bf16},
                               {16u, tools::TestPackFloat::Bf16},
                               {16u, tools::TestPackFloat::F16},
                               {16u, tools::TestPackFloat::F32}}) {
      SCOPED_TRACE(std::string(tools::family_name(family)) + " " + std::to_string(bits) + " " +
                   std::string(tools::float_name(dtype)));
      tools::TestPackOptions o;
      o.family = family;
      o.bits = bits;
      o.float_dtype = dtype;
      // The fixed seed gives both forms the same weights; without that, the outputs could not be
      // compared.
      o.seed = 3;
      auto run = [&](bool hub) {
        // Empties the directory so that the manifest of the direct pack cannot be picked up by the
        // converted run.
        fs::remove_all(dir_);
        o.hub_checkpoint = hub;
        EXPECT_TRUE(tools::write_test_pack(dir_, o).ok());
        auto session = EngineSession::create(config());
        EXPECT_TRUE(session.ok()) << session.error().message();
        // The lambda returns a value and so cannot use ASSERT; an empty list stands for failure.
        if (!session.ok()) return std::vector<std::uint32_t>{};
        GenerateRequest req;
        req.model_id = "test";
        req.input_tokens = {5, 17, 300, 42, 9, 1000};
        req.max_output_tokens = 12;
        // The output then runs to the full 12 tokens, whatever the small model happens to predict.
        req.sampling.ignore_eos = true;
        auto response = session.value().generate_with_request_id(1, req);
        EXPECT_TRUE(response.ok());
        return response.ok() ? response->output_tokens : std::vector<std::uint32_t>{};
      };
      const std::vector<std::uint32_t> direct = run(false);
      // This run has to come second: the manifest it generates is still in the directory for the
      // check of the note below.
      const std::vector<std::uint32_t> converted = run(true);
      // Without this check, two failed runs would compare equal as empty lists.
      ASSERT_EQ(direct.size(), 12u);
      EXPECT_EQ(converted, direct);
      // The generated manifest was written beside the checkpoint with its note, and loads again.
      auto written = core::NativeModelArtifacts::from_dir(dir_);
      // Loading directly from the directory does not generate anything, so success shows that the
      // file was really written.
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(
          written->manifest.runtime_status.notes,
          std::vector<std::string>{"auto-generated by zo-engine from config.json + safetensors headers (no tensor "
                                   "data converted)"});
    }
  }
}

TEST_F(NativeSession, BrokenManifestIsReportedWithoutGeneration) {
  write("model-manifest.json", "{not json");
  // A configuration is present, so the absence of a generation error does not come from a lack of
  // input for it.
  write("config.json", R"({"model_type": "llama"})");
  const std::string e = create_error();
  EXPECT_NE(e.find("model-manifest.json"), std::string::npos) << e;
  // The error must come from reading the manifest; an attempt at conversion would have put
  // "auto-generate" into the text.
  EXPECT_EQ(e.find("auto-generate"), std::string::npos) << e;
}

TEST_F(NativeSession, PackLoadsAndReportsItsModel) {
  ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());
  auto session = EngineSession::create(config());
  ASSERT_TRUE(session.ok()) << session.error().message();
  // The native runner executes requests: greedy decoding of a short prompt runs to its budget.
  GenerateRequest req;
  req.model_id = "test";
  req.input_tokens = {1, 2, 3, 4, 5, 6};
  req.max_output_tokens = 5;
  req.sampling.ignore_eos = true;
  auto response = session.value().generate_with_request_id(1, req);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response.value().status, GenerateStatus::Finished);
  EXPECT_EQ(response.value().output_tokens.size(), 5u);
  EXPECT_EQ(response.value().finish_reason, GenerateFinishReason::MaxOutputTokens);
  // The same request again gives the same tokens.
  auto again = session.value().generate_with_request_id(2, req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().output_tokens, response.value().output_tokens);
  // No runner is passed, so the report is read from the directory. That is also why the bindings
  // are not prepared, although a session on the same model exists.
  const auto report = native_model_report(config(), nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->artifacts_source, NativeArtifactsSource::ExplicitConfig);
  EXPECT_EQ(report->layer_count, 2u);
  EXPECT_EQ(report->tensor_format, "safetensors");
  EXPECT_FALSE(report->bindings_prepared);
  // A default configuration names no artefact source, and the report ends there before looking at
  // any directory.
  EXPECT_FALSE(native_model_report(EngineSessionConfig{}, nullptr));
}

TEST_F(NativeSession, PrefixReuseSwitchIsReadAtEveryConstruction) {
  ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());
  // The second value says whether reuse is enabled, the opposite of the variable's sense; a null
  // pointer stands for an unset variable.
  const std::pair<const char*, bool> cases[] = {{" TRUE ", false}, {"on", true}, {nullptr, true}};
  for (const auto& [value, enabled] : cases) {
    if (value != nullptr) {
      // Changed between sessions of one process: a value cached at the first construction would
      // fail the later cases.
      setenv("ZO_ENGINE_PREFIX_REUSE_DISABLED", value, 1);
    } else {
      unsetenv("ZO_ENGINE_PREFIX_REUSE_DISABLED");
    }
    auto session = EngineSession::create(config());
    ASSERT_TRUE(session.ok()) << session.error().message();
    EXPECT_EQ(session.value().core().prefix_reuse_enabled, enabled) << (value ? value : "<unset>");
    EXPECT_EQ(session.value().core().generation_kind, core::GenerationKind::Autoregressive);
  }
  // The environment outlives the test, so the variable is removed for those that follow.
  unsetenv("ZO_ENGINE_PREFIX_REUSE_DISABLED");
}

TEST_F(NativeSession, StatelessSessionsShareTheModelWeights) {
  ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());
  StatelessGenerateContext ctx;
  ctx.config = config();
  ctx.prefix_cache_store = model::MlxPrefixCacheStore::from_env();
  // The cell starts empty and is handed to the session made for each call.
  ctx.shared_weights = std::make_shared<model::SharedWeightsCell>();
  GenerateRequest req;
  req.model_id = "test";
  req.input_tokens = {1, 2, 3, 4, 5, 6};
  req.max_output_tokens = 4;
  req.sampling.ignore_eos = true;
  auto first = ctx.generate_with_request_id(1, req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Holding the pointer keeps these weights alive, so a second load could not reuse the address
  // and pass the comparison below.
  const std::shared_ptr<const model::ModelWeights> loaded = ctx.shared_weights->get();
  ASSERT_NE(loaded, nullptr);  // the first session's runner filled the slot
  auto second = ctx.generate_with_request_id(2, req);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Equal tokens show that a session on shared weights, and on the shared prefix cache, computes
  // the same result as the one that loaded them.
  EXPECT_EQ(second->output_tokens, first->output_tokens);
  EXPECT_EQ(ctx.shared_weights->get(), loaded);  // reused, not loaded again
  // A stateless stream is refused for native models.
  auto stream = ctx.stream_state_with_request_id(3, req);
  // The context is refused by the kind of backend; the same request has just run twice without
  // streaming.
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, EngineSessionError::Kind::NativeBackendStatelessStreamNotSupported);
  EngineSession::clear_native_model_compile_caches();  // safe with sessions gone
}

TEST_F(NativeSession, SpeculationProfileOfTheLastSessionWins) {
  ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());
  // An earlier test in this process may have left an override behind.
  model::clear_speculation_profile_override_for_testing();
  // The order matters: the unknown name is expected to leave coding in force, which only the row
  // before it has set. The last row shows that case and surrounding spaces are ignored.
  const std::pair<const char*, model::SpeculationProfile> cases[] = {
      {"coding", model::SpeculationProfile::kCoding},
      {"not-a-profile", model::SpeculationProfile::kCoding},  // unknown: the override stays
      {" Chat ", model::SpeculationProfile::kChatbot},
  };
  for (const auto& [name, want] : cases) {
    EngineSessionConfig c = config();
    c.speculation_profile = name;
    auto session = EngineSession::create(std::move(c));
    ASSERT_TRUE(session.ok()) << session.error().message();
    EXPECT_EQ(model::effective_speculation_profile(), want) << name;
  }
  // Leaves no override for later tests.
  model::clear_speculation_profile_override_for_testing();
}

TEST_F(NativeSession, RequiredMtpNeedsADrafter) {
  ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());  // no draft heads
  EngineSessionConfig c = config();
  // Required turns a missing drafter into an error while the core is being built, so no session
  // comes out.
  c.mlx_mtp_policy = MlxMtpPolicy::Required;
  auto s = EngineSession::create(std::move(c));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "MLX MTP was required, but no usable drafter was activated; check the model sidecar, route "
            "eligibility, and ZO_NO_SPEC");
  EngineSessionConfig automatic = config();
  // On the same pack, Auto accepts the lack of a drafter and builds a session that decodes without
  // one.
  automatic.mlx_mtp_policy = MlxMtpPolicy::Auto;
  EXPECT_TRUE(EngineSession::create(std::move(automatic)).ok());
}

TEST_F(NativeSession, TruncatedWeightFilesFailTheManifestChecks) {
  ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // With 64 bytes left, the tensor ranges run past the end of the file. The expected text names
    // this length, so the check compared against the real file size.
    if (entry.path().extension() == ".safetensors") fs::resize_file(entry.path(), 64);
  }
  const std::string e = create_error();
  EXPECT_NE(e.find("exceeds file length 64"), std::string::npos) << e;
}

// The main model's weight load is given the session's KV pool in tokens and its prefill chunk.
TEST(SessionMemoryBudget, FromTheKvPoolAndThePrefillChunk) {
  struct Case {
    // The first three members are the configured input, the last two the expected budget.
    std::uint32_t block_size, total_blocks;
    std::optional<std::size_t> prefill_chunk;
    std::uint64_t kv_tokens, batch_tokens;
  };
  // The products are 16 x 1024 = 16384, 32 x 100 = 3200 and 16 x 8 = 128. The last row goes far
  // beyond 32 bits and would come out too small if the multiplication were done in that width.
  const Case cases[] = {
      {16, 1024, std::nullopt, 16384, 2048},  // no chunk configured
      {32, 100, 512, 3200, 512},
      {16, 8, 0, 128, 1},                                          // raised to at least 1
      {65535, 4294967295u, 4096, 65535ull * 4294967295ull, 4096},  // no 32-bit overflow
  };
  for (const Case& c : cases) {
    PreviewSessionConfigRequest req;
    req.block_size_tokens = c.block_size;
    req.total_blocks = c.total_blocks;
    req.prefill_chunk = c.prefill_chunk;
    req.max_batch_tokens = 777;  // the step budget plays no part
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // Works on the configuration alone, so no model directory is needed.
    const model::SessionBudget budget = session_memory_budget(cfg.value());
    EXPECT_EQ(budget.kv_capacity_tokens, c.kv_tokens) << c.block_size;
    EXPECT_EQ(budget.max_batch_tokens, c.batch_tokens) << c.block_size;
  }
}

TEST(PrefixReuseSwitch, AcceptedSpellings) {
  // Here the second value means disabled, the reverse of the table in the session test. It calls
  // the switch directly, without building a model.
  const std::pair<const char*, bool> cases[] = {
      {" TRUE ", true}, {"1", true}, {"yes", true}, {"on", false}, {"", false}};
  for (const auto& [value, disabled] : cases) {
    setenv("ZO_ENGINE_PREFIX_REUSE_DISABLED", value, 1);
    EXPECT_EQ(prefix_reuse_disabled_by_env(), disabled) << value;
  }
  unsetenv("ZO_ENGINE_PREFIX_REUSE_DISABLED");
  // Checked after the removal, so an unset variable is covered as well as the listed values.
  EXPECT_FALSE(prefix_reuse_disabled_by_env());
}

}  // namespace
}  // namespace zo::sdk
