// The DeepSeek V4 stores of the KV cache: one rotated key row per token (the key doubles as the
// value) and, per compressor, one compressed key row per completed block. Both grow in steps of
// 256 rows.
#include "base/check.h"
#include "mlx_sys/ops.h"
#include "model/kv/kv_cache.h"

namespace zo::model {

namespace {

namespace ops = mlx_sys::ops;

uint64_t dsv4_round_up_256(uint64_t n) { return (n + 255) / 256 * 256; }

MlxArray dsv4_write_rows(const MlxArray& store, const MlxArray& rows, uint64_t start, uint64_t end) {
  const int32_t width = store.shape()[3];
  return ops::slice_update(store, rows, {0, 0, static_cast<int32_t>(start), 0},
                           {1, 1, static_cast<int32_t>(end), width}, {1, 1, 1, 1});
}

MlxArray dsv4_rows(const MlxArray& store, uint64_t end) {
  const int32_t width = store.shape()[3];
  return ops::slice(store, {0, 0, 0, 0}, {1, 1, static_cast<int32_t>(end), width}, {1, 1, 1, 1});
}

}  // namespace

MlxArray MlxKVCache::append_deepseek_v4(size_t layer, const MlxArray& kv) {
  if (layer >= layer_count()) {
    ZO_FATAL_TEXT("DeepSeek V4 cache layer " + std::to_string(layer) + " out of bounds for " +
                  std::to_string(layer_count()) + " layers");
  }
  const std::vector<int32_t> s = kv.shape();
  if (s.size() != 4) ZO_FATAL_TEXT("DeepSeek V4 latent K cache append expects [1, 1, tokens, head_dim]");
  if (s[0] != 1) ZO_FATAL_TEXT("DeepSeek V4 cache supports batch=1 only");
  if (s[1] != 1) ZO_FATAL_TEXT("DeepSeek V4 cache stores one latent K head (K doubles as V)");
  if (s[2] <= 0 || s[3] <= 0) ZO_FATAL_TEXT("DeepSeek V4 cache append requires positive tokens and head_dim");
  const uint64_t start = seq_len(), end = start + static_cast<uint64_t>(s[2]);
  std::optional<DeepseekV4LayerCache>& slot = deepseek_v4_layer_mut(layer);
  if (!slot) {
    DeepseekV4LayerCache c;
    c.width = s[3];
    c.dtype = kv.dtype();
    c.token_slots = dsv4_round_up_256(end);
    if (start == 0 && c.token_slots == end) {
      c.attention = kv;
    } else {
      c.attention =
          dsv4_write_rows(ops::zeros({1, 1, static_cast<int32_t>(c.token_slots), s[3]}, c.dtype), kv, start, end);
    }
    count_growth();
    slot = std::move(c);
  } else {
    DeepseekV4LayerCache& c = *slot;
    if (c.width != s[3]) ZO_FATAL_TEXT("DeepSeek V4 cache append cannot change head_dim for an existing layer");
    if (c.dtype != kv.dtype()) ZO_FATAL_TEXT("DeepSeek V4 cache append cannot change dtype for an existing layer");
    if (c.token_slots < end) {
      const uint64_t cap = dsv4_round_up_256(end);
      c.attention =
          dsv4_write_rows(ops::zeros({1, 1, static_cast<int32_t>(cap), s[3]}, c.dtype), c.attention, 0, c.token_slots);
      c.token_slots = cap;
      count_growth();
    }
    c.attention = dsv4_write_rows(c.attention, kv, start, end);
  }
  if (!slot) ZO_FATAL_TEXT("DeepSeek V4 cache entry must exist after append");
  return dsv4_rows(slot->attention, end);
}

DeepseekV4CompressorCache& MlxKVCache::ensure_deepseek_v4_compressor(size_t layer, bool indexer, uint64_t ratio,
                                                                     bool overlap) {
  std::optional<DeepseekV4LayerCache>& slot = deepseek_v4_layer_mut(layer);
  if (!slot) ZO_FATAL_TEXT("DeepSeek V4 compressor state must be ensured before row append");
  std::optional<DeepseekV4CompressorCache>& comp = slot->compressor_for(indexer);
  if (!comp) {
    DeepseekV4CompressorCache c;
    c.compress_ratio = ratio;
    c.overlap = overlap;
    comp = std::move(c);
  }
  return *comp;
}

void MlxKVCache::append_deepseek_v4_comp_rows(size_t layer, bool indexer, const MlxArray& rows) {
  const std::vector<int32_t> s = rows.shape();
  if (s.size() != 4) ZO_FATAL_TEXT("DeepSeek V4 compressed rows must be [1, 1, n, dim]");
  if (s[0] != 1) ZO_FATAL_TEXT("DeepSeek V4 compressed rows batch must be 1");
  if (s[1] != 1) ZO_FATAL_TEXT("DeepSeek V4 compressed rows head count must be 1");
  std::optional<DeepseekV4LayerCache>& slot = deepseek_v4_layer_mut(layer);
  if (!slot || !slot->compressor_for(indexer)) {
    ZO_FATAL_TEXT("DeepSeek V4 compressor state must be ensured before row append");
  }
  DeepseekV4CompressorCache& c = *slot->compressor_for(indexer);
  const uint64_t n = c.comp_count, n_new = n + static_cast<uint64_t>(s[2]);
  if (!c.comp_k) {
    const uint64_t cap = dsv4_round_up_256(std::max<uint64_t>(n_new, 1));
    if (n == 0 && cap == n_new) {
      c.comp_k = rows;
    } else {
      c.comp_k = dsv4_write_rows(ops::zeros({1, 1, static_cast<int32_t>(cap), s[3]}, rows.dtype()), rows, n, n_new);
    }
    c.comp_slots = cap;
    count_growth();
  } else {
    if (c.comp_slots < n_new) {
      const uint64_t cap = dsv4_round_up_256(n_new);
      c.comp_k = dsv4_write_rows(ops::zeros({1, 1, static_cast<int32_t>(cap), s[3]}, c.comp_k->dtype()), *c.comp_k, 0,
                                 c.comp_slots);
      c.comp_slots = cap;
      count_growth();
    }
    c.comp_k = dsv4_write_rows(*c.comp_k, rows, n, n_new);
  }
  c.comp_count = n_new;
  if (!slot->compressor_for(indexer)) ZO_FATAL_TEXT("DeepSeek V4 compressor state must exist after row append");
  if (!c.comp_k) ZO_FATAL_TEXT("DeepSeek V4 compressed-K buffer must exist after row append");
}

}  // namespace zo::model
