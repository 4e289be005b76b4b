// The shared core of softmax attention: head-major layouts, scaled-dot-product attention over
// the keys and values the KV cache hands over (with its dedicated routes for 2 to 8 query
// rows), and the flattening of the output back to hidden rows.
//
// Layouts: projections [B, S, H*D]; attention works on [B, H, S, D] queries and [B, Hkv, L, D]
// keys and values (H a multiple of Hkv). Masks are boolean [S, L], true = visible; no mask
// means the library's causal mode for S > 1 and no mask for S = 1.
//
// A failure of the library's attention is fatal (MlxFatalError outside closure bodies); no
// route reports an error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mlx_sys/array.h"

namespace zo::model {
struct ModelConfig;
}  // namespace zo::model

namespace zo::model::layers {

using mlx_sys::MlxArray;

// Zero-copy [B, H, S, D] view of a row-contiguous [B, S, H*D] projection.
MlxArray bhsd_view_from_proj(const MlxArray& proj, int32_t heads, int32_t head_dim, int32_t seq);

// Values in [B, H, S, D], with a weightless RMS norm over D when `norm`.
MlxArray prepare_value_bhsd_from_proj(const MlxArray& proj, bool norm, int32_t heads, int32_t head_dim, int32_t seq,
                                      float eps);
// Input [B, S, H, D].
MlxArray prepare_value_bhsd(const MlxArray& v, bool norm, int32_t heads, int32_t head_dim, int32_t seq, float eps);

// Attention output [B, H, S, D] in q's dtype. `window` applies only where this operation
// builds its own mask or slices keys; `ring_ordered_keys` tells that keys are in ring-slot
// order (set exactly when the layer mask is a ring mask).
MlxArray full_precision_attention_with_window(const MlxArray& q, const MlxArray& k, const MlxArray& v, int32_t seq,
                                              const MlxArray* mask, std::optional<uint64_t> window,
                                              bool ring_ordered_keys, float scale);

// [B, H, S, D] -> [B, S, H*D].
MlxArray flatten_attention_output_bhsd(const MlxArray& out, int32_t seq, int32_t heads, int32_t head_dim);

// A contiguous copy of the last row of a [B, S, H] input with S > 1, when enabled.
std::optional<MlxArray> qwen_prefill_maybe_last_token_bsh(const MlxArray& x, bool enabled);

// The boolean [S, L] causal mask of a chunk of S queries ending at key L - 1 (offset L - S),
// limited to the last `window` keys of each query when given.
MlxArray own_causal_mask(int32_t seq, int32_t keys, std::optional<uint64_t> window);

}  // namespace zo::model::layers
