/*
 * Pins down when each manifest block counts as configured, how the hybrid attention interval is
 * resolved and how a manifest maps to a generation kind. The block tests start from default
 * objects, then set one field at a time through tables of lambdas and check that the predicate
 * flips. A new field in one of the table-driven blocks needs both a place in the predicate and a
 * row in its table, since nothing here lists fields automatically.
 */
#include "core/manifest/blocks.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/manifest/manifest.h"

namespace zo::core {
namespace {

TEST(Blocks, DefaultsOfEveryBlock) {
  const NativeRuntimeStatus status;
  EXPECT_TRUE(status.ready);
  EXPECT_TRUE(status.is_default());
  EXPECT_FALSE(NativeLinearAttentionConfig{}.is_enabled());
  EXPECT_FALSE(NativeMlaAttentionConfig{}.is_enabled());
  EXPECT_FALSE(NativeMoeConfig{}.is_written());
  EXPECT_FALSE(NativeMoeConfig{}.sigmoid_routing);
  EXPECT_FALSE(NativeGlmRouterConfig{}.is_written());
  EXPECT_TRUE(NativeDeepseekV4Config{}.is_disabled());
  EXPECT_TRUE(NativeDeepseekV4Config{}.attention.is_default());
  const NativeQwen4ExpConfig qwen;
  EXPECT_TRUE(qwen.is_disabled());
  EXPECT_TRUE(qwen.never_eval_ngram_at_load);  // the one default that is true
  EXPECT_TRUE(NativeDiffusionConfig{}.is_disabled());
  EXPECT_TRUE(DroppedTensorsProvenance{}.is_empty());

  // A default manifest leaves intermediate_size at a plain 0, while rope_theta is an optional with
  // no value, so only the latter can tell unset from zero.
  const NativeModelManifest m;
  EXPECT_EQ(m.weight_sanitize, WeightSanitize::None);
  EXPECT_FALSE(m.source_quantization.has_value());
  EXPECT_FALSE(m.kv_cache_quantization.has_value());
  EXPECT_EQ(m.intermediate_size, 0u);
  EXPECT_FALSE(m.rope_theta.has_value());
}

// Setting any one field must flip the block's predicate.
TEST(Blocks, EveryFieldEnablesItsBlock) {
  using Ds = NativeDeepseekV4Config;
  // Covers the nested attention block too, because the outer predicate asks
  // attention.is_default(). Rows that store 0 or 0.0f prove that presence counts, not the value.
  const std::vector<std::function<void(Ds&)>> ds = {
      [](Ds& b) { b.attention.head_dim = 0; },
      [](Ds& b) { b.attention.qk_rope_head_dim = 1; },
      [](Ds& b) { b.attention.q_lora_rank = 1; },
      [](Ds& b) { b.attention.o_lora_rank = 1; },
      [](Ds& b) { b.attention.o_groups = 1; },
      [](Ds& b) { b.attention.index_topk = 1; },
      [](Ds& b) { b.attention.index_n_heads = 1; },
      [](Ds& b) { b.attention.index_head_dim = 1; },
      [](Ds& b) { b.attention.compress_rope_theta = 1; },
      [](Ds& b) { b.attention.has_attn_sinks = true; },
      [](Ds& b) { b.compress_ratios = {0}; },
      [](Ds& b) { b.hc_mult = 1; },
      [](Ds& b) { b.hc_sinkhorn_iters = 1; },
      [](Ds& b) { b.hc_eps = 0.0f; },
      [](Ds& b) { b.num_hash_layers = 1; },
      [](Ds& b) { b.num_nextn_predict_layers = 1; },
      [](Ds& b) { b.scoring_func = ""; },
      [](Ds& b) { b.swiglu_limit = 1.0f; },
  };
  for (std::size_t i = 0; i < ds.size(); ++i) {
    // A fresh block for each setter keeps an earlier field from hiding one that the predicate
    // misses.
    Ds b;
    ds[i](b);
    // The streamed index names the failing row of the table.
    EXPECT_TRUE(b.is_enabled()) << i;
    EXPECT_FALSE(b.is_disabled()) << i;
  }

  using Qw = NativeQwen4ExpConfig;
  const std::vector<std::function<void(Qw&)>> qw = {
      [](Qw& b) { b.output_gate_type = "sigmoid"; },
      [](Qw& b) { b.ple_layer_ids = {1}; },
      [](Qw& b) { b.ple_embed_dim = 1; },
      [](Qw& b) { b.ple_conv_kernel_size = 1; },
      [](Qw& b) { b.ngram_vocab_divisor = 1; },
      [](Qw& b) { b.ngram_seed = 0; },
      [](Qw& b) { b.ngram_size = 1; },
      [](Qw& b) { b.ngram_vocab_size_base = 1; },
      [](Qw& b) { b.split_ngram_parts = 1; },
      [](Qw& b) { b.heads_per_ngram = 1; },
      [](Qw& b) { b.hc_count = 1; },
      [](Qw& b) { b.hc_lowrank = 1; },
      [](Qw& b) { b.indexer_budget = 1; },
      [](Qw& b) { b.indexer_head_dim = 1; },
      [](Qw& b) { b.indexer_n_heads = 1; },
      [](Qw& b) { b.indexer_kv_heads = 1; },
      [](Qw& b) { b.indexer_compress_ratio = 1; },
  };
  for (std::size_t i = 0; i < qw.size(); ++i) {
    Qw b;
    qw[i](b);
    EXPECT_FALSE(b.is_disabled()) << i;
  }
  // The flag differs from its default here, yet the predicate must stay true because it does not
  // read the flag.
  Qw only_flag;
  only_flag.never_eval_ngram_at_load = false;
  EXPECT_TRUE(only_flag.is_disabled());

  using Df = NativeDiffusionConfig;
  // Every row stores a zero-like value: 0, false or EntropyBound, the enumerator with value 0. A
  // predicate that tested values instead of presence would fail on all of them.
  const std::vector<std::function<void(Df&)>> df = {
      [](Df& b) { b.canvas_size = 0; },
      [](Df& b) { b.max_denoise_steps = 0; },
      [](Df& b) { b.self_conditioning = false; },
      [](Df& b) { b.entropy_bound = 0; },
      [](Df& b) { b.entropy_threshold = 0; },
      [](Df& b) { b.convergence_steps = 0; },
      [](Df& b) { b.temperature_start = 0; },
      [](Df& b) { b.temperature_end = 0; },
      [](Df& b) { b.convergence_check_interval = 0; },
      [](Df& b) { b.acceptance_rate_threshold = 0; },
      [](Df& b) { b.sampler = NativeDiffusionSampler::EntropyBound; },
      [](Df& b) { b.confidence_threshold = 0; },
  };
  for (std::size_t i = 0; i < df.size(); ++i) {
    Df b;
    df[i](b);
    EXPECT_FALSE(b.is_disabled()) << i;
  }
}

TEST(Blocks, MoeAndGlmWriteRules) {
  NativeMoeConfig moe;
  // Four non-sizing fields are set together and still do not cause the block to be written.
  moe.layer_freq = 2;
  moe.sigmoid_routing = true;
  moe.routed_scaling_factor = 2.5f;
  moe.n_group = 8;
  EXPECT_FALSE(moe.is_written());
  for (int i = 0; i < 3; ++i) {
    // The nested conditional yields a reference to one member, so the assignment of 0 lands on
    // expert_count for i = 0, experts_per_token for i = 1 and expert_intermediate_size for i = 2.
    NativeMoeConfig m;
    (i == 0 ? m.expert_count : i == 1 ? m.experts_per_token : m.expert_intermediate_size) = 0;
    EXPECT_TRUE(m.is_written()) << i;
  }
  NativeGlmRouterConfig glm;
  // The plain bool is enough by itself, with every optional still unset.
  glm.has_shared_experts = true;
  EXPECT_TRUE(glm.is_written());
  NativeGlmRouterConfig glm2;
  glm2.routed_scaling_factor = 1.0f;
  EXPECT_TRUE(glm2.is_written());
}

TEST(Blocks, ResolvedFullAttentionInterval) {
  NativeLinearAttentionConfig block;
  // A hybrid family name alone gives no interval; the block must hold at least one field.
  EXPECT_EQ(block.resolved_full_attention_interval("qwen3_next"), std::nullopt);
  block.num_value_heads = 32;
  for (const char* family : {"qwen3_5", "qwen3_next", "qwen4_exp", "minicpmv4_6"}) {
    EXPECT_EQ(block.resolved_full_attention_interval(family), 4u) << family;
  }
  // The same block gives nothing for a family that is not hybrid, and the family name is
  // case-sensitive.
  EXPECT_EQ(block.resolved_full_attention_interval("qwen3"), std::nullopt);
  EXPECT_EQ(block.resolved_full_attention_interval("Qwen3_5"), std::nullopt);
  // num_value_heads is still 32, but the explicit 0 is returned unchanged, not replaced by the
  // default 4, and the family no longer matters.
  block.full_attention_interval = 0;
  EXPECT_EQ(block.resolved_full_attention_interval("anything"), 0u);
  NativeLinearAttentionConfig only_interval;
  only_interval.full_attention_interval = 6;
  EXPECT_EQ(only_interval.resolved_full_attention_interval("llama3"), 6u);
}

TEST(Blocks, GenerationKindFromManifest) {
  struct Case {
    const char* family;
    bool diffusion;
    GenerationKind expected;
  };
  // "gemma3_text" with a diffusion block shows that embedding takes precedence. "diffusion_gemma"
  // becomes block diffusion through its family traits alone, while the two "qwen3" rows differ
  // only in whether the block is set.
  const Case cases[] = {
      {"gemma3_text", true, GenerationKind::Embedding},     {"embeddinggemma", false, GenerationKind::Embedding},
      {"nemotron_embed", false, GenerationKind::Embedding}, {"diffusion_gemma", false, GenerationKind::BlockDiffusion},
      {"qwen3", true, GenerationKind::BlockDiffusion},      {"qwen3", false, GenerationKind::Autoregressive},
      {"gemma3", false, GenerationKind::Autoregressive},
  };
  for (const Case& c : cases) {
    NativeModelManifest m;
    m.model_family = c.family;
    // One set field is enough to make the diffusion block count as configured.
    if (c.diffusion) m.diffusion.temperature_end = 0.5f;
    EXPECT_EQ(generation_kind_from_manifest(m), c.expected) << c.family;
  }
}

}  // namespace
}  // namespace zo::core
