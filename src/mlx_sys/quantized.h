// Quantisation wrappers (operation-wrapper failure rule) and the quantisation modes of packed
// weights.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"

namespace mlx_sys {

// The modes of packed weights. The values are the mode codes kept in weight contract words and
// cache keys.
enum class QuantMode : uint8_t { Affine = 0, Mxfp4 = 1, Mxfp8 = 2, Nvfp4 = 3 };

// The runtime's text of a mode: "affine", "mxfp4", "mxfp8", "nvfp4".
const char* quant_mode_text(QuantMode mode);

}  // namespace mlx_sys

namespace mlx_sys::ops {

// [packed weight, scales, biases] in affine mode.
std::vector<MlxArray> quantize(const MlxArray& w, int32_t group_size, int32_t bits);
MlxArray dequantize(const MlxArray& w, const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                    int32_t bits);
// The result in `dtype`; std::nullopt stands for the "no output type" code 255 of the flat
// interface's callers, and the library then gives the result in the scales' type.
MlxArray dequantize_with_mode(const MlxArray& w, const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                              int32_t bits, QuantMode mode, std::optional<MlxDtype> dtype);
// How the rows of a quantised product relate (the runtime's rule, row_sharing.h): kAlone, each
// row its own position (its result that of the row alone where the product is batch-invariant);
// kShared, positions decoded together (a batched decode step, a verify window), which may take
// the int8 few-row kernel. Every product says which; a compiled graph keys on it.
enum class QmmRows : uint8_t { kAlone, kShared };
// The shim entries' `shared_rows` argument for products of `rows`.
inline bool shared_rows_of(QmmRows rows) { return rows == QmmRows::kShared; }

// x · wᵀ with the mode, the rows' relation held by the product's node.
MlxArray quantized_matmul_with_mode(const MlxArray& x, const MlxArray& w, const MlxArray& scales,
                                    const MlxArray* biases, int32_t group_size, int32_t bits, QuantMode mode,
                                    QmmRows rows);
MlxArray from_fp8(const MlxArray& x);

}  // namespace mlx_sys::ops
