// The fused entries of zo_shim: each builds, in one call, a larger graph that a layer would
// otherwise build operation by operation. Nothing they do is needed for correctness: a
// caller treats 1 as "take your ordinary route".
//
// Conventions (besides the handle rules of zo_shim.h):
//   - output slots first, then inputs and parameters, then the optional stream last;
//   - 0: every output slot filled; 1: failure or decline. A failure records its text (the
//     thread's error text, handed to the error handler); a decline (switch off, parameter out
//     of range, unhandled shape, optional input absent, wrong output count of a compiled graph)
//     records nothing and leaves the previous text as it was;
//   - on 1 some output slots may already hold handles: the caller frees every non-null slot;
//   - quantised weights come as (weight, scales, optional biases), group size then bits; the
//     mode is "affine" with biases, else 32/4 "mxfp4", 32/8 "mxfp8", 16/4 "nvfp4", else
//     "affine" (the compiled graphs and the dual affine entries always use "affine");
//   - switches are read from the environment on every call and are true only for exactly
//     "1", "true", "TRUE", "on", "ON", "yes" or "YES"; ZO_MLX_COMPILED_QGELU_MLP alone is read
//     once per process and is on unless exactly "0", "false", "FALSE", "off", "OFF", "no", "NO".
// Compiled graphs live in process-wide caches keyed by configuration and input shape (one
// mutex each, never evicted) and are shared by every thread.
#pragma once

#include <cstdint>

#include "mlx_sys/zo_shim.h"

// ---- gated activations and norm/matmul fusions --------------------------------------------
// GELU is the tanh approximation; SiLU(g) = g × sigmoid(g).
int zo_mlx_gelu_approx_mul(mlx_array* out, mlx_array gate, mlx_array up, mlx_stream s);
int zo_mlx_silu_mul(mlx_array* out, mlx_array gate, mlx_array up, mlx_stream s);
// Declines unless ZO_MLX_COMPILED_GEGLU_ACTIVATION; result cast to up's element type.
int zo_mlx_compiled_geglu_approx_activation(mlx_array* out, mlx_array gate, mlx_array up);
// The products below take the rows' relation as zo_mlx_quantized_matmul_rows does: `shared_rows`
// true for positions decoded together, false for rows that are each their own position. The
// runtime may run rows decoded together on its int8 few-row kernel, while a row on its own must
// give the result it gives alone, so a product cannot be formed without knowing which it is.
// (GELU(gate) × up) · wᵀ.
int zo_mlx_gelu_approx_mul_quantized_matmul(mlx_array* out, mlx_array gate, mlx_array up, mlx_array w, mlx_array scales,
                                            mlx_array biases, int group_size, int bits, bool shared_rows, mlx_stream s);
// (SiLU(gate) × up) · wᵀ; declines group size or bits below 1.
int zo_mlx_silu_mul_quantized_matmul(mlx_array* out, mlx_array gate, mlx_array up, mlx_array w, mlx_array scales,
                                     mlx_array biases, int group_size, int bits, bool shared_rows, mlx_stream s);
// out_sum = a + b; out_normed = rms_norm(a + b, weight, eps).
int zo_mlx_add_rms_norm_pair(mlx_array* out_sum, mlx_array* out_normed, mlx_array a, mlx_array b, mlx_array norm_weight,
                             float eps, mlx_stream s);
// SiLU(gate) × rms_norm(x, weight, eps), formed in float32, cast to x's element type.
int zo_mlx_rms_norm_silu_mul_normed(mlx_array* out, mlx_array x, mlx_array gate, mlx_array norm_weight, float eps,
                                    mlx_stream s);
// rms_norm(x · wᵀ, norm weight, eps).
int zo_mlx_quantized_matmul_rms_norm(mlx_array* out, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases,
                                     int group_size, int bits, mlx_array norm_weight, float eps, bool shared_rows,
                                     mlx_stream s);
// rms_norm(x, norm weight, eps) · wᵀ.
int zo_mlx_rms_norm_quantized_matmul(mlx_array* out, mlx_array x, mlx_array norm_weight, mlx_array w, mlx_array scales,
                                     mlx_array biases, int group_size, int bits, float eps, bool shared_rows,
                                     mlx_stream s);

