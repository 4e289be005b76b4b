// Sanitising raw-layout checkpoints after the weight files are read: norms stored as offsets
// from one get 1 added, and linear-attention convolutions stored [conv_dim, 1, kernel] are
// swapped to [conv_dim, kernel, 1]. The manifest's `weight_sanitize` decides; when it is unset
// a probe of the loaded tensors (hybrid and gemma packs only) may choose a kind.
#pragma once

#include <string>
#include <string_view>

#include "core/manifest/blocks.h"
#include "model/config/model_config.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

struct SanitizeProbe {
  core::WeightSanitize kind = core::WeightSanitize::None;
  float mean_abs = 0.0f;
  bool conv1d_needs_swap = false;
};

// The probe without its report. Never fails; missing entries or tensors give None.
SanitizeProbe probe_weight_sanitize(const FamilyFacts& family, TensorSpecs specs, const LoadedTensors& tensors);
// The probe with its warning event and standard-error line when it chooses a kind.
core::WeightSanitize auto_detect_weight_sanitize(const FamilyFacts& family, TensorSpecs specs,
                                                 const LoadedTensors& tensors);
// The standard-error line of a detection.
std::string sanitize_detection_line(const SanitizeProbe& probe);
// Resolves the kind (manifest first, probe when unset) and applies it in place; ends with one
// evaluation of every array of the map when a kind was applied.
core::WeightSanitize sanitize_loaded_tensors(core::WeightSanitize manifest_kind, const FamilyFacts& family,
                                             TensorSpecs specs, LoadedTensors& tensors);
void apply_weight_sanitize(core::WeightSanitize kind, TensorSpecs specs, LoadedTensors& tensors);

}  // namespace zo::model
