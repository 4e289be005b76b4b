/*
 * Decides per layer whether attention needs an explicit boolean mask, and builds it when it does.
 * build_layer_masks_for_forward handles the rotating ring cache and otherwise falls back to
 * build_layer_masks, which puts each decision to attention_mask_array. Configs with layer rows are
 * handled layer by layer, with a map local to the call so that equal windows share one array;
 * configs without rows use one mask for all layers. The media and canvas masks are filled byte by
 * byte on the host, while the fixed-capacity mask is composed from array operations.
 */
#include "model/layers/masks.h"

#include <algorithm>
#include <map>

#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/kv/attention_mask.h"
#include "model/kv/kv_cache.h"
#include "model/layers/family.h"
#include "model/layers/layer_scopes.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;
using Window = std::optional<uint64_t>;

bool has_rows(const ModelConfig& c) { return !c.layers.empty(); }

Window layer_window(const ModelConfig& c, size_t i) {
  return i < c.layers.size() ? c.layers[i].sliding_window : std::nullopt;
}

// False for a stored zero as well as for an empty window, which keeps zero out of key counts such
// as *w + s - 1.
bool present(Window w) { return w && *w != 0; }

// With an interval of 4, layers 3 and 7 use full attention and layers 0 to 2 are linear. An
// interval of 0 makes every layer linear, and testing it first avoids a modulo by zero.
bool linear_layer(const ModelConfig& c, size_t i) {
  if (!c.linear_attention) return false;
  const uint64_t interval = c.linear_attention->full_attention_interval;
  return interval == 0 || (i + 1) % interval != 0;
}

bool has_full_attention_interval(const ModelConfig& c) { return c.linear_attention.has_value(); }

MlxArray bool_array(const std::vector<uint8_t>& bytes, uint64_t rows, uint64_t cols) {
  return MlxArray::from_raw_data(bytes, {int32_t(rows), int32_t(cols)}, MlxDtype::Bool);
}

}  // namespace

// An empty result means no array is needed, not that every key is visible: the caller still
// chooses the library's mode. With a window of 8, one query over 8 keys needs no array, but over 9
// keys the oldest has to be hidden.
std::optional<MlxArray> attention_mask_array(uint64_t s, uint64_t l, Window window) {
  const uint64_t offset = l >= s ? l - s : 0;
  if (s == 0) return std::nullopt;
  if (window) {
    if (s == 1 && l <= *window) return std::nullopt;
    if (l > s || s > *window) return create_causal_mask(s, offset, window);
  }
  // A windowed call gets this far only when l <= s, so it ends here. Everything below concerns
  // unwindowed chunks with cached keys before them.
  if (s == 1 || l <= s) return std::nullopt;
  if (fastpath::native_offset_causal_enabled() || layer_flag(LayerFlag::kQwenPrefillNativeOffsetCausal)) {
    return std::nullopt;
  }
  const bool verify = fastpath::qwen_linear_mtp_exact_active() ||
                      fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify);
  if (verify && s <= fastpath::qwen_linear_mtp_max_verify_seq()) return std::nullopt;
  return create_causal_mask(s, offset, std::nullopt);
}

