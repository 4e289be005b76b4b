/*
 * Decides when an input has enough rows for the dense route and supplies the transposed,
 * dequantised weight for it. The gate looks at the layer flag, the mode and the shape of x, while
 * the builder looks only at the mode and the weight, so it is the caller's job to ask the gate
 * first. Transient mode goes straight to the dequantising helper; the cached mode puts a
 * thread-local map in front of it.
 */
#include "model/layers/prefill_dequant.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/layers/layer_scopes.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using fastpath::PrefillDequantDenseMode;

struct CachedDense {
  const void* weight_identity;  // the packed weight array the copy was built from
  MlxArray weight_t;
};

// Keyed by the weight record's address; the identity check keeps a record that reuses a freed
// record's address from being served the old copy.
thread_local std::unordered_map<const QuantizedWeight*, CachedDense> t_dense_t;

// Dereferences w.scales unchecked, so the caller must have ruled out an unquantised weight.
MlxArray dequantized_t(const QuantizedWeight& w) {
  const mlx_sys::QuantMode mode = w.mlx_quantization_mode();
  const MlxArray* biases = (mode == mlx_sys::QuantMode::Affine && w.biases) ? &*w.biases : nullptr;
  const MlxArray dense =
      ops::dequantize_with_mode(w.weight, *w.scales, biases, w.group_size, w.bits, mode, fastpath::activation_dtype());
  return ops::transpose(dense, {1, 0});
}

}  // namespace

bool qwen_prefill_dequant_dense_applies(const MlxArray& x) {
  if (!layer_flag(LayerFlag::kQwenPrefillDequantDenseFamily)) return false;
  if (fastpath::qwen_prefill_dequant_dense_mode() == PrefillDequantDenseMode::Off) return false;
  const std::vector<int32_t> s = x.shape();
  // Leading dimensions are not multiplied in: [1, 16, K] counts as 16 rows, but [4, 1, K] as one.
  const int64_t rows = s.size() >= 2 ? s[s.size() - 2] : s.size() == 1 ? s[0] : 0;
  return rows >= std::max<int64_t>(fastpath::qwen_prefill_dequant_dense_min_seq(), 2);
}

std::optional<MlxArray> prefill_dequant_weight_t(const QuantizedWeight& w) {
  const PrefillDequantDenseMode mode = fastpath::qwen_prefill_dequant_dense_mode();
  if (mode == PrefillDequantDenseMode::Off || !w.scales) return std::nullopt;
  if (mode == PrefillDequantDenseMode::Transient) return dequantized_t(w);
  const void* identity = w.weight.identity();
  auto it = t_dense_t.find(&w);
  if (it != t_dense_t.end() && it->second.weight_identity == identity) return it->second.weight_t;
  MlxArray wt = dequantized_t(w);
  // MLX is lazy; evaluating before storing lets later calls reuse computed data, not a pending
  // graph.
  mlx_sys::eval({&wt});
  // Must overwrite: after an identity mismatch the key is still present, and emplace would keep
  // the stale copy.
  t_dense_t.insert_or_assign(&w, CachedDense{identity, wt});
  return wt;
}

}  // namespace zo::model::layers
