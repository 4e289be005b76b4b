// Query/key/value projection of an attention layer and its output projection.
//
//   QkvProjection p = qkv_project_inner(config, layer, x, head_dim, false, false, &layer.attn_norm, eps, nullptr);
//   ... attention over p.q / p.k / p.v ...
//   MlxArray y = attention_output_projection_with_post_norm_policy(attn, p.gate ? &*p.gate : nullptr,
//                                                                  *layer.o_proj, post_norm, false, eps);
//
// A packed qkv weight is used when its rows split cleanly into [queries (and per-head gates),
// keys, values] and the call allows it; otherwise the separate q/k/v weights. A layer without
// v_proj shares its keys as values.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/layers/layer_tuning.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

struct QkvProjection {
  MlxArray q;  // [B, S, H*D]
  MlxArray k;  // [B, S, Hkv*D]
  MlxArray v;  // like k
  bool has_gate = false;
  std::optional<MlxArray> gate;  // [B, S, H*D] with attn_output_gate
};

// `input_norm`: the layer's input RMS norm weight, applied here when given. `q_input` replaces
// the query projection's input on the separate-weight route. Stops the call
// (base::CheckFailure) when the separate route lacks q_proj or k_proj. `rows`: how the rows of x
// relate, passed to every product (layers/projection.h), the fused norm-and-product included.
// `tuning`: the family's route choices (layer_tuning.h), null for the shared ones.
QkvProjection qkv_project_inner(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                int32_t head_dim, bool keep_packed, bool batch_invariant, const MlxArray* input_norm,
                                float eps, const MlxArray* q_input, QmmRows rows, const LayerTuning* tuning = nullptr);

// attn * sigmoid(gate) (when a gate is given) projected by o_proj.
MlxArray attention_output_projection_with_policy(const MlxArray& attn, const MlxArray* gate,
                                                 const QuantizedWeight& o_proj, bool batch_invariant, QmmRows rows);
// The same, then the post norm (fused with the product when switched on).
MlxArray attention_output_projection_with_post_norm_policy(const MlxArray& attn, const MlxArray* gate,
                                                           const QuantizedWeight& o_proj, const MlxArray* post_norm,
                                                           bool batch_invariant, float eps, QmmRows rows);

// A contiguous copy of the weight, built once per thread and weight (see weight_keyed_cache.h).
QuantizedWeight cached_prefill_attn_contiguous_weight(const QuantizedWeight& weight);

}  // namespace zo::model::layers
