/*
 * Stores each layer's attention keys and values and returns the part that attention should read.
 * An append validates its input, then picks a storage form for the layer: a ring for sliding
 * windows, quantised, paged, or a plain contiguous buffer, converting the layer first where the
 * chosen path needs it. The append code here takes its write position from seq_len_ and leaves
 * that counter alone, so layers appended before it moves share one start. Contiguous buffers are
 * paired with stored views, which are dropped before a write so the buffer can be updated in
 * place. Broken preconditions stop the process instead of returning an error.
 */
#include "model/kv/kv_cache.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/log.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using namespace kv_internal;

namespace kv_internal {

// Stops on a value above 2147483647, which would otherwise turn into a wrong or negative array
// index.
int32_t as_i32(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    ZO_FATAL(kKvCacheCheck, "KV token index exceeds 32 bits");
  return static_cast<int32_t>(v);
}

// Cuts the half-open range [first, end) out of the token axis, axis 2 of [batch, heads, tokens,
// head_dim].
MlxArray slice_tokens(const MlxArray& x, uint64_t first, uint64_t end) {
  const std::vector<int32_t> s = x.shape();
  return ops::slice(x, {0, 0, as_i32(first), 0}, {s[0], s[1], as_i32(end), s[3]}, {1, 1, 1, 1});
}

// The shape of `update` sets how many tokens are replaced. The result is a new array value, so
// callers must store it back; `buffer` as the caller sees it does not change.
MlxArray write_tokens(const MlxArray& buffer, const MlxArray& update, uint64_t at) {
  const std::vector<int32_t> s = update.shape();
  const int32_t a = as_i32(at);
  return ops::slice_update(buffer, update, {0, 0, a, 0}, {s[0], s[1], a + s[2], s[3]}, {1, 1, 1, 1});
}

// The batch size can be fixed at 1 because validate_append_inputs refuses anything else.
MlxArray zero_buffer(const AppendGeometry& g, uint64_t capacity) {
  return ops::zeros({1, g.n_kv_heads, as_i32(capacity), g.head_dim}, g.dtype);
}

// Compares what an existing buffer cannot change. The token count in `g` is not looked at, as it
// differs from append to append.
void check_same_geometry(int32_t n_kv_heads, int32_t head_dim, MlxDtype dtype, const AppendGeometry& g) {
  if (n_kv_heads != g.n_kv_heads)
    ZO_FATAL(kKvCacheCheck, "KV cache append cannot change n_kv_heads for an existing layer");
  if (head_dim != g.head_dim) ZO_FATAL(kKvCacheCheck, "KV cache append cannot change head_dim for an existing layer");
  if (dtype != g.dtype) ZO_FATAL(kKvCacheCheck, "KV cache append cannot change dtype for an existing layer");
}

}  // namespace kv_internal

namespace {

constexpr const char* kKvCacheLogTarget = "zo_mlx::kv_cache";

// The token count is left at 0, so the result suits buffer allocation and not an append.
AppendGeometry geometry_of(const ContiguousLayer& s) { return {0, s.n_kv_heads, s.head_dim, s.dtype}; }

// Writes the T tokens of `x` (logical positions from `start`) into a ring of `capacity` slots,
// splitting at the ring's end; a single chunk covering the input is written unsliced.
MlxArray write_ring_chunks(MlxArray ring, const MlxArray& x, uint64_t start, uint64_t t, uint64_t capacity) {
  // More tokens than slots would overwrite the chunk's own first tokens.
  if (capacity == 0 || t > capacity) {
    ZO_FATAL(kKvCacheCheck, "ring write of " + num(t) + " tokens cannot exceed ring capacity " + num(capacity));
  }
  // Example with capacity 8, start 6 and 4 tokens: the first pass writes 2 tokens at slots 6 and
  // 7, the second wraps and writes the other 2 at slots 0 and 1.
  for (uint64_t i = 0; i < t;) {
    const uint64_t slot = (start + i) % capacity;
    const uint64_t chunk = std::min(capacity - slot, t - i);
    if (i == 0 && chunk == t) {
      ring = write_tokens(ring, x, slot);
    } else {
      ring = write_tokens(ring, slice_tokens(x, i, i + chunk), slot);
    }
    i += chunk;
  }
  return ring;
}

}  // namespace

