/*
 * Loads small generated packs from temporary directories and checks the resulting weights, or the
 * exact error, against what was written. Most tests go through load_weights_with_session_budget; a
 * few call assemble_layers directly to set the packing switches or to measure a single assembly.
 * Failures are provoked by editing the manifest in memory, the files on disk, or environment
 * variables and overrides. The streaming override, the logging setup and the buffer-cap decision
 * belong to the whole process, so tests that change them must put them back or reset them.
 */
#include "model/runner/load_weights.h"

#include "model/expert_stream/expert_stack_pager.h"

#include "model/weights/glm_mtp_weights.h"
#include "model/weights/layer_assembly.h"
#include "model/weights/weight_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/expert_stream/stream_mode.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/fastpath/switch_cell.h"
#include "model/runner/family_modules.h"
#include "model/weights/test_arrays.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
namespace ops = mlx_sys::ops;
using core::NativeModelArtifacts;
using testing::TempDir;
using testing::values_f32;
using tools::TestPackFamily;
using tools::TestPackOptions;

using testing::error_text;

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. A pack that failed to write still shows its error text.
NativeModelArtifacts make_pack(const fs::path& dir, const TestPackOptions& o) {
  auto written = tools::write_test_pack(dir, o);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  auto art = NativeModelArtifacts::from_dir(dir);
  EXPECT_TRUE(art.ok()) << (art.ok() ? "" : art.error().to_string());
  return std::move(art).value();
}

// Every tensor of the pack's files, read independently of the loader.
mlx_sys::io::TensorMap read_files(const NativeModelArtifacts& art) {
  mlx_sys::io::TensorMap all;
  for (const auto& s : art.manifest.tensors) {
    auto m = mlx_sys::io::load_safetensors((art.root_dir / s.file).string());
    EXPECT_TRUE(m.ok());
    // A file is read again for each tensor the manifest places in it, so the same names arrive
    // repeatedly; overwriting is harmless because the contents are equal.
    for (auto& [name, a] : *m) all.insert_or_assign(name, a);
  }
  return all;
}

// The dense values of a record (dequantised when quantised).
std::vector<float> dense_values(const QuantizedWeight& w) {
  // Comparing dequantised values lets packed, split and dense records be held against each other
  // whatever their storage.
  if (!w.scales) return values_f32(w.weight);
  return values_f32(ops::dequantize(w.weight, *w.scales, w.biases ? &*w.biases : nullptr, w.group_size, w.bits));
}

