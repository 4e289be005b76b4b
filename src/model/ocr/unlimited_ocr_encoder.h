// The two stages of the document encoder over a batch of views: SAM turns pixels
// [B, S, S, 3] (S = 1024 or 640) into a feature grid [B, S/64, S/64, C_out] (one cell per 64 x 64
// pixels), and CLIP treats those cells as its patch tokens: [B, 1 + (S/64)^2, 1024], a class token
// first. Both build lazy graphs on the calling thread and evaluate nothing.
#pragma once

#include <cstdint>

#include "model/ocr/unlimited_ocr_weights.h"

namespace zo::model::ocr {

MlxArray dense_forward(const DenseLinear& linear, const MlxArray& x);
MlxArray conv_forward(const DenseLinearLikeConv& conv, const MlxArray& x);
MlxArray norm_forward(const LayerNormW& norm, const MlxArray& x);

// Rows of `table` [L, d] for every (query, key) pair: [q_size, k_size, d].
MlxArray get_rel_pos(std::uint32_t q_size, std::uint32_t k_size, const MlxArray& table);

MlxArray sam_forward(const SamEncoder& sam, const MlxArray& pixels);
MlxArray clip_forward(const ClipVision& clip, const MlxArray& features);

}  // namespace zo::model::ocr
