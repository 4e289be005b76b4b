// NativeTensorRole: what a tensor of a model pack is for, independent of its checkpoint name.
//
// 157 values in a fixed declaration order: 156 named roles and the catch-all `Other`. In the
// manifest a role is written as its lower-case snake_case spelling ("attention_q"); messages show
// its display name ("AttentionQ"). Reading never fails on an unknown text: it becomes `Other`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::core {

enum class NativeTensorRole : std::uint8_t {
  TokenEmbedding,
  AttentionNorm,
  AttentionPostNorm,
  AttentionQNorm,
  AttentionKNorm,
  AttentionQ,
  AttentionK,
  AttentionV,
  AttentionQkvPacked,
  AttentionQa,
  AttentionQaNorm,
  AttentionQb,
  AttentionKvA,
  AttentionKvB,
  AttentionKvANorm,
  AttentionEmbedQ,
  AttentionUnembedOut,
  AttentionOutputGate,
  AttentionO,
  LinearAttentionInProjQkv,
  LinearAttentionInProjQkvz,
  LinearAttentionInProjZ,
  LinearAttentionInProjA,
  LinearAttentionInProjB,
  LinearAttentionInProjBa,
  LinearAttentionConv1d,
  LinearAttentionDtBias,
  LinearAttentionALog,
  LinearAttentionNorm,
  LinearAttentionOutProj,
  FfnNorm,
  FfnNorm2,
  FfnPostNorm,
  FfnPostNorm1,
  FfnPostNorm2,
  FfnGateInp,
  FfnGateInpScale,
  FfnGateInpExpertScale,
  FfnGateInpCorrectionBias,
  FfnGate,
  FfnUp,
  FfnGateUpPacked,
  FfnSharedExpertGateInp,
  FfnSharedExpertGate,
  FfnSharedExpertUp,
  FfnSharedExpertDown,
  FfnGateExps,
  FfnUpExps,
  FfnGateUpExpsPacked,
  FfnDown,
  FfnDownExps,
  FfnDownExpsScale,
  AttnSink,
  FfnGateUpExpsMxfp4Blocks,
  FfnGateUpExpsMxfp4Scales,
  FfnDownExpsMxfp4Blocks,
  FfnDownExpsMxfp4Scales,
  LayerScalar,
  PerLayerEmbedding,
  PerLayerModelProjection,
  PerLayerProjectionNorm,
  PerLayerInputGate,
  PerLayerInputProjection,
  PerLayerInputPostNorm,
  AssistantPreProjection,
  AssistantPostProjection,
  Gemma4UnifiedVisionPatchDense,
  Gemma4UnifiedVisionPatchDenseBias,
  Gemma4UnifiedVisionPatchNorm1,
  Gemma4UnifiedVisionPatchNorm1Bias,
  Gemma4UnifiedVisionPatchNorm2,
  Gemma4UnifiedVisionPatchNorm2Bias,
  Gemma4UnifiedVisionPositionEmbedding,
  Gemma4UnifiedVisionPositionNorm,
  Gemma4UnifiedVisionPositionNormBias,
  Gemma4UnifiedVisionProjection,
  Gemma4UnifiedAudioProjection,
  DiffusionSelfConditionPreNorm,
  DiffusionSelfConditionGate,
  DiffusionSelfConditionUp,
  DiffusionSelfConditionDown,
  EmbeddingDense0,
  EmbeddingDense1,
  UnlimitedOcrProjector,
  UnlimitedOcrImageNewline,
  UnlimitedOcrViewSeparator,
  AttentionKv,
  AttentionKvNorm,
  AttentionOutA,
  AttentionOutB,
  HcAttnFn,
  HcAttnBase,
  HcAttnScale,
  HcFfnFn,
  HcFfnBase,
  HcFfnScale,
  HcHeadFn,
  HcHeadBase,
  HcHeadScale,
  CompressorKv,
  CompressorGate,
  CompressorApe,
  CompressorNorm,
  IndexerProj,
  IndexerQb,
  IndexerCompressorKv,
  IndexerCompressorGate,
  IndexerCompressorApe,
  IndexerCompressorNorm,
  FfnGateTid2Eid,
  NextnEproj,
  NextnHproj,
  NextnEhProj,
  NextnEnorm,
  NextnHnorm,
  NextnSharedHeadNorm,
  NextnEmbedTokens,
  NextnSharedHeadHead,
  NextnHcHeadFn,
  NextnHcHeadBase,
  NextnHcHeadScale,
  Qwen3VlVisionPatchEmbed,
  Qwen3VlVisionMerger,
  Qwen3VlVisionLayerQkv,
  Qwen3VlVisionLayerProj,
  Qwen3VlVisionLayerNorm1,
  Qwen3VlVisionLayerNorm2,
  Qwen3VlVisionLayerFc1,
  Qwen3VlVisionLayerFc2,
  FinalNorm,
  LmHead,
  RopeFreqs,
  Qwen4ExpAttnHcNorm,
  Qwen4ExpAttnHcMixDown,
  Qwen4ExpAttnHcMixUp,
  Qwen4ExpAttnHcInject,
  Qwen4ExpMlpHcNorm,
  Qwen4ExpMlpHcMixDown,
  Qwen4ExpMlpHcMixUp,
  Qwen4ExpMlpHcInject,
  Qwen4ExpHcMixerNorm,
  Qwen4ExpHcMixerMixDown,
  Qwen4ExpHcMixerMixUp,
  Qwen4ExpPleKeyProj,
  Qwen4ExpPleValueProj,
  Qwen4ExpPleConv1d,
  Qwen4ExpPleNormQuery,
  Qwen4ExpPleNormKey,
  Qwen4ExpPleNormConv,
  Qwen4ExpPleHeadOffsets,
  Qwen4ExpPleHeadVocabSizes,
  Qwen4ExpPleMultipliers,
  Qwen4ExpIndexerQNorm,
  Qwen4ExpIndexerKNorm,
  Qwen4ExpIndexerQkProj,
  NgramEmbedding,
  Other,
};

inline constexpr std::size_t kNativeTensorRoleCount = 157;

// The manifest spelling ("attention_q"); `Other` is "other".
std::string_view role_spelling(NativeTensorRole role);

// The display name used in messages ("AttentionQ", "FfnGateTid2Eid", "Other").
std::string role_display_name(NativeTensorRole role);

// Exact, case-sensitive match against the 156 named spellings; anything else (including "other",
// the empty text and other letter cases) is `Other`.
NativeTensorRole role_from_spelling(std::string_view text);

// Exact match against all 157 spellings, or none. For callers that must tell an unknown text
// from the catch-all.
std::optional<NativeTensorRole> find_role(std::string_view text);

// True exactly for the 108 roles whose entries belong to one layer and carry "layer_index".
bool requires_layer_index(NativeTensorRole role);

// Turns a snake_case spelling into its display name: each underscore-separated word gets an
// upper-case first letter and the underscores go ("q8_zero" -> "Q8Zero"). Shared by every
// manifest enumeration.
std::string display_name_from_spelling(std::string_view spelling);

}  // namespace zo::core
