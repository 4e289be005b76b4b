/*
 * Covers the array steps around linear attention: a causal convolution over the packed query, key
 * and value channels, the split into heads, the scaled norm of queries and keys, and an RMS norm
 * gated by SiLU. The convolution also returns its trailing steps, which the caller passes back
 * with the next chunk so that chunks join up as one sequence. The gated norm tries its fused forms
 * first; each may decline with an empty result, and plain operations are the last resort. Its
 * kernels are built once and shared by the whole process.
 */
#include "model/linear_attention/conv_norm.h"

#include <cstdint>
#include <string>
#include <vector>

#include "mlx_sys/activations.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/layer_cpu_kernels.h"
#include "mlx_sys/metal.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/layers/fused_ops.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

std::pair<MlxArray, MlxArray> linear_attention_conv1d_pre_activation(const LinearAttentionConfig& c,
                                                                     const MlxArray& qkv, const MlxArray& conv_weight,
                                                                     const std::optional<MlxArray>& conv_state) {
  const std::vector<int32_t> s = qkv.shape();
  if (s.size() < 3) ZO_FATAL_TEXT("linear_attention_conv1d_pre_activation: index out of bounds");
  // A kernel of length k needs k - 1 earlier steps for its first output. With k = 4 and t = 5,
  // `padded` has 8 steps and the convolution yields 5 again.
  const int32_t b = s[0], t = s[1], cd = s[2], tail = static_cast<int32_t>(c.conv_kernel_dim) - 1;
  // A fresh sequence starts from zeros, made in qkv's type so that joining them does not promote
  // it. A state passed in must have the same [b, tail, cd] shape.
  const MlxArray state = conv_state ? *conv_state : ops::zeros({b, tail, cd}, qkv.dtype());
  const MlxArray padded = ops::concatenate({&state, &qkv}, 1);
  // Cut from `padded` and not from qkv, because a chunk shorter than the tail must keep part of
  // the old state. With t = 1 and tail = 3, the last two old steps stay and the new one follows.
  const MlxArray new_state = ops::slice(padded, {0, t, 0}, {b, t + tail, cd}, {1, 1, 1});
  // With cd groups each channel is filtered by itself. Padding is 0 because the history already
  // stands in front, so no output sees a later step.
  return {ops::conv1d(padded, conv_weight, 1, 0, 1, cd), new_state};
}

LinearAttentionQkv split_linear_attention_qkv(const LinearAttentionConfig& c, const MlxArray& mixed) {
  const std::vector<int32_t> s = mixed.shape();
  if (s.size() < 2) ZO_FATAL_TEXT("split_linear_attention_qkv: index out of bounds");
  const int32_t b = s[0], t = s[1];
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), dk = static_cast<int32_t>(c.key_head_dim);
  const int32_t hv = static_cast<int32_t>(c.num_value_heads), dv = static_cast<int32_t>(c.value_head_dim);
  // Queries use the key heads and key width. Two key heads of 4 and two value heads of 8 give kd =
  // 8 and vd = 16, so the cuts end at 8, 16 and 32.
  const int32_t kd = hk * dk, vd = hv * dv;
  auto cut = [&](int32_t lo, int32_t hi) { return ops::slice(mixed, {0, 0, lo}, {b, t, hi}, {1, 1, 1}); };
  return {ops::reshape(cut(0, kd), {b, t, hk, dk}), ops::reshape(cut(kd, 2 * kd), {b, t, hk, dk}),
          ops::reshape(cut(2 * kd, 2 * kd + vd), {b, t, hv, dv})};
}

std::pair<MlxArray, MlxArray> normalize_linear_attention_qk(const MlxArray& q, const MlxArray& k, float q_scale,
                                                            float k_scale, float eps) {
  // The null weight leaves out a learned scale, and the norm runs over the last axis, so each head
  // is normalised by itself. The factor is made in the input's own type to avoid promotion.
  MlxArray qn =
      ops::multiply(mlx_sys::fast::rms_norm(q, nullptr, eps), mlx_sys::ops::cached_scalar(q.dtype(), q_scale));
  MlxArray kn =
      ops::multiply(mlx_sys::fast::rms_norm(k, nullptr, eps), mlx_sys::ops::cached_scalar(k.dtype(), k_scale));
  return {std::move(qn), std::move(kn)};
}

