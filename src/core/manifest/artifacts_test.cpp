/*
 * Exercises loading, reporting and writing of model manifests against real temporary directories
 * and in-memory ones. kValid is the common starting point: tests load it as it is, cut or extend
 * its text to provoke one error, or parse it and edit the result. Tests of loading go through
 * from_dir and therefore through validation, while the summary tests build their artifacts
 * directly and skip it. Error texts are mostly compared in full, because users see them as they
 * are.
 */
#include "core/manifest/artifacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/temp_dir.h"
#include "core/manifest/manifest_json.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;

// A temporary directory with a helper for filling it, used as the model directory by the tests
// that load from disk.
class ArtifactsDir : public base::TempDir {
 public:
  ArtifactsDir() : base::TempDir("zo-manifest") {}
  void write(const std::string& name, const std::string& text) const {
    // Binary mode keeps the bytes exactly as given, and an existing file is truncated, so a test
    // can write the manifest several times. The stream is a temporary that closes at the end of
    // the statement, so the file is complete when the next line reads it.
    std::ofstream(path() / name, std::ios::binary) << text;
  }
};

// A one-layer model with tied embeddings whose tensors all read from the start of
// m.safetensors (write_data).
constexpr const char* kValid =
    R"({"schema_version": "zo.native_model.v1", "model_family": "qwen3", )"
    R"("tensor_format": "safetensors", "layer_count": 1, "hidden_size": 64, )"
    R"("attention_head_count": 4, "attention_head_dim": 16, "kv_head_count": 2, )"
    R"("vocab_size": 100, "tie_word_embeddings": true, "tensors": [)"
    R"({"name": "w", "role": "token_embedding", "dtype": "bf16", "shape": [100, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 12800}, )"
    R"({"name": "n", "role": "final_norm", "dtype": "bf16", "shape": [64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 128}, )"
    R"({"name": "an", "role": "attention_norm", "layer_index": 0, "dtype": "bf16", "shape": [64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 128}, )"
    R"({"name": "q", "role": "attention_q", "layer_index": 0, "dtype": "bf16", "shape": [64, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 8192}, )"
    R"({"name": "k", "role": "attention_k", "layer_index": 0, "dtype": "bf16", "shape": [32, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 4096}, )"
    R"({"name": "v", "role": "attention_v", "layer_index": 0, "dtype": "bf16", "shape": [32, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 4096}, )"
    R"({"name": "o", "role": "attention_o", "layer_index": 0, "dtype": "bf16", "shape": [64, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 8192}, )"
    R"({"name": "fn", "role": "ffn_norm", "layer_index": 0, "dtype": "bf16", "shape": [64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 128}, )"
    R"({"name": "g", "role": "ffn_gate", "layer_index": 0, "dtype": "bf16", "shape": [128, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 16384}, )"
    R"({"name": "u", "role": "ffn_up", "layer_index": 0, "dtype": "bf16", "shape": [128, 64], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 16384}, )"
    R"({"name": "d", "role": "ffn_down", "layer_index": 0, "dtype": "bf16", "shape": [64, 128], )"
    R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 16384}]})";

// One file is enough for the whole manifest because its tensors overlap at offset 0. The size is
// that of the largest ones: ffn_gate has 128 x 64 values of 2 bytes, which makes 16384. A larger
// tensor in kValid needs a larger file here.
void write_data(const ArtifactsDir& dir) { dir.write("m.safetensors", std::string(16384, '\0')); }

// The eleven tensors are the embedding, the final norm and nine for the single layer. There is no
// separate output head, as the embeddings are tied.
TEST(NativeModelArtifacts, LoadsAValidDirectory) {
  ArtifactsDir dir;
  dir.write("model-manifest.json", kValid);
  write_data(dir);
  auto artifacts = NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(artifacts.ok()) << artifacts.error().to_string();
  EXPECT_EQ(artifacts->root_dir, dir.path());
  EXPECT_EQ(artifacts->manifest.model_family, "qwen3");
  ASSERT_EQ(artifacts->manifest.tensors.size(), 11u);
}

