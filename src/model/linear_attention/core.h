// The token-mixing half of a gated-delta (linear-attention) layer: input projections, post-input
// stage, gated-delta recurrence, gated output norm and output projection, with the layer's two
// states (convolution tail [1, K−1, C] and recurrent state [1, Hv, Dv, Dk] float32) read from
// and written back to the request's cache. Prefill chunks, single-token decode steps and verify
// windows all run here; absent states are zeros.
//
// Verify windows: while the cache's linear prefix capture is open, the call also leaves what a
// partial acceptance needs to rebuild the state after any accepted prefix:
//   - the projection stash (q/k/v stream, a, b) of the window (always);
//   - for windows of two or more rows, either the checkpoint pair (states after the first row)
//     or, inside the target-verify scope with ZO_MLX_MTP_SKIP_PREFIX_CHECKPOINT (default), no
//     checkpoint; with throughput MTP or ZO_MLX_MTP_REUSE_PROCESSED_GDN the processed q, k, v
//     stash as well; inside the target-verify scope with ZO_MLX_MTP_LINEAR_TAPE_CAPTURE (and the
//     prefix checkpoint not skipped) the tape stash (stream, a, per-step deltas) instead.
// replay.h rebuilds the state from them.
//
// Thread rules: the request's forward thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::linear_attention {

using mlx_sys::MlxArray;

// x [1, S, hidden], normalised unless a norm binding of inputs.h is active. Result [1, rows,
// hidden] with rows = S, or 1 with `last_row` (S >= 2); a copy of x with `skip_output` (the
// state is stored either way). Fatal: "linear attention layer requires linear_attention
// config", "linear attention layer requires linear attention weights". `qmm_rows`: how the S
// rows relate, for the input and output projections.
MlxArray linear_attention_forward_inner(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                        MlxKVCache& cache, size_t layer_index, bool skip_output, bool last_row,
                                        mlx_sys::ops::QmmRows qmm_rows);

// What a verify window leaves behind when run without a cache: the layer's mixer output
// [1, S, hidden], the convolution and recurrent states after the window, the q/k/v stream
// [1, S, C], a [1, S, Hv] and the recurrence's per-step tape (replay.h rebuilds any prefix from
// the last three).
struct LinearAttentionVerifyOutput {
  MlxArray output;
  MlxArray conv_state;
  MlxArray recurrent_state;
  MlxArray qkv;
  MlxArray a;
  MlxArray tape;
};

// The mixer over a verify window x [1, S, hidden] (normalised unless a norm binding of inputs.h
// is active) from the given states, reading and writing no cache. None unless the model and the
// layer have linear attention, x has rank >= 2 and 2 <= S <= the longest verify window, or when
// the taped recurrence declines. `rows`: how the window's rows relate, for the projections.
std::optional<LinearAttentionVerifyOutput> linear_attention_forward_verify_functional(
    const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, size_t layer_index,
    const std::optional<MlxArray>& conv_state, const MlxArray& recurrent_state, mlx_sys::ops::QmmRows rows);

// The convolution tail after the first p rows of the stream qkv [B, S, C] following `conv`;
// none without conv, for p = 0, p >= S or shapes that do not fit.
std::optional<MlxArray> linear_attention_conv_prefix_state(const LinearAttentionConfig& config, const MlxArray& qkv,
                                                           const std::optional<MlxArray>& conv, uint64_t p);

// The full-gate flag of the gated norm: false for a family with the direct gated-delta routes
// (qwen3_next / qwen3_5) with a 5-bit quantised output projection from layer 16 on; true otherwise.
bool linear_attention_full_gate_metal_allowed(const core::FamilyTraits& traits, bool quantized, int32_t bits,
                                              size_t layer_index);

// The full-gate flag of a layer's gated output norm outside any scope
// (linear_attention_full_gate_metal_allowed for the layer): the single-token whole-layer route
// and the batched step over many requests take it as it is.
bool linear_attention_gated_norm_full_gate(const ModelConfig& config, const LinearAttentionWeights& w,
                                           size_t layer_index);

// The flag of the main route and the functional verify window: false in the exact scope
// (fastpath::qwen_linear_mtp_exact_active), where the norm runs as the fused native operation,
// else linear_attention_gated_norm_full_gate.
bool linear_attention_scoped_full_gate(const ModelConfig& config, const LinearAttentionWeights& w, size_t layer_index);

// The output stage as one route for Qwen3.5 windows: the gated norm of y [1, rows, Hv, Dv] with
// z (the scoped full-gate flag), reshaped to [1, rows, width] (never reshape-skipped) and
// projected by the output projection. Taken when ZO_MLX_QWEN_LA_OUT_PROJ_SILU_MUL_QMM is on, or
// ZO_MLX_MTP_LA_OUT_PROJ_SILU_MUL_QMM inside a relaxed MTP session, for family qwen3_5 (any
// case), rows >= 2 and an output projection the fused quantised product accepts; none
// otherwise. `qmm_rows`: how the rows relate.
std::optional<MlxArray> try_qwen_la_out_proj_silu_mul_qmm(const ModelConfig& config, const MlxArray& y,
                                                          const MlxArray& z, const LinearAttentionWeights& w,
                                                          int32_t rows, int32_t width, size_t layer_index,
                                                          mlx_sys::ops::QmmRows qmm_rows);

// The last row along axis 1, axis kept.
MlxArray slice_seq_axis1(const MlxArray& x);

// The last row of a [B, S, H] array: [B, 1, H].
MlxArray slice_bsh_last_token(const MlxArray& x);

// The residual after a gated-delta mixer and the post-attention norm of it: (h + attn,
// RMSNorm(h + attn)), fused into one add + norm with ZO_MLX_QWEN_LINEAR_ADD_RMS_NORM. With
// `last_row` only the last row is kept (an h of several rows meets a one-row mixer output at
// its last row).
std::pair<MlxArray, MlxArray> qwen_linear_attn_residual_ffn_norm(const MlxArray& h, const MlxArray& attn,
                                                                 const MlxArray& weight, bool last_row, float eps);

}  // namespace zo::model::linear_attention
