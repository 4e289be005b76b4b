// Gemma 4's tuning of the generic code for its prefill shapes: the feed-forward and projection
// routes the family's layer hands to the shared blocks (layers/layer_tuning.h), the chunk
// forward's hints (ChunkTuningHooks, through the module row), and the early evaluation of a first
// chunk's keys and values.
#pragma once

#include <cstdint>
#include <string_view>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/layer_tuning.h"

namespace zo::model::families {

using mlx_sys::MlxArray;

// Starts evaluating the keys and values of a chunk of exactly 128 rows early, when
// ZO_MLX_GEMMA4_ASYNC_FIRST_KV_P128 is on and the family (non-empty, its traits found ignoring
// case) is in the Gemma 4 prefill tuning group; otherwise does nothing.
void gemma4_prefill_maybe_async_first_kv(const MlxArray& k, const MlxArray& v, std::string_view family, int32_t seq);
void gemma4_prefill_maybe_async_first_kv(const MlxArray& k, const MlxArray& v, const ModelConfig& config, int32_t seq);

// The route choices of the Gemma 4 layers over the shared blocks: the compiled packed
// feed-forward from 128 rows (ZO_MLX_GEMMA4_PACKED_FFN_COMPILE_P128), the split feed-forward of
// prefill chunks of 127 rows or more (ZO_MLX_GEMMA4_SPLIT_PREFILL_FFN), the two-stream and
// asynchronous gate and up products of 128-row chunks (ZO_MLX_GEMMA4_DUAL_STREAM_GATE_UP_P128,
// ZO_MLX_GEMMA4_ASYNC_DUAL_GATE_UP_P128), and separate q/k/v projections for one sequence's
// chunks of 127 to 511 rows.
const layers::LayerTuning& gemma4_layer_tuning();

// The Gemma 4 tuning of the chunk forward (ChunkTuningHooks) for chunks of 128 rows or more: the
// embedding lookup without its clip (ZO_MLX_GEMMA4_PREFILL_SKIP_UNUSED_EMBED_CLIP), dequantised to
// bfloat16 and kept in that type (ZO_MLX_GEMMA4_PREFILL_BF16_EMBED), the attention's float32 path
// skipped (ZO_MLX_GEMMA4_PREFILL_SKIP_UNUSED_F32_SDPA), a first chunk's masks left unbuilt
// (ZO_MLX_GEMMA4_PREFILL_SKIP_UNUSED_LAYER_MASKS), and the pipeline hint between the layers of a
// 128-row chunk (ZO_MLX_GEMMA4_PREFILL_PIPELINE_HINT_P128).
const ChunkTuningHooks& gemma4_chunk_tuning();

}  // namespace zo::model::families
