// The weights of a multi-head latent attention layer (glm4_moe_lite, deepseek_v3/v32).
//
// The query and key-value down projections are joined into one projection at load (query rows
// first); the per-head embed (H x [R, Dn]) and unembed (H x [Dv, R]) matrices are taken as
// stored, or split from a joint key-value up projection `attention_kv_b` of H x (Dn + Dv) rows
// and R columns (requantised with its own group size and bits when it was quantised).
//
//   ZO_TRY(auto mla, load_glm_mla_attention_weights(specs, tensors, il, m.mla_attention, m.attention_head_count));
//   layer.mla = std::make_shared<GlmMlaAttentionWeights>(std::move(mla));
//
// Runs on the loading thread; the record is read-only afterwards.
#pragma once

#include <cstdint>
#include <utility>

#include "core/manifest/blocks.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

struct GlmMlaAttentionWeights {
  QuantizedWeight q_a_kv_a_proj;  // [q_lora_rank + R + Dr, hidden]
  MlxArray q_a_norm;              // [q_lora_rank]
  QuantizedWeight q_b_proj;       // [H * (Dn + Dr), q_lora_rank]
  MlxArray kv_a_norm;             // [R]
  QuantizedWeight embed_q;        // [H, R, Dn]
  QuantizedWeight unembed_out;    // [H, Dv, R]
};

// Errors: "required tensor role missing: glm_q_a_proj[Some(3)]" and the like, the errors of the
// takers, of the join and of the kv_b split.
LoadResult<GlmMlaAttentionWeights> load_glm_mla_attention_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                  LayerSelector layer,
                                                                  const core::NativeMlaAttentionConfig& mla,
                                                                  uint32_t attention_head_count);

// (embed_q [H, R, Dn], unembed_out [H, Dv, R]) from kv_b [H * (Dn + Dv), R]. Errors (invalid
// layer tensor layout): "mla_attention.qk_nope_head_dim missing" (and value_head_dim,
// kv_lora_rank), "deepseek_kv_b_proj must have shape [12, 4], got [10, 4]".
LoadResult<std::pair<QuantizedWeight, QuantizedWeight>> split_deepseek_kv_b_projection(
    QuantizedWeight kv_b, const core::NativeMlaAttentionConfig& mla, uint32_t attention_head_count);

}  // namespace zo::model
