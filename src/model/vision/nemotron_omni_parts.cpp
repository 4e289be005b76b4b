/*
 * Takes named tensors out of the LoadedTensors map and builds linear and layer-norm parts from
 * them. The loaders fetch weights through take_required, so a missing one ends the load with its
 * name, while an absent bias is left empty. Taking removes the tensor from the map, so a name can
 * be loaded only once.
 */
#include "model/vision/nemotron_omni_parts.h"

#include "mlx_sys/ops.h"

namespace zo::model::nemotron_omni {

namespace ops = mlx_sys::ops;

MlxArray DenseLinear::forward(const MlxArray& x) const {
  const MlxArray in = x.dtype() == weight.dtype() ? x : ops::astype(x, weight.dtype());
  // The weight is stored [out, in], so its transpose maps [..., in] to [..., out].
  MlxArray y = ops::matmul(in, ops::transpose(weight, {1, 0}));
  return bias ? ops::add(y, *bias) : y;
}

MlxArray LayerNormWeights::forward(const MlxArray& x) const {
  // Without a loaded bias, zeros of the weight's shape stand in and leave the result unshifted.
  return ops::layer_norm(x, weight, bias ? *bias : ops::zeros(weight.shape(), weight.dtype()), eps);
}

LoadResult<MlxArray> take_required(LoadedTensors& tensors, const std::string& name) {
  if (std::optional<MlxArray> a = take_present(tensors, name)) return std::move(*a);
  return base::err(WeightLoadError::tensor_not_found(name));
}

LoadResult<DenseLinear> load_dense_linear(LoadedTensors& tensors, const std::string& base) {
  DenseLinear l;
  ZO_TRY(l.weight, take_required(tensors, base + ".weight"));
  // Uint32 marks packed quantized weights, which forward's plain matmul would read as ordinary
  // numbers.
  if (l.weight.dtype() == mlx_sys::MlxDtype::Uint32) {
    return base::err(WeightLoadError::invalid_layer_layout("Nemotron RADIO tensor " + base +
                                                           " is quantized; reviewed checkpoints keep RADIO dense"));
  }
  l.bias = take_present(tensors, base + ".bias");
  return l;
}

LoadResult<QuantizedWeight> load_quantized_linear(LoadedTensors& tensors, const std::string& base) {
  ZO_TRY(MlxArray weight, take_required(tensors, base + ".weight"));
  std::optional<MlxArray> scales = take_present(tensors, base + ".scales");
  std::optional<MlxArray> biases = take_present(tensors, base + ".biases");
  // Packed weights cannot be decoded without their scales; the biases may be absent, and weights
  // of another type take the dense path.
  if (weight.dtype() == mlx_sys::MlxDtype::Uint32 && !scales) {
    return base::err(WeightLoadError::quantization_metadata_missing(base));
  }
  QuantizedWeight w =
      weight.dtype() == mlx_sys::MlxDtype::Uint32
          ? QuantizedWeight::with_quantization(std::move(weight), std::move(scales), std::move(biases), nullptr)
          : QuantizedWeight::dense(std::move(weight));
  w.bias = take_present(tensors, base + ".bias");
  return w;
}

LoadResult<LayerNormWeights> load_layer_norm(LoadedTensors& tensors, const std::string& base) {
  LayerNormWeights n;
  ZO_TRY(n.weight, take_required(tensors, base + ".weight"));
  n.bias = take_present(tensors, base + ".bias");
  return n;
}

}  // namespace zo::model::nemotron_omni
