// NativeModelManifest: the in-memory form of a model directory's `model-manifest.json`, the one
// description of a converted model the engine trusts (after validation).
//
// The record holds exactly the document's 59 top-level keys in declaration order, which is also
// the order writers emit them (see manifest_json.h). Optional values stay absent when missing;
// an absent value is never replaced by zero. Blocks the document does not mention hold their
// defaults. The record is a plain value: copying it is a deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/generation_kind.h"
#include "core/manifest/blocks.h"
#include "core/manifest/tensor_spec.h"

namespace zo::core {

struct FamilyTraits;

// The only schema identifier validation accepts; writers put it.
inline constexpr const char* kNativeManifestSchemaVersion = "zo.native_model.v1";

struct NativeModelManifest {
  std::string schema_version;
  std::string model_family;
  NativeTensorFormat tensor_format = NativeTensorFormat::Safetensors;
  std::optional<NativeSourceQuantization> source_quantization;
  NativeRuntimeStatus runtime_status;
  std::uint32_t layer_count = 0;
  std::uint32_t hidden_size = 0;
  std::uint32_t intermediate_size = 0;
  std::uint32_t attention_head_count = 0;
  std::uint32_t attention_head_dim = 0;
  std::uint32_t kv_head_count = 0;
  std::uint32_t vocab_size = 0;
  bool tie_word_embeddings = false;
  std::optional<std::uint32_t> rope_theta;
  std::optional<std::uint32_t> rope_theta_swa;
  std::optional<std::string> rope_scaling_type;
  std::optional<float> rope_scaling_factor;
  std::optional<float> rope_low_freq_factor;
  std::optional<float> rope_high_freq_factor;
  std::optional<std::uint32_t> rope_original_context_len;
  std::optional<float> rope_beta_fast;
  std::optional<float> rope_beta_slow;
  std::uint32_t no_rope_layer_interval = 0;  // 0 = not given
  std::optional<std::uint32_t> attn_temperature_floor;
  std::optional<float> attn_temperature_scale;
  std::uint32_t intermediate_size_mlp = 0;  // 0 = not given
  std::optional<std::uint32_t> query_pre_attn_scalar;
  std::optional<std::uint32_t> attention_logit_softcap;
  bool attn_output_gate = false;
  std::optional<float> partial_rotary_factor;
  std::optional<float> rms_norm_eps;
  std::vector<std::uint32_t> attention_value_from_key_layers;
  std::vector<std::uint32_t> attention_v_norm_no_scale_layers;
  std::optional<std::uint32_t> global_head_dim;
  std::optional<std::uint32_t> global_kv_head_count;
  std::optional<std::uint32_t> sliding_window_size;
  std::vector<std::string> layer_types;
  // Layer that reuses keys and values -> the layer that produces them.
  std::map<std::uint32_t, std::uint32_t> kv_shared_source_layers;
  std::optional<float> final_logit_softcapping;
  std::optional<float> final_logits_scale;
  std::optional<float> attention_scale_multiplier;
  std::optional<float> post_norm_eps;
  std::optional<float> hidden_states_scale;
  bool moe_norm_topk_prob = false;
  std::uint32_t hidden_size_per_layer_input = 0;  // 0 = not given
  std::optional<std::uint32_t> vocab_size_per_layer_input;
  NativeLinearAttentionConfig linear_attention;
  NativeMlaAttentionConfig mla_attention;
  NativeMoeConfig moe;
  NativeGlmRouterConfig glm_router;
  NativeDeepseekV4Config deepseek_v4;
  NativeQwen4ExpConfig qwen4_exp;
  WeightSanitize weight_sanitize = WeightSanitize::None;
  std::optional<std::uint32_t> think_start_token_id;
  std::optional<std::uint32_t> think_end_token_id;
  NativeDiffusionConfig diffusion;
  DroppedTensorsProvenance dropped_tensors;
  std::optional<KvCacheQuantizationManifest> kv_cache_quantization;
  std::vector<NativeTensorSpec> tensors;  // document order, never sorted

  bool operator==(const NativeModelManifest&) const = default;
};

// Embedding for "gemma3_text", "embeddinggemma" and "nemotron_embed"; else block diffusion when
// the diffusion block is set or the family is "diffusion_gemma"; else autoregressive.
GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest);
// The same with the traits of the manifest's family already found.
GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest, const FamilyTraits& traits);

}  // namespace zo::core
