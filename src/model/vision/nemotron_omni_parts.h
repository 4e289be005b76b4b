// The dense building blocks of the Nemotron Omni encoders: the required-tensor take, the
// unquantised linear layer and the layer norm with an optional bias, and the loader of the
// projectors' possibly quantised linears.
#pragma once

#include <optional>
#include <string>

#include "model/weights/tensor_taking.h"

namespace zo::model::nemotron_omni {

struct DenseLinear {
  std::optional<MlxArray> bias;
  MlxArray weight;  // [out, in]

  // x cast to the weight's type, times the transposed weight, plus the bias.
  MlxArray forward(const MlxArray& x) const;
};

struct LayerNormWeights {
  std::optional<MlxArray> bias;
  MlxArray weight;
  float eps = 1e-6f;

  MlxArray forward(const MlxArray& x) const;
};

// Removes and returns the tensor; "tensor not found: {name}". (`take_present` when it may be absent.)
LoadResult<MlxArray> take_required(LoadedTensors& tensors, const std::string& name);
// "{base}.weight" (not packed) and "{base}.bias" when present.
LoadResult<DenseLinear> load_dense_linear(LoadedTensors& tensors, const std::string& base);
// "{base}.weight" with its optional scales, biases and bias: affine, group 64, 4 bits.
LoadResult<QuantizedWeight> load_quantized_linear(LoadedTensors& tensors, const std::string& base);
LoadResult<LayerNormWeights> load_layer_norm(LoadedTensors& tensors, const std::string& base);

}  // namespace zo::model::nemotron_omni
