/*
 * Flattens one layer's weights into an ordered array list plus a schema of positions, then
 * rebuilds the block from those positions inside a graph body, so the weights reach the closure as
 * inputs and are not captured. The compiled entry flattens, wraps the schema in a body, and picks
 * the decode or prefill cache by the row count of n. The push order during flattening and the
 * slots read in forward form one contract, carried by the schema. An empty optional at any stage
 * passes up to the caller. The plain router and the combination also work alone, and forward
 * shares the combination.
 */
#include "model/families/gemma4/gemma4_dual_path.h"

#include <vector>

#include "base/check.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/layers/activations.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/ffn_kernels.h"
#include "model/layers/fused_ops.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_graphs.h"
#include "model/layers/projection.h"

namespace zo::model::families {

namespace ops = mlx_sys::ops;
namespace fused = layers::fused;
using layers::GraphBody;
using layers::LayerKernel;
using layers::Outputs;
using layers::QmmRows;

namespace {

// The two halves [0, W/2) and [W/2, W) of the last axis, tanh-GELU gated.
MlxArray split_geglu(const MlxArray& gu, int32_t half) {
  const std::vector<int32_t> s = gu.shape();
  // Only the last entries change, so leading axes pass through whole: with a last axis of 8 and
  // half 4, the slices cover [0, 4) and [4, 8).
  std::vector<int32_t> start(s.size(), 0), mid = s, strides(s.size(), 1), start2(s.size(), 0);
  mid.back() = half;
  start2.back() = half;
  return layers::geglu(ops::slice(gu, start, mid, strides), ops::slice(gu, start2, s, strides));
}

const layers::CompileCacheKind kDualPathKind{.label = "gemma4_dual_path",
                                             .enabled = &fastpath::moe_layer_compile_enabled,
                                             .shapeless = true,
                                             .reserve_on_miss = true};
// row_keyed goes with the leading element count that the prefill entry passes to apply_compiled,
// where the decode entry passes nullopt.
const layers::CompileCacheKind kDualPathPrefillKind{.label = "gemma4_dual_path_prefill",
                                                    .enabled = &fastpath::moe_layer_compile_enabled,
                                                    .refreshing = true,
                                                    .row_keyed = true,
                                                    .quiet_build = true,
                                                    .reserve_on_miss = true};

}  // namespace

layers::MoeRouting moe_router_gemma4(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                     QmmRows rows) {
  const QuantizedWeight& router = layers::router_of(layer, "Gemma4 MoE layer must have router_proj");
  // A missing scale is fatal here, while the flattening below answers the same lack with an empty
  // result.
  if (!layer.router_combined_scale) ZO_FATAL_TEXT("Gemma4 MoE layer must have precomputed router_combined_scale");
  // Axis 1 is read as the position axis: [1, 5, W] counts as multi-token, [1, 1, W] does not.
  const bool multi = x.ndim() >= 2 && x.shape()[1] > 1;
  const bool f32 = multi && fastpath::multi_token_f32_attention_enabled();
  // Widening comes before the norm so that the norm itself already works on float32 values.
  const MlxArray h = f32 ? ops::astype(x, MlxDtype::Float32) : x;
  const MlxArray n = mlx_sys::fast::rms_norm(h, &*layer.router_combined_scale, config.rms_norm_eps);
  MlxArray logits = layers::qw_with_policy(n, router, false, rows);
  // The cast fixes the type that top-k sees, whatever type the product returned.
  if (f32) logits = ops::astype(logits, MlxDtype::Float32);
  return layers::top_k_by_argpartition(logits, config.expert_count, config.experts_per_token, true);
}

MlxArray combine_gemma4_dual_path_outputs(const MlxArray& dense, const MlxArray& moe, const MlxArray* mpost,
                                          const MlxArray* fpost, float eps) {
  if (mpost != nullptr) {
    // The expert norm applies to the expert output alone, before the sum; the output norm, when
    // present, then covers both branches.
    const MlxArray s = ops::add(dense, mlx_sys::fast::rms_norm(moe, mpost, eps));
    return fpost != nullptr ? mlx_sys::fast::rms_norm(s, fpost, eps) : s;
  }
  // Without an expert norm the sum and output norm run as one fused op, whose second result is the
  // normed sum.
  if (fpost != nullptr) return fused::add_rms_norm_pair(dense, moe, *fpost, eps).second;
  return ops::add(dense, moe);
}

const layers::CompileCacheKind& gemma4_dual_path_cache() { return kDualPathKind; }
const layers::CompileCacheKind& gemma4_dual_path_prefill_cache() { return kDualPathPrefillKind; }

std::optional<Outputs> apply_layer_gemma4_dual_path_decode(uint64_t salt, uint64_t layer, bool one_row,
                                                           const layers::Inputs& inputs, GraphBody body) {
  // Both tests come before the body is moved, so a declined call never reaches the cache.
  if (!kDualPathKind.enabled() || !one_row) return std::nullopt;
  return layers::apply_compiled(kDualPathKind, salt, layer, std::nullopt, inputs, std::move(body));
}

std::optional<Outputs> apply_layer_gemma4_dual_path_prefill(uint64_t salt, uint64_t layer, int64_t leading_elements,
                                                            const layers::Inputs& inputs, GraphBody body) {
  // The bound is inclusive: 256 leading elements go to the cache, 255 return empty.
  if (!kDualPathPrefillKind.enabled() || leading_elements < 256) return std::nullopt;
  return layers::apply_compiled(kDualPathPrefillKind, salt, layer, leading_elements, inputs, std::move(body));
}

MlxArray CompiledGemma4DualPathSchema::forward(const mlx_sys::MlxVectorArray& in, const ModelConfig& config,
                                               QmmRows rows) const {
  const float eps = config.rms_norm_eps;
  // Dense branch.
  const MlxArray gu = layers::qw_with_policy(in.get(0), dense_gate_up.rebuild(in), false, rows);
  // The packed projection yields both halves side by side, so a width of 4096 splits at 2048.
  const int32_t half = dense_gate_up_width / 2;
  // The packed kernel may give nothing, in which case the slicing form computes the activation
  // from the same array and split point.
  std::optional<MlxArray> act = layers::packed_glu_metal_impl(gu, half, LayerKernel::kPackedGeglu);
  if (!act) act = split_geglu(gu, half);
  MlxArray dense = layers::qw_with_policy(*act, dense_down.rebuild(in), false, rows);
  if (dense_post_norm) {
    // The norm takes its weight by pointer, so the array needs a named local that lives through
    // the call.
    const MlxArray w = in.get(*dense_post_norm);
    dense = mlx_sys::fast::rms_norm(dense, &w, eps);
  }
  // Experts on their own norm of h, routed over the router's norm of h.
  const MlxArray h = in.get(1);
  const MlxArray pre = in.get(moe_pre_norm), rscale = in.get(router_scale);
  const MlxArray m_in = mlx_sys::fast::rms_norm(h, &pre, eps);
  const MlxArray r_in = mlx_sys::fast::rms_norm(h, &rscale, eps);
  const MlxArray logits = layers::qw_with_policy(r_in, router.rebuild(in), false, rows);
  auto [indices, weights] = layers::top_k_by_argpartition(logits, experts, experts_per_token, true);
  std::optional<MlxArray> scale;
  if (expert_scale) scale = in.get(*expert_scale);
  // An absent slot stays absent, so the expert forward sees the same set of stacks that the layer
  // had when it was flattened.
  auto stack = [&](const std::optional<QuantInputSlot>& slot) -> std::optional<QuantizedWeight> {
    if (!slot) return std::nullopt;
    return slot->rebuild(in);
  };
  const MlxArray moe =
      layers::moe_experts_forward_with_cloned_weights(config, m_in, indices, weights, stack(gate_up), stack(gate),
                                                      stack(up), down.rebuild(in), nullptr, scale ? &*scale : nullptr);
  // These optionals own the arrays whose addresses go to the combination; a null pointer there
  // selects the branch without that norm.
  std::optional<MlxArray> mpost, fpost;
  if (moe_post_norm) mpost = in.get(*moe_post_norm);
  if (final_post_norm) fpost = in.get(*final_post_norm);
  return combine_gemma4_dual_path_outputs(dense, moe, mpost ? &*mpost : nullptr, fpost ? &*fpost : nullptr, eps);
}

std::optional<std::pair<InputList, CompiledGemma4DualPathSchema>> flatten_gemma4_dual_path_inputs(
    const ModelConfig& config, const LayerWeights& layer, const MlxArray& n, const MlxArray& h) {
  // These tests make the unconditional dereferences below valid. The down stack is not named here:
  // its dereference rests on experts_resident.
  if (!layer.gate_up_proj || !layer.down_proj || !layer.ffn_norm_2 || !layer.router_proj ||
      !layer.router_combined_scale || !layers::experts_resident(layer)) {
    return std::nullopt;
  }
  // Axis 0 of the weight is the projection's output width, which quantization leaves unpacked; the
  // empty check guards gs[0].
  const std::vector<int32_t> gs = layer.gate_up_proj->weight.shape();
  if (gs.empty()) return std::nullopt;
  // Both helpers take the optional by reference, so the pointer aims into the layer's own storage
  // and not at a temporary.
  auto opt = [](const std::optional<MlxArray>& a) { return a ? &*a : nullptr; };
  auto stack = [](const std::optional<QuantizedWeight>& w) { return w ? &*w : nullptr; };
  // n and h must come first, because forward reads them by the literal positions 0 and 1.
  InputList list{n, h};
  CompiledGemma4DualPathSchema s;
  s.dense_gate_up = *layers::push_quant_inputs(list, &*layer.gate_up_proj);
  s.dense_gate_up_width = gs[0];
  s.dense_down = *layers::push_quant_inputs(list, &*layer.down_proj);
  s.dense_post_norm = layers::push_optional_input(list, opt(layer.ffn_post_norm_1));
  s.moe_pre_norm = *layers::push_optional_input(list, &*layer.ffn_norm_2);
  s.router_scale = *layers::push_optional_input(list, &*layer.router_combined_scale);
  s.router = *layers::push_quant_inputs(list, &*layer.router_proj);
  s.experts = config.expert_count;
  s.experts_per_token = config.experts_per_token;
  // Each push records where its arrays landed, so a new weight needs both a push here and a
  // matching read in forward. Optional weights that are missing leave their slot empty.
  s.gate_up = layers::push_quant_inputs(list, stack(layer.gate_up_exps));
  s.gate = layers::push_quant_inputs(list, stack(layer.gate_exps));
  s.up = layers::push_quant_inputs(list, stack(layer.up_exps));
  s.down = *layers::push_quant_inputs(list, &*layer.down_exps);
  s.expert_scale = layers::push_optional_input(list, opt(layer.router_expert_scale));
  s.moe_post_norm = layers::push_optional_input(list, opt(layer.ffn_post_norm_2));
  s.final_post_norm = layers::push_optional_input(list, opt(layer.ffn_post_norm));
  return std::make_pair(std::move(list), s);
}

std::optional<MlxArray> compiled_gemma4_dual_path_layer(const ModelConfig& config, const LayerWeights& layer,
                                                        const MlxArray& n, const MlxArray& h, uint64_t layer_index,
                                                        QmmRows qmm_rows) {
  auto flat = flatten_gemma4_dual_path_inputs(config, layer, n, h);
  if (!flat) return std::nullopt;
  const std::vector<int32_t> ns = n.shape();
  // The second-to-last axis counts rows: [1, 7, W] gives 7, [4, 1, W] gives 1 and takes the decode
  // path, and an n with fewer than two axes counts as 1.
  const int32_t rows = ns.size() >= 2 ? ns[ns.size() - 2] : 1;
  // The body holds its own copies of config and schema, since a cached closure can outlive this
  // call.
  GraphBody body = [config, schema = flat->second, qmm_rows](const mlx_sys::MlxVectorArray& in) {
    return std::vector<MlxArray>{schema.forward(in, config, qmm_rows)};
  };
  // The salt joins the configuration's serial with the row relation because the body captures
  // both, and a graph traced for one pair must not serve another.
  const uint64_t salt = layers::rows_salt(config.config_serial, qmm_rows);
  if (rows == 1) {
    // The inputs are borrowed from flat, which therefore has to stay alive until the apply
    // returns.
    return layers::first_compiled_output(
        apply_layer_gemma4_dual_path_decode(salt, layer_index, true, layers::borrow(flat->first), std::move(body)));
  }
  int64_t leading = 1;
  // Multiplies all axes but the last: [2, 128, W] gives 256 and reaches the prefill cache, while
  // [1, 200, W] gives 200 and comes back empty.
  for (size_t i = 0; i + 1 < ns.size(); ++i) leading *= ns[i];
  return layers::first_compiled_output(
      apply_layer_gemma4_dual_path_prefill(salt, layer_index, leading, layers::borrow(flat->first), std::move(body)));
}

}  // namespace zo::model::families
