// Multi-head latent attention (glm4_moe_lite, deepseek_v3/v32): only a compressed latent
// vector (R = kv_lora_rank) and one shared rotary key (Dr = qk_rope_head_dim) per token are
// cached, and attention runs in the latent space:
//
//   a       = x Wqkvaᵀ                          [1, L, q_lora_rank + R + Dr]
//   q       = rms(a[:q_lora]) Wqbᵀ              per head [Dn | Dr], the Dr part rotated
//   latent  = rms(a[q_lora : q_lora + R])       cached, serves as keys and values
//   k_pe    = rotate(a[q_lora + R :])           cached, shared by every head
//   q_abs   = q_nope · embed_h                  [1, H, L, R]
//   o_h     = softmax([q_abs ; q_pe] · [latent ; k_pe]ᵀ / √(Dn + Dr)) · latent · unembed_hᵀ
//   out     = concat_h(o_h) Woᵀ
//
// Rotation is the interleaved (traditional) form over Dr dimensions with the model's rope base.
// Broken invariants (no MLA configuration or weights, bad cache shapes) throw base::CheckFailure
// with fixed texts ("GLM MLA attention config"). The calling thread only.
#pragma once

#include <array>
#include <cstdint>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// (q_nope [1, H, L, Dn], rotated q_pe [1, H, L, Dr], latent view [1, 1, T, R], k_pe view
// [1, 1, T, Dr]) with T = cache length + L; appends the chunk's latent rows to the cache. `rows`:
// how the L rows relate, for the projections.
std::array<MlxArray, 4> glm_mla_project_and_cache_inputs(const ModelConfig& config, const LayerWeights& layer,
                                                         const MlxArray& x, MlxKVCache& cache, size_t layer_index,
                                                         uint64_t offset, mlx_sys::ops::QmmRows rows);

// x [1, L, hidden] (input-normed) -> attention output [1, L, hidden] before the residual add.
// `rows`: how the L rows relate, for every product.
MlxArray glm_mla_attention_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                   MlxKVCache& cache, size_t layer_index, uint64_t offset, mlx_sys::ops::QmmRows rows);

}  // namespace zo::model::layers
