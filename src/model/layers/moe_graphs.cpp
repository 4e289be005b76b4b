#include "model/layers/moe_graphs.h"

#include <vector>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/layers/activations.h"
#include "model/layers/compile_cache.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/ffn_kernels.h"
#include "model/layers/fused_ops.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;

namespace {

std::optional<MlxArray> first_moe_output(std::optional<Outputs> out) {
  if (!out || out->empty()) return std::nullopt;
  return std::move((*out)[0]);
}

// The two halves [0, W/2) and [W/2, W) of the last axis, tanh-GELU gated.
MlxArray split_geglu(const MlxArray& gu, int32_t half) {
  const std::vector<int32_t> s = gu.shape();
  std::vector<int32_t> start(s.size(), 0), mid = s, strides(s.size(), 1), start2(s.size(), 0);
  mid.back() = half;
  start2.back() = half;
  return geglu(ops::slice(gu, start, mid, strides), ops::slice(gu, start2, s, strides));
}

// The expert stacks a compiled graph reads: only resident ones (a graph cannot page).
bool experts_resident(const LayerWeights& layer) { return !layer.expert_source && layer.down_exps.has_value(); }

}  // namespace

MlxArray combine_gemma4_dual_path_outputs(const MlxArray& dense, const MlxArray& moe, const MlxArray* mpost,
                                          const MlxArray* fpost, float eps) {
  if (mpost != nullptr) {
    const MlxArray s = ops::add(dense, mlx_sys::fast::rms_norm(moe, mpost, eps));
    return fpost != nullptr ? mlx_sys::fast::rms_norm(s, fpost, eps) : s;
  }
  if (fpost != nullptr) return fused::add_rms_norm_pair(dense, moe, *fpost, eps).second;
  return ops::add(dense, moe);
}

std::optional<size_t> push_optional_input(InputList& list, const MlxArray* array) {
  if (array == nullptr) return std::nullopt;
  list.push_back(*array);
  return list.size() - 1;
}

