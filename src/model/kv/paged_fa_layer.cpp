/*
 * Turns paged keys and values into dense arrays in token order, by one of three paths. A layer
 * with slab storage asks the block pool to gather its blocks, a layer without it joins its own
 * per-block arrays, and an attention view picks rows out of the slabs it holds, so it needs no
 * pool. The last two cut off the unused tail of the final block here.
 */
#include "model/kv/paged_fa_layer.h"

#include <algorithm>

#include "base/check.h"
#include "mlx_sys/ops.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;

namespace {

// What this file's broken invariants name (ZO_FATAL).
constexpr const char* kPagedLayerCheck = "paged kv layer";

// Slab rows [n, B, H, D] of `slab` at `rows`, as [1, H, len, D].
MlxArray view_tokens_from_slab(const MlxArray& slab, const MlxArray& rows, std::uint64_t len, std::int32_t h,
                               std::int32_t d) {
  const std::vector<int32_t> s = slab.shape();
  // Rows are picked in table order, which is the logical block order, so the flattened tokens come
  // out in sequence.
  MlxArray picked = ops::take(slab, ops::astype(rows, mlx_sys::MlxDtype::Int32), 0);
  const int32_t tokens = static_cast<int32_t>(rows.shape().at(0)) * s[1];
  MlxArray flat = ops::reshape(picked, {tokens, h, d});
  const auto n = static_cast<int32_t>(len);
  // Three blocks of 4 flatten to 12 tokens; with len 10 the last 2 are unused and dropped.
  MlxArray cut = ops::slice(flat, {0, 0, 0}, {n, h, d}, {1, 1, 1});
  return ops::transpose(ops::reshape(cut, {1, n, h, d}), {0, 2, 1, 3});
}

}  // namespace

std::uint64_t PagedFaLayer::bytes_per_token() const {
  return 2 * static_cast<std::uint64_t>(n_kv_heads) * static_cast<std::uint64_t>(head_dim) * mlx_sys::size_bytes(dtype);
}

KvPair PagedFaLayer::materialize(const SharedFaBlockPool* pool, std::uint64_t len) const {
  // Answered before the capacity and pool checks, so a layer with no blocks and no pool still
  // gives an empty pair.
  if (len == 0) {
    return {ops::zeros({1, n_kv_heads, 0, head_dim}, dtype), ops::zeros({1, n_kv_heads, 0, head_dim}, dtype)};
  }
  if (capacity_tokens() < len) {
    ZO_FATAL(kPagedLayerCheck, "paged materialize past capacity: end=" + std::to_string(len) +
                                   " cap=" + std::to_string(capacity_tokens()));
  }
  if (uses_slab_storage) {
    if (pool == nullptr) ZO_FATAL(kPagedLayerCheck, "shared paged FA layer requires initialized slab rows: no pool");
    auto gathered = pool->gather_layer_tokens(layer, block_table, len);
    if (!gathered.ok()) {
      ZO_FATAL(kPagedLayerCheck,
               "shared paged FA layer requires initialized slab rows: " + gathered.error().to_string());
    }
    return {std::move(gathered->first), std::move(gathered->second)};
  }
  std::vector<MlxArray> ks, vs;
  for (std::uint64_t i = 0; i * block_size_tokens < len; ++i) {
    // With blocks of 4 and len 10 the loop takes 4, 4 and 2 tokens.
    const auto n = static_cast<int32_t>(std::min(block_size_tokens, len - i * block_size_tokens));
    ks.push_back(ops::slice(k_blocks.at(i), {0, 0, 0, 0}, {1, n_kv_heads, n, head_dim}, {1, 1, 1, 1}));
    vs.push_back(ops::slice(v_blocks.at(i), {0, 0, 0, 0}, {1, n_kv_heads, n, head_dim}, {1, 1, 1, 1}));
  }
  if (ks.size() == 1) return {std::move(ks[0]), std::move(vs[0])};
  std::vector<const MlxArray*> kp, vp;
  // Pointers are taken only once ks and vs have stopped growing, since push_back may move their
  // elements.
  for (size_t i = 0; i < ks.size(); ++i) {
    kp.push_back(&ks[i]);
    vp.push_back(&vs[i]);
  }
  return {ops::concatenate(kp, 2), ops::concatenate(vp, 2)};
}

KvPair PagedAttentionView::materialize() const {
  return {view_tokens_from_slab(k_slab, block_table, key_len, n_kv_heads, head_dim),
          view_tokens_from_slab(v_slab, block_table, key_len, n_kv_heads, head_dim)};
}

}  // namespace zo::model