// The factor 2 counts keys and values. With 8 heads, head_dim 64 and a 2-byte type, a token takes
// 2 * 8 * 64 * 2 = 2048 bytes.
uint64_t ContiguousLayer::bytes_per_token() const {
  return 2 * static_cast<uint64_t>(n_kv_heads) * static_cast<uint64_t>(head_dim) * mlx_sys::size_bytes(dtype);
}

KvAppendSwitches KvAppendSwitches::from_runtime() {
  return {fastpath::exact_size_first_kv_enabled(), fastpath::exact_size_kv_grow_enabled(),
          fastpath::skip_unused_full_kv_view_slice_enabled()};
}

AppendGeometry validate_append_inputs(size_t layer, size_t layer_count, const MlxArray& k, const MlxArray& v) {
  if (layer >= layer_count) {
    ZO_FATAL(kKvCacheCheck, "KV cache layer " + num(layer) + " out of bounds for " + num(layer_count) + " layers");
  }
  const std::vector<int32_t> ks = k.shape();
  // Comparing the full shapes first means the later checks on `ks` hold for `v` as well.
  if (ks != v.shape()) ZO_FATAL(kKvCacheCheck, "KV cache append requires matching K/V shapes");
  // The rank has to be checked before ks[0] to ks[3] are read.
  if (ks.size() != 4) ZO_FATAL(kKvCacheCheck, "KV cache append expects [1, n_kv_heads, tokens, head_dim]");
  if (ks[0] != 1) ZO_FATAL(kKvCacheCheck, "KV cache append supports batch=1 only");
  if (ks[1] <= 0 || ks[2] <= 0 || ks[3] <= 0)
    ZO_FATAL(kKvCacheCheck, "KV cache append requires positive heads, tokens, and head_dim");
  if (k.dtype() != v.dtype()) ZO_FATAL(kKvCacheCheck, "KV cache append requires matching K/V dtypes");
  return {static_cast<uint64_t>(ks[2]), ks[1], ks[3], k.dtype()};
}

// Copies tokens [first, end) to slot index % capacity, so `source` must be in logical order, with
// index i holding token i. A range longer than the ring is refused because its tail would
// overwrite its head. An empty range returns the ring unchanged.
MlxArray copy_token_range_to_rotating(const MlxArray& source, MlxArray ring, uint64_t first, uint64_t end,
                                      uint64_t capacity) {
  if (first >= end) return ring;
  if (capacity == 0 || end - first > capacity) {
    ZO_FATAL(kKvCacheCheck,
             "ring copy of " + num(end - first) + " tokens cannot exceed ring capacity " + num(capacity));
  }
  const uint64_t source_tokens = static_cast<uint64_t>(source.shape().at(2));
  if (end > source_tokens) {
    ZO_FATAL(kKvCacheCheck,
             "ring copy reads tokens up to " + num(end) + " of a " + num(source_tokens) + "-token buffer");
  }
  // Example with capacity 8 and range 5 to 11: tokens 5, 6, 7 go to slots 5, 6, 7, then tokens 8,
  // 9, 10 go to slots 0, 1, 2.
  for (uint64_t i = first; i < end;) {
    const uint64_t slot = i % capacity;
    const uint64_t n = std::min(capacity - slot, end - i);
    ring = write_tokens(ring, slice_tokens(source, i, i + n), slot);
    i += n;
  }
  return ring;
}

// The per-layer tables are sized once here, and a layer's full-attention slot stays empty until
// something is stored in it.
MlxKVCache::MlxKVCache(size_t layer_count)
    : fa_layers_(layer_count),
      mla_layers_(layer_count),
      deepseek_v4_layers_(layer_count),
      linear_states_(layer_count),
      switches_(KvAppendSwitches::from_runtime()) {}

