// The MiniCPM-V 4.6 image encoder: the channels-last pixels of one image in, its soft tokens of
// the language model's width out. A strided convolution embeds the patches, a bucketed lookup
// of the square position table adds positions, pre-norm encoder layers follow with the window
// merger (VitMerger) after the configured layer, and after the final norm the merger blocks
// shrink the grid and project the tokens. Builds a lazy graph; evaluates nothing.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "mlx_sys/array.h"
#include "model/vision/minicpm_v46_weights.h"
#include "model/weights/model_weights.h"

namespace zo::model {

// Multi-head attention of each batch row without a mask: [B, Lq, D] queries over [B, Lk, D].
mlx_sys::MlxArray minicpm_attention_forward(const MiniCpmV46Attention& attn, const mlx_sys::MlxArray& query,
                                            const mlx_sys::MlxArray& key, const mlx_sys::MlxArray& value);

// The soft tokens [n, width] of one image through the tower, or the geometry text ("pixel
// buffer length {} != H*W*3 ({}x{}x3)", "pixel tensor {}, expected {}", "patch grid {}x{} is not
// divisible by VitMerger {}x{}", "post-ViT grid {}x{} is not divisible by merger {}x{}").
base::Result<mlx_sys::MlxArray, std::string> minicpm_v46_image_features(const MiniCpmV46VisionWeights& weights,
                                                                        const core::MiniCpmV46ImageRuntimeInput& image);

// The MiniCPM-V 4.6 splice of a prefill: every image encoded in request order and its soft
// tokens written over [placeholder_index, placeholder_index + n) of `text` [1, L, hidden].
// Errors: "MiniCPM-V 4.6 image input requires a loaded vision tower", "MiniCPM-V 4.6 geometry
// invalid: {}", "MiniCPM-V 4.6 image scatter failed: {}".
base::Result<mlx_sys::MlxArray, std::string> minicpm_v46_prefill_embeddings(
    const ModelWeights& weights, mlx_sys::MlxArray text, std::span<const core::MiniCpmV46ImageRuntimeInput> images);

// The position-table row of every patch of an nh x nw grid on the side x side table, row-major.
std::vector<std::uint32_t> minicpm_position_ids(std::uint32_t nh, std::uint32_t nw, std::uint32_t side);

}  // namespace zo::model