CompiledMoeSchema::Rebuilt CompiledMoeSchema::rebuild(const mlx_sys::MlxVectorArray& in) const {
  Rebuilt r{in.get(0), in.get(1), in.get(2), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (gate_up) r.gate_up = gate_up->rebuild(in);
  if (gate) r.gate = gate->rebuild(in);
  if (up) r.up = up->rebuild(in);
  if (down) r.down = down->rebuild(in);
  if (shared) r.shared = in.get(*shared);
  return r;
}

std::pair<InputList, CompiledMoeSchema> flatten_compiled_moe_inputs(
    const MlxArray& x, const MlxArray& indices, const MlxArray& weights, const QuantizedWeight* gate_up,
    const QuantizedWeight* gate, const QuantizedWeight* up, const QuantizedWeight* down, const MlxArray* shared) {
  InputList list{x, indices, weights};
  CompiledMoeSchema schema;
  schema.gate_up = push_quant_inputs(list, gate_up);
  schema.gate = push_quant_inputs(list, gate);
  schema.up = push_quant_inputs(list, up);
  schema.down = push_quant_inputs(list, down);
  schema.shared = push_optional_input(list, shared);
  return {std::move(list), schema};
}

MlxArray moe_experts_forward_with_cloned_weights(const ModelConfig& config, const MlxArray& x, const MlxArray& indices,
                                                 const MlxArray& weights, std::optional<QuantizedWeight> gate_up,
                                                 std::optional<QuantizedWeight> gate, std::optional<QuantizedWeight> up,
                                                 std::optional<QuantizedWeight> down, const MlxArray* shared,
                                                 const MlxArray* expert_scale) {
  // The mandatory norms are never read on this path; they hold x.
  LayerWeights layer;
  layer.attn_norm = x;
  layer.ffn_norm = x;
  layer.gate_up_exps = std::move(gate_up);
  layer.gate_exps = std::move(gate);
  layer.up_exps = std::move(up);
  layer.down_exps = std::move(down);
  return moe_experts_forward_impl(config, layer, x, indices, weights, expert_scale, shared);
}

MlxArray CompiledGemma4DualPathSchema::forward(const mlx_sys::MlxVectorArray& in, const ModelConfig& config,
                                               QmmRows rows) const {
  const float eps = config.rms_norm_eps;
  // Dense branch.
  const MlxArray gu = qw_with_policy(in.get(0), dense_gate_up.rebuild(in), false, rows);
  const int32_t half = dense_gate_up_width / 2;
  std::optional<MlxArray> act = packed_glu_metal_impl(gu, half, LayerKernel::kPackedGeglu);
  if (!act) act = split_geglu(gu, half);
  MlxArray dense = qw_with_policy(*act, dense_down.rebuild(in), false, rows);
  if (dense_post_norm) {
    const MlxArray w = in.get(*dense_post_norm);
    dense = mlx_sys::fast::rms_norm(dense, &w, eps);
  }
  // Experts on their own norm of h, routed over the router's norm of h.
  const MlxArray h = in.get(1);
  const MlxArray pre = in.get(moe_pre_norm), rscale = in.get(router_scale);
  const MlxArray m_in = mlx_sys::fast::rms_norm(h, &pre, eps);
  const MlxArray r_in = mlx_sys::fast::rms_norm(h, &rscale, eps);
  const MlxArray logits = qw_with_policy(r_in, router.rebuild(in), false, rows);
  auto [indices, weights] = top_k_by_argpartition(logits, experts, experts_per_token, true);
  std::optional<MlxArray> scale;
  if (expert_scale) scale = in.get(*expert_scale);
  auto stack = [&](const std::optional<QuantInputSlot>& slot) -> std::optional<QuantizedWeight> {
    if (!slot) return std::nullopt;
    return slot->rebuild(in);
  };
  const MlxArray moe =
      moe_experts_forward_with_cloned_weights(config, m_in, indices, weights, stack(gate_up), stack(gate), stack(up),
                                              down.rebuild(in), nullptr, scale ? &*scale : nullptr);
  std::optional<MlxArray> mpost, fpost;
  if (moe_post_norm) mpost = in.get(*moe_post_norm);
  if (final_post_norm) fpost = in.get(*final_post_norm);
  return combine_gemma4_dual_path_outputs(dense, moe, mpost ? &*mpost : nullptr, fpost ? &*fpost : nullptr, eps);
}

std::optional<std::pair<InputList, CompiledGemma4DualPathSchema>> flatten_gemma4_dual_path_inputs(
    const ModelConfig& config, const LayerWeights& layer, const MlxArray& n, const MlxArray& h) {
  if (!layer.gate_up_proj || !layer.down_proj || !layer.ffn_norm_2 || !layer.router_proj ||
      !layer.router_combined_scale || !experts_resident(layer)) {
    return std::nullopt;
  }
  const std::vector<int32_t> gs = layer.gate_up_proj->weight.shape();
  if (gs.empty()) return std::nullopt;
  auto opt = [](const std::optional<MlxArray>& a) { return a ? &*a : nullptr; };
  auto stack = [](const std::optional<QuantizedWeight>& w) { return w ? &*w : nullptr; };
  InputList list{n, h};
  CompiledGemma4DualPathSchema s;
  s.dense_gate_up = *push_quant_inputs(list, &*layer.gate_up_proj);
  s.dense_gate_up_width = gs[0];
  s.dense_down = *push_quant_inputs(list, &*layer.down_proj);
  s.dense_post_norm = push_optional_input(list, opt(layer.ffn_post_norm_1));
  s.moe_pre_norm = *push_optional_input(list, &*layer.ffn_norm_2);
  s.router_scale = *push_optional_input(list, &*layer.router_combined_scale);
  s.router = *push_quant_inputs(list, &*layer.router_proj);
  s.experts = config.expert_count;
  s.experts_per_token = config.experts_per_token;
  s.gate_up = push_quant_inputs(list, stack(layer.gate_up_exps));
  s.gate = push_quant_inputs(list, stack(layer.gate_exps));
  s.up = push_quant_inputs(list, stack(layer.up_exps));
  s.down = *push_quant_inputs(list, &*layer.down_exps);
  s.expert_scale = push_optional_input(list, opt(layer.router_expert_scale));
  s.moe_post_norm = push_optional_input(list, opt(layer.ffn_post_norm_2));
  s.final_post_norm = push_optional_input(list, opt(layer.ffn_post_norm));
  return std::make_pair(std::move(list), s);
}

std::optional<MlxArray> compiled_moe_layer(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                           const MlxArray& indices, const MlxArray& weights, const MlxArray* shared,
                                           uint64_t layer_index) {
  if (!experts_resident(layer)) return std::nullopt;
  const std::vector<int32_t> xs = x.shape();
  const bool one_row = xs.size() >= 2 && xs[xs.size() - 2] == 1;
  if (!one_row) return std::nullopt;
  auto stack = [](const std::optional<QuantizedWeight>& w) { return w ? &*w : nullptr; };
  auto flat = flatten_compiled_moe_inputs(x, indices, weights, stack(layer.gate_up_exps), stack(layer.gate_exps),
                                          stack(layer.up_exps), stack(layer.down_exps), shared);
  auto& list = flat.first;
  // A named copy for the capture (clang 14 cannot capture structured bindings).
  CompiledMoeSchema schema = std::move(flat.second);
  GraphBody body = [config, schema](const mlx_sys::MlxVectorArray& in) {
    CompiledMoeSchema::Rebuilt r = schema.rebuild(in);
    return std::vector<MlxArray>{moe_experts_forward_with_cloned_weights(
        config, r.x, r.indices, r.weights, std::move(r.gate_up), std::move(r.gate), std::move(r.up), std::move(r.down),
        r.shared ? &*r.shared : nullptr, nullptr)};
  };
  return first_moe_output(
      apply_layer_moe_decode(config.config_serial, layer_index, one_row, borrow(list), std::move(body)));
}

std::optional<MlxArray> compiled_gemma4_dual_path_layer(const ModelConfig& config, const LayerWeights& layer,
                                                        const MlxArray& n, const MlxArray& h, uint64_t layer_index,
                                                        QmmRows qmm_rows) {
  auto flat = flatten_gemma4_dual_path_inputs(config, layer, n, h);
  if (!flat) return std::nullopt;
  const std::vector<int32_t> ns = n.shape();
  const int32_t rows = ns.size() >= 2 ? ns[ns.size() - 2] : 1;
  GraphBody body = [config, schema = flat->second, qmm_rows](const mlx_sys::MlxVectorArray& in) {
    return std::vector<MlxArray>{schema.forward(in, config, qmm_rows)};
  };
  const uint64_t salt = rows_salt(config.config_serial, qmm_rows);
  if (rows == 1) {
    return first_moe_output(
        apply_layer_gemma4_dual_path_decode(salt, layer_index, true, borrow(flat->first), std::move(body)));
  }
  int64_t leading = 1;
  for (size_t i = 0; i + 1 < ns.size(); ++i) leading *= ns[i];
  return first_moe_output(
      apply_layer_gemma4_dual_path_prefill(salt, layer_index, leading, borrow(flat->first), std::move(body)));
}

}  // namespace zo::model::layers
