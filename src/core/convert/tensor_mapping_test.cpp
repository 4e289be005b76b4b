/*
 * Pins how checkpoint tensor names resolve to roles. A profile is built from a model type and an
 * optional JSON config, and a name matched against it gives a role plus, where one applies, a
 * layer number. Most checks are table rows run through one helper. A row that expects nullopt says
 * the name must stay unmatched, which is a different result from a match whose role is Other.
 */
#include "core/convert/tensor_mapping.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

using R = NativeTensorRole;

// The config text must be valid JSON and the model type must have a profile, as both results are
// unwrapped here. Model types that are expected to have no profile therefore call
// tensor_mapping_profile directly.
TensorMappingProfile profile_of(std::string_view model_type, std::string_view config = "{}") {
  auto p = tensor_mapping_profile(base::json::parse(config).value(), model_type);
  ZO_CHECK(p.has_value());
  return *p;
}

std::optional<TensorMatch> match(std::string_view name, std::string_view model_type, std::string_view config = "{}") {
  return match_tensor(name, profile_of(model_type, config));
}

// Leaving out the layer expects an absent layer, not layer 0, so at(R::LmHead) and at(R::LmHead,
// 0) are different expectations.
TensorMatch at(R role, std::optional<std::uint32_t> layer = std::nullopt) { return TensorMatch{role, layer}; }

TEST(TensorMapping, ProfilesFollowTheModelType) {
  EXPECT_EQ(profile_of("llama").family, "llama3");
  EXPECT_EQ(profile_of("qwen3.6").family, "qwen3_next");
  EXPECT_EQ(profile_of("gemma3_text").family, "embeddinggemma");
  EXPECT_EQ(profile_of("deepseekocr").family, "unlimited_ocr");
  // A family name does not double as a model type: "llama" maps to the family llama3 above, yet
  // "llama3" passed in as a type has no profile, and neither has an empty string.
  EXPECT_FALSE(tensor_mapping_profile(base::json::Value::object(), "llama3"));
  EXPECT_FALSE(tensor_mapping_profile(base::json::Value::object(), ""));
  // The same model type gives different answers depending on the expert count in its config: 0
  // under num_experts leaves the family patterns off, while 256 under n_routed_experts turns them
  // on.
  EXPECT_FALSE(profile_of("qwen3_5", R"({"num_experts": 0})").family_patterns);
  EXPECT_TRUE(profile_of("qwen3_5", R"({"n_routed_experts": 256})").family_patterns);
  EXPECT_TRUE(profile_of("qwen3_5_text").family_patterns);
}

// Fixes what counts as a layer number: decimal digits, optionally with a plus sign or leading
// zeros, that fit 32 bits. So +3 gives 3, 007 gives 7 and 4294967295 is accepted, while
// 4294967296, -1, a lone plus and an empty number give no match.
TEST(TensorMapping, StandardNamesAndLayerNumbers) {
  struct Case {
    std::string_view name;
    std::optional<TensorMatch> expected;
  };
  const Case cases[] = {
      {"model.layers.0.self_attn.q_proj.weight", at(R::AttentionQ, 0)},
      {"model.layers.+3.self_attn.q_proj.weight", at(R::AttentionQ, 3)},
      {"model.layers.007.mlp.up_proj.weight", at(R::FfnUp, 7)},
      {"model.layers.4294967295.mlp.up_proj.weight", at(R::FfnUp, 4294967295u)},
      {"model.layers.-1.self_attn.q_proj.weight", std::nullopt},
      {"model.layers..self_attn.q_proj.weight", std::nullopt},
      {"model.layers.+.self_attn.q_proj.weight", std::nullopt},
      {"model.layers.4294967296.self_attn.q_proj.weight", std::nullopt},
      {"model.layers.0.self_attn.q_proj.weight.extra", std::nullopt},
      {"model.layers.0.self_attn.q_proj.scales", std::nullopt},
      {"model.layers.2.post_attention_layernorm.weight", at(R::AttentionPostNorm, 2)},
      {"lm_head.weight", at(R::LmHead)},
      {"model.embed_tokens.weight", at(R::TokenEmbedding)},
  };
  // A row may stand in this table only if all of these types agree on it; a name whose meaning
  // depends on the family belongs in the FamilyStages table.
  for (std::string_view type : {"llama", "qwen3", "mistral", "qwen3_moe", "deepseek_v3"}) {
    for (const Case& c : cases) EXPECT_EQ(match(c.name, type), c.expected) << type << " " << c.name;
  }
  // The dot after the number is consumed by the matcher and is not part of the suffix argument.
  // That is why "model.layers.12" fails even with an empty suffix: no dot follows the 12.
  EXPECT_EQ(match_per_layer_pattern("model.layers.12.x", "model.layers.", "x"), 12u);
  EXPECT_EQ(match_per_layer_pattern("model.layers.12", "model.layers.", ""), std::nullopt);
}

