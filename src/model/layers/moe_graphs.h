// Compiled mixture-of-experts graphs: a layer's expert block, or a Gemma 4 dense-plus-experts
// feed-forward block, as one compiled closure per (configuration, layer, thread).
//
// A closure sees a flat list of arrays, so every weight travels as an input: the flatten
// functions append the arrays and record where they went (a schema), and the closure body
// rebuilds the weights from the list and runs the same functions as the uncompiled path.
//
//   if (auto out = layers::compiled_gemma4_dual_path_layer(config, layer, n, h, il)) return *out;
//   MlxArray out = layers::combine_gemma4_dual_path_outputs(dense, experts, mpost, fpost, eps);
//
// The Gemma 4 dual path runs a dense GeGLU feed-forward on the normed input n and routed
// experts on a second norm of the residual stream h, routed over a third norm of h, and
// combines them: norm2(dense) + norm(experts), then the block's output norm.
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
#include "model/layers/ffn_schema.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;

// The Gemma 4 dual-path output from its two branches: with an expert-branch norm,
// fpost?(dense + norm(moe, mpost)); with only the output norm, the fused add-and-norm of the
// pair; with neither, dense + moe.
MlxArray combine_gemma4_dual_path_outputs(const MlxArray& dense, const MlxArray& moe, const MlxArray* mpost,
                                          const MlxArray* fpost, float eps);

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

// Where the Gemma 4 dual-path inputs lie: position 0 is the dense branch's input, position 1
// the residual stream entering the block.
struct CompiledGemma4DualPathSchema {
  QuantInputSlot dense_gate_up;
  int32_t dense_gate_up_width = 0;
  QuantInputSlot dense_down;
  std::optional<size_t> dense_post_norm;
  size_t moe_pre_norm = 0;
  size_t router_scale = 0;
  QuantInputSlot router;
  uint64_t experts = 0, experts_per_token = 0;
  std::optional<QuantInputSlot> gate_up, gate, up;
  QuantInputSlot down;
  std::optional<size_t> expert_scale;
  std::optional<size_t> moe_post_norm;
  std::optional<size_t> final_post_norm;

  // The combined block output (before the residual add); the dense and router products of the
  // rows' relation `rows`.
  MlxArray forward(const mlx_sys::MlxVectorArray& in, const ModelConfig& config, mlx_sys::ops::QmmRows rows) const;
};

// The input list and schema of a Gemma 4 dual-path layer; nothing when the layer lacks its
// packed dense gate-up or down projection, the expert-branch input norm, the router, its
// combined scale, or the down stack.
std::optional<std::pair<InputList, CompiledGemma4DualPathSchema>> flatten_gemma4_dual_path_inputs(
    const ModelConfig& config, const LayerWeights& layer, const MlxArray& n, const MlxArray& h);

// The routed experts of a layer (shared-expert output added when given) through the "moe_decode"
// cache: one-row steps of resident, unstreamed layers only.
std::optional<MlxArray> compiled_moe_layer(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                           const MlxArray& indices, const MlxArray& weights, const MlxArray* shared,
                                           uint64_t layer_index);

// The Gemma 4 dual-path block (dense on n, experts on h) through the "gemma4_dual_path" cache for
// one row and "gemma4_dual_path_prefill" for more. `rows`: how the rows relate, for the dense and
// router products (each relation keeps its own graph).
std::optional<MlxArray> compiled_gemma4_dual_path_layer(const ModelConfig& config, const LayerWeights& layer,
                                                        const MlxArray& n, const MlxArray& h, uint64_t layer_index,
                                                        mlx_sys::ops::QmmRows rows);

}  // namespace zo::model::layers
