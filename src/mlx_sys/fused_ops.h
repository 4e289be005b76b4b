// Owned wrappers of the fused entries (zo_shim_fused.h), in mlx_sys::ops.
//
// Each wrapper passes the calling thread's default GPU stream (where the entry takes one) and
// starts from empty output slots. On success it counts one operation in OP_COUNT (two for
// add_rms_norm_pair) and returns the results. On a failed or declined entry it frees the
// partial outputs and drops the thread's last error text (nothing is logged, nothing aborts),
// then either
//   - falls back to the ordinary operations (the wrappers returning a plain MlxArray or
//     pair): those count their own operations and abort with their own messages; or
//   - returns nothing (std::nullopt), so the caller takes its ordinary route. The attention
//     wrappers first hand the error text to fused_debug_error under their own name.
//
//   auto h = ops::dual_qmm_swiglu(x, gw, gs, &gb, uw, us, &ub, 64, 4);
//   MlxArray y = h ? ops::quantized_matmul_rms_norm(*h, dw, ds, &db, 64, 4, norm, 1e-6f) : ...;
//
// Optional inputs are pointers (null = absent). Quantised weights are (weight, scales, biases)
// with one group size and bit width per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "mlx_sys/array.h"

namespace mlx_sys::ops {

// Mode index of a quantised matmul on caller weights (0 affine, 1 mxfp4, 2 mxfp8, 3 nvfp4):
// biases present 0; else 32/4 1, 32/8 2, 16/4 3; otherwise 0.
uint8_t quant_mode_index(bool has_biases, int32_t group_size, int32_t bits);

// When ZO_MLX_PREFILL_TIME_DEBUG is set (any value), writes the thread's last error text, if
// any, to stderr as "ZO_PREFILL_TIME_DEBUG fused shim error [<name>]: <text>"; the slot is
// empty afterwards in every case. The variable is read on every call.
void fused_debug_error(const std::string& name);

// ---- gated activations and norm/matmul fusions (fallback on failure) ----------------------
MlxArray gelu_approx_mul(const MlxArray& gate, const MlxArray& up);
MlxArray silu_mul(const MlxArray& gate, const MlxArray& up);
// (a + b, rms_norm(a + b, norm_weight, eps)).
std::pair<MlxArray, MlxArray> add_rms_norm_pair(const MlxArray& a, const MlxArray& b, const MlxArray& norm_weight,
                                                float eps);
MlxArray quantized_matmul_rms_norm(const MlxArray& x, const MlxArray& w, const MlxArray& scales,
                                   const MlxArray* biases, int32_t group_size, int32_t bits,
                                   const MlxArray& norm_weight, float eps);
MlxArray rms_norm_quantized_matmul(const MlxArray& x, const MlxArray& norm_weight, const MlxArray& w,
                                   const MlxArray& scales, const MlxArray* biases, int32_t group_size, int32_t bits,
                                   float eps);
MlxArray gelu_approx_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const MlxArray& w,
                                          const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                                          int32_t bits);
// No fallback.
std::optional<MlxArray> silu_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const MlxArray& w,
                                                  const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                                                  int32_t bits);

// ---- split feed-forward layer and dual gate/up matmuls (nothing on failure) ---------------
std::optional<MlxArray> compiled_gelu_approx_split_mlp(const MlxArray& x, const MlxArray& gate_w,
                                                       const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                       const MlxArray& up_w, const MlxArray& up_scales,
                                                       const MlxArray* up_biases, const MlxArray& down_w,
                                                       const MlxArray& down_scales, const MlxArray* down_biases,
                                                       int32_t group_size, int32_t bits);
std::optional<MlxArray> dual_qmm_swiglu(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                        const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                        const MlxArray* up_biases, int32_t group_size, int32_t bits);
std::optional<MlxArray> dual_qmm_geglu(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                       const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                       const MlxArray* up_biases, int32_t group_size, int32_t bits);
// (gate(x), up(x)).
using GateUp = std::pair<MlxArray, MlxArray>;
std::optional<GateUp> dual_affine_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                      const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                      const MlxArray* up_biases, int32_t group_size, int32_t bits);
std::optional<GateUp> dual_affine_qmm_forced(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                             const MlxArray* gate_biases, const MlxArray& up_w,
                                             const MlxArray& up_scales, const MlxArray* up_biases,
                                             int32_t group_size, int32_t bits);
std::optional<GateUp> dual_stream_affine_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                             const MlxArray* gate_biases, const MlxArray& up_w,
                                             const MlxArray& up_scales, const MlxArray* up_biases,
                                             int32_t group_size, int32_t bits);
std::optional<GateUp> compiled_dual_gate_up_qmm(const MlxArray& x, const MlxArray& gate_w,
                                                const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                const MlxArray& up_w, const MlxArray& up_scales,
                                                const MlxArray* up_biases, int32_t group_size, int32_t bits);
std::optional<GateUp> compiled_dual_gate_up_qmm_forced(const MlxArray& x, const MlxArray& gate_w,
                                                       const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                       const MlxArray& up_w, const MlxArray& up_scales,
                                                       const MlxArray* up_biases, int32_t group_size, int32_t bits);

}  // namespace mlx_sys::ops
