// One-token decode attention straight over a paged layer's slab: the kernel
// "zo_fa_paged_decode_attention_v1" walks the block table and reads every key and value row
// where it lies, with no gather of the layer.
//
//   std::optional<MlxArray> out = paged_decode_attention(q, view, scale, false);
//   cache.record_paged_attention(out.has_value());
//   MlxArray attn = out ? *out : dense attention over std::move(kv).into_dense();
//
// Numerics: single-pass online softmax over all keys (the query is the newest token and sees
// every cached key), products and sums in float32, one conversion to the query's type at the
// store. It agrees with dense softmax attention within float rounding, not bit for bit.
//
// Thread rules: any thread; the kernel object and the record of kernel configurations that
// have run are process-wide.
#pragma once

#include <optional>

#include "mlx_sys/array.h"
#include "model/kv/paged_fa_layer.h"

namespace zo::model {

// The attention output [1, Hq, 1, D] in q's dtype, or nullopt when the call does not qualify
// (more than one query row, a mask, head_dim not a power of two up to 256, dtypes, shapes) or
// the kernel failed; the caller then attends densely over the view's materialised keys.
// `q` is [1, Hq, 1, D] after rotary embedding.
std::optional<mlx_sys::MlxArray> paged_decode_attention(const mlx_sys::MlxArray& q, const PagedAttentionView& view,
                                                        float scale, bool has_mask);

}  // namespace zo::model
