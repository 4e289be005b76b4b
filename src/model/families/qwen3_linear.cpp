// The gated-delta (linear-attention) layer of the hybrid Qwen families:
//
//   h   = x;  n = RMSNorm(x)                     input norm (or moved into the projections)
//   a   = linear-attention mixer of n            linear_attention/core.h, states in the cache
//   h2  = h + a;  n2 = RMSNorm(h2)              post-attention norm
//   out = h2 + FFN(n2)                          dense SwiGLU or mixture of experts
//
// With ZO_MLX_QWEN_PREFILL_INTERLAYER_ADD_RMS, a multi-row dense layer whose next layer is
// gated-delta too returns h + a and leaves its feed-forward output f pending; the next layer
// starts from (x + f, RMSNorm(x + f)) as one fused add + norm.
//
// Inside an MTP target verify a window may instead run as the layer's compiled verify closure
// (speculation/qwen_compiled_verify.h), which stores the same states and the window's tape.
//
// The full-attention layers of the same models run the standard layer.
#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/family.h"
#include "model/layers/ffn.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_graphs.h"
#include "model/layers/moe_router.h"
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
  if (!layers::pending_prefill_ffn_held()) {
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
  const bool profiled = decode_prof || prefill_prof;
  auto stage = [&](size_t index, ProfileClock::time_point start, std::initializer_list<const MlxArray*> arrays) {
    if (profiled) forward_profile_eval_elapsed(decode_prof, prefill_prof, index, start, arrays);
  };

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
    stage(kStagePostAttnResidualNorm, t, {&out});
    return out;
  }

  const bool last_rows = last_row && seq > 1;
  // A verify window's whole feed-forward with both residual adds as one compiled graph
  // (declines outside Qwen verify windows).
  auto compiled_verify_ffn = [&]() -> std::optional<MlxArray> {
    const ProfileClock::time_point t = ProfileClock::now();
    std::optional<MlxArray> out =
        layers::qwen_compiled_split_verify_ffn_plus_residual(c.config, c.layer, h, attn, c.rows);
    if (out) stage(kStagePostAttnResidualNorm, t, {&*out});
    return out;
  };
  auto residual_norm = [&]() {
    const ProfileClock::time_point t = ProfileClock::now();
    std::pair<MlxArray, MlxArray> pair =
        la::qwen_linear_attn_residual_ffn_norm(h, attn, c.layer.ffn_norm, last_rows, eps);
    stage(kStagePostAttnResidualNorm, t, {&pair.first, &pair.second});
    return pair;
  };
  const MlxArray* post = c.layer.ffn_post_norm ? &*c.layer.ffn_post_norm : nullptr;

  if (!c.layer.router_proj) {
    // A dense layer followed by another gated-delta layer leaves its feed-forward output to
    // that layer: the residual it returns lacks it until the next layer's input add.
    const bool defer = interlayer && next_layer_is_linear(c.config, c.layer_index);
    if (!last_rows && !defer) {
      if (auto out = compiled_verify_ffn()) return std::move(*out);
    }
    auto [h2, n2] = residual_norm();
    if (post == nullptr && !defer)
      return layers::ffn_swiglu_plus_residual(c.config, c.layer, n2, c.layer_index, h2, c.rows);
    const ProfileClock::time_point t_ffn = ProfileClock::now();
    MlxArray f = layers::ffn_swiglu_with_policy(c.config, c.layer, n2, post, c.layer_index, false, c.rows);
    stage(kStagePostAttnFfn, t_ffn, {&f});
    if (defer) {
      layers::set_pending_prefill_ffn(std::move(f));
      return h2;
    }
    const ProfileClock::time_point t_add = ProfileClock::now();
    MlxArray out = ops::add(h2, f);
    stage(kStagePostAttnResidualGate, t_add, {&out});
    return out;
  }

  // Mixture of experts.
  if (!last_rows) {
    if (auto out = compiled_verify_ffn()) return std::move(*out);
  }
  auto [h2, n2] = residual_norm();
  ProfileClock::time_point t = ProfileClock::now();
  auto [indices, scores] = layers::moe_router_qwen3(c.config, c.layer, n2, c.rows);
  stage(kStageMoeRouter, t, {&indices, &scores});
  std::optional<MlxArray> shared;
  if (layers::has_shared_expert(c.layer)) {
    t = ProfileClock::now();
    shared = layers::shared_expert_forward(c.config, c.layer, n2, c.rows);
    stage(kStageMoeSharedExpert, t, {&*shared});
  }
  const MlxArray* shared_out = shared ? &*shared : nullptr;
  // One-row steps of resident experts may run as one compiled graph (ZO_MLX_MOE_LAYER_COMPILE).
  std::optional<MlxArray> m =
      seq == 1 ? layers::compiled_moe_layer(c.config, c.layer, n2, indices, scores, shared_out, c.layer_index)
               : std::nullopt;
  if (!m) m = layers::moe_experts_forward_impl(c.config, c.layer, n2, indices, scores, nullptr, shared_out);
  if (post != nullptr) {
    t = ProfileClock::now();
    m = mlx_sys::fast::rms_norm(*m, post, eps);
    stage(kStagePostAttnFfn, t, {&*m});
  }
  t = ProfileClock::now();
  MlxArray out = ops::add(h2, *m);
  stage(kStagePostAttnResidualGate, t, {&out});
  return out;
}

}  // namespace zo::model::families
