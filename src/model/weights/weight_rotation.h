// The experimental weight-rotation switch and its load-time parts.
//
// ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION selects off, shadow (log which tensors could be rotated),
// enable (the feed-forward applies the rotation at run time with unchanged weights) or apply
// (rotated gate/up projections from model.rotated.safetensors). The mode is read once per
// process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

enum class WeightRotationMode : uint8_t { Off = 0, Shadow = 1, Enable = 2, Apply = 3 };

// The process-wide mode (first call reads the variable and reports a bad value once).
WeightRotationMode weight_rotation_mode();
// The rule for one raw value; `warning` receives the fall-back report for a bad value.
WeightRotationMode parse_weight_rotation_mode(std::optional<std::string> raw, std::string* warning);

struct RotationCandidateDetail {
  std::string name;
  Role role = Role::Other;
  LayerSelector layer;
  std::vector<uint64_t> shape;
  std::vector<size_t> pow2_axes;  // ascending axes whose dimension is a power of two >= 2
};

std::vector<RotationCandidateDetail> detail_rotation_candidates(TensorSpecs specs);
// Shadow mode only: logs and prints the candidate inventory (and one line per candidate when
// ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION_DETAIL is exactly "1").
void shadow_log_rotation_candidates(TensorSpecs specs);
// The inventory lines written to standard error in shadow mode.
std::vector<std::string> rotation_inventory_lines(TensorSpecs specs, bool detail);

// Apply mode only (any other mode: nothing happens): replaces the gate and up projections of
// every layer that has them by the rotated ones of `root`/model.rotated.safetensors (dense or
// u32-packed affine, group 64), loads the per-layer smoothing vectors into `ffn_smoothing`
// and re-packs gate_up_proj. Errors: "rotated checkpoint required but invalid" (missing file,
// unreadable, no matching tensor, missing layers, bad shapes) or the joining error.
base::Result<void, WeightLoadError> apply_rotated_checkpoint(ModelWeights& weights, const std::filesystem::path& root,
                                                             WeightRotationMode mode);

}  // namespace zo::model
