// The fused array-graph operations the layer routes use, in one place. Operations returning an
// optional yield their result or decline (the caller takes its next route); the others always
// produce the result (falling back to separate operations inside).
#pragma once

#include <optional>
#include <utility>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"

namespace zo::model::layers::fused {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

// One affine (or mode-coded) quantised weight as the fused entries take it.
struct QuantArgs {
  const MlxArray* weight = nullptr;
  const MlxArray* scales = nullptr;
  const MlxArray* biases = nullptr;  // may be null
  int32_t group_size = 64;
  int32_t bits = 4;
};

MlxArray silu_mul(const MlxArray& gate, const MlxArray& up);
MlxArray gelu_approx_mul(const MlxArray& gate, const MlxArray& up);
// (a + b, rms_norm(a + b, weight, eps)).
std::pair<MlxArray, MlxArray> add_rms_norm_pair(const MlxArray& a, const MlxArray& b, const MlxArray& weight,
                                                float eps);
// The products below take the rows' relation `rows` (layers/projection.h).
MlxArray rms_norm_quantized_matmul(const MlxArray& x, const MlxArray& norm_weight, const QuantArgs& w, float eps,
                                   QmmRows rows);
MlxArray quantized_matmul_rms_norm(const MlxArray& x, const QuantArgs& w, const MlxArray& norm_weight, float eps,
                                   QmmRows rows);
MlxArray gelu_approx_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const QuantArgs& down,
                                          QmmRows rows);
std::optional<MlxArray> silu_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const QuantArgs& down,
                                                  QmmRows rows);

std::optional<MlxArray> dual_qmm_geglu(const MlxArray& x, const QuantArgs& gate, const QuantArgs& up, QmmRows rows);
std::optional<MlxArray> dual_qmm_swiglu(const MlxArray& x, const QuantArgs& gate, const QuantArgs& up, QmmRows rows);

enum class DualRoute { kAffine, kAffineForced, kDualStream, kCompiled, kCompiledForced };
std::optional<std::pair<MlxArray, MlxArray>> dual_gate_up(DualRoute route, const MlxArray& x, const QuantArgs& gate,
                                                          const QuantArgs& up, QmmRows rows);

std::optional<MlxArray> compiled_gelu_approx_split_mlp(const MlxArray& x, const QuantArgs& gate, const QuantArgs& up,
                                                       const QuantArgs& down, QmmRows rows);

// [B, S, H*D] projection to RMS-normalised, rotated [B, H, S, D].
std::optional<MlxArray> qk_norm_rope_bhsd_from_proj(const MlxArray& proj, const MlxArray& norm_weight, int32_t heads,
                                                    int32_t head_dim, float eps, int32_t dims,
                                                    std::optional<float> base, int32_t offset, const MlxArray* freqs);

// SiLU(gate) × rms_norm(x, norm_weight, eps) formed in float32, cast to x's element type (the
// norm is rounded to x's type first); nothing when the entry fails.
std::optional<MlxArray> rms_norm_silu_mul_normed(const MlxArray& x, const MlxArray& gate, const MlxArray& norm_weight,
                                                 float eps);

std::optional<MlxArray> compiled_geglu_approx_activation(const MlxArray& gate, const MlxArray& up);

}  // namespace zo::model::layers::fused
