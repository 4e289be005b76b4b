#include "model/layers/fused_ops.h"

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"

namespace zo::model::layers::fused {

namespace ops = mlx_sys::ops;

namespace {

MlxArray qmm(const MlxArray& x, const QuantArgs& w) {
  return ops::quantized_matmul_with_mode(x, *w.weight, *w.scales, w.biases, w.group_size, w.bits, 0);
}

}  // namespace

MlxArray silu_mul(const MlxArray& gate, const MlxArray& up) { return ops::multiply(ops::silu(gate), up); }

MlxArray gelu_approx_mul(const MlxArray& gate, const MlxArray& up) {
  return ops::multiply(ops::gelu_approx(gate), up);
}

std::pair<MlxArray, MlxArray> add_rms_norm_pair(const MlxArray& a, const MlxArray& b, const MlxArray& weight,
                                                float eps) {
  MlxArray s = ops::add(a, b);
  MlxArray n = mlx_sys::fast::rms_norm(s, &weight, eps);
  return {std::move(s), std::move(n)};
}

MlxArray rms_norm_quantized_matmul(const MlxArray& x, const MlxArray& norm_weight, const QuantArgs& w, float eps) {
  return qmm(mlx_sys::fast::rms_norm(x, &norm_weight, eps), w);
}

MlxArray quantized_matmul_rms_norm(const MlxArray& x, const QuantArgs& w, const MlxArray& norm_weight, float eps) {
  return mlx_sys::fast::rms_norm(qmm(x, w), &norm_weight, eps);
}

MlxArray gelu_approx_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const QuantArgs& down) {
  return qmm(gelu_approx_mul(gate, up), down);
}

std::optional<MlxArray> silu_mul_quantized_matmul(const MlxArray&, const MlxArray&, const QuantArgs&) {
  return std::nullopt;
}

std::optional<MlxArray> dual_qmm_geglu(const MlxArray&, const QuantArgs&, const QuantArgs&) { return std::nullopt; }
std::optional<MlxArray> dual_qmm_swiglu(const MlxArray&, const QuantArgs&, const QuantArgs&) { return std::nullopt; }

std::optional<std::pair<MlxArray, MlxArray>> dual_gate_up(DualRoute, const MlxArray&, const QuantArgs&,
                                                          const QuantArgs&) {
  return std::nullopt;
}

std::optional<MlxArray> compiled_gelu_approx_split_mlp(const MlxArray&, const QuantArgs&, const QuantArgs&,
                                                       const QuantArgs&) {
  return std::nullopt;
}

std::optional<MlxArray> qk_norm_rope_bhsd_from_proj(const MlxArray&, const MlxArray&, int32_t, int32_t, float,
                                                    int32_t, std::optional<float>, int32_t, const MlxArray*) {
  return std::nullopt;
}

std::optional<MlxArray> compiled_geglu_approx_activation(const MlxArray&, const MlxArray&) { return std::nullopt; }

}  // namespace zo::model::layers::fused
