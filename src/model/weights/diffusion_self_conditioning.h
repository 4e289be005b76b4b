// The self-conditioning block of a block-diffusion model: the expected embedding of the previous
// denoise step's distribution is normalised and sent through a gated feed-forward whose output
// is added to the canvas embedding (see model/diffusion/diffusion_decode.h).
//
//   ZO_TRY(std::optional<DiffusionSelfConditioningWeights> sc,
//          load_diffusion_self_conditioning_weights(specs, tensors));
#pragma once

#include <optional>

#include "model/weights/tensor_taking.h"

namespace zo::model {

struct DiffusionSelfConditioningWeights {
  MlxArray pre_norm;  // RMS-norm weight over the hidden size
  QuantizedWeight gate_proj, up_proj, down_proj;
};

// Nothing when the manifest has no layerless pre-norm entry. Otherwise the four tensors, each
// required: "required tensor role missing: diffusion_self_conditioning.up_proj[None]" and the
// like name the first one missing.
LoadResult<std::optional<DiffusionSelfConditioningWeights>> load_diffusion_self_conditioning_weights(
    TensorSpecs specs, LoadedTensors& tensors);

}  // namespace zo::model
