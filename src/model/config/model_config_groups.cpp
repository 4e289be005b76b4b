// The optional groups of ModelConfig and the small family tables.
#include <cmath>

#include "base/check.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "model/config/model_config.h"
#include "model/config/model_config_internal.h"
#include "model/fastpath/switches.h"

// Every "validated ..." stop below names a value manifest validation requires before a model
// is built, so reaching one is a broken invariant: it stops the build with that text
// (ZO_FATAL_TEXT) rather than reporting it as an ordinary load failure.

namespace zo::model {

// The exact spacing matters: the tests compare this text in full, and
// assert_kv_quant_spec_unchanged puts it in its failure message.
std::string KvQuantSpec::debug_text() const {
  return "KvQuantSpec { bits: " + std::to_string(bits) + ", group_size: " + std::to_string(group_size) + " }";
}

std::string debug_text(const std::optional<KvQuantSpec>& spec) {
  return spec ? "Some(" + spec->debug_text() + ")" : std::string("None");
}

// Compares the optionals as a whole, so two absent specs pass, while a layer that gains or loses
// quantization fails just like one whose bits change. An absent side shows as None in the message.
void assert_kv_quant_spec_unchanged(const std::optional<KvQuantSpec>& stored,
                                    const std::optional<KvQuantSpec>& requested) {
  ZO_CHECK_MSG(stored == requested, "KV quant spec cannot change mid-request for an existing layer: stored " +
                                        debug_text(stored) + ", requested " + debug_text(requested));
}

float default_rms_norm_eps(const core::FamilyTraits& traits) { return traits.small_rms_norm_eps ? 1e-6f : 1e-5f; }

// Resolves each id on its own: the manifest's value wins, then the family table, and with neither
// the id stays empty. A Qwen manifest that names just end id 7 and has a vocabulary of 1000 gives
// {151668, 7}.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> think_token_ids_from_manifest(
    const core::NativeModelManifest& m, const core::FamilyTraits& traits) {
  if (m.think_start_token_id && m.think_end_token_id) return {m.think_start_token_id, m.think_end_token_id};
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> end;
  switch (traits.think_tokens) {
    case core::ThinkTokens::Qwen: {
      // Qwen models share one trait but have two id pairs, and the vocabulary size picks between
      // them: 199999 still takes 151668 and 151669, 200000 takes 248068 and 248069.
      const bool large_vocab = m.vocab_size >= 200000;
      start = large_vocab ? 248068 : 151668;
      end = large_vocab ? 248069 : 151669;
      break;
    }
    case core::ThinkTokens::DeepseekV3:
      start = 128798;
      end = 128799;
      break;
    case core::ThinkTokens::DeepseekV4:
      start = 128821;
      end = 128822;
      break;
    case core::ThinkTokens::None: break;
  }
  if (m.think_start_token_id) start = m.think_start_token_id;
  if (m.think_end_token_id) end = m.think_end_token_id;
  return {start, end};
}

// Without q_lora_rank, a block that is not enabled yields an empty optional, while an enabled one
// stops the build. The other four values are all checked before the first dereference.
base::Result<std::optional<MlaAttentionConfig>> MlaAttentionConfig::from_manifest(const core::NativeModelManifest& m) {
  const auto& b = m.mla_attention;
  if (!b.q_lora_rank) {
    if (!b.is_enabled()) return std::optional<MlaAttentionConfig>();
    ZO_FATAL_TEXT("validated mla_attention.q_lora_rank");
  }
  if (!b.kv_lora_rank) ZO_FATAL_TEXT("validated mla_attention.kv_lora_rank");
  if (!b.qk_nope_head_dim) ZO_FATAL_TEXT("validated mla_attention.qk_nope_head_dim");
  if (!b.qk_rope_head_dim) ZO_FATAL_TEXT("validated mla_attention.qk_rope_head_dim");
  if (!b.value_head_dim) ZO_FATAL_TEXT("validated mla_attention.value_head_dim");
  MlaAttentionConfig c;
  c.q_lora_rank = *b.q_lora_rank;
  c.kv_lora_rank = *b.kv_lora_rank;
  c.qk_nope_head_dim = *b.qk_nope_head_dim;
  c.qk_rope_head_dim = *b.qk_rope_head_dim;
  c.value_head_dim = *b.value_head_dim;
  // Needs both parts set above: the query head is their sum, and scale is one over its square
  // root. With 48 and 16 that is 64 and 0.125.
  c.q_head_dim = c.qk_nope_head_dim + c.qk_rope_head_dim;
  c.scale = 1.0f / std::sqrt(static_cast<float>(c.q_head_dim));
  return std::optional<MlaAttentionConfig>(c);
}

