// Quantised product kernels of the dense feed-forward block: the decode gate/up and down
// matrix-vector products and the prefill dual gate/up products. Each is the runtime's
// quantised product (its fast SIMD path for 4- and 8-bit affine weights) of x widened to
// float32, so products accumulate in float32 and the kernel's output type is applied once.
// The optional bool template argument "SharedRows" gives the products' rows' relation
// (QmmRows::kShared or kAlone); without it they are kAlone.
#include <variant>

#include "array/ops.h"
#include "array/quantized.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"

namespace zo::array::registered::internal {
namespace {

// x [..., F] widened to float32 as a [..., rows, F] product input. When every axis before the
// row axis is 1 the input keeps its shape: the product then runs on the same rows as with a
// [rows, F] input and no reshape nodes are built.
Array widened_input(const CustomKernelCall& call) {
  const Array& x = call.inputs[0];
  const int f = x.shape(-1);
  const int rows = f == 0 ? 0 : static_cast<int>(x.size() / static_cast<size_t>(f));
  if (x.ndim() >= 2 && x.shape(-2) == rows) return astype(x, Dtype::Float32);
  return astype(reshape(x, {rows, f}), Dtype::Float32);
}

QmmRows rows_of(const CustomKernelCall& call) {
  for (const KernelTemplateArg& arg : call.template_args) {
    if (arg.name == "SharedRows" && std::holds_alternative<bool>(arg.value)) {
      return std::get<bool>(arg.value) ? QmmRows::kShared : QmmRows::kAlone;
    }
  }
  return QmmRows::kAlone;
}

// The widened input times the affine weight at inputs [first, first + 3), in float32.
Array product_f32(const CustomKernelCall& call, const Array& xf, size_t first) {
  Array y = quantized_matmul(xf, call.inputs[first], call.inputs[first + 1], call.inputs[first + 2], true,
                             template_int(call, "GroupSize"), template_int(call, "Bits"), "affine", rows_of(call));
  return astype(y, Dtype::Float32);
}

Array to_output(const CustomKernelCall& call, size_t i, const Array& y) {
  return astype(reshape(y, call.output_shapes[i]), call.output_dtypes[i]);
}

}  // namespace

void register_matvec_kernels() {
  // Inputs: x, gate_weight, gate_scales, gate_biases, up_weight, up_scales, up_biases.
  auto gate_up = [](const CustomKernelCall& call) {
    const Array xf = widened_input(call);
    return std::vector<Array>{to_output(call, 0, product_f32(call, xf, 1)),
                              to_output(call, 1, product_f32(call, xf, 4))};
  };
  register_custom_kernel(kQwenGateUpMatvecKernel, gate_up);
  register_custom_kernel(kQwenPrefillDualQmmKernel, gate_up);

  // Inputs: x, weight, scales, biases [, residual]; the residual is added in float32.
  register_custom_kernel(kQwenDownMatvecKernel, [](const CustomKernelCall& call) {
    return std::vector<Array>{to_output(call, 0, product_f32(call, widened_input(call), 1))};
  });
  register_custom_kernel(kQwenDownResidualKernel, [](const CustomKernelCall& call) {
    Array y = product_f32(call, widened_input(call), 1);
    Array r = astype(reshape(call.inputs[4], y.shape()), Dtype::Float32);
    return std::vector<Array>{to_output(call, 0, add(y, r))};
  });

  // GELU-gated dual product; the activation runs in float32 with no intermediate rounding.
  register_custom_kernel(kGemmaDualGateUpKernel, [](const CustomKernelCall& call) {
    const Array xf = widened_input(call);
    Array g = product_f32(call, xf, 1);
    Array u = product_f32(call, xf, 4);
    auto c = [](float v) { return Array::scalar<float>(v); };
    Array cubic = multiply(multiply(g, g), g);
    Array inner = tanh(multiply(c(0.7978846f), add(g, multiply(c(0.044715f), cubic))));
    Array act = multiply(multiply(c(0.5f), g), add(c(1.0f), inner));
    return std::vector<Array>{to_output(call, 0, multiply(act, u))};
  });
}

}  // namespace zo::array::registered::internal
