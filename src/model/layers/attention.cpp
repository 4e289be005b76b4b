/*
 * Runs softmax attention over head-major queries, keys and values, and holds the layout changes
 * before and after it. full_precision_attention_with_window tries its routes in order and returns
 * from the first that fits. Short multi-row chunks may be folded into the batch axis or looped row
 * by row, so that a query is computed as a one-row step, and other multi-row input may be raised
 * to float32. Which route runs depends on switches and scopes set for the calling thread as well
 * as on the shapes.
 */
#include "model/layers/attention.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/kv/attention_mask.h"
#include "model/layers/layer_scopes.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;
using mlx_sys::fast::MaskMode;

struct AttnDims {
  int32_t b, h, d, hkv, l;
};

// Queries need at least two dimensions. Keys with fewer than three leave L at 1, and the routes
// that fold rows test the rank themselves before relying on it.
AttnDims attn_dims(const MlxArray& q, const MlxArray& k) {
  const std::vector<int32_t> qs = q.shape(), ks = k.shape();
  AttnDims a{qs[0], qs[1], qs.back(), qs[1], 1};
  if (ks.size() >= 2) a.hkv = ks[1];
  if (ks.size() >= 3) a.l = ks[2];
  return a;
}

MlxArray sdpa(const MlxArray& q, const MlxArray& k, const MlxArray& v, float scale, const MaskMode& mode) {
  return mlx_sys::fast::scaled_dot_product_attention_with_mask(q, k, v, scale, mode);
}

// Takes no window: without a mask, the library's causal mode lets a row see all keys up to its own
// position.
MaskMode library_mode(const MlxArray* mask, int32_t seq) {
  if (mask) return MaskMode::explicit_mask(*mask);
  return seq > 1 ? MaskMode::causal() : MaskMode::none();
}

// The given mask, or this operation's own causal mask with the window.
MlxArray mask_or_own(const MlxArray* mask, int32_t seq, int32_t keys, std::optional<uint64_t> window) {
  if (mask) return *mask;
  return own_causal_mask(seq, keys, window);
}

bool is_shape(const MlxArray& m, int32_t s, int32_t l) { return m.shape() == std::vector<int32_t>{s, l}; }

// Every query row as its own one-row attention: [S, H, 1, D] queries against the keys
// broadcast to [S, Hkv, L, D] with the mask row of each query. Equals decoding row by row.
MlxArray query_as_batch(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray& mask,
                        const AttnDims& a, int32_t seq, float scale) {
  // Moving S into the batch axis works only for B = 1. With S = 4 the queries go from [1, H, 4, D]
  // to [4, H, 1, D].
  MlxArray qb = ops::reshape(ops::transpose(q, {0, 2, 1, 3}), {seq, a.h, 1, a.d});
  // The single key batch is repeated S times by broadcasting, so the keys must also have batch
  // size 1.
  MlxArray kb = ops::broadcast_to(k, {seq, a.hkv, a.l, a.d});
  MlxArray vb = ops::broadcast_to(v, {seq, a.hkv, a.l, v.shape().back()});
  MlxArray mb = ops::reshape(mask, {seq, 1, 1, a.l});
  MlxArray out = sdpa(qb, kb, vb, scale, MaskMode::explicit_mask(mb));
  // The result [S, H, 1, D] is read as [1, S, H, D], then S and H change places to restore the
  // head-major layout.
  return ops::transpose(ops::reshape(out, {1, seq, a.h, out.shape().back()}), {0, 2, 1, 3});
}

// Row i attends to the keys it can see by position (the last `window` of them when given).
MlxArray per_query_loop(const MlxArray& q, const MlxArray& k, const MlxArray& v, const AttnDims& a, int32_t seq,
                        std::optional<uint64_t> window, float scale) {
  std::vector<MlxArray> rows;
  rows.reserve(seq);
  const int32_t dv = v.shape().back();
  for (int32_t i = 0; i < seq; ++i) {
    // The chunk's rows end at the last key. With L = 10 and S = 3, the rows see 8, 9 and 10 keys.
    const int64_t visible = int64_t(a.l) - std::min<int64_t>(a.l, seq) + 1 + i;
    int64_t start = 0;
    // Keeps the last `window` visible keys: 8 visible and a window of 4 give the slice 4 to 8. A
    // window larger than the visible count starts at 0, and the cap at INT64_MAX keeps the cast
    // from turning negative.
    if (window)
      start = visible - std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(*window, INT64_MAX)), visible);
    MlxArray qi = ops::slice(q, {0, 0, i, 0}, {a.b, a.h, i + 1, a.d}, {1, 1, 1, 1});
    MlxArray ki = ops::slice(k, {0, 0, int32_t(start), 0}, {a.b, a.hkv, int32_t(visible), a.d}, {1, 1, 1, 1});
    MlxArray vi = ops::slice(v, {0, 0, int32_t(start), 0}, {a.b, a.hkv, int32_t(visible), dv}, {1, 1, 1, 1});
    // No mask is needed, since the slice has already removed the keys this row may not see.
    rows.push_back(sdpa(qi, ki, vi, scale, MaskMode::none()));
  }
  // Pointers are taken only after the last push_back, when `rows` no longer moves its elements.
  std::vector<const MlxArray*> ptrs;
  for (const MlxArray& r : rows) ptrs.push_back(&r);
  return ops::concatenate(ptrs, 2);
}