namespace {

bool gated_norm_float_type(MlxDtype t) {
  return t == MlxDtype::Float16 || t == MlxDtype::Bfloat16 || t == MlxDtype::Float32;
}

// Counts in 64 bits so that callers can compare with INT32_MAX before narrowing.
int64_t gated_norm_elements(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (int32_t d : shape) n *= d;
  return n;
}

// The two gated-norm kernels, built once per process; a failed build is fatal.
const mlx_sys::metal::MlxMetalKernel& gated_norm_kernel(bool full_gate) {
  using mlx_sys::metal::MlxMetalKernel;
  // Never destroyed: kernels may be used by threads that outlive static destruction.
  static const MlxMetalKernel* const gate = [] {
    // Registration has to come before the build: the source text handed over is only a comment, so
    // the work rests on the CPU kernel registered under this name. Both kernels are built on the
    // first call, whichever is asked for, and concurrent first calls wait for the static to be
    // set.
    mlx_sys::register_layer_cpu_kernels();
    return new MlxMetalKernel(MlxMetalKernel::new_kernel(
        mlx_sys::kLinearAttentionRmsNormGateKernel, {"normed", "gate"}, {"out"},
        std::string("// ") + mlx_sys::kLinearAttentionRmsNormGateKernel + ": see array/registered/cpu_kernels.h\n", "",
        true));
  }();
  static const MlxMetalKernel* const full = [] {
    mlx_sys::register_layer_cpu_kernels();
    return new MlxMetalKernel(MlxMetalKernel::new_kernel(
        mlx_sys::kLinearAttentionRmsNormFullGateKernel, {"hidden", "gate", "weight", "eps"}, {"out"},
        std::string("// ") + mlx_sys::kLinearAttentionRmsNormFullGateKernel + ": see array/registered/cpu_kernels.h\n",
        "", true));
  }();
  return full_gate ? *full : *gate;
}

// One pass per head row: silu(gate) · hidden · rsqrt(mean(hidden²) + eps) · weight.
std::optional<MlxArray> full_gate_kernel(const MlxArray& hidden, const MlxArray& gate, const MlxArray& weight,
                                         float eps) {
  const std::vector<int32_t> s = hidden.shape();
  if (s.empty() || !gated_norm_float_type(hidden.dtype()) || !gated_norm_float_type(gate.dtype()) ||
      !gated_norm_float_type(weight.dtype()))
    return std::nullopt;
  if (gate.shape() != s) return std::nullopt;
  // The rank test above makes back() valid here.
  const int32_t head_dim = s.back();
  if (head_dim < 1 || head_dim > 256 || weight.shape() != std::vector<int32_t>{head_dim}) return std::nullopt;
  const int64_t n = gated_norm_elements(s);
  if (n % head_dim != 0 || n / head_dim > INT32_MAX) return std::nullopt;
  const int32_t rows = static_cast<int32_t>(n / head_dim);
  const MlxArray eps_arr = MlxArray::from_f32(eps);
  // The grid is 256 wide with one layer per head row, which is why wider heads were declined. A
  // [1, 5, 2, 64] input has 640 elements and so 10 rows. The eps travels as an array input, not as
  // a template argument.
  std::vector<MlxArray> out = gated_norm_kernel(true).apply_with_template(
      {&hidden, &gate, &weight, &eps_arr}, {{s, hidden.dtype()}}, {{"T", hidden.dtype()}, {"HeadDim", head_dim}},
      {256, 1, rows}, {256, 1, 1});
  return std::move(out[0]);
}

// silu(gate) · normed element by element, in hidden's element type.
std::optional<MlxArray> gate_kernel(const MlxArray& normed, const MlxArray& gate, MlxDtype out_type) {
  const std::vector<int32_t> s = normed.shape();
  if (!gated_norm_float_type(normed.dtype()) || !gated_norm_float_type(gate.dtype()) ||
      !gated_norm_float_type(out_type))
    return std::nullopt;
  if (gate.shape() != s) return std::nullopt;
  const int64_t n = gated_norm_elements(s);
  if (n > INT32_MAX) return std::nullopt;
  const int32_t count = static_cast<int32_t>(n);
  // T follows the normed input while the output is declared in out_type, so the two may differ.
  // The grid has one position per element.
  std::vector<MlxArray> out = gated_norm_kernel(false).apply_with_template(
      {&normed, &gate}, {{s, out_type}}, {{"T", normed.dtype()}, {"ElementCount", count}}, {count, 1, 1}, {256, 1, 1});
  return std::move(out[0]);
}

}  // namespace

MlxArray rms_norm_gated_with_full_gate_policy(const MlxArray& hidden, const MlxArray& gate, const MlxArray& weight,
                                              bool full_gate, float eps) {
  // In the exact scope the norm, SiLU and product run as the fused native operation (the norm
  // rounded to hidden's type, the rest in float32), unless ZO_MLX_EXACT_RMS_GATE_METAL lets the
  // scope take the kernels too.
  const bool exact = fastpath::qwen_linear_mtp_exact_active();
  const bool exact_native = exact && !fastpath::exact_rms_gate_metal_enabled();
  if (exact_native) {
    if (auto r = layers::fused::rms_norm_silu_mul_normed(hidden, gate, weight, eps)) {
      // The fused entry is one operation of the thread's counter, counted once it succeeded.
      mlx_sys::op_count::add();
      return std::move(*r);
    }
  }
  // When the exact scope wanted the native operation but it declined, the kernels stay off too,
  // and the plain float32 path below gives the result.
  const bool kernels = fastpath::linear_attention_rms_norm_gate_metal_enabled() && !exact_native;
  // This kernel does the norm itself and takes the raw hidden state, so it is tried before
  // rms_norm runs. If it declines, the norm and the gate are done as two steps.
  if (full_gate && kernels) {
    if (auto r = full_gate_kernel(hidden, gate, weight, eps)) return std::move(*r);
  }
  const MlxArray normed = mlx_sys::fast::rms_norm(hidden, &weight, eps);
  if (kernels && gated_norm_float_type(hidden.dtype())) {
    if (auto r = gate_kernel(normed, gate, hidden.dtype())) return std::move(*r);
  }
  // Gate and normed values are widened first, so SiLU and the product run in float32 and the
  // result is rounded to hidden's type once, at the end.
  const MlxArray g32 = ops::to_f32(gate);
  const MlxArray n32 = ops::to_f32(normed);
  MlxArray out = mlx_sys::ops::silu_mul(g32, n32);
  return out.dtype() == hidden.dtype() ? out : ops::astype(out, hidden.dtype());
}

}  // namespace zo::model::linear_attention