void MlxKVCache::count_growth() {
  // Stops at the maximum instead of wrapping to zero.
  if (growth_count_ != std::numeric_limits<uint64_t>::max()) ++growth_count_;
}

// Null covers three cases: an index out of range, a layer with nothing stored, and a layer held in
// another form.
const ContiguousLayer* MlxKVCache::contiguous_layer(size_t i) const {
  if (i >= fa_layers_.size() || !fa_layers_[i]) return nullptr;
  return std::get_if<ContiguousLayer>(&*fa_layers_[i]);
}

const QuantizedLayer* MlxKVCache::quantized_layer(size_t i) const {
  if (i >= fa_layers_.size() || !fa_layers_[i]) return nullptr;
  return std::get_if<QuantizedLayer>(&*fa_layers_[i]);
}

// Tells whether an append may go to the ring. The end must pass the window, and a chunk of several
// tokens must fit in the slack and start at 0 or at a full window. With window 4 and slack 3,
// start 4 with 3 tokens qualifies: the 7-slot ring loses at most 3 old tokens and still has the 3
// before the chunk that its first token needs. Start 2 with 3 tokens does not. The caller must
// have ruled out overflow of start + t.
bool MlxKVCache::ring_eligible(uint64_t start, uint64_t t, bool retain_window, uint64_t window) const {
  const uint64_t end = start + t;
  return t > 0 && rotating_decode_ && retain_window && window > 0 && end > window &&
         (start >= window || t == 1 || start == 0) && (t == 1 || t <= rotating_slack_);
}

// Chooses the storage path in a fixed order: ring, quantised, paged, dense. The ring comes first,
// so a ring-eligible append bypasses the layer's quantisation settings.
KvPair MlxKVCache::append_with_retained_window(size_t layer, const MlxArray& k, const MlxArray& v, bool retain_window,
                                               uint64_t window) {
  const AppendGeometry g = validate_append_inputs(layer, fa_layers_.size(), k, v);
  // Done before any routing, since ring_eligible and the append paths add the token count to
  // seq_len_ without checking again.
  if (g.tokens > std::numeric_limits<uint64_t>::max() - seq_len_) ZO_FATAL(kKvCacheCheck, "KV token count overflow");
  if (ring_eligible(seq_len_, g.tokens, retain_window, window)) {
    demote_quantized_layer_to_dense(layer);
    return append_rotating(layer, k, v, g, window);
  }
  if (std::optional<KvQuantSpec> spec = quant_spec_for(layer)) {
    // The group size must divide head_dim evenly; head_dim 100 with groups of 64 would leave 36
    // over. Such a layer loses its table entry and is stored dense.
    if (g.head_dim % static_cast<int32_t>(spec->group_size) != 0) {
      ZO_WARN(kKvCacheLogTarget, "KV quant group size does not divide head_dim; storing layer at full precision");
      (*kv_quant_table_)[layer].reset();
      demote_quantized_layer_to_dense(layer);
      return append_dense(layer, k, v, g, retain_window, window);
    } else {
      // A paged layer is demoted when its quantisation settings are installed (set_kv_quant_table), but
      // copy_attention_layers_from can adopt a prefix snapshot's paged layers afterwards. Such a
      // layer is a valid request state, so stopping the process on it ("quantized FA layers never
      // take the paged route") would crash a good request; it is converted to contiguous here and
      // takes the quantised path its settings ask for.
      demote_paged_layer_to_contiguous(layer, seq_len_);
      return append_quantized(layer, k, v, g, *spec, retain_window, window);
    }
  }
  if (takes_paged_route(layer, retain_window)) {
    return append_paged_fa(layer, k, v, seq_len_, seq_len_ + g.tokens, g, false).into_dense();
  }
  // append_dense stops the process on a quantised layer, so the conversion has to come first.
  demote_quantized_layer_to_dense(layer);
  return append_dense(layer, k, v, g, retain_window, window);
}

