// Building one LayerWeights per decoder layer from the loaded tensor map: which members are
// taken in which order, the attention projection layouts, and the projections packed at load
// (split q/k/v into qkv_proj, dense gate/up into gate_up_proj, split expert gate/up stacks).
#pragma once

#include <span>
#include <vector>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"
#include "model/weights/weight_files.h"
#include "model/weights/weight_hooks.h"

namespace zo::model {

// The load-wide packing switches (ZO_MLX_PACK_QKV_PROJECTIONS, ZO_MLX_PACK_DENSE_FFN_GATE_UP).
struct PackingSwitches {
  bool qkv = true;
  bool dense_gate_up = true;
  static PackingSwitches from_process();
};

// The family modules' weight hooks, which the load's caller hands down
// (families::FamilyModuleTable::weight_hooks): each layer asks them for its expert layout and
// records.
using FamilyWeightHooks = std::span<const families::WeightHooks* const>;

// Every layer of the model in order; `traits` are those of the manifest's family, found once for
// the load. `skip` holds the names of streamed tensors.
LoadResult<std::vector<LayerWeights>> assemble_layers(const core::NativeModelManifest& manifest,
                                                      const core::FamilyTraits& traits, LoadedTensors& tensors,
                                                      const SkipSet& skip, const PackingSwitches& packing,
                                                      FamilyWeightHooks family_hooks);
// One layer.
LoadResult<LayerWeights> assemble_layer(const core::NativeModelManifest& manifest, const core::FamilyTraits& traits,
                                        LoadedTensors& tensors, const SkipSet& skip, const PackingSwitches& packing,
                                        uint32_t il, FamilyWeightHooks family_hooks);

// The convolution of every linear-attention layer in the array library's layout
// ([conv_dim, kernel, 1]); the first layer that is not fails with its "unsanitized weights" error.
// Run once every layer is built and the streamed ones are linked to the pager.
base::Result<void, WeightLoadError> check_conv1d_layouts(const std::vector<LayerWeights>& layers);

// scale * bf16(1 / sqrt(hidden_size)).
MlxArray combine_router_scale(uint32_t hidden_size, const MlxArray& scale);

}  // namespace zo::model
