/*
 * Exercises the manifest admission checks and the terminal-token collector against generated model
 * packs. Most admission tests copy one cached llama3 manifest, change a few fields and expect
 * either success or an exact refusal text. Tests that need consistent tensors for shared or wider
 * layers generate a fresh pack in a temporary directory instead. The token tests run the collector
 * over JSON side files and look at the returned ids.
 */
#include "model/runner/manifest_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/env.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

using core::NativeModelManifest;
using R = core::NativeTensorRole;
using testing::RunnerTempDir;
using testing::write_text;

// The pack is generated once, on the first call; the temporary directory ends with the lambda and
// only the manifest is kept. Returning by value gives each caller its own copy, so one test's
// edits can't reach another.
NativeModelManifest llama3_manifest() {
  static const NativeModelManifest m = [] {
    RunnerTempDir dir;
    return testing::generated_artifacts(dir.path(), tools::TestPackOptions{}).manifest;
  }();
  return m;
}

// The name uses the tensor count before the push, so repeated calls on one manifest give different
// names. Only name, role and layer are set; the other fields keep their defaults. A caller that
// needs a tensor outside the layers must reset layer_index afterwards.
void add_tensor(NativeModelManifest& m, R role, std::uint32_t layer) {
  core::NativeTensorSpec t;
  t.name = "extra." + std::to_string(m.tensors.size());
  t.role = role;
  t.layer_index = layer;
  m.tensors.push_back(t);
}

