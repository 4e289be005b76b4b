// The model layer's fused kernel names and the registration of their CPU implementations, as
// the model layer sees them (see zo::array::registered for what each kernel computes). A layer
// operation registers the implementations once before it launches a kernel by name through
// mlx_sys::metal.
//
//   mlx_sys::register_layer_cpu_kernels();
//   ... mlx_sys::metal::fast_metal_kernel(mlx_sys::kQwenPackedSwigluKernel, ...)
#pragma once

#include "array/registered/cpu_kernels.h"

namespace mlx_sys {

using zo::array::registered::kAddMulScalarKernel;
using zo::array::registered::kGemma4MoeWeightedScaledSumKernel;
using zo::array::registered::kGemma4MoeWeightedSumKernel;
using zo::array::registered::kGemmaDualGateUpKernel;
using zo::array::registered::kGemmaGeluMulKernel;
using zo::array::registered::kGemmaPackedGegluKernel;
using zo::array::registered::kLinearAttentionPostInputKernel;
using zo::array::registered::kLinearAttentionPostInputSimd32Kernel;
using zo::array::registered::kLinearAttentionRmsNormFullGateKernel;
using zo::array::registered::kLinearAttentionRmsNormGateKernel;
using zo::array::registered::kMoeFusedActivationUnsortKernel;
using zo::array::registered::kMoeFusedGateUpUnsortKernel;
using zo::array::registered::kMoeRouterFusedKernel;
using zo::array::registered::kMoeWeightedSumKernel;
using zo::array::registered::kMoeWeightedSumSharedKernel;
using zo::array::registered::kPagedDecodeAttentionKernel;
using zo::array::registered::kQwenDownMatvecKernel;
using zo::array::registered::kQwenDownResidualKernel;
using zo::array::registered::kQwenGateUpMatvecKernel;
using zo::array::registered::kQwenPackedSwigluKernel;
using zo::array::registered::kQwenPrefillDualQmmKernel;
using zo::array::registered::register_layer_cpu_kernels;

}  // namespace mlx_sys