bool layer_outside_f32_range() {
  const auto layer = fastpath::dense_long_mt_layer_scope();
  const auto range = fastpath::dense_long_mt_f32_range_scope();
  // A layer without a known number or range counts as outside. The range is a start and a length:
  // (4, 3) covers layers 4, 5 and 6.
  if (!layer || !range) return true;
  uint64_t end = uint64_t(range->first) + range->second;  // no overflow in 64 bits
  return *layer < range->first || *layer >= end;
}

bool linear_mtp_exempt(int32_t seq) {
  const bool mode = fastpath::qwen_linear_mtp_exact_active() ||
                    fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify);
  return mode && uint64_t(seq) <= fastpath::qwen_linear_mtp_max_verify_seq();
}

bool fold_shape_ok(const MlxArray& k, const AttnDims& a, const MlxArray& m, int32_t seq) {
  // The fold repeats the key batch per row, so it is kept to batch size 1, at least 512 keys, and
  // a mask with exactly one row per query and one column per key.
  return k.ndim() >= 3 && a.l >= 512 && a.b == 1 && k.shape()[0] == 1 && is_shape(m, seq, a.l);
}

}  // namespace

MlxArray own_causal_mask(int32_t seq, int32_t keys, std::optional<uint64_t> window) {
  // Keys before the chunk form the offset: 10 keys and 3 queries give 7, so row 0 sees keys 0 to
  // 7. With fewer keys than queries the offset stays 0 instead of going negative.
  const int32_t offset = keys >= seq ? keys - seq : 0;
  return create_causal_mask(uint64_t(seq), uint64_t(offset), window);
}

MlxArray bhsd_view_from_proj(const MlxArray& proj, int32_t heads, int32_t head_dim, int32_t seq) {
  const int32_t b = proj.shape()[0];
  const int32_t shape[4] = {b, heads, seq, head_dim};
  // Strides count elements of the flat projection. With 2 heads of 4 and 3 rows they are 24, 4, 8
  // and 1, so head 1, row 2, element 3 lies at 4 + 16 + 3 = 23, the last of 24. A projection that
  // is not row-contiguous would be read in the wrong order.
  const int64_t strides[4] = {int64_t(seq) * heads * head_dim, head_dim, int64_t(heads) * head_dim, 1};
  return ops::as_strided(proj, shape, strides);
}

MlxArray prepare_value_bhsd_from_proj(const MlxArray& proj, bool norm, int32_t heads, int32_t head_dim, int32_t seq,
                                      float eps) {
  if (fastpath::use_flat_qk_norm_path()) {
    const int32_t b = proj.shape()[0];
    return prepare_value_bhsd(ops::reshape(proj, {b, seq, heads, head_dim}), norm, heads, head_dim, seq, eps);
  }
  MlxArray view = bhsd_view_from_proj(proj, heads, head_dim, seq);
  if (!norm) return view;
  // The norm works over the last axis, which is D in the view as well, so it can follow the change
  // of layout.
  return mlx_sys::fast::rms_norm(view, nullptr, eps);
}

MlxArray prepare_value_bhsd(const MlxArray& v, bool norm, int32_t heads, int32_t head_dim, int32_t seq, float eps) {
  MlxArray x = v;
  if (norm) {
    if (fastpath::use_flat_qk_norm_path()) {
      const int32_t b = v.shape()[0];
      // Each head row becomes one row of a 2-D array for the norm. Since the norm reads only the
      // last axis, the grouping of the other axes does not change what is normalized.
      x = ops::reshape(mlx_sys::fast::rms_norm(ops::reshape(v, {b * seq * heads, head_dim}), nullptr, eps),
                       {b, seq, heads, head_dim});
    } else {
      x = mlx_sys::fast::rms_norm(v, nullptr, eps);
    }
  }
  return ops::transpose(x, {0, 2, 1, 3});
}

