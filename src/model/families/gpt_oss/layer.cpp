// The GPT-OSS layer: per-head optionally normed queries and keys, scaled by the YaRN attention
// factor and rotated (rotate-half form), attention with a learned sink logit per head over a
// mask built here (sliding-window rows keep their window), then experts chosen as the top k of
// the router logits and weighted by a softmax over those k alone, with the clamped GPT-OSS
// gated activation.
#include <cmath>
#include <optional>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/family_blocks.h"
#include "model/families/gpt_oss/layer.h"
#include "model/forward/forward_error.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/masks.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model::families {

namespace {

namespace ops = mlx_sys::ops;

// proj [1, S, n * D] -> [1, n, S, D]: per-head norm (when the layer has one), the YaRN factor
// (when it differs from 1), then the rotation at p.
MlxArray gpt_oss_position_heads(const LayerCall& c, const forward::LayerGeometry& g, const MlxArray& proj,
                                const std::optional<MlxArray>& norm) {
  const std::vector<int32_t> s = proj.shape();
  const int32_t heads = projection_heads(proj, g.head_dim);
  MlxArray x = ops::reshape(proj, {s[0], s[1], heads, g.head_dim});
  if (norm) x = mlx_sys::fast::rms_norm(x, &*norm, c.config.rms_norm_eps);
  x = ops::transpose(x, {0, 2, 1, 3});
  const float factor = c.config.rope_attention_factor;
  if (std::fabs(factor - 1.0f) > 1e-6f) x = ops::multiply(x, ops::astype(MlxArray::from_f32(factor), x.dtype()));
  const std::optional<float> base = g.rope_freqs ? std::nullopt : std::optional<float>(g.rope_theta);
  return mlx_sys::fast::rope(x, g.rope_dims, false, base, 1.0f, static_cast<int32_t>(c.position_offset), g.rope_freqs);
}

MlxArray gpt_oss_attention(const LayerCall& c, const MlxArray& h) {
  const LayerWeights& l = c.layer;
  const forward::LayerGeometry g = forward::layer_geometry(c.config, c.layer_index);
  const int32_t s = c.hidden.shape().at(1);
  const MlxArray q = gpt_oss_position_heads(
      c, g, layers::qw_with_policy(h, required_weight(l.q_proj, "gpt_oss layer must have q_proj"), false, c.rows),
      l.q_norm);
  const MlxArray k = gpt_oss_position_heads(
      c, g, layers::qw_with_policy(h, required_weight(l.k_proj, "gpt_oss layer must have k_proj"), false, c.rows),
      l.k_norm);
  const MlxArray v =
      heads_first(layers::qw_with_policy(h, required_weight(l.v_proj, "gpt_oss layer must have v_proj"), false, c.rows),
                  g.head_dim);
  const KvPair kv = append_family_kv(c, g, k, v);
  const uint64_t keys = static_cast<uint64_t>(kv.k.shape().at(2));
  const std::optional<MlxArray> mask = layers::attention_mask_array(static_cast<uint64_t>(s), keys, g.window);
  if (!l.attn_sink) ZO_FATAL_TEXT("gpt_oss layer must have attn_sink");
  const MlxArray sinks = ops::astype(*l.attn_sink, q.dtype());
  const mlx_sys::fast::MaskMode mode = mask    ? mlx_sys::fast::MaskMode::explicit_mask(*mask)
                                       : s > 1 ? mlx_sys::fast::MaskMode::causal()
                                               : mlx_sys::fast::MaskMode::none();
  const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
  auto attn = mlx_sys::fast::try_scaled_dot_product_attention(q, kv.k, kv.v, scale, mode, &sinks);
  if (!attn.ok()) ZO_FATAL_TEXT(attn.error());
  return layers::qw_with_policy(heads_flat(attn.value()), required_weight(l.o_proj, "gpt_oss layer must have o_proj"),
                                false, c.rows);
}

// Top-k experts of the router logits, weighted by the softmax over the chosen logits.
MlxArray gpt_oss_experts(const LayerCall& c, const MlxArray& h2) {
  const LayerWeights& l = c.layer;
  const MlxArray logits = layers::qw_with_policy(
      h2, required_weight(l.router_proj, "GPT-OSS MoE layer must have router_proj"), false, c.rows);
  const auto [index, chosen] =
      layers::top_k_by_argpartition(logits, c.config.expert_count, c.config.experts_per_token, false);
  const MlxArray weights = ops::astype(ops::softmax_precise(chosen, -1), h2.dtype());
  // A layer whose experts are streamed from disk holds no stacked expert arrays: its experts
  // come from the streaming source inside the expert FFN, so only a layer with neither is broken.
  if (!l.gate_exps && !l.expert_source) {
    ZO_FATAL_TEXT("gpt_oss MoE requires gate_exps (split experts after sanitize)");
  }
  if (!l.up_exps && !l.expert_source) {
    ZO_FATAL_TEXT("gpt_oss MoE requires up_exps (split experts after sanitize)");
  }
  if (!l.down_exps && !l.expert_source) ZO_FATAL_TEXT("gpt_oss MoE requires down_exps");
  return layers::moe_experts_forward_impl(c.config, l, h2, index, weights, nullptr, nullptr,
                                          layers::ExpertActivation::SwigluOai);
}

}  // namespace

MlxArray gpt_oss_layer(const LayerCall& c) {
  const float eps = c.config.rms_norm_eps;
  const MlxArray h = mlx_sys::fast::rms_norm(c.hidden, &c.layer.attn_norm, eps);
  const MlxArray r = ops::add(c.hidden, gpt_oss_attention(c, h));
  const MlxArray h2 = mlx_sys::fast::rms_norm(r, &c.layer.ffn_norm, eps);
  return ops::add(r, gpt_oss_experts(c, h2));
}

}  // namespace zo::model::families