LayerMasks build_layer_masks(const ModelConfig& config, size_t n_layers, uint64_t s, uint64_t l) {
  LayerMasks out(n_layers);
  const bool views = fastpath::multi_token_window_views_enabled_env();
  if (has_rows(config)) {
    bool narrow = false;
    for (size_t i = 0; i < n_layers; ++i) {
      Window w = layer_window(config, i);
      if (w && *w < s) narrow = true;
    }
    // With no cached prefix and no window shorter than the chunk, plain causal mode is exact for
    // every layer. A single query also leaves without a mask, even when l exceeds a window, so its
    // keys must already be limited to that window.
    if ((s >= l && !narrow) || s == 1) return out;
    const bool skip_linear = fastpath::qwen_skip_linear_prefill_mask_enabled() && has_full_attention_interval(config) &&
                             is_qwen_hybrid_family(config);
    std::map<std::pair<Window, uint64_t>, std::optional<MlxArray>> built;
    for (size_t i = 0; i < n_layers; ++i) {
      if (skip_linear && linear_layer(config, i)) continue;
      const Window w = layer_window(config, i);
      uint64_t keys = l;
      // The first query needs the *w keys ending at itself and each later query one more. Window 8
      // with 4 queries over 100 keys gives 8 + 4 - 1 = 11 columns. Attention must be given a key
      // view of the same length.
      if (present(w) && views && *w + s - 1 < l) keys = *w + s - 1;
      auto key = std::make_pair(w, keys);
      auto it = built.find(key);
      if (it == built.end()) it = built.emplace(key, attention_mask_array(s, keys, w)).first;
      out[i] = it->second;
    }
    return out;
  }
  const Window w = config.sliding_window;
  uint64_t keys = l;
  if (present(w) && s >= 1) {
    if (s == 1) {
      // Cutting the keys to the window makes attention_mask_array return nothing for a single
      // query: window 128 and l = 300 give 128 keys, which all fit.
      keys = std::min(*w, l);
    } else if (views) {
      keys = std::min(s + *w - 1, l);
    }
  }
  std::optional<MlxArray> mask = attention_mask_array(s, keys, w);
  for (auto& m : out) m = mask;
  return out;
}

LayerMasks build_layer_masks_for_forward(const ModelConfig& config, size_t n_layers, uint64_t s, uint64_t l,
                                         const MlxKVCache& cache) {
  const uint64_t slack = cache.rotating_slack();
  // The ring masks below assume *w + slack slots, so s <= slack guarantees that a full window and
  // the new chunk fit together. With slack 64, a chunk of 65 rows takes the ordinary path.
  if (slack == 0 || !cache.rotating_decode() || s == 0 || s > slack) return build_layer_masks(config, n_layers, s, l);
  const uint64_t seq_len = cache.seq_len();
  const uint64_t end = seq_len + s;
  const bool continuation = s > 1 && seq_len > 0;
  const bool views = fastpath::multi_token_window_views_enabled_env();
  if (has_rows(config)) {
    bool qualifies = false;
    for (size_t i = 0; i < n_layers; ++i) {
      const Window w = layer_window(config, i);
      // A multi-row chunk qualifies only if it starts at or past the window. For window 128 and 40
      // rows, seq_len 130 qualifies, while seq_len 100 ends at 140 but starts inside the window
      // and does not.
      if (present(w) && *w < end && (!continuation || *w <= seq_len)) qualifies = true;
    }
    if (!qualifies) return build_layer_masks(config, n_layers, s, l);
    LayerMasks out(n_layers);
    std::map<Window, std::optional<MlxArray>> built;
    for (size_t i = 0; i < n_layers; ++i) {
      const Window w = layer_window(config, i);
      auto it = built.find(w);
      if (it == built.end()) {
        std::optional<MlxArray> m;
        if (present(w) && end > *w) {
          // Reached when another layer's window qualified but this chunk still straddles this
          // layer's own, so the layer gets an ordinary windowed mask with the same key cut as in
          // build_layer_masks.
          if (continuation && seq_len < *w) {
            m = attention_mask_array(s, views ? std::min(*w + s - 1, l) : l, w);
          } else {
            m = create_ring_sliding_mask(s, *w, *w + slack, seq_len);
          }
        } else if (s != 1) {
          m = attention_mask_array(s, l, w);
        }
        it = built.emplace(w, std::move(m)).first;
      }
      out[i] = it->second;
    }
    return out;
  }
  const Window w = config.sliding_window;
  if (present(w) && end > *w && !(continuation && seq_len < *w) && s <= slack) {
    MlxArray ring = create_ring_sliding_mask(s, *w, *w + slack, seq_len);
    LayerMasks out(n_layers);
    for (auto& m : out) m = ring;
    return out;
  }
  return build_layer_masks(config, n_layers, s, l);
}