// Several rows work as contrasts, so a change to one family must leave the other row standing. For
// example, model.lm_head.weight matches for qwen3_5 but not for qwen3, and
// visual.patch_embed.proj.weight has its own role for qwen3_vl but is Other for qwen3_vl_moe.
TEST(TensorMapping, FamilyStages) {
  struct Case {
    std::string_view type;
    std::string_view name;
    // A number in the name does not have to come back as a layer: layers.61.nextn.enorm.weight and
    // ngram_embedding.shards.2.weight_scale both expect none, while layers.3.attn_norm.weight
    // keeps its 3.
    std::optional<TensorMatch> expected;
  };
  const Case cases[] = {
      {"nemotron_h", "language_model.lm_head.weight", at(R::LmHead)},
      {"nemotron_h", "lm_head.weight", at(R::LmHead)},
      {"nemotron_h", "backbone.layers.3.mixer.A_log", at(R::LinearAttentionALog, 3)},
      {"nemotron_h", "backbone.layers.2.mixer.up_proj.weight", at(R::FfnUp, 2)},
      {"nemotron_h", "backbone.layers.2.mixer.down_proj.weight", at(R::FfnDown, 2)},
      {"nemotron_h", "backbone.layers.3.mixer.switch_mlp.fc1.weight", at(R::FfnUpExps, 3)},
      {"nemotron_h", "sound_encoder.x", at(R::Other)},
      {"whisper", "alignment_heads", std::nullopt},
      {"whisper", "encoder.blocks.0.attn.query.weight", at(R::Other)},
      {"qwen4_exp", "model.layers.5.ngram_embedding.weight", at(R::NgramEmbedding, 5)},
      {"qwen4_exp", "ngram_embedding.shards.2.weight_scale", at(R::NgramEmbedding)},
      {"qwen4_exp", "model.layers.5.ngram_embedding.shards..weight", std::nullopt},
      {"qwen4_exp", "mtp.layers.0.mlp.gate.weight", at(R::Other)},
      {"qwen4_exp", "model.language_model.layers.9.ple.conv1d.weight", at(R::Qwen4ExpPleConv1d, 9)},
      {"qwen4_exp", "language_model.hyper_connection_mixer.hc_norm.weight", at(R::Qwen4ExpHcMixerNorm)},
      {"deepseek_v4", "layers.7.ffn.switch_mlp.gate_proj.weight", at(R::FfnGateUpExpsPacked, 7)},
      {"deepseek_v4", "model.layers.3.attn_norm.weight", at(R::AttentionNorm, 3)},
      {"deepseek_v4", "layers.3.attn_norm.weight", at(R::AttentionNorm, 3)},
      {"deepseek_v4", "layers.61.nextn.enorm.weight", at(R::NextnEnorm)},
      {"deepseek_v4", "mtp.0.shared_head_head.weight", at(R::NextnSharedHeadHead)},
      {"deepseek_v4", "mtp.0.hc_head.fn", at(R::NextnHcHeadFn)},
      {"deepseek_v4", "mtp.x.norm.weight", std::nullopt},
      {"deepseek_v4", "embed.weight", at(R::TokenEmbedding)},
      {"nemotron_embed", "layers.1.mlp.up_proj.weight", at(R::FfnUp, 1)},
      {"nemotron_embed", "embed_tokens.weight", at(R::TokenEmbedding)},
      {"gemma4", "vision_tower.blocks.0.weight", at(R::Other)},
      {"gemma4_unified", "vision_tower.blocks.0.weight", std::nullopt},
      {"gemma4_vl", "embed_vision.embedding_projection.weight", at(R::Gemma4UnifiedVisionProjection)},
      {"gemma4", "model.language_model.layers.4.router.proj.weight", at(R::FfnGateInp, 4)},
      {"minimax_m3", "foo.vision_model.bar", at(R::Other)},
      {"qwen3_5_moe", "model.language_model.layers.2.mlp.switch_mlp.up_proj.weight", at(R::FfnUpExps, 2)},
      {"qwen3_5", "model.language_model.layers.2.linear_attn.A_log", at(R::LinearAttentionALog, 2)},
      {"qwen3_5", "model.lm_head.weight", at(R::LmHead)},
      {"qwen3_5", "model.language_model.norm.weight", at(R::FinalNorm)},
      {"qwen3_5", "model.language_model.embed_tokens.weight", at(R::TokenEmbedding)},
      {"qwen3_5", "model.language_model.layers.0.self_attn.q_proj.weight", at(R::AttentionQ, 0)},
      {"qwen3", "model.lm_head.weight", std::nullopt},
      {"qwen3_next", "model.layers.1.linear_attn.in_proj_qkvz.weight", at(R::LinearAttentionInProjQkvz, 1)},
      {"qwen3_vl", "visual.patch_embed.proj.weight", at(R::Qwen3VlVisionPatchEmbed)},
      {"qwen3_vl", "visual.blocks.0.attn.qkv.weight", at(R::Other)},
      {"qwen3_vl_moe", "visual.patch_embed.proj.weight", at(R::Other)},
      {"diffusion_gemma", "model.decoder.layers.1.self_attn.o_proj.weight", at(R::AttentionO, 1)},
      {"diffusion_gemma", "model.decoder.self_conditioning.gate_proj.weight", at(R::DiffusionSelfConditionGate)},
      {"gpt_oss", "model.layers.0.mlp.experts.gate_up_proj_blocks", at(R::FfnGateUpExpsMxfp4Blocks, 0)},
      {"gpt_oss", "model.layers.0.self_attn.sinks", at(R::AttnSink, 0)},
      {"gpt_oss", "model.layers.0.self_attn.q_proj.bias", std::nullopt},
      {"mixtral", "model.layers.0.block_sparse_moe.switch_mlp.up_proj.weight", at(R::FfnUpExps, 0)},
      {"llama4", "language_model.model.layers.1.feed_forward.router.weight", at(R::FfnGateInp, 1)},
      {"mistral3", "language_model.lm_head.weight", at(R::LmHead)},
      {"glm4_moe_lite", "model.layers.0.self_attn.kv_b_proj.weight", std::nullopt},
      {"deepseek_v3", "model.layers.0.self_attn.kv_b_proj.weight", at(R::AttentionKvB, 0)},
      {"unlimited_ocr", "image_newline", at(R::UnlimitedOcrImageNewline)},
      {"hy_v3", "model.layers.1.mlp.expert_bias", at(R::FfnGateInpCorrectionBias, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.name, c.type), c.expected) << c.type << " " << c.name;
  // Through match_tensor a qwen3_vl vision block is only Other, as the table expects; this
  // separate function gives the finer role and keeps the block number, here 4.
  EXPECT_EQ(match_qwen3_vl_vision_layer("model.visual.blocks.4.mlp.fc2.weight"), at(R::Qwen3VlVisionLayerFc2, 4));
  // Takes the part of the name after the prefix and needs it whole, so extra text behind
  // norm.weight gives no role.
  EXPECT_EQ(deepseek_v4_nextn_role("shared_head_norm.weight"), R::NextnSharedHeadNorm);
  EXPECT_EQ(deepseek_v4_nextn_role("norm.weight.x"), std::nullopt);
}

}  // namespace
}  // namespace zo::core
