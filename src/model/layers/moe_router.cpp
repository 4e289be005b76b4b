// The routers, built from lazy array operations only.
#include "model/layers/moe_router.h"

#include <cmath>
#include <string>

#include "base/check.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/layers/projection.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

[[noreturn]] void router_failed(const std::string& message) { throw base::CheckFailure(message); }

MlxArray scalar_like(float v, MlxDtype dtype) { return ops::astype(MlxArray::from_f32(v), dtype); }

// w / (sum(w) [+ eps]) along the last axis.
MlxArray renormalise(const MlxArray& w, std::optional<float> eps) {
  MlxArray den = ops::sum_axis(w, -1, true);
  if (eps) den = ops::add(den, MlxArray::from_f32(*eps));
  return ops::divide(w, den);
}

// The group limit shared by the GLM and DeepSeek routers: biased [b, s, E] with the experts of
// the n_group - topk_group weakest groups set to 0.
MlxArray drop_weak_groups(const MlxArray& biased, uint64_t experts, uint64_t n_group, uint64_t topk_group) {
  const std::vector<int32_t> s = biased.shape();
  const int32_t g = static_cast<int32_t>(n_group), per = static_cast<int32_t>(experts / n_group);
  const MlxArray grouped = ops::reshape(biased, {s[0], s[1], g, per});
  // Group score: the sum of the two best experts of each group.
  const MlxArray best2 = ops::topk_axis(grouped, 2);
  const MlxArray group_scores = ops::sum_axis(best2, -1, true);  // [b, s, G, 1]
  const int32_t dropped = g - static_cast<int32_t>(topk_group);
  const MlxArray order = ops::argpartition_axis(group_scores, dropped - 1, -2);
  const MlxArray drop = ops::slice(order, {0, 0, 0, 0}, {s[0], s[1], dropped, 1}, {1, 1, 1, 1});
  const MlxArray drop_b = ops::broadcast_to(drop, {s[0], s[1], dropped, per});
  const MlxArray zero = ops::broadcast_to(scalar_like(0.0f, biased.dtype()), {s[0], s[1], dropped, per});
  const MlxArray masked = ops::put_along_axis(grouped, drop_b, zero, -2);
  return ops::reshape(masked, {s[0], s[1], static_cast<int32_t>(experts)});
}

const QuantizedWeight& router_of(const LayerWeights& layer, const char* message) {
  if (!layer.router_proj) router_failed(message);
  return *layer.router_proj;
}

}  // namespace

MoeRouting top_k_by_argpartition(const MlxArray& scores, uint64_t experts, uint64_t k, bool resoftmax) {
  const int32_t e = static_cast<int32_t>(experts), kk = static_cast<int32_t>(k);
  const MlxArray part = ops::argpartition_axis(scores, -kk, -1);
  std::vector<int32_t> start(part.ndim(), 0), stop = part.shape(), strides(part.ndim(), 1);
  start.back() = e - kk;
  stop.back() = e;
  MlxArray indices = ops::slice(part, start, stop, strides);
  if (indices.dtype() != MlxDtype::Uint32) indices = ops::astype(indices, MlxDtype::Uint32);
  MlxArray values = ops::take_along_axis(scores, indices, -1);
  if (resoftmax) values = ops::softmax(values, -1);
  return {std::move(indices), std::move(values)};
}

MlxArray deepseek_group_expert_mask(uint64_t experts, const MlxArray& scores, uint64_t n_group, uint64_t topk_group) {
  if (n_group < 2 || topk_group >= n_group) return ops::add(scores, scalar_like(0.0f, scores.dtype()));
  if (scores.ndim() != 3) router_failed("DeepSeek router scores must be [batch, seq, experts]");
  return drop_weak_groups(scores, experts, n_group, topk_group);
}

MoeRouting moe_router_qwen3(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x) {
  const QuantizedWeight& router = router_of(layer, "Qwen3 MoE layer must have router_proj");
  const MlxArray logits = qw_with_policy(x, router, false);
  const uint64_t e = config.expert_count, k = config.experts_per_token;
  if (config.norm_topk_prob && fastpath::qwen3_moe_narrow_softmax_enabled()) {
    // The softmax over the selected logits alone; the division keeps the sum at exactly one.
    auto [indices, w] = top_k_by_argpartition(logits, e, k, true);
    return {std::move(indices), renormalise(w, std::nullopt)};
  }
  const MlxArray p = ops::softmax_precise(logits, -1);
  auto [indices, w] = top_k_by_argpartition(p, e, k, false);
  if (config.norm_topk_prob) w = renormalise(w, std::nullopt);
  return {std::move(indices), std::move(w)};
}

