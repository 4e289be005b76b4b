// The gated-delta (linear-attention) layer of the hybrid Qwen families:
//
//   h   = x;  n = RMSNorm(x)                     input norm (or moved into the projections)
//   a   = linear-attention mixer of n            linear_attention/core.h, states in the cache
//   out = layer_shell_post_attention(h, a)      residual, feed-forward norm and block, residual
//
// Inside an MTP target verify a window may instead run as the layer's compiled verify closure
// (speculation/qwen_compiled_verify.h), which stores the same states and the window's tape.
//
// The full-attention layers of the same models run the standard layer.
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/family.h"
#include "model/layers/layer_scopes.h"
#include "model/linear_attention/core.h"
#include "model/linear_attention/inputs.h"
#include "model/speculation/qwen_compiled_verify.h"

namespace zo::model::families {

namespace ops = mlx_sys::ops;
namespace la = linear_attention;

MlxArray hybrid_linear_layer(const LayerCall& c, uint32_t flags) {
  const int32_t seq = c.hidden.shape()[1];
  const core::FamilyTraits& traits = c.config.traits_ignoring_case();
  const bool cache_only = (flags & forward::kLayerCacheOnly) != 0;
  const bool last_row = (flags & forward::kLayerLastRowOnly) != 0;
  const float eps = c.config.rms_norm_eps;

  // A verify window of the target model may run as this layer's compiled verify closure.
  if (!cache_only && !last_row) {
    if (auto out = forward::try_compiled_qwen_linear_verify_layer(c.config, c.layer, c.layer_index, c.hidden, c.cache,
                                                                  c.rows)) {
      return std::move(*out);
    }
  }

  // The Qwen hybrid families' long prefills may project through dequantised weights.
  layers::ScopedLayerFlag dequant_scope(layers::LayerFlag::kQwenPrefillDequantDenseFamily,
                                        layers::is_qwen_hybrid_family(c.config));

  // Input-norm placement: long prefills fuse it into the projections; exact verify windows
  // normalise per request inside the projection stage.
  std::optional<la::LaNormBinding> fuse, exact;
  if (fastpath::should_qwen_la_norm_qkvz_fuse(traits, seq)) {
    fuse = la::LaNormBinding{c.layer.attn_norm, eps};
  } else if (fastpath::qwen_linear_mtp_exact_active() && fastpath::qwen_linear_mtp_verify_seq_contains(seq)) {
    exact = la::LaNormBinding{c.layer.attn_norm, eps};
  }
  const bool bound = fuse || exact;
  const MlxArray& h = c.hidden;
  const MlxArray normed = bound ? h : mlx_sys::fast::rms_norm(h, &c.layer.attn_norm, eps);

  const bool qwen_hybrid = layers::is_qwen_hybrid_family(c.config);
  const bool skip_mixer_output = cache_only && seq >= fastpath::kLongPrefillTokens &&
                                 fastpath::qwen_prefill_skip_unused_la_out_enabled() && qwen_hybrid;
  const bool last_row_projection = fastpath::should_qwen_prefill_last_token_o_proj(traits, last_row, seq);
  MlxArray attn = [&] {
    la::ScopedLaNormBinding fuse_scope(la::LaNormSlot::kNormQkvzFuse, fuse);
    la::ScopedLaNormBinding exact_scope(la::LaNormSlot::kExactAttnNorm, exact);
    return la::linear_attention_forward_inner(c.config, c.layer, normed, c.cache, c.layer_index, skip_mixer_output,
                                              last_row_projection, c.rows);
  }();
  if (cache_only) return skip_mixer_output ? ops::contiguous(h) : ops::add(h, attn);
  return forward::layer_shell_post_attention(c.config, c.layer, h, attn, seq, c.layer_index, nullptr, last_row, 0,
                                             std::nullopt, c.rows);
}

}  // namespace zo::model::families
