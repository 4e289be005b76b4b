/*
 * Checks the conversion table through its public lookups: that spellings reach registered
 * families, that the rotary rules match the spelling, and that aliases, unknown names and defaults
 * resolve as promised. Expected values are written out by hand instead of being taken from the
 * table, so a change to a row has to be matched here. Several tests compare addresses, which works
 * because the lookups return pointers and references to shared constant entries and not copies.
 */
#include "core/convert/conversion_traits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zo::core {
namespace {

// Every convertible spelling becomes a family the registry knows, so a converted manifest is
// never refused for its family.
TEST(ConversionTraits, EverySpellingConvertsToARegisteredFamily) {
  // The table is private to its source file, so the spellings are repeated here. A new row is
  // covered only once its spellings are added to this list.
  for (std::string_view t : {"qwen3",
                             "qwen3_moe",
                             "qwen3_5",
                             "qwen3.5",
                             "qwen3_5_moe",
                             "qwen3_5_text",
                             "qwen3_5_moe_text",
                             "qwen3_next",
                             "qwen3_6",
                             "qwen3.6",
                             "qwen3_vl",
                             "qwen3-vl",
                             "qwen3_vl_text",
                             "qwen3_vl_moe",
                             "qwen3-vl-moe",
                             "qwen4_exp",
                             "qwen4_exp_text",
                             "minicpmv4_6",
                             "gemma4",
                             "gemma4_vl",
                             "gemma4-vl",
                             "gemma4_unified",
                             "gemma4_unified_text",
                             "gemma4_assistant",
                             "diffusion_gemma",
                             "embeddinggemma",
                             "gemma3_text",
                             "llama",
                             "llama4",
                             "mistral",
                             "ministral3",
                             "mistral3",
                             "mixtral",
                             "gpt_oss",
                             "deepseek_v3",
                             "deepseek_v32",
                             "deepseek_v4",
                             "deepseekocr",
                             "unlimited_ocr",
                             "glm4_moe_lite",
                             "nemotron_h",
                             "nemotron_h_nano_omni",
                             "nemotron_embed",
                             "whisper",
                             "minimax_m3",
                             "minimax_m3_vl",
                             "raro_viderev",
                             "raro_viderev_text",
                             "hy_v3"}) {
    const ConversionTraits* traits = conversion_traits(t);
    // A fatal check, because the next line dereferences the pointer. It ends the test at the first
    // spelling without a row, so later spellings are not reported in that run.
    ASSERT_NE(traits, nullptr) << t;
    EXPECT_TRUE(architecture_entry_for_family(traits->family).has_value()) << t << " -> " << traits->family;
  }
}

// The converted-model contract refuses a rope_scaling for every spelling that begins with
// "qwen3"; the multimodal Qwen spellings alone accept the default M-RoPE block.
TEST(ConversionTraits, QwenRotaryScalingRuleFollowsTheSpelling) {
  // The spellings expected to accept the M-RoPE block. "qwen3_next" and "qwen3_6" are left out on
  // purpose of the rule: they carry the rope_scaling check but do not accept the block.
  const std::array<std::string_view, 10> mrope = {"qwen3_5",       "qwen3.5",         "qwen3_vl",     "qwen3-vl",
                                                  "qwen3_5_moe",   "qwen3_vl_moe",    "qwen3-vl-moe", "qwen3_5_text",
                                                  "qwen3_vl_text", "qwen3_5_moe_text"};
  // Holds the "qwen3" spellings and a sample of other families, so both outcomes of each rule are
  // exercised. An alias such as "qwen3.8-flash-next" does not fit the prefix rule: it begins with
  // "qwen3" but resolves to the "qwen4_exp" row, where the check is off.
  for (std::string_view t : {"qwen3",        "qwen3_moe",        "qwen3_5",       "qwen3.5",      "qwen3_5_moe",
                             "qwen3_5_text", "qwen3_5_moe_text", "qwen3_next",    "qwen3_6",      "qwen3.6",
                             "qwen3_vl",     "qwen3-vl",         "qwen3_vl_text", "qwen3_vl_moe", "qwen3-vl-moe",
                             "qwen4_exp",    "qwen4_exp_text",   "minicpmv4_6",   "gemma4",       "llama",
                             "mistral3",     "deepseek_v3",      "glm4_moe_lite", "nemotron_h",   "minimax_m3",
                             "hy_v3",        "whisper"}) {
    const ConversionTraits& c = conversion_traits_or_plain(t);
    // The prefix gives the expected value: "qwen3_vl" must have the check set, while "qwen4_exp"
    // and "minicpmv4_6" must not.
    EXPECT_EQ(c.qwen_rope_scaling_check, t.starts_with("qwen3")) << t;
    EXPECT_EQ(c.mrope_scaling, std::find(mrope.begin(), mrope.end(), t) != mrope.end()) << t;
  }
}

// Legacy spellings resolve to their row; lookups are exact otherwise.
TEST(ConversionTraits, AliasesAndUnknownSpellings) {
  struct Case {
    std::string_view alias, canonical;
  };
  for (const Case& c :
       {Case{"qwen4-exp", "qwen4_exp"}, Case{"qwen3.8-flash-next", "qwen4_exp"},
        Case{"qwen3_8_flash_next", "qwen4_exp"}, Case{"unlimited-ocr", "unlimited_ocr"},
        Case{"nemotron3_embed", "nemotron_embed"}, Case{"NemotronH_Nano_Omni_Reasoning_V3", "nemotron_h_nano_omni"}}) {
    EXPECT_EQ(canonical_model_type(c.alias), c.canonical);
    // Equal addresses mean that both spellings reach the very same row. Two nulls would also be
    // equal; the first test rules that out by requiring a row for each canonical spelling used
    // here.
    EXPECT_EQ(conversion_traits(c.alias), conversion_traits(c.canonical)) << c.alias;
  }
  EXPECT_EQ(canonical_model_type("llama"), "llama");
  // Each entry misses for its own reason: the empty text is refused before the search, "Qwen3"
  // differs in case, "llama3" is a family name and not a spelling, "gemma3" is only the beginning
  // of "gemma3_text", and the last has a trailing space.
  for (std::string_view t : {"", "Qwen3", "llama3", "gemma3", "qwen3 "}) {
    EXPECT_EQ(conversion_traits(t), nullptr) << t;
    EXPECT_TRUE(conversion_traits_or_plain(t).family.empty()) << t;
  }
  EXPECT_FALSE(conversion_traits_or_plain("unknown").nested_text_config);
}

// The Qwen 3.5 spellings default to the narrow M-RoPE sections; every other spelling (and an
// unknown one) to the Qwen3-VL sections.
TEST(ConversionTraits, DefaultMropeSections) {
  using Sections = std::array<std::uint32_t, 3>;
  for (std::string_view t : {"qwen3_5", "qwen3.5", "qwen3_5_moe", "qwen3_5_text", "qwen3_5_moe_text"}) {
    EXPECT_EQ(conversion_traits_or_plain(t).default_mrope_section, (Sections{11, 11, 10})) << t;
  }
  // Covers three ways to the default: "qwen3_vl" accepts M-RoPE and sets no sections, "gemma4" has
  // a row without M-RoPE, and the empty and unknown spellings get the plain traits.
  for (std::string_view t : {"qwen3_vl", "qwen3_vl_moe", "qwen3_next", "qwen3.6", "gemma4", "", "unknown"}) {
    EXPECT_EQ(conversion_traits_or_plain(t).default_mrope_section, (Sections{24, 20, 20})) << t;
  }
}

// A registered family answers with its own row; a checkpoint spelling with the row of the family
// it converts to; anything else with the defaults.
TEST(ConversionTraits, FamilyTraitsOfACheckpointSpelling) {
  // The address is compared, so equal contents in another entry would not pass.
  EXPECT_EQ(&family_traits_or_checkpoint_spelling("qwen3_5"), &family_traits("qwen3_5"));
  EXPECT_EQ(&family_traits_or_checkpoint_spelling("qwen3_5_moe"), &family_traits("qwen3_5"));
  // Shows that the registry is asked first: "llama3" has no row in the conversion table, so only
  // the registry can supply this answer. The next line takes the other path, from the spelling
  // "llama" through its row to the same entry.
  EXPECT_EQ(&family_traits_or_checkpoint_spelling("llama3"), &family_traits("llama3"));
  EXPECT_EQ(&family_traits_or_checkpoint_spelling("llama"), &family_traits("llama3"));
  // Neither a family nor a spelling, so the lookup falls back to the entry that family_traits
  // gives for an empty name; the empty name itself must end there too.
  EXPECT_EQ(&family_traits_or_checkpoint_spelling("nope"), &family_traits(""));
  EXPECT_EQ(&family_traits_or_checkpoint_spelling(""), &family_traits(""));
}

}  // namespace
}  // namespace zo::core
