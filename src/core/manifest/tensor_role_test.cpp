/*
 * Checks the manifest's enumerations and tensor entries as plain values: spellings, display names
 * and the per-layer flag of the tensor roles, then the smaller enumerations, the debug text of a
 * quantisation record and the binding comparison. The walks over all roles cast the numbers from 0
 * to kNativeTensorRoleCount - 1 to enumerators, so they rely on contiguous values and on a count
 * kept in step with the enum. All inputs are literals; no manifest text is parsed here.
 */
#include "core/manifest/tensor_role.h"

#include <gtest/gtest.h>

#include <set>

#include "core/manifest/blocks.h"
#include "core/manifest/tensor_spec.h"

namespace zo::core {
namespace {

// Reading finds a role by its text, so two roles sharing a spelling could not both come back; the
// set catches that and names the spelling.
TEST(TensorRole, SpellingsAreUniqueAndRoundTrip) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kNativeTensorRoleCount; ++i) {
    const auto role = static_cast<NativeTensorRole>(i);
    const std::string_view spelling = role_spelling(role);
    EXPECT_TRUE(seen.insert(spelling).second) << spelling;
    // `Other` passes as well: its own text "other" matches no named role and falls back to
    // `Other`.
    EXPECT_EQ(role_from_spelling(spelling), role) << spelling;
  }
  // A round trip shows only that both directions agree, so fixed texts pin the first role, the
  // last named one and the catch-all.
  EXPECT_EQ(role_spelling(NativeTensorRole::TokenEmbedding), "token_embedding");
  EXPECT_EQ(role_spelling(NativeTensorRole::NgramEmbedding), "ngram_embedding");
  EXPECT_EQ(role_spelling(NativeTensorRole::Other), "other");
  // A role inserted before `Other` moves it off 156 and fails here, a reminder to raise
  // kNativeTensorRoleCount along with the enum.
  EXPECT_EQ(static_cast<int>(NativeTensorRole::Other), 156);
}

// The cases hold digits and single-letter words, where a capital is most easily misplaced.
TEST(TensorRole, DisplayNames) {
  const std::pair<NativeTensorRole, const char*> cases[] = {
      {NativeTensorRole::AttentionQkvPacked, "AttentionQkvPacked"},
      {NativeTensorRole::Qwen3VlVisionLayerFc1, "Qwen3VlVisionLayerFc1"},
      {NativeTensorRole::FfnGateTid2Eid, "FfnGateTid2Eid"},
      {NativeTensorRole::AttentionKvA, "AttentionKvA"},
      {NativeTensorRole::EmbeddingDense0, "EmbeddingDense0"},
      {NativeTensorRole::Other, "Other"},
  };
  for (const auto& [role, name] : cases) EXPECT_EQ(role_display_name(role), name);
}

TEST(TensorRole, UnknownTextsReadAsOther) {
  // Letter case, a trailing space and the empty text each break the exact match.
  for (const char* text : {"Attention_q", "attention_q ", "", "other", "mystery", "ATTENTION_Q"}) {
    EXPECT_EQ(role_from_spelling(text), NativeTensorRole::Other) << text;
  }
  EXPECT_EQ(role_from_spelling("attention_q"), NativeTensorRole::AttentionQ);
  // role_from_spelling would give `Other` here, the same as for "other"; find_role keeps the two
  // apart.
  EXPECT_FALSE(find_role("mystery").has_value());
}

TEST(TensorRole, PerLayerRoles) {
  int count = 0;
  for (std::size_t i = 0; i < kNativeTensorRoleCount; ++i) {
    count += requires_layer_index(static_cast<NativeTensorRole>(i)) ? 1 : 0;
  }
  // The total alone would miss one role wrongly added and another wrongly dropped, so the table
  // below samples both sides.
  EXPECT_EQ(count, 108);
  // Similar names fall on different sides: PerLayerProjectionNorm is global while
  // PerLayerInputGate belongs to a layer, and HcFfnScale is per layer while HcHeadFn is not.
  const std::pair<NativeTensorRole, bool> cases[] = {
      {NativeTensorRole::TokenEmbedding, false},
      {NativeTensorRole::AttentionNorm, true},
      {NativeTensorRole::LayerScalar, true},
      {NativeTensorRole::PerLayerEmbedding, false},
      {NativeTensorRole::PerLayerProjectionNorm, false},
      {NativeTensorRole::PerLayerInputGate, true},
      {NativeTensorRole::PerLayerInputPostNorm, true},
      {NativeTensorRole::AssistantPreProjection, false},
      {NativeTensorRole::UnlimitedOcrViewSeparator, false},
      {NativeTensorRole::AttentionKv, true},
      {NativeTensorRole::HcFfnScale, true},
      {NativeTensorRole::HcHeadFn, false},
      {NativeTensorRole::CompressorKv, true},
      {NativeTensorRole::FfnGateTid2Eid, true},
      {NativeTensorRole::NextnEproj, false},
      {NativeTensorRole::Qwen3VlVisionMerger, false},
      {NativeTensorRole::Qwen3VlVisionLayerQkv, true},
      {NativeTensorRole::Qwen3VlVisionLayerFc2, true},
      {NativeTensorRole::FinalNorm, false},
      {NativeTensorRole::RopeFreqs, false},
      {NativeTensorRole::Qwen4ExpAttnHcNorm, true},
      {NativeTensorRole::Qwen4ExpMlpHcInject, true},
      {NativeTensorRole::Qwen4ExpHcMixerNorm, false},
      {NativeTensorRole::Qwen4ExpHcMixerMixUp, false},
      {NativeTensorRole::Qwen4ExpPleKeyProj, true},
      {NativeTensorRole::NgramEmbedding, true},
      {NativeTensorRole::Other, false},
  };
  for (const auto& [role, per_layer] : cases) {
    EXPECT_EQ(requires_layer_index(role), per_layer) << role_spelling(role);
  }
}