std::vector<float> dense_reference(mlx_sys::io::TensorMap& ref, const std::string& weight_name, int32_t group,
                                   int32_t bits) {
  const MlxArray& w = ref.at(weight_name);
  // Uint32 storage marks packed quantised words; any other type is read as plain values.
  if (w.dtype() != mlx_sys::MlxDtype::Uint32) return values_f32(w);
  // Cuts the seven characters of ".weight" to reach the sidecar names: "lm_head.weight" gives
  // "lm_head.scales" and "lm_head.biases".
  std::string base = weight_name.substr(0, weight_name.size() - 7);
  return values_f32(ops::dequantize(w, ref.at(base + ".scales"), &ref.at(base + ".biases"), group, bits));
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Variant {
  TestPackFamily family;
  uint32_t bits;
  bool tied;
};

// Covers two families, three bit widths and tied or untied heads, twelve packs in all, each in its
// own directory.
TEST(LoadWeights, EveryGeneratorVariantLoadsWhatWasWritten) {
  for (TestPackFamily family : {TestPackFamily::Llama3, TestPackFamily::Qwen3}) {
    for (uint32_t bits : {4u, 8u, 16u}) {
      for (bool tied : {false, true}) {
        SCOPED_TRACE(std::string(tools::family_name(family)) + " bits " + std::to_string(bits) +
                     (tied ? " tied" : " untied"));
        TempDir dir;
        TestPackOptions o;
        o.family = family;
        o.bits = bits;
        o.tie_word_embeddings = tied;
        NativeModelArtifacts art = make_pack(dir.path(), o);
        auto loaded = load_weights_with_session_budget(art, std::nullopt);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        const ModelWeights& w = *loaded;
        auto ref = read_files(art);
        // A width of 16 stands for an unquantised pack in this test; 4 and 8 are quantised with
        // groups of 64.
        const bool q = bits != 16;
        const int32_t g = 64, b = static_cast<int32_t>(bits);

        // Every projection record: shape, mode, bits, group size, element type and values.
        auto check = [&](const QuantizedWeight& rec, const std::string& name) {
          SCOPED_TRACE(name);
          EXPECT_EQ(rec.scales.has_value(), q);
          EXPECT_EQ(rec.biases.has_value(), q);
          EXPECT_EQ(rec.mode, "affine");
          // A dense record is still expected to carry group size 64 and 4 bits. These fields say
          // nothing about its storage, so whether a record is quantised must be read from its
          // scales.
          EXPECT_EQ(rec.group_size, q ? g : 64);
          EXPECT_EQ(rec.bits, q ? b : 4);
          EXPECT_EQ(rec.weight.dtype(), q ? mlx_sys::MlxDtype::Uint32 : mlx_sys::MlxDtype::Bfloat16);
          EXPECT_EQ(rec.weight.shape(), ref.at(name).shape());
          EXPECT_EQ(dense_values(rec), dense_reference(ref, name, g, b));
        };
        check(w.embedding, "model.embed_tokens.weight");
        EXPECT_EQ(values_f32(*w.final_norm), values_f32(ref.at("model.norm.weight")));
        ASSERT_EQ(w.layers.size(), 2u);
        for (uint32_t il = 0; il < 2; ++il) {
          const LayerWeights& l = w.layers[il];
          const std::string p = "model.layers." + std::to_string(il) + ".";
          check(*l.q_proj, p + "self_attn.q_proj.weight");
          check(*l.k_proj, p + "self_attn.k_proj.weight");
          check(*l.v_proj, p + "self_attn.v_proj.weight");
          check(*l.o_proj, p + "self_attn.o_proj.weight");
          check(*l.gate_proj, p + "mlp.gate_proj.weight");
          check(*l.up_proj, p + "mlp.up_proj.weight");
          check(*l.down_proj, p + "mlp.down_proj.weight");
          EXPECT_EQ(values_f32(l.attn_norm), values_f32(ref.at(p + "input_layernorm.weight")));
          EXPECT_EQ(values_f32(l.ffn_norm), values_f32(ref.at(p + "post_attention_layernorm.weight")));
          EXPECT_FALSE(l.attn_post_norm.has_value());
          EXPECT_EQ(l.q_norm.has_value(), family == TestPackFamily::Qwen3);
          EXPECT_EQ(l.k_norm.has_value(), family == TestPackFamily::Qwen3);
          // q, k and v packed at load: their rows in that order.
          ASSERT_TRUE(l.qkv_proj.has_value());
          // Values are read out row by row and the three parts have equal row lengths, so joining
          // their value lists is the same as stacking their rows.
          EXPECT_EQ(dense_values(*l.qkv_proj),
                    concat({dense_values(*l.q_proj), dense_values(*l.k_proj), dense_values(*l.v_proj)}));
          // Dense gate/up packing: never for the qwen family below 6 bits.
          EXPECT_EQ(l.gate_up_proj.has_value(), family == TestPackFamily::Llama3);
          if (l.gate_up_proj) {
            EXPECT_EQ(dense_values(*l.gate_up_proj), concat({dense_values(*l.gate_proj), dense_values(*l.up_proj)}));
          }
          EXPECT_FALSE(l.gate_exps || l.expert_source || l.linear_attention || l.mla);
        }
        if (tied) {
          EXPECT_EQ(dense_values(w.lm_head), dense_values(w.embedding));
          // Equal values would also pass for a copy, so the quantised case compares buffer
          // addresses. The dense case is left out because its storage is not Uint32.
          if (q) {
            EXPECT_EQ(w.lm_head.weight.data_u32().data(), w.embedding.weight.data_u32().data())
                << "shares the embedding";
          }
        } else {
          check(w.lm_head, "lm_head.weight");
        }
        EXPECT_EQ(w.lm_head.weight_t.has_value(), !q) << "dense heads get their transposed copy";
        EXPECT_FALSE(w.expert_pager || w.mtp || qwen4_exp_weights(w).trunk);
      }
    }
  }
}

TEST(LoadWeights, MemoryMappedReadingGivesTheSameWeights) {
  TempDir dir;
  NativeModelArtifacts art = make_pack(dir.path(), TestPackOptions{});
  auto plain = load_weights_with_session_budget(art, std::nullopt);
  // Declared after the first load, so only the second one reads with memory mapping. The override
  // ends with the scope.
  base::ScopedEnvOverride mmap("ZO_MMAP_WEIGHTS", "true");
  auto mapped = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(plain.ok() && mapped.ok());
  EXPECT_EQ(dense_values(*mapped->layers[1].qkv_proj), dense_values(*plain->layers[1].qkv_proj));
  EXPECT_EQ(dense_values(mapped->lm_head), dense_values(plain->lm_head));
}

TEST(LoadWeights, ShardedPackReadsEveryShard) {
  TempDir dir;
  TestPackOptions o;
  o.max_shard_bytes = 20000;
  NativeModelArtifacts art = make_pack(dir.path(), o);
  std::set<std::string> files;
  for (const auto& s : art.manifest.tensors) files.insert(s.file);
  // Guards the test itself: if the small shard limit stopped splitting the pack, the load below
  // would prove nothing about shards.
  EXPECT_GT(files.size(), 2u);
  auto loaded = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  EXPECT_EQ(loaded->layers.size(), 2u);
}

// Packing q/k/v and gate/up at load keeps each weight once: the split records read their rows
// of the packed buffers, so assembling the layers holds no more than the tensors read.
TEST(LoadWeights, PackedProjectionsHoldEachWeightOnce) {
  // Runs once quantised and once dense, since the quantised records have scales and biases to
  // share as well.
  for (uint32_t bits : {4u, 16u}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    TempDir dir;
    TestPackOptions o;
    o.bits = bits;
    // The projections must be large compared with the allocator's rounding, or the quarter bound
    // on growth below could fail without any duplicate being held.
    o.hidden = 256;
    o.intermediate = 512;
    NativeModelArtifacts art = make_pack(dir.path(), o);
    // Adds up the stored bytes of just the five projections that get packed; this is what a second
    // copy of them would cost.
    int64_t split_bytes = 0;
    for (const auto& s : art.manifest.tensors) {
      for (Role r : {Role::AttentionQ, Role::AttentionK, Role::AttentionV, Role::FfnGate, Role::FfnUp}) {
        if (s.role == r) split_bytes += static_cast<int64_t>(s.length_bytes);
      }
    }
    LoadedTensors tensors;
    for (auto& [name, a] : read_files(art)) tensors.emplace(name, a);
    mlx_sys::transforms::clear_cache();
    // Read when the temporary map from read_files is gone and `tensors` holds the arrays, so the
    // later difference counts what assembly adds.
    const uint64_t before = mlx_sys::mempressure::device_active_bytes().value();
    auto layers = assemble_layers(art.manifest, core::family_traits(art.manifest.model_family), tensors, {},
                                  PackingSwitches{true, true}, families::family_module_table().weight_hooks);
    ASSERT_TRUE(layers.ok()) << error_text(layers);
    mlx_sys::transforms::clear_cache();
    // Keeping the separate q/k/v and gate/up arrays beside the packed ones would add split_bytes
    // (the difference left is the allocator's rounding of the packed blocks).
    const int64_t grown = static_cast<int64_t>(mlx_sys::mempressure::device_active_bytes().value() - before);
    // The byte difference is taken unsigned and then cast to signed. If assembly released more
    // than it added, say 1000 bytes before and 900 after, the wrapped result becomes -100 and
    // still meets the bound.
    EXPECT_LT(grown, split_bytes / 4) << "split projections hold " << split_bytes << " bytes";
    for (const LayerWeights& l : *layers) {
      ASSERT_TRUE(l.qkv_proj && l.gate_up_proj);
      auto first_byte = [](const MlxArray& a) { return a.data_bytes().data(); };
      // Total bytes over rows gives the stride of one packed row, whatever the element type or bit
      // width.
      auto row_bytes = [](const MlxArray& a) { return a.data_bytes().size() / a.shape()[0]; };
      const QuantizedWeight& qkv = *l.qkv_proj;
      const QuantizedWeight& gate_up = *l.gate_up_proj;
      const size_t q_rows = l.q_proj->weight.shape()[0], k_rows = l.k_proj->weight.shape()[0];
      const size_t gate_rows = l.gate_proj->weight.shape()[0];
      // Address checks prove the sharing that the byte count only suggests: q starts at the packed
      // buffer, k lies q_rows further on, and v lies q_rows + k_rows further on.
      EXPECT_EQ(first_byte(l.q_proj->weight), first_byte(qkv.weight));
      EXPECT_EQ(first_byte(l.k_proj->weight), first_byte(qkv.weight) + q_rows * row_bytes(qkv.weight));
      EXPECT_EQ(first_byte(l.v_proj->weight), first_byte(qkv.weight) + (q_rows + k_rows) * row_bytes(qkv.weight));
      EXPECT_EQ(first_byte(l.gate_proj->weight), first_byte(gate_up.weight));
      EXPECT_EQ(first_byte(l.up_proj->weight), first_byte(gate_up.weight) + gate_rows * row_bytes(gate_up.weight));
      if (bits != 16) {
        // Scales and biases have row strides of their own, so their offsets are worked out from
        // their own arrays and not from the weight's.
        EXPECT_EQ(first_byte(*l.v_proj->scales), first_byte(*qkv.scales) + (q_rows + k_rows) * row_bytes(*qkv.scales));
        EXPECT_EQ(first_byte(*l.up_proj->biases), first_byte(*gate_up.biases) + gate_rows * row_bytes(*gate_up.biases));
      }
    }
  }
}

TEST(LoadWeights, PackingSwitchesOff) {
  TempDir dir;
  NativeModelArtifacts art = make_pack(dir.path(), TestPackOptions{});
  LoadedTensors tensors;
  for (auto& [name, a] : read_files(art)) tensors.emplace(name, a);
  // Calling assemble_layers directly lets the test pass the switches as arguments instead of
  // changing the process environment.
  auto layers = assemble_layers(art.manifest, core::family_traits(art.manifest.model_family), tensors, {},
                                PackingSwitches{false, false}, families::family_module_table().weight_hooks);
  ASSERT_TRUE(layers.ok()) << error_text(layers);
  EXPECT_FALSE((*layers)[0].qkv_proj || (*layers)[0].gate_up_proj);
  EXPECT_TRUE((*layers)[0].q_proj && (*layers)[0].gate_proj);
}

// The layers of a load read the family's facts found once for the load: assembling more
// layers searches the architecture registry no more often.
TEST(LoadWeights, AssemblySearchesTheRegistryOncePerLoadWhateverItsLayers) {
  // Returns how many registry searches one assembly makes for a given layer count. The single
  // family_traits call falls inside the measured span, so it adds the same amount to both results.
  const auto lookups = [](std::uint32_t layers) {
    TempDir dir;
    TestPackOptions o;
    o.layers = layers;
    NativeModelArtifacts art = make_pack(dir.path(), o);
    LoadedTensors tensors;
    for (auto& [name, a] : read_files(art)) tensors.emplace(name, a);
    // Read after the pack is written and loaded, so searches made by those steps are not counted.
    const std::uint64_t before = core::family_lookup_count();
    EXPECT_TRUE(assemble_layers(art.manifest, core::family_traits(art.manifest.model_family), tensors, {},
                                PackingSwitches{true, true}, families::family_module_table().weight_hooks)
                    .ok());
    return core::family_lookup_count() - before;
  };
  // Compares two layer counts rather than a fixed number, so the test allows a constant number of
  // searches but none that grows with the layers.
  EXPECT_EQ(lookups(6), lookups(2));
}

// Manifest edits that break a load, with the exact error each gives.
TEST(LoadWeights, BrokenManifestsGiveTheirErrors) {
  TempDir dir;
  TestPackOptions o;
  o.family = TestPackFamily::Qwen3;
  const NativeModelArtifacts good = make_pack(dir.path(), o);
  // Returns a reference that the edits write through. An unknown name is reported as a failure,
  // and the first tensor is returned only because some reference is needed.
  auto entry = [](NativeModelArtifacts& a, const std::string& name) -> core::NativeTensorSpec& {
    for (auto& s : a.manifest.tensors) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << name;
    return a.manifest.tensors.front();
  };
  auto erase = [](NativeModelArtifacts& a, const std::string& name) {
    std::erase_if(a.manifest.tensors, [&](const core::NativeTensorSpec& s) { return s.name == name; });
  };
  struct Case {
    std::function<void(NativeModelArtifacts&)> edit;
    std::string error;
  };
  // Each edit changes the manifest while the files stay as written, so the error comes from the
  // two disagreeing or from the manifest itself. Giving the embedding a layer index counts as
  // missing, because lookups match role and layer together. Clearing tie_word_embeddings makes the
  // loader ask for an lm_head that this pack lacks.
  const Case cases[] = {
      {[&](auto& a) { erase(a, "model.embed_tokens.weight"); }, "required tensor role missing: token_embedding[None]"},
      {[&](auto& a) { entry(a, "model.embed_tokens.weight").layer_index = 0; },
       "required tensor role missing: token_embedding[None]"},
      {[&](auto& a) { erase(a, "model.norm.weight"); }, "required tensor role missing: final_norm[None]"},
      {[&](auto& a) { a.manifest.tie_word_embeddings = false; }, "required tensor role missing: lm_head[None]"},
      {[&](auto& a) { erase(a, "model.layers.1.input_layernorm.weight"); },
       "required tensor role missing: attn_norm[Some(1)]"},
      {[&](auto& a) { erase(a, "model.layers.0.mlp.up_proj.weight"); },
       "required tensor role missing: up_proj[Some(0)]"},
      {[&](auto& a) { erase(a, "model.layers.0.self_attn.o_proj.weight"); },
       "required tensor role missing: o_proj[Some(0)]"},
      {[&](auto& a) { entry(a, "model.layers.0.self_attn.q_proj.weight").name = "model.layers.0.self_attn.q.weight"; },
       "tensor not found: model.layers.0.self_attn.q.weight"},
      {[&](auto& a) { entry(a, "model.layers.0.input_layernorm.weight").source_quantized = true; },
       "quantized tensor metadata missing: model.layers.0.input_layernorm.scales"},
      {[&](auto& a) { entry(a, "model.layers.0.self_attn.k_proj.weight").source_quantized = false; },
       "invalid layer tensor layout: tensor model.layers.0.self_attn.k_proj.weight has MLX quantization sidecar "
       "tensors but source_quantized is false"},
      {[&](auto& a) {
         // The norm is a role loaded as a bare array, so a quantisation descriptor on it is
         // refused rather than ignored.
         auto& s = entry(a, "model.layers.1.self_attn.q_norm.weight");
         s.quantization = core::NativeTensorQuantization{"affine", 64, 4};
       },
       "invalid layer tensor layout: tensor model.layers.1.self_attn.q_norm.weight is quantized but role "
       "AttentionQNorm is loaded as a plain tensor"},
      {[&](auto& a) { entry(a, "model.layers.0.self_attn.v_proj.weight").quantization->bits = 0; },
       "invalid layer tensor layout: tensor model.layers.0.self_attn.v_proj.weight has unsupported quantization "
       "descriptor bits=0 group_size=64"},
      {[&](auto& a) { a.manifest.model_family = "qwen4_exp"; },
       "invalid layer tensor layout: qwen4_exp manifest is missing partial_rotary_factor"},
      {[&](auto& a) {
         // Gives layer 1, which already has full-attention tensors, one linear-attention role. The
         // layer is rejected for mixing the two kinds, before the made-up tensor name is looked
         // up.
         auto s = entry(a, "model.layers.0.self_attn.q_norm.weight");
         s.name = "model.layers.0.linear_attn.conv1d.weight";
         s.role = Role::LinearAttentionConv1d;
         s.layer_index = 1;
         a.manifest.tensors.push_back(s);
       },
       "invalid layer tensor layout: layer Some(1) mixes full-attention and linear-attention tensor roles"},
      // A unified Gemma 4 role makes its loader take the whole embedder set.
      {[&](auto& a) {
         auto s = entry(a, "model.layers.0.self_attn.q_norm.weight");
         s.name = "gemma4_unified.patch_dense.weight";
         s.role = Role::Gemma4UnifiedVisionPatchDense;
         s.layer_index.reset();
         a.manifest.tensors.push_back(s);
       },
       "tensor not found: gemma4_unified.patch_dense.weight"},
  };
  for (const Case& c : cases) {
    // Starts each case from a fresh copy, so one edit never carries over into the next.
    NativeModelArtifacts art = good;
    c.edit(art);
    EXPECT_EQ(error_text(load_weights_with_session_budget(art, std::nullopt)), c.error);
  }
}

// The media loaders run in a fixed order, so of two broken towers the document encoder's is
// reported before the Qwen tower's.
TEST(LoadWeights, MediaLoadersReportInTheirOrder) {
  TempDir dir;
  TestPackOptions o;
  o.family = TestPackFamily::Qwen3;
  NativeModelArtifacts art = make_pack(dir.path(), o);
  // A copy of an existing entry is enough here: the role alone makes the loader of a tower run.
  core::NativeTensorSpec extra = art.manifest.tensors.front();
  extra.layer_index.reset();
  extra.role = Role::Qwen3VlVisionPatchEmbed;
  art.manifest.tensors.push_back(extra);
  // The replaced config names a vision model but has no vision_config, which is the fault the Qwen
  // loader reports.
  testing::put_text(dir.path() / "config.json", R"({"model_type": "qwen3_vl"})");
  // The first load has only the Qwen fault, which shows that this error really occurs. It must
  // then disappear behind the other one.
  const std::string qwen_error = error_text(load_weights_with_session_budget(art, std::nullopt));
  EXPECT_NE(qwen_error.find("Qwen checkpoint has no vision_config"), std::string::npos) << qwen_error;

  extra.role = Role::UnlimitedOcrProjector;
  // Appended after the Qwen entry, yet reported first, so the order of the loaders decides and not
  // the order of the manifest.
  art.manifest.tensors.push_back(extra);
  EXPECT_EQ(error_text(load_weights_with_session_budget(art, std::nullopt)),
            "required tensor role missing: unlimited_ocr vision (sam_model.* leftover tensors)");
}

// A multimodal checkpoint whose tower this build has no loader for still loads its text model.
TEST(LoadWeights, AVisionConfigWithoutATowerLoaderLeavesTheTextModel) {
  for (TestPackFamily family : {TestPackFamily::Mistral3, TestPackFamily::Llama4, TestPackFamily::Llama3}) {
    SCOPED_TRACE(tools::family_name(family));
    TempDir dir;
    TestPackOptions o;
    o.family = family;
    NativeModelArtifacts art = make_pack(dir.path(), o);
    // The config is changed only after the artifacts were read, so the manifest stays that of a
    // plain text pack and just the file mentions a vision tower.
    std::ifstream in(dir.path() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    auto config = base::json::parse(text.str());
    ASSERT_TRUE(config.ok());
    base::json::Value vision = base::json::Value::object();
    vision.set("hidden_size", 16);
    vision.set("num_hidden_layers", 1);
    config->set("vision_config", std::move(vision));
    testing::put_text(dir.path() / "config.json", base::json::write(*config));
    auto loaded = load_weights_with_session_budget(art, std::nullopt);
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    EXPECT_EQ(loaded->layers.size(), art.manifest.layer_count);
  }
}

TEST(LoadWeights, MissingAndTruncatedFiles) {
  TempDir dir;
  TestPackOptions o;
  o.max_shard_bytes = 20000;
  const NativeModelArtifacts art = make_pack(dir.path(), o);
  const std::string last = art.manifest.tensors.back().file;
  const fs::path path = dir.path() / last;
  const auto size = fs::file_size(path);
  // Cuts 16 bytes off the end of the file that holds the manifest's last tensor, so the file
  // exists but is too short for its contents.
  fs::resize_file(path, size - 16);
  // Mapped and plain reading must both refuse the short file with the same error prefix.
  for (const char* mmap : {"0", "1"}) {
    base::ScopedEnvOverride env("ZO_MMAP_WEIGHTS", mmap);
    std::string text = error_text(load_weights_with_session_budget(art, std::nullopt));
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix; the
    // rest of the message is not compared.
    EXPECT_EQ(text.rfind("weight file not found or empty: ", 0), 0u) << text;
  }
  fs::remove(path);
  std::string text = error_text(load_weights_with_session_budget(art, std::nullopt));
  EXPECT_EQ(text.rfind("weight file not found or empty: ", 0), 0u) << text;
}

TEST(LoadWeights, ExpertStreamingChoices) {
  TempDir dir;
  const NativeModelArtifacts art = make_pack(dir.path(), TestPackOptions{});
  // The override stays set until it is replaced or cleared, and so affects every later load in the
  // process. Here streaming is demanded while the pack has no plan file, which is an error rather
  // than a resident load.
  set_stream_experts_override(StreamExpertsMode::On);
  EXPECT_EQ(error_text(load_weights_with_session_budget(art, std::nullopt)),
            ExpertStreamError::manifest_missing().to_string());
  set_stream_experts_override(StreamExpertsMode::Off);
  // The unnamed stream is closed at the end of this statement, so the plan is complete on disk
  // before the next load. The plan is required and gives an estimate of 77 bytes, which the error
  // below has to repeat.
  std::ofstream(dir.path() / "zo_expert_stream.json")
      << R"({"schema_version": "zoquant.expert-stream.v1", "mode": "layer-stack", "num_experts": 8, "required": true,
             "estimated_full_resident_bytes": 77,
             "tensors": [{"name": "x.weight", "file": "model.safetensors", "layer": 0, "proj": "down", "bits": 4,
                          "group_size": 64, "expert_axis": 0, "num_experts": 8}]})";
  EXPECT_EQ(error_text(load_weights_with_session_budget(art, std::nullopt)),
            ExpertStreamError::pack_requires_streaming(77).to_string());
  // A required plan streams in Auto mode: the planned layer pages through the model's pager.
  set_stream_experts_override(StreamExpertsMode::Auto);
  auto streamed = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(streamed.ok()) << error_text(streamed);
  ASSERT_TRUE(streamed.value().expert_pager);
  // The plan names one layer, number 0, so the budget is one layer, and layer 1 keeps no expert
  // source.
  EXPECT_EQ(streamed.value().expert_pager->layer_budget(), 1u);
  ASSERT_TRUE(streamed.value().layers[0].expert_source);
  EXPECT_EQ(streamed.value().layers[0].expert_source->layer(), 0u);
  EXPECT_FALSE(streamed.value().layers[1].expert_source);
  // Clears the override and the plan so that the last load runs under default choices, this time
  // with a session budget.
  set_stream_experts_override(std::nullopt);
  fs::remove(dir.path() / "zo_expert_stream.json");
  EXPECT_TRUE(load_weights_with_session_budget(art, SessionBudget{4096, 2048}).ok());
}

