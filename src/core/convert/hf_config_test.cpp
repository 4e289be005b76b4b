#include "core/convert/hf_config.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

ConfigDoc doc(std::string_view text) { return base::json::parse(text).value(); }

TEST(HfConfig, TopLevelKindsAndNestedFallback) {
  const ConfigDoc d = doc(R"({"hidden_size": 4096.0, "text_config": {"hidden_size": 2048}, "neg": -1, "flag": true})");
  EXPECT_EQ(arch_u64(d, "llama", "hidden_size"), std::nullopt);
  EXPECT_EQ(arch_f64(d, "llama", "hidden_size"), 4096.0);
  EXPECT_EQ(arch_u64(d, "qwen3_5", "hidden_size"), 2048u);
  EXPECT_EQ(arch_u64(d, "llama", "neg"), std::nullopt);
  EXPECT_EQ(arch_f64(d, "llama", "neg"), -1.0);
  EXPECT_EQ(arch_bool(d, "llama", "flag"), true);
  EXPECT_EQ(arch_bool(d, "llama", "neg"), std::nullopt);
  // Only the first present section counts, and only when it is an object.
  const ConfigDoc hidden = doc(R"({"text_config": null, "llm_config": {"vocab_size": 5}})");
  EXPECT_EQ(arch_u64(hidden, "qwen3_5", "vocab_size"), std::nullopt);
  const ConfigDoc llm = doc(R"({"llm_config": {"vocab_size": 5}})");
  EXPECT_EQ(arch_u64(llm, "qwen3_5", "vocab_size"), 5u);
  EXPECT_EQ(arch_u64(llm, "llama", "vocab_size"), std::nullopt);
  EXPECT_EQ(arch_u64(doc("[1]"), "qwen3_5", "vocab_size"), std::nullopt);
}

TEST(HfConfig, RequiredAndOptionalWidths) {
  const ConfigDoc d = doc(R"({"a": 4294967296, "b": 4294967295, "c": "11008"})");
  auto a = require_arch_u32(d, "llama", "a");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "missing config field: a");
  EXPECT_EQ(require_arch_u32(d, "llama", "b").value(), 4294967295u);
  EXPECT_EQ(require_arch_u64(d, "llama", "a").value(), 4294967296u);
  EXPECT_EQ(require_arch_u64(d, "llama", "z").error().message(), "missing config field: z");
  EXPECT_EQ(optional_arch_u32(d, "llama", "intermediate_size").value(), std::nullopt);
  EXPECT_EQ(optional_arch_u32(d, "llama", "c").value(), std::nullopt);
  EXPECT_EQ(optional_arch_u32(d, "llama", "a").error().message(), "missing config field: a");
  EXPECT_EQ(parse_rms_norm_eps(doc(R"({"layer_norm_epsilon": 1e-5, "rms_norm_eps": 1e-6})"), "llama"), 1e-6f);
  EXPECT_EQ(parse_rms_norm_eps(doc(R"({"rms_norm_epsilon": 2})"), "llama"), 2.0f);
  EXPECT_EQ(parse_rms_norm_eps(doc("{}"), "llama"), std::nullopt);
}

TEST(HfConfig, FamilyPredicatesAndDefaults) {
  EXPECT_TRUE(is_nemotron_embed_config(doc(R"({"is_causal": false, "pooling": "MEAN"})"), "mistral3"));
  EXPECT_FALSE(is_nemotron_embed_config(doc(R"({"pooling": "MEAN"})"), "mistral3"));
  EXPECT_FALSE(is_nemotron_embed_config(doc(R"({"is_causal": false, "pooling": "cls"})"), "ministral3"));
  EXPECT_TRUE(is_nemotron_embed_config(doc("{}"), "nemotron3_embed"));
  EXPECT_TRUE(is_gemma4_target_model_type("diffusion_gemma"));
  EXPECT_FALSE(is_gemma4_target_model_type("gemma4_assistant"));
  EXPECT_TRUE(uses_text_config("gemma4_assistant"));
  EXPECT_TRUE(is_qwen_gated_delta_family("minicpmv4_6"));
  EXPECT_FALSE(is_qwen_gated_delta_family("qwen3"));
  EXPECT_TRUE(defaults_attn_output_gate("qwen3_next"));
  EXPECT_FALSE(defaults_attn_output_gate("llama"));
  EXPECT_TRUE(default_moe_norm_topk_prob("nemotron_h"));
  EXPECT_FALSE(default_moe_norm_topk_prob("qwen3_moe"));
  EXPECT_TRUE(default_moe_norm_topk_prob("mixtral"));
  EXPECT_EQ(runtime_status_for_model_type("qwen4_exp_text").notes.size(), 2u);
  EXPECT_TRUE(runtime_status_for_model_type("Qwen4_exp").is_default());
}

}  // namespace
}  // namespace zo::core
