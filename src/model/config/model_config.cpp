#include "model/config/model_config.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <tuple>

#include "base/check.h"
#include "core/manifest/architecture_registry.h"
#include "model/config/model_config_internal.h"

namespace zo::model {
namespace {

// Advanced once per configuration built; the configuration takes the advanced value.
std::atomic<std::uint64_t> g_config_serial{0};

// factor * dims in 32-bit floats, truncated toward zero and raised by one when odd.
std::uint64_t partial_rotary_dims(float factor, std::uint64_t dims) {
  const float product = factor * static_cast<float>(dims);
  auto rotary = product > 0 ? static_cast<std::uint64_t>(product) : 0;
  if (rotary % 2 == 1) ++rotary;
  return rotary;
}

RopeFreqTable share(std::vector<float> freqs) { return std::make_shared<const std::vector<float>>(std::move(freqs)); }

// Per-layer rows from the manifest's layer kinds: full-attention layers take the global head
// size, base and rotary (proportional frequencies on a Gemma 4 partial rotary), the others the
// local ones and the sliding window. The Deraz Ariz trunk keeps no rows.
void config_layer_rows(const core::NativeModelManifest& m, const core::FamilyTraits& traits, float global_base,
                       float local_base, ModelConfig& c) {
  if (m.layer_types.empty() || traits.layer_forward_route == core::LayerForwardRoute::Qwen4Exp) return;
  const std::uint64_t global_head = m.global_head_dim.value_or(m.attention_head_dim);
  const std::uint64_t global_rotary =
      m.partial_rotary_factor ? partial_rotary_dims(*m.partial_rotary_factor, global_head) : global_head;
  RopeFreqTable proportional;
  if (c.gemma4_family && global_rotary < global_head) {
    proportional = share(proportional_rope_freqs(static_cast<std::uint32_t>(global_head),
                                                 static_cast<std::uint32_t>(global_rotary), global_base,
                                                 m.rope_scaling_factor.value_or(1.0f)));
  }
  const std::uint64_t local_rotary = c.gemma4_family ? m.attention_head_dim : c.rope_dims;
  c.layers.reserve(m.layer_types.size());
  for (std::size_t i = 0; i < m.layer_types.size(); ++i) {
    LayerConfig row;
    const auto il = static_cast<std::uint32_t>(i);
    if (const auto it = m.kv_shared_source_layers.find(il); it != m.kv_shared_source_layers.end()) {
      row.kv_shared_source = it->second;
    }
    const auto& no_scale = m.attention_v_norm_no_scale_layers;
    row.v_norm_no_scale = std::find(no_scale.begin(), no_scale.end(), il) != no_scale.end();
    if (m.layer_types[i] == "full_attention") {
      row.head_dim = global_head;
      row.rope_theta = global_base;
      if (c.is_raro_viderev) {
        row.rope_dims = 0;
      } else if (proportional) {
        row.rope_freqs = proportional;
        row.rope_dims = global_head;
      } else {
        row.rope_dims = global_rotary;
      }
    } else {  // sliding, linear or an unknown layer type
      if (m.sliding_window_size) row.sliding_window = *m.sliding_window_size;
      row.head_dim = m.attention_head_dim;
      row.rope_dims = local_rotary;
      row.rope_theta = local_base;
    }
    c.layers.push_back(std::move(row));
  }
}

// Linear scaling stretches the layers that rotate with the global base; layers with a local base
// of their own (sliding layers beside global ones) rotate unscaled. The model-wide table is set
// only when every layer takes it.
void config_linear_rope_scaling(float factor, float global_base, ModelConfig& c) {
  auto table = [&](std::uint64_t dims) {
    return share(linear_rope_freqs(static_cast<std::uint32_t>(dims), global_base, factor));
  };
  bool every_layer = true;
  for (LayerConfig& row : c.layers) {
    if (row.rope_freqs || row.rope_dims == 0) continue;
    if (row.rope_theta == global_base) {
      row.rope_freqs = table(row.rope_dims);
    } else {
      every_layer = false;
    }
  }
  if (every_layer) c.rope_freqs = table(c.rope_dims);
}

// Rotary scaling (spellings compared exactly): YaRN, the llama3 frequency bands, linear
// position interpolation, or dynamic NTK-aware scaling (a factor of 1 scales nothing). Linear
// and dynamic checkpoints were trained with scaled positions: rotating them unscaled would give
// every position past the original context a rotation the model never saw, so their answers
// would be plainly wrong; those two spellings are therefore applied rather than ignored. Every
// other spelling gives no table.
void config_rotary_scaling(const core::NativeModelManifest& m, float global_base, ModelConfig& c) {
  using config_internal::is_yarn_scaling;
  if (is_yarn_scaling(m.rope_scaling_type)) {
    YarnRopeFreqs yarn = yarn_rope_freqs(static_cast<std::uint32_t>(c.rope_dims),
                                         static_cast<float>(m.rope_original_context_len.value_or(4096)), global_base,
                                         m.rope_scaling_factor.value_or(1.0f), m.rope_beta_fast.value_or(32.0f),
                                         m.rope_beta_slow.value_or(1.0f));
    c.rope_freqs = share(std::move(yarn.freqs));
    c.rope_attention_factor = yarn.attention_factor;
  } else if (m.rope_scaling_type && *m.rope_scaling_type == "llama3") {
    c.rope_freqs = share(llama3_rope_freqs(static_cast<std::uint32_t>(c.rope_dims), global_base,
                                           static_cast<float>(m.rope_original_context_len.value_or(8192)),
                                           m.rope_scaling_factor.value_or(8.0f), m.rope_low_freq_factor.value_or(1.0f),
                                           m.rope_high_freq_factor.value_or(4.0f)));
  } else if (m.rope_scaling_type && *m.rope_scaling_type == "linear" && m.rope_scaling_factor &&
             *m.rope_scaling_factor != 1.0f) {
    config_linear_rope_scaling(*m.rope_scaling_factor, global_base, c);
  } else if (m.rope_scaling_type && *m.rope_scaling_type == "dynamic" && m.rope_scaling_factor &&
             *m.rope_scaling_factor != 1.0f && m.rope_original_context_len) {
    c.rope_dynamic = ModelConfig::DynamicRope{*m.rope_scaling_factor, *m.rope_original_context_len};
  }
}

// The mixture-of-experts fields.
void config_experts(const core::NativeModelManifest& m, const core::FamilyTraits& traits, ModelConfig& c) {
  const auto& moe = m.moe;
  c.expert_count = moe.expert_count.value_or(0);
  c.experts_per_token = moe.experts_per_token.value_or(0);
  c.expert_intermediate_size = moe.expert_intermediate_size.value_or(0);
  c.layer_freq = moe.layer_freq.value_or(1);
  c.first_dense_layers = moe.first_dense_layers.value_or(0);
  c.shared_expert_count = moe.shared_expert_count.value_or(0);
  c.routed_scaling_factor = moe.routed_scaling_factor.value_or(1.0f);
  c.n_group = moe.n_group.value_or(1);
  c.topk_group = moe.topk_group.value_or(1);
  c.sigmoid_routing = moe.sigmoid_routing;
  // The hybrid Qwen families always renormalise the selected experts' weights.
  const bool hybrid_qwen = traits.moe_norm_topk;
  const bool sized_moe = moe.expert_count || moe.experts_per_token || moe.expert_intermediate_size;
  c.norm_topk_prob = (hybrid_qwen && sized_moe) || m.moe_norm_topk_prob;
}

// KV quantisation, one entry per layer; 16 bits means unquantised.
std::vector<std::optional<KvQuantSpec>> config_kv_quant_specs(const core::NativeModelManifest& m) {
  std::vector<std::optional<KvQuantSpec>> specs;
  if (!m.kv_cache_quantization) {
    specs.assign(m.layer_count, std::nullopt);
    return specs;
  }
  const auto& q = *m.kv_cache_quantization;
  const std::size_t n = std::min(q.layer_bits.size(), q.layer_group_sizes.size());
  specs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (q.layer_bits[i] == 16) {
      specs.emplace_back(std::nullopt);
    } else {
      specs.emplace_back(KvQuantSpec{q.layer_bits[i], q.layer_group_sizes[i]});
    }
  }
  return specs;
}

}  // namespace

