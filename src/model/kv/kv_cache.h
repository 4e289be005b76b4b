// The per-request key/value cache of the attention layers.
//
//   MlxKVCache cache(n_layers);
//   KvPair view = cache.append_with_retained_window(layer, k, v, false, 0);  // per layer
//   cache.advance(tokens);                                                   // commit the chunk
//
// Keys and values are [1, n_kv_heads, tokens, head_dim] arrays; the token axis is axis 2.
// Appends write at the committed length (`seq_len`) and never change it; `advance` commits.
// Dense buffers grow in steps of 256 tokens and new tokens are written with a slice update,
// which the array runtime performs in place when the cache holds the only reference to the
// buffer, so a decode loop does not copy the cache per token.
//
// Only contiguous storage (dense buffers, rotating sliding-window rings and protected-prefix
// rings) is built so far; paged and quantised layers are not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"

namespace zo::model {

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

// Buffer capacities grow in multiples of this many tokens.
inline constexpr uint64_t kKvGrowthStep = 256;

// A pair of key and value arrays [1, n_kv_heads, tokens, head_dim].
struct KvPair {
  MlxArray k;
  MlxArray v;
};

// Tokens [0, prefix_len) stay in place; a ring of `window` slots follows them.
struct ProtectedPrefix {
  uint64_t prefix_len = 0;
  uint64_t window = 0;
};

// Dense per-layer buffers. At most one of `rotating_window` and `protected_prefix` is set.
struct ContiguousLayer {
  std::optional<MlxArray> k_view;  // view returned by the last append; dropped on any change
  std::optional<MlxArray> v_view;
  std::optional<uint64_t> rotating_window;  // set when the buffers are a sliding-window ring
  std::optional<ProtectedPrefix> protected_prefix;
  MlxArray k;
  MlxArray v;
  uint64_t capacity = 0;  // token slots allocated in k and v
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  MlxDtype dtype = MlxDtype::Float32;

  bool is_ring() const { return rotating_window.has_value() || protected_prefix.has_value(); }
  void drop_views() {
    k_view.reset();
    v_view.reset();
  }
};

// Storage of one attention layer.
using FaLayerStorage = ContiguousLayer;

// Process-wide append behaviours (defaults of the corresponding runtime switches).
struct KvAppendSwitches {
  bool exact_size_first = true;      // a first append at length 0 stores exactly its tokens
  bool exact_size_grow = false;      // a full buffer growing to a 256 multiple concatenates
  bool skip_full_view_slice = false; // a view covering the whole buffer is the buffer itself
};

// Validated geometry of an append input.
struct AppendGeometry {
  uint64_t tokens = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  MlxDtype dtype = MlxDtype::Float32;
};

// Checks the inputs of an append; a violation stops the process with a fixed message.
AppendGeometry validate_append_inputs(size_t layer, size_t layer_count, const MlxArray& k, const MlxArray& v);

// Returns `ring` with logical tokens [first, end) of `source` written to their slots
// (token i at slot i mod capacity).
MlxArray copy_token_range_to_rotating(const MlxArray& source, MlxArray ring, uint64_t first, uint64_t end,
                                      uint64_t capacity);

class MlxKVCache {
 public:
  explicit MlxKVCache(size_t layer_count);
  MlxKVCache(MlxKVCache&&) noexcept = default;
  MlxKVCache& operator=(MlxKVCache&&) noexcept = default;

  // ---- appends (never change seq_len) ----
  // Appends T tokens to `layer` at seq_len and returns the keys and values to attend over:
  // the tokens from 0 (or the last `window` when `retain_window`), or, for a rotating ring,
  // the whole ring in slot order.
  KvPair append_with_retained_window(size_t layer, const MlxArray& k, const MlxArray& v, bool retain_window,
                                     uint64_t window);
  // One decode token of a sliding layer whose prefill stays protected; returns the prefix
  // plus the ring slots filled so far, in slot order.
  KvPair append_with_protected_prefix_window_for_attention(size_t layer, const MlxArray& k, const MlxArray& v,
                                                           uint64_t window);

  // ---- request lifecycle ----
  void advance(uint64_t n);
  // True when the cache now holds `target` tokens; false (unchanged) when it refuses.
  bool trim_to(uint64_t target);
  void reset();
  // An independent copy: array storage is shared by handle and later appends to either copy
  // replace arrays rather than write into the shared ones.
  MlxKVCache clone() const;

  // ---- views ----
  std::optional<KvPair> peek_layer_kv(size_t layer) const;
  std::optional<KvPair> logical_layer_kv(size_t layer) const;
  std::optional<KvPair> prepare_whole_verify_layer_kv(size_t layer, uint64_t needed_tokens);
  void set_layer_kv_logical(size_t layer, const MlxArray& k, const MlxArray& v, uint64_t new_seq_len);

  // Every live buffer of the cache, for one combined evaluation.
  std::vector<const MlxArray*> collect_eval_refs() const;
  // Bytes held by the live buffers (allocated capacity, not only committed tokens).
  uint64_t kv_bytes() const;

  // ---- state ----
  size_t layer_count() const { return fa_layers_.size(); }
  const std::optional<FaLayerStorage>& layer(size_t i) const { return fa_layers_.at(i); }
  uint64_t seq_len() const { return seq_len_; }
  uint64_t position_offset() const { return position_offset_; }
  uint64_t growth_count() const { return growth_count_; }
  uint64_t rotating_slack() const { return rotating_slack_; }
  bool rotating_decode() const { return rotating_decode_; }
  int32_t mrope_position_delta() const { return mrope_position_delta_; }
  void set_rotating(bool rotating_decode, uint64_t slack) {
    rotating_decode_ = rotating_decode;
    rotating_slack_ = slack;
  }
  void set_mrope_position_delta(int32_t delta) { mrope_position_delta_ = delta; }
  void set_append_switches(const KvAppendSwitches& s) { switches_ = s; }

 private:
  MlxKVCache(const MlxKVCache&) = default;
  MlxKVCache& operator=(const MlxKVCache&) = default;

  bool ring_eligible(uint64_t start, uint64_t t, bool retain_window, uint64_t window) const;
  KvPair append_rotating(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g, uint64_t window);
  KvPair append_dense(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g, bool retain_window,
                      uint64_t window);
  void grow_to(ContiguousLayer& s, uint64_t new_capacity);
  void count_growth();

  std::vector<std::optional<FaLayerStorage>> fa_layers_;
  uint64_t seq_len_ = 0;
  uint64_t position_offset_ = 0;
  uint64_t growth_count_ = 0;
  uint64_t rotating_slack_ = 0;
  int32_t mrope_position_delta_ = 0;
  bool rotating_decode_ = false;
  KvAppendSwitches switches_;
};

}  // namespace zo::model