// In auto mode a chosen plan that is not required asks the session memory policy, with the
// session's KV budget and the plan's estimate, whether the pack fits resident; a yes loads it
// resident. On mode and a load without a session budget never ask; a required plan always
// streams.
TEST(LoadWeights, AutoStreamingAsksTheSessionPolicy) {
  TempDir dir;
  const NativeModelArtifacts art = make_pack(dir.path(), TestPackOptions{});
  // Rewrites the plan file in full; only the `required` flag differs between calls. The estimate
  // is 2^62 bytes, far beyond any real memory.
  auto write_plan = [&](bool required) {
    std::ofstream(dir.path() / "zo_expert_stream.json")
        << R"({"schema_version": "zoquant.expert-stream.v1", "mode": "layer-stack", "num_experts": 8, "required": )"
        << (required ? "true" : "false") << R"(, "estimated_full_resident_bytes": 4611686018427387904,
             "tensors": [{"name": "x.weight", "file": "model.safetensors", "layer": 0, "proj": "down", "bits": 4,
                          "group_size": 64, "expert_axis": 0, "num_experts": 8}]})";
  };
  struct Asked {
    int calls = 0;
    uint64_t kv_tokens = 0, chunk = 0, bytes = 0;
    bool required = true;
  } asked;
  bool answer = true;
  // Stands in for the memory policy: it records its arguments, counts the calls and returns
  // whatever `answer` holds at that moment. It captures by reference, so later changes to `answer`
  // take effect.
  const ResidentFitCheck fits = [&](const NativeModelArtifacts& a, uint64_t kv_tokens, uint64_t chunk, uint64_t bytes,
                                    bool required) {
    EXPECT_EQ(a.root_dir, art.root_dir);
    asked = {asked.calls + 1, kv_tokens, chunk, bytes, required};
    return answer;
  };
  write_plan(false);
  set_stream_experts_override(StreamExpertsMode::Auto);
  auto resident = load_weights_with_session_budget(art, SessionBudget{4096, 512}, fits);
  ASSERT_TRUE(resident.ok()) << error_text(resident);
  // A yes loads the pack resident in spite of the 2^62-byte estimate, so the callback's answer
  // decides and the loader applies no size limit of its own.
  EXPECT_FALSE(resident.value().expert_pager);
  EXPECT_FALSE(resident.value().layers[0].expert_source);
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.kv_tokens, 4096u);
  EXPECT_EQ(asked.chunk, 512u);
  EXPECT_EQ(asked.bytes, 4611686018427387904u);
  EXPECT_FALSE(asked.required);

  answer = false;
  auto streamed = load_weights_with_session_budget(art, SessionBudget{4096, 512}, fits);
  ASSERT_TRUE(streamed.ok()) << error_text(streamed);
  EXPECT_TRUE(streamed.value().expert_pager);
  // The count rises from 1 to 2: the policy is asked again at each load, and the earlier yes is
  // not remembered.
  EXPECT_EQ(asked.calls, 2);

  // Set back to yes on purpose. If the next loads wrongly asked the policy, they would come out
  // resident and the pager checks would fail.
  answer = true;
  auto unbudgeted = load_weights_with_session_budget(art, std::nullopt, fits);
  ASSERT_TRUE(unbudgeted.ok()) << error_text(unbudgeted);
  EXPECT_TRUE(unbudgeted.value().expert_pager);
  set_stream_experts_override(StreamExpertsMode::On);
  auto on = load_weights_with_session_budget(art, SessionBudget{4096, 512}, fits);
  ASSERT_TRUE(on.ok()) << error_text(on);
  EXPECT_TRUE(on.value().expert_pager);
  // Still 2: neither the load without a budget nor the one in On mode reached the callback.
  EXPECT_EQ(asked.calls, 2);
  // A required plan streams whatever the policy would answer.
  write_plan(true);
  set_stream_experts_override(StreamExpertsMode::Auto);
  auto required = load_weights_with_session_budget(art, SessionBudget{4096, 512}, fits);
  // Cleared before the assertions, so a failure there cannot leave Auto mode set for later tests.
  set_stream_experts_override(std::nullopt);
  ASSERT_TRUE(required.ok()) << error_text(required);
  EXPECT_TRUE(required.value().expert_pager);
}

