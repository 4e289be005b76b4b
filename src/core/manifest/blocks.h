// Configuration blocks of the native manifest. Each is a plain record of (mostly optional)
// fields; a block that the document does not mention holds its defaults. The predicates below
// decide which blocks a writer emits and what consumers treat as "configured".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zo::core {

// "source_quantization": provenance of the source checkpoint's storage (optional as a whole).
struct NativeSourceQuantization {
  std::string format;
  std::map<std::string, std::uint32_t> tensor_type_counts;  // ascending byte order of names
  std::uint32_t quantized_tensor_count = 0;
  bool contains_quantized_tensors = false;

  bool operator==(const NativeSourceQuantization&) const = default;
};

// "runtime_status": whether the pack may run. Default: ready, no blockers, no notes.
struct NativeRuntimeStatus {
  bool ready = true;
  std::vector<std::string> blockers;
  std::vector<std::string> notes;

  bool is_default() const { return ready && blockers.empty() && notes.empty(); }
  bool operator==(const NativeRuntimeStatus&) const = default;
};

// "linear_attention": gated-delta linear-attention geometry of the hybrid families.
struct NativeLinearAttentionConfig {
  std::optional<std::uint32_t> full_attention_interval;
  std::optional<std::uint32_t> num_value_heads;
  std::optional<std::uint32_t> num_key_heads;
  std::optional<std::uint32_t> key_head_dim;
  std::optional<std::uint32_t> value_head_dim;
  std::optional<std::uint32_t> conv_kernel_dim;

  // Any field holds a value (the block is written, the model is hybrid).
  bool is_enabled() const;
  // The block's interval when set; else 4 for the hybrid families "qwen3_5", "qwen3_next",
  // "qwen4_exp" and "minicpmv4_6" when one of the other five fields is set; else none.
  std::optional<std::uint32_t> resolved_full_attention_interval(std::string_view family) const;
  bool operator==(const NativeLinearAttentionConfig&) const = default;
};

// "mla_attention": multi-head latent attention geometry.
struct NativeMlaAttentionConfig {
  std::optional<std::uint32_t> q_lora_rank;
  std::optional<std::uint32_t> kv_lora_rank;
  std::optional<std::uint32_t> qk_nope_head_dim;
  std::optional<std::uint32_t> qk_rope_head_dim;
  std::optional<std::uint32_t> value_head_dim;

  bool is_enabled() const;  // any field holds a value
  bool operator==(const NativeMlaAttentionConfig&) const = default;
};

// "moe": mixture-of-experts layout and router settings.
struct NativeMoeConfig {
  std::optional<std::uint32_t> expert_count;
  std::optional<std::uint32_t> experts_per_token;
  std::optional<std::uint32_t> expert_intermediate_size;
  std::optional<std::uint32_t> layer_freq;
  std::optional<std::uint32_t> first_dense_layers;
  std::optional<std::uint32_t> shared_expert_count;
  bool sigmoid_routing = false;
  std::optional<float> routed_scaling_factor;
  std::optional<std::uint32_t> n_group;
  std::optional<std::uint32_t> topk_group;

  // Written only when one of the three sizing fields holds a value; the other seven fields
  // alone never bring the block into a written manifest.
  bool is_written() const;
  bool operator==(const NativeMoeConfig&) const = default;
};

// "glm_router": group-limited expert router.
struct NativeGlmRouterConfig {
  std::optional<std::uint32_t> first_dense_layer_count;
  std::optional<float> routed_scaling_factor;
  std::optional<std::uint32_t> n_group;
  std::optional<std::uint32_t> topk_group;
  bool has_shared_experts = false;

  bool is_written() const;  // any optional field set, or has_shared_experts
  bool operator==(const NativeGlmRouterConfig&) const = default;
};

// "weight_sanitize": the conversion the weight loader applies on load.
enum class WeightSanitize : std::uint8_t {
  None,
  HfToMlx,
  HfNormOnly,
  HfLayerNormsOnly,
};
std::string_view weight_sanitize_spelling(WeightSanitize mode);  // "none", "hf_to_mlx", ...
std::string weight_sanitize_display_name(WeightSanitize mode);   // "None", "HfToMlx", ...
std::optional<WeightSanitize> weight_sanitize_from_spelling(std::string_view text);

// "attention" inside "deepseek_v4".
struct NativeDeepseekV4AttentionConfig {
  std::optional<std::uint32_t> head_dim;
  std::optional<std::uint32_t> qk_rope_head_dim;
  std::optional<std::uint32_t> q_lora_rank;
  std::optional<std::uint32_t> o_lora_rank;
  std::optional<std::uint32_t> o_groups;
  std::optional<std::uint32_t> index_topk;
  std::optional<std::uint32_t> index_n_heads;
  std::optional<std::uint32_t> index_head_dim;
  std::optional<std::uint32_t> compress_rope_theta;
  bool has_attn_sinks = false;

