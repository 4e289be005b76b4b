// Rebuilding a gated-delta layer's state after a verify window of which only the first p rows
// are accepted (speculative decoding).
//
// The verify forward (core.h) ran S rows with the cache's linear prefix capture open and left
// stashes in the verify cache; the cache as it stood before the window still holds the layer's
// states before it. replay_linear_attention_mtp_prefix recomputes the states after exactly p
// rows from them, with the same operations single-token decoding uses, so the result equals
// decoding the p accepted tokens one by one:
//   - processed route (processed q, k, v stashed and a convolution tail before the window):
//     the recurrence over the first p rows; the tail after p rows from the stashed stream;
//   - recompute route (projection stash only): the post-input stage and the recurrence over the
//     first p rows of the stashed stream;
//   - tape route (a tape stash, which takes precedence): the keys of the first p rows from the
//     post-input stage and the recorded per-step deltas (replay_gated_delta_tape).
//
//   for (layer il of the linear layers, in order)
//     if (!replay_linear_attention_mtp_prefix(config, weights.layers[il], before, verify, il, p)) fallback();
//
// Forward thread of the request; both caches belong to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::linear_attention {

using mlx_sys::MlxArray;

// True when layer `layer_index` of `verify` now holds the states after p window rows; false
// (nothing changed) without the linear-attention block or weights, p >= 2^31, or stashes that
// cannot give p rows (missing, batch other than 1, shorter than p).
bool replay_linear_attention_mtp_prefix(const ModelConfig& config, const LayerWeights& layer, const MlxKVCache& before,
                                        MlxKVCache& verify, size_t layer_index, uint64_t p);

// The first `length` positions along axis 1 (axis kept); none unless the array has rank >= 2,
// batch 1 and at least `length` positions, and length > 0.
std::optional<MlxArray> mtp_projection_prefix(const MlxArray& x, uint64_t length);

}  // namespace zo::model::linear_attention
