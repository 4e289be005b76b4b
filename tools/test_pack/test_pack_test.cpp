/*
 * Checks generated model packs by writing them into temporary directories and reading them back
 * through the runtime's manifest, safetensors and tokenizer loaders. The parameterised suite
 * follows each listed tensor of a small pack down to its bytes and the spread of its values. The
 * other tests cover special tokens, seeding and sharding, conversion of the hub form and manifest
 * opening, and the last one runs only the option check. An ASSERT guards a result or size that
 * later lines rely on, while an EXPECT lets the remaining checks of the same pack run.
 */
#include "test_pack/test_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "array/array.h"
#include "array/half.h"
#include "array/ops.h"
#include "array/quantized.h"
#include "array/safetensors.h"
#include "base/env.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "core/convert/convert.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/validate.h"
#include "tokenizer/tokenizer.h"

namespace zo::tools {
namespace {

namespace fs = std::filesystem;

using TempDir = base::TempDir;

// Binary mode keeps offsets and byte comparisons exact on platforms that translate line ends. A
// file that cannot be opened yields an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The cast widens bf16 to float without loss. The eval must come before data() is read, and the
// values are copied out because f ends with this function.
std::vector<float> to_floats(const array::Array& a) {
  array::Array f = array::astype(a, array::Dtype::Float32);
  f.eval();
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// One parameter set of the suite. An empty tied leaves the choice to TestPackOptions::tied(),
// which the test also uses for its expectations, so both settled and default tying are covered.
struct Variant {
  TestPackFamily family;
  std::uint32_t bits;
  std::optional<bool> tied;
};

class TestPackVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(TestPackVariants, PackLoadsValidatesAndHoldsTheDescribedTensors) {
  const Variant v = GetParam();
  TempDir dir;
  TestPackOptions o;
  o.family = v.family;
  o.bits = v.bits;
  o.tie_word_embeddings = v.tied;
  ASSERT_TRUE(write_test_pack(dir.path(), o));

  auto artifacts = core::NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(artifacts) << artifacts.error().to_string();
  const core::NativeModelManifest& m = artifacts->manifest;
  ASSERT_TRUE(core::validate_native_model_manifest(dir.path(), m));
  EXPECT_EQ(m.model_family, family_name(v.family));
  EXPECT_EQ(m.tie_word_embeddings, o.tied());
  EXPECT_EQ(m.layer_count, 2u);
  EXPECT_EQ(m.hidden_size, 64u);

  // Qwen3 layers hold two tensors more than Llama3 layers, the two attention norms counted under
  // AttentionQNorm below. The 2 beside the layers is the embedding and the final norm. A tied
  // Llama3 pack thus lists 2 * 9 + 2 = 20 tensors, an untied Qwen3 pack 2 * 11 + 2 + 1 = 25.
  const bool qwen = v.family == TestPackFamily::Qwen3;
  const std::size_t per_layer = qwen ? 11 : 9;
  EXPECT_EQ(m.tensors.size(), 2 * per_layer + 2 + (o.tied() ? 0 : 1));
  // Indexing the map inserts a zero for a role that never occurred, so the expectations of 0 below
  // work without a lookup.
  std::map<core::NativeTensorRole, int> roles;
  for (const auto& t : m.tensors) roles[t.role]++;
  EXPECT_EQ(roles[core::NativeTensorRole::AttentionQNorm], qwen ? 2 : 0);
  EXPECT_EQ(roles[core::NativeTensorRole::LmHead], o.tied() ? 0 : 1);
  EXPECT_EQ(roles[core::NativeTensorRole::FinalNorm], 1);

  ASSERT_TRUE(fs::exists(dir.path() / "model.safetensors"));
  auto contents = array::load_safetensors((dir.path() / "model.safetensors").string());
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(contents->metadata.at("format"), "mlx");
  // The raw file is kept beside the parsed contents because the manifest's offsets count from the
  // start of the file, header included, while the loader works out its own positions. Comparing
  // both shows that they agree.
  const std::string file = read_all(dir.path() / "model.safetensors");

  for (const auto& spec : m.tensors) {
    SCOPED_TRACE(spec.name);
    ASSERT_TRUE(contents->tensors.count(spec.name));
    const array::Array& w = contents->tensors.at(spec.name);
    std::vector<std::uint64_t> shape(w.shape().begin(), w.shape().end());
    EXPECT_EQ(shape, spec.shape);
    // The manifest's byte range holds exactly the tensor's bytes.
    ASSERT_LE(spec.offset_bytes + spec.length_bytes, file.size());
    // Equal lengths are asserted before the memcmp, which reads w.nbytes() bytes from both sides.
    ASSERT_EQ(spec.length_bytes, w.nbytes());
    EXPECT_EQ(std::memcmp(file.data() + spec.offset_bytes, w.raw_data(), w.nbytes()), 0);

    // In these packs the one-dimensional tensors are the norms, which stay bf16 at any bit width.
    const bool norm = spec.shape.size() == 1;
    // Cuts the seven characters of ".weight", so "model.norm.weight" gives "model.norm", the stem
    // that ".scales" and ".biases" are added to.
    const std::string base = spec.name.substr(0, spec.name.size() - 7);
    if (norm || v.bits == 16) {
      EXPECT_EQ(w.dtype(), array::Dtype::Bfloat16);
      EXPECT_FALSE(spec.source_quantized);
      EXPECT_FALSE(spec.quantization.has_value());
      EXPECT_FALSE(contents->tensors.count(base + ".scales"));
      if (norm) {
        for (float x : to_floats(w)) EXPECT_NEAR(x, 1.0f, 0.11f);
      }
      continue;
    }
    EXPECT_EQ(w.dtype(), array::Dtype::Uint32);
    EXPECT_TRUE(spec.source_quantized);
    ASSERT_TRUE(spec.quantization.has_value());
    EXPECT_EQ(*spec.quantization, (core::NativeTensorQuantization{"affine", 64, v.bits}));
    const array::Array& scales = contents->tensors.at(base + ".scales");
    const array::Array& biases = contents->tensors.at(base + ".biases");
    EXPECT_EQ(scales.dtype(), array::Dtype::Bfloat16);
    EXPECT_EQ(biases.dtype(), array::Dtype::Bfloat16);
    // A packed row is counted in 32-bit words, so the real column count has to be worked back.
    // With 64 columns at 4 bits a row is 8 words, and 8 * 32 / 4 = 64; at 8 bits it is 16 words.
    // One scale and one bias serve each group of 64 columns.
    const std::uint64_t cols = spec.shape[1] * 32 / v.bits;
    EXPECT_EQ(scales.shape(1), static_cast<std::int32_t>(cols / 64));
    // Dequantised by the runtime, the values are the generator's uniform matrix: bounded by
    // 1/sqrt(cols) and spread over that range.
    std::vector<float> dense = to_floats(array::dequantize(w, scales, biases, 64, v.bits));
    ASSERT_EQ(dense.size(), spec.shape[0] * cols);
    // For 64 columns the bound is 1 / 8 = 0.125. The 2 percent of slack leaves room for
    // quantisation error at the ends of the range.
    const float bound = 1.0f / std::sqrt(static_cast<float>(cols));
    double sq = 0;
    for (float x : dense) {
      EXPECT_LE(std::fabs(x), bound * 1.02f);
      sq += static_cast<double>(x) * x;
    }
    // A uniform spread over [-b, b] has a root mean square of b / sqrt(3), about 0.072 for b =
    // 0.125. This catches tensors that stay within the bound but are all zero or badly scaled.
    const double rms = std::sqrt(sq / static_cast<double>(dense.size()));
    EXPECT_NEAR(rms, bound / std::sqrt(3.0), bound * 0.1);
  }
}

// Each family runs at all three widths, and between them the variants cover default, forced and
// refused tying.
INSTANTIATE_TEST_SUITE_P(
    Variants, TestPackVariants,
    ::testing::Values(Variant{TestPackFamily::Llama3, 4, {}}, Variant{TestPackFamily::Llama3, 8, true},
                      Variant{TestPackFamily::Llama3, 16, false}, Variant{TestPackFamily::Qwen3, 4, {}},
                      Variant{TestPackFamily::Qwen3, 8, false}, Variant{TestPackFamily::Qwen3, 16, true}));

TEST(TestPack, TokenizerLoadsWithFamilySpecialTokens) {
  for (TestPackFamily family : {TestPackFamily::Llama3, TestPackFamily::Qwen3}) {
    SCOPED_TRACE(family_name(family));
    TempDir dir;
    TestPackOptions o;
    o.family = family;
    ASSERT_TRUE(write_test_pack(dir.path(), o));
    auto tok = tokenizer::Tokenizer::from_file((dir.path() / "tokenizer.json").string());
    ASSERT_TRUE(tok) << tok.error();
    // The order of this list fixes the ids: entry i must sit at kTestPackBaseVocab + i, directly
    // after the regular vocabulary.
    const auto specials = family_special_tokens(family);
    EXPECT_EQ((*tok)->vocab_size(), kTestPackBaseVocab + specials.size());
    for (std::size_t i = 0; i < specials.size(); ++i) {
      EXPECT_EQ((*tok)->token_to_id(specials[i]), kTestPackBaseVocab + i);
    }
    // The two-byte characters show that bytes outside ASCII survive the round trip through the
    // byte-level alphabet.
    const std::string text = "Hello, the quick brown fox! \xC3\xA9t\xC3\xA9 42";
    // The text starts with a special token, which must come out as one id and not be split into
    // characters.
    auto ids = (*tok)->encode(specials[1] + text, false);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(ids->front(), kTestPackBaseVocab + 1);
    // The text has 36 bytes, so without merges there would be 37 ids with the special token. Fewer
    // than 36 is only possible when pairs are joined.
    EXPECT_LT(ids->size(), text.size());  // merges apply
    // The expected result is the text without its leading special token, so decoding has to leave
    // that token out.
    auto back = (*tok)->decode(*ids, true);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
    auto config = base::json::parse(read_all(dir.path() / "tokenizer_config.json"));
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->find("chat_template")->is_string());
  }
}

TEST(TestPack, SameSeedSameBytesAndShardsSplit) {
  TempDir a, b, c;
  TestPackOptions o;
  o.family = TestPackFamily::Qwen3;
  ASSERT_TRUE(write_test_pack(a.path(), o));
  ASSERT_TRUE(write_test_pack(b.path(), o));
  EXPECT_EQ(read_all(a.path() / "model.safetensors"), read_all(b.path() / "model.safetensors"));
  // From here the options differ in seed and shard size only. Tensor names and shapes stay as they
  // were, which lets the embeddings of both packs be compared over the same byte count at the end.
  o.seed = 7;
  o.max_shard_bytes = 40000;
  ASSERT_TRUE(write_test_pack(c.path(), o));
  EXPECT_FALSE(fs::exists(c.path() / "model.safetensors"));
  ASSERT_TRUE(fs::exists(c.path() / "model-00001-of-00003.safetensors"));
  ASSERT_TRUE(fs::exists(c.path() / "model-00003-of-00003.safetensors"));
  auto index = base::json::parse(read_all(c.path() / "model.safetensors.index.json"));
  ASSERT_TRUE(index);
  // The final norm belongs in the last shard and the embedding in the first, so the split follows
  // the order of the tensors.
  EXPECT_EQ(index->find("weight_map")->find("model.norm.weight")->as_string(), "model-00003-of-00003.safetensors");
  auto artifacts = core::NativeModelArtifacts::from_dir(c.path());
  ASSERT_TRUE(artifacts) << artifacts.error().to_string();
  auto first = array::load_safetensors((c.path() / "model-00001-of-00003.safetensors").string());
  ASSERT_TRUE(first);
  auto other = array::load_safetensors((a.path() / "model.safetensors").string());
  ASSERT_TRUE(other);
  const auto& w7 = first->tensors.at("model.embed_tokens.weight");
  const auto& w0 = other->tensors.at("model.embed_tokens.weight");
  // Comparing tensor bytes and not whole files matters here: the sharded files would differ even
  // if the seed had no effect.
  EXPECT_NE(std::memcmp(w7.raw_data(), w0.raw_data(), w0.nbytes()), 0);
}

// The manifest conversion makes of the hub form equals the one written directly, up to the
// order of the tensor list and the ledger of the quantisation companions (".scales"/".biases"),
// which no tensor rule names.
TEST(TestPack, HubCheckpointConvertsToTheDirectManifest) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  for (TestPackFamily family : kTestPackFamilies) {
    // The float type varies only at 16 bits, where the weights are stored as plain floats; the
    // quantised widths are run once each.
    for (auto [bits, dtype] : {std::pair{4u, TestPackFloat::Bf16},
                               {8u, TestPackFloat::Bf16},
                               {16u, TestPackFloat::Bf16},
                               {16u, TestPackFloat::F16},
                               {16u, TestPackFloat::F32}}) {
      SCOPED_TRACE(std::string(family_name(family)) + " " + std::to_string(bits) + " " +
                   std::string(float_name(dtype)));
      TempDir direct, hub;
      TestPackOptions o;
      o.family = family;
      o.bits = bits;
      o.float_dtype = dtype;
      o.max_shard_bytes = 60000;  // sharded, with an index
      ASSERT_TRUE(write_test_pack(direct.path(), o));
      // This is the one option that differs between the two packs, so any difference found below
      // comes from the hub form or from the conversion.
      o.hub_checkpoint = true;
      ASSERT_TRUE(write_test_pack(hub.path(), o));
      EXPECT_FALSE(fs::exists(hub.path() / core::kNativeManifestFileName));
      for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json", "generation_config.json",
                               "model.safetensors.index.json"}) {
        EXPECT_TRUE(fs::exists(hub.path() / name)) << name;
      }
      // The same shards, byte for byte.
      EXPECT_EQ(read_all(hub.path() / "model.safetensors.index.json"),
                read_all(direct.path() / "model.safetensors.index.json"));
      for (const auto& entry : fs::directory_iterator(direct.path())) {
        if (entry.path().extension() != ".safetensors") continue;
        EXPECT_EQ(read_all(hub.path() / entry.path().filename()), read_all(entry.path())) << entry.path();
      }

