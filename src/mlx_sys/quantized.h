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
// How the rows of a quantised product relate (the runtime's rule, row_sharing.h): kAlone, each
// row its own position (its result that of the row alone where the product is batch-invariant);
// kShared, positions decoded together (a batched decode step, a verify window), which may take
// the int8 few-row kernel; kThreadScope, the calling thread's ScopedQmmSharedRows decides, for
// the callers that do not pass their choice yet (TODO(#91): then this value and the scope go).
enum class QmmRows : uint8_t { kThreadScope, kAlone, kShared };
// Whether products built now with `rows` take the shared rows' kernels, as the shim entries'
// `shared_rows` argument says it: kShared, or kThreadScope inside the thread's shared scope.
bool shared_rows_of(QmmRows rows);

// x · wᵀ with the mode code, the rows' relation held by the product's node.
MlxArray quantized_matmul_with_mode(const MlxArray& x, const MlxArray& w, const MlxArray& scales,
                                    const MlxArray* biases, int32_t group_size, int32_t bits, uint8_t mode,
                                    QmmRows rows = QmmRows::kThreadScope);
MlxArray from_fp8(const MlxArray& x);

}  // namespace mlx_sys::ops
