// Host sides of the feed-forward kernels: each checks every shape, type and quantisation
// precondition first and returns nothing when one fails (the caller then runs its general
// path), then launches the kernel.
//
//   packed activations     [..., 2H] gate|up -> [..., H]  (SiLU or tanh-GELU gated)
//   decode gate/up matvec  one row x affine gate and up -> silu(x Wg^T) * (x Wu^T)
//   decode down matvec     one row x affine down (+ residual in the same pass)
//   (both also over every row of x on its own, for batch-invariant rows)
//   prefill dual gate/up   2..2048 rows x affine gate and up (Gemma: GELU-gated output;
//                          Qwen: 4-bit weights, gate and up products then silu_mul)
#pragma once

#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/layers/layer_kernels.h"
#include "model/weights/quantized_weight.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

// float16/bfloat16: silu_mul of the two halves; other types: the packed SwiGLU kernel.
std::optional<MlxArray> packed_swiglu_metal_impl(const MlxArray& gate_up, int32_t hidden);
// The packed kernel `kernel` (kPackedSwiglu or kPackedGeglu) over [..., 2H]. A launch failure
// is fatal.
std::optional<MlxArray> packed_glu_metal_impl(const MlxArray& gate_up, int32_t hidden, LayerKernel kernel);

// Counts attempts, hits and fallbacks (the dense feed-forward fast-path record of the forward profile) from its seventh
// check on.
std::optional<MlxArray> qwen_dense_ffn_gate_up_swiglu_metal(const ModelConfig& config, const MlxArray& x,
                                                            const QuantizedWeight& gate, const QuantizedWeight& up);
std::optional<MlxArray> qwen_dense_ffn_down_matvec_metal_impl(const MlxArray& x, const QuantizedWeight& down,
                                                              const MlxArray* residual);

// The two decode matvecs above over every row of x (the down one with its residual): the same
// checks and kernels, for fewer rows than quantized_matmul_invariant_rows() (array/quantized.h;
// nothing for more). The runtime computes each row of these kernels on its own (a quantised
// product of so few rows gives every row its one-row bits; the rest is element-wise), so each
// row comes out as the one-row call gives it: batch-invariant rows take these in one pass over
// the weights instead of one pass per row. Counted like the one-row gate/up matvec.
std::optional<MlxArray> qwen_dense_ffn_gate_up_swiglu_rows(const ModelConfig& config, const MlxArray& x,
                                                           const QuantizedWeight& gate, const QuantizedWeight& up);
std::optional<MlxArray> qwen_dense_ffn_down_matvec_rows(const MlxArray& x, const QuantizedWeight& down,
                                                        const MlxArray& residual);

// The dual gate/up kernels of several rows; `rows`: how they relate (layers/projection.h).
std::optional<MlxArray> gemma_dense_ffn_dual_gate_up_geglu_metal(const MlxArray& x, const QuantizedWeight& gate,
                                                                 const QuantizedWeight& up, QmmRows rows);
std::optional<MlxArray> qwen_prefill_dual_qmm_swiglu_metal(const MlxArray& x, const QuantizedWeight& gate,
                                                           const QuantizedWeight& up, QmmRows rows);

}  // namespace zo::model::layers