TEST(NativeModelArtifacts, KeepsARelativeDirectoryRelative) {
  ArtifactsDir dir;
  dir.write("model-manifest.json", kValid);
  write_data(dir);
  // The working directory belongs to the whole process. It is restored right after the call and
  // before the first assertion, because a failed ASSERT returns at once and would leave the later
  // tests in the wrong directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path().parent_path());
  auto artifacts = NativeModelArtifacts::from_dir(dir.path().filename());
  fs::current_path(cwd);
  ASSERT_TRUE(artifacts.ok());
  // The relative path is kept as given, so it names the model only while the process stays in the
  // directory it was loaded from.
  EXPECT_EQ(artifacts->root_dir, dir.path().filename());
  EXPECT_TRUE(artifacts->root_dir.is_relative());
}

TEST(NativeModelArtifacts, ReadErrors) {
  ArtifactsDir dir;
  // The directory exists but is empty, so the read fails with error 2. This is the one read error
  // for which is_manifest_not_found answers true.
  auto missing = NativeModelArtifacts::from_dir(dir.path());
  ASSERT_FALSE(missing.ok());
  const NativeModelError& e = missing.error();
  EXPECT_EQ(e.kind, NativeModelError::Kind::ReadManifest);
  EXPECT_EQ(e.path.filename(), "model-manifest.json");
  EXPECT_TRUE(e.is_manifest_not_found());
  EXPECT_EQ(e.to_string(), "failed to read native model manifest " + (dir.path() / "model-manifest.json").string() +
                               ": No such file or directory (os error 2)");

  // A file given as the directory: the manifest path lies below a file.
  dir.write("plain", "x");
  auto below_file = NativeModelArtifacts::from_dir(dir.path() / "plain");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().kind, NativeModelError::Kind::ReadManifest);
  // The manifest is absent here too, but the cause is a wrong path and the system reports error
  // 20. It must not count as "not found", or a session could try to generate a manifest below a
  // plain file.
  EXPECT_FALSE(below_file.error().is_manifest_not_found());
  EXPECT_NE(below_file.error().to_string().find("Not a directory (os error 20)"), std::string::npos);

  // The manifest name taken by a directory.
  fs::create_directory(dir.path() / "nested");
  fs::create_directory(dir.path() / "nested" / "model-manifest.json");
  // The name exists but cannot be read as a file, which gives error 21 and again a ReadManifest
  // error.
  auto is_dir = NativeModelArtifacts::from_dir(dir.path() / "nested");
  ASSERT_FALSE(is_dir.ok());
  EXPECT_NE(is_dir.error().to_string().find("Is a directory (os error 21)"), std::string::npos);
}

// Rewrites one manifest three times to fail first in the parser and then in two validation checks.
// No tensor file is written, so the expected messages must be reached without one.
TEST(NativeModelArtifacts, ParseAndValidationErrors) {
  ArtifactsDir dir;
  const fs::path manifest = dir.path() / "model-manifest.json";
  dir.write("model-manifest.json", "{\n  \"schema_version\": \"zo.native_model.v1\",\n}");
  auto parse = NativeModelArtifacts::from_dir(dir.path());
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind, NativeModelError::Kind::ParseManifest);
  EXPECT_EQ(parse.error().to_string(),
            "failed to parse native model manifest " + manifest.string() + ": trailing comma at line 3 column 1");

  std::string empty = kValid;
  // Keeps everything before the "tensors" key and closes the object with an empty list, so the
  // manifest still parses and fails in validation.
  empty = empty.substr(0, empty.find("\"tensors\"")) + "\"tensors\": []}";
  dir.write("model-manifest.json", empty);
  auto invalid = NativeModelArtifacts::from_dir(dir.path());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind, NativeModelError::Kind::InvalidManifest);
  EXPECT_EQ(invalid.error().to_string(), "invalid native model manifest: tensors must not be empty");

  std::string blocked = kValid;
  // Inserts a status before layer_count that has a blocker but no "ready" field. The message
  // reports ready=true, so the missing field reads as true and the blocker alone is enough to
  // refuse the model.
  blocked.insert(blocked.find("\"layer_count\""), R"("runtime_status": {"blockers": ["needs \"x\""]}, )");
  dir.write("model-manifest.json", blocked);
  auto not_ready = NativeModelArtifacts::from_dir(dir.path());
  ASSERT_FALSE(not_ready.ok());
  EXPECT_EQ(not_ready.error().to_string(),
            "invalid native model manifest: native model manifest is not runtime ready: "
            "ready=true blockers=[\"needs \\\"x\\\"\"]");
}