// Keeps the paged form for attention only when a single token goes to an unquantised layer of a
// pool with native layout. Other appends take the ordinary route and have their dense pair
// wrapped.
MlxAttentionKv MlxKVCache::append_with_retained_window_for_attention(size_t layer, const MlxArray& k, const MlxArray& v,
                                                                     bool retain_window, uint64_t window) {
  const AppendGeometry g = validate_append_inputs(layer, fa_layers_.size(), k, v);
  if (g.tokens == 1 && fa_pool_ && fa_pool_->native_layout() && takes_paged_route(layer, retain_window) &&
      !quant_spec_for(layer)) {
    // This path does not reach the overflow check in append_with_retained_window, so it makes its
    // own before computing seq_len_ + 1.
    if (seq_len_ == std::numeric_limits<uint64_t>::max()) ZO_FATAL(kKvCacheCheck, "KV token count overflow");
    return append_paged_fa(layer, k, v, seq_len_, seq_len_ + 1, g, true);
  }
  return MlxAttentionKv(append_with_retained_window(layer, k, v, retain_window, window));
}

// Handles a layer with no storage, a contiguous layer that must first become a ring, and an
// existing ring. The returned pair is the whole ring in slot order, including slots still zero, so
// index i is not logical position i once the ring has wrapped.
KvPair MlxKVCache::append_rotating(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g,
                                   uint64_t window) {
  const uint64_t start = seq_len_;
  const uint64_t t = g.tokens;
  // Tested by subtraction, as the sum itself could wrap.
  if (rotating_slack_ > std::numeric_limits<uint64_t>::max() - window)
    ZO_FATAL(kKvCacheCheck, "sliding ring capacity overflow");
  const uint64_t capacity = rotating_slack_ + window;
  std::optional<FaLayerStorage>& slot = fa_layers_[layer];
  if (!slot) {
    if (t > capacity) {
      ZO_FATAL(kKvCacheCheck,
               "rotating cold append cannot exceed ring capacity (" + num(t) + " > " + num(capacity) + ")");
    }
    ContiguousLayer s;
    // The start position also counts for an empty layer: the tokens land at start % capacity,
    // where later appends expect them.
    s.k = write_ring_chunks(zero_buffer(g, capacity), k, start, t, capacity);
    s.v = write_ring_chunks(zero_buffer(g, capacity), v, start, t, capacity);
    s.rotating_window = window;
    s.capacity = capacity;
    s.n_kv_heads = g.n_kv_heads;
    s.head_dim = g.head_dim;
    s.dtype = g.dtype;
    s.k_view = s.k;
    s.v_view = s.v;
    slot = std::move(s);
    count_growth();
    const ContiguousLayer& stored = std::get<ContiguousLayer>(*slot);
    return {stored.k, stored.v};
  }
  ContiguousLayer* sp = std::get_if<ContiguousLayer>(&*slot);
  // Null here means the layer is paged or quantised; neither can be written as a ring.
  if (sp == nullptr) {
    ZO_FATAL(kKvCacheCheck,
             "rotating sliding decode requires an existing contiguous prefill cache (paged pure-FA layers are not "
             "ring-converted in PR4)");
  }
  ContiguousLayer& s = *sp;
  // The ring is written in place with the new tokens: tokens of another head count, head size or
  // element type would not fit its slots (or would silently change the stored layer's type), so
  // the stored layer's geometry is checked here as on every other append.
  check_same_geometry(s.n_kv_heads, s.head_dim, s.dtype, g);
  if (!s.rotating_window) {
    if (s.protected_prefix) ZO_FATAL(kKvCacheCheck, "ordinary sliding ring cannot replace a protected-prefix ring");
    // The ring keeps the window - 1 tokens before the new ones. Only tokens
    // [0, min(start, capacity)) of the old buffers hold data (a replaced layer may hold fewer
    // tokens than seq_len); the slots of missing tokens stay zero.
    const uint64_t first = start + 1 > window ? start + 1 - window : 0;
    // Must be read before s.capacity is replaced below. Example with window 4, slack 3 and start
    // 10: tokens 7, 8, 9 move to slots 0, 1, 2 of the 7-slot ring, and token 10 then goes to slot
    // 3. If the old buffer held only 5 tokens, min(first, held) makes the range empty and nothing
    // is copied.
    const uint64_t held = std::min(start, s.capacity);
    MlxArray old_k = std::move(s.k);
    MlxArray old_v = std::move(s.v);
    s.drop_views();
    s.k = copy_token_range_to_rotating(old_k, zero_buffer(g, capacity), std::min(first, held), held, capacity);
    s.v = copy_token_range_to_rotating(old_v, zero_buffer(g, capacity), std::min(first, held), held, capacity);
    s.rotating_window = window;
    s.capacity = capacity;
  } else if (*s.rotating_window != window || s.capacity != capacity) {
    // A slot is the position modulo the capacity, so with another capacity the stored tokens would
    // be looked for in the wrong slots.
    ZO_FATAL(kKvCacheCheck, "sliding ring geometry changed mid-request for layer " + num(layer) + ": existing window " +
                                opt_num(s.rotating_window) + " capacity " + num(s.capacity) + ", requested window " +
                                num(window) + " capacity " + num(capacity));
  }
  // Drop the stored views first so that the buffers have a single owner and the runtime can
  // write them in place.
  s.drop_views();
  s.k = write_ring_chunks(std::move(s.k), k, start, t, capacity);
  s.v = write_ring_chunks(std::move(s.v), v, start, t, capacity);
  s.k_view = s.k;
  s.v_view = s.v;
  return {s.k, s.v};
}