TEST(LoadWeights, SidecarsAndDraftHeads) {
  TempDir dir;
  const NativeModelArtifacts art = make_pack(dir.path(), TestPackOptions{});
  // The provenance manifest without its weights file is a hard error, unlike the broken MTP file
  // further down.
  std::ofstream(dir.path() / "zoquant_vision_sidecar_manifest.json") << "{}";
  EXPECT_EQ(error_text(load_weights_with_session_budget(art, std::nullopt)),
            "invalid ZOQuant vision sidecar: provenance manifest " +
                (dir.path() / "zoquant_vision_sidecar_manifest.json").string() +
                " exists but vision.safetensors is missing");
  // The skip switch follows the boolean rule of every switch (surrounding white space trimmed,
  // any letter case), and it is read anew at every load.
  for (const auto& [value, skips] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" 1 ", true}, {"\tTrue", true}, {"yes", true}, {"0", false}, {"", false}, {"skip", false}}) {
    // The incomplete sidecar is still on disk, so a load succeeds exactly when the value counts as
    // true. An empty string and an unknown word such as "skip" both count as false.
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_VISION_SIDECAR", value);
    EXPECT_EQ(load_weights_with_session_budget(art, std::nullopt).ok(), skips) << "[" << value << "]";
  }
  // Must go before the MTP part, or the vision error would fail that load first.
  fs::remove(dir.path() / "zoquant_vision_sidecar_manifest.json");
  // A broken MTP sidecar never fails the load: the model serves without the head.
  std::ofstream(dir.path() / "mtp.safetensors") << "x";
  // A single "x" is not a valid safetensors file. The load still succeeds and both kinds of draft
  // head stay absent.
  auto loaded = load_weights_with_session_budget(art, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  EXPECT_FALSE(loaded.value().mtp);
  EXPECT_FALSE(glm_mtp_head(loaded.value()));
}

