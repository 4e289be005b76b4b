// The Gemma 4 standard vision encoder: one picture's soft-token pixel blocks cut into patches,
// embedded with the two-axis position table, run through the tower's layers with two-axis
// rotary attention over every patch of the picture, mean-pooled back into one row per soft
// token and projected into the text width. Lazy graphs only; nothing is evaluated here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/multimodal/gemma4_unified_inputs.h"
#include "model/families/gemma4/gemma4_vl_weights.h"

namespace zo::model {

// The rotary tables of a patch sequence: cosine and sine for the column axis and for the row
// axis, each [1, N, 1, head_dim / 2] float32.
struct Gemma4VisionRope {
  MlxArray cos_x, sin_x, cos_y, sin_y;
  std::int32_t half = 0;

  // `positions`: (column, row) of every patch.
  static Gemma4VisionRope make(std::span<const std::array<std::uint32_t, 2>> positions, std::uint64_t head_dim,
                               float theta);
  // x [1, N, heads, head_dim]: the first half rotated by column, the second by row.
  MlxArray apply(const MlxArray& x) const;
};

// The soft tokens [S, D] of one picture: S pixel blocks of (p*k)² * 3 values (channel fastest)
// at the soft-grid positions (column, row). Errors are plain texts (the caller prefixes them).
base::Result<MlxArray, std::string> embed_standard_pixels(const Gemma4VlVisionWeights& tower,
                                                          std::span<const float> pixel_values,
                                                          std::span<const core::Gemma4PatchPosition> positions,
                                                          std::uint64_t soft_tokens, std::uint64_t text_hidden);

}  // namespace zo::model