TEST(NativeModelArtifacts, WriteManifestReplacesTheFileAndReadsBack) {
  ArtifactsDir dir;
  dir.write("model-manifest.json", "stale");
  // Loading at the end of the round trip validates the manifest against the directory, so the
  // tensor file has to be there as well.
  write_data(dir);
  auto m = read_native_model_manifest(kValid);
  ASSERT_TRUE(m.ok());
  // Makes the manifest differ from kValid, so the equality below also shows that an added note
  // survives writing and reading.
  m->runtime_status.notes.push_back(
      "auto-generated by zo-engine from config.json + safetensors headers (no tensor data "
      "converted)");
  ASSERT_TRUE(write_manifest(dir.path(), *m).ok());
  auto loaded = NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->manifest, *m);

  // The target directory is not created on demand; writing into a missing one is an error.
  auto missing_dir = write_manifest(dir.path() / "absent", *m);
  ASSERT_FALSE(missing_dir.ok());
  // A search from the end that may start only at position 0 is a "starts with" test. Only the
  // prefix is fixed, as the system's own error text follows it.
  EXPECT_EQ(missing_dir.error().rfind("failed to write native model manifest " +
                                          (dir.path() / "absent" / "model-manifest.json").string() + ": ",
                                      0),
            0u);
}

// The errors come straight from the factories, so the paths need not exist.
TEST(NativeModelError, DisplayTexts) {
  EXPECT_EQ(NativeModelError::invalid_manifest("m").to_string(), "invalid native model manifest: m");
  EXPECT_EQ(NativeModelError::auto_convert("/models/x", "no config.json").to_string(),
            "failed to auto-generate native model manifest for /models/x: no config.json");
  EXPECT_EQ(NativeModelError::parse_manifest("/m/model-manifest.json", "oops at line 1 column 2").to_string(),
            "failed to parse native model manifest /m/model-manifest.json: oops at line 1 column 2");
  // Bytes of a path that are not UTF-8 show as U+FFFD.
  EXPECT_EQ(NativeModelError::auto_convert("/m/\xFF\xC3\xA9", "e").to_string(),
            "failed to auto-generate native model manifest for /m/\xEF\xBF\xBD\xC3\xA9: e");
  // A cut sequence is one replacement, a stray continuation byte another.
  EXPECT_EQ(NativeModelError::parse_manifest("/m/\xE2\x82x\x80/model-manifest.json", "e").to_string(),
            "failed to parse native model manifest /m/\xEF\xBF\xBDx\xEF\xBF\xBD/model-manifest.json: e");
  // F0 9F 98 are the first three bytes of a four-byte character. The whole cut sequence becomes
  // one U+FFFD, not three, and the slash after it is kept.
  EXPECT_EQ(NativeModelError::parse_manifest("/m/\xF0\x9F\x98/m", "e").to_string(),
            "failed to parse native model manifest /m/\xEF\xBF\xBD/m: e");
}

