/*
 * Checks the family facts against real family names, one fact per expectation, so that a changed
 * trait table shows up here.
 */
#include "server/templates/family_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace zo::server {
namespace {

TEST(FamilyFacts, NoFamilyDecidesNothing) {
  // Without a manifest the function must leave its result untouched, so this compares against the
  // struct's defaults, field by field.
  EXPECT_EQ(resolve_family_facts(std::nullopt, std::nullopt), FamilyFacts{});
}

TEST(FamilyFacts, EachFactComesFromTheManifestFamily) {
  EXPECT_TRUE(resolve_family_facts("whisper", std::nullopt).speech_model);
  EXPECT_FALSE(resolve_family_facts("qwen3", std::nullopt).speech_model);
  EXPECT_TRUE(resolve_family_facts("embeddinggemma", std::nullopt).embedding_model);
  EXPECT_TRUE(resolve_family_facts("minicpmv4_6", std::nullopt).minicpm_vision);
  EXPECT_TRUE(resolve_family_facts("qwen3_vl", std::nullopt).qwen_visual_prompt);
  EXPECT_TRUE(resolve_family_facts("unlimited_ocr", std::nullopt).client_prepared_media);
  EXPECT_EQ(resolve_family_facts("deepseek_v4", std::nullopt).chat_family, core::ChatFamily::DeepSeekV4);
}

TEST(FamilyFacts, TheRunningFamilyDecidesTheLayerRoute) {
  EXPECT_TRUE(resolve_family_facts("qwen4_exp", std::nullopt).text_only_route);
  EXPECT_TRUE(resolve_family_facts(std::nullopt, "qwen4_exp").text_only_route);
  // Both names are given here and disagree, which shows the order of precedence; the two lines
  // above show that either name is enough alone.
  EXPECT_FALSE(resolve_family_facts("qwen4_exp", "qwen3").text_only_route);
  // Only the layer route reads the running family.
  EXPECT_FALSE(resolve_family_facts(std::nullopt, "whisper").speech_model);
}

}  // namespace
}  // namespace zo::server
