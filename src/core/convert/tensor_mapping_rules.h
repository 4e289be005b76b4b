// The rule tables of tensor-name mapping, in their matching order (the order is behaviour: the
// first fitting row wins). Included by tensor_mapping.cpp only.
#pragma once

#include "core/convert/tensor_mapping.h"

namespace zo::core::mapping_rules {

using R = NativeTensorRole;

// Standard rows: the base rows of every family except the hybrid ones and Whisper.
inline constexpr TensorPattern kStandardRows[] = {
    {"model.embed_tokens.weight", false, R::TokenEmbedding},
    {"model.norm.weight", false, R::FinalNorm},
    {"lm_head.weight", false, R::LmHead},
    {"model.embed_tokens_per_layer.weight", false, R::PerLayerEmbedding},
    {"model.per_layer_model_projection.weight", false, R::PerLayerModelProjection},
    {"model.per_layer_projection_norm.weight", false, R::PerLayerProjectionNorm},
    {"self_attn.q_proj.weight", true, R::AttentionQ},
    {"self_attn.k_proj.weight", true, R::AttentionK},
    {"self_attn.v_proj.weight", true, R::AttentionV},
    {"self_attn.o_proj.weight", true, R::AttentionO},
    {"self_attn.q_norm.weight", true, R::AttentionQNorm},
    {"self_attn.k_norm.weight", true, R::AttentionKNorm},
    {"self_attn.qkv_proj.weight", true, R::AttentionQkvPacked},
    {"input_layernorm.weight", true, R::AttentionNorm},
    {"post_attention_layernorm.weight", true, R::AttentionPostNorm},
    {"pre_feedforward_layernorm.weight", true, R::FfnNorm},
    {"pre_feedforward_layernorm_2.weight", true, R::FfnNorm2},
    {"post_feedforward_layernorm.weight", true, R::FfnPostNorm},
    {"post_feedforward_layernorm_1.weight", true, R::FfnPostNorm1},
    {"post_feedforward_layernorm_2.weight", true, R::FfnPostNorm2},
    {"mlp.gate_proj.weight", true, R::FfnGate},
    {"router.proj.weight", true, R::FfnGateInp},
    {"router.scale", true, R::FfnGateInpScale},
    {"router.per_expert_scale", true, R::FfnGateInpExpertScale},
    {"layer_scalar", true, R::LayerScalar},
    {"per_layer_input_gate.weight", true, R::PerLayerInputGate},
    {"per_layer_projection.weight", true, R::PerLayerInputProjection},
    {"post_per_layer_input_norm.weight", true, R::PerLayerInputPostNorm},
    {"mlp.up_proj.weight", true, R::FfnUp},
    {"mlp.down_proj.weight", true, R::FfnDown},
    {"mlp.shared_expert_gate.weight", true, R::FfnSharedExpertGateInp},
    {"mlp.shared_expert.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_expert.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_expert.down_proj.weight", true, R::FfnSharedExpertDown},
    {"mlp.gate_up_proj.weight", true, R::FfnGateUpPacked},
    {"experts.gate_up_proj.weight", true, R::FfnGateUpExpsPacked},
    {"experts.down_proj.weight", true, R::FfnDownExps},
    {"experts.switch_glu.gate_proj.weight", true, R::FfnGateExps},
    {"experts.switch_glu.up_proj.weight", true, R::FfnUpExps},
    {"experts.switch_glu.down_proj.weight", true, R::FfnDownExps},
};
// Hybrid state-space rows (base rows of nemotron_h), under "backbone.layers."
inline constexpr TensorPattern kHybridRows[] = {
    {"norm.weight", true, R::AttentionNorm},
    {"mixer.q_proj.weight", true, R::AttentionQ},
    {"mixer.k_proj.weight", true, R::AttentionK},
    {"mixer.v_proj.weight", true, R::AttentionV},
    {"mixer.o_proj.weight", true, R::AttentionO},
    {"mixer.in_proj.weight", true, R::LinearAttentionInProjQkvz},
    {"mixer.conv1d.weight", true, R::LinearAttentionConv1d},
    {"mixer.dt_bias", true, R::LinearAttentionDtBias},
    {"mixer.A_log", true, R::LinearAttentionALog},
    {"mixer.D", true, R::LayerScalar},
    {"mixer.norm.weight", true, R::LinearAttentionNorm},
    {"mixer.out_proj.weight", true, R::LinearAttentionOutProj},
    {"mixer.gate.weight", true, R::FfnGateInp},
    {"mixer.gate.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"mixer.switch_mlp.fc1.weight", true, R::FfnUpExps},
    {"mixer.switch_mlp.fc2.weight", true, R::FfnDownExps},
    {"mixer.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mixer.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
    // The squared-ReLU feed-forward of the dense MLP layers ("-" in the hybrid pattern). The
    // hybrid checkpoints keep these two weights under the mixer; without these rows they would be
    // dropped as unplaced and the model could not run its dense MLP layers.
    {"mixer.up_proj.weight", true, R::FfnUp},
    {"mixer.down_proj.weight", true, R::FfnDown},
};
// Gemma 4 media rows.
inline constexpr TensorPattern kGemma4MediaRows[] = {
    {"vision_embedder.patch_dense.weight", false, R::Gemma4UnifiedVisionPatchDense},
    {"vision_embedder.patch_dense.bias", false, R::Gemma4UnifiedVisionPatchDenseBias},
    {"vision_embedder.patch_ln1.weight", false, R::Gemma4UnifiedVisionPatchNorm1},
    {"vision_embedder.patch_ln1.bias", false, R::Gemma4UnifiedVisionPatchNorm1Bias},
    {"vision_embedder.patch_ln2.weight", false, R::Gemma4UnifiedVisionPatchNorm2},
    {"vision_embedder.patch_ln2.bias", false, R::Gemma4UnifiedVisionPatchNorm2Bias},
    {"vision_embedder.pos_embedding", false, R::Gemma4UnifiedVisionPositionEmbedding},
    {"vision_embedder.pos_norm.weight", false, R::Gemma4UnifiedVisionPositionNorm},
    {"vision_embedder.pos_norm.bias", false, R::Gemma4UnifiedVisionPositionNormBias},
    {"embed_vision.embedding_projection.weight", false, R::Gemma4UnifiedVisionProjection},
    {"embed_audio.embedding_projection.weight", false, R::Gemma4UnifiedAudioProjection},
};
// MiniMax M3 rows.
inline constexpr TensorPattern kMinimaxM3Rows[] = {
    {"block_sparse_moe.gate.weight", true, R::FfnGateInp},
    {"block_sparse_moe.gate", true, R::FfnGateInp},
    {"block_sparse_moe.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"block_sparse_moe.gate.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"block_sparse_moe.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"block_sparse_moe.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"block_sparse_moe.switch_mlp.down_proj.weight", true, R::FfnDownExps},
    {"block_sparse_moe.shared_experts.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"block_sparse_moe.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"block_sparse_moe.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
    {"self_attn.index_q_proj.weight", true, R::Other},
    {"self_attn.index_k_proj.weight", true, R::Other},
    {"self_attn.index_q_norm.weight", true, R::Other},
    {"self_attn.index_k_norm.weight", true, R::Other},
};
// DeepSeek V3 rows.
inline constexpr TensorPattern kDeepseekV3Rows[] = {
    {"self_attn.q_a_proj.weight", true, R::AttentionQa},
    {"self_attn.q_a_layernorm.weight", true, R::AttentionQaNorm},
    {"self_attn.q_b_proj.weight", true, R::AttentionQb},
    {"self_attn.kv_a_proj_with_mqa.weight", true, R::AttentionKvA},
    {"self_attn.kv_a_layernorm.weight", true, R::AttentionKvANorm},
    {"self_attn.kv_b_proj.weight", true, R::AttentionKvB},
    {"self_attn.embed_q.weight", true, R::AttentionEmbedQ},
    {"self_attn.unembed_out.weight", true, R::AttentionUnembedOut},
    {"mlp.gate.weight", true, R::FfnGateInp},
    {"mlp.gate.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"mlp.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"mlp.switch_mlp.down_proj.weight", true, R::FfnDownExps},
    {"mlp.shared_experts.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
};
// DeepSeek V4 rows; the layer rows also serve the "layers.<n>." stage.
inline constexpr TensorPattern kDeepseekV4Rows[] = {
    {"model.hc_head.fn", false, R::HcHeadFn},
    {"model.hc_head.base", false, R::HcHeadBase},
    {"model.hc_head.scale", false, R::HcHeadScale},
    {"embed.weight", false, R::TokenEmbedding},
    {"embed_tokens.weight", false, R::TokenEmbedding},
    {"norm.weight", false, R::FinalNorm},
    {"head.weight", false, R::LmHead},
    {"lm_head.weight", false, R::LmHead},
    {"hc_head_fn", false, R::HcHeadFn},
    {"hc_head_base", false, R::HcHeadBase},
    {"hc_head_scale", false, R::HcHeadScale},
    {"attn_norm.weight", true, R::AttentionNorm},
    {"ffn_norm.weight", true, R::FfnNorm},
    {"attn.wq_a.weight", true, R::AttentionQa},
    {"attn.q_norm.weight", true, R::AttentionQaNorm},
    {"attn.wq_b.weight", true, R::AttentionQb},
    {"attn.wkv.weight", true, R::AttentionKv},
    {"attn.kv_norm.weight", true, R::AttentionKvNorm},
    {"attn.wo_a.weight", true, R::AttentionOutA},
    {"attn.wo_b.weight", true, R::AttentionOutB},
    {"attn.attn_sink", true, R::AttnSink},
    {"attn.compressor.wkv.weight", true, R::CompressorKv},
    {"attn.compressor.wgate.weight", true, R::CompressorGate},
    {"attn.compressor.ape", true, R::CompressorApe},
    {"attn.compressor.norm.weight", true, R::CompressorNorm},
    {"attn.indexer.weights_proj.weight", true, R::IndexerProj},
    {"attn.indexer.wq_b.weight", true, R::IndexerQb},
    {"attn.indexer.compressor.wkv.weight", true, R::IndexerCompressorKv},
    {"attn.indexer.compressor.wgate.weight", true, R::IndexerCompressorGate},
    {"attn.indexer.compressor.ape", true, R::IndexerCompressorApe},
    {"attn.indexer.compressor.norm.weight", true, R::IndexerCompressorNorm},
    {"hc_attn_fn", true, R::HcAttnFn},
    {"hc_attn_base", true, R::HcAttnBase},
    {"hc_attn_scale", true, R::HcAttnScale},
    {"hc_ffn_fn", true, R::HcFfnFn},
    {"hc_ffn_base", true, R::HcFfnBase},
    {"hc_ffn_scale", true, R::HcFfnScale},
    {"attn_hc.fn", true, R::HcAttnFn},
    {"attn_hc.base", true, R::HcAttnBase},
    {"attn_hc.scale", true, R::HcAttnScale},
    {"ffn_hc.fn", true, R::HcFfnFn},
    {"ffn_hc.base", true, R::HcFfnBase},
    {"ffn_hc.scale", true, R::HcFfnScale},
    {"ffn.gate.weight", true, R::FfnGateInp},
    {"ffn.gate.bias", true, R::FfnGateInpCorrectionBias},
    {"ffn.gate.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"ffn.gate.tid2eid", true, R::FfnGateTid2Eid},
    {"ffn.shared_experts.w1.weight", true, R::FfnSharedExpertGate},
    {"ffn.shared_experts.w2.weight", true, R::FfnSharedExpertDown},
    {"ffn.shared_experts.w3.weight", true, R::FfnSharedExpertUp},
    {"ffn.switch_mlp.gate_proj.weight", true, R::FfnGateUpExpsPacked},
    {"ffn.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"ffn.switch_mlp.down_proj.weight", true, R::FfnDownExps},
    {"ffn.shared_experts.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"ffn.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"ffn.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
    {"ffn.experts.gate.weight", true, R::FfnGateExps},
    {"ffn.experts.up.weight", true, R::FfnUpExps},
    {"ffn.experts.down.weight", true, R::FfnDownExps},
};
// Deraz Ariz rows (qwen4_exp stage).
inline constexpr TensorPattern kDerazArizRows[] = {
    {"attn_hyper_connection.hc_norm.weight", true, R::Qwen4ExpAttnHcNorm},
    {"attn_hyper_connection.input_mix_weight_down.weight", true, R::Qwen4ExpAttnHcMixDown},
    {"attn_hyper_connection.input_mix_weight_up.weight", true, R::Qwen4ExpAttnHcMixUp},
    {"attn_hyper_connection.block_inject_weight.weight", true, R::Qwen4ExpAttnHcInject},
    {"attn_hyper_connection.block_inject_weight", true, R::Qwen4ExpAttnHcInject},
    {"mlp_hyper_connection.hc_norm.weight", true, R::Qwen4ExpMlpHcNorm},
    {"mlp_hyper_connection.input_mix_weight_down.weight", true, R::Qwen4ExpMlpHcMixDown},
    {"mlp_hyper_connection.input_mix_weight_up.weight", true, R::Qwen4ExpMlpHcMixUp},
    {"mlp_hyper_connection.block_inject_weight.weight", true, R::Qwen4ExpMlpHcInject},
    {"mlp_hyper_connection.block_inject_weight", true, R::Qwen4ExpMlpHcInject},
    {"ple.key_proj.weight", true, R::Qwen4ExpPleKeyProj},
    {"ple.value_proj.weight", true, R::Qwen4ExpPleValueProj},
    {"ple.conv1d.weight", true, R::Qwen4ExpPleConv1d},
    {"ple.norm_query.weight", true, R::Qwen4ExpPleNormQuery},
    {"ple.norm_key.weight", true, R::Qwen4ExpPleNormKey},
    {"ple.norm_conv.weight", true, R::Qwen4ExpPleNormConv},
    {"ple.ngram_heads_offsets", true, R::Qwen4ExpPleHeadOffsets},
    {"ple.ple_embedding.ngram_heads_offsets", true, R::Qwen4ExpPleHeadOffsets},
    {"ple.ple_embedding.ngram_heads_vocab_sizes", true, R::Qwen4ExpPleHeadVocabSizes},
    {"ple.ple_embedding.layer_multipliers", true, R::Qwen4ExpPleMultipliers},
    {"ple.layer_multipliers", true, R::Qwen4ExpPleMultipliers},
    {"ple.ngram_heads_vocab_sizes", true, R::Qwen4ExpPleHeadVocabSizes},
    {"self_attn.indexer.q_layernorm.weight", true, R::Qwen4ExpIndexerQNorm},
    {"self_attn.indexer.k_layernorm.weight", true, R::Qwen4ExpIndexerKNorm},
    {"self_attn.indexer.index_qk_proj.weight", true, R::Qwen4ExpIndexerQkProj},
    {"self_attn.indexer.index_qk_proj", true, R::Qwen4ExpIndexerQkProj},
    {"mlp.gate.weight", true, R::FfnGateInp},
    {"mlp.gate.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"mlp.experts.gate_up_proj.weight", true, R::FfnGateUpExpsPacked},
    {"mlp.experts.gate_up_proj", true, R::FfnGateUpExpsPacked},
    {"mlp.experts.down_proj.weight", true, R::FfnDownExps},
    {"mlp.experts.down_proj", true, R::FfnDownExps},
    {"mlp.experts.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.experts.up_proj.weight", true, R::FfnUpExps},
    {"mlp.shared_expert.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_expert.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_expert.down_proj.weight", true, R::FfnSharedExpertDown},
    {"mlp.shared_expert_gate.weight", true, R::FfnSharedExpertGateInp},
    {"mlp.shared_experts.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
};
// Expert-switch rows of the Qwen MoE families.
inline constexpr TensorPattern kExpertSwitchRows[] = {
    {"mlp.gate.weight", true, R::FfnGateInp},
    {"mlp.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"mlp.switch_mlp.down_proj.weight", true, R::FfnDownExps},
};
// Qwen3-VL visual rows.
inline constexpr TensorPattern kQwen3VlVisualRows[] = {
    {"visual.patch_embed.proj.weight", false, R::Qwen3VlVisionPatchEmbed},
    {"visual.merger.mlp.0.weight", false, R::Qwen3VlVisionMerger},
    {"visual.merger.mlp.2.weight", false, R::Qwen3VlVisionMerger},
    {"visual.merger.weight", false, R::Qwen3VlVisionMerger},
};
// Embedding dense rows.
inline constexpr TensorPattern kEmbeddingDenseRows[] = {
    {"dense.0.weight", false, R::EmbeddingDense0},
    {"dense.1.weight", false, R::EmbeddingDense1},
};
// Gemma 4 assistant rows.
inline constexpr TensorPattern kAssistantRows[] = {
    {"pre_projection.weight", false, R::AssistantPreProjection},
    {"post_projection.weight", false, R::AssistantPostProjection},
};
// hy_v3 rows.
inline constexpr TensorPattern kHyV3Rows[] = {
    {"mlp.router.gate.weight", true, R::FfnGateInp},
    {"mlp.expert_bias", true, R::FfnGateInpCorrectionBias},
    {"mlp.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"mlp.switch_mlp.down_proj.weight", true, R::FfnDownExps},
    {"mlp.shared_mlp.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_mlp.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_mlp.down_proj.weight", true, R::FfnSharedExpertDown},
};
// Llama 4 rows.
inline constexpr TensorPattern kLlama4Rows[] = {
    {"feed_forward.gate_proj.weight", true, R::FfnGate},
    {"feed_forward.up_proj.weight", true, R::FfnUp},
    {"feed_forward.down_proj.weight", true, R::FfnDown},
    {"feed_forward.router.weight", true, R::FfnGateInp},
    {"feed_forward.experts.gate_proj.weight", true, R::FfnGateExps},
    {"feed_forward.experts.up_proj.weight", true, R::FfnUpExps},
    {"feed_forward.experts.down_proj.weight", true, R::FfnDownExps},
    {"feed_forward.shared_expert.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"feed_forward.shared_expert.up_proj.weight", true, R::FfnSharedExpertUp},
    {"feed_forward.shared_expert.down_proj.weight", true, R::FfnSharedExpertDown},
};
// Mixtral rows.
inline constexpr TensorPattern kMixtralRows[] = {
    {"block_sparse_moe.gate.weight", true, R::FfnGateInp},
    {"block_sparse_moe.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"block_sparse_moe.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"block_sparse_moe.switch_mlp.down_proj.weight", true, R::FfnDownExps},
};
// gpt_oss rows.
inline constexpr TensorPattern kGptOssRows[] = {
    {"self_attn.sinks", true, R::AttnSink},
    {"mlp.router.weight", true, R::FfnGateInp},
    {"mlp.experts.gate_up_proj_blocks", true, R::FfnGateUpExpsMxfp4Blocks},
    {"mlp.experts.gate_up_proj_scales", true, R::FfnGateUpExpsMxfp4Scales},
    {"mlp.experts.down_proj_blocks", true, R::FfnDownExpsMxfp4Blocks},
    {"mlp.experts.down_proj_scales", true, R::FfnDownExpsMxfp4Scales},
    {"mlp.experts.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.experts.up_proj.weight", true, R::FfnUpExps},
    {"mlp.experts.down_proj.weight", true, R::FfnDownExps},
};
// Muse Glimmer rows.
inline constexpr TensorPattern kRaroViderevRows[] = {
    {"self_attn.gate_proj.weight", true, R::AttentionOutputGate},
};
// GLM-4 MoE Lite rows: the DeepSeek V3 rows without kv_b_proj.
inline constexpr TensorPattern kGlm4MoeLiteRows[] = {
    {"self_attn.q_a_proj.weight", true, R::AttentionQa},
    {"self_attn.q_a_layernorm.weight", true, R::AttentionQaNorm},
    {"self_attn.q_b_proj.weight", true, R::AttentionQb},
    {"self_attn.kv_a_proj_with_mqa.weight", true, R::AttentionKvA},
    {"self_attn.kv_a_layernorm.weight", true, R::AttentionKvANorm},
    {"self_attn.embed_q.weight", true, R::AttentionEmbedQ},
    {"self_attn.unembed_out.weight", true, R::AttentionUnembedOut},
    {"mlp.gate.weight", true, R::FfnGateInp},
    {"mlp.gate.e_score_correction_bias", true, R::FfnGateInpCorrectionBias},
    {"mlp.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"mlp.switch_mlp.down_proj.weight", true, R::FfnDownExps},
    {"mlp.shared_experts.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
};
// Linear-attention rows of the gated-delta families.
inline constexpr TensorPattern kLinearAttentionRows[] = {
    {"linear_attn.in_proj_qkv.weight", true, R::LinearAttentionInProjQkv},
    {"linear_attn.in_proj_qkvz.weight", true, R::LinearAttentionInProjQkvz},
    {"linear_attn.in_proj_z.weight", true, R::LinearAttentionInProjZ},
    {"linear_attn.in_proj_a.weight", true, R::LinearAttentionInProjA},
    {"linear_attn.in_proj_b.weight", true, R::LinearAttentionInProjB},
    {"linear_attn.in_proj_ba.weight", true, R::LinearAttentionInProjBa},
    {"linear_attn.conv1d.weight", true, R::LinearAttentionConv1d},
    {"linear_attn.dt_bias", true, R::LinearAttentionDtBias},
    {"linear_attn.A_log", true, R::LinearAttentionALog},
    {"linear_attn.norm.weight", true, R::LinearAttentionNorm},
    {"linear_attn.out_proj.weight", true, R::LinearAttentionOutProj},
};
// Language-model wrapper names.
inline constexpr TensorPattern kLanguageModelWrapperRows[] = {
    {"language_model.model.embed_tokens.weight", false, R::TokenEmbedding},
    {"language_model.model.norm.weight", false, R::FinalNorm},
    {"language_model.lm_head.weight", false, R::LmHead},
    {"language_model.model.embed_tokens_per_layer.weight", false, R::PerLayerEmbedding},
    {"language_model.model.per_layer_model_projection.weight", false, R::PerLayerModelProjection},
    {"language_model.model.per_layer_projection_norm.weight", false, R::PerLayerProjectionNorm},
};
// Diffusion decoder names.
inline constexpr TensorPattern kDiffusionDecoderRows[] = {
    {"model.decoder.embed_tokens.weight", false, R::TokenEmbedding},
    {"model.decoder.norm.weight", false, R::FinalNorm},
    {"model.decoder.lm_head.weight", false, R::LmHead},
    {"model.decoder.self_conditioning.pre_norm.weight", false, R::DiffusionSelfConditionPreNorm},
    {"model.decoder.self_conditioning.gate_proj.weight", false, R::DiffusionSelfConditionGate},
    {"model.decoder.self_conditioning.up_proj.weight", false, R::DiffusionSelfConditionUp},
    {"model.decoder.self_conditioning.down_proj.weight", false, R::DiffusionSelfConditionDown},
};
// Unlimited OCR rows.
inline constexpr TensorPattern kUnlimitedOcrRows[] = {
    {"mlp.gate.weight", true, R::FfnGateInp},
    {"mlp.switch_mlp.gate_proj.weight", true, R::FfnGateExps},
    {"mlp.switch_mlp.up_proj.weight", true, R::FfnUpExps},
    {"mlp.switch_mlp.down_proj.weight", true, R::FfnDownExps},
    {"mlp.shared_experts.gate_proj.weight", true, R::FfnSharedExpertGate},
    {"mlp.shared_experts.up_proj.weight", true, R::FfnSharedExpertUp},
    {"mlp.shared_experts.down_proj.weight", true, R::FfnSharedExpertDown},
    {"projector.layers.weight", false, R::UnlimitedOcrProjector},
    {"image_newline", false, R::UnlimitedOcrImageNewline},
    {"view_separator", false, R::UnlimitedOcrViewSeparator},
};

}  // namespace zo::core::mapping_rules
