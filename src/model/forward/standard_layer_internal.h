// Shared pieces of the standard layer's attention half, its KV-shared, cache-only and verify
// forms and its fused prefill attention. Internal to the forward passes.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/forward/layer_geometry.h"
#include "model/kv/kv_cache.h"
#include "model/vision/mrope.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

struct StandardLayerVariant;  // standard_layer.h

// Everything the attention half decided on entry.
struct AttentionContext {
  AttentionContext(const ModelConfig& cfg, const LayerWeights& lw, const MlxArray& x, MlxKVCache& kv,
                   mlx_sys::ops::QmmRows r)
      : config(cfg), layer(lw), hidden(x), cache(kv), rows(r) {}

  const ModelConfig& config;
  const LayerWeights& layer;
  const MlxArray& hidden;  // the layer input [B, S, hidden]
  MlxKVCache& cache;
  size_t il = 0;
  uint64_t offset = 0;             // position of the chunk's first token
  const MlxArray* mask = nullptr;  // the caller's explicit mask
  LayerGeometry g;
  int32_t b = 1;
  int32_t s = 1;
  uint64_t cached = 0;  // C: tokens already in the cache
  bool last_row_only = false;
  bool ring = false;  // the layer writes into the cache's rotating ring this chunk
  uint64_t ring_capacity = 0;
  std::optional<uint64_t> protected_window;  // protected-prefix append of a one-row step
  bool exact = false;
  bool decode_prof = false;
  bool prefill_prof = false;
  // How the chunk's rows relate, passed to every product of the layer (layers/projection.h).
  mlx_sys::ops::QmmRows rows;
  const StandardLayerVariant* variant = nullptr;  // the family's departures from the standard layer
};

// Whether the chunk attends with its last query row only (StandardLayerVariant::last_query).
bool last_query_only(const AttentionContext& c);
// Hands the chunk's keys and values to the variant (StandardLayerVariant::keys_values_ready).
void keys_values_ready(const AttentionContext& c, const MlxArray& k, const MlxArray& v);

// The retained-window arguments of this chunk's append.
struct RetainedWindow {
  bool retain = false;
  uint64_t len = 0;
};
RetainedWindow retained_window(const AttentionContext& c);

// Appends this chunk's keys and values [B, Hkv, S, D] and returns the keys and values to
// attend over.
KvPair append_for_attention(const AttentionContext& c, const MlxArray& k, const MlxArray& v);
// The same append, keeping a paged view of a one-token decode over a native block pool.
MlxAttentionKv append_for_attention_view(const AttentionContext& c, const MlxArray& k, const MlxArray& v);

// The mask attention uses for `sq` query rows over `keys` keys: the explicit mask when it
// fits, else a ring or causal (windowed) mask, or none.
struct AttentionMask {
  std::optional<MlxArray> built;
  const MlxArray* use = nullptr;  // the explicit mask or &*built; null: none
};
AttentionMask attention_mask_for(const AttentionContext& c, int32_t sq, uint64_t keys);

// Attention [B, H, Sq, D] of queries over dense keys and values with `mask`.
MlxArray attend(const AttentionContext& c, const MlxArray& q, const MlxArray& k, const MlxArray& v, int32_t sq,
                const MlxArray* mask);

// Keys and values ([B, Hkv, S, D]) of the chunk from the normed input h, with key norm and
// rotary applied. `direct_forced`: take the direct norm-and-rotary route whenever the family
// enables it for keys.
KvPair project_keys_values(const AttentionContext& c, const MlxArray& h);

// The cache-only layer: appends this chunk's keys and values (nothing for a KV-shared layer)
// and returns the input.
MlxArray cache_only_layer(const AttentionContext& c);

// Queries of a KV-shared layer and the source layer's keys and values (valid length C + S).
struct SharedAttentionInputs {
  MlxArray q;  // [B, H, S, D]
  KvPair kv;
};
SharedAttentionInputs kv_shared_inputs(const AttentionContext& c, const MlxArray* h, const MropeTables* mrope);

// The compiled verify tail: the whole layer output (output projection, residual, feed-forward,
// residual) for Qwen verify windows, or nothing when it does not apply or declines.
std::optional<MlxArray> try_compiled_verify_tail(const AttentionContext& c, const MlxArray& attn_bhsd, int32_t sq,
                                                 bool has_gate);

// The fused prefill attention block output [B, S, hidden] with this chunk's keys and values
// appended, or nothing (nothing appended) when not taken.
std::optional<MlxArray> try_fused_prefill_attention(const AttentionContext& c, const MropeTables* mrope);

// Row limit L of the exact verify mode: throughput depth + 1 with throughput MTP at depth >= 4,
// else 4.
uint64_t exact_row_limit();

}  // namespace zo::model::forward