MlxArray full_precision_attention_with_window(const MlxArray& q, const MlxArray& k, const MlxArray& v, int32_t seq,
                                              const MlxArray* mask, std::optional<uint64_t> window,
                                              bool ring_ordered_keys, float scale) {
  const AttnDims a = attn_dims(q, k);
  const MaskMode mode = library_mode(mask, seq);

  // 1. Identity route: every query row computed with the decoding arithmetic.
  if (fastpath::thread_flag(fastpath::ThreadFlag::kMoeMtBf16Identity)) {
    if (seq >= 2 && seq <= 8) {
      MlxArray m = mask_or_own(mask, seq, a.l, window);
      if (a.b == 1 && k.shape()[0] == 1 && is_shape(m, seq, a.l)) {
        // If S + L fits in the window, no row can lose a key to it: 4 rows and 100 keys give 104,
        // so a window of 128 folds and one of 64 loops. Ring-ordered keys fold in either case,
        // because slot order is not position order and a slice would pick the wrong keys; the mask
        // selects them instead.
        const uint64_t span = uint64_t(seq) + uint64_t(a.l);
        if (!window || span <= *window || ring_ordered_keys) return query_as_batch(q, k, v, m, a, seq, scale);
        return per_query_loop(q, k, v, a, seq, window, scale);
      }
      // A window of 0 would put the start at the end of the visible keys and leave an empty slice,
      // so here it counts as no window.
      std::optional<uint64_t> w = (window && *window != 0) ? window : std::nullopt;
      return per_query_loop(q, k, v, a, seq, w, scale);
    }
    // Under the identity flag this is also the way out for other row counts, so the float32 route
    // is never reached.
    return sdpa(q, k, v, scale, mode);
  }

  const bool f32_attention = fastpath::multi_token_f32_attention_enabled();
  // 2. Long multi-token fold in the model dtype.
  if (f32_attention && fastpath::dense_long_mt_bf16_fold_enabled_env() && seq >= 2 && seq <= 8 &&
      layer_outside_f32_range()) {
    if (k.ndim() >= 3) {
      MlxArray m = mask_or_own(mask, seq, a.l, window);
      // When the shape does not fit, control goes on to the float32 route, which makes its own
      // attempt at the fold.
      if (fold_shape_ok(k, a, m, seq)) return query_as_batch(q, k, v, m, a, seq, scale);
    }
  }

  // 3. Multi-token rows in float32: queries, keys and values are all converted (an array
  // already in float32 is shared as it is), and the output returns to the query's type.
  if (seq >= 2 && f32_attention && !layer_flag(LayerFlag::kQwenPrefillSkipF32Sdpa) && !linear_mtp_exempt(seq)) {
    const MlxArray qf = ops::to_f32(q);
    const MlxArray kf = ops::to_f32(k);
    const MlxArray vf = ops::to_f32(v);
    std::optional<MlxArray> out;
    if (seq <= 8 && k.ndim() >= 3) {
      MlxArray m = mask_or_own(mask, seq, a.l, window);
      if (fold_shape_ok(k, a, m, seq)) out = query_as_batch(qf, kf, vf, m, a, seq, scale);
    }
    // Uses the caller's mask or the library mode; a mask built above for the fold is not used
    // here.
    if (!out) out = sdpa(qf, kf, vf, scale, mode);
    if (q.dtype() != MlxDtype::Float32) return ops::astype(*out, q.dtype());
    return std::move(*out);
  }

  // 4. Plain route.
  return sdpa(q, k, v, scale, mode);
}

MlxArray flatten_attention_output_bhsd(const MlxArray& out, int32_t seq, int32_t heads, int32_t head_dim) {
  const std::vector<int32_t> shape = out.shape();
  ZO_CHECK_MSG(!shape.empty(), "attention output without dimensions");
  const int32_t b = shape[0];
  // With one row, swapping S and H leaves the element order as it is, so the transpose can be left
  // out.
  if (seq == 1) return ops::reshape(out, {b, 1, heads * head_dim});
  return ops::reshape(ops::transpose(out, {0, 2, 1, 3}), {b, seq, heads * head_dim});
}

std::optional<MlxArray> qwen_prefill_maybe_last_token_bsh(const MlxArray& x, bool enabled) {
  const std::vector<int32_t> shape = x.shape();
  if (!enabled || shape.size() != 3 || shape[1] <= 1) return std::nullopt;
  // Keeps the row axis: [1, 100, H] becomes [1, 1, H]. The contiguous call turns the strided slice
  // into a row-contiguous array.
  return ops::contiguous(ops::slice(x, {0, shape[1] - 1, 0}, {shape[0], shape[1], shape[2]}, {1, 1, 1}));
}

}  // namespace zo::model::layers
