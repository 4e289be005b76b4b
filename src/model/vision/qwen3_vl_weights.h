// The Qwen3-VL vision tower as loaded: its configuration (config.json's "vision_config"), the
// patch embedding, the learned position table, the encoder blocks, the main merger and the
// DeepStack mergers, plus the language model's multi-axis rotary sections.
//
// The weight loader calls load_qwen3_vl_vision_weights once per model load; a pack of another
// family, or one without tower tensors, yields no record. The record is read-only afterwards
// and shared by every request of the model.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

struct Qwen3VlVisionConfig {
  std::vector<std::uint64_t> deepstack_visual_indexes;
  std::uint64_t depth = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t out_hidden_size = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t in_channels = 0;
  std::uint64_t patch_size = 0;
  std::uint64_t temporal_patch_size = 0;
  std::uint64_t spatial_merge_size = 0;
  std::uint64_t num_position_embeddings = 0;
};

// A matrix [out, in] with its optional bias, or a norm's weight with its optional bias.
struct VisionAffine {
  MlxArray weight;
  std::optional<MlxArray> bias;
};

struct Qwen3VlVisionLayerWeights {
  VisionAffine qkv;  // [3 * hidden, hidden]
  VisionAffine proj;
  VisionAffine norm1;
  VisionAffine linear_fc1;
  VisionAffine linear_fc2;
  VisionAffine norm2;
};

struct Qwen3VlMergerWeights {
  VisionAffine norm;
  VisionAffine linear_fc1;
  VisionAffine linear_fc2;
  // Set for DeepStack mergers: the norm runs over the m*m patches already gathered into one row.
  bool postshuffle_norm = false;
};

struct Qwen3VlVisionWeights {
  Qwen3VlVisionConfig config;
  VisionAffine patch_embed;  // [hidden, C*T*P*P], inner order (channel, frame, row, column)
  MlxArray pos_embed;        // [num_position_embeddings, hidden]
  std::vector<Qwen3VlVisionLayerWeights> blocks;
  Qwen3VlMergerWeights merger;
  std::vector<Qwen3VlMergerWeights> deepstack_mergers;
  std::array<std::uint32_t, 3> mrope_section{};
};

// A Qwen3-VL model's own weights (ModelWeights::family): its vision tower, null for a pack
// without one. Read through family_weights_as<Qwen3VlModelWeights>.
struct Qwen3VlModelWeights final : FamilyWeights {
  std::shared_ptr<const Qwen3VlVisionWeights> vision;
};

// Whether config.json's "model_type" names a Qwen family that may carry a Qwen3-VL tower.
bool is_qwen3_vl_model_type(std::string_view model_type);

// The three names a tower tensor may be stored under: "vision_tower.{}", "visual.{}",
// "model.visual.{}".
std::array<std::string, 3> visual_names(std::string_view own_name);

// The patch-embedding weight as [hidden, C*T*P*P] from a Conv3D layout [H, T, P, P, C] or
// [H, C, T, P, P], or an already flat [H, K] matrix.
LoadResult<MlxArray> normalize_patch_embed_weight(MlxArray weight, const Qwen3VlVisionConfig& config);

// The tower of a Qwen-family pack, or none (another family, no config, no tower tensors). On
// success every tensor under the tower prefixes has left `tensors`.
LoadResult<std::optional<Qwen3VlVisionWeights>> load_qwen3_vl_vision_weights(
    TensorSpecs specs, LoadedTensors& tensors, const std::optional<base::json::Value>& config);

}  // namespace zo::model