namespace config_internal {

// The order of the checks decides which text a block with several gaps stops with: key_head_dim is
// looked at first, then the interval.
base::Result<std::optional<LinearAttentionConfig>> linear_attention_group(const core::NativeModelManifest& m) {
  const auto& b = m.linear_attention;
  if (!b.is_enabled()) return std::optional<LinearAttentionConfig>();
  if (!b.key_head_dim) ZO_FATAL_TEXT("validated linear_attention.key_head_dim");
  // The interval may come from the family instead of the manifest, so it is resolved rather than
  // read. A qwen3_5 manifest that leaves it out still gets 4, while llama3 has no such fallback
  // and stops on the next line.
  const auto interval = b.resolved_full_attention_interval(m.model_family);
  if (!interval) ZO_FATAL_TEXT("validated linear_attention.full_attention_interval");
  if (!b.num_value_heads) ZO_FATAL_TEXT("validated linear_attention.num_value_heads");
  if (!b.num_key_heads) ZO_FATAL_TEXT("validated linear_attention.num_key_heads");
  if (!b.value_head_dim) ZO_FATAL_TEXT("validated linear_attention.value_head_dim");
  if (!b.conv_kernel_dim) ZO_FATAL_TEXT("validated linear_attention.conv_kernel_dim");
  LinearAttentionConfig c;
  c.full_attention_interval = *interval;
  c.num_value_heads = *b.num_value_heads;
  c.num_key_heads = *b.num_key_heads;
  c.key_head_dim = *b.key_head_dim;
  c.value_head_dim = *b.value_head_dim;
  c.conv_kernel_dim = *b.conv_kernel_dim;
  // For a key head of 64 the scale is 64^-0.5 = 0.125 and its square 1/64.
  c.key_scale = std::pow(static_cast<float>(c.key_head_dim), -0.5f);
  c.key_scale_squared = c.key_scale * c.key_scale;
  return std::optional<LinearAttentionConfig>(c);
}

base::Result<std::optional<GlmRouterConfig>> glm_router_group(const core::NativeModelManifest& m) {
  const auto& b = m.glm_router;
  // The block counts as absent when none of its five fields is set. A lone has_shared_experts is
  // enough to make it present, and then a missing first_dense_layer_count stops the build.
  if (!b.first_dense_layer_count) {
    if (!b.routed_scaling_factor && !b.n_group && !b.topk_group && !b.has_shared_experts) {
      return std::optional<GlmRouterConfig>();
    }
    ZO_FATAL_TEXT("validated glm_router.first_dense_layer_count");
  }
  if (!b.routed_scaling_factor) ZO_FATAL_TEXT("validated glm_router.routed_scaling_factor");
  if (!b.n_group) ZO_FATAL_TEXT("validated glm_router.n_group");
  if (!b.topk_group) ZO_FATAL_TEXT("validated glm_router.topk_group");
  return std::optional<GlmRouterConfig>(GlmRouterConfig{*b.first_dense_layer_count, *b.routed_scaling_factor,
                                                        *b.n_group, *b.topk_group, b.has_shared_experts});
}

// The match is exact: an absent type and a spelling such as Yarn both give false.
bool is_yarn_scaling(const std::optional<std::string>& type) {
  return type && (*type == "yarn" || *type == "deepseek_yarn" || *type == "telechat3-yarn");
}

base::Result<std::optional<DeepseekV4Config>> deepseek_v4_group(const core::NativeModelManifest& m) {
  const auto& b = m.deepseek_v4;
  if (!b.is_enabled()) return std::optional<DeepseekV4Config>();
  const auto& a = b.attention;
  // Unwraps a required 32-bit value and widens it to 64 bits, or stops with its key. hc_eps and
  // swiglu_limit are checked by hand below: passed through here they would be converted to
  // integers, and an epsilon of 1e-6 would become 0.
  auto need = [](const std::optional<std::uint32_t>& v, const char* key) -> base::Result<std::uint64_t> {
    if (!v) ZO_FATAL_TEXT(std::string("validated deepseek_v4.") + key);
    return std::uint64_t{*v};
  };
  DeepseekV4Config c;
  ZO_TRY(c.head_dim, need(a.head_dim, "attention.head_dim"));
  ZO_TRY(c.qk_rope_head_dim, need(a.qk_rope_head_dim, "attention.qk_rope_head_dim"));
  ZO_TRY(c.q_lora_rank, need(a.q_lora_rank, "attention.q_lora_rank"));
  ZO_TRY(c.o_lora_rank, need(a.o_lora_rank, "attention.o_lora_rank"));
  ZO_TRY(c.o_groups, need(a.o_groups, "attention.o_groups"));
  ZO_TRY(c.index_topk, need(a.index_topk, "attention.index_topk"));
  ZO_TRY(c.index_n_heads, need(a.index_n_heads, "attention.index_n_heads"));
  ZO_TRY(c.index_head_dim, need(a.index_head_dim, "attention.index_head_dim"));
  ZO_TRY(const std::uint64_t theta, need(a.compress_rope_theta, "attention.compress_rope_theta"));
  // No loss: the value was a 32-bit one before need widened it.
  c.compress_rope_theta = static_cast<std::uint32_t>(theta);
  ZO_TRY(c.hc_mult, need(b.hc_mult, "hc_mult"));
  ZO_TRY(c.hc_sinkhorn_iters, need(b.hc_sinkhorn_iters, "hc_sinkhorn_iters"));
  if (!b.hc_eps) ZO_FATAL_TEXT("validated deepseek_v4.hc_eps");
  c.hc_eps = *b.hc_eps;
  ZO_TRY(c.num_hash_layers, need(b.num_hash_layers, "num_hash_layers"));
  if (!b.swiglu_limit) ZO_FATAL_TEXT("validated deepseek_v4.swiglu_limit");
  c.swiglu_limit = *b.swiglu_limit;
  c.compress_ratios = b.compress_ratios;
  c.scoring_func = b.scoring_func;
  c.num_nextn_predict_layers = b.num_nextn_predict_layers.value_or(0);
  // These five come from the manifest's model-wide rope fields, not from the deepseek_v4 block.
  // The numbers are filled in even when the type is not a YaRN one.
  c.compress_rope_yarn = is_yarn_scaling(m.rope_scaling_type);
  c.compress_rope_factor = m.rope_scaling_factor.value_or(1.0f);
  c.compress_rope_beta_fast = m.rope_beta_fast.value_or(32.0f);
  c.compress_rope_beta_slow = m.rope_beta_slow.value_or(1.0f);
  c.compress_rope_context_len = m.rope_original_context_len.value_or(4096);
  c.has_attn_sinks = a.has_attn_sinks;
  return std::optional<DeepseekV4Config>(std::move(c));
}

// Takes a value from its switch first, then the manifest, then the default. The zero test runs on
// manifest values before the switches are read, so a max_denoise_steps of 0 leaves no settings
// even when the switch says 64.
std::optional<DiffusionSettings> diffusion_group(const core::NativeModelManifest& m) {
  const auto& b = m.diffusion;
  if (b.is_disabled()) return std::nullopt;
  // A zero count in the manifest leaves the model without diffusion settings (not an error).
  if (b.canvas_size.value_or(256) == 0 || (b.convergence_check_interval && *b.convergence_check_interval == 0) ||
      b.max_denoise_steps.value_or(48) == 0 || b.convergence_steps.value_or(2) == 0) {
    return std::nullopt;
  }
  DiffusionSettings d;
  d.canvas_size = b.canvas_size.value_or(256);
  d.max_denoise_steps = fastpath::diffusion_max_steps().value_or(b.max_denoise_steps.value_or(48));
  d.convergence_steps = b.convergence_steps.value_or(2);
  d.convergence_check_interval =
      fastpath::diffusion_check_interval().value_or(b.convergence_check_interval.value_or(1));
  d.entropy_bound = b.entropy_bound.value_or(0.1f);
  d.entropy_threshold = fastpath::diffusion_entropy_threshold().value_or(b.entropy_threshold.value_or(0.02f));
  d.temperature_start = b.temperature_start.value_or(0.8f);
  d.temperature_end = b.temperature_end.value_or(0.4f);
  d.acceptance_rate_threshold =
      fastpath::diffusion_acceptance_rate_threshold().value_or(b.acceptance_rate_threshold.value_or(0.075f));
  // The manifest has no part in this value, nor in sc_skip_acceptance_rate below; they take the
  // switch or the default.
  d.entropy_plateau_delta = fastpath::diffusion_entropy_plateau_delta().value_or(0.005f);
  d.confidence_threshold = fastpath::diffusion_confidence_threshold().value_or(b.confidence_threshold.value_or(0.9f));
  d.sc_skip_acceptance_rate = fastpath::diffusion_sc_skip_acceptance_rate().value_or(0.95f);
  d.self_conditioning = b.self_conditioning.value_or(true);
  // Once the switch is set it decides alone. Text other than these two spellings, the empty text
  // included, turns the confidence sampler off even if the manifest asks for it.
  if (const auto& sampler = fastpath::diffusion_sampler()) {
    d.confidence_sampler = *sampler == "confidence" || *sampler == "confidence_threshold";
  } else {
    d.confidence_sampler = b.sampler.value_or(core::NativeDiffusionSampler::ConfidenceThreshold) ==
                           core::NativeDiffusionSampler::ConfidenceThreshold;
  }
  const auto& schedule = fastpath::diffusion_temperature_schedule();
  d.exponential_temperature = schedule && (*schedule == "exp" || *schedule == "exponential");
  return d;
}

}  // namespace config_internal
}  // namespace zo::model
