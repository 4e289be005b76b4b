/*
 * Checks the family blocks by parsing small JSON literals and comparing the resulting
 * configuration, either as a whole block or member by member. Whole-block comparisons also prove
 * that no other member was filled in. The first test covers the linear attention, latent
 * attention, GLM router and DeepSeek V4 blocks, the second the per-family rules of the expert
 * block.
 */
#include "core/convert/family_blocks.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

// The parse result is unwrapped without a check, so the text must be valid JSON.
ConfigDoc block_doc(std::string_view text) { return base::json::parse(text).value(); }

TEST(FamilyBlocks, LinearMlaGlmAndDeepseekV4) {
  NativeLinearAttentionConfig only_value_heads;
  only_value_heads.num_value_heads = 32;
  EXPECT_EQ(linear_attention_config(block_doc(R"({"linear_num_value_heads": 32})"), "qwen3_next"), only_value_heads);
  NativeLinearAttentionConfig hybrid;
  hybrid.full_attention_interval = 1;
  // An empty document still gives the interval of 1, since this family's value is fixed rather
  // than read.
  EXPECT_EQ(linear_attention_config(block_doc("{}"), "nemotron_h"), hybrid);
  // 4294967296 is one more than 32 bits can hold, so it reads as absent instead of wrapping to 0.
  EXPECT_EQ(linear_attention_config(block_doc(R"({"linear_key_head_dim": 4294967296})"), "qwen3_5"),
            NativeLinearAttentionConfig{});
  // Holds a key for each of the four blocks, so a function that skipped its family check would
  // return a non-default block for "llama".
  const ConfigDoc anything =
      block_doc(R"({"q_lora_rank": 1, "n_group": 2, "compress_ratios": [4], "linear_num_value_heads": 3})");
  EXPECT_EQ(linear_attention_config(anything, "llama"), NativeLinearAttentionConfig{});
  EXPECT_EQ(mla_attention_config(anything, "llama"), NativeMlaAttentionConfig{});
  EXPECT_EQ(glm_router_config(anything, "llama"), NativeGlmRouterConfig{});
  EXPECT_EQ(deepseek_v4_config(anything, "llama"), NativeDeepseekV4Config{});

  const NativeGlmRouterConfig glm = glm_router_config(block_doc("{}"), "glm4_moe_lite");
  EXPECT_EQ(glm.n_group, 1u);
  EXPECT_EQ(glm.topk_group, 1u);
  EXPECT_FALSE(glm.has_shared_experts);
  EXPECT_TRUE(glm_router_config(block_doc(R"({"n_shared_experts": 1})"), "glm4_moe_lite").has_shared_experts);
  // The same document has "n_group": 2, yet this family gets no GLM router block, while its latent
  // attention block is filled.
  EXPECT_EQ(glm_router_config(anything, "deepseek_v3"), NativeGlmRouterConfig{});
  EXPECT_EQ(mla_attention_config(anything, "deepseek_v3").q_lora_rank, 1u);

  // The unusable "x" and -1 go first, leaving [4, 128, 4]; the layer count of 2 then cuts that to
  // [4, 128].
  const char* v4 = R"({"compress_ratios": [4, "x", 128, -1, 4], "num_hidden_layers": 2, "compress_rope_theta": 160000.0,
                       "scoring_func": "sigmoid"})";
  const NativeDeepseekV4Config d = deepseek_v4_config(block_doc(v4), "deepseek_v4");
  EXPECT_EQ(d.compress_ratios, (std::vector<std::uint32_t>{4, 128}));
  EXPECT_EQ(d.attention.compress_rope_theta, 160000u);
  EXPECT_TRUE(d.attention.has_attn_sinks);
  EXPECT_EQ(d.scoring_func, "sigmoid");
  // Without a layer count all three usable ratios stay. A fractional theta and a numeric scoring
  // function read as absent, but the sinks flag remains set.
  const NativeDeepseekV4Config e = deepseek_v4_config(
      block_doc(R"({"compress_ratios": [4, "x", 128, -1, 4], "compress_rope_theta": 1.5, "scoring_func": 1})"),
      "deepseek_v4");
  EXPECT_EQ(e.compress_ratios, (std::vector<std::uint32_t>{4, 128, 4}));
  EXPECT_EQ(e.attention.compress_rope_theta, std::nullopt);
  EXPECT_TRUE(e.attention.has_attn_sinks);
  EXPECT_EQ(e.scoring_func, std::nullopt);
}

