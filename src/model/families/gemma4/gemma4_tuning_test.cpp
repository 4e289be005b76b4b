// The Gemma 4 tunings reach the generic code through the module row, and answer for the Gemma 4
// prefill tuning group only. A tuning never changes what a forward computes, so a tuning lost on
// its way down shows in no logits; these cases are where it shows.
#include "model/families/gemma4/gemma4_tuning.h"

#include <gtest/gtest.h>

#include "core/manifest/architecture_registry.h"
#include "model/forward/standard_layer.h"
#include "model/runner/family_modules.h"

namespace zo::model::families {
namespace {

ModelConfig config_of(const char* family) {
  ModelConfig config;
  config.model_family = family;
  config.family_facts = FamilyFacts::resolve(family);
  const auto entry = core::architecture_entry_for_family(family);
  config.gemma4_family = entry.has_value() && entry->traits.unit_attention_scale;
  return config;
}

// The families on the Gemma 4 backbone get both tunings from the module row; the others none.
TEST(Gemma4Tuning, TheModuleRowHandsBothTuningsDown) {
  const FamilyModuleTable& table = family_module_table();
  const struct {
    const char* family;
    bool tuned;
  } cases[] = {{"gemma4", true},          {"gemma4_unified", true}, {"gemma4_vl", true}, {"gemma4_assistant", true},
               {"diffusion_gemma", true}, {"gemma3", false},        {"qwen3", false}};
  for (const auto& c : cases) {
    const ModelConfig config = config_of(c.family);
    EXPECT_EQ(chunk_tuning_of(table, config), c.tuned ? &gemma4_chunk_tuning() : nullptr) << c.family;
    EXPECT_EQ(forward::layer_tuning_of(table.standard_variant(config)), c.tuned ? &gemma4_layer_tuning() : nullptr)
        << c.family;
  }
}

// With the switches at their defaults: the split prefill feed-forward from 127 rows and tokens,
// separate q/k/v products for 127 to 511 rows, the embedding hints, the float32 attention skip and
// the first chunk's masks from 128 rows; all for gemma4 and gemma4_unified only (gemma4_vl, on the
// same backbone, is outside the tuning group).
TEST(Gemma4Tuning, DecisionsFollowTheTuningGroupAndTheRowCount) {
  const layers::LayerTuning& layer = gemma4_layer_tuning();
  const ChunkTuningHooks& chunk = gemma4_chunk_tuning();
  const struct {
    const char* family;
    int32_t rows;
    bool split, separate_qkv, chunk_hints;
  } cases[] = {
      {"gemma4", 128, true, true, true},
      {"gemma4_unified", 200, true, true, true},
      {"gemma4", 127, true, true, false},
      {"gemma4", 126, false, false, false},
      {"gemma4", 512, true, false, true},
      {"gemma4_vl", 128, false, false, false},
      {"gemma4_assistant", 128, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.rows));
    const ModelConfig config = config_of(c.family);
    const layers::FfnRouteTuning ffn = layer.feed_forward(config, c.rows, c.rows);
    EXPECT_EQ(ffn.split_prefill, c.split);
    EXPECT_FALSE(ffn.compiled_packed_from_128);  // default-off switches
    EXPECT_FALSE(ffn.dual_stream_gate_up);
    EXPECT_FALSE(ffn.async_gate_up);
    EXPECT_FALSE(layer.feed_forward(config, c.rows, 1).split_prefill);  // one token per row
    EXPECT_EQ(layer.separate_qkv(config, c.rows), c.separate_qkv);
    EXPECT_EQ(chunk.embed_skips_clip(config, c.rows), c.chunk_hints);
    EXPECT_EQ(chunk.embed_bf16_dequant(config, c.rows), c.chunk_hints);
    EXPECT_EQ(chunk.keeps_embedded_dtype(config, c.rows), c.chunk_hints);
    EXPECT_EQ(chunk.skips_first_chunk_masks(config, c.rows), c.chunk_hints);
    EXPECT_FALSE(chunk.pipeline_hint(config, c.rows, 0, 4));  // default-off switch
  }
  EXPECT_TRUE(chunk.skips_f32_sdpa(config_of("gemma4"), 128));
  EXPECT_FALSE(chunk.skips_f32_sdpa(config_of("gemma4_vl"), 128));
}

}  // namespace
}  // namespace zo::model::families
