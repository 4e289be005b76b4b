// The gated-delta (linear-attention) layer of the hybrid Qwen families:
//
//   h   = x;  n = RMSNorm(x)                     input norm (or moved into the projections)
//   a   = linear-attention mixer of n            linear_attention/core.h, states in the cache
//   out = layer_shell_post_attention(h, a)      residual, feed-forward norm and block, residual
//
// With ZO_MLX_QWEN_PREFILL_INTERLAYER_ADD_RMS, a multi-row dense layer whose next layer is
// gated-delta too returns h + a and leaves its feed-forward output f pending; the next layer
// starts from (x + f, RMSNorm(x + f)) as one fused add + norm.
//
// Inside an MTP target verify a window may instead run as the layer's compiled verify closure
// (speculation/qwen_compiled_verify.h), which stores the same states and the window's tape.
//
// The full-attention layers of the same models run the standard layer.
#include <tuple>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/family.h"
#include "model/layers/ffn.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_scopes.h"
#include "model/linear_attention/core.h"
#include "model/linear_attention/inputs.h"
#include "model/profile/forward_profile.h"
#include "model/speculation/qwen_compiled_verify.h"

namespace zo::model::families {

namespace ops = mlx_sys::ops;
namespace la = linear_attention;

namespace {

// Whether layer i + 1 is a gated-delta layer too (and exists), so that it can take this layer's
// dense feed-forward output into its input add + norm.
bool next_layer_is_linear(const ModelConfig& config, size_t layer_index) {
  if (!config.linear_attention || layer_index + 1 >= config.layer_count) return false;
  const uint64_t interval = config.linear_attention->full_attention_interval;
  return interval == 0 || (layer_index + 2) % interval != 0;
}

}  // namespace

MlxArray hybrid_linear_layer(const LayerCall& c, uint32_t flags) {
  const int32_t seq = c.hidden.shape()[1];
  const core::FamilyTraits& traits = c.config.traits_ignoring_case();
  const bool cache_only = (flags & forward::kLayerCacheOnly) != 0;
  const bool last_row = (flags & forward::kLayerLastRowOnly) != 0;
  const float eps = c.config.rms_norm_eps;

  // A verify window of the target model may run as this layer's compiled verify closure. The
  // closure takes the layer input alone, so it is not tried while the previous layer's
  // feed-forward output is still waiting to be added.
  if (!cache_only && !last_row && !layers::pending_prefill_ffn_held()) {
    if (auto out = forward::try_compiled_qwen_linear_verify_layer(c.config, c.layer, c.layer_index, c.hidden, c.cache,
                                                                  c.rows)) {
      return std::move(*out);
    }
  }

  // The Qwen hybrid families' long prefills may project through dequantised weights.
  layers::ScopedLayerFlag dequant_scope(layers::LayerFlag::kQwenPrefillDequantDenseFamily,
                                        layers::is_qwen_hybrid_family(c.config));
  const bool decode_prof = seq == 1 && profile_env_enabled(kDecodeProfileSwitch);
  const bool prefill_prof = seq > 1 && profile_env_enabled(kPrefillProfileSwitch);
  uint32_t profile_flags = 0;
  if (decode_prof || prefill_prof) profile_flags |= forward::kProfileAny;
  if (decode_prof) profile_flags |= forward::kProfileDecode;
  if (prefill_prof) profile_flags |= forward::kProfilePrefill;

  // Input-norm placement: long prefills fuse it into the projections; exact verify windows
  // normalise per request inside the projection stage.
  std::optional<la::LaNormBinding> fuse, exact;
  if (fastpath::should_qwen_la_norm_qkvz_fuse(traits, seq)) {
    fuse = la::LaNormBinding{c.layer.attn_norm, eps};
  } else if (fastpath::qwen_linear_mtp_exact_active() && fastpath::qwen_linear_mtp_verify_seq_contains(seq)) {
    exact = la::LaNormBinding{c.layer.attn_norm, eps};
  }
  const bool bound = fuse || exact;

  // The previous gated-delta layer's deferred feed-forward output joins the residual here, with
  // this layer's input norm when the projections do not apply it.
  const bool interlayer = fastpath::should_qwen_prefill_interlayer_add_rms(traits, seq);
  const std::optional<MlxArray> pending = interlayer ? layers::take_pending_prefill_ffn() : std::optional<MlxArray>{};
  MlxArray h, normed;
  if (bound) {
    h = pending ? ops::add(c.hidden, *pending) : c.hidden;
    normed = h;
  } else if (pending) {
    std::tie(h, normed) = layers::fused::add_rms_norm_pair(c.hidden, *pending, c.layer.attn_norm, eps);
  } else {
    h = c.hidden;
    normed = mlx_sys::fast::rms_norm(h, &c.layer.attn_norm, eps);
  }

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
  if (cache_only) {
    const ProfileClock::time_point t = ProfileClock::now();
    MlxArray out = skip_mixer_output ? ops::contiguous(h) : ops::add(h, attn);
    if (profile_flags != 0)
      forward_profile_eval_elapsed(decode_prof, prefill_prof, kStagePostAttnResidualNorm, t, {&out});
    return out;
  }

  // A dense layer followed by another gated-delta layer leaves its feed-forward output to that
  // layer: the residual it returns lacks it until the next layer's input add.
  const bool defer = !c.layer.router_proj && interlayer && next_layer_is_linear(c.config, c.layer_index);
  if (defer) {
    const bool last_rows = last_row && seq > 1;
    const ProfileClock::time_point t0 = ProfileClock::now();
    MlxArray h2, n2;
    if (!last_rows) {
      std::tie(h2, n2) = layers::fused::add_rms_norm_pair(h, attn, c.layer.ffn_norm, eps);
    } else {
      const bool attn_one_row = attn.ndim() < 2 || attn.shape()[1] == 1;
      const MlxArray base = attn_one_row && h.shape()[1] >= 2 ? la::slice_seq_axis1(h) : h;
      const MlxArray sum = ops::add(base, attn);
      h2 = sum.shape()[1] >= 2 ? la::slice_seq_axis1(sum) : sum;
      n2 = mlx_sys::fast::rms_norm(h2, &c.layer.ffn_norm, eps);
    }
    if (profile_flags != 0)
      forward_profile_eval_elapsed(decode_prof, prefill_prof, kStagePostAttnResidualNorm, t0, {&h2, &n2});
    const ProfileClock::time_point t1 = ProfileClock::now();
    const MlxArray* post = c.layer.ffn_post_norm ? &*c.layer.ffn_post_norm : nullptr;
    MlxArray f = layers::ffn_swiglu_with_policy(c.config, c.layer, n2, post, c.layer_index, false, c.rows);
    if (profile_flags != 0) forward_profile_eval_elapsed(decode_prof, prefill_prof, kStagePostAttnFfn, t1, {&f});
    layers::set_pending_prefill_ffn(std::move(f));
    return h2;
  }
  return forward::layer_shell_post_attention(c.config, c.layer, h, attn, seq, c.layer_index, nullptr, last_row,
                                             profile_flags, std::nullopt, c.rows);
}

}  // namespace zo::model::families
