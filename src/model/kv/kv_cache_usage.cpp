// Usage accounting and the sharing and re-paging checks of the KV cache.
#include <algorithm>

#include "model/kv/kv_cache.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

using namespace kv_internal;

// Adds up what the KV cache holds and works out whether its attention layers could move into a
// block pool, without changing the cache in either case. The usage snapshot walks the attention
// slots, the linear states and the MLA layers in turn, adding into one record; the family state
// then adds its share, and the counters kept by the cache and its pool are copied in last. The
// repage check goes over the same slots but stops at the first obstacle with an error text. Sums
// and products go through saturating helpers, so a huge count sticks at the maximum instead of
// wrapping.
uint64_t optional_array_bytes(const std::optional<MlxArray>& a) { return a ? static_cast<uint64_t>(a->nbytes()) : 0; }

// `windows` is indexed by layer and may be shorter than the layer list: a layer past its end, or
// with an empty entry, gets no sliding-window figures.
KvCacheUsage MlxKVCache::usage_snapshot_with_layer_windows(std::span<const std::optional<uint64_t>> windows) const {
  KvCacheUsage u;
  u.logical_tokens = seq_len_;
  for (size_t i = 0; i < fa_layers_.size(); ++i) {
    if (!fa_layers_[i]) continue;
    u.full_attention_layers = sat_add(u.full_attention_layers, 1);
    uint64_t per_token = 0;
    uint64_t slots = 0;
    if (const ContiguousLayer* c = std::get_if<ContiguousLayer>(&*fa_layers_[i])) {
      per_token = c->bytes_per_token();
      slots = c->capacity;
      if (c->rotating_window) u.rotated_ring_layers = sat_add(u.rotated_ring_layers, 1);
    } else if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*fa_layers_[i])) {
      per_token = p->bytes_per_token();
      slots = p->capacity_tokens();
    } else {
      const QuantizedLayer& q = std::get<QuantizedLayer>(*fa_layers_[i]);
      u.quantized_layers = sat_add(u.quantized_layers, 1);
      per_token = q.bytes_per_token();
      slots = q.kv.capacity;
    }
    u.capacity_tokens = sat_add(u.capacity_tokens, slots);
    // Charged for the whole sequence whatever the storage, so a ring with fewer slots than tokens
    // reports more logical than capacity bytes.
    u.logical_bytes = sat_add(u.logical_bytes, sat_mul(per_token, seq_len_));
    u.capacity_bytes = sat_add(u.capacity_bytes, sat_mul(per_token, slots));
    if (i < windows.size() && windows[i]) {
      const uint64_t retained = std::min(*windows[i], seq_len_);
      // The cap at `slots` keeps the subtraction below from wrapping. With a step of 256, 300
      // retained tokens round up to 512, but a layer allocated at exactly 300 slots needs only
      // those 300 and has 0 to reclaim. With 5120 slots and 1000 retained, 1024 are needed and
      // 4096 are reclaimable.
      const uint64_t needed = std::min(slots, round_up_step(retained));
      const uint64_t reclaimable = slots - needed;
      u.sliding_window_layers = sat_add(u.sliding_window_layers, 1);
      u.sliding_retained_tokens = sat_add(u.sliding_retained_tokens, retained);
      u.sliding_reclaimable_capacity_tokens = sat_add(u.sliding_reclaimable_capacity_tokens, reclaimable);
      u.sliding_reclaimable_capacity_bytes =
          sat_add(u.sliding_reclaimable_capacity_bytes, sat_mul(per_token, reclaimable));
    }
  }
  for (const LinearLayerState& state : linear_states_) {
    const uint64_t bytes =
        sat_add(optional_array_bytes(state.conv_state()), optional_array_bytes(state.recurrent_state()));
    u.linear_state_bytes = sat_add(u.linear_state_bytes, bytes);
    // A state holding neither array adds no bytes and is not counted as a layer.
    if (bytes > 0) u.linear_state_layers = sat_add(u.linear_state_layers, 1);
  }
  for (const auto& mla : mla_layers_) {
    if (!mla) continue;
    // One slot holds a latent row and a rotary key row of the same element type: widths 8 and 4 in
    // float32 make 48 bytes.
    const uint64_t per_token =
        static_cast<uint64_t>(mla->kv_lora_rank + mla->qk_rope_head_dim) * mlx_sys::size_bytes(mla->dtype);
    u.capacity_tokens = sat_add(u.capacity_tokens, mla->token_slots);
    u.logical_bytes = sat_add(u.logical_bytes, sat_mul(per_token, seq_len_));
    u.capacity_bytes = sat_add(u.capacity_bytes, sat_mul(per_token, mla->token_slots));
    u.full_attention_layers = sat_add(u.full_attention_layers, 1);
  }
  // Must come before the assignments below, which replace rather than add: anything the state put
  // in those fields is overwritten.
  if (family_state_) family_state_->add_usage(u);
  u.rotating_ring_slack = rotating_slack_;
  u.growth_count = growth_count_;
  u.paged_materialize_us = paged_materialize_us_;
  u.paged_pool_exhaustion_fallbacks = paged_pool_exhaustion_fallbacks_;
  u.paged_cow_copies = paged_cow_copies_;
  u.paged_attention_calls = paged_attention_calls_;
  u.paged_attention_fallbacks = paged_attention_fallbacks_;
  // These figures describe the whole pool, including blocks held by other caches that share it.
  // Without a pool they keep their initial values.
  if (fa_pool_) {
    const FaBlockPoolSnapshot pool = fa_pool_->snapshot();
    u.paged_pool_slab_bytes = pool.slab_bytes;
    u.paged_pool_slab_grow_events = pool.slab_grow_events;
    u.paged_pool_blocks_used = pool.blocks_used;
    u.paged_pool_shared_blocks = pool.shared_blocks;
    u.paged_pool_slabs = pool.slabs;
  }
  return u;
}

