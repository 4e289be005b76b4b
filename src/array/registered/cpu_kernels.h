// CPU implementations of the model layer's fused kernels.
//
// The layer operations launch their fused kernels by name through mlx_sys::metal. On this
// host a kernel runs the C++ implementation registered under exactly its name in the runtime's
// kernel registry (array/custom_kernel.h). This library registers one implementation per
// kernel; each computes what the kernel computes: element types float16, bfloat16 and
// float32, accumulation in float32 and one conversion to the output type at the final store
// (the activation kernels also round through the storage type after every step where the
// kernel does). The quantised matrix-vector and dual gate/up kernels run on the runtime's fast
// quantised product. The model layer reaches the names and the registration through
// mlx_sys/layer_cpu_kernels.h.
//
// Thread rules: `register_layer_cpu_kernels` may be called from any thread, any number of
// times; the first call registers, later calls return at once.
#pragma once

namespace zo::array::registered {

inline constexpr const char* kAddMulScalarKernel = "zo_add_mul_scalar_v1";
inline constexpr const char* kGemmaGeluMulKernel = "zo_gemma_gelu_mul_v5";
inline constexpr const char* kQwenPackedSwigluKernel = "zo_qwen_packed_swiglu_v1";
inline constexpr const char* kGemmaPackedGegluKernel = "zo_gemma_packed_geglu_v5";
inline constexpr const char* kQwenGateUpMatvecKernel = "zo_qwen_dense_ffn_gate_up_simd_v3";
inline constexpr const char* kQwenDownMatvecKernel = "zo_qwen_dense_ffn_down_matvec_simd_v2";
inline constexpr const char* kQwenDownResidualKernel = "zo_qwen_dense_ffn_down_residual_v2";
inline constexpr const char* kGemmaDualGateUpKernel = "zo_gemma_dense_ffn_dual_gate_up_geglu_v3";
inline constexpr const char* kQwenPrefillDualQmmKernel = "zo_qwen_prefill_dual_qmm_sg_v2";
// Top-k and softmax of one token's router logits (model/layers/moe_router.h).
inline constexpr const char* kMoeRouterFusedKernel = "zo_qwen3_moe_router_fused_v2";
// Weighted sums of the selected experts' outputs (model/layers/moe_experts.h).
inline constexpr const char* kMoeWeightedSumKernel = "zo_qwen3_moe_weighted_sum_v1";
inline constexpr const char* kGemma4MoeWeightedSumKernel = "zo_gemma4_moe_weighted_sum_v1";
inline constexpr const char* kMoeWeightedSumSharedKernel = "zo_qwen3_moe_weighted_sum_with_shared_v1";
inline constexpr const char* kGemma4MoeWeightedScaledSumKernel = "zo_gemma4_moe_weighted_scaled_sum_v1";
// One token's packed gate/up expert outputs read through an order of the pairs: split into gate
// and up, or with the tanh-GELU activation applied (model/layers/moe_experts.h).
inline constexpr const char* kMoeFusedGateUpUnsortKernel = "zo_moe_fused_gate_up_unsort_v1";
inline constexpr const char* kMoeFusedActivationUnsortKernel = "zo_moe_fused_activation_unsort_v5";
// Decode attention over a paged layer's slab (model/kv/paged_attention.h).
inline constexpr const char* kPagedDecodeAttentionKernel = "zo_fa_paged_decode_attention_v1";
// The linear-attention layers' gated output norm: SiLU(gate) times an already normalised value,
// or the RMS norm of one head row and the gate in one pass (model/linear_attention/conv_norm.h).
inline constexpr const char* kLinearAttentionRmsNormGateKernel = "zo_qwen_linear_attention_rms_norm_gate_v1";
inline constexpr const char* kLinearAttentionRmsNormFullGateKernel = "zo_qwen_linear_attention_rms_norm_full_gate_v1";
// The linear-attention post-input step in one launch: convolution with the cached tail, SiLU,
// split into heads and q/k norms, with the new and the first-token convolution tails
// (model/linear_attention/post_input.h).
inline constexpr const char* kLinearAttentionPostInputKernel = "zo_qwen_linear_attention_decode_post_input_v3";
inline constexpr const char* kLinearAttentionPostInputSimd32Kernel =
    "zo_qwen_linear_attention_decode_post_input_simd32_v1";

void register_layer_cpu_kernels();

}  // namespace zo::array::registered
