// Compiled mixture-of-experts graphs: a layer's expert block as one compiled closure per
// (configuration, layer, thread).
//
// A closure sees a flat list of arrays, so every weight travels as an input: the flatten
// functions append the arrays and record where they went (a schema), and the closure body
// rebuilds the weights from the list and runs the same functions as the uncompiled path. A
// family's own expert graphs build theirs from the same pieces in its folder (families/<family>/).
//
//   if (auto out = layers::compiled_moe_layer(config, layer, x, idx, w, shared, il)) return *out;
//
// The compiled entries give nothing when ZO_MLX_MOE_LAYER_COMPILE is off, when the layer lacks
// what the graph needs, or when compiling or applying fails; callers then run the uncompiled
// path, which gives the same values. Runs on the calling model thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/layers/compile_cache.h"
#include "model/layers/ffn_schema.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;

// The first output of a compiled graph's outputs, or nothing.
std::optional<MlxArray> first_compiled_output(std::optional<Outputs> out);

// The expert stacks a compiled graph reads: only resident ones (a graph cannot page).
bool experts_resident(const LayerWeights& layer);

// Appends a reference to the array when given and returns its position.
std::optional<size_t> push_optional_input(InputList& list, const MlxArray* array);

// Where the expert block's inputs lie in a compiled closure's list.
struct CompiledMoeSchema {
  std::optional<QuantInputSlot> gate_up, gate, up, down;
  std::optional<size_t> shared;

  struct Rebuilt {
    MlxArray x, indices, weights;
    std::optional<QuantizedWeight> gate_up, gate, up, down;
    std::optional<MlxArray> shared;
  };
  Rebuilt rebuild(const mlx_sys::MlxVectorArray& in) const;
};

// [x, indices, weights, gate_up.., gate.., up.., down.., shared?].
std::pair<InputList, CompiledMoeSchema> flatten_compiled_moe_inputs(
    const MlxArray& x, const MlxArray& indices, const MlxArray& weights, const QuantizedWeight* gate_up,
    const QuantizedWeight* gate, const QuantizedWeight* up, const QuantizedWeight* down, const MlxArray* shared);

// moe_experts_forward_impl over the given stacks (a layer holding only them, never paged).
MlxArray moe_experts_forward_with_cloned_weights(const ModelConfig& config, const MlxArray& x, const MlxArray& indices,
                                                 const MlxArray& weights, std::optional<QuantizedWeight> gate_up,
                                                 std::optional<QuantizedWeight> gate, std::optional<QuantizedWeight> up,
                                                 std::optional<QuantizedWeight> down, const MlxArray* shared,
                                                 const MlxArray* expert_scale);

// The routed experts of a layer (shared-expert output added when given) through the "moe_decode"
// cache: one-row steps of resident, unstreamed layers only.
std::optional<MlxArray> compiled_moe_layer(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                           const MlxArray& indices, const MlxArray& weights, const MlxArray* shared,
                                           uint64_t layer_index);

}  // namespace zo::model::layers
