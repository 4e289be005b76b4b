#include "model/linear_attention/conv_norm.h"

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "model/forward/forward_error.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

std::pair<MlxArray, MlxArray> linear_attention_conv1d_pre_activation(const LinearAttentionConfig& c,
                                                                     const MlxArray& qkv, const MlxArray& conv_weight,
                                                                     const std::optional<MlxArray>& conv_state) {
  const std::vector<int32_t> s = qkv.shape();
  if (s.size() < 3) ZO_FATAL_TEXT("linear_attention_conv1d_pre_activation: index out of bounds");
  const int32_t b = s[0], t = s[1], cd = s[2], tail = static_cast<int32_t>(c.conv_kernel_dim) - 1;
  const MlxArray state = conv_state ? *conv_state : ops::zeros({b, tail, cd}, qkv.dtype());
  const MlxArray padded = ops::concatenate({&state, &qkv}, 1);
  const MlxArray new_state = ops::slice(padded, {0, t, 0}, {b, t + tail, cd}, {1, 1, 1});
  return {ops::conv1d(padded, conv_weight, 1, 0, 1, cd), new_state};
}

LinearAttentionQkv split_linear_attention_qkv(const LinearAttentionConfig& c, const MlxArray& mixed) {
  const std::vector<int32_t> s = mixed.shape();
  if (s.size() < 2) ZO_FATAL_TEXT("split_linear_attention_qkv: index out of bounds");
  const int32_t b = s[0], t = s[1];
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), dk = static_cast<int32_t>(c.key_head_dim);
  const int32_t hv = static_cast<int32_t>(c.num_value_heads), dv = static_cast<int32_t>(c.value_head_dim);
  const int32_t kd = hk * dk, vd = hv * dv;
  auto cut = [&](int32_t lo, int32_t hi) { return ops::slice(mixed, {0, 0, lo}, {b, t, hi}, {1, 1, 1}); };
  return {ops::reshape(cut(0, kd), {b, t, hk, dk}), ops::reshape(cut(kd, 2 * kd), {b, t, hk, dk}),
          ops::reshape(cut(2 * kd, 2 * kd + vd), {b, t, hv, dv})};
}

std::pair<MlxArray, MlxArray> normalize_linear_attention_qk(const MlxArray& q, const MlxArray& k, float q_scale,
                                                            float k_scale, float eps) {
  MlxArray qn =
      ops::multiply(mlx_sys::fast::rms_norm(q, nullptr, eps), mlx_sys::ops::cached_scalar(q.dtype(), q_scale));
  MlxArray kn =
      ops::multiply(mlx_sys::fast::rms_norm(k, nullptr, eps), mlx_sys::ops::cached_scalar(k.dtype(), k_scale));
  return {std::move(qn), std::move(kn)};
}

MlxArray rms_norm_gated_with_full_gate_policy(const MlxArray& hidden, const MlxArray& gate, const MlxArray& weight,
                                              bool /*full_gate*/, float eps) {
  // The fused kernels of other back-ends compute the same silu(g) * n; here the plain form.
  const MlxArray normed = mlx_sys::fast::rms_norm(hidden, &weight, eps);
  const MlxArray g32 = ops::to_f32(gate);
  const MlxArray n32 = ops::to_f32(normed);
  MlxArray out = mlx_sys::ops::silu_mul(g32, n32);
  return out.dtype() == hidden.dtype() ? out : ops::astype(out, hidden.dtype());
}

}  // namespace zo::model::linear_attention