// ---- decode fast paths ------------------------------------------------------------------------
// Two entries beyond the layer-building fusions above: the quantised products of a decode step
// are its hot path and must run near memory bandwidth, which the routed experts and the dense
// feed-forward block of one token only reach as one node each (one pass over the weights, no
// intermediate arrays between threads). Each is bit for bit the separate steps it replaces;
// a decline sends the layer down those steps.

// ---- routed experts of one token ------------------------------------------------------------
// sum over j of weights[j] × down_e((SiLU(gate_e(x)) × up_e(x))), e = indices[j], as one node
// (za::moe_decode_experts: bitwise the gathered products, activation and weighted sum built
// op by op). Stacks [E, rows, cols] as (weight, scales, optional biases) of one `mode`, group
// size and bit width; indices uint32; out_dtype a dtype code. Declines operands the node does
// not take (see za::moe_decode_experts_supported) and group size or bits below 1.
int zo_mlx_moe_decode_experts(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                              mlx_array gate_biases, mlx_array up_w, mlx_array up_scales, mlx_array up_biases,
                              mlx_array down_w, mlx_array down_scales, mlx_array down_biases, mlx_array indices,
                              mlx_array weights, int group_size, int bits, const char* mode, int out_dtype,
                              mlx_stream s);

// ---- one token's dense feed-forward block -----------------------------------------------
// h = residual + attn, n = rms_norm(h, norm_weight, eps), out = h + down(SiLU(gate(n)) ×
// up(n)) as one node (za::ffn_decode_block: bitwise those steps built op by op). up_w null: gate_w
// is the packed gate/up matrix. Matrices (weight, scales, optional biases) of one `mode`,
// group size and bit width. Declines operands the node does not take (see
// za::ffn_decode_block_supported) and group size or bits below 1.
int zo_mlx_ffn_decode_block(mlx_array* out, mlx_array residual, mlx_array attn, mlx_array norm_weight, float eps,
                            mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w,
                            mlx_array up_scales, mlx_array up_biases, mlx_array down_w, mlx_array down_scales,
                            mlx_array down_biases, int group_size, int bits, const char* mode, mlx_stream s);

// ---- split feed-forward layer and dual gate/up matmuls -----------------------------------
// Every product takes the rows' relation `shared_rows` (see zo_mlx_quantized_matmul_rows); the
// compiled graphs keep one closure per value.
// down(GELU(gate(x)) × up(x)), compiled. Declines when ZO_MLX_COMPILED_QGELU_MLP is off, on
// group size or bits below 1, on a missing bias, and for multi-row shapes that no switch
// admits: one-row inputs and 64/4 share one shapeless graph; 128 rows with 4 bits need
// ZO_MLX_COMPILED_QGELU_ZOQ_P128, other shapes ZO_MLX_COMPILED_QGELU_PREFILL_SHAPED.
int zo_mlx_compiled_gelu_approx_split_mlp(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                                          mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                          mlx_array up_biases, mlx_array down_w, mlx_array down_scales,
                                          mlx_array down_biases, int group_size, int bits, bool shared_rows);
// SiLU(gate(x)) × up(x) (declines group size or bits below 1) and GELU(gate(x)) × up(x);
// each projection picks its mode from its own biases.
int zo_mlx_dual_qmm_swiglu(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases,
                           mlx_array up_w, mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                           bool shared_rows, mlx_stream s);
int zo_mlx_dual_qmm_geglu(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases,
                          mlx_array up_w, mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                          bool shared_rows, mlx_stream s);
// gate(x) and up(x), affine, biases required. Enabled by ZO_MLX_DUAL_AFFINE_QMM,
// ZO_MLX_QWEN_PREFILL_DUAL_AFFINE_QMM or ZO_MLX_DUAL_STREAM_GATE_UP; the last also moves the
// two matmuls onto the gate/up stream pair.
int zo_mlx_dual_affine_qmm(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                           mlx_array gate_biases, mlx_array up_w, mlx_array up_scales, mlx_array up_biases,
                           int group_size, int bits, bool shared_rows, mlx_stream s);