LayerMasks build_layer_masks_with_media_ranges(const ModelConfig& config, size_t n_layers, uint64_t s, uint64_t l,
                                               const std::vector<MediaRange>& ranges) {
  std::vector<MediaRange> kept;
  for (const MediaRange& r : ranges) {
    // Both ends are inclusive, so a range with equal ends is kept and a reversed one is dropped.
    // If none remain, the usual path may still avoid building arrays.
    if (r.second >= r.first) kept.push_back(r);
  }
  if (kept.empty()) return build_layer_masks(config, n_layers, s, l);
  LayerMasks out(n_layers);
  if (has_rows(config)) {
    std::map<Window, MlxArray> built;
    for (size_t i = 0; i < n_layers; ++i) {
      const Window w = layer_window(config, i);
      auto it = built.find(w);
      // The mask spans all l keys even for a windowed layer, so attention must not be given a
      // shortened key view here.
      if (it == built.end()) it = built.emplace(w, media_prefix_mask_array(s, l, w, kept)).first;
      out[i] = it->second;
    }
    return out;
  }
  MlxArray m = media_prefix_mask_array(s, l, config.sliding_window, kept);
  for (auto& slot : out) slot = m;
  return out;
}

MlxArray media_prefix_mask_array(uint64_t s, uint64_t l, Window window, const std::vector<MediaRange>& ranges) {
  const uint64_t offset = l >= s ? l - s : 0;
  std::vector<uint8_t> bytes(s * l, 0);
  for (uint64_t i = 0; i < s; ++i) {
    const uint64_t p = offset + i;
    for (uint64_t j = 0; j < l; ++j) {
      // p >= j is tested first because p - j is unsigned and would wrap for a later key. The media
      // test that follows can only add visibility, so it overrides the window as well as
      // causality.
      bool visible = p >= j && (!window || p - j < *window);
      for (const MediaRange& r : ranges) {
        if (r.first <= p && p <= r.second && r.first <= j && j <= r.second) visible = true;
      }
      bytes[i * l + j] = visible ? 1 : 0;
    }
  }
  return bool_array(bytes, s, l);
}

MlxArray build_bidirectional_canvas_mask(uint64_t canvas_len, uint64_t prefix_len, uint64_t band) {
  const uint64_t cols = prefix_len + canvas_len;
  std::vector<uint8_t> bytes(canvas_len * cols, 0);
  for (uint64_t i = 0; i < canvas_len; ++i) {
    for (uint64_t j = 0; j < prefix_len; ++j) bytes[i * cols + j] = 1;
    for (uint64_t j = 0; j < canvas_len; ++j) {
      // Taken from the larger index to avoid unsigned wrap. Band 1 leaves just the diagonal of the
      // canvas part, and band 0 leaves none of it.
      const uint64_t d = i > j ? i - j : j - i;
      if (d < band) bytes[i * cols + prefix_len + j] = 1;
    }
  }
  return bool_array(bytes, canvas_len, cols);
}

// For start 2, s = 2 and capacity 5, the queries are 2 and 3 and the rows come out as 1 1 1 0 0
// and 1 1 1 1 0. start stays an array throughout, so its value is not read on the host, and both
// ranges take its dtype so that the comparison needs no conversion.
MlxArray fixed_capacity_causal_mask(const MlxArray& start, int32_t s, int32_t capacity) {
  MlxArray st = ops::reshape(start, {1});
  MlxArray q = ops::reshape(ops::add(st, ops::arange(0, s, 1, st.dtype())), {s, 1});
  MlxArray k = ops::reshape(ops::arange(0, capacity, 1, st.dtype()), {1, capacity});
  return ops::greater_equal(q, k);
}

}  // namespace zo::model::layers