bool MlxKVCache::has_rotated_sliding_layers() const {
  for (size_t i = 0; i < fa_layers_.size(); ++i) {
    const ContiguousLayer* c = contiguous_layer(i);
    if (c != nullptr && c->is_ring()) return true;
  }
  return false;
}

// Returns the blocks needed across all counted layers, or the reason the cache can't be repaged.
base::Result<uint64_t, std::string> MlxKVCache::fa_blocks_required_for_repage(const SharedFaBlockPool& pool) const {
  const bool any_attention =
      std::any_of(fa_layers_.begin(), fa_layers_.end(), [](const auto& s) { return s.has_value(); });
  if (seq_len_ == 0 || !any_attention) return base::err(std::string("repage requires a non-empty standard-FA cache"));
  const bool other_state =
      std::any_of(mla_layers_.begin(), mla_layers_.end(), [](const auto& s) { return s.has_value(); }) ||
      std::any_of(deepseek_v4_layers_.begin(), deepseek_v4_layers_.end(),
                  [](const auto& s) { return s.has_value(); }) ||
      std::any_of(linear_states_.begin(), linear_states_.end(), [](const auto& s) { return s.has_live_state(); });
  if (other_state) return base::err(std::string("repage supports standard FA only"));
  uint64_t counted = 0;
  for (const auto& slot : fa_layers_) {
    if (!slot) return base::err(std::string("repage requires every layer to be dense FA"));
    // Accepted but not counted, since a quantised layer takes no blocks. A cache with nothing but
    // such layers therefore ends at the `counted == 0` error.
    if (std::holds_alternative<QuantizedLayer>(*slot)) continue;
    if (std::holds_alternative<PagedFaLayer>(*slot))
      return base::err(std::string("repage requires every layer to be dense FA"));
    const ContiguousLayer& c = std::get<ContiguousLayer>(*slot);
    const std::vector<int32_t> ks = c.k.shape();
    // Neither kind of ring keeps its tokens in position order, so neither can be copied
    // into blocks as tokens [0, seq_len).
    const bool ok = !c.is_ring() && c.capacity >= seq_len_ && ks.size() == 4 && ks == c.v.shape() && ks[0] == 1 &&
                    ks[1] == c.n_kv_heads && static_cast<uint64_t>(ks[2]) == c.capacity && ks[3] == c.head_dim &&
                    c.k.dtype() == c.v.dtype();
    if (!ok) return base::err(std::string("repage rejected incompatible FA layer geometry"));
    ++counted;
  }
  if (counted == 0) return base::err(std::string("repage requires at least one dense FA layer"));
  // A pool never has a block size of 0 (its construction refuses one).
  const uint64_t block_size_tokens = pool.config().block_size_tokens;
  // Rounds up without first adding to `seq_len_`, which could overflow: 10 tokens in blocks of 4
  // give 2 + 1 = 3 blocks per layer.
  const uint64_t blocks = seq_len_ / block_size_tokens + (seq_len_ % block_size_tokens != 0 ? 1 : 0);
  const uint64_t total = sat_mul(counted, blocks);
  // A saturated product also lands here, so an overflow is refused instead of passing as a small
  // count.
  if (total >= (uint64_t{1} << 32)) return base::err(std::string("repage layer-block count exceeds u32"));
  return total;
}

}  // namespace zo::model
