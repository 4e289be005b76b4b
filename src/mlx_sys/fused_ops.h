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
#include "mlx_sys/quantized.h"

namespace mlx_sys::ops {

// Mode of a quantised matmul on caller weights: biases present affine; else 32/4 mxfp4, 32/8
// mxfp8, 16/4 nvfp4; otherwise affine.
QuantMode quant_mode_index(bool has_biases, int32_t group_size, int32_t bits);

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
// The products take the rows' relation `rows` (quantized.h).
MlxArray quantized_matmul_rms_norm(const MlxArray& x, const MlxArray& w, const MlxArray& scales, const MlxArray* biases,
                                   int32_t group_size, int32_t bits, const MlxArray& norm_weight, float eps,
                                   QmmRows rows);
MlxArray rms_norm_quantized_matmul(const MlxArray& x, const MlxArray& norm_weight, const MlxArray& w,
                                   const MlxArray& scales, const MlxArray* biases, int32_t group_size, int32_t bits,
                                   float eps, QmmRows rows);
MlxArray gelu_approx_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const MlxArray& w,
                                          const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                                          int32_t bits, QmmRows rows);
// No fallback.
std::optional<MlxArray> silu_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const MlxArray& w,
                                                  const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                                                  int32_t bits, QmmRows rows);

// ---- routed experts of one token (nothing on failure) -------------------------------------
// zo_mlx_moe_decode_experts; biases may be null (all three or none).
std::optional<MlxArray> moe_decode_experts(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                           const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                           const MlxArray* up_biases, const MlxArray& down_w,
                                           const MlxArray& down_scales, const MlxArray* down_biases,
                                           const MlxArray& indices, const MlxArray& weights, int32_t group_size,
                                           int32_t bits, const std::string& mode, MlxDtype out_dtype);

// ---- one token's dense feed-forward block (nothing on failure) ----------------------------
struct QuantProj;
// zo_mlx_ffn_decode_block: h = residual + attn, out = h + down(SiLU(gate(n)) × up(n)) with
// n = rms_norm(h); `up` null when `gate` is the packed gate/up matrix.
std::optional<MlxArray> ffn_decode_block(const MlxArray& residual, const MlxArray& attn, const MlxArray& norm_weight,
                                         float eps, const QuantProj& gate, const QuantProj* up, const QuantProj& down,
                                         int32_t group_size, int32_t bits, const std::string& mode);

// ---- split feed-forward layer and dual gate/up matmuls (nothing on failure) ---------------
// The products take the rows' relation `rows` (quantized.h).
std::optional<MlxArray> compiled_gelu_approx_split_mlp(const MlxArray& x, const MlxArray& gate_w,
                                                       const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                       const MlxArray& up_w, const MlxArray& up_scales,
                                                       const MlxArray* up_biases, const MlxArray& down_w,
                                                       const MlxArray& down_scales, const MlxArray* down_biases,
                                                       int32_t group_size, int32_t bits, QmmRows rows);
std::optional<MlxArray> dual_qmm_swiglu(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                        const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                        const MlxArray* up_biases, int32_t group_size, int32_t bits, QmmRows rows);
std::optional<MlxArray> dual_qmm_geglu(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                       const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                       const MlxArray* up_biases, int32_t group_size, int32_t bits, QmmRows rows);
// (gate(x), up(x)).
using GateUp = std::pair<MlxArray, MlxArray>;
std::optional<GateUp> dual_affine_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                      const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                      const MlxArray* up_biases, int32_t group_size, int32_t bits, QmmRows rows);
std::optional<GateUp> dual_affine_qmm_forced(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                             const MlxArray* gate_biases, const MlxArray& up_w,
                                             const MlxArray& up_scales, const MlxArray* up_biases, int32_t group_size,
                                             int32_t bits, QmmRows rows);
std::optional<GateUp> dual_stream_affine_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                             const MlxArray* gate_biases, const MlxArray& up_w,
                                             const MlxArray& up_scales, const MlxArray* up_biases, int32_t group_size,
                                             int32_t bits, QmmRows rows);
std::optional<GateUp> compiled_dual_gate_up_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                                const MlxArray* gate_biases, const MlxArray& up_w,
                                                const MlxArray& up_scales, const MlxArray* up_biases,
                                                int32_t group_size, int32_t bits, QmmRows rows);
std::optional<GateUp> compiled_dual_gate_up_qmm_forced(const MlxArray& x, const MlxArray& gate_w,
                                                       const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                       const MlxArray& up_w, const MlxArray& up_scales,
                                                       const MlxArray* up_biases, int32_t group_size, int32_t bits,
                                                       QmmRows rows);

