// Nemotron H Nano Omni media: the RADIO vision tower with its mlp1 projector and the optional
// sound encoder, loaded from config.json and the tensor map; the image features (patch embedder,
// resampled and cropped position grid, class tokens, pre-norm blocks, pixel shuffle, projector);
// and the prefill splice that writes every image's and clip's rows over its placeholder span.
// Lazy graphs on the generation worker; the log-mel front end is host work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/multimodal/nemotron_omni_inputs.h"
#include "model/vision/nemotron_omni_audio.h"
#include "model/vision/nemotron_omni_parts.h"
#include "model/weights/model_weights.h"

namespace zo::model {

namespace nemotron_omni {

struct VisionConfig {
  std::uint64_t hidden_size = 1280;
  std::uint64_t num_hidden_layers = 32;
  std::uint64_t num_attention_heads = 16;
  std::uint64_t patch_size = 16;

  // "VisionConfig { hidden_size: 1280, num_hidden_layers: 32, ... }".
  std::string debug_string() const;
};

struct RadioAttention {
  DenseLinear qkv, proj;
  std::int32_t num_heads = 0, head_dim = 0;
  float scale = 0;
};

struct RadioBlock {
  LayerNormWeights norm1;
  RadioAttention attn;
  LayerNormWeights norm2;
  DenseLinear fc1, fc2;
};

struct VisionProjector {
  MlxArray norm_weight;
  QuantizedWeight linear1, linear2;
  std::uint64_t downsample_scale = 2;
  bool ps_version_v1 = false;
};

}  // namespace nemotron_omni

struct NemotronOmniWeights {
  nemotron_omni::DenseLinear embedder;
  std::vector<nemotron_omni::RadioBlock> blocks;
  nemotron_omni::VisionConfig config;
  MlxArray cls_token;  // [n_cls, C]
  MlxArray pos_embed;  // [1, side², C]
  std::uint64_t pos_grid_side = 0;
  nemotron_omni::VisionProjector projector;
  std::optional<nemotron_omni::NemotronOmniAudioWeights> audio;

  // pixels [1, 3, p * gh, p * gw] -> [1, (gh / s) * (gw / s), D]; errors are plain texts.
  base::Result<MlxArray, std::string> image_features(const MlxArray& pixels, std::uint64_t gh, std::uint64_t gw) const;
  // The position rows of a gh x gw patch grid (both positive), [1, gh * gw, C] in the table's
  // type: the side x side table resampled onto max(gh, gw) squared cells and cropped to the
  // top-left gh x gw; only the kept cells are computed.
  MlxArray position_grid(std::uint64_t gh, std::uint64_t gw) const;
};

// A Nemotron Omni model's own weights (ModelWeights::family): its vision and sound weights, null
// for a pack without them. Read through family_weights_as<NemotronOmniModelWeights>.
struct NemotronOmniModelWeights final : FamilyWeights {
  std::shared_ptr<const NemotronOmniWeights> media;
};

// Whether config.json's model_type names the family ("NemotronH_Nano_Omni_Reasoning_V3" exactly,
// or "nemotron_h_nano_omni" in any ASCII case).
bool is_nemotron_omni_model_type(const std::optional<base::json::Value>& config);
// The pixel-shuffle factor of a downsample ratio in (0, 1]: the nearest integer to 1 / ratio in
// 32-bit float (halves away from zero), at least 1 (0.5 -> 2, 0.4 -> 3, 1.0 -> 1).
std::uint64_t nemotron_downsample_scale(float ratio);

// Nothing for another family (the map untouched).
LoadResult<std::optional<NemotronOmniWeights>> load_nemotron_omni_weights(
    const std::optional<base::json::Value>& config, LoadedTensors& tensors);

struct NemotronOmniError {
  enum class Kind : std::uint8_t { MediaWeightsMissing, GeometryInvalid, MediaScatterFailed, AudioUnavailable };
  Kind kind = Kind::GeometryInvalid;
  std::string detail;

  std::string message() const;
};

// "pixel tensor size overflow" or "pixel buffer length {} != 3*H*W (3x{}x{})".
base::Result<void, std::string> validate_omni_pixel_buffer_len(std::size_t len, std::uint32_t height,
                                                               std::uint32_t width);

// The prompt's token embeddings `embeddings` [1, L, D] with every image's and clip's rows written
// over its placeholder span.
base::Result<MlxArray, NemotronOmniError> splice_omni_media(std::uint64_t hidden, const ModelWeights& weights,
                                                            MlxArray embeddings,
                                                            const core::NemotronOmniRuntimeInputs& inputs);
// The same from the token ids.
base::Result<MlxArray, NemotronOmniError> build_omni_prefill_embeddings(std::uint64_t hidden,
                                                                        const ModelWeights& weights,
                                                                        std::span<const std::uint32_t> tokens,
                                                                        const core::NemotronOmniRuntimeInputs& inputs);

}  // namespace zo::model
