// The dense (non-expert) feed-forward block of every family:
//
//   out = down( act(gate(x), up(x)) ), then an optional RMS norm of out (the post norm)
//
// with the family's gated activation (activations.h). The gate and up projections exist as
// two weights, as one packed weight (gate rows then up rows), or both. The dispatcher picks
// one of many routes that compute the same function (compiled per-layer closures, fused
// kernels, re-encoded weight copies for long prompts, plain operations); a route that cannot
// run declines and the next is tried, so the plain route always produces the result.
//
//   MlxArray y = ffn_swiglu_with_policy(config, layer, x, post_norm, il, false);  // x [.., hidden]
//
// x is [rows, hidden] or [batch, seq, hidden] (any rank >= 1). The result has x's leading
// dimensions and the down projection's width, in x's dtype. Layer weights that break the
// block's invariants stop the call (base::CheckFailure) with one of:
//   "dense FFN split path requires gate_proj or packed", "... requires up_proj or packed",
//   "dense FFN layer must have down_proj", "packed FFN weight must have an output dimension",
//   "packed FFN output must have a last dimension",
//   "packed FFN output last dimension must be positive and even, got <D>".
//
// Threads: runs on the calling model thread; per-thread caches and per-thread compiled
// closures, so several model threads may run layers at once.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/layers/layer_tuning.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

// The direct native Gemma post-attention block of the Gemma families' dense layers with packed
// quantised feed-forward weights, when its switch is on (fastpath/switch_table.inc): residual add,
// feed-forward norm, packed tanh-GELU feed-forward, output norm, residual add and layer scalar in
// one entry. Nothing when it does not apply or the entry fails (its error text is dropped); the
// caller then computes the same block with separate operations. `rows`: how the rows relate.
std::optional<MlxArray> direct_gelu_post_attention_block(const ModelConfig& config, const LayerWeights& l,
                                                         const MlxArray& residual, const MlxArray& attn, QmmRows rows);

// `rows`: how the rows of x relate (layers/projection.h), passed to the block's products; the
// compiled routes keep a closure per choice. `tuning`: the family's route choices
// (layer_tuning.h), null for the shared ones.
MlxArray ffn_swiglu_with_policy(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                const MlxArray* post_norm, uint64_t layer_index, bool batch_invariant, QmmRows rows,
                                const LayerTuning* tuning = nullptr);

// residual + FFN(x) (no post norm, batch invariance off), with a single-row path through the
// gate/up and down-plus-residual matvec kernels.
MlxArray ffn_swiglu_plus_residual(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                  uint64_t layer_index, const MlxArray& residual, QmmRows rows);

// The single-row path of ffn_swiglu_plus_residual taken by every row of x [rows, 1, F] in one
// pass, each row bit for bit what ffn_swiglu_plus_residual gives it alone (see
// qwen_dense_ffn_gate_up_swiglu_rows). Nothing where a row alone would take another path (the
// caller then runs the rows one by one), or when the rows are too many for batch-invariant
// products (see qwen_dense_ffn_gate_up_swiglu_rows).
std::optional<MlxArray> ffn_swiglu_rows_plus_residual(const ModelConfig& config, const LayerWeights& layer,
                                                      const MlxArray& x, const MlxArray& residual);

// The dispatcher proper (no float32 or flattening wrapper).
MlxArray ffn_swiglu_with_policy_inner(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                      const MlxArray* post_norm, uint64_t layer_index, bool batch_invariant,
                                      QmmRows rows, const LayerTuning* tuning = nullptr);

}  // namespace zo::model::layers
