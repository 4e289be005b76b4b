// The latent-attention families: glm4_moe_lite (GLM router) and deepseek_v3/v32 (DeepSeek V3
// router). Both: input norm, multi-head latent attention, residual, post-attention norm, then
// the dense SwiGLU of the leading dense layers or the routed experts with the shared expert,
// residual.
#include <initializer_list>

#include "base/check.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/family_blocks.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/activations.h"
#include "model/layers/ffn.h"
#include "model/layers/mla_attention.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"
#include "model/profile/forward_profile.h"

namespace zo::model::families {

namespace {

namespace ops = mlx_sys::ops;

// x + attention(RMSNorm(x)); `post_norm`: the layer's attention-output norm, when it has one,
// normalises the attention output first (GLM only; the DeepSeek V3 layer has none).
MlxArray latent_attention_residual(const LayerCall& c, bool post_norm) {
  const float eps = c.config.rms_norm_eps;
  const MlxArray h = mlx_sys::fast::rms_norm(c.hidden, &c.layer.attn_norm, eps);
  MlxArray a =
      layers::glm_mla_attention_forward(c.config, c.layer, h, c.cache, c.layer_index, c.position_offset, c.rows);
  if (post_norm && c.layer.attn_post_norm) a = mlx_sys::fast::rms_norm(a, &*c.layer.attn_post_norm, eps);
  return ops::add(c.hidden, a);
}

MlxArray latent_routed_experts(const LayerCall& c, const MlxArray& h2, const layers::MoeRouting& routing, bool shared) {
  std::optional<MlxArray> shared_out;
  if (shared) shared_out = layers::shared_expert_forward(c.config, c.layer, h2, c.rows);
  return layers::moe_experts_forward_impl(c.config, c.layer, h2, routing.first, routing.second, nullptr,
                                          shared_out ? &*shared_out : nullptr);
}

}  // namespace

MlxArray glm_mla_layer(const LayerCall& c) {
  const float eps = c.config.rms_norm_eps;
  // Under the decode (one row) or prefill (two rows or more) profile switch the attention, the
  // feed-forward and the final residual are each evaluated and timed.
  const int32_t rows = c.hidden.shape().at(1);
  const bool decode_prof = rows == 1 && profile_env_enabled(kDecodeProfileSwitch);
  const bool prefill_prof = rows >= 2 && profile_env_enabled(kPrefillProfileSwitch);
  auto stage = [&](size_t index, ProfileClock::time_point start, std::initializer_list<const MlxArray*> arrays) {
    if (decode_prof || prefill_prof) forward_profile_eval_elapsed(decode_prof, prefill_prof, index, start, arrays);
  };
  ProfileClock::time_point t = ProfileClock::now();
  const MlxArray r = latent_attention_residual(c, true);
  stage(kStagePostAttnResidualNorm, t, {&r});
  t = ProfileClock::now();
  const MlxArray h2 = mlx_sys::fast::rms_norm(r, &c.layer.ffn_norm, eps);
  const MlxArray* post = c.layer.ffn_post_norm ? &*c.layer.ffn_post_norm : nullptr;
  MlxArray ffn;
  if (!c.layer.router_proj) {
    ffn = layers::ffn_swiglu_with_policy(c.config, c.layer, h2, post, c.layer_index, false, c.rows);
  } else {
    ffn = latent_routed_experts(c, h2, layers::moe_router_glm(c.config, c.layer, h2, c.rows),
                                layers::has_shared_expert(c.layer));
    if (post) ffn = mlx_sys::fast::rms_norm(ffn, post, eps);
  }
  stage(kStagePostAttnFfn, t, {&ffn});
  t = ProfileClock::now();
  MlxArray out = ops::add(r, ffn);
  stage(kStagePostAttnResidualGate, t, {&out});
  return out;
}

MlxArray deepseek_mla_layer(const LayerCall& c) {
  const ModelConfig& cfg = c.config;
  const MlxArray r = latent_attention_residual(c, false);
  const MlxArray h2 = mlx_sys::fast::rms_norm(r, &c.layer.ffn_norm, cfg.rms_norm_eps);
  const bool dense = cfg.expert_count == 0 || cfg.layer_freq == 0 || c.layer_index < cfg.first_dense_layers ||
                     c.layer_index % cfg.layer_freq != 0;
  if (dense) return ops::add(r, checked_dense_swiglu(c, h2, "dense gate_proj", "dense up_proj", "dense down_proj"));
  return ops::add(r, latent_routed_experts(c, h2, layers::moe_router_deepseek_v3(cfg, c.layer, h2, c.rows),
                                           cfg.shared_expert_count != 0));
}

}  // namespace zo::model::families
