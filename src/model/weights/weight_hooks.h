// The family modules' weight hooks (hooks/family_hooks.h): what a family with a folder of its own
// adds to the generic weight loading. They sit beside the weight types they name, so that the
// layer assembly of weights/ can ask them.
#pragma once

#include <optional>
#include <span>

#include "base/json.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/artifacts.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"
#include "model/weights/weight_files.h"

namespace zo::model::families {

// Weight loading (runner/load_weights.cpp), in the order of a load.
struct WeightHooks {
  // Loads the whole model in place of the generic loader, for the module's route (a family whose
  // trunk keeps records of its own). `resident_fits` is the host's residency rule for its
  // automatic expert-streaming decision, as the generic loader asks it.
  LoadResult<ModelWeights> (*load_model)(const core::NativeModelArtifacts& art,
                                         const ResidentFitAfterMemoryTest& resident_fits) = nullptr;
  // Asked of every pack before the weight files are read: takes out of the expert-streaming
  // skip set the tensors the family keeps resident.
  void (*keep_resident)(const core::NativeModelManifest& m, SkipSet& skip) = nullptr;
  // Asked of every layer left without a gate stack once the generic expert stacks are taken:
  // true when the layer carries its experts in the family's own checkpoint layout.
  // `load_layer_experts` then loads its gate, up and down stacks.
  bool (*carries_layer_experts)(TensorSpecs specs, LayerSelector layer) = nullptr;
  LoadResult<void> (*load_layer_experts)(TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer,
                                         LayerWeights& l) = nullptr;
  // Asked of every pack's layers: true when each layer carries the family's own attention record
  // in place of the generic attention projections and output (the record holds the attention
  // sink; split expert stacks are fused resident). `load_layer_record` then loads it.
  bool (*owns_layer_records)(const core::NativeModelManifest& m) = nullptr;
  LoadResult<void> (*load_layer_record)(TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer,
                                        LayerWeights& l) = nullptr;
  // Asked of every pack with the media towers, before the layers are assembled: the family's
  // own towers, loaded when the pack carries their roles (`config`: config.json, if read).
  LoadResult<void> (*load_media_towers)(TensorSpecs specs, LoadedTensors& tensors,
                                        const std::optional<base::json::Value>& config, ModelWeights& w) = nullptr;
  // Asked of every pack once the layers are assembled, before the draft heads: the family's own
  // records (heads, next-token blocks). A pack without the family's roles loads none. `traits`
  // are those of the pack's family, found once for the load.
  base::Result<void, WeightLoadError> (*load_records)(const core::NativeModelArtifacts& art,
                                                      const core::FamilyTraits& traits, LoadedTensors& tensors,
                                                      const SkipSet& skip, ModelWeights& w) = nullptr;
  // Asked of every pack with the draft heads (after the MTP head, before the GLM head): the
  // status of a draft model of the family paired with the pack, read from its folder.
  void (*load_draft_pairing)(const core::NativeModelArtifacts& art, const core::FamilyTraits& traits,
                             ModelWeights& w) = nullptr;
};

// The weight hooks of the family whose records the layers of `m` carry, or null; `hooks` are the
// family modules' (FamilyModuleTable::weight_hooks), which the load's caller hands down.
inline const WeightHooks* layer_record_hooks(std::span<const WeightHooks* const> hooks,
                                             const core::NativeModelManifest& m) {
  for (const WeightHooks* h : hooks) {
    if (h->owns_layer_records != nullptr && h->owns_layer_records(m)) return h;
  }
  return nullptr;
}
// The weight hooks of the family whose expert layout layer `layer` carries, or null.
inline const WeightHooks* layer_expert_hooks(std::span<const WeightHooks* const> hooks, TensorSpecs specs,
                                             LayerSelector layer) {
  for (const WeightHooks* h : hooks) {
    if (h->carries_layer_experts != nullptr && h->carries_layer_experts(specs, layer)) return h;
  }
  return nullptr;
}

}  // namespace zo::model::families
