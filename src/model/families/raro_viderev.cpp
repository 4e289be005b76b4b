// The Muse-Glimmer (raro_viderev) layer: weightless query/key norms, rotation only on layers
// whose row has rotary dimensions (the sliding-window layers), an output gate per head
// element, and sandwich norms around both the attention and the dense SwiGLU.
#include <optional>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/family_blocks.h"
#include "model/forward/forward_error.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/attention.h"
#include "model/layers/projection.h"

namespace zo::model::families {

namespace {

namespace ops = mlx_sys::ops;

// Expects h already normalised by the caller and returns the attention branch after its own post
// norm but without the residual, which raro_viderev_layer adds.
MlxArray glimmer_attention(const LayerCall& c, const MlxArray& h) {
  const ModelConfig& cfg = c.config;
  const LayerWeights& l = c.layer;
  const forward::LayerGeometry g = forward::layer_geometry(cfg, c.layer_index);
  const int32_t s = c.hidden.shape().at(1);
  const float eps = cfg.rms_norm_eps;
  MlxArray q = heads_first(
      layers::qw_with_policy(h, required_weight(l.q_proj, "raro_viderev layer must have q_proj"), false, c.rows),
      g.head_dim);
  MlxArray k = heads_first(
      layers::qw_with_policy(h, required_weight(l.k_proj, "raro_viderev layer must have k_proj"), false, c.rows),
      g.head_dim);
  const MlxArray v = heads_first(
      layers::qw_with_policy(h, required_weight(l.v_proj, "raro_viderev layer must have v_proj"), false, c.rows),
      g.head_dim);
  // The norms run after the split into heads, so each head's query and key vector is scaled on its
  // own. Passing nullptr as the weight leaves no learned scale.
  q = mlx_sys::fast::rms_norm(q, nullptr, eps);
  k = mlx_sys::fast::rms_norm(k, nullptr, eps);
  // Rotation has to come before the cache append: keys are stored already rotated at their
  // absolute positions, so later calls rotate just their new tokens. With position_offset 10 and
  // three new tokens, the positions are 10, 11 and 12.
  if (g.rope_dims > 0) {
    const int32_t offset = static_cast<int32_t>(c.position_offset);
    q = mlx_sys::fast::rope(q, g.rope_dims, false, g.rope_theta, 1.0f, offset, nullptr);
    k = mlx_sys::fast::rope(k, g.rope_dims, false, g.rope_theta, 1.0f, offset, nullptr);
  }
  const KvPair kv = append_family_kv(c, g, k, v, c.mask);
  // Attends over the pair returned by append_family_kv rather than the local k and v, which hold
  // just this call's tokens.
  const MlxArray attn =
      layers::full_precision_attention_with_window(q, kv.k, kv.v, s, c.mask, std::nullopt, false, cfg.attention_scale);
  // The gate multiplies the attention output per head element, in [1, S, heads, head_dim].
  const MlxArray gate = layers::qw_with_policy(
      h, required_weight(l.attn_out_gate, "raro_viderev layer must have attn_out_gate"), false, c.rows);
  // Swapping the heads and sequence axes first makes the flat gate row line up with the output.
  // With 8 heads of 64, a gate of [1, S, 512] becomes [1, S, 8, 64]; reshaping it straight to the
  // heads-first shape would pair gate values with the wrong positions.
  const MlxArray by_row = ops::transpose(attn, {0, 2, 1, 3});
  const std::vector<int32_t> rs = by_row.shape();
  const MlxArray gated = ops::multiply(by_row, ops::sigmoid(ops::reshape(gate, rs)));
  const MlxArray o =
      layers::qw_with_policy(ops::reshape(gated, {rs[0], rs[1], rs[2] * rs[3]}),
                             required_weight(l.o_proj, "raro_viderev layer must have o_proj"), false, c.rows);
  return mlx_sys::fast::rms_norm(o, &required_array(l.attn_post_norm, "raro_viderev layer must have attn_post_norm"),
                                 cfg.post_norm_eps);
}

}  // namespace

// Each branch is normalised going in with rms_norm_eps and coming out with post_norm_eps, and the
// residual is added after the second norm, so the running stream itself is never normalised here.
// The feed-forward reads r, which already includes the attention result.
MlxArray raro_viderev_layer(const LayerCall& c) {
  const ModelConfig& cfg = c.config;
  const MlxArray h = mlx_sys::fast::rms_norm(c.hidden, &c.layer.attn_norm, cfg.rms_norm_eps);
  const MlxArray r = ops::add(c.hidden, glimmer_attention(c, h));
  const MlxArray h2 = mlx_sys::fast::rms_norm(r, &c.layer.ffn_norm, cfg.rms_norm_eps);
  const MlxArray ffn =
      checked_dense_swiglu(c, h2, "raro_viderev layer must have gate_proj", "raro_viderev layer must have up_proj",
                           "raro_viderev layer must have down_proj");
  const MlxArray& post = required_array(c.layer.ffn_post_norm, "raro_viderev layer must have ffn_post_norm");
  return ops::add(r, mlx_sys::fast::rms_norm(ffn, &post, cfg.post_norm_eps));
}

}  // namespace zo::model::families