// Builds artifacts from kValid without a directory and without validation, so an edit may set
// fields that a loadable manifest would have to back with tensors. It uses ZO_CHECK because the
// fatal gtest assertions work only in functions that return void.
NativeModelArtifacts artifacts_with(const std::function<void(NativeModelManifest&)>& edit) {
  auto m = read_native_model_manifest(kValid);
  ZO_CHECK(m.ok());
  NativeModelArtifacts a{*m, "/models/x"};
  edit(a.manifest);
  return a;
}

TEST(NativeModelArtifacts, Summary) {
  // The summary is returned by value and holds its own strings, so it outlives the temporary
  // artifacts it was made from.
  const NativeModelArtifactsSummary plain = artifacts_with([](NativeModelManifest&) {}).summary();
  EXPECT_EQ(plain.model_family, "qwen3");
  EXPECT_EQ(plain.tensor_count, 11u);
  EXPECT_EQ(plain.layer_count, 1u);
  EXPECT_FALSE(plain.is_moe);
  EXPECT_FALSE(plain.is_hybrid_attention);
  EXPECT_FALSE(plain.hybrid_full_attention_interval.has_value());
  EXPECT_FALSE(plain.mla_kv_latent_dim.has_value());
  EXPECT_FALSE(plain.moe_active_experts.has_value());

  // Switches on each optional part at once. 64 experts make the model MoE and let the 8 active
  // experts through, and num_key_heads is the only linear-attention field set, which is enough to
  // enable that block.
  const NativeModelArtifactsSummary rich = artifacts_with([](NativeModelManifest& m) {
                                             m.model_family = "qwen3_next";
                                             m.moe.expert_count = 64;
                                             m.moe.experts_per_token = 8;
                                             m.linear_attention.num_key_heads = 16;
                                             m.mla_attention.kv_lora_rank = 512;
                                             m.tie_word_embeddings = true;
                                             m.source_quantization = NativeSourceQuantization{"q4", {}, 3, true};
                                           }).summary();
  EXPECT_TRUE(rich.is_moe);
  EXPECT_EQ(rich.moe_active_experts, 8u);
  EXPECT_TRUE(rich.is_hybrid_attention);
  // No interval is set in the edit above; 4 is what the manifest block resolves for the family
  // qwen3_next.
  EXPECT_EQ(rich.hybrid_full_attention_interval, 4u);
  EXPECT_EQ(rich.mla_kv_latent_dim, 512u);
  EXPECT_TRUE(rich.tie_word_embeddings);
  EXPECT_EQ(rich.source_quantization->quantized_tensor_count, 3u);
}

TEST(NativeModelArtifacts, SummaryRewritesTheDerazArizStatus) {
  // The texts are spelled out again on purpose of the comparison: the constants in the
  // implementation are local to it, and a change there has to show up here.
  const std::string legacy = "best-experience SKU: Mac Studio M5 Ultra 256 GB";
  const std::string trunk = "qwen4_exp_native_trunk_not_implemented";
  // Sets ready to false and puts an unrelated note second, so each case can tell which notes were
  // replaced, kept or added.
  auto with_status = [&](const std::string& family, std::vector<std::string> blockers) {
    return artifacts_with([&](NativeModelManifest& m) {
      m.model_family = family;
      m.runtime_status.ready = false;
      m.runtime_status.blockers = blockers;
      m.runtime_status.notes = {legacy, "other"};
    });
  };
  // Repeating the trunk blocker shows that the rule is "all blockers are this one" and not "there
  // is exactly one".
  const NativeModelArtifacts admitted = with_status("qwen4_exp", {trunk, trunk});
  const NativeModelArtifactsSummary s = admitted.summary();
  EXPECT_TRUE(s.runtime_status.ready);
  EXPECT_TRUE(s.runtime_status.blockers.empty());
  // The old note is replaced in its place, the unrelated one stays second, and the admission note
  // is appended last.
  EXPECT_EQ(
      s.runtime_status.notes,
      (std::vector<std::string>{"Legacy exporter target: Mac Studio M5 Ultra 256 GB (superseded). Current DE "
                                "Durevo target: MacBook Pro M5 Max 128 GB, MXFP4 MTP; qualification pending.",
                                "other",
                                "Audited Deraz Ariz runtime admission supersedes legacy manifest readiness; model "
                                "certification remains separate."}));
  EXPECT_FALSE(admitted.manifest.runtime_status.ready);  // the manifest itself is unchanged

  // One foreign blocker keeps the whole list and the ready flag as they were. The target note is
  // still replaced, since that step does not depend on the blockers, but no admission note is
  // added, which leaves two notes.
  const NativeModelArtifactsSummary mixed =
      with_status("qwen4_exp", {trunk, "qwen4_exp_weight_layout_unknown"}).summary();
  EXPECT_FALSE(mixed.runtime_status.ready);
  EXPECT_EQ(mixed.runtime_status.blockers.size(), 2u);
  EXPECT_EQ(mixed.runtime_status.notes.size(), 2u);
  EXPECT_NE(mixed.runtime_status.notes[0], legacy);

  const NativeModelArtifactsSummary none = with_status("qwen4_exp", {}).summary();
  EXPECT_FALSE(none.runtime_status.ready);  // no blockers: nothing to admit
  EXPECT_EQ(none.runtime_status.notes.size(), 2u);

  // The same note and blocker under another family come back untouched, because the rewriting
  // hangs on the family's route.
  const NativeModelArtifactsSummary other_family = with_status("qwen3", {trunk}).summary();
  EXPECT_FALSE(other_family.runtime_status.ready);
  EXPECT_EQ(other_family.runtime_status.notes[0], legacy);
}

