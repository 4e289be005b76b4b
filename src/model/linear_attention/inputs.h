// The input projections of a linear-attention layer: x [1, S, hidden] becomes the mixed q/k/v
// stream qkv [1, S, C], the output gate z [1, S, Hv, Dv] and the per-value-head gate logits
// a (decay) and b (step size), both [1, S, Hv].
//
// Routes, first that applies: split projections (four products); in the exact scope, a verify
// window of an MXFP4 pair as one product of the joined pair (compiled with its unpacking where
// it can be); with ZO_MLX_QWEN_LA_FUSED_QKVZ_BA_QMM, one product of the joined pair; outside the
// exact scope's decode steps and verify windows, the direct native entry of the Qwen hybrid
// families (one call over both packed weights); the generic packed route (two products, then
// the per-key-head unpacking of linear_attention_weights.h). All give the same four arrays.
//
// Two thread-local input-norm bindings let the layer move its input RMS norm into this stage:
// while one is bound, x arrives raw and is normalised here. The layer binds and unbinds them
// around one mixer call (ScopedLaNormBinding).
#pragma once

#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {

using mlx_sys::MlxArray;

struct LinearAttentionInputs {
  MlxArray qkv;  // [B, S, C]
  MlxArray z;    // [B, S, Hv, Dv]
  MlxArray a;    // [B, S, Hv]
  MlxArray b;    // [B, S, Hv]
};

// The input projections of x [B, S, hidden], of the rows' relation `rows`.
LinearAttentionInputs linear_attention_inputs(const ModelConfig& config, const LinearAttentionWeights& weights,
                                              const MlxArray& x, bool profiling, mlx_sys::ops::QmmRows rows);

// A contiguous, evaluated copy of a projection weight for long prefills, kept for the life of
// the calling thread (one per source weight).
QuantizedWeight cached_prefill_la_contiguous_weight(const QuantizedWeight& weight);

// Unpacks the outputs of the packed projections: qkvz [B, S, Hk·(2·Dk + 2·n·Dv)] and
// ba [B, S, Hk·2·n] (n = Hv / Hk).
LinearAttentionInputs split_packed_qkvz_ba_projection(const LinearAttentionConfig& config, const MlxArray& qkvz,
                                                      const MlxArray& ba);

// An input RMS norm (weight, epsilon) moved into the projection stage.
struct LaNormBinding {
  MlxArray weight;
  float eps = 0;
};
enum class LaNormSlot { kNormQkvzFuse, kExactAttnNorm };
// Binds `binding` to the slot for this thread until destruction, then restores the previous value.
class ScopedLaNormBinding {
 public:
  ScopedLaNormBinding(LaNormSlot slot, std::optional<LaNormBinding> binding);
  ~ScopedLaNormBinding();
  ScopedLaNormBinding(const ScopedLaNormBinding&) = delete;
  ScopedLaNormBinding& operator=(const ScopedLaNormBinding&) = delete;

 private:
  void set(std::optional<LaNormBinding> binding) const;
  LaNormSlot slot_;
  std::optional<LaNormBinding> previous_;
};
bool la_norm_bound(LaNormSlot slot);
// Replace this thread's binding of the fused qkvz norm / of the exact attention norm (none
// clears it), releasing the previous one. ScopedLaNormBinding sets and restores through these.
void set_qwen_la_norm_qkvz_fuse_weights(std::optional<LaNormBinding> binding);
void set_qwen_la_exact_attn_norm(std::optional<LaNormBinding> binding);
// x RMS-normalised with the bound exact attention norm when one is bound; x itself otherwise.
MlxArray apply_bound_exact_attn_norm(const MlxArray& x);

}  // namespace zo::model::linear_attention
