// The dense product of a few rows against a weight stored transposed: y = x · weight_t, with
// weight_t [K, N] row-contiguous (QuantizedWeight::weight_t). Each output column is summed over
// K in one fixed order whatever the number of rows, so a row's result does not depend on the
// rows projected with it. The projection routes take it for dense weights under
// ZO_MLX_DENSE_WIDE_GEMV; the language-model-head verify projection calls it directly.
//
//   if (auto y = dense_wide_gemv_weight_t(x, *w.weight_t)) ...  // [.., K] -> [.., N], x's dtype
//
// Runs on the calling thread; no state.
#pragma once

#include <optional>

#include "mlx_sys/array.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// x · weight_t in x's dtype (accumulated in float32, rounded once), with x's leading axes and N
// last; nothing (the caller takes its library product) unless x and weight_t are float16,
// float32 or bfloat16, weight_t is [K, N] with K, N >= 1, x has at least one axis and its last
// dimension is K, and x holds 1 to 8 rows (all dimensions but the last, without 32-bit overflow).
std::optional<MlxArray> dense_wide_gemv_weight_t(const MlxArray& x, const MlxArray& weight_t);

}  // namespace zo::model::layers