  bool is_default() const;  // nine fields absent and no sinks
  bool operator==(const NativeDeepseekV4AttentionConfig&) const = default;
};

// "deepseek_v4": DeepSeek V4 settings.
struct NativeDeepseekV4Config {
  NativeDeepseekV4AttentionConfig attention;
  std::vector<std::uint32_t> compress_ratios;  // one per layer
  std::optional<std::uint32_t> hc_mult;
  std::optional<std::uint32_t> hc_sinkhorn_iters;
  std::optional<float> hc_eps;
  std::optional<std::uint32_t> num_hash_layers;
  std::optional<std::uint32_t> num_nextn_predict_layers;
  std::optional<std::string> scoring_func;
  std::optional<float> swiglu_limit;

  bool is_enabled() const;  // any field differs from its default
  bool is_disabled() const { return !is_enabled(); }
  bool operator==(const NativeDeepseekV4Config&) const = default;
};

// "qwen4_exp": Deraz Ariz settings. Note the one default that is true.
struct NativeQwen4ExpConfig {
  std::optional<std::string> output_gate_type;
  std::vector<std::uint32_t> ple_layer_ids;  // counted from 1
  std::optional<std::uint32_t> ple_embed_dim;
  std::optional<std::uint32_t> ple_conv_kernel_size;
  std::optional<std::uint32_t> ngram_vocab_divisor;
  std::optional<std::uint64_t> ngram_seed;
  std::optional<std::uint32_t> ngram_size;
  std::optional<std::uint32_t> ngram_vocab_size_base;
  std::optional<std::uint32_t> split_ngram_parts;
  std::optional<std::uint32_t> heads_per_ngram;
  std::optional<std::uint32_t> hc_count;
  std::optional<std::uint32_t> hc_lowrank;
  std::optional<std::uint32_t> indexer_budget;
  std::optional<std::uint32_t> indexer_head_dim;
  std::optional<std::uint32_t> indexer_n_heads;
  std::optional<std::uint32_t> indexer_kv_heads;
  std::optional<std::uint32_t> indexer_compress_ratio;
  bool never_eval_ngram_at_load = true;

  // All seventeen optional fields absent and no layer ids; never_eval_ngram_at_load is not
  // looked at, so a block whose only content is that flag set to false is not written.
  bool is_disabled() const;
  bool operator==(const NativeQwen4ExpConfig&) const = default;
};

// Rule that picks the canvas positions to commit.
enum class NativeDiffusionSampler : std::uint8_t {
  EntropyBound,
  ConfidenceThreshold,
};
std::string_view diffusion_sampler_spelling(NativeDiffusionSampler sampler);
std::optional<NativeDiffusionSampler> diffusion_sampler_from_spelling(std::string_view text);

// "diffusion": block-diffusion decoding settings; every field optional, no defaults here (the
// model configuration supplies them).
struct NativeDiffusionConfig {
  std::optional<std::uint32_t> canvas_size;
  std::optional<std::uint32_t> max_denoise_steps;
  std::optional<bool> self_conditioning;
  std::optional<float> entropy_bound;
  std::optional<float> entropy_threshold;
  std::optional<std::uint32_t> convergence_steps;
  std::optional<float> temperature_start;
  std::optional<float> temperature_end;
  std::optional<std::uint32_t> convergence_check_interval;
  std::optional<float> acceptance_rate_threshold;
  std::optional<NativeDiffusionSampler> sampler;
  std::optional<float> confidence_threshold;

  bool is_disabled() const;  // all twelve fields unset (a field set to 0 or false counts)
  bool operator==(const NativeDiffusionConfig&) const = default;
};

// "dropped_tensors": checkpoint tensors the conversion left unmapped.
struct DroppedTensorsProvenance {
  std::uint64_t count = 0;
  std::uint64_t media_role_hits = 0;
  std::vector<std::string> names_sample;

  bool is_empty() const { return count == 0 && media_role_hits == 0 && names_sample.empty(); }
  bool operator==(const DroppedTensorsProvenance&) const = default;
};

// "kv_cache_quantization": per-layer KV cache quantisation plan (all three keys required).
struct KvCacheQuantizationManifest {
  std::vector<std::uint32_t> layer_bits;  // 16 = full precision
  std::vector<std::uint32_t> layer_group_sizes;
  std::string basis;

  bool operator==(const KvCacheQuantizationManifest&) const = default;
};

}  // namespace zo::core
