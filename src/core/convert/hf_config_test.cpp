#include "core/convert/hf_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// Each predicate against the spellings it answers true for; every other spelling of the table,
// the legacy aliases the driver normalises first and a case variant answer false.
TEST(HfConfig, FamilyPredicatesAreExactSpellings) {
  using Pred = bool (*)(std::string_view);
  struct Case {
    const char* name;
    Pred pred;
    std::vector<std::string_view> yes;
  };
  const std::vector<std::string_view> qwen35 = {"qwen3_5",      "qwen3.5",          "qwen3_5_moe",
                                                "qwen3_5_text", "qwen3_5_moe_text", "minicpmv4_6"};
  std::vector<std::string_view> gated = qwen35;
  gated.insert(gated.end(), {"qwen3_6", "qwen3.6", "qwen3_next", "qwen4_exp", "qwen4_exp_text"});
  const std::vector<Case> cases = {
      {"is_qwen3_5_family", is_qwen3_5_family, qwen35},
      {"is_qwen_gated_delta_family", is_qwen_gated_delta_family, gated},
      {"defaults_attn_output_gate", defaults_attn_output_gate, gated},
      {"is_gemma4_target_model_type",
       is_gemma4_target_model_type,
       {"gemma4", "gemma4_vl", "gemma4-vl", "gemma4_unified", "gemma4_unified_text", "diffusion_gemma"}},
      {"is_embeddinggemma_model_type", is_embeddinggemma_model_type, {"embeddinggemma", "gemma3_text"}},
      {"is_raro_viderev_model_type", is_raro_viderev_model_type, {"raro_viderev", "raro_viderev_text"}},
      {"is_qwen4_exp_family", is_qwen4_exp_family, {"qwen4_exp", "qwen4_exp_text"}},
      {"is_minimax_m3", is_minimax_m3, {"minimax_m3", "minimax_m3_vl"}},
      {"is_nemotron_h", is_nemotron_h, {"nemotron_h", "nemotron_h_nano_omni"}},
      {"uses_text_config",
       uses_text_config,
       {"gemma4",
        "gemma4_vl",
        "gemma4-vl",
        "gemma4_unified",
        "gemma4_unified_text",
        "gemma4_assistant",
        "diffusion_gemma",
        "qwen3_5",
        "qwen3.5",
        "qwen3_6",
        "qwen3.6",
        "qwen3_5_moe",
        "qwen3_5_text",
        "qwen3_5_moe_text",
        "qwen3_vl",
        "qwen3-vl",
        "qwen3_vl_moe",
        "qwen3-vl-moe",
        "qwen3_next",
        "qwen4_exp",
        "qwen4_exp_text",
        "llama4",
        "mistral3",
        "minicpmv4_6",
        "deepseekocr",
        "unlimited-ocr",
        "unlimited_ocr",
        "minimax_m3",
        "minimax_m3_vl",
        "raro_viderev",
        "raro_viderev_text",
        "nemotron_h_nano_omni"}},
  };
  std::vector<std::string_view> all = {"llama",
                                       "qwen3",
                                       "qwen3_moe",
                                       "qwen3_vl_text",
                                       "ministral3",
                                       "mistral",
                                       "mixtral",
                                       "gpt_oss",
                                       "deepseek_v3",
                                       "deepseek_v4",
                                       "glm4_moe_lite",
                                       "whisper",
                                       "hy_v3",
                                       "nemotron_embed",
                                       "nemotron3_embed",
                                       "Qwen3_5",
                                       "qwen4-exp",
                                       "qwen3.8-flash-next",
                                       "NemotronH_Nano_Omni_Reasoning_V3",
                                       "gemma4_assistant",
                                       ""};
  for (const Case& c : cases) all.insert(all.end(), c.yes.begin(), c.yes.end());
  for (const Case& c : cases) {
    for (std::string_view t : all) {
      const bool want = std::find(c.yes.begin(), c.yes.end(), t) != c.yes.end();
      EXPECT_EQ(c.pred(t), want) << c.name << "(\"" << t << "\")";
    }
  }
  // The renormalisation default: the gated-delta spellings, Nemotron-H, MiniMax M3 and Mixtral.
  for (std::string_view t : all) {
    const bool want = is_qwen_gated_delta_family(t) || is_nemotron_h(t) || is_minimax_m3(t) || t == "mixtral";
    EXPECT_EQ(default_moe_norm_topk_prob(t), want) << t;
  }
  EXPECT_TRUE(runtime_status_for_model_type("qwen4_exp").notes.size() == 2u);
  EXPECT_TRUE(runtime_status_for_model_type("qwen4-exp").is_default());
  EXPECT_EQ(runtime_status_for_model_type("qwen4_exp").notes.at(0),
            "n-gram embedding table must not be eval'd at load_weights");
}

}  // namespace
}  // namespace zo::core