MoeRouting moe_router_glm(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x) {
  const QuantizedWeight& router = router_of(layer, "GLM MoE layer must have router projection");
  if (!layer.router_correction_bias) router_failed("GLM MoE layer must have router correction bias");
  if (!config.glm_router) router_failed("GLM router config");
  const GlmRouterConfig& g = *config.glm_router;
  const uint64_t e = config.expert_count, k = config.experts_per_token;
  const MlxArray scores = ops::sigmoid(ops::astype(qw_with_policy(x, router, false), MlxDtype::Float32));
  MlxArray selection = ops::add(scores, *layer.router_correction_bias);
  if (!(g.n_group < 2 || g.n_group == g.topk_group)) {
    if (e % g.n_group != 0) router_failed("GLM expert count must divide evenly across router groups");
    if (g.topk_group > g.n_group) router_failed("GLM topk_group must be <= n_group");
    if (selection.ndim() != 3) router_failed("GLM router scores must be [batch, seq, experts]");
    if (e / g.n_group < 2) router_failed("GLM grouped router requires at least two experts per group");
    selection = drop_weak_groups(selection, e, g.n_group, g.topk_group);
  }
  MlxArray indices = top_k_by_argpartition(selection, e, k, false).first;
  MlxArray w = ops::take_along_axis(scores, indices, -1);
  if (config.norm_topk_prob && k > 1) w = renormalise(w, 1e-20f);
  w = ops::multiply(w, scalar_like(g.routed_scaling_factor, w.dtype()));
  return {std::move(indices), std::move(w)};
}

MoeRouting moe_router_deepseek_v3(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x) {
  const QuantizedWeight& router = router_of(layer, "DeepSeek V3 MoE layer must have router_proj");
  const bool minimax = core::family_traits(config.model_family).f32_expert_router;
  const MlxArray input = minimax ? ops::astype(x, MlxDtype::Float32) : x;
  const uint64_t e = config.expert_count, k = config.experts_per_token;
  const MlxArray scores = ops::sigmoid(ops::astype(qw_with_policy(input, router, false), MlxDtype::Float32));
  const MlxArray biased = layer.router_correction_bias
                              ? ops::add(scores, ops::astype(*layer.router_correction_bias, MlxDtype::Float32))
                              : ops::add(scores, scalar_like(0.0f, MlxDtype::Float32));
  const MlxArray selection = deepseek_group_expert_mask(e, biased, config.n_group, config.topk_group);
  MlxArray indices = top_k_by_argpartition(selection, e, k, false).first;
  MlxArray w = ops::take_along_axis(scores, indices, -1);
  if (config.norm_topk_prob && k > 1) w = renormalise(w, minimax ? std::optional<float>(1e-20f) : std::nullopt);
  if (std::fabs(config.routed_scaling_factor - 1.0f) > 1e-6f) {
    w = ops::multiply(w, scalar_like(config.routed_scaling_factor, w.dtype()));
  }
  return {std::move(indices), ops::astype(w, x.dtype())};
}

MoeRouting moe_router_gemma4(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x) {
  const QuantizedWeight& router = router_of(layer, "Gemma4 MoE layer must have router_proj");
  if (!layer.router_combined_scale) router_failed("Gemma4 MoE layer must have precomputed router_combined_scale");
  const bool multi = x.ndim() >= 2 && x.shape()[1] > 1;
  const bool f32 = multi && fastpath::multi_token_f32_attention_enabled();
  const MlxArray h = f32 ? ops::astype(x, MlxDtype::Float32) : x;
  const MlxArray n = mlx_sys::fast::rms_norm(h, &*layer.router_combined_scale, config.rms_norm_eps);
  MlxArray logits = qw_with_policy(n, router, false);
  if (f32) logits = ops::astype(logits, MlxDtype::Float32);
  return top_k_by_argpartition(logits, config.expert_count, config.experts_per_token, true);
}

MoeRouting moe_route(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x) {
  if (config.glm_router) return moe_router_glm(config, layer, x);
  if (config.sigmoid_routing) return moe_router_deepseek_v3(config, layer, x);
  return moe_router_qwen3(config, layer, x);
}

}  // namespace zo::model::layers
