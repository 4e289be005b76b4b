// ModelConfig: the runtime configuration of one loaded model, built once from its validated
// manifest and then shared read-only (wrap it in a shared_ptr<const ModelConfig>) by everything
// that executes the model. It resolves every default and derived value of the geometry once:
// rotary sizes, bases and frequency tables, the attention scale, norm epsilons, one LayerConfig
// row per layer, the optional expert-router, linear-attention, latent-attention, DeepSeek V4 and
// block-diffusion groups, the thinking token ids and the per-layer KV quantisation specs.
//
//   ZO_TRY(ModelConfig config, ModelConfig::from_manifest(manifest));
//   for (const LayerConfig& row : config.layers) ...   // row.sliding_window, row.rope_dims, ...
//
// Building reads the diffusion switches (fastpath/switches.h) when the manifest has a diffusion
// block. Copies share the frequency tables. A configuration never changes once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/generation_kind.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"
#include "model/config/rope_tables.h"

namespace zo::model {

// One layer's attention geometry.
struct LayerConfig {
  RopeFreqTable rope_freqs;                       // proportional table (Gemma 4 global layers)
  std::optional<std::uint64_t> sliding_window;    // none: full attention
  std::optional<std::uint64_t> kv_shared_source;  // layer whose keys and values this one reuses
  std::uint64_t head_dim = 0;
  std::uint64_t rope_dims = 0;  // 0: no rotation
  float rope_theta = 10000.0f;
  bool v_norm_no_scale = false;
};

// Quantisation of one layer's KV cache.
struct KvQuantSpec {
  std::uint32_t bits = 0;
  std::uint32_t group_size = 0;

  bool operator==(const KvQuantSpec&) const = default;
  // "KvQuantSpec { bits: 4, group_size: 64 }"
  std::string debug_text() const;
};
// Debug form of an optional spec: "Some(KvQuantSpec { .. })" or "None".
std::string debug_text(const std::optional<KvQuantSpec>& spec);

// A layer's KV quantisation cannot change within one request. Throws (base::CheckFailure) with
// "KV quant spec cannot change mid-request for an existing layer" and both specs when they differ.
void assert_kv_quant_spec_unchanged(const std::optional<KvQuantSpec>& stored,
                                    const std::optional<KvQuantSpec>& requested);

struct MlaAttentionConfig {
  std::uint64_t q_lora_rank = 0;
  std::uint64_t kv_lora_rank = 0;
  std::uint64_t qk_nope_head_dim = 0;
  std::uint64_t qk_rope_head_dim = 0;
  std::uint64_t value_head_dim = 0;
  std::uint64_t q_head_dim = 0;  // qk_nope_head_dim + qk_rope_head_dim
  float scale = 0;               // 1 / sqrt(q_head_dim)

  // None when the manifest's block is empty; an error "validated mla_attention.<key>" when it
  // is partly filled.
  static base::Result<std::optional<MlaAttentionConfig>> from_manifest(const core::NativeModelManifest& manifest);
};

struct LinearAttentionConfig {
  std::uint64_t full_attention_interval = 0;
  std::uint64_t num_value_heads = 0;
  std::uint64_t num_key_heads = 0;
  std::uint64_t key_head_dim = 0;
  std::uint64_t value_head_dim = 0;
  std::uint64_t conv_kernel_dim = 0;
  float key_scale = 0;          // key_head_dim ^ -0.5
  float key_scale_squared = 0;  // key_scale * key_scale
};

struct GlmRouterConfig {
  std::uint64_t first_dense_layer_count = 0;
  float routed_scaling_factor = 0;
  std::uint64_t n_group = 0;
  std::uint64_t topk_group = 0;
  bool has_shared_experts = false;
};

struct DeepseekV4Config {
  std::vector<std::uint32_t> compress_ratios;
  std::optional<std::string> scoring_func;
  std::uint64_t head_dim = 0;
  std::uint64_t qk_rope_head_dim = 0;
  std::uint64_t q_lora_rank = 0;
  std::uint64_t o_lora_rank = 0;
  std::uint64_t o_groups = 0;
  std::uint64_t index_topk = 0;
  std::uint64_t index_n_heads = 0;
  std::uint64_t index_head_dim = 0;
  std::uint64_t hc_mult = 0;
  std::uint64_t hc_sinkhorn_iters = 0;
  std::uint64_t num_hash_layers = 0;
  std::uint64_t num_nextn_predict_layers = 0;
  bool compress_rope_yarn = false;  // rope_scaling_type is a YaRN spelling
  float compress_rope_factor = 1.0f;
  float compress_rope_beta_fast = 32.0f;
  float compress_rope_beta_slow = 1.0f;
  std::uint64_t compress_rope_context_len = 4096;
  std::uint32_t compress_rope_theta = 0;
  float hc_eps = 0;
  float swiglu_limit = 0;
  bool has_attn_sinks = false;
};

// Block-diffusion decoding settings (manifest values, overridden by the diffusion switches).
struct DiffusionSettings {
  std::uint64_t canvas_size = 256;
  std::uint64_t max_denoise_steps = 48;
  std::uint64_t convergence_steps = 2;
  std::uint64_t convergence_check_interval = 1;
  float entropy_bound = 0.1f;
  float entropy_threshold = 0.02f;
  float temperature_start = 0.8f;
  float temperature_end = 0.4f;
  float acceptance_rate_threshold = 0.075f;
  float entropy_plateau_delta = 0.005f;
  float confidence_threshold = 0.9f;
  float sc_skip_acceptance_rate = 0.95f;
  bool self_conditioning = true;
  bool confidence_sampler = true;        // false: the entropy-bound sampler
  bool exponential_temperature = false;  // temperature schedule
};

// The architecture-registry facts of one family name, searched once so that layer code reads
// them instead of searching the registry by name on every call.
struct FamilyFacts {
  std::string family;                                        // the name they describe
  const core::FamilyTraits* traits = nullptr;                // exact match; null: not resolved
  const core::FamilyTraits* traits_ignoring_case = nullptr;  // the name compared ignoring ASCII case
  std::optional<core::LayerForwardRoute> layer_route;        // none: the name is not registered