// The convolution layout of the linear-attention layers is checked once every layer is built, so
// a later layer's missing tensor is what a pack with both faults reports.
TEST(LoadWeights, ConvolutionLayoutIsCheckedAfterTheLastLayer) {
  TempDir dir;
  TestPackOptions o;
  o.family = TestPackFamily::Qwen35;
  o.layers = 2;
  o.full_attention_interval = 2;  // layer 0 gated-delta, layer 1 full attention
  NativeModelArtifacts art = make_pack(dir.path(), o);
  // The pack is stored in the array library's layout: sanitising it as a raw checkpoint swaps
  // its convolution into the raw [conv_dim, 1, kernel] layout.
  art.manifest.weight_sanitize = core::WeightSanitize::HfToMlx;
  // With only the layout fault present, the error names layer 0. This first half proves that the
  // fault is real before a second one is added.
  const std::string bad = error_text(load_weights_with_session_budget(art, std::nullopt));
  EXPECT_EQ(bad.rfind("unsanitized weights: linear attention layer 0 conv1d shape [", 0), 0u) << bad;
  // Removes a required tensor of layer 1 while the layout fault of layer 0 remains. Checking each
  // layout as its layer is built would report layer 0 first, so the o_proj error shows that the
  // check waits for the last layer.
  std::erase_if(art.manifest.tensors, [](const core::NativeTensorSpec& s) {
    return s.role == core::NativeTensorRole::AttentionO && s.layer_index == std::optional<uint32_t>(1);
  });
  EXPECT_EQ(error_text(load_weights_with_session_budget(art, std::nullopt)),
            "required tensor role missing: o_proj[Some(1)]");
}