// ---- linear-attention inputs, prefill attention (nothing on failure) ---------------------
struct LinearAttentionInputs {
  MlxArray qkv;  // [B, S, 2·Hk·Dk + Hv·Dv]
  MlxArray z;    // [B, S, Hv, Dv]
  MlxArray a;    // [B, S, Hv]
  MlxArray b;    // [B, S, Hv]
};
// Dense projections where a scales pointer is null. The quantised products of these and the
// prefill-attention entries below take the rows' relation `rows` (quantized.h).
std::optional<LinearAttentionInputs> qwen_linear_attention_inputs_packed(
    const MlxArray& x, const MlxArray& qkvz_w, const MlxArray* qkvz_scales, const MlxArray* qkvz_biases,
    const MlxArray& ba_w, const MlxArray* ba_scales, const MlxArray* ba_biases, int32_t num_key_heads,
    int32_t num_value_heads, int32_t key_head_dim, int32_t value_head_dim, int32_t group_size, int32_t bits,
    int32_t ba_group_size, int32_t ba_bits, QmmRows rows);
std::optional<LinearAttentionInputs> qwen_linear_attention_inputs_packed_compiled(
    const MlxArray& x, const MlxArray& qkvz_w, const MlxArray& qkvz_scales, const MlxArray* qkvz_biases,
    const MlxArray& ba_w, const MlxArray& ba_scales, const MlxArray* ba_biases, int32_t num_key_heads,
    int32_t num_value_heads, int32_t key_head_dim, int32_t value_head_dim, int32_t group_size, int32_t bits,
    int32_t ba_group_size, int32_t ba_bits, QmmRows rows);

// Causal depthwise convolution over [conv_state; qkv] (zeros without a state), SiLU, split into
// q, k [B, T, Hk, Dk] with scaled weightless RMS norms and v [B, T, Hv, Dv]; the new state is
// the last K − 1 rows. The compiled form needs a state, K >= 2 and T >= 2.
struct LinearAttentionPostInput {
  MlxArray q, k, v, new_conv_state;
};
std::optional<LinearAttentionPostInput> qwen_linear_attention_post_input(
    const MlxArray& qkv, const MlxArray& conv_weight, const MlxArray* conv_state, int32_t num_key_heads,
    int32_t key_head_dim, int32_t num_value_heads, int32_t value_head_dim, int32_t conv_kernel_dim, float q_scale,
    float k_scale, float eps, bool compiled);

// One quantised projection. weight and scales are required except for the value projection
// of a split block with k_eq_v set, which is never read.
struct QuantProj {
  const MlxArray* weight = nullptr;
  const MlxArray* scales = nullptr;
  const MlxArray* biases = nullptr;  // optional
};
// Block output [B, S, features], keys and values [B, Hkv, S, D].
struct FusedCausalPrefillOut {
  MlxArray output, keys, values;
};
// Queries [B, H, S, D], keys and values [B, Hkv, S, D].
struct QkvHeads {
  MlxArray q, k, v;
};
std::optional<FusedCausalPrefillOut> fused_causal_prefill_attention(
    const MlxArray& x, const MlxArray& input_norm_weight, float norm_eps, const MlxArray& w_qkv,
    const MlxArray& scales_qkv, const MlxArray* biases_qkv, const MlxArray* q_norm_weight,
    const MlxArray* k_norm_weight, float qk_norm_eps, bool v_norm, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_dims, float rope_base, const MlxArray* rope_freqs, float attn_scale,
    const MlxArray& w_o, const MlxArray& scales_o, const MlxArray* biases_o, int32_t group_size, int32_t bits,
    const MlxArray* post_norm_weight, QmmRows rows);
std::optional<FusedCausalPrefillOut> fused_causal_prefill_attention_split(
    const MlxArray& x, const MlxArray& input_norm_weight, float norm_eps, const QuantProj& q_proj,
    const QuantProj& k_proj, const QuantProj& v_proj, const MlxArray* q_norm_weight, const MlxArray* k_norm_weight,
    float qk_norm_eps, bool v_norm, bool k_eq_v, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_dims, float rope_base, const MlxArray* rope_freqs, float attn_scale, const QuantProj& o_proj,
    int32_t group_size, int32_t bits, const MlxArray* post_norm_weight, QmmRows rows);
std::optional<QkvHeads> fused_qkv_rope_split(const MlxArray& x, const MlxArray& input_norm_weight, float norm_eps,
                                             const QuantProj& q_proj, const QuantProj& k_proj, const QuantProj& v_proj,
                                             const MlxArray* q_norm_weight, const MlxArray* k_norm_weight,
                                             float qk_norm_eps, bool v_norm, bool k_eq_v, int32_t n_heads,
                                             int32_t n_kv_heads, int32_t head_dim, int32_t rope_dims, float rope_base,
                                             const MlxArray* rope_freqs, int32_t rope_offset, int32_t group_size,
                                             int32_t bits, QmmRows rows);
// Attention with the given mask (causal when null), heads merged, output projection.
std::optional<MlxArray> fused_sdpa_oproj(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray* mask,
                                         const MlxArray& w_o, const MlxArray& scales_o, const MlxArray* biases_o,
                                         float attn_scale, int32_t group_size, int32_t bits, QmmRows rows);

}  // namespace mlx_sys::ops
