// The Unlimited-OCR document encoder as loaded: a SAM image encoder (windowed vision transformer
// with decomposed relative positions and a convolutional neck), a CLIP vision transformer over
// the SAM features, the projector into the text width and the two separator rows.
//
// The weight loader calls load_unlimited_ocr_vision_weights once per model load; a checkpoint
// without SAM tensors yields no record. Position tables for the 640-pixel tiles (a 40 x 40 SAM
// grid, a 10 x 10 CLIP grid) and the relative-position tables of the global SAM blocks are
// resized here, on the host, so that no request resizes. Read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/ocr/unlimited_ocr_error.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model::ocr {

inline constexpr std::size_t kSamBlocks = 12;
inline constexpr std::size_t kClipLayers = 24;
inline constexpr std::uint32_t kSamWindow = 14;
inline constexpr std::uint32_t kSamLocalGrid = 40;   // 640 / 16
inline constexpr std::uint32_t kClipLocalGrid = 10;  // 640 / 64

// A projection [out, in] with an optional bias.
struct DenseLinear {
  MlxArray weight;
  std::optional<MlxArray> bias;
};

// A convolution in the array library's layout [out, kh, kw, in].
struct DenseLinearLikeConv {
  MlxArray weight;
  std::optional<MlxArray> bias;
  int stride = 1;
  int padding = 0;
};

struct LayerNormW {
  MlxArray weight, bias;
  float eps = 1e-6f;
};

struct SamAttention {
  DenseLinear qkv, proj;
  std::optional<MlxArray> rel_pos_h, rel_pos_w;
  std::optional<MlxArray> rel_pos_h_local, rel_pos_w_local;  // global blocks: resized to 79 rows
};

struct SamBlock {
  LayerNormW norm1, norm2;
  SamAttention attn;
  DenseLinear lin1, lin2;
  std::uint32_t window = kSamWindow;  // 0: global attention
};

struct SamEncoder {
  DenseLinearLikeConv patch_embed;
  MlxArray pos_embed;        // [1, 64, 64, C]
  MlxArray pos_embed_local;  // [1, 40, 40, C]
  std::vector<SamBlock> blocks;
  DenseLinearLikeConv neck0;
  LayerNormW neck1;
  DenseLinearLikeConv neck2;
  LayerNormW neck3;
  DenseLinearLikeConv net_2, net_3;
};

struct ClipEncoderLayer {
  LayerNormW layer_norm1, layer_norm2;
  DenseLinear qkv_proj, out_proj, fc1, fc2;
};

struct ClipVision {
  MlxArray class_embedding;
  DenseLinearLikeConv patch_embedding;  // loaded, never applied
  MlxArray position_embedding;          // [257, C]
  MlxArray position_embedding_local;    // [101, C]
  LayerNormW pre_layrnorm;
  std::vector<ClipEncoderLayer> layers;
};

}  // namespace zo::model::ocr

namespace zo::model {

// The document vision tower: the SAM and CLIP encoders, the projector and the separator rows.
struct UnlimitedOcrVisionWeights {
  ocr::SamEncoder sam;
  ocr::ClipVision clip;
  QuantizedWeight projector;
  MlxArray image_newline, view_separator;  // [D] each
};

// An Unlimited-OCR model's own weights (ModelWeights::family): its document vision tower, null
// for a pack without one. Read through family_weights_as<UnlimitedOcrModelWeights>.
struct UnlimitedOcrModelWeights final : FamilyWeights {
  std::shared_ptr<const UnlimitedOcrVisionWeights> vision;
};

}  // namespace zo::model

namespace zo::model::ocr {

// Blocks 2, 5, 8 and 11 attend globally.
bool is_sam_global_block(std::size_t index);

// Per output position along one axis: the input indices and their normalised weights (cubic
// convolution, a = -0.5 stretched by the shrink factor with antialiasing, a = -0.75 with
// support 2 without; taps outside the input are skipped).
struct CubicTap {
  std::uint32_t index;
  float weight;
};
std::vector<std::vector<CubicTap>> cubic_axis_weights(std::uint32_t in, std::uint32_t out, bool antialias);
// values [h, w, c] (float, row-major) -> [out_h, out_w, c], first along the height.
std::vector<float> resize_hwc_cubic(std::span<const float> values, std::uint32_t h, std::uint32_t w, std::uint32_t c,
                                    std::uint32_t out_h, std::uint32_t out_w, bool antialias);
// table [L, C] -> [79, C] by linear interpolation at i * L / 79.
std::vector<float> resize_relative_position(std::span<const float> table, std::uint32_t rows, std::uint32_t c);

base::Result<SamEncoder, UnlimitedOcrError> load_sam(LoadedTensors& tensors);
base::Result<ClipVision, UnlimitedOcrError> load_clip(LoadedTensors& tensors);
// Nothing when the map holds no SAM tensor (and the manifest names no projector).
base::Result<std::optional<UnlimitedOcrVisionWeights>, WeightLoadError> load_unlimited_ocr_vision_weights(
    TensorSpecs specs, LoadedTensors& tensors);

}  // namespace zo::model::ocr