// The same on the gate/up stream pair, no switch.
int zo_mlx_dual_stream_affine_qmm(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                  mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                  mlx_array up_biases, int group_size, int bits, bool shared_rows);
// The same on the caller's stream, no switch.
int zo_mlx_dual_affine_qmm_forced(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                  mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                  mlx_array up_biases, int group_size, int bits, bool shared_rows, mlx_stream s);
// Compiled per input shape, multi-row inputs only; the first needs ZO_MLX_COMPILED_DUAL_GATE_UP.
int zo_mlx_compiled_dual_gate_up_qmm(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                     mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                     mlx_array up_biases, int group_size, int bits, bool shared_rows);
int zo_mlx_compiled_dual_gate_up_qmm_forced(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                            mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w,
                                            mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                                            bool shared_rows);

// ---- linear-attention input packing and post-input ---------------------------------------
// Projects x [B, S, hidden] with the packed qkvz and ba weights (quantised when scales are
// given, else dense) and splits them into qkv [B, S, 2·Hk·Dk + Hv·Dv], z [B, S, Hv, Dv],
// a [B, S, Hv], b [B, S, Hv]. ba_group_size / ba_bits below 1 stand for group_size / bits.
// The quantised products take the rows' relation `shared_rows` (see zo_mlx_quantized_matmul_rows).
int zo_mlx_qwen_linear_attention_inputs_packed(mlx_array* out_qkv, mlx_array* out_z, mlx_array* out_a, mlx_array* out_b,
                                               mlx_array x, mlx_array qkvz_w, mlx_array qkvz_scales,
                                               mlx_array qkvz_biases, mlx_array ba_w, mlx_array ba_scales,
                                               mlx_array ba_biases, int num_key_heads, int num_value_heads,
                                               int key_head_dim, int value_head_dim, int group_size, int bits,
                                               int ba_group_size, int ba_bits, bool shared_rows, mlx_stream s);
// Quantised weights only (scales required, biases both or neither), multi-row inputs, compiled
// per configuration, shape and rows' relation; the stream is not read.
int zo_mlx_qwen_linear_attention_inputs_packed_compiled(mlx_array* out_qkv, mlx_array* out_z, mlx_array* out_a,
                                                        mlx_array* out_b, mlx_array x, mlx_array qkvz_w,
                                                        mlx_array qkvz_scales, mlx_array qkvz_biases, mlx_array ba_w,
                                                        mlx_array ba_scales, mlx_array ba_biases, int num_key_heads,
                                                        int num_value_heads, int key_head_dim, int value_head_dim,
                                                        int group_size, int bits, int ba_group_size, int ba_bits,
                                                        bool shared_rows, mlx_stream s);
// Causal depthwise conv over [state; qkv], SiLU, split into q, k [B, T, Hk, Dk] (weightless
// RMS norm times q_scale / k_scale) and v [B, T, Hv, Dv]; the new state is the last K − 1 rows.
int zo_mlx_qwen_linear_attention_post_input(mlx_array* out_q, mlx_array* out_k, mlx_array* out_v,
                                            mlx_array* out_new_conv_state, mlx_array qkv, mlx_array conv_weight,
                                            mlx_array conv_state, int num_key_heads, int key_head_dim,
                                            int num_value_heads, int value_head_dim, int conv_kernel_dim, float q_scale,
                                            float k_scale, float eps, mlx_stream s);
// The same compiled per configuration and shape; conv_state required, K ≥ 2, T ≥ 2.
int zo_mlx_qwen_linear_attention_post_input_compiled(mlx_array* out_q, mlx_array* out_k, mlx_array* out_v,
                                                     mlx_array* out_new_conv_state, mlx_array qkv,
                                                     mlx_array conv_weight, mlx_array conv_state, int num_key_heads,
                                                     int key_head_dim, int num_value_heads, int value_head_dim,
                                                     int conv_kernel_dim, float q_scale, float k_scale, float eps,
                                                     mlx_stream s);

// ---- QK norm with rotary embedding -------------------------------------------------------
// x [B, S, H·D] -> rope(rms_norm(x as [B, H, S, D], weight, eps)); compiled routes behind
// ZO_MLX_COMPILED_QK_NORM_ROPE / ZO_MLX_QWEN_COMPILED_QK_NORM_ROPE. Never declines.
int zo_mlx_qk_norm_rope_bhsd_from_proj(mlx_array* out, mlx_array x, mlx_array weight, int n_heads, int head_dim,
                                       int dims, int traditional, int has_base, float eps, float base, int offset,
                                       mlx_array freqs, mlx_stream s);

