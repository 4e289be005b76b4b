// The attention half of a DeepSeek V4 layer. It attends over the layer's raw keys, cut to the
// sliding window, and on compressed layers over one compressed key per block of `ratio`
// tokens (families/deepseek_v4/compressor.h); on ratio-4 layers an indexer keeps only each query's
// `index_topk` best compressed blocks. One key head of width head_dim also serves as the value;
// the rotary tail of each head is rotated forward on queries and keys and back on the output.
// The output projection is grouped and low-rank.
//
//   MlxArray a = deepseek_v4_attention_forward(config, layer, h, cache, il, offset, mask);  // [1, L, D]
//
// Writes the layer's keys and compressor rows at the cache's length and never advances it.
// Batch 1. Broken invariants are fatal (base::CheckFailure) with the "DeepSeek V4 ..." texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// h: the input-normed mixed stream [1, L, D]; mask: the layer's mask from the trunk (chunks of
// two or more tokens) or null.
MlxArray deepseek_v4_attention_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& h,
                                       MlxKVCache& cache, size_t layer_index, uint64_t offset, const MlxArray* mask);

}  // namespace zo::model::layers