// Replaces both buffers with larger zeroed ones and copies the old contents to the front.
// new_capacity must be at least s.capacity, because the old buffer is copied whole, unused slots
// included.
void MlxKVCache::grow_to(ContiguousLayer& s, uint64_t new_capacity) {
  const AppendGeometry g = geometry_of(s);
  MlxArray old_k = std::move(s.k);
  MlxArray old_v = std::move(s.v);
  // Once copied, the old buffers go back to the system: in the reuse cache they would stay
  // beside the new ones (a whole cache's worth when every layer grows in the same step).
  old_k.hand_back_buffer_when_freed();
  old_v.hand_back_buffer_when_freed();
  // The views share the old buffers and would keep them alive after the copy.
  s.drop_views();
  s.k = zero_buffer(g, new_capacity);
  s.v = zero_buffer(g, new_capacity);
  // A layer of capacity 0 has no tokens to carry over.
  if (s.capacity > 0) {
    s.k = write_tokens(std::move(s.k), old_k, 0);
    s.v = write_tokens(std::move(s.v), old_v, 0);
  }
  s.capacity = new_capacity;
  count_growth();
}

// Stores tokens in logical order, with buffer index equal to token position, and returns either
// all tokens or the last `window`. Depending on the layer it adopts the input as the buffer,
// allocates a new one, or extends what is there.
KvPair MlxKVCache::append_dense(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g,
                                bool retain_window, uint64_t window) {
  const uint64_t start = seq_len_;
  const uint64_t t = g.tokens;
  const uint64_t end = start + t;
  std::optional<FaLayerStorage>& slot = fa_layers_[layer];
  // The input can serve as the buffer without a copy only at start 0, where its indices are the
  // token positions.
  if (!slot && start == 0 && (t % kKvGrowthStep == 0 || switches_.exact_size_first)) {
    ContiguousLayer s;
    s.k = k;
    s.v = v;
    s.capacity = t;
    s.n_kv_heads = g.n_kv_heads;
    s.head_dim = g.head_dim;
    s.dtype = g.dtype;
    // Only the view is narrowed; the buffer keeps all tokens. With 10 tokens and a window of 4 the
    // view covers tokens 6 to 9.
    const bool windowed = retain_window && window > 0 && window < t;
    s.k_view = windowed ? slice_tokens(k, t - window, t) : k;
    s.v_view = windowed ? slice_tokens(v, t - window, t) : v;
    slot = std::move(s);
    count_growth();
    const ContiguousLayer& stored = std::get<ContiguousLayer>(*slot);
    return {*stored.k_view, *stored.v_view};
  }
  if (!slot) {
    ContiguousLayer s;
    s.capacity = round_up_step(end);
    // If start is above 0, the slots before it stay zero so that index and position still agree.
    s.k = write_tokens(zero_buffer(g, s.capacity), k, start);
    s.v = write_tokens(zero_buffer(g, s.capacity), v, start);
    s.n_kv_heads = g.n_kv_heads;
    s.head_dim = g.head_dim;
    s.dtype = g.dtype;
    slot = std::move(s);
    count_growth();
  } else {
    ContiguousLayer* sp = std::get_if<ContiguousLayer>(&*slot);
    if (sp == nullptr) {
      ZO_FATAL(kKvCacheCheck, std::holds_alternative<PagedFaLayer>(*slot)
                                  ? "paged FA layers must use append_paged_fa"
                                  : "quantized FA layers must use append_quantized_fa");
    }
    ContiguousLayer& s = *sp;
    if (s.rotating_window) {
      // A ring holds its tokens by position modulo capacity, so writing at `start` and slicing by
      // position would mix up old and new tokens.
      ZO_FATAL(kKvCacheCheck, "ordered KV append on rotated ring layer " + num(layer) + " (window " +
                                  opt_num(s.rotating_window) + ", capacity " + num(s.capacity) + "): forward of " +
                                  num(t) + " tokens is not ring-eligible (rotating_slack " + num(rotating_slack_) +
                                  ", cache seq_len " + num(seq_len_) + ", rotating_decode " +
                                  (rotating_decode_ ? "true" : "false") + ") and would corrupt slot-ordered state");
    }
    if (s.protected_prefix) ZO_FATAL(kKvCacheCheck, "ordered KV append on protected-prefix ring layer " + num(layer));
    check_same_geometry(s.n_kv_heads, s.head_dim, s.dtype, g);
    // Views share the buffers; release them before writing so the write can happen in place.
    s.drop_views();
    if (s.capacity < end) {
      // The capacity must equal `start`: with unused slots at the end of the buffer, concatenation
      // would place the new tokens behind a gap.
      if (end % kKvGrowthStep == 0 && s.capacity == start && switches_.exact_size_grow) {
        // The buffer is exactly full and the new end is on a step: the new tokens are
        // concatenated instead of reallocating.
        s.k.hand_back_buffer_when_freed();
        s.v.hand_back_buffer_when_freed();
        // The result has exactly `end` slots, so the next append finds the buffer full again.
        s.k = ops::concatenate({&s.k, &k}, 2);
        s.v = ops::concatenate({&s.v, &v}, 2);
        s.capacity = end;
        count_growth();
      } else {
        // Growth copies the old tokens first; the new ones are then written behind them at
        // `start`.
        grow_to(s, round_up_step(end));
        s.k = write_tokens(std::move(s.k), k, start);
        s.v = write_tokens(std::move(s.v), v, start);
      }
    } else {
      s.k = write_tokens(std::move(s.k), k, start);
      s.v = write_tokens(std::move(s.v), v, start);
    }
  }
  // Fetched again because the layer may have been created just above.
  ContiguousLayer& s = std::get<ContiguousLayer>(*slot);
  // First token of the view: end 10 with window 4 gives 6. An end of 4 or less gives 0, which also
  // keeps the unsigned subtraction from wrapping.
  const uint64_t first = (retain_window && window > 0 && end >= window) ? end - window : 0;
  // When the buffer is exactly full and the view starts at 0, a slice would cover the whole
  // buffer, so the buffer itself can be the view.
  if (s.capacity == end && first == 0 && switches_.skip_full_view_slice) {
    s.k_view = s.k;
    s.v_view = s.v;
  } else {
    s.k_view = slice_tokens(s.k, first, end);
    s.v_view = slice_tokens(s.v, first, end);
  }
  return {*s.k_view, *s.v_view};
}

