// The Gemma 4 dual-path feed-forward block of the family's expert layers: a dense GeGLU
// feed-forward on the normed input n beside routed experts on a second norm of the residual
// stream h, routed over a third norm of h, combined as norm2(dense) + norm(experts), then the
// block's output norm. Its router, the combination, and the block as one compiled closure per
// (configuration, layer, thread) through the family's two compile caches.
//
//   if (auto out = families::compiled_gemma4_dual_path_layer(config, layer, n, h, il, rows)) return *out;
//   MlxArray out = families::combine_gemma4_dual_path_outputs(dense, experts, mpost, fpost, eps);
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
#include "model/config/model_config.h"
#include "model/layers/compile_cache.h"
#include "model/layers/ffn_schema.h"
#include "model/layers/moe_router.h"
#include "model/weights/model_weights.h"

namespace zo::model::families {

using layers::InputList;
using layers::QuantInputSlot;
using mlx_sys::MlxArray;

// softmax top-k over the logits of RMS-norm(x) with the layer's combined router scale; the
// per-expert scale is applied later by the expert combination.
layers::MoeRouting moe_router_gemma4(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                     mlx_sys::ops::QmmRows rows);

// The Gemma 4 dual-path output from its two branches: with an expert-branch norm,
// fpost?(dense + norm(moe, mpost)); with only the output norm, the fused add-and-norm of the
// pair; with neither, dense + moe.
MlxArray combine_gemma4_dual_path_outputs(const MlxArray& dense, const MlxArray& moe, const MlxArray* mpost,
                                          const MlxArray* fpost, float eps);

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

// The compile caches of the block: "gemma4_dual_path" (ZO_MLX_MOE_LAYER_COMPILE, shapeless, one
// row) and "gemma4_dual_path_prefill" (ZO_MLX_MOE_LAYER_COMPILE, per shape, refreshing, 256
// leading elements or more).
const layers::CompileCacheKind& gemma4_dual_path_cache();
const layers::CompileCacheKind& gemma4_dual_path_prefill_cache();
// `one_row`: the caller's step has one row.
std::optional<layers::Outputs> apply_layer_gemma4_dual_path_decode(uint64_t salt, uint64_t layer, bool one_row,
                                                                   const layers::Inputs& inputs,
                                                                   layers::GraphBody body);
std::optional<layers::Outputs> apply_layer_gemma4_dual_path_prefill(uint64_t salt, uint64_t layer,
                                                                    int64_t leading_elements,
                                                                    const layers::Inputs& inputs,
                                                                    layers::GraphBody body);

// The Gemma 4 dual-path block (dense on n, experts on h) through the "gemma4_dual_path" cache for
// one row and "gemma4_dual_path_prefill" for more. `rows`: how the rows relate, for the dense and
// router products (each relation keeps its own graph).
std::optional<MlxArray> compiled_gemma4_dual_path_layer(const ModelConfig& config, const LayerWeights& layer,
                                                        const MlxArray& n, const MlxArray& h, uint64_t layer_index,
                                                        mlx_sys::ops::QmmRows rows);

}  // namespace zo::model::families
