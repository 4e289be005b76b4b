// The dequantised-dense route of long prefills: for the families whose layers set
// LayerFlag::kQwenPrefillDequantDenseFamily, a projection of enough rows multiplies by a dense,
// dequantised, transposed copy of a quantised weight instead of running the quantised product.
// ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE picks the form (off; cached per thread; transient, rebuilt
// per call) and ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE_MIN_SEQ the least row count (never below 2).
//
//   if (qwen_prefill_dequant_dense_applies(x))
//     if (auto wt = prefill_dequant_weight_t(w)) y = ops::matmul(x, *wt);  // [.., K] · [K, N]
//
// The cache is per thread (no locks); a cached copy is served only for the weight array it
// was built from.
#pragma once

#include <optional>

#include "mlx_sys/array.h"
#include "model/weights/quantized_weight.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// The thread's family flag is set, the mode is not off, and x has at least max(min rows, 2)
// rows (its second-to-last dimension; the only one of a one-axis x; none for a scalar).
bool qwen_prefill_dequant_dense_applies(const MlxArray& x);

// The dequantised weight, transposed to [K, N], in the activation element type; nothing when
// the mode is off or `w` is not quantised. Cached mode evaluates it once per weight and thread.
std::optional<MlxArray> prefill_dequant_weight_t(const QuantizedWeight& w);

}  // namespace zo::model::layers
