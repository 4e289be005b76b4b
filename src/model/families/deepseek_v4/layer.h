// The DeepSeek V4 layer over the packed hyper-connection residual [1, L, hc * hidden]; it runs
// only inside the DeepSeek V4 trunk (families/deepseek_v4/trunk.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct DeepseekV4HeadWeights;
}  // namespace zo::model

namespace zo::model::families::deepseek_v4 {

using mlx_sys::MlxArray;

// token_ids [1, L] (hash-routed layers need them) and mask may be null.
MlxArray layer_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, MlxKVCache& cache,
                       std::size_t layer_index, std::uint64_t offset, const MlxArray* token_ids, const MlxArray* mask);
// The streams collapsed into one hidden state [1, L, hidden] for the final norm and LM head.
MlxArray collapse_for_head(const ModelConfig& config, const zo::model::DeepseekV4HeadWeights& head, const MlxArray& x);

}  // namespace zo::model::families::deepseek_v4
