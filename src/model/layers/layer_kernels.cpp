/*
 * Maps each LayerKernel value to a kernel name with its port names, and builds the kernel objects
 * on demand. The enum value doubles as the index into two parallel arrays, one of once flags and
 * one of owning pointers. The first call for a value registers the CPU implementations, looks up
 * the description and builds the object; later calls return a reference to that same object.
 */
#include "model/layers/layer_kernels.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mlx_sys/layer_cpu_kernels.h"

namespace zo::model::layers {
namespace {

using mlx_sys::metal::MlxMetalKernel;

// An aggregate, so its field order is the order of the brace lists in describe. The last two
// fields have defaults, which lets most cases give just the name, inputs and outputs.
struct KernelDesc {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string header = "";
  bool ensure_row_contiguous = true;
};

// Shared by kQwenGateUp, kGemmaDualGateUp and kQwenPrefillDual, so a change of name or order here
// reaches all three kernels.
const std::vector<std::string> kDualInputs = {"x",         "gate_weight", "gate_scales", "gate_biases",
                                              "up_weight", "up_scales",   "up_biases"};

KernelDesc describe(LayerKernel k) {
  switch (k) {
    case LayerKernel::kAddMulScalar: return {mlx_sys::kAddMulScalarKernel, {"a", "b", "scale"}, {"out"}};
    case LayerKernel::kGeluMul: return {mlx_sys::kGemmaGeluMulKernel, {"gate", "x"}, {"out"}};
    case LayerKernel::kPackedSwiglu: return {mlx_sys::kQwenPackedSwigluKernel, {"gate_up"}, {"out"}};
    case LayerKernel::kPackedGeglu: return {mlx_sys::kGemmaPackedGegluKernel, {"gate_up"}, {"out"}};
    case LayerKernel::kQwenGateUp: return {mlx_sys::kQwenGateUpMatvecKernel, kDualInputs, {"gate_out", "up_out"}};
    case LayerKernel::kQwenDown: return {mlx_sys::kQwenDownMatvecKernel, {"x", "weight", "scales", "biases"}, {"out"}};
    case LayerKernel::kQwenDownResidual:
      return {mlx_sys::kQwenDownResidualKernel, {"x", "weight", "scales", "biases", "residual"}, {"out"}};
    case LayerKernel::kGemmaDualGateUp: return {mlx_sys::kGemmaDualGateUpKernel, kDualInputs, {"out"}};
    case LayerKernel::kQwenPrefillDual:
      return {mlx_sys::kQwenPrefillDualQmmKernel, kDualInputs, {"gate_out", "up_out"}};
    case LayerKernel::kMoeRouterFused:
      // No contiguous copy of the input: the logits are one token's router projection
      // ([1, 1, E] float32), whose E values are adjacent already.
      return {mlx_sys::kMoeRouterFusedKernel,
              {"logits_in"},
              {"indices_out", "weights_out"},
              "#include <metal_stdlib>\nusing namespace metal;",
              /*ensure_row_contiguous=*/false};
    case LayerKernel::kMoeWeightedSum: return {mlx_sys::kMoeWeightedSumKernel, {"down_out", "top_k_weights"}, {"out"}};
    case LayerKernel::kGemma4MoeWeightedSum:
      return {mlx_sys::kGemma4MoeWeightedSumKernel, {"down_out", "top_k_weights"}, {"out"}};
    case LayerKernel::kMoeWeightedSumShared:
      return {mlx_sys::kMoeWeightedSumSharedKernel, {"down_out", "top_k_weights", "shared_out"}, {"out"}};
    case LayerKernel::kGemma4MoeWeightedScaled:
      return {mlx_sys::kGemma4MoeWeightedScaledSumKernel,
              {"down_out", "top_k_weights", "top_k_indices", "expert_scale"},
              {"out"}};
    case LayerKernel::kMoeFusedGateUpUnsort:
      return {mlx_sys::kMoeFusedGateUpUnsortKernel, {"gate_up", "inv_order"}, {"gate_out", "up_out"}};
    case LayerKernel::kMoeFusedActivationUnsort:
      return {mlx_sys::kMoeFusedActivationUnsortKernel, {"gate_up", "inv_order"}, {"out"}};
  }
  // Every enumerator returns inside the switch, so only a value cast from outside the enum gets
  // here.
  return {"", {}, {}};
}

// Must equal the number of LayerKernel enumerators, because it sizes both arrays and the index is
// not checked: the last one, kMoeFusedActivationUnsort, has index 15. A new enumerator needs this
// count raised as well as a case in describe.
constexpr int kKernelCount = 16;

}  // namespace

const MlxMetalKernel& layer_kernel(LayerKernel kernel) {
  static std::array<std::once_flag, kKernelCount> once;
  // Never destroyed: kernels may be used by threads that outlive static destruction.
  static auto* kernels = new std::array<std::unique_ptr<MlxMetalKernel>, kKernelCount>();
  const int i = static_cast<int>(kernel);
  // Threads that race on the first use of a kernel wait here until the winner has stored the
  // pointer, so the dereference below sees a finished object. Each kernel has its own flag, so
  // building one does not hold up users of another.
  std::call_once(once[i], [&] {
    // Has to come before new_kernel, which relies on the name being registered. It runs once for
    // each kernel built, not once per process, so it must tolerate repeated calls.
    mlx_sys::register_layer_cpu_kernels();
    KernelDesc d = describe(kernel);
    // The source text is the kernel's contract; the implementation is the registered one.
    const std::string source = std::string("// ") + d.name + ": see array/registered/cpu_kernels.h\n";
    (*kernels)[i] = std::make_unique<MlxMetalKernel>(
        MlxMetalKernel::new_kernel(d.name, d.inputs, d.outputs, source, d.header, d.ensure_row_contiguous));
  });
  return *(*kernels)[i];
}

}  // namespace zo::model::layers