// ---- fused prefill attention -------------------------------------------------------------
// Whole attention block of a prefill chunk without a cached prefix: input norm, packed QKV
// projection, per-head norms, rotary from position 0, causal attention, output projection,
// optional post norm. Outputs: block output, keys, values.
int zo_mlx_fused_causal_prefill_attention(mlx_array* out, mlx_array* keys_out, mlx_array* values_out, mlx_array x,
                                          mlx_array input_norm_weight, float norm_eps, mlx_array w_qkv,
                                          mlx_array scales_qkv, mlx_array biases_qkv, mlx_array q_norm_weight,
                                          mlx_array k_norm_weight, float qk_norm_eps, uint8_t v_norm, int n_heads,
                                          int n_kv_heads, int head_dim, int rope_dims, float rope_base,
                                          mlx_array rope_freqs, float attn_scale, mlx_array w_o, mlx_array scales_o,
                                          mlx_array biases_o, int group_size, int bits, mlx_array post_norm_weight,
                                          bool shared_rows, mlx_stream s);
// The same with separate Q, K, V projections; k_eq_v uses the key projection as the values.
int zo_mlx_fused_causal_prefill_attention_split(mlx_array* out, mlx_array* keys_out, mlx_array* values_out, mlx_array x,
                                                mlx_array input_norm_weight, float norm_eps, mlx_array w_q,
                                                mlx_array scales_q, mlx_array biases_q, mlx_array w_k,
                                                mlx_array scales_k, mlx_array biases_k, mlx_array w_v,
                                                mlx_array scales_v, mlx_array biases_v, mlx_array q_norm_weight,
                                                mlx_array k_norm_weight, float qk_norm_eps, uint8_t v_norm,
                                                uint8_t k_eq_v, int n_heads, int n_kv_heads, int head_dim,
                                                int rope_dims, float rope_base, mlx_array rope_freqs, float attn_scale,
                                                mlx_array w_o, mlx_array scales_o, mlx_array biases_o, int group_size,
                                                int bits, mlx_array post_norm_weight, bool shared_rows, mlx_stream s);
// Front half only: queries, keys, values after norms and rotary at rope_offset.
int zo_mlx_fused_qkv_rope_split(mlx_array* q_out, mlx_array* k_out, mlx_array* v_out, mlx_array x,
                                mlx_array input_norm_weight, float norm_eps, mlx_array w_q, mlx_array scales_q,
                                mlx_array biases_q, mlx_array w_k, mlx_array scales_k, mlx_array biases_k,
                                mlx_array w_v, mlx_array scales_v, mlx_array biases_v, mlx_array q_norm_weight,
                                mlx_array k_norm_weight, float qk_norm_eps, uint8_t v_norm, uint8_t k_eq_v, int n_heads,
                                int n_kv_heads, int head_dim, int rope_dims, float rope_base, mlx_array rope_freqs,
                                int rope_offset, int group_size, int bits, bool shared_rows, mlx_stream s);
// Back half only: attention (causal without a mask), then output projection.
int zo_mlx_fused_sdpa_oproj(mlx_array* out, mlx_array q, mlx_array k, mlx_array v, mlx_array mask, mlx_array w_o,
                            mlx_array scales_o, mlx_array biases_o, float attn_scale, int group_size, int bits,
                            bool shared_rows, mlx_stream s);

// ---- Gemma 4 post-attention feed-forward block --------------------------------------------
// h = residual + attn_out; r = h + post_norm(down(GELU(gate) × up)) with gate/up the halves
// of the packed projection of rms_norm(h); r × layer_scale when given. The products take the
// rows' relation `shared_rows` (see zo_mlx_quantized_matmul_rows).
int zo_mlx_gemma4_post_attn_ffn_block(mlx_array* out, mlx_array residual, mlx_array attn_out,
                                      mlx_array pre_ffn_norm_weight, mlx_array post_ffn_norm_weight,
                                      mlx_array layer_scale, mlx_array w_gate_up, mlx_array scales_gate_up,
                                      mlx_array biases_gate_up, mlx_array w_down, mlx_array scales_down,
                                      mlx_array biases_down, int group_size, int bits, float eps, bool shared_rows,
                                      mlx_stream s);
