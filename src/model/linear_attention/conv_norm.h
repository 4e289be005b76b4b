// The element-level stages around the gated-delta recurrence: the causal depthwise convolution
// over the mixed q/k/v stream with its carried tail, the q/k/v split, the weightless q/k RMS
// norms with their scales, and the gated output norm.
//
// Mixed channels (ConvDim C = 2·Hk·Dk + Hv·Dv): queries [0, Hk·Dk), keys [Hk·Dk, 2·Hk·Dk),
// values after that, head-major inside each block. The convolution weight is [C, K, 1]: tap
// K−1 multiplies the current token, taps 0..K−2 the previous tokens oldest first. The
// convolution state [B, K−1, C] holds the raw mixed rows of the last K−1 tokens (absent =
// zeros).
#pragma once

#include <optional>
#include <utility>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"

namespace zo::model::linear_attention {

using mlx_sys::MlxArray;

// (convolution output [B, T, C] before the activation, new state [B, K−1, C]). The new state
// is the last K−1 rows of [state; qkv].
std::pair<MlxArray, MlxArray> linear_attention_conv1d_pre_activation(const LinearAttentionConfig& config,
                                                                     const MlxArray& qkv, const MlxArray& conv_weight,
                                                                     const std::optional<MlxArray>& conv_state);

struct LinearAttentionQkv {
  MlxArray q;  // [B, T, Hk, Dk]
  MlxArray k;  // [B, T, Hk, Dk]
  MlxArray v;  // [B, T, Hv, Dv]
};
// Splits the activated stream [B, T, C]. Rank below 2 is an index fault (fatal).
LinearAttentionQkv split_linear_attention_qkv(const LinearAttentionConfig& config, const MlxArray& mixed);

// (rms_norm(q) * q_scale, rms_norm(k) * k_scale), no weight; each scale is rounded to its
// tensor's element type first.
std::pair<MlxArray, MlxArray> normalize_linear_attention_qk(const MlxArray& q, const MlxArray& k, float q_scale,
                                                            float k_scale, float eps);

// silu(gate) * rms_norm(hidden, weight) per head of size weight.size, computed in float32 and
// returned in hidden's element type (hidden [..., HeadDim], gate the same shape). The route:
//   0. in the exact scope (fastpath::qwen_linear_mtp_exact_active) without
//      ZO_MLX_EXACT_RMS_GATE_METAL: the fused native norm, SiLU and product (the norm rounded to
//      hidden's type); when it declines, route 3. The kernels below are not taken in that scope.
//   1. `full_gate` with ZO_MLX_LINEAR_ATTENTION_RMS_NORM_GATE_METAL on (default): the full-gate
//      kernel when float types, equal shapes, HeadDim 1..256 and weight [HeadDim]: one pass
//      per head row, one rounding, at the store.
//   2. the same switch: the fast RMS norm (rounded to hidden's type), then the gate kernel
//      silu(g) · n with silu(g) = g / (1 + exp(−g)), when the types are float types.
//   3. otherwise the fast RMS norm and the array library's fused SiLU-multiply in float32.
// Every route computes each head row from that row alone, in the same order whatever the row
// count, so a row's bits do not depend on the rows beside it (a batched step, a verify window).
// Kernel failures are fatal.
MlxArray rms_norm_gated_with_full_gate_policy(const MlxArray& hidden, const MlxArray& gate, const MlxArray& weight,
                                              bool full_gate, float eps);

}  // namespace zo::model::linear_attention
