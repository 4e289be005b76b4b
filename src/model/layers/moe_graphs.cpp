/*
 * Runs a layer's routed experts for a one-row step through a cached compiled graph. The entry
 * point flattens the hidden state, the routing and the expert stacks into one input list, and a
 * schema notes which position each piece took. The closure body uses that schema to rebuild the
 * weights from the arrays it is handed, then calls the ordinary expert forward through a temporary
 * layer. Flattening and rebuilding must agree on the positions, because a stack that is absent
 * takes up no slot. An empty result at any stage tells the caller to use the uncompiled path.
 */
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

namespace {}  // namespace

std::optional<MlxArray> first_compiled_output(std::optional<Outputs> out) {
  if (!out || out->empty()) return std::nullopt;
  return std::move((*out)[0]);
}

bool experts_resident(const LayerWeights& layer) { return !layer.expert_source && layer.down_exps.has_value(); }

// A null array adds nothing, so the positions after it move up; that is why the position is
// recorded, not assumed. With no stacks given, the shared output lands at 3, right after x,
// indices and weights.
std::optional<size_t> push_optional_input(InputList& list, const MlxArray* array) {
  if (array == nullptr) return std::nullopt;
  list.push_back(*array);
  return list.size() - 1;
}

CompiledMoeSchema::Rebuilt CompiledMoeSchema::rebuild(const mlx_sys::MlxVectorArray& in) const {
  // Positions 0, 1 and 2 are fixed by the initialiser list in flatten_compiled_moe_inputs; a
  // change of order there must be made here too.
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

std::optional<MlxArray> compiled_moe_layer(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                           const MlxArray& indices, const MlxArray& weights, const MlxArray* shared,
                                           uint64_t layer_index) {
  if (!experts_resident(layer)) return std::nullopt;
  const std::vector<int32_t> xs = x.shape();
  // Shape [1, 1, H] qualifies and [1, 5, H] does not. The rank test comes first because size() - 2
  // would wrap around for a rank below 2.
  const bool one_row = xs.size() >= 2 && xs[xs.size() - 2] == 1;
  if (!one_row) return std::nullopt;
  auto stack = [](const std::optional<QuantizedWeight>& w) { return w ? &*w : nullptr; };
  auto flat = flatten_compiled_moe_inputs(x, indices, weights, stack(layer.gate_up_exps), stack(layer.gate_exps),
                                          stack(layer.up_exps), stack(layer.down_exps), shared);
  auto& list = flat.first;
  // A named copy for the capture (clang 14 cannot capture structured bindings).
  CompiledMoeSchema schema = std::move(flat.second);
  // Config and schema are captured by value, so the body does not refer to this call's arguments.
  // Weights are read from the input list and not from the capture, which lets the graph treat them
  // as inputs.
  GraphBody body = [config, schema](const mlx_sys::MlxVectorArray& in) {
    CompiledMoeSchema::Rebuilt r = schema.rebuild(in);
    // The pointer to r.shared stays valid because r lives until the forward has returned its
    // array.
    return std::vector<MlxArray>{moe_experts_forward_with_cloned_weights(
        config, r.x, r.indices, r.weights, std::move(r.gate_up), std::move(r.gate), std::move(r.up), std::move(r.down),
        r.shared ? &*r.shared : nullptr, nullptr)};
  };
  return first_compiled_output(
      apply_layer_moe_decode(config.config_serial, layer_index, one_row, borrow(list), std::move(body)));
}

}  // namespace zo::model::layers
