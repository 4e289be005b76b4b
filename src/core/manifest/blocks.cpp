/*
 * Decides which manifest blocks count as configured, and converts two enums to and from their
 * manifest spellings. The block predicates pass their optional fields through any_set, which tests
 * presence and not value, then add the plain flags and lists that any_set cannot take. Each enum
 * has one spelling table, indexed by the enumerator's value in both directions. Nothing here
 * changes state, so calls may come in any order.
 */
#include "core/manifest/blocks.h"

#include <array>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/tensor_role.h"

namespace zo::core {
namespace {

// Entry order must match WeightSanitize: None is 0 and reads "none", HfLayerNormsOnly is 3 and
// reads "hf_layer_norms_only". An enumerator inserted in the middle shifts every later spelling
// unless its string goes in at the same place.
constexpr std::array<std::string_view, 4> kSanitizeSpellings = {"none", "hf_to_mlx", "hf_norm_only",
                                                                "hf_layer_norms_only"};
constexpr std::array<std::string_view, 2> kSamplerSpellings = {"entropy_bound", "confidence_threshold"};

template <class... Opt>
bool any_set(const Opt&... o) {
  // Uses has_value(), so an optional holding 0 or false still counts as set.
  return (o.has_value() || ...);
}

}  // namespace

bool NativeLinearAttentionConfig::is_enabled() const {
  return any_set(full_attention_interval, num_value_heads, num_key_heads, key_head_dim, value_head_dim,
                 conv_kernel_dim);
}

std::optional<std::uint32_t> NativeLinearAttentionConfig::resolved_full_attention_interval(
    std::string_view family) const {
  // An explicit interval wins for any family and is returned even when it is 0, so callers must
  // check before dividing by it.
  if (full_attention_interval) return full_attention_interval;
  if (family_traits(family).hybrid_attention_interval &&
      any_set(num_value_heads, num_key_heads, key_head_dim, value_head_dim, conv_kernel_dim)) {
    return 4;
  }
  return std::nullopt;
}

bool NativeMlaAttentionConfig::is_enabled() const {
  return any_set(q_lora_rank, kv_lora_rank, qk_nope_head_dim, qk_rope_head_dim, value_head_dim);
}

bool NativeMoeConfig::is_written() const { return any_set(expert_count, experts_per_token, expert_intermediate_size); }

bool NativeGlmRouterConfig::is_written() const {
  return has_shared_experts || any_set(first_dense_layer_count, routed_scaling_factor, n_group, topk_group);
}

std::string_view weight_sanitize_spelling(WeightSanitize mode) {
  // The index is not range-checked: mode must be one of the declared enumerators.
  return kSanitizeSpellings[static_cast<std::size_t>(mode)];
}
std::string weight_sanitize_display_name(WeightSanitize mode) {
  return display_name_from_spelling(weight_sanitize_spelling(mode));
}
std::optional<WeightSanitize> weight_sanitize_from_spelling(std::string_view text) {
  for (std::size_t i = 0; i < kSanitizeSpellings.size(); ++i) {
    // Exact, case-sensitive match; a hit at index 1 ("hf_to_mlx") becomes HfToMlx.
    if (kSanitizeSpellings[i] == text) return static_cast<WeightSanitize>(i);
  }
  return std::nullopt;
}

bool NativeDeepseekV4AttentionConfig::is_default() const {
  return !has_attn_sinks && !any_set(head_dim, qk_rope_head_dim, q_lora_rank, o_lora_rank, o_groups, index_topk,
                                     index_n_heads, index_head_dim, compress_rope_theta);
}

bool NativeDeepseekV4Config::is_enabled() const {
  // The list counts by being non-empty, so compress_ratios = {0} enables the block.
  return !attention.is_default() || !compress_ratios.empty() ||
         any_set(hc_mult, hc_sinkhorn_iters, hc_eps, num_hash_layers, num_nextn_predict_layers, scoring_func,
                 swiglu_limit);
}

bool NativeQwen4ExpConfig::is_disabled() const {
  return ple_layer_ids.empty() &&
         !any_set(output_gate_type, ple_embed_dim, ple_conv_kernel_size, ngram_vocab_divisor, ngram_seed, ngram_size,
                  ngram_vocab_size_base, split_ngram_parts, heads_per_ngram, hc_count, hc_lowrank, indexer_budget,
                  indexer_head_dim, indexer_n_heads, indexer_kv_heads, indexer_compress_ratio);
}

std::string_view diffusion_sampler_spelling(NativeDiffusionSampler sampler) {
  return kSamplerSpellings[static_cast<std::size_t>(sampler)];
}
std::optional<NativeDiffusionSampler> diffusion_sampler_from_spelling(std::string_view text) {
  for (std::size_t i = 0; i < kSamplerSpellings.size(); ++i) {
    if (kSamplerSpellings[i] == text) return static_cast<NativeDiffusionSampler>(i);
  }
  return std::nullopt;
}

bool NativeDiffusionConfig::is_disabled() const {
  return !any_set(canvas_size, max_denoise_steps, self_conditioning, entropy_bound, entropy_threshold,
                  convergence_steps, temperature_start, temperature_end, convergence_check_interval,
                  acceptance_rate_threshold, sampler, confidence_threshold);
}

}  // namespace zo::core
