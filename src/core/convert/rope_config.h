// Rotary position embedding settings of a checkpoint: the bases (full and sliding-window
// layers), the partial rotary factor, and the scaling block ("rope_scaling": llama3, yarn,
// linear, dynamic, ...), read from the plain keys, a "rope_scaling" object or a
// "rope_parameters" object split into full- and sliding-attention halves.
//
// Bases are stored as whole numbers: a number is accepted when finite, not negative, without
// fraction and at most 4294967295; any other number leaves the base absent (no fall-back once a
// number was found). A partial rotary factor is accepted up to 1 + 2^-24.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/convert/hf_config.h"

namespace zo::core {

struct CheckpointRopeParams {
  std::optional<std::uint32_t> rope_theta;
  std::optional<std::uint32_t> rope_theta_local;  // base of sliding-window layers
  std::optional<float> partial_rotary_factor;

  bool operator==(const CheckpointRopeParams&) const = default;
};

struct CheckpointRopeScaling {
  std::optional<std::string> rope_type;
  std::optional<float> factor;
  std::optional<float> low_freq_factor;
  std::optional<float> high_freq_factor;
  std::optional<std::uint32_t> original_max_position_embeddings;
  std::optional<float> beta_fast;
  std::optional<float> beta_slow;

  bool operator==(const CheckpointRopeScaling&) const = default;
};

// The whole-number rule for a rotary base (also used for other integral float settings).
std::optional<std::uint32_t> whole_number_u32(std::optional<double> value);

CheckpointRopeParams parse_rope_params(const ConfigDoc& doc, std::string_view model_type);
CheckpointRopeScaling parse_rope_scaling(const ConfigDoc& doc, std::string_view model_type);

// Muse Glimmer keeps one rotary base for every layer: a per-layer "layer_rope_theta" whose
// sliding-attention entries differ from it by more than 0.5 is InvalidModelContract.
base::Result<void, ConvertError> validate_muse_layer_rope_theta(const ConfigDoc& doc, std::string_view model_type,
                                                                const std::vector<std::string>& layer_kinds,
                                                                std::optional<std::uint32_t> rope_theta);

}  // namespace zo::core