TEST(LoadWeights, RotatedCheckpoint) {
  using testing::RawTensor;
  TempDir dir;
  TestPackOptions o;
  o.bits = 16;  // dense projections: gate/up [128, 64], packed into gate_up at load
  const NativeModelArtifacts art = make_pack(dir.path(), o);
  const fs::path file = dir.path() / "model.rotated.safetensors";
  const std::string p = file.string();
  // The rotated file names its tensors under "language_model.model.layers", not under the pack's
  // own "model.layers".
  auto key = [](int n, const char* proj) {
    return "language_model.model.layers." + std::to_string(n) + ".mlp." + proj + ".weight";
  };
  // The column count is a parameter so that one case can ask for 96, which is not a power of two.
  auto dense = [&](int n, const char* proj, int64_t cols = 64) {
    return RawTensor{key(n, proj), "F32", {128, cols}, testing::f32_bytes(128 * cols, 0.25f)};
  };
  // `words` is the number of 32-bit words per row and thereby sets the inferred width for 64
  // columns: 8 words are 256 bits, or 4 bits per value, while 3 words are 96 bits, which gives 1
  // after integer division. One scale per row means a group of 64.
  auto packed = [&](int n, const char* proj, int64_t words) {
    std::string base = key(n, proj).substr(0, key(n, proj).size() - 7);
    return std::vector<RawTensor>{{key(n, proj), "U32", {128, words}, testing::u32_bytes(128 * words, 0x12345678u)},
                                  {base + ".scales", "F32", {128, 1}, testing::f32_bytes(128, 0.5f)},
                                  {base + ".biases", "F32", {128, 1}, testing::f32_bytes(128, -1.0f)}};
  };
  // Writes the given tensors as the rotated file, loads the pack anew and applies the file. The
  // fresh load matters because applying changes the weights in place. An empty list leaves no file
  // at all, which is the first case below.
  auto apply = [&](const std::vector<RawTensor>& tensors) -> std::pair<std::string, ModelWeights> {
    fs::remove(file);
    if (!tensors.empty()) std::ofstream(file, std::ios::binary) << testing::safetensors_bytes(tensors);
    auto w = load_weights_with_session_budget(art, std::nullopt);
    EXPECT_TRUE(w.ok());
    auto r = apply_rotated_checkpoint(*w, dir.path(), WeightRotationMode::Apply);
    return {r.ok() ? "<ok>" : r.error().to_string(), std::move(w).value()};
  };
  const std::string e = "rotated checkpoint required but invalid: ";
  EXPECT_EQ(apply({}).first, e + "ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION=apply requires " + p +
                                 " (run scripts/quantize_rotated_weights.py --apply first)");
  // A smoothing tensor alone does not count as a match: the file must bring gate or up
  // projections.
  EXPECT_EQ(apply({{"zo_smoothing.layers.0", "F32", {64}, testing::f32_bytes(64, 1.0f)}}).first,
            e + p + " contained 0 matching tensors for this model (key format mismatch?)");
  // Layer 1 has a gate but no up projection, so it is listed as incomplete although one of its
  // tensors was found.
  EXPECT_EQ(apply({dense(0, "gate_proj"), dense(0, "up_proj"), dense(1, "gate_proj")}).first,
            e + p + " is missing rotated gate/up projections for layers [1]");
  EXPECT_EQ(apply({dense(0, "gate_proj", 96)}).first,
            e + key(0, "gate_proj") +
                ": inner dim 96 is not a power of two, so the activation-side rotation cannot be applied; rotation "
                "is unsupported for this model");
  EXPECT_EQ(apply(packed(0, "gate_proj", 3)).first, e + key(0, "gate_proj") + ": inferred bits=1 outside 2..=8");

  // Mixes both forms in one file: layer 0 gets dense projections, layer 1 quantised ones plus a
  // smoothing vector.
  std::vector<RawTensor> all{
      dense(0, "gate_proj"), dense(0, "up_proj"), {"zo_smoothing.layers.1", "F32", {64}, testing::f32_bytes(64, 2.0f)}};
  for (const char* proj : {"gate_proj", "up_proj"}) {
    for (auto& t : packed(1, proj, 8)) all.push_back(t);
  }
  auto [text, w] = apply(all);
  ASSERT_EQ(text, "<ok>");
  const LayerWeights& l0 = w.layers[0];
  const LayerWeights& l1 = w.layers[1];
  // The F32 input is stored as bfloat16. The value 0.25 is a power of two and survives the
  // conversion exactly, so the comparison below needs no tolerance.
  EXPECT_EQ(l0.gate_proj->weight.dtype(), mlx_sys::MlxDtype::Bfloat16);
  EXPECT_FALSE(l0.gate_proj->scales.has_value());
  EXPECT_EQ(values_f32(l0.gate_proj->weight)[0], 0.25f);
  EXPECT_EQ(l1.up_proj->bits, 4);
  EXPECT_EQ(l1.up_proj->group_size, 64);
  EXPECT_TRUE(l1.ffn_smoothing.has_value() && !l0.ffn_smoothing.has_value());
  // The joined records must be rebuilt from the replaced gate and up projections; otherwise they
  // would still hold the rows packed at load.
  EXPECT_EQ(dense_values(*l1.gate_up_proj), concat({dense_values(*l1.gate_proj), dense_values(*l1.up_proj)}));
  EXPECT_EQ(dense_values(*l0.gate_up_proj), concat({dense_values(*l0.gate_proj), dense_values(*l0.up_proj)}));
}

