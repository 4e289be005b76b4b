// The kernel objects of the layer operations, each built once per process on first use. A
// failed build is fatal (the layer code treats these kernels as always present); on this host
// the build succeeds because every name has its CPU implementation registered first
// (mlx_sys/layer_cpu_kernels.h).
#pragma once

#include "mlx_sys/metal.h"

namespace zo::model::layers {

enum class LayerKernel {
  kAddMulScalar,          // inputs a, b, scale; output out
  kGeluMul,               // gate, x; out
  kPackedSwiglu,          // gate_up; out
  kPackedGeglu,           // gate_up; out
  kQwenGateUp,            // x, gate_weight, gate_scales, gate_biases, up_weight, up_scales, up_biases; gate_out, up_out
  kQwenDown,              // x, weight, scales, biases; out
  kQwenDownResidual,      // x, weight, scales, biases, residual; out
  kGemmaDualGateUp,       // x and the six gate/up arrays; out
  kQwenPrefillDual,       // x and the six gate/up arrays; gate_out, up_out
  kMoeRouterFused,        // logits_in; indices_out, weights_out
  kMoeWeightedSum,        // down_out, top_k_weights; out
  kGemma4MoeWeightedSum,  // down_out, top_k_weights; out
  kMoeWeightedSumShared,  // down_out, top_k_weights, shared_out; out
  kGemma4MoeWeightedScaled,  // down_out, top_k_weights, top_k_indices, expert_scale; out
  kMoeFusedGateUpUnsort,     // gate_up, inv_order; gate_out, up_out
  kMoeFusedActivationUnsort  // gate_up, inv_order; out
};

const mlx_sys::metal::MlxMetalKernel& layer_kernel(LayerKernel kernel);

}  // namespace zo::model::layers
