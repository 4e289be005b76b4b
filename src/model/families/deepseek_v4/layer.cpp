// The DeepSeek V4 layer over a packed hyper-connection residual [1, L, hc * D]: a learned mix
// of the streams feeds the input norm and the compressed/windowed attention, the streams are
// re-mixed with the attention output; a second mix feeds the feed-forward norm and the experts
// (chosen by token id on hash-routed layers, else by sqrt-softplus scores with a correction
// bias among the best expert groups) beside the shared expert, and the streams are re-mixed
// with that output.
#include <cmath>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/deepseek_v4/attention.h"
#include "model/families/deepseek_v4/layer.h"
#include "model/families/deepseek_v4/weights.h"
#include "model/layers/hyper_connection.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model::families::deepseek_v4 {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

MlxArray dsv4_scalar(float v) { return ops::cached_scalar(MlxDtype::Float32, v); }

// sqrt(softplus(v)), softplus(v) = max(v, 0) + log1p(exp(-|v|)).
MlxArray sqrt_softplus(const MlxArray& v) {
  const MlxArray abs_v = ops::maximum(v, ops::negative(v));
  const MlxArray sp = ops::add(ops::maximum(v, dsv4_scalar(0.0f)), ops::log1p(ops::exp(ops::negative(abs_v))));
  return ops::power(sp, dsv4_scalar(0.5f));
}

// (expert ids uint32 [1, L, k], weights [1, L, k] in h2's type).
layers::MoeRouting dsv4_route(const ModelConfig& config, const LayerWeights& layer, const MlxArray& h2,
                              const MlxArray* token_ids) {
  if (!layer.router_proj) ZO_FATAL_TEXT("DeepSeek V4 MoE layer must have router_proj");
  const DeepseekV4LayerWeights& w = *layer.deepseek_v4;
  const MlxArray logits = ops::astype(
      layers::qw_with_policy(ops::astype(h2, MlxDtype::Float32), *layer.router_proj, false, layers::QmmRows::kAlone),
      MlxDtype::Float32);
  const MlxArray scores = sqrt_softplus(logits);
  const uint64_t experts = config.expert_count, k = config.experts_per_token;
  MlxArray ids;
  if (w.tid2eid) {
    if (token_ids == nullptr) ZO_FATAL_TEXT("DeepSeek V4 hash-routed MoE layer requires token_ids for tid2eid lookup");
    const MlxArray table = ops::astype(*w.tid2eid, MlxDtype::Int32);
    ids = ops::astype(ops::take(table, ops::astype(*token_ids, MlxDtype::Int32), 0), MlxDtype::Uint32);
  } else {
    MlxArray biased = scores;
    if (layer.router_correction_bias) {
      biased = ops::add(scores, ops::astype(*layer.router_correction_bias, MlxDtype::Float32));
    }
    const MlxArray masked = layers::deepseek_group_expert_mask(experts, biased, config.n_group, config.topk_group);
    ids = layers::top_k_by_argpartition(masked, experts, k, false).first;
  }
  MlxArray weights = ops::take_along_axis(scores, ids, -1);
  if (k > 1 && config.norm_topk_prob) weights = ops::divide(weights, ops::sum_axis(weights, -1, true));
  if (std::fabs(config.routed_scaling_factor - 1.0f) > 1e-6f) {
    weights = ops::multiply(weights, dsv4_scalar(config.routed_scaling_factor));
  }
  return {ids, ops::astype(weights, h2.dtype())};
}

}  // namespace

MlxArray layer_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, MlxKVCache& cache,
                       size_t layer_index, uint64_t offset, const MlxArray* token_ids, const MlxArray* mask) {
  if (!config.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 config");
  if (!layer.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 layer weights");
  const DeepseekV4Config& v4 = *config.deepseek_v4;
  const DeepseekV4LayerWeights& w = *layer.deepseek_v4;
  const float eps = config.rms_norm_eps;

  const layers::HcPre a = layers::hc_pre(x, w.hc_attn_fn, w.hc_attn_base, w.hc_attn_scale, v4, eps);
  const MlxArray h = mlx_sys::fast::rms_norm(a.mixed, &layer.attn_norm, eps);
  const MlxArray attn = layers::deepseek_v4_attention_forward(config, layer, h, cache, layer_index, offset, mask);
  const MlxArray x2 = layers::hc_post(attn, x, a.post, a.residual, v4.hc_mult);

  const layers::HcPre f = layers::hc_pre(x2, w.hc_ffn_fn, w.hc_ffn_base, w.hc_ffn_scale, v4, eps);
  const MlxArray h2 = mlx_sys::fast::rms_norm(f.mixed, &layer.ffn_norm, eps);
  const layers::MoeRouting routing = dsv4_route(config, layer, h2, token_ids);
  std::optional<MlxArray> shared;
  if (config.shared_expert_count != 0)
    shared = layers::shared_expert_forward(config, layer, h2, layers::QmmRows::kAlone);
  const MlxArray ffn = layers::moe_experts_forward_impl(config, layer, h2, routing.first, routing.second, nullptr,
                                                        shared ? &*shared : nullptr);
  return layers::hc_post(ffn, x2, f.post, f.residual, v4.hc_mult);
}

MlxArray collapse_for_head(const ModelConfig& config, const DeepseekV4HeadWeights& head, const MlxArray& x) {
  if (!config.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 config");
  const DeepseekV4Config& v4 = *config.deepseek_v4;
  const MlxArray m = layers::hc_rms_matmul(x, head.hc_head_fn, v4.hc_mult, config.rms_norm_eps);
  if (static_cast<uint64_t>(m.shape().back()) != v4.hc_mult) {
    ZO_FATAL_TEXT("HC head fn weight must produce hc mixes per token");
  }
  MlxArray pre = ops::multiply(m, ops::astype(head.hc_head_scale, MlxDtype::Float32));
  pre =
      ops::add(ops::sigmoid(ops::add(pre, ops::astype(head.hc_head_base, MlxDtype::Float32))), dsv4_scalar(v4.hc_eps));
  return layers::hc_pre_mix(x, pre, v4.hc_mult);
}

}  // namespace zo::model::families::deepseek_v4