TEST(WhisperChecks, PositiveConfigInteger) {
  struct Case {
    std::string config;
    bool ok;
  };
  // The accepted range is 1 to 4294967295, the largest 32-bit value; one more is refused instead
  // of wrapping to 0. The number must be written as an integer, so 80.0 and "80" fail, and so does
  // a config whose top level is an array.
  const Case cases[] = {
      {R"({"n_mels": 80})", true},          {R"({"n_mels": 0})", false},    {R"({"n_mels": -1})", false},
      {R"({"n_mels": 80.0})", false},       {R"({"n_mels": "80"})", false}, {R"({"n_mels": null})", false},
      {R"({"n_mels": 4294967296})", false}, {R"({"other": 80})", false},    {R"([80])", false},
      {R"({"n_mels": 4294967295})", true},
  };
  for (const Case& c : cases) {
    auto config = base::json::parse(c.config);
    // Each case is well-formed JSON, so a refusal below comes from the check itself and not from
    // the parser.
    ASSERT_TRUE(config.ok());
    auto n = whisper_positive_config_u32(*config, "n_mels");
    EXPECT_EQ(n.ok(), c.ok) << c.config;
    if (!n.ok()) {
      // Zero, a wrong type, a missing key and an overflow share one message, which names only the
      // key.
      EXPECT_EQ(n.error().to_string(), "invalid native model manifest: Whisper config requires positive n_mels");
    }
  }
}

TEST(WhisperChecks, TensorShape) {
  NativeTensorSpec a;
  a.name = "encoder.conv1.weight";
  a.shape = {384, 80, 3};
  NativeTensorSpec b = a;
  // A second entry of the same name with another shape. The check for [384, 80, 3] passes only
  // because the first entry is the one that counts.
  b.shape = {1};
  const std::vector<NativeTensorSpec> tensors = {a, b};
  EXPECT_TRUE(check_whisper_tensor_shape(tensors, a.name, {384, 80, 3}).ok());
  // The expected shape is a prefix of the real one, which must still fail: the number of
  // dimensions has to agree too.
  auto wrong = check_whisper_tensor_shape(tensors, a.name, {384, 80});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "Whisper tensor encoder.conv1.weight shape [384, 80, 3], expected [384, 80]");
  auto missing = check_whisper_tensor_shape(tensors, "decoder.x", {1});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Whisper manifest is missing tensor decoder.x");
}

}  // namespace
}  // namespace zo::core
