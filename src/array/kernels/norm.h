// Row normalisations over the last axis: RMS norm and layer norm.
//
// x is [rows, D] with contiguous rows at a row stride; the optional weight (and bias) are
// [D] vectors with an element stride (0 broadcasts one value). Statistics are computed in
// float32; the normalised value is rounded to the output type and then scaled by the weight
// (and shifted by the bias), the way a separate multiply in the output type would do it.
#pragma once

#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

struct NormArgs {
  const void* x = nullptr;
  Dtype x_elem = Dtype::Float32;
  int64_t x_row_stride = 0;
  int64_t D = 0;
  const void* weight = nullptr;  // optional
  Dtype w_elem = Dtype::Float32;
  int64_t w_stride = 1;
  const void* bias = nullptr;  // optional, layer norm only
  Dtype b_elem = Dtype::Float32;
  int64_t b_stride = 1;
  float eps = 1e-5f;
  void* y = nullptr;  // [rows, D] contiguous
  Dtype y_elem = Dtype::Float32;
};

// y = x * rsqrt(mean(x^2) + eps) [* weight], rows [r0, r1).
void rms_norm(const NormArgs& args, int64_t r0, int64_t r1);

// rms_norm through the plain loop only (the reference of the SIMD one).
void rms_norm_scalar(const NormArgs& args, int64_t r0, int64_t r1);

// y = (x - mean) * rsqrt(var + eps) [* weight] [+ bias], rows [r0, r1).
void layer_norm(const NormArgs& args, int64_t r0, int64_t r1);

}  // namespace zo::array::kernels