TEST(ManifestEnums, SpellingsAndDisplayNames) {
  EXPECT_EQ(dtype_spelling(NativeTensorDataType::Q8Zero), "q8_zero");
  EXPECT_EQ(dtype_display_name(NativeTensorDataType::Q8Zero), "Q8Zero");
  EXPECT_EQ(dtype_display_name(NativeTensorDataType::Bf16), "Bf16");
  EXPECT_EQ(dtype_from_spelling("bf16"), NativeTensorDataType::Bf16);
  EXPECT_FALSE(dtype_from_spelling("F16").has_value());
  EXPECT_EQ(dtype_from_safetensors("BF16"), NativeTensorDataType::Bf16);
  EXPECT_EQ(dtype_from_safetensors("U32"), NativeTensorDataType::U32);
  // Manifest spellings and safetensors header names are separate vocabularies: "bf16" is valid
  // only in the first, "BF16" only in the second.
  EXPECT_FALSE(dtype_from_safetensors("bf16").has_value());
  EXPECT_FALSE(dtype_from_safetensors("F64").has_value());
  EXPECT_EQ(tensor_format_display_name(NativeTensorFormat::Gguf), "Gguf");
  EXPECT_EQ(tensor_format_from_spelling("safetensors"), NativeTensorFormat::Safetensors);
  EXPECT_EQ(weight_sanitize_display_name(WeightSanitize::HfLayerNormsOnly), "HfLayerNormsOnly");
  EXPECT_EQ(weight_sanitize_from_spelling("hf_to_mlx"), WeightSanitize::HfToMlx);
  EXPECT_EQ(diffusion_sampler_from_spelling("entropy_bound"), NativeDiffusionSampler::EntropyBound);
  EXPECT_FALSE(diffusion_sampler_from_spelling("Entropy_bound").has_value());
}

TEST(TensorSpec, QuantizationDebugFormAndBindings) {
  EXPECT_EQ(debug_string(NativeTensorQuantization{"mxfp4", 32, 4}),
            "NativeTensorQuantization { mode: \"mxfp4\", group_size: 32, bits: 4 }");
  // A mode from a manifest is escaped as a debug-quoted text.
  EXPECT_EQ(debug_string(NativeTensorQuantization{"a\"b\\\n", 64, 8}),
            "NativeTensorQuantization { mode: \"a\\\"b\\\\\\n\", group_size: 64, bits: 8 }");

  NativeTensorSpec a;
  a.name = "a";
  a.dtype = NativeTensorDataType::Bf16;
  a.shape = {4096, 11008};
  a.file = "a.safetensors";
  a.offset_bytes = 8;
  a.length_bytes = 100;
  NativeTensorSpec b = a;  // deep copy
  b.name = "b";
  b.role = NativeTensorRole::LmHead;
  b.layer_index = 3;
  b.file = "b.safetensors";
  b.quantization = NativeTensorQuantization{"affine", 64, 4};
  // Name, role, layer, file and quantisation differ by now, yet the binding still counts as the
  // same.
  EXPECT_TRUE(same_binding(a, b));
  b.shape = {11008, 4096};
  // Swapped dimensions keep the element count but make another binding.
  EXPECT_FALSE(same_binding(a, b));
  NativeTensorSpec c = a;
  c.shape = {4096};
  NativeTensorSpec d = a;
  d.shape = {4096, 1};
  // {4096} and {4096, 1} hold equally many elements; the lists differ in length, which is enough.
  EXPECT_FALSE(same_binding(c, d));
  // Starts again from `a`, so that the length is the only difference.
  d = a;
  d.length_bytes = 101;
  EXPECT_FALSE(same_binding(a, d));
}

}  // namespace
}  // namespace zo::core
