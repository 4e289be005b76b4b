// Rotary position embedding.
//
// x is viewed as [B, H, S, D] with contiguous rows (B = first axis, H = product of the axes
// between the first and the last two, S = positions, D = features). Token s of batch row b
// sits at position p = (offset[b] + s) * scale (a single offset broadcasts). The first
// `dims` features are rotated in pairs by angle theta_j = p * inv_freq_j, j < dims / 2,
// where inv_freq_j = 1 / freqs[j] when a period table is given, else base^(-2j / dims); an
// infinite period leaves its pair unrotated and a negative scale rotates backwards. Pairs
// are (2j, 2j + 1) in the traditional layout, else (j, j + dims / 2). Features past `dims`
// are copied. Arithmetic in float32, result rounded to x's type.
#pragma once

#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

struct RopeArgs {
  const void* x = nullptr;
  Dtype elem = Dtype::Float32;
  int64_t B = 1, H = 1, S = 1, D = 0;
  int dims = 0;
  bool traditional = false;
  float base = 10000.0f;
  float scale = 1.0f;
  const int32_t* offsets = nullptr;  // n_offsets values: 1 (broadcast) or B
  int64_t n_offsets = 1;
  const float* freqs = nullptr;  // optional, dims / 2 periods (already float32)
  int64_t freqs_stride = 1;
  void* y = nullptr;  // same layout and type as x
};

// Rotates rows [r0, r1) of the flattened [B * H * S, D] view.
void rope(const RopeArgs& args, int64_t r0, int64_t r1);

}  // namespace zo::array::kernels