  static FamilyFacts resolve(std::string_view family);

  // The facts of `name`: these when they were resolved for it, else a fresh search (a value
  // assembled field by field, or renamed since its facts were resolved).
  const core::FamilyTraits& traits_for(std::string_view name) const;
  const core::FamilyTraits& traits_ignoring_case_for(std::string_view name) const;
  std::optional<core::LayerForwardRoute> layer_route_for(std::string_view name) const;

  // Whether these are the resolved facts of `name`.
  bool describes(std::string_view name) const { return traits != nullptr && family == name; }
};

struct ModelConfig {
  std::string model_family;
  FamilyFacts family_facts;         // resolved for model_family by from_manifest
  std::uint64_t config_serial = 0;  // unique per configuration built in this process (from 1)
  core::GenerationKind generation_kind = core::GenerationKind::Autoregressive;
  // Copies of the family's traits the Gemma layers branch on: gemma_backbone (GELU feed-forward,
  // embedding scale: gemma3, embeddinggemma and the Gemma 4 families) and unit_attention_scale
  // (scale-1 attention, Gemma 4 rotary tables and expert paths: gemma4, gemma4_vl, gemma4_unified,
  // diffusion_gemma, gemma4_assistant). Layers read these fields, never the family name.
  bool gemma_family = false;
  bool gemma4_family = false;
  bool is_raro_viderev = false;

  std::uint64_t layer_count = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;  // 0 in the manifest: hidden * 8 / 3 rounded up to 256
  std::uint64_t attention_head_count = 0;
  std::uint64_t kv_head_count = 0;
  std::uint64_t attention_head_dim = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size_per_layer_input = 0;
  std::uint64_t no_rope_layer_interval = 0;
  std::uint64_t intermediate_size_mlp = 0;
  bool attn_output_gate = false;

  std::uint64_t rope_dims = 0;
  float rope_theta = 10000.0f;
  RopeFreqTable rope_freqs;  // YaRN, Llama 3 or linear scaling table
  float rope_attention_factor = 1.0f;
  // Dynamic (NTK-aware) scaling: a forward whose sequence reaches past the original context
  // rotates the layers on the model's base with a larger base, rope_dynamic_theta.
  struct DynamicRope {
    float factor = 1.0f;
    std::uint64_t original_context = 0;
  };
  std::optional<DynamicRope> rope_dynamic;
  float attention_scale = 1.0f;
  float rms_norm_eps = 1e-5f;
  float post_norm_eps = 1e-5f;
  std::optional<float> final_logit_softcapping;
  std::optional<float> final_logits_scale;
  std::optional<float> hidden_states_scale;
  float attn_temperature_floor = 8192.0f;
  float attn_temperature_scale = 0.1f;

  std::optional<std::uint64_t> sliding_window;      // model-wide, only without layer rows
  std::optional<std::uint64_t> ocr_sliding_window;  // "unlimited_ocr" only
  std::vector<LayerConfig> layers;

  std::uint64_t expert_count = 0;
  std::uint64_t experts_per_token = 0;
  std::uint64_t expert_intermediate_size = 0;
  std::uint64_t layer_freq = 1;
  std::uint64_t first_dense_layers = 0;
  std::uint64_t shared_expert_count = 0;
  float routed_scaling_factor = 1.0f;
  std::uint64_t n_group = 1;
  std::uint64_t topk_group = 1;
  bool sigmoid_routing = false;
  bool norm_topk_prob = false;
  std::optional<GlmRouterConfig> glm_router;
  std::optional<LinearAttentionConfig> linear_attention;
  std::optional<MlaAttentionConfig> mla;
  std::optional<DeepseekV4Config> deepseek_v4;

  std::optional<std::uint32_t> think_start_token_id;
  std::optional<std::uint32_t> think_end_token_id;
  std::vector<std::optional<KvQuantSpec>> kv_quant_specs;
  std::optional<DiffusionSettings> diffusion;

  // Builds the configuration of a validated manifest. Errors: "validated <key>" for a value that
  // validation guarantees but that is missing, and "invalid model configuration: ..." for a
  // geometry that cannot run (a sliding window of 0 would hide every key).
  static base::Result<ModelConfig> from_manifest(const core::NativeModelManifest& manifest);
  // The same with the facts of the manifest's family already found (used when they describe it).
  static base::Result<ModelConfig> from_manifest(const core::NativeModelManifest& manifest, FamilyFacts family);

  // The facts of model_family: those resolved when the configuration was built, or a fresh
  // search for a configuration assembled field by field or given another family since.
  const core::FamilyTraits& traits() const { return family_facts.traits_for(model_family); }
  const core::FamilyTraits& traits_ignoring_case() const { return family_facts.traits_ignoring_case_for(model_family); }
  std::optional<core::LayerForwardRoute> layer_route() const { return family_facts.layer_route_for(model_family); }
};

// The thinking start and end token ids: the manifest's, each missing one from the defaults of the
// family's traits (Qwen-style families by vocabulary size, DeepSeek V3/V3.2, DeepSeek V4).
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> think_token_ids_from_manifest(
    const core::NativeModelManifest& manifest, const core::FamilyTraits& traits);

// 1e-6 for the families whose traits ask for a small epsilon (Qwen, Gemma, DeepSeek and a few
// others), else 1e-5.
float default_rms_norm_eps(const core::FamilyTraits& traits);

}  // namespace zo::model