TEST(LoadWeights, BufferCapsDecision) {
  core::NativeModelManifest m;
  m.model_family = "llama3";
  core::NativeTensorSpec big;
  // One byte more than 48 MiB (48 · 1048576 = 50331648). All sixteen copies are expected to count
  // as big tensors.
  big.length_bytes = 50331649;
  m.tensors.assign(16, big);
  MetalBufferCaps c = decide_metal_buffer_caps(m, true, false, false, true);
  // With the last argument set, the caps count as raised through the megabyte limit alone and the
  // operation limit is left as it was.
  EXPECT_TRUE(c.raised && c.mb_applied && !c.ops_applied);
  EXPECT_EQ(c.big_tensors, 16u);
  EXPECT_FALSE(decide_metal_buffer_caps(m, true, true, false, false).raised);
  EXPECT_FALSE(decide_metal_buffer_caps(m, false, false, false, false).raised);
  // The upper-case spelling shows that the family name is matched regardless of case.
  m.model_family = "QWEN3_NEXT";
  EXPECT_TRUE(decide_metal_buffer_caps(m, true, true, false, false).raised);
  for (const char* f : {"qwen3_5", "gemma3", "unlimited-ocr"}) {
    m.model_family = f;
    EXPECT_FALSE(decide_metal_buffer_caps(m, true, false, false, false).raised) << f;
  }
  // The registry rows: every Gemma backbone, Qwen 3.5 and Unlimited-OCR (under its checkpoint
  // spellings too) keep the defaults; only Qwen3-Next raises them beside a neural accelerator.
  for (const auto& entry : core::architecture_registry()) {
    m.model_family = std::string(entry.model_family);
    const bool keep = entry.model_family.find("gemma") != std::string_view::npos || entry.model_family == "qwen3_5" ||
                      entry.model_family == "unlimited_ocr";
    EXPECT_EQ(decide_metal_buffer_caps(m, true, false, false, false).raised, !keep) << entry.model_family;
    EXPECT_EQ(decide_metal_buffer_caps(m, true, true, false, false).raised, entry.model_family == "qwen3_next")
        << entry.model_family;
  }
  m.model_family = "deepseekocr";
  EXPECT_FALSE(decide_metal_buffer_caps(m, true, false, false, false).raised);
  TempDir dir;
  (void)load_weights_with_session_budget(make_pack(dir.path(), TestPackOptions{}), std::nullopt);
  EXPECT_TRUE(metal_buffer_caps().decided);
}

