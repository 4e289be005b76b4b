// Per-layer attention masks of one forward chunk. Most layers need none (the library's causal
// mode is exact) and many share one, so each distinct mask is built once and every layer gets a
// shared handle or nothing.
//
//   LayerMasks masks = build_layer_masks_for_forward(config, n_layers, S, L, cache);
//   const MlxArray* m = masks[il] ? &*masks[il] : nullptr;   // pass to attention
//
// Masks are boolean [S, L], true = visible; S is the chunk's query rows and L the keys the
// attention will see. A media range (start, end) is inclusive on both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mlx_sys/array.h"

namespace zo::model {
struct ModelConfig;
class MlxKVCache;
}  // namespace zo::model

namespace zo::model::layers {

using mlx_sys::MlxArray;
using LayerMasks = std::vector<std::optional<MlxArray>>;
using MediaRange = std::pair<uint64_t, uint64_t>;

std::optional<MlxArray> attention_mask_array(uint64_t s, uint64_t l, std::optional<uint64_t> window);
LayerMasks build_layer_masks(const ModelConfig& config, size_t n_layers, uint64_t s, uint64_t l);
// Ring masks for rotating sliding-window decode; otherwise build_layer_masks.
LayerMasks build_layer_masks_for_forward(const ModelConfig& config, size_t n_layers, uint64_t s, uint64_t l,
                                         const MlxKVCache& cache);
LayerMasks build_layer_masks_with_media_ranges(const ModelConfig& config, size_t n_layers, uint64_t s, uint64_t l,
                                               const std::vector<MediaRange>& ranges);
// Causal (windowed when given) plus both directions inside every media range.
MlxArray media_prefix_mask_array(uint64_t s, uint64_t l, std::optional<uint64_t> window,
                                 const std::vector<MediaRange>& ranges);
// [C, P + C]: the whole prefix, and canvas column j from row i when |i - j| < band.
MlxArray build_bidirectional_canvas_mask(uint64_t canvas_len, uint64_t prefix_len, uint64_t band);
// [S, capacity]: query start + i sees keys 0 ..= start + i; `start` is a one-element array.
MlxArray fixed_capacity_causal_mask(const MlxArray& start, int32_t s, int32_t capacity);

}  // namespace zo::model::layers
