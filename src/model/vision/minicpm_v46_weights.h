// The MiniCPM-V 4.6 vision tower as loaded: its configuration (config.json's "vision_config"
// and the merge settings at the top level), the patch embedding, the position table, the
// encoder layers, the window merger inserted after one layer, the merger blocks and the final
// norm. Every tower tensor must be stored unquantised.
//
// The weight loader calls load_minicpm_v46_vision_weights once per model load; another family,
// or a pack without the tower's patch embedding, yields no record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/vision/qwen3_vl_weights.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::core {
struct MiniCpmV46ImageRuntimeInput;
}  // namespace zo::core

namespace zo::model {

struct MiniCpmV46VisionConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_channels = 3;
  std::uint64_t image_size = 980;
  std::uint64_t patch_size = 14;
  float layer_norm_eps = 1e-6f;
  std::array<std::uint64_t, 2> window_kernel_size{2, 2};
  std::uint64_t insert_layer_id = 6;
  std::array<std::uint64_t, 2> merge_kernel_size{2, 2};
  std::uint64_t merger_times = 1;

  // "MiniCpmV46VisionConfig { hidden_size: 1152, ..., window_kernel_size: (2, 2), ... }".
  std::string debug_string() const;
};

// A layer norm with its optional bias and epsilon.
struct VisionLayerNorm {
  VisionAffine affine;
  float eps = 1e-6f;
};

struct MiniCpmV46Attention {
  VisionAffine q_proj, k_proj, v_proj, out_proj;
  std::uint64_t heads = 0;
  std::uint64_t head_dim = 0;
  float scale = 0;
};

struct MiniCpmV46VisionLayer {
  MiniCpmV46Attention self_attn;
  VisionLayerNorm layer_norm1, layer_norm2;
  VisionAffine fc1, fc2;
};

struct MiniCpmV46VitMerger {
  VisionLayerNorm pre_norm;
  MiniCpmV46Attention self_attn;
  VisionLayerNorm layer_norm1;
  VisionAffine linear_1, linear_2;
  std::array<std::uint64_t, 2> window{2, 2};
  std::uint64_t hidden = 0;
};

struct MiniCpmV46MergerBlock {
  VisionLayerNorm pre_norm;
  VisionAffine linear_1, linear_2;
};

struct MiniCpmV46VisionWeights {
  MiniCpmV46VisionConfig config;
  VisionAffine patch_embed;  // [hidden, p, p, channels], channels last
  MlxArray position_embedding;
  std::vector<MiniCpmV46VisionLayer> layers;
  MiniCpmV46VitMerger vit_merger;
  std::vector<MiniCpmV46MergerBlock> merger_blocks;
  std::array<std::uint64_t, 2> merge_kernel{2, 2};
  VisionLayerNorm post_layernorm;
};

// A MiniCPM-V 4.6 model's own weights (ModelWeights::family): its vision tower, null for a pack
// without one. Read through family_weights_as<MiniCpmV46ModelWeights>.
struct MiniCpmV46ModelWeights final : FamilyWeights {
  std::shared_ptr<const MiniCpmV46VisionWeights> vision;
};

// Whether config.json's "model_type" names the MiniCPM-V 4.6 family.
bool is_minicpm_v46_model_type(std::string_view model_type);

// The candidate names of a tower tensor: the name, "model." + name, and for "vit_merger.*"
// "vision_tower.vit_merger.*", for "vision_tower.*" "model.vpm.*".
std::vector<std::string> prefixes_for(std::string_view name);

// The patch weight as [h, p, p, c] from that layout or from [h, c, p, p].
LoadResult<MlxArray> normalize_patch_weight(MlxArray weight, const MiniCpmV46VisionConfig& config);

LoadResult<std::optional<MiniCpmV46VisionWeights>> load_minicpm_v46_vision_weights(
    LoadedTensors& tensors, const std::optional<base::json::Value>& config);

}  // namespace zo::model
