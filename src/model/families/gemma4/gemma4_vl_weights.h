// The Gemma 4 media weights: the standard vision tower (a patch transformer with two-axis rotary
// attention, pooled into soft tokens and projected into the text width) read from the tensor map
// and config.json's "vision_config", and the light unified embedders (patch layer norms, dense
// patch projection, factorised position table, audio projection) found by manifest role.
//
// The weight loader calls the three loaders once per model load, unified vision first; a
// checkpoint without the tensors yields no record. Every tensor a loader owns leaves the map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/families/gemma4/gemma4_assistant_status.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

// A linear layer whose input and output may be clamped to stored (minimum, maximum) bounds.
struct Gemma4VlClippableLinear {
  QuantizedWeight linear;
  std::optional<std::pair<MlxArray, MlxArray>> input_clip;
  std::optional<std::pair<MlxArray, MlxArray>> output_clip;

  // Reads "{base}.linear.weight" by manifest name and, with clipped linears on,
  // "{base}.input_min"/"_max" and "{base}.output_min"/"_max" (both bounds or neither).
  static LoadResult<Gemma4VlClippableLinear> load(TensorSpecs specs, LoadedTensors& tensors, const std::string& base,
                                                  bool use_clipped_linears);
  // Clamp the input, project, clamp the result.
  MlxArray forward(const MlxArray& x) const;
};

struct Gemma4VlVisionLayerWeights {
  Gemma4VlClippableLinear q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj;
  MlxArray q_norm, k_norm, input_layernorm, post_attention_layernorm, pre_feedforward_layernorm,
      post_feedforward_layernorm;
};

struct Gemma4VlVisionConfig {
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t patch_size = 0;
  std::uint64_t pooling_kernel_size = 0;
  std::uint64_t position_embedding_size = 0;
  std::uint64_t text_hidden_size = 0;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 100.0f;
  bool use_clipped_linears = false;
  bool standardize = false;
};

struct Gemma4VlVisionWeights {
  QuantizedWeight input_proj;  // patch_size² * 3 -> hidden
  MlxArray position_table;     // [2, position_embedding_size, hidden]
  std::optional<MlxArray> std_bias;
  std::optional<MlxArray> std_scale;
  QuantizedWeight embedding_projection;  // hidden -> text hidden
  std::vector<Gemma4VlVisionLayerWeights> layers;
  Gemma4VlVisionConfig config;
};

// The config.json checks of the standard tower (messages without the load-error prefix).
base::Result<Gemma4VlVisionConfig, std::string> gemma4_vl_vision_config(const base::json::Value& config);

// Nothing when neither input-projection name is both in the map and in the manifest.
LoadResult<std::optional<Gemma4VlVisionWeights>> load_gemma4_vl_vision_weights(
    TensorSpecs specs, LoadedTensors& tensors, const std::optional<base::json::Value>& config);

struct Gemma4UnifiedVisionWeights {
  QuantizedWeight patch_dense;  // W -> D, with its bias
  MlxArray patch_dense_bias;
  MlxArray patch_ln1_weight, patch_ln1_bias, patch_ln2_weight, patch_ln2_bias;
  MlxArray pos_embedding;  // [T, 2, D]
  MlxArray pos_norm_weight, pos_norm_bias;
  QuantizedWeight embedding_projection;  // D -> D
};

// Loaded only when the manifest carries one of the unified vision roles.
LoadResult<std::optional<Gemma4UnifiedVisionWeights>> load_gemma4_unified_vision_weights(TensorSpecs specs,
                                                                                         LoadedTensors& tensors);
// The audio feature projection, when the manifest carries its role.
LoadResult<std::optional<QuantizedWeight>> load_gemma4_unified_audio_weights(TensorSpecs specs, LoadedTensors& tensors);

// The media towers of a Gemma 4 pack, each present when the pack carries its roles, and for a
// Gemma 4 target the status of its assistant pairing; the model's family weights
// (ModelWeights::family).
struct Gemma4MediaWeights final : FamilyWeights {
  std::shared_ptr<const Gemma4UnifiedVisionWeights> unified_vision;
  std::optional<QuantizedWeight> unified_audio;
  std::shared_ptr<const Gemma4VlVisionWeights> vl_vision;
  std::shared_ptr<const Gemma4AssistantMtpStatus> assistant_mtp;  // recorded for every Gemma 4 target
};

// The towers `weights` carry; none present for a model without them.
const Gemma4MediaWeights& gemma4_media(const ModelWeights& weights);

}  // namespace zo::model
