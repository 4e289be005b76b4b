/*
 * Turns a model configuration, process switches and weight facts into the fixed sizes a runner
 * works with. The chunk decision first asks whether gated-delta layers exist, and only then looks
 * up a capacity that caps both chunks. Pool eligibility goes in two stages, native use being
 * considered only once sharing is granted.
 */
#include "model/runner/runner_sizes.h"

#include <algorithm>

#include "base/env.h"
#include "core/manifest/architecture_registry.h"
#include "model/fastpath/switches.h"
#include "model/speculation/mtp_policy_code.h"

namespace zo::model {

bool has_gated_delta_layers(const ModelConfig& c) {
  return c.linear_attention.has_value() && c.layer_count > 0 && c.linear_attention->full_attention_interval != 1;
}

std::uint64_t linear_attention_prefill_capacity(bool moe) {
  // Order is precedence: the first enabled switch wins, and `moe` matters only when all four are
  // off.
  if (fastpath::qwen_gated_delta_prefill_streaming_enabled()) return 2048;
  if (fastpath::qwen_prefill_single_2048_enabled()) return 2048;
  if (fastpath::qwen_prefill_chunk_1536_enabled()) return 1536;
  if (fastpath::qwen_prefill_chunk_1280_enabled()) return 1280;
  if (moe) return fastpath::qwen_moe_prefill_single_2048_enabled() ? 2048 : 1024;
  return 1024;
}

PrefillChunks decide_prefill_chunks(const ModelConfig& c, std::uint64_t p) {
  PrefillChunks out;
  const bool mla = c.mla.has_value();
  if (has_gated_delta_layers(c)) out.linear_attention_capacity = linear_attention_prefill_capacity(c.expert_count > 0);
  auto clamp = [&](std::uint64_t x) {
    // With capacity 1024, a chunk of 2048 becomes 1024 and 0 becomes 1; without a capacity the
    // value passes unchanged.
    return out.linear_attention_capacity ? std::max<std::uint64_t>(std::min(*out.linear_attention_capacity, x), 1) : x;
  };
  const std::uint64_t mla_chunk = std::max<std::uint64_t>(fastpath::mla_prefill_chunk_override().value_or(16), 1);
  const std::uint64_t warm_unclamped = mla ? mla_chunk : p;
  out.warm_extend = clamp(warm_unclamped);
  if (mla) {
    // This override moves the cold chunk alone; without it, cold equals the warm-extend chunk.
    auto cold = fastpath::mla_cold_prefill_chunk_override();
    out.cold = clamp(cold ? std::max<std::uint64_t>(*cold, 1) : warm_unclamped);
  } else {
    out.cold = clamp(p);
  }
  return out;
}

PoolEligibility decide_pool_eligibility(const ModelConfig& c, std::uint8_t mtp_policy_code, const PoolWeightFacts& w) {
  PoolEligibility e;
  // A model-wide sliding window is the window of every layer its rows leave unset (the layer
  // geometry falls back to it), so it counts as a layer with a sliding window.
  const bool any_window =
      c.sliding_window.has_value() ||
      std::any_of(c.layers.begin(), c.layers.end(), [](const LayerConfig& l) { return l.sliding_window.has_value(); });
  e.sharing = mtp_policy_of(mtp_policy_code) == MtpPolicyCode::None && !c.mla && !c.linear_attention && !c.diffusion &&
              !any_window && !w.has_vision_encoder;
  if (!e.sharing) return e;
  // Native use also needs uniform layers: one row whose head size differs from the model-wide one
  // rules it out.
  e.native = c.generation_kind == core::GenerationKind::Autoregressive &&
             c.layer_route() == core::LayerForwardRoute::Standard &&
             std::all_of(c.layers.begin(), c.layers.end(),
                         [&](const LayerConfig& l) {
                           return !l.sliding_window && !l.kv_shared_source && l.head_dim == c.attention_head_dim;
                         }) &&
             !w.any_attention_sink && !w.any_linear_attention_weights && !w.any_mla_weights;
  return e;
}

std::uint32_t batched_decode_row_limit(const std::optional<std::string>& text) {
  if (!text) return 8;
  auto v = base::parse_uint(*text);
  // The upper bound must precede the cast, which would turn 4294967296 into a limit of 0.
  if (!v || *v == 0 || *v > UINT32_MAX) return 8;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace zo::model
