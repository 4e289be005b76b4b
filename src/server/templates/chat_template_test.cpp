/*
 * Pins the mapping from model ids and manifest families to prompt formats, together with the id
 * predicates. The tables are run row by row and print the failing id or family. The family tests
 * pair a family with ids that lead to different formats, which shows whether the manifest or the
 * id decided. Several rows guard the order of the tests in `for_model_id`, so reordering that
 * chain can break them.
 */
#include "server/templates/chat_template.h"

#include <gtest/gtest.h>

namespace zo::server {
namespace {

using T = ChatPromptTemplate;

// Two rows differ only in case: the mixed-case Quorvane name is listed exactly and gives ChatML,
// while its lowered form matches no test and falls to Plain. "hy-mt2-7b" is Plain because only the
// 30B name is recognised.
TEST(ChatTemplateFamily, ChosenFromTheModelId) {
  const std::pair<const char*, T> cases[] = {
      {"Qwen/Qwen3-Coder-Next-4bit", T::QwenChatMl},
      {"openbmb/MiniCPM-V-4_6", T::QwenChatMl},
      {"gemma-4-qwen-distill", T::QwenChatMl},  // Qwen wins over everything
      {"Holo3-35B", T::QwenChatMl},
      {"ornith-1.0-35b", T::QwenChatMl},
      {"Quorvane/Zo-Pryn-Coder-35B-A3B-MLX-ZOQ-MXFP4-MTP", T::QwenChatMl},
      {"quorvane/zo-pryn-coder-35b-a3b-mlx-zoq-mxfp4-mtp", T::Plain},
      {"google/gemma-4-e4b-it", T::Gemma4},
      {"diffusion_gemma-2b", T::Gemma4},
      {"gemma-3-27b-it", T::Gemma3},
      {"GLM-4.7-Flash", T::Glm},
      {"Llama-4-Scout", T::Llama4},
      {"Meta-Llama-3.1-8B", T::Llama3},
      {"nemotron-llama-3-70b", T::Llama3},
      {"Mixtral-8x7B", T::Mixtral},
      {"Ministral-3-8B", T::Ministral},
      {"Devstral-Small", T::Mistral},
      {"Codestral-22B", T::Mistral},
      {"DeepSeek-V3.2", T::DeepSeek},
      {"openai/gpt-oss-20b", T::GptOssHarmony},
      {"Muse-Glimmer-7B", T::MuseGlimmer},
      {"MiniMax-M3", T::MiniMaxM3},
      {"Hy-MT2-30B", T::HyV3},
      {"Hy MT2 30B", T::HyV3},
      {"hy-mt2-7b", T::Plain},
      {"Nemotron-3-Nano-30B", T::QwenChatMl},
      {"", T::Plain},
      {"\xEF\xBC\xB1WEN", T::Plain},  // a full-width capital is not lowered
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(for_model_id(id), want) << id;
  }
}

TEST(ChatTemplateFamily, ResolvedFromTheManifestFamily) {
  EXPECT_EQ(resolve_chat_template("anything", "deepseek_v4"), T::DeepSeek);
  // The family is in the registry but leaves the format to the id, so the result is Llama 3 and
  // not Mistral.
  EXPECT_EQ(resolve_chat_template("Llama-3.1-8B", "mistral3"), T::Llama3);
  EXPECT_EQ(resolve_chat_template("Llama-3.1-8B", "Qwen3"), T::Llama3);  // names compare case-sensitively
  EXPECT_EQ(resolve_chat_template("Llama-3.1-8B", "qwen3"), T::QwenChatMl);
  EXPECT_EQ(resolve_chat_template("x", "nemotron_h"), T::QwenChatMl);
  // Here Plain is the registry's own answer, not the fallback for an unknown id.
  EXPECT_EQ(resolve_chat_template("x", "unlimited_ocr"), T::Plain);
  EXPECT_EQ(resolve_chat_template("x", "gemma3"), T::Gemma3);
  EXPECT_EQ(resolve_chat_template("x", "mixtral"), T::Mixtral);
  EXPECT_EQ(resolve_chat_template("gemma-4", "whisper"), T::Gemma4);
  EXPECT_EQ(resolve_chat_template("gpt-oss", std::nullopt), T::GptOssHarmony);
  EXPECT_EQ(chat_template_label(T::MuseGlimmer), "muse-glimmer-atem");
  EXPECT_EQ(chat_template_label(T::QwenChatMl), "qwen-chatml");
}

// Every family of the architecture registry, resolved with an id that maps to nothing (Plain)
// and with one that maps to Llama 3, so a family that defers to the id shows it.
TEST(ChatTemplateFamily, EveryRegistryFamily) {
  const std::pair<const char*, T> families[] = {
      {"qwen3", T::QwenChatMl},
      {"qwen3_5", T::QwenChatMl},
      {"qwen4_exp", T::QwenChatMl},
      {"qwen3_next", T::QwenChatMl},
      {"minicpmv4_6", T::QwenChatMl},
      {"qwen3_vl", T::QwenChatMl},
      {"qwen3_vl_moe", T::QwenChatMl},
      {"nemotron_h", T::QwenChatMl},
      {"llama3", T::Llama3},
      {"llama4", T::Llama4},
      {"gemma4", T::Gemma4},
      {"gemma4_unified", T::Gemma4},
      {"gemma4_vl", T::Gemma4},
      {"diffusion_gemma", T::Gemma4},
      {"glm4_moe_lite", T::Glm},
      {"gpt_oss", T::GptOssHarmony},
      {"raro_viderev", T::MuseGlimmer},
      {"deepseek_v3", T::DeepSeek},
      {"deepseek_v32", T::DeepSeek},
      {"deepseek_v4", T::DeepSeek},
      {"minimax_m3", T::MiniMaxM3},
      {"hy_v3", T::HyV3},
      {"unlimited_ocr", T::Plain},
      {"gemma3", T::Gemma3},
      {"mixtral", T::Mixtral},
  };
  for (const auto& [family, want] : families) {
    EXPECT_EQ(resolve_chat_template("model", family), want) << family;
    // The second id is what proves the rows that expect Plain: with "model" alone, a family
    // deferring to the id would give Plain too.
    EXPECT_EQ(resolve_chat_template("Llama-3.1-8B", family), want) << family;
  }
  // These families defer to the id, so the same family gives three results for three ids. The
  // Ministral row also shows that "mistral3" does not force the Mistral format.
  for (const char* family : {"gemma4_assistant", "embeddinggemma", "nemotron_embed", "mistral3", "whisper"}) {
    EXPECT_EQ(resolve_chat_template("model", family), T::Plain) << family;
    EXPECT_EQ(resolve_chat_template("Llama-3.1-8B", family), T::Llama3) << family;
    EXPECT_EQ(resolve_chat_template("Ministral-3-8B", family), T::Ministral) << family;
  }
}

TEST(ChatTemplateFamily, ModelIdPredicates) {
  EXPECT_EQ(normalize_model_id_token("Qwen3.8-27B"), "qwen3-8-27b");
  EXPECT_EQ(normalize_model_id_token("hy_mt2 30B"), "hy-mt2-30b");
  // The literal is split because a hex escape takes every hex digit that follows; joined, "\xA9b"
  // would be read as one escape.
  EXPECT_EQ(normalize_model_id_token("a\xC3\xA9"
                                     "b"),
            "a-b");  // one "-" per character

  // The plain "Qwen3-8B" must stay false although its name resembles 3.8, and "llama-3.5" must
  // stay false because the version marks count only in an id that contains "qwen".
  const std::pair<const char*, bool> thinking[] = {
      {"Qwen/Qwen3-Coder-Next-4bit", false},
      {"Qwen/Qwen3.5-35B-A3B", true},
      {"Qwen3-VL-8B-Thinking", true},
      {"Qwen3-VL-8B-Instruct", false},
      {"qwen3-next-80b", true},
      {"Qwen/Qwen3-8B", false},
      {"Holo3-35B", true},
      {"ornith-1.0-35b", true},
      {"llama-3.5", false},
  };
  for (const auto& [id, want] : thinking) EXPECT_EQ(is_qwen_thinking_model(id), want) << id;

  EXPECT_TRUE(is_qwen38_model_id("qwen3.8-27b"));
  // The needle may also end the token, with no dash after it.
  EXPECT_TRUE(is_qwen38_model_id("qwen3.8"));
  EXPECT_TRUE(is_qwen38_model_id("Qwen38"));
  EXPECT_FALSE(is_qwen38_model_id("qwen3-8b"));
  // The first hit at 0 is followed by "b" and rejected; the second starts at 9 and ends at 16, the
  // token's length.
  EXPECT_TRUE(is_qwen38_model_id("qwen3-8b-qwen3-8"));  // a later occurrence qualifies

  EXPECT_TRUE(is_deepseek_v4_model("DeepSeek-V4-Flash"));
  EXPECT_FALSE(is_deepseek_v4_model("DeepSeek-V3.2"));
  // Has both version marks but no "deepseek", so it is refused.
  EXPECT_FALSE(is_deepseek_v4_model("v4-flash-model"));
  EXPECT_TRUE(is_diffusion_gemma("Diffusion-Gemma-2B"));
  EXPECT_TRUE(is_raro_viderev_model("raro_viderev-x"));
  EXPECT_TRUE(is_ornith_model("ORNITH"));
}

}  // namespace
}  // namespace zo::server
