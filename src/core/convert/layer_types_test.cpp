/*
 * These tests pin down how layer structure is read from small JSON checkpoint configs. Each one
 * parses a literal with layer_doc, passes it to a function under test with a model type and
 * usually a layer count, and compares the result with a hand-written list or map. The cases
 * concentrate on fallbacks: missing keys, entries of the wrong type, irregular patterns and model
 * types that ignore a key. No state is shared between tests.
 */
#include "core/convert/layer_types.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

ConfigDoc layer_doc(std::string_view text) { return base::json::parse(text).value(); }

// Position in the list is the layer index: 1 gives a full-attention layer and 0 a sliding one, so
// {0, 1} makes layer 1 full.
std::vector<std::string> kinds(std::initializer_list<int> full_flags) {
  std::vector<std::string> out;
  for (int f : full_flags) out.push_back(f ? "full_attention" : "sliding_attention");
  return out;
}

TEST(LayerTypes, GeneratedAndExplicitLists) {
  auto twelve = parse_layer_types(layer_doc("{}"), "gemma3_text", 12);
  EXPECT_EQ(twelve, kinds({0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
  // A period of 0 acts like a missing key and gives the default period of 5, with layers 4 and 9
  // full. A period of 6 moves them to layers 5 and 11.
  EXPECT_EQ(parse_layer_types(layer_doc(R"({"sliding_window_pattern": 0})"), "gemma3_text", 12), twelve);
  EXPECT_EQ(parse_layer_types(layer_doc(R"({"sliding_window_pattern": 6})"), "gemma3_text", 12),
            kinds({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parse_layer_types(layer_doc("{}"), "gpt_oss", 3), kinds({0, 1, 0}));
  // Three entries stand although the layer count is 30, and non-string entries are kept as their
  // JSON text.
  EXPECT_EQ(parse_layer_types(layer_doc(R"({"layer_types": ["full_attention", 7, null]})"), "gemma4", 30),
            (std::vector<std::string>{"full_attention", "7", "null"}));
  // An empty list still counts as explicit, so no 30-layer pattern is generated in its place.
  EXPECT_EQ(parse_layer_types(layer_doc(R"({"text_config": {"layer_types": []}})"), "gemma4", 30),
            std::vector<std::string>{});
  EXPECT_TRUE(parse_layer_types(layer_doc("{}"), "qwen4_exp", 4).empty());
  EXPECT_TRUE(parse_layer_types(layer_doc(R"({"layer_types": ["full_attention"]})"), "llama", 1).empty());
}

TEST(LayerTypes, HybridPatterns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_layer_types(layer_doc(R"({"hybrid_override_pattern": "M-M* E"})"), "nemotron_h", 5),
            (V{"mamba", "mlp", "mamba", "attention", "moe"}));
  // Known words pass through, an unknown word shrinks to its first character, an empty string
  // becomes "?", and the number is dropped.
  EXPECT_EQ(parse_nemotron_hybrid_pattern(
                layer_doc(R"({"layers_block_type": ["mamba", "attention", "mlp", "moe", "x1", "", 3]})")),
            (V{"mamba", "attention", "mlp", "moe", "x", "?"}));
  // A non-object "llm_config" still hides the top-level pattern.
  EXPECT_TRUE(
      parse_nemotron_hybrid_pattern(layer_doc(R"({"llm_config": "none", "hybrid_override_pattern": "MM"})")).empty());
  EXPECT_EQ(parse_nemotron_hybrid_pattern(layer_doc(R"({"hybrid_override_pattern": ["M", 1, "e*"]})")),
            (V{"mamba", "moe", "attention"}));
  EXPECT_TRUE(parse_nemotron_hybrid_pattern(layer_doc(R"({"hybrid_override_pattern": "  "})")).empty());
}

TEST(LayerTypes, KvSharingAndValueFromKey) {
  const auto ten = kinds({0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  EXPECT_TRUE(compute_kv_shared_sources(layer_doc("{}"), "gemma4", ten, 10).empty());
  const auto shared = compute_kv_shared_sources(layer_doc(R"({"num_kv_shared_layers": 4})"), "gemma4", ten, 10);
  // The last 4 of 10 layers share. Each takes the latest non-shared layer of its own kind: 5 for
  // sliding layers 6 to 8, 4 for full layer 9.
  EXPECT_EQ(shared, (std::map<std::uint32_t, std::uint32_t>{{6, 5}, {7, 5}, {8, 5}, {9, 4}}));
  EXPECT_TRUE(compute_kv_shared_sources(layer_doc(R"({"num_kv_shared_layers": 4})"), "gemma3_text", ten, 10).empty());

  const auto six = kinds({0, 1, 0, 1, 0, 1});
  // With the key missing, diffusion_gemma defaults to on, while gemma4 below defaults to off.
  EXPECT_EQ(compute_attention_value_from_key_layers(layer_doc("{}"), "diffusion_gemma", six, {}, 6),
            (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_TRUE(compute_attention_value_from_key_layers(layer_doc(R"({"attention_k_eq_v": false})"), "diffusion_gemma",
                                                      six, {}, 6)
                  .empty());
  EXPECT_TRUE(compute_attention_value_from_key_layers(layer_doc("{}"), "gemma4", six, {}, 6).empty());
  // Layer 5 is full but reuses the cache of layer 3, so it drops out.
  EXPECT_EQ(
      compute_attention_value_from_key_layers(layer_doc(R"({"attention_k_eq_v": true})"), "gemma4", six, {{5, 3}}, 6),
      (std::vector<std::uint32_t>{1, 3}));
}

TEST(LayerTypes, NoRopeInterval) {
  struct Case {
    const char* flags;
    std::uint32_t interval;
  };
  // The first 0 sets the period, and later zeros must repeat it: zeros at 2 and 4 do not fit a
  // period of 3, so the result falls back to 4.
  for (const Case& c : {Case{"[1, 1, 1, 0, 1, 1, 1, 0]", 4}, Case{"[1, 0, 1, 0]", 2}, Case{"[0, 0]", 1},
                        Case{"[true, true]", 0}, Case{"[1, 1, 0, 1, 0]", 4}, Case{"[]", 4}, Case{"\"x\"", 4}}) {
    const ConfigDoc d = layer_doc(std::string(R"({"no_rope_layers": )") + c.flags + "}");
    EXPECT_EQ(llama4_no_rope_layer_interval(d, "llama4"), c.interval) << c.flags;
  }
  EXPECT_EQ(llama4_no_rope_layer_interval(layer_doc("{}"), "llama4"), 4u);
  EXPECT_EQ(llama4_no_rope_layer_interval(layer_doc(R"({"text_config": {"no_rope_layers": [1, 0]}})"), "llama4"), 2u);
  EXPECT_EQ(llama4_no_rope_layer_interval(layer_doc(R"({"text_config": {"no_rope_layers": [1, 0]}})"), "llama"), 4u);
}

}  // namespace
}  // namespace zo::core
