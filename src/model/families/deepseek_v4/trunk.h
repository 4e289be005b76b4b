// The DeepSeek V4 trunk: every forward of a DeepSeek V4 model (prompt chunks, decode steps,
// verify windows) runs here instead of the per-layer dispatcher, because its layers carry
// `hc_mult` residual streams packed side by side ([1, L, hc * hidden]) instead of one.
//
//   MlxArray packed = deepseek_v4_forward_trunk(config, weights, ids, cache, cache.seq_len());
//   auto [logits, packed2] = deepseek_v4_forward_all_positions_with_packed(config, weights, ids, cache, offset);
//
// The trunk writes every layer's keys and compressor rows at the cache's length; the caller
// advances the cache by the chunk length afterwards. Model worker thread. Broken invariants are
// fatal (base::CheckFailure).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

// The packed residual [1, L, hc * hidden] after the last layer. REQUIRES: ids not empty;
// offset is the cache's length.
MlxArray deepseek_v4_forward_trunk(const ModelConfig& config, const ModelWeights& weights,
                                   std::span<const uint32_t> ids, MlxKVCache& cache, uint64_t offset);

// The same over a uint32 id array [n].
MlxArray deepseek_v4_forward_trunk_ids(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids,
                                       MlxKVCache& cache, uint64_t offset);

// The streams of a packed residual collapsed into the hidden rows [1, L, hidden] that the final
// norm and the LM head read. Fatal without the model's head-collapse weights.
MlxArray deepseek_v4_collapsed(const ModelConfig& config, const ModelWeights& weights, const MlxArray& packed);

// (float32, soft-capped logits of every position [L, vocab], the packed residual).
std::pair<MlxArray, MlxArray> deepseek_v4_forward_all_positions_with_packed(const ModelConfig& config,
                                                                            const ModelWeights& weights,
                                                                            std::span<const uint32_t> ids,
                                                                            MlxKVCache& cache, uint64_t offset);

}  // namespace zo::model::forward
