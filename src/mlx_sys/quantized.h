// Quantisation wrappers (operation-wrapper failure rule). Mode codes: 0 "affine",
// 1 "mxfp4", 2 "mxfp8", 3 "nvfp4".
#pragma once

#include <cstdint>
#include <vector>

#include "mlx_sys/array.h"

namespace mlx_sys::ops {

inline constexpr uint8_t kNoDtype = 255;

// [packed weight, scales, biases] in affine mode.
std::vector<MlxArray> quantize(const MlxArray& w, int32_t group_size, int32_t bits);
MlxArray dequantize(const MlxArray& w, const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                    int32_t bits);
MlxArray dequantize_with_mode(const MlxArray& w, const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                              int32_t bits, uint8_t mode, uint8_t dtype_code);
MlxArray quantized_matmul_with_mode(const MlxArray& x, const MlxArray& w, const MlxArray& scales,
                                    const MlxArray* biases, int32_t group_size, int32_t bits, uint8_t mode);
MlxArray from_fp8(const MlxArray& x);

}  // namespace mlx_sys::ops