      auto converted = core::convert_hf_model_dir(hub.path());
      ASSERT_TRUE(converted.ok()) << converted.error().message();
      auto written = core::NativeModelArtifacts::from_dir(direct.path());
      ASSERT_TRUE(written) << written.error().to_string();
      core::NativeModelManifest got = std::move(converted).value();
      core::NativeModelManifest want = written->manifest;
      ASSERT_TRUE(core::validate_native_model_manifest(hub.path(), got));

      // The scales and biases beside each packed weight are that weight's companions, read with
      // it: none of them counts as dropped.
      EXPECT_EQ(got.dropped_tensors.count, 0u);
      EXPECT_EQ(got.dropped_tensors.media_role_hits, 0u);
      EXPECT_TRUE(got.dropped_tensors.names_sample.empty());
      // The ledger was checked on its own above. Taking over the other one lets the whole-manifest
      // comparison at the end cover the remaining fields.
      got.dropped_tensors = want.dropped_tensors;
      auto by_name = [](const core::NativeTensorSpec& a, const core::NativeTensorSpec& b) { return a.name < b.name; };
      // Both lists are sorted the same way, so that equal indexes hold the same tensor.
      std::sort(got.tensors.begin(), got.tensors.end(), by_name);
      std::sort(want.tensors.begin(), want.tensors.end(), by_name);
      ASSERT_EQ(got.tensors.size(), want.tensors.size());
      // Comparing entry by entry first names the tensor that differs; the comparison of the whole
      // manifests would not point to it.
      for (std::size_t i = 0; i < got.tensors.size(); ++i)
        EXPECT_EQ(got.tensors[i], want.tensors[i]) << want.tensors[i].name;
      EXPECT_EQ(got, want);
    }
  }
}