TEST(FamilyBlocks, MixtureOfExperts) {
  // An expert count alone does not give a plain family the block.
  EXPECT_EQ(moe_config(block_doc(R"({"num_experts": 8})"), "llama"), NativeMoeConfig{});
  NativeMoeConfig gemma;
  gemma.expert_count = 128;
  gemma.experts_per_token = 8;
  gemma.expert_intermediate_size = 704;
  EXPECT_EQ(moe_config(block_doc(R"({"enable_moe_block": true, "num_experts": 128, "top_k_experts": 8,
                                     "moe_intermediate_size": 704})"),
                       "gemma4"),
            gemma);
  // Zero experts counts as having no experts, so the block stays default.
  EXPECT_EQ(moe_config(block_doc(R"({"num_experts": 0})"), "qwen3_5"), NativeMoeConfig{});
  const NativeMoeConfig q =
      moe_config(block_doc(R"({"num_experts": 256, "num_experts_per_tok": 8, "shared_expert_intermediate_size": 512})"),
                 "qwen3_5");
  EXPECT_EQ(q.expert_count, 256u);
  EXPECT_EQ(q.experts_per_token, 8u);
  // No key states this count; it follows from the shared expert's width of 512.
  EXPECT_EQ(q.shared_expert_count, 1u);
  // "enable_moe_block" gives a Qwen 3.5 checkpoint without experts its block, in the Qwen row
  // (the shared expert from its width), not the plain one.
  for (std::string_view t : {"qwen3_5", "minicpmv4_6"}) {
    const NativeMoeConfig enabled =
        moe_config(block_doc(R"({"enable_moe_block": true, "shared_expert_intermediate_size": 512})"), t);
    EXPECT_EQ(enabled.shared_expert_count, 1u) << t;
    EXPECT_EQ(enabled.expert_count, std::nullopt) << t;
  }
  // The plain family accepts the same flag but does not derive a shared expert from the width.
  EXPECT_EQ(moe_config(block_doc(R"({"enable_moe_block": true, "shared_expert_intermediate_size": 512})"), "llama")
                .shared_expert_count,
            std::nullopt);
  EXPECT_EQ(moe_config(block_doc("{}"), "qwen3_5_moe"), NativeMoeConfig{});  // a block with every count absent
  const NativeMoeConfig v3 = moe_config(block_doc(R"({"n_group": 8, "topk_group": 4})"), "deepseek_v3");
  // Neither the frequency nor the sigmoid routing below is in the document; both are this family's
  // defaults.
  EXPECT_EQ(v3.layer_freq, 1u);
  EXPECT_EQ(v3.n_group, 8u);
  EXPECT_EQ(v3.topk_group, 4u);
  EXPECT_TRUE(v3.sigmoid_routing);
  // The factor is present in the document but is not taken over for this family.
  EXPECT_EQ(moe_config(block_doc(R"({"routed_scaling_factor": 2.5})"), "deepseekocr").routed_scaling_factor,
            std::nullopt);
  // In list form the zeros before the first 1 are counted, giving 3 here. The next list starts
  // with 1 and gives 0, so a later zero does not count; a plain number is taken as the count
  // itself.
  EXPECT_EQ(moe_config(block_doc(R"({"moe_layer_freq": [0, 0, 0, 1, 1]})"), "minimax_m3").first_dense_layers, 3u);
  EXPECT_EQ(moe_config(block_doc(R"({"moe_layer_freq": [1, 0]})"), "minimax_m3").first_dense_layers, 0u);
  EXPECT_EQ(moe_config(block_doc(R"({"moe_layer_freq": 3})"), "minimax_m3").first_dense_layers, 3u);
  const NativeMoeConfig l4 = moe_config(block_doc(R"({"intermediate_size": 8192})"), "llama4");
  // The document names no shared expert, so this family's count of 1 is fixed, and the expert
  // width comes from "intermediate_size".
  EXPECT_EQ(l4.shared_expert_count, 1u);
  EXPECT_EQ(l4.expert_intermediate_size, 8192u);
  // Mixtral's experts are as wide as its "intermediate_size" (it has no dense feed-forward).
  EXPECT_EQ(moe_config(block_doc(R"({"intermediate_size": 14336})"), "mixtral").expert_intermediate_size, 14336u);
  // The dedicated expert width wins over the general one when both are given.
  EXPECT_EQ(moe_config(block_doc(R"({"intermediate_size": 14336, "moe_intermediate_size": 64})"), "mixtral")
                .expert_intermediate_size,
            64u);
  EXPECT_EQ(moe_config(block_doc(R"({"intermediate_size": 4294967296})"), "mixtral").expert_intermediate_size,
            std::nullopt);
  // The fallback to "intermediate_size" belongs to certain families; here the expert width stays
  // absent.
  EXPECT_EQ(moe_config(block_doc(R"({"intermediate_size": 8192})"), "glm4_moe_lite").expert_intermediate_size,
            std::nullopt);
  // A "num_experts" that is present but too large makes the count absent; the usable 8 under the
  // other key does not step in.
  EXPECT_EQ(moe_config(block_doc(R"({"num_experts": 4294967296, "num_local_experts": 8})"), "mixtral").expert_count,
            std::nullopt);
  const NativeMoeConfig oss = moe_config(block_doc(R"({"num_local_experts": 32, "num_experts_per_tok": 4,
                                                       "intermediate_size": 2880})"),
                                         "gpt_oss");
  // Here "num_local_experts" does supply the count, as the document has no "num_experts".
  EXPECT_EQ(oss.expert_count, 32u);
  EXPECT_EQ(oss.expert_intermediate_size, 2880u);
}

}  // namespace
}  // namespace zo::core
