/*
 * Moves the self-conditioning tensors from the loader's map into one optional record, with the
 * pre-norm entry deciding whether there is a block at all.
 */
#include "model/weights/diffusion_self_conditioning.h"

namespace zo::model {

LoadResult<std::optional<DiffusionSelfConditioningWeights>> load_diffusion_self_conditioning_weights(
    TensorSpecs specs, LoadedTensors& tensors) {
  // The nullopt layer matches only an entry without a layer index, so a pre-norm listed for layer
  // 0 gives an empty optional.
  if (!has_role(specs, Role::DiffusionSelfConditionPreNorm, std::nullopt)) {
    return std::optional<DiffusionSelfConditioningWeights>{};
  }
  DiffusionSelfConditioningWeights w;
  // From here a missing tensor fails the load, and those taken before it have already left the
  // map.
  ZO_TRY(w.pre_norm, take_plain_required(specs, tensors, Role::DiffusionSelfConditionPreNorm,
                                         "diffusion_self_conditioning.pre_norm"));
  ZO_TRY(w.gate_proj, take_weight(specs, tensors, Role::DiffusionSelfConditionGate, std::nullopt,
                                  "diffusion_self_conditioning.gate_proj"));
  ZO_TRY(w.up_proj, take_weight(specs, tensors, Role::DiffusionSelfConditionUp, std::nullopt,
                                "diffusion_self_conditioning.up_proj"));
  ZO_TRY(w.down_proj, take_weight(specs, tensors, Role::DiffusionSelfConditionDown, std::nullopt,
                                  "diffusion_self_conditioning.down_proj"));
  return std::optional<DiffusionSelfConditioningWeights>{std::move(w)};
}

}  // namespace zo::model