// The first load decides the caps as a Mac would (a qwen3 pack raises them) and keeps the
// decision, but this runtime has no command buffers to raise: the load logs that the defaults
// were kept.
TEST(LoadWeights, BufferCapsDecisionRaisesNothingHere) {
  // The log goes to an anonymous temporary file that disappears when it is closed, so nothing has
  // to be cleaned up.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  base::install_logging(base::LogFilter::parse("vi_vazare_rur::weights=info").value(), {.stream = file});
  // Other loads in the same process may already have fixed the decision. Without this reset the
  // load would reuse it and might log nothing to check.
  reset_metal_buffer_caps_for_testing();
  TempDir dir;
  TestPackOptions o;
  o.family = TestPackFamily::Qwen3;
  (void)load_weights_with_session_budget(make_pack(dir.path(), o), std::nullopt);
  // Logging ends before the file is read and closed, so no later message is written to a closed
  // stream.
  base::shutdown_logging();
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buf[4096];
  // Reads in blocks until a read returns zero bytes; only the n bytes just read are appended,
  // since the last block is usually short.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  std::fclose(file);
  EXPECT_TRUE(metal_buffer_caps().decided);
  // The flag records what was decided, not what was applied: it is true here although the log says
  // that the defaults were kept.
  EXPECT_TRUE(metal_buffer_caps().raised);
  EXPECT_NE(out.find("retained MLX default command-buffer caps for this host/family; explicit "
                     "MLX_MAX_*_PER_BUFFER values remain authoritative target=vi_vazare_rur model_family=qwen3 "),
            std::string::npos)
      << out;
  // The message for caps that were really raised must not appear beside the one for retained
  // defaults.
  EXPECT_EQ(out.find("auto-raised"), std::string::npos) << out;
}

}  // namespace
}  // namespace zo::model
