// Channels-last convolution (conv1d is the H = 1 case).
//
//   x [N, H, W, Cin] contiguous, w [Cout, KH, KW, Cin / groups] contiguous,
//   y [N, Ho, Wo, Cout] with Ho = (H + 2 * pad_h - dil_h * (KH - 1) - 1) / stride_h + 1
//   (likewise Wo). Output channel o belongs to group o / (Cout / groups) and reads input
//   channels [group * Cin / groups, (group + 1) * Cin / groups). Zero padding. Float32
//   accumulation in a fixed order (kh, kw, c).
#pragma once

#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

struct ConvArgs {
  const void* x = nullptr;
  Dtype x_elem = Dtype::Float32;
  const void* w = nullptr;
  Dtype w_elem = Dtype::Float32;
  int64_t N = 1, H = 1, W = 1, Cin = 0, Cout = 0, KH = 1, KW = 1;
  int64_t stride_h = 1, stride_w = 1, pad_h = 0, pad_w = 0, dil_h = 1, dil_w = 1;
  int64_t groups = 1;
  int64_t Ho = 1, Wo = 1;
  void* y = nullptr;
  Dtype y_elem = Dtype::Float32;
};

// Output size along one axis, or a negative value when the kernel does not fit.
inline int64_t conv_out_size(int64_t in, int64_t k, int64_t stride, int64_t pad, int64_t dil) {
  const int64_t span = in + 2 * pad - dil * (k - 1) - 1;
  return span < 0 ? -1 : span / stride + 1;
}

// Computes output positions [r0, r1) of the flattened [N * Ho * Wo] positions.
void conv2d(const ConvArgs& args, int64_t r0, int64_t r1);

}  // namespace zo::array::kernels