FamilyFacts FamilyFacts::resolve(std::string_view family) {
  FamilyFacts f;
  f.family = std::string(family);
  const core::FamilyTraits* exact = core::registered_traits(family);
  f.traits = exact != nullptr ? exact : &core::default_traits();
  f.traits_ignoring_case = exact != nullptr ? exact : &core::family_traits_ignoring_case(family);
  if (exact != nullptr) f.layer_route = exact->layer_forward_route;
  return f;
}

const core::FamilyTraits& FamilyFacts::traits_for(std::string_view name) const {
  return describes(name) ? *traits : *resolve(name).traits;
}

const core::FamilyTraits& FamilyFacts::traits_ignoring_case_for(std::string_view name) const {
  return describes(name) ? *traits_ignoring_case : *resolve(name).traits_ignoring_case;
}

std::optional<core::LayerForwardRoute> FamilyFacts::layer_route_for(std::string_view name) const {
  return describes(name) ? layer_route : resolve(name).layer_route;
}

base::Result<ModelConfig> ModelConfig::from_manifest(const core::NativeModelManifest& m) {
  return from_manifest(m, FamilyFacts::resolve(m.model_family));
}

base::Result<ModelConfig> ModelConfig::from_manifest(const core::NativeModelManifest& m, FamilyFacts facts) {
  using namespace config_internal;
  const std::string& family = m.model_family;
  ModelConfig c;
  c.model_family = family;
  c.family_facts = facts.describes(family) ? std::move(facts) : FamilyFacts::resolve(family);
  const core::FamilyTraits& traits = *c.family_facts.traits;
  c.gemma4_family = traits.unit_attention_scale;
  c.gemma_family = traits.gemma_backbone;
  c.is_raro_viderev = traits.layer_forward_route == core::LayerForwardRoute::MuseGlimmer;
  c.layer_count = m.layer_count;
  c.hidden_size = m.hidden_size;
  c.attention_head_count = m.attention_head_count;
  c.kv_head_count = m.kv_head_count;
  c.attention_head_dim = m.attention_head_dim;
  c.vocab_size = m.vocab_size;
  c.hidden_size_per_layer_input = m.hidden_size_per_layer_input;
  c.no_rope_layer_interval = m.no_rope_layer_interval;
  c.intermediate_size_mlp = m.intermediate_size_mlp;
  c.attn_output_gate = m.attn_output_gate;

  // A window of 0 would mask out every key, so no query could attend to anything.
  if (m.sliding_window_size && *m.sliding_window_size == 0) {
    return base::err(
        "invalid model configuration: sliding_window_size must be > 0, got 0 (a window of 0 hides every key)");
  }

  // Rotary dimensions.
  if (m.deepseek_v4.is_enabled()) {
    if (!m.deepseek_v4.attention.qk_rope_head_dim) ZO_FATAL_TEXT("validated deepseek_v4.attention.qk_rope_head_dim");
    c.rope_dims = *m.deepseek_v4.attention.qk_rope_head_dim;
  } else {
    c.rope_dims = m.partial_rotary_factor ? partial_rotary_dims(*m.partial_rotary_factor, m.attention_head_dim)
                                          : m.attention_head_dim;
  }

  // Feed-forward width.
  c.intermediate_size = m.intermediate_size;
  if (c.intermediate_size == 0) {
    const std::uint64_t base_width = std::uint64_t{m.hidden_size} * 8 / 3;
    c.intermediate_size = (base_width + 255) / 256 * 256;
  }

  // Rotary bases: the local base does not fall back to the global one.
  const float global_base = static_cast<float>(m.rope_theta.value_or(10000));
  const float local_base = static_cast<float>(m.rope_theta_swa.value_or(10000));
  c.rope_theta = global_base;

  config_layer_rows(m, traits, global_base, local_base, c);

  // Attention scale.
  const float base_scale =
      c.gemma4_family ? 1.0f
                      : 1.0f / std::sqrt(static_cast<float>(m.query_pre_attn_scalar.value_or(m.attention_head_dim)));
  c.attention_scale = base_scale * m.attention_scale_multiplier.value_or(1.0f);

  // Windows.
  if (traits.ocr_sliding_window && m.sliding_window_size) {
    c.ocr_sliding_window = *m.sliding_window_size;
  } else if (c.layers.empty() && m.sliding_window_size) {
    c.sliding_window = *m.sliding_window_size;
  }

  config_rotary_scaling(m, global_base, c);

  c.rms_norm_eps = m.rms_norm_eps.value_or(default_rms_norm_eps(traits));
  c.post_norm_eps = m.post_norm_eps.value_or(c.rms_norm_eps);
  c.final_logit_softcapping = m.final_logit_softcapping;
  c.final_logits_scale = m.final_logits_scale;
  c.hidden_states_scale = m.hidden_states_scale;
  c.attn_temperature_floor = static_cast<float>(m.attn_temperature_floor.value_or(8192));
  c.attn_temperature_scale = m.attn_temperature_scale.value_or(0.1f);

  config_experts(m, traits, c);

  // Optional groups.
  ZO_TRY(c.linear_attention, linear_attention_group(m));
  ZO_TRY(c.mla, MlaAttentionConfig::from_manifest(m));
  ZO_TRY(c.glm_router, glm_router_group(m));
  ZO_TRY(c.deepseek_v4, deepseek_v4_group(m));

  // Block diffusion.
  c.diffusion = diffusion_group(m);

  c.kv_quant_specs = config_kv_quant_specs(m);

  // Thinking tokens, generation kind, serial.
  std::tie(c.think_start_token_id, c.think_end_token_id) = think_token_ids_from_manifest(m, traits);
  c.generation_kind = core::generation_kind_from_manifest(m, traits);
  c.config_serial = g_config_serial.fetch_add(1) + 1;
  return c;
}

}  // namespace zo::model