// The baseline for the refusal cases: since an unedited llama3 pack is admitted, a refusal there
// comes from the edit.
TEST(RunnerManifestChecks, GeneratedPacksPass) {
  for (auto family : {tools::TestPackFamily::Llama3, tools::TestPackFamily::Qwen3}) {
    RunnerTempDir dir;
    tools::TestPackOptions o;
    o.family = family;
    auto art = testing::generated_artifacts(dir.path(), o);
    auto r = check_runner_manifest(art.manifest);
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

// Each case edits a valid llama3 manifest; the first failing check's text is the refusal.
TEST(RunnerManifestChecks, RefusalsInOrder) {
  // The message is compared in full, so a case fixes both which check fires first and its exact
  // wording, numbers included.
  struct Case {
    const char* name;
    std::function<void(NativeModelManifest&)> edit;
    std::string message;
  };
  // An edit has to satisfy every check that runs before the one it targets, or the earlier message
  // comes back instead. That is why some cases fill in many unrelated fields and others change
  // just one.
  const std::vector<Case> cases = {
      {"unknown family, escaped", [](auto& m) { m.model_family = "my\"fam"; },
       "model_family \"my\\\"fam\" is not supported by the MLX runner"},
      {"auxiliary only", [](auto& m) { m.model_family = "gemma4_assistant"; },
       "model_family \"gemma4_assistant\" is an auxiliary-only artifact and cannot be loaded as the primary MLX "
       "runner"},
      {"MLA role on a plain family", [](auto& m) { add_tensor(m, R::AttentionQa, 0); },
       "MLA tensor roles are supported only for glm4_moe_lite or DeepSeek V3 manifests"},
      {"deepseek_v3 with an MLA role needs metadata",
       [](auto& m) {
         // The same role is refused outright on llama3 in the case above. Here the family accepts
         // it, so checking moves on to the attention metadata, which the edit leaves unset.
         m.model_family = "deepseek_v3";
         add_tensor(m, R::AttentionQa, 0);
       },
       "deepseek_v3 requires mla_attention metadata"},
      {"glm topk above n_group",
       [](auto& m) {
         // The rest of the expert and router settings are filled in so that the group bound is
         // what fails: topk_group 3 exceeds n_group 2.
         m.model_family = "glm4_moe_lite";
         m.mla_attention.kv_lora_rank = 512;
         m.moe.expert_count = 8;
         m.moe.experts_per_token = 2;
         m.glm_router.first_dense_layer_count = 1;
         m.glm_router.routed_scaling_factor = 1.5f;
         m.glm_router.n_group = 2;
         m.glm_router.topk_group = 3;
       },
       "glm4_moe_lite topk_group 3 must satisfy 0 < topk_group <= n_group (2)"},
      {"deepseek layer missing a role",
       [](auto& m) {
         // The role is added to layer 1 only. The refusal names layer 0, which shows that a role
         // present on one layer doesn't count for another.
         m.model_family = "deepseek_v3";
         m.mla_attention.kv_lora_rank = 512;
         m.moe.expert_count = 4;
         m.moe.experts_per_token = 2;
         add_tensor(m, R::AttentionQa, 1);
       },
       "deepseek_v3 layer 0 is missing required tensor role AttentionQa"},
      {"linear attention on llama3", [](auto& m) { m.linear_attention.key_head_dim = 128; },
       "linear_attention is currently supported only for qwen3_5/qwen3_next/MiniCPM-V 4.6 MLX manifests"},
      {"separate linear-attention role on llama3", [](auto& m) { add_tensor(m, R::LinearAttentionConv1d, 0); },
       "linear_attention is currently supported only for qwen3_5/qwen3_next/MiniCPM-V 4.6 MLX manifests"},
      {"gated-delta key dim",
       [](auto& m) {
         // 80 is 2 * 32 + 16, so it leaves a remainder of 16. The remaining linear-attention
         // fields are untouched, yet the key dimension is what gets reported.
         m.model_family = "qwen3_5";
         m.linear_attention.key_head_dim = 80;
       },
       "linear_attention.key_head_dim 80 must be divisible by 32 for the MLX gated-delta kernel"},
      {"interleaved on llama3",
       [](auto& m) {
         // Both type names are valid; the mix is refused because of the family.
         // SlidingWindowsOfOneHeadDimensionPass admits the same two types under gemma3.
         m.layer_types = {"full_attention", "sliding_attention"};
       },
       "interleaved sliding/full attention is not implemented for llama3 manifests"},
      {"bad layer type",
       [](auto& m) {
         // Layer numbers in messages count from zero, so the second entry is reported as layer 1.
         m.model_family = "gemma3";
         m.layer_types = {"full_attention", "local"};
       },
       "layer 1 uses unsupported layer_type \"local\""},
      {"kv sharing across types",
       [](auto& m) {
         // Each pair is the sharing layer followed by its source, so layer 1 reads from layer 0.
         // The two have different attention types, and that is what the check rejects.
         m.model_family = "gemma3";
         m.layer_types = {"sliding_attention", "full_attention"};
         m.sliding_window_size = 512;
         m.kv_shared_source_layers = {{1, 0}};
       },
       "KV-shared layer 1 type \"full_attention\" cannot reuse source 0 type \"sliding_attention\""},
      // Structures the engine cannot execute yet.
      {"kv sharing from a shared layer",
       [](auto& m) {
         // All three layers have the same type, so the type rule holds. The pair {1, 0} is fine,
         // but {2, 1} names a source that itself borrows from layer 0, and chains like that are
         // refused.
         m.model_family = "gemma4";
         m.layer_types = {"full_attention", "full_attention", "full_attention"};
         m.layer_count = 3;
         m.kv_shared_source_layers = {{1, 0}, {2, 1}};
       },
       "KV-shared layer 2 cannot use shared layer 1 as its source"},
      {"trunk family without its settings", [](auto& m) { m.model_family = "deepseek_v4"; },
       "deepseek_v4 requires deepseek_v4 metadata in the manifest"},
  };
  for (const Case& c : cases) {
    NativeModelManifest m = llama3_manifest();
    c.edit(m);
    auto r = check_runner_manifest(m);
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
    // failure. It also ends the whole test, so later cases don't run after an unexpected pass.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// Only the separate linear-attention roles ask for the linear-attention checks: a packed
// projection tensor alone does not.
TEST(RunnerManifestChecks, PackedLinearAttentionRolesAloneSkipTheLinearChecks) {
  // Each role gets its own manifest, so neither can hide behind the other. LinearAttentionConv1d,
  // added the same way in RefusalsInOrder, is refused.
  for (R role : {R::LinearAttentionInProjQkvz, R::LinearAttentionInProjBa}) {
    NativeModelManifest m = llama3_manifest();
    add_tensor(m, role, 0);
    auto r = check_runner_manifest(m);
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

// Expert models run: routed qwen-style layers even while the router trace file is set (they
// write their routing decisions to it, moe_router.h), Gemma 4 expert layers on their dual path,
// Mixtral's softmax-routed experts and Mistral 3's uniform sliding window in the standard layer.
TEST(RunnerManifestChecks, ExpertAndMistralFamiliesPass) {
  // Declared outside the loop so that the trace setting is in force for every family checked.
  base::ScopedEnvOverride trace("ZO_MLX_MOE_ROUTER_TRACE", "/tmp/router-trace.jsonl");
  for (const char* family : {"llama3", "gemma4", "mixtral", "mistral3"}) {
    NativeModelManifest m = llama3_manifest();
    m.model_family = family;
    // Mistral 3 gets a window and no experts; the other families get experts and no window.
    // layer_types stays as generated, so no interleaving is introduced.
    if (m.model_family == "mistral3") {
      m.sliding_window_size = 4096;
    } else {
      m.moe.expert_count = 8;
      m.moe.experts_per_token = 2;
      m.moe.expert_intermediate_size = 64;
    }
    auto r = check_runner_manifest(m);
    EXPECT_TRUE(r.ok()) << family << ": " << r.error();
  }
}

// The document-OCR encoder roles are served: the runner loads the encoder and splices its
// features, so a pack that carries them is admitted.
TEST(RunnerManifestChecks, DocumentOcrEncoderRolesPass) {
  NativeModelManifest m = llama3_manifest();
  m.model_family = "unlimited_ocr";
  for (R role : {R::UnlimitedOcrProjector, R::UnlimitedOcrImageNewline, R::UnlimitedOcrViewSeparator}) {
    // Copying a real tensor keeps its other fields as the generator wrote them. The layer index is
    // then cleared, as these roles belong to no decoder layer.
    core::NativeTensorSpec t = m.tensors.front();
    t.role = role;
    t.layer_index.reset();
    m.tensors.push_back(t);
  }
  auto r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
}

// Only the family name changes, so the test covers family admission with an otherwise ordinary
// llama3 layout.
TEST(RunnerManifestChecks, EmbeddingModelsPass) {
  for (const char* family : {"nemotron_embed", "embeddinggemma"}) {
    NativeModelManifest m = llama3_manifest();
    m.model_family = family;
    auto r = check_runner_manifest(m);
    EXPECT_TRUE(r.ok()) << family << ": " << r.error();
  }
}

TEST(RunnerManifestChecks, BlockDiffusionModelsPass) {
  NativeModelManifest m = llama3_manifest();
  m.model_family = "diffusion_gemma";
  // One entry per layer, sized from the manifest, so the list stays in step if the generated
  // pack's layer count changes.
  m.layer_types = std::vector<std::string>(m.layer_count, "full_attention");
  m.diffusion.canvas_size = 8;
  auto r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
  // The self-conditioning block loads with the model.
  for (R role : {R::DiffusionSelfConditionPreNorm, R::DiffusionSelfConditionGate, R::DiffusionSelfConditionUp,
                 R::DiffusionSelfConditionDown}) {
    add_tensor(m, role, 0);
    // add_tensor always sets a layer, but the self-conditioning block isn't part of one, so the
    // index is removed again.
    m.tensors.back().layer_index.reset();
  }
  r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
  // Query-only layers that attend over an earlier layer's keys and values.
  RunnerTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 4;
  o.kv_shared_layers = 2;
  auto art = testing::generated_artifacts(dir.path(), o);
  // Confirms that the generator really produced two shared layers; without this, the pass below
  // could come from a pack with no sharing at all.
  EXPECT_EQ(art.manifest.kv_shared_source_layers.size(), 2u);
  r = check_runner_manifest(art.manifest);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(RunnerManifestChecks, HybridLinearAttentionPasses) {
  NativeModelManifest m = llama3_manifest();
  m.model_family = "qwen3_5";
  // The values are positional, so they depend on the field order of the linear-attention struct.
  // The same block is reused below, where only the family name changes.
  m.linear_attention = {4, 32, 16, 128, 128, 4};
  auto r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
  // The state-space mixers of Nemotron-H read the same block in their own layer graph.
  m.model_family = "nemotron_h";
  r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
}

// The layers of the small Gemma 4 checkpoints run in the standard layer: per-layer inputs,
// query-only layers reading an earlier layer's keys and values, and full-attention heads wider
// than the sliding ones, each alone and together.
TEST(RunnerManifestChecks, GemmaSmallCheckpointLayersPass) {
  struct Case {
    const char* name;
    std::uint32_t per_layer_input, kv_shared_layers, global_head_dim;
  };
  // Zero leaves a feature out, so the first three cases isolate one feature each and the last
  // combines them.
  for (const Case& c : {Case{"per-layer inputs", 64, 0, 0}, Case{"KV-shared layers", 0, 2, 0},
                        Case{"per-layer head dimensions", 0, 0, 32}, Case{"all three", 64, 2, 32}}) {
    RunnerTempDir dir;
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Gemma4;
    o.layers = 4;
    o.per_layer_input = c.per_layer_input;
    o.kv_shared_layers = c.kv_shared_layers;
    o.global_head_dim = c.global_head_dim;
    auto art = testing::generated_artifacts(dir.path(), o);
    // Checks the sharing map against the request, including that it is empty when no shared layers
    // were asked for.
    EXPECT_EQ(art.manifest.kv_shared_source_layers.size(), c.kv_shared_layers) << c.name;
    auto r = check_runner_manifest(art.manifest);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
  }
}

// The admitted counterpart of the interleaving refusals: a family that supports mixed types, known
// type names, a window size and no shared layers.
TEST(RunnerManifestChecks, SlidingWindowsOfOneHeadDimensionPass) {
  NativeModelManifest m = llama3_manifest();
  m.model_family = "gemma3";
  m.layer_types = {"sliding_attention", "full_attention"};
  m.sliding_window_size = 512;
  auto r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(RunnerTerminalTokens, CollectsFromSideFiles) {
  RunnerTempDir dir;
  // Gives 1, 2 and 3 directly. The eos_token object adds the string "<x>", which tokenizer.json
  // resolves to id 5.
  write_text(dir.path() / "config.json",
             R"({"eos_token_id": [1, 2], "pad_token_id": 3, "eos_token": {"content": "<x>"}})");
  // 4294967296 is 2^32, one past the largest accepted id, and it is dropped along with -1 and 2.5.
  // The object yields 9, the plural key yields 11, and "<pad>" resolves to id 10.
  write_text(dir.path() / "tokenizer_config.json",
             R"({"eos_token_id": [4294967296, -1, 2.5, {"id": 9}], "pad_token": "<pad>", "eos_token_ids": 11})");
  // Id 7 is found through the built-in terminal strings, as neither config file mentions it. Id 8
  // stays out because nothing names "<y>", and 500 stays out because it isn't below the vocabulary
  // size of 100.
  write_text(dir.path() / "tokenizer.json", R"({"added_tokens": [
      {"id": 5, "content": "<x>"}, {"id": 7, "content": "<|im_end|>"}, {"id": 8, "content": "<y>"},
      {"id": 10, "content": "<pad>"}, {"id": 500, "content": "<|eot_id|>"}]})");
  EXPECT_EQ(collect_terminal_tokens(dir.path(), 100, core::family_traits("llama3")),
            (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 9, 10, 11}));
  // No pad keys for diffusion_gemma.
  EXPECT_EQ(collect_terminal_tokens(dir.path(), 100, core::family_traits("diffusion_gemma")),
            (std::vector<std::uint32_t>{1, 2, 5, 7, 9, 11}));
  // Missing and malformed files contribute nothing.
  write_text(dir.path() / "config.json", "{not json");
  std::filesystem::remove(dir.path() / "tokenizer_config.json");
  // With config.json unparseable and tokenizer_config.json gone, nothing names "<x>" or "<pad>"
  // any more. Only the built-in string match for id 7 is left.
  EXPECT_EQ(collect_terminal_tokens(dir.path(), 100, core::family_traits("llama3")), (std::vector<std::uint32_t>{7}));
}

TEST(RunnerTerminalTokens, GeneratedPacks) {
  for (auto family : {tools::TestPackFamily::Llama3, tools::TestPackFamily::Qwen3}) {
    RunnerTempDir dir;
    tools::TestPackOptions o;
    o.family = family;
    auto art = testing::generated_artifacts(dir.path(), o);
    auto ids =
        collect_terminal_tokens(dir.path(), art.manifest.vocab_size, core::family_traits(art.manifest.model_family));
    // An empty list would also count as sorted, so emptiness is ruled out first.
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // config.json's eos id is terminal for both families.
    const std::uint32_t eos =
        family == tools::TestPackFamily::Qwen3 ? tools::kTestPackBaseVocab + 2 : tools::kTestPackBaseVocab + 4;
    EXPECT_NE(std::find(ids.begin(), ids.end(), eos), ids.end());
  }
}

}  // namespace
}  // namespace zo::model
