// The weight loading driver: one model directory and its validated manifest in, the resident
// ModelWeights out.
//
//   ZO_TRY(NativeModelArtifacts art, NativeModelArtifacts::from_dir(dir));
//   LoadResult<ModelWeights> w = load_weights_with_session_budget(art, std::nullopt);
//
// Order of a load: the once-per-process command-buffer caps, the expert-streaming decision,
// reading the weight files (sanitised and normalised), the global weights (embedding, final
// norm, LM head, optional layerless projections), the media loaders, the layers, the rotation
// report, the draft heads, and the LM head preparation. The first failure ends the load and
// releases everything built so far. Runs to completion on the calling thread.
//
// The draft heads (the Qwen-style "mtp.safetensors" and the GLM "glm_mtp.safetensors" sidecars)
// never fail a load: an unusable head is left out. A vision tower that config.json configures
// but that no tower loader takes is refused with a "... is not supported yet" error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/manifest/artifacts.h"
#include "model/config/model_config.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

// The session memory policy's answer to "does this pack fit resident under the session
// budget?" (artifacts, kv_capacity_tokens, max_batch_tokens, estimated_full_resident_bytes,
// required). Used only by the automatic streaming decision when a budget is given.
using ResidentFitCheck = std::function<bool(const core::NativeModelArtifacts&, uint64_t, uint64_t, uint64_t, bool)>;

LoadResult<ModelWeights> load_weights_with_session_budget(const core::NativeModelArtifacts& artifacts,
                                                          std::optional<SessionBudget> budget,
                                                          const ResidentFitCheck& resident_fits = {});
// The same with the facts of the manifest's family already found (a runner's model configuration
// holds them): the load asks them instead of searching the family registry.
LoadResult<ModelWeights> load_weights_with_session_budget(const core::NativeModelArtifacts& artifacts,
                                                          const FamilyFacts& family,
                                                          std::optional<SessionBudget> budget,
                                                          const ResidentFitCheck& resident_fits = {});

// The loader of `traits`' family module when it loads the whole model itself, past the common
// loader (and so past the load hooks of the other families); null otherwise. It takes the same
// residency check as the common loader's expert-streaming decision.
using WholeModelLoader = LoadResult<ModelWeights> (*)(const core::NativeModelArtifacts& art,
                                                      const ResidentFitAfterMemoryTest& resident_fits);
WholeModelLoader whole_model_loader(const core::FamilyTraits& traits);

// What the first load of the process decided about the Metal command-buffer caps. This
// runtime has no Metal device, so the values are kept here instead of being written into the
// process environment (where writing could race with threads reading it).
struct MetalBufferCaps {
  bool decided = false;
  bool raised = false;
  bool mb_applied = false;   // MLX_MAX_MB_PER_BUFFER was absent and took "1024"
  bool ops_applied = false;  // MLX_MAX_OPS_PER_BUFFER was absent and took "1000"
  uint64_t big_tensors = 0;  // entries above 48 MiB (reported only)
};

// Runs the caps decision once per process (the first model decides); later calls do nothing.
// The form given the facts of the manifest's family asks them instead of searching the registry.
void maybe_raise_metal_buffer_caps(const core::NativeModelArtifacts& artifacts);
void maybe_raise_metal_buffer_caps(const core::NativeModelArtifacts& artifacts, const FamilyFacts& family);
// This runtime raises no caps (it has no command buffers): whatever was decided, the first load
// logs at info level that the defaults were kept, and the record keeps the decision.
MetalBufferCaps metal_buffer_caps();
// REQUIRES: tests only. Forgets the decision so that the next load decides again.
void reset_metal_buffer_caps_for_testing();
// The caps decision for one manifest (pure; `na_active` is the host's neural-accelerator flag).
MetalBufferCaps decide_metal_buffer_caps(const core::NativeModelManifest& manifest, bool auto_caps, bool na_active,
                                         bool mb_present, bool ops_present);
// The same with the facts of the manifest's family already found; a registered family is decided
// without a registry search.
MetalBufferCaps decide_metal_buffer_caps(const core::NativeModelManifest& manifest, const FamilyFacts& family,
                                         bool auto_caps, bool na_active, bool mb_present, bool ops_present);

}  // namespace zo::model