// Keeps the prefill tokens in fixed slots and cycles later tokens through `window` slots behind
// them. Only one token per call is accepted, after a prefill.
KvPair MlxKVCache::append_with_protected_prefix_window_for_attention(size_t layer, const MlxArray& k, const MlxArray& v,
                                                                     uint64_t window) {
  const AppendGeometry g = validate_append_inputs(layer, fa_layers_.size(), k, v);
  if (g.tokens != 1) ZO_FATAL(kKvCacheCheck, "protected-prefix R-SWA only supports single-token decode");
  if (window == 0) ZO_FATAL(kKvCacheCheck, "protected-prefix R-SWA window must be positive");
  if (seq_len_ == 0) ZO_FATAL(kKvCacheCheck, "protected-prefix R-SWA requires a completed prefill");
  // Both conversions run before the lookup, since the code below can work only on a contiguous
  // layer.
  demote_paged_layer_to_contiguous(layer, seq_len_);
  demote_quantized_layer_to_dense(layer);
  std::optional<FaLayerStorage>& slot = fa_layers_[layer];
  ContiguousLayer* sp = slot ? std::get_if<ContiguousLayer>(&*slot) : nullptr;
  if (sp == nullptr) ZO_FATAL(kKvCacheCheck, "protected-prefix R-SWA requires an existing contiguous prefill cache");
  ContiguousLayer& s = *sp;
  if (s.rotating_window) ZO_FATAL(kKvCacheCheck, "protected-prefix and ordinary rotating rings cannot share a layer");
  check_same_geometry(s.n_kv_heads, s.head_dim, s.dtype, g);
  if (!s.protected_prefix) {
    // The first call fixes the prefix length at the current position; later calls must use the
    // same window.
    s.protected_prefix = ProtectedPrefix{seq_len_, window};
  } else {
    if (s.protected_prefix->window != window)
      ZO_FATAL(kKvCacheCheck, "protected-prefix R-SWA window changed mid-request");
    // The slot computation below subtracts prefix_len from seq_len_ as unsigned numbers, so a
    // smaller position would wrap to a huge offset.
    if (seq_len_ < s.protected_prefix->prefix_len) {
      ZO_FATAL(kKvCacheCheck, "protected-prefix R-SWA logical position moved before its prefill");
    }
  }
  const uint64_t prefix_len = s.protected_prefix->prefix_len;
  const uint64_t needed = sat_add(prefix_len, window);
  s.drop_views();
  // Makes room for the prefix and the full window at once, so later calls with the same window
  // need no further growth.
  if (s.capacity < needed) grow_to(s, round_up_step(needed));
  // With prefix 10 and window 4, positions 10 to 13 use slots 10 to 13, and position 14 returns to
  // slot 10 and replaces the oldest token after the prefix.
  const uint64_t slot_index = prefix_len + (seq_len_ - prefix_len) % window;
  s.k = write_tokens(std::move(s.k), k, slot_index);
  s.v = write_tokens(std::move(s.v), v, slot_index);
  // The view grows until the window is full and then stays: for prefix 10 and window 4 it ends at
  // 11 for position 10, and at 14 from position 13 on. After the wrap, the part behind the prefix
  // is in slot order, not in order of position.
  const uint64_t view_end = prefix_len + std::min(window, seq_len_ - prefix_len + 1);
  s.k_view = slice_tokens(s.k, 0, view_end);
  s.v_view = slice_tokens(s.v, 0, view_end);
  return {*s.k_view, *s.v_view};
}

}  // namespace zo::model