// Opening a pack checks the manifest against file metadata only: a tensor entry whose element
// type disagrees with its file's header, or a config.json that is not an object, does not stop
// the manifest from opening (the weight files' own headers describe what is read).
TEST(TestPack, ManifestOpeningReadsNoTensorHeadersOrConfig) {
  TempDir dir;
  TestPackOptions o;
  // At 16 bits the first tensor is a plain bf16 one, which the assertion on its dtype confirms
  // before the change. Otherwise the edit might alter nothing.
  o.bits = 16;
  ASSERT_TRUE(write_test_pack(dir.path(), o));
  const fs::path manifest_path = dir.path() / "model-manifest.json";
  auto doc = base::json::parse(read_all(manifest_path));
  ASSERT_TRUE(doc.ok());
  // This is a reference into doc, so setting the dtype changes the document that is written back.
  base::json::Value& first = doc->find("tensors")->items().at(0);
  ASSERT_EQ(first.find("dtype")->as_string(), "bf16");
  first.set("dtype", base::json::Value("f32"));
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before from_dir reads it.
  std::ofstream(manifest_path, std::ios::binary) << base::json::write(*doc);
  std::ofstream(dir.path() / "config.json", std::ios::binary) << "[]";
  auto opened = core::NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
}

TEST(TestPack, RefusesBadOptions) {
  // A case is one change to default options and the exact message expected. The lambdas capture
  // nothing, so they convert to plain function pointers.
  struct Case {
    void (*change)(TestPackOptions&);
    const char* message;
  };
  const Case cases[] = {
      {[](TestPackOptions& o) { o.bits = 3; }, "bits must be 4, 8 or 16 (bf16)"},
      {[](TestPackOptions& o) { o.group_size = 48; }, "group_size must be 32, 64 or 128"},
      {[](TestPackOptions& o) { o.hidden = 96; }, "hidden must be a multiple of group_size 64"},
      {[](TestPackOptions& o) { o.vocab = 1028; }, "vocab must be at least 1029"},
      {[](TestPackOptions& o) { o.kv_heads = 3; }, "heads must be a multiple of kv_heads"},
      {[](TestPackOptions& o) { o.per_layer_input = 64; },
       "per-layer inputs, KV-shared layers and global_head_dim need the gemma4 family"},
      {[](TestPackOptions& o) {
         o.family = TestPackFamily::EmbeddingGemma;
         o.bits = 16;
         o.per_layer_input = 16;
       },
       "embeddinggemma packs take per-layer inputs and KV-shared layers only (diffusion_gemma)"},
      {[](TestPackOptions& o) {
         // Three layers with two of them shared leave one layer of its own, which cannot be both
         // the sliding and the full one.
         o.family = TestPackFamily::DiffusionGemma;
         o.bits = 16;
         o.layers = 3;
         o.kv_shared_layers = 2;
       },
       "diffusion_gemma KV-shared layers need a sliding and a full layer of their own before them"},
      {[](TestPackOptions& o) {
         o.family = TestPackFamily::Gemma4;
         o.layers = 3;
         o.kv_shared_layers = 2;
       },
       "gemma4 KV-shared layers need a sliding and a full layer of their own before them"},
      {[](TestPackOptions& o) {
         // The default group size is 64, as the message for hidden = 96 shows, and 16 is not a
         // multiple of it.
         o.family = TestPackFamily::Gemma4;
         o.per_layer_input = 16;
       },
       "per_layer_input and heads * global_head_dim must be multiples of group_size"},
  };
  // Each case starts from fresh defaults, so no change carries over into the next.
  for (const Case& c : cases) {
    TestPackOptions o;
    c.change(o);
    auto r = check_test_pack_options(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // The counterpart of the refused hidden = 96: without quantisation there are no groups to fill,
  // so the same width is accepted at 16 bits.
  TestPackOptions bf16;
  bf16.bits = 16;
  bf16.hidden = 96;
  EXPECT_TRUE(check_test_pack_options(bf16));
}

}  // namespace
}  // namespace zo::tools
