// Advancing, trimming, resetting and cloning the KV cache, and its layer views.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/log.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

using namespace kv_internal;

void MlxKVCache::check_layer_index(size_t layer) const {
  if (layer >= fa_layers_.size()) {
    ZO_FATAL(kKvCacheCheck,
             "KV cache layer " + num(layer) + " out of bounds for " + num(fa_layers_.size()) + " layers");
  }
}

void MlxKVCache::advance(uint64_t n) {
  if (n > std::numeric_limits<uint64_t>::max() - seq_len_) ZO_FATAL(kKvCacheCheck, "KV token count overflow");
  if (family_state_ && family_state_->absorbed_tokens() != seq_len_ + n) {
    ZO_FATAL(kKvCacheCheck, std::string(family_state_->family_label()) +
                                " cache advancement must match staged state (left: " + num(seq_len_ + n) +
                                ", right: " + num(family_state_->absorbed_tokens()) + ")");
  }
  seq_len_ += n;
}

bool MlxKVCache::trim_to(uint64_t target) {
  if (target >= seq_len_) return target == seq_len_;
  if (family_state_) {
    // Going back to no token at all is always possible: the cache starts over empty.
    if (target == 0) {
      reset();
      return true;
    }
    // Otherwise a family state rolls back only to a position its last forward passed through,
    // and nowhere else. Those positions must stay reachable: a direct-decode step in flight is
    // taken back by trimming one token (think-end forcing, a new generation start, an n-gram
    // cooldown), and a verified draft window back to its accepted prefix. The recurrent state
    // cannot be recomputed from the attention buffers, so refusing those trims would either stop
    // the request or feed the last token through the state a second time, leaving it one
    // position ahead of the cache.
    auto it = std::find_if(family_rollback_.begin(), family_rollback_.end(),
                           [&](const auto& s) { return s && s->absorbed_tokens() == target; });
    if (it == family_rollback_.end()) return false;
    family_state_ = std::move(*it);
    // The earlier positions stay reachable; the later ones are gone with the tail.
    family_rollback_.erase(it, family_rollback_.end());
    seq_len_ = target;
    return true;
  }
  const uint64_t rollback = seq_len_ - target;
  for (const auto& slot : fa_layers_) {
    if (!slot) continue;
    const ContiguousLayer* c = std::get_if<ContiguousLayer>(&*slot);
    if (c == nullptr) continue;
    if (c->protected_prefix) return false;
    if (c->rotating_window) {
      const uint64_t slack = c->capacity > *c->rotating_window ? c->capacity - *c->rotating_window : 0;
      if (slack < rollback) return false;
      // Below its window a ring can take no further append (only ring-eligible appends may
      // write a ring, and those need the window filled), so such a rollback is refused here
      // instead of failing the next decode step.
      if (target < *c->rotating_window) return false;
    }
  }
  seq_len_ = target;
  // Tokens beyond the target stay in the buffers and are overwritten by later appends.
  drop_rows_past_length();
  for (auto& layer : deepseek_v4_layers_) {
    if (!layer) continue;
    if (layer->compressor) layer->compressor->trim_to(target);
    if (layer->indexer) layer->indexer->trim_to(target);
  }
  return true;
}

void MlxKVCache::reset() {
  release_paged_blocks(nullptr);
  for (auto& slot : fa_layers_) slot.reset();
  for (auto& slot : mla_layers_) slot.reset();
  for (auto& slot : deepseek_v4_layers_) slot.reset();
  for (auto& state : linear_states_) state = LinearLayerState{};
  family_state_.reset();
  family_rollback_.clear();
  linear_capture_active_ = false;
  pool_exhausted_under_explicit_cap_ = false;
  mrope_position_delta_ = 0;
  position_offset_ = 0;
  growth_count_ = 0;
  seq_len_ = 0;
}

void MlxKVCache::retain_paged_blocks(const char* what) const {
  if (!fa_pool_) return;
  std::vector<PhysicalBlockId> ids;
  for (const auto& slot : fa_layers_) {
    if (!slot) continue;
    if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot)) {
      ids.insert(ids.end(), p->block_table.begin(), p->block_table.end());
    }
  }
  FaPoolStatus retained = fa_pool_->retain(ids);
  if (!retained.ok()) ZO_FATAL(kKvCacheCheck, std::string(what) + retained.error().debug_text());
}

MlxKVCache MlxKVCache::clone() const {
  // The copy shares every paged block: take its references first, all or none, so that the
  // copy never frees blocks it does not hold.
  retain_paged_blocks("paged cache clone must retain valid physical block IDs: ");
  MlxKVCache copy(*this);
  copy.paged_cow_copies_ = 0;
  copy.paged_attention_calls_ = 0;
  copy.paged_attention_fallbacks_ = 0;
  for (LinearLayerState& state : copy.linear_states_) {
    state.clear_checkpoint();
    state.clear_stashes();
  }
  copy.linear_capture_active_ = false;
  return copy;
}

namespace {

bool same_storage_structure(const FaLayerStorage& a, const FaLayerStorage& b) {
  if (a.index() != b.index()) return false;
  if (const ContiguousLayer* x = std::get_if<ContiguousLayer>(&a)) {
    const ContiguousLayer& y = std::get<ContiguousLayer>(b);
    const auto prefix = [](const ContiguousLayer& c) {
      return c.protected_prefix ? std::optional(std::pair(c.protected_prefix->prefix_len, c.protected_prefix->window))
                                : std::nullopt;
    };
    return x->n_kv_heads == y.n_kv_heads && x->head_dim == y.head_dim && x->dtype == y.dtype &&
           x->rotating_window == y.rotating_window && prefix(*x) == prefix(y);
  }
  if (const QuantizedLayer* x = std::get_if<QuantizedLayer>(&a)) {
    const QuantizedLayer& y = std::get<QuantizedLayer>(b);
    return x->n_kv_heads == y.n_kv_heads && x->head_dim == y.head_dim && x->dtype == y.dtype && x->kv.spec == y.kv.spec;
  }
  const PagedFaLayer& x = std::get<PagedFaLayer>(a);
  const PagedFaLayer& y = std::get<PagedFaLayer>(b);
  return x.n_kv_heads == y.n_kv_heads && x.head_dim == y.head_dim && x.dtype == y.dtype && x.layer == y.layer &&
         x.block_size_tokens == y.block_size_tokens && x.uses_slab_storage == y.uses_slab_storage;
}

}  // namespace

bool MlxKVCache::has_same_layer_structure(const MlxKVCache& other) const {
  if (fa_layers_.size() != other.fa_layers_.size() || fa_pool_.has_value() != other.fa_pool_.has_value()) return false;
  if (fa_pool_ && !fa_pool_->same_pool(*other.fa_pool_)) return false;
  for (size_t i = 0; i < fa_layers_.size(); ++i) {
    const auto& a = fa_layers_[i];
    const auto& b = other.fa_layers_[i];
    if (a.has_value() != b.has_value() || (a && !same_storage_structure(*a, *b))) return false;
  }
  return true;
}

bool MlxKVCache::copy_attention_layers_from(const MlxKVCache& source) {
  if (this == &source || source.seq_len_ < seq_len_ || !has_same_layer_structure(source)) return false;
  for (const auto& slot : fa_layers_) {
    const ContiguousLayer* c = slot ? std::get_if<ContiguousLayer>(&*slot) : nullptr;
    if (c != nullptr && c->is_ring()) return false;
  }
  // The source's blocks are taken before this cache gives its own back: the two may share some.
  source.retain_paged_blocks("attention layer copy must retain valid physical block IDs: ");
  release_paged_blocks("failed to release paged KV blocks replaced by a layer copy");
  for (size_t i = 0; i < fa_layers_.size(); ++i) {
    fa_layers_[i] = source.fa_layers_[i];
    if (fa_layers_[i]) std::visit([](auto& s) { s.drop_views(); }, *fa_layers_[i]);
  }
  return true;
}

void MlxKVCache::drop_rows_past_length() {
  for (auto& slot : fa_layers_) {
    if (slot) std::visit([](auto& s) { s.drop_views(); }, *slot);
  }
  trim_paged_layers(seq_len_);
}

std::optional<KvPair> MlxKVCache::peek_layer_kv(size_t layer) const {
  if (layer >= fa_layers_.size() || !fa_layers_[layer]) return std::nullopt;
  if (const QuantizedLayer* q = std::get_if<QuantizedLayer>(&*fa_layers_[layer])) {
    if (q->k_view && q->v_view) return KvPair{*q->k_view, *q->v_view};
    const uint64_t n = std::min(seq_len_, q->kv.capacity);
    return KvPair{q->dequantize_k(0, n), q->dequantize_v(0, n)};
  }
  if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*fa_layers_[layer])) {
    if (p->k_view && p->v_view) return KvPair{*p->k_view, *p->v_view};
    if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "paged layer view requires pool");
    return materialize_paged(*p, seq_len_);
  }
  const ContiguousLayer& s = std::get<ContiguousLayer>(*fa_layers_[layer]);
  if (s.protected_prefix) {
    if (s.k_view && s.v_view) return KvPair{*s.k_view, *s.v_view};
    const uint64_t p = s.protected_prefix->prefix_len;
    const uint64_t ring = seq_len_ > p ? std::min(s.protected_prefix->window, seq_len_ - p) : 0;
    return KvPair{slice_tokens(s.k, 0, p + ring), slice_tokens(s.v, 0, p + ring)};
  }
  if (s.rotating_window) return KvPair{s.k, s.v};
  if (s.k_view && s.v_view) return KvPair{*s.k_view, *s.v_view};
  const uint64_t n = std::min(seq_len_, s.capacity);
  return KvPair{slice_tokens(s.k, 0, n), slice_tokens(s.v, 0, n)};
}

std::optional<KvPair> MlxKVCache::logical_layer_kv(size_t layer) const {
  if (layer >= fa_layers_.size() || !fa_layers_[layer]) return std::nullopt;
  if (const QuantizedLayer* q = std::get_if<QuantizedLayer>(&*fa_layers_[layer])) {
    const uint64_t n = std::min(seq_len_, q->kv.capacity);
    return KvPair{q->dequantize_k(0, n), q->dequantize_v(0, n)};
  }
  if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*fa_layers_[layer])) {
    if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "paged logical view requires pool");
    return materialize_paged(*p, seq_len_);
  }
  const ContiguousLayer& s = std::get<ContiguousLayer>(*fa_layers_[layer]);
  const uint64_t n = std::min(seq_len_, s.capacity);
  return KvPair{slice_tokens(s.k, 0, n), slice_tokens(s.v, 0, n)};
}

std::optional<KvPair> MlxKVCache::full_logical_layer_kv(size_t layer) const {
  if (layer >= fa_layers_.size() || !fa_layers_[layer]) return std::nullopt;
  if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*fa_layers_[layer])) {
    if (!fa_pool_) ZO_FATAL_TEXT("paged full view requires pool");
    return materialize_paged(*p, seq_len_);
  }
  if (const ContiguousLayer* s = std::get_if<ContiguousLayer>(&*fa_layers_[layer])) {
    // The protected prefix is followed by a ring whose slots are not in token order: no run of
    // the buffer is the layer's tokens 0..n.
    if (s->protected_prefix) ZO_FATAL_TEXT("a protected-prefix ring has no contiguous full logical KV view");
  }
  return logical_layer_kv(layer);
}

std::optional<KvPair> MlxKVCache::prepare_whole_verify_layer_kv(size_t layer, uint64_t needed_tokens) {
  if (layer >= fa_layers_.size() || !fa_layers_[layer]) return std::nullopt;
  demote_paged_layer_to_contiguous(layer, seq_len_);
  ContiguousLayer* s = std::get_if<ContiguousLayer>(&*fa_layers_[layer]);
  if (s == nullptr || s->is_ring()) return std::nullopt;
  if (s->capacity < needed_tokens) grow_to(*s, round_up_step(needed_tokens));
  return KvPair{s->k, s->v};
}

void MlxKVCache::set_layer_kv_logical(size_t layer, const MlxArray& k, const MlxArray& v, uint64_t new_seq_len) {
  check_layer_index(layer);
  const std::vector<int32_t> shape = k.shape();
  if (shape.size() < 4) ZO_FATAL(kKvCacheCheck, "KV layer replacement expects arrays of rank 4");
  // The layer keeps one geometry, taken from K, for both buffers: growth, appends, re-paging and
  // the stored blob all lay V out as K. A V of another shape would be broadcast into K-shaped
  // buffers on the next growth (a single head or a unit dimension spread silently over all) or
  // read against keys of another length, so it is refused here, where the fault is made.
  if (v.shape() != shape) ZO_FATAL(kKvCacheCheck, "KV cache append requires matching K/V shapes");
  if (fa_layers_[layer] && fa_pool_) {
    if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*fa_layers_[layer]); p && !p->block_table.empty()) {
      FaPoolStatus freed = fa_pool_->free(p->block_table);
      if (!freed.ok()) {
        ZO_ERROR("zo_mlx::kv_cache", "failed to release paged KV blocks during dense layer replacement: {}",
                 freed.error().to_string());
      }
    }
  }
  ContiguousLayer s;
  s.k = k;
  s.v = v;
  s.capacity = static_cast<uint64_t>(shape[2]);
  s.k_view = k;
  s.v_view = v;
  s.n_kv_heads = shape[1];
  s.head_dim = shape[3];
  s.dtype = k.dtype();
  fa_layers_[layer] = std::move(s);
  seq_len_ = new_seq_len;
}

std::vector<const MlxArray*> MlxKVCache::collect_eval_refs() const {
  std::vector<const MlxArray*> refs;
  refs.reserve(mla_layers_.size() * 2 + fa_layers_.size() * 4);
  if (family_state_) {
    for (const MlxArray* a : family_state_->arrays()) refs.push_back(a);
  }
  for (const auto& slot : fa_layers_) {
    if (!slot) continue;
    if (const ContiguousLayer* c = std::get_if<ContiguousLayer>(&*slot)) {
      refs.push_back(&c->k);
      refs.push_back(&c->v);
    } else if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot)) {
      for (const MlxArray& a : p->k_blocks) refs.push_back(&a);
      for (const MlxArray& a : p->v_blocks) refs.push_back(&a);
    } else {
      const QuantizedLayerKV& q = std::get<QuantizedLayer>(*slot).kv;
      for (const QuantizedTensorKV* t : {&q.k_quant, &q.v_quant}) {
        refs.push_back(&t->packed);
        refs.push_back(&t->scales);
        refs.push_back(&t->biases);
      }
    }
  }
  for (const auto& mla : mla_layers_) {
    if (!mla) continue;
    refs.push_back(&mla->latent);
    refs.push_back(&mla->rope_k);
  }
  for (const auto& dsv4 : deepseek_v4_layers_) {
    if (!dsv4) continue;
    refs.push_back(&dsv4->attention);
    for (const auto* comp : {&dsv4->compressor, &dsv4->indexer}) {
      if (!*comp) continue;
      for (const auto* a : {&(*comp)->comp_k, &(*comp)->state_kv, &(*comp)->state_score}) {
        if (*a) refs.push_back(&**a);
      }
    }
  }
  for (const LinearLayerState& state : linear_states_) {
    if (state.conv_state()) refs.push_back(&*state.conv_state());
    if (state.recurrent_state()) refs.push_back(&*state.recurrent_state());
  }
  return refs;
}

uint64_t MlxKVCache::kv_bytes() const {
  uint64_t total = 0;
  for (const auto& slot : fa_layers_) {
    if (!slot) continue;
    if (const ContiguousLayer* c = std::get_if<ContiguousLayer>(&*slot)) {
      total = sat_add(total, sat_mul(c->bytes_per_token(), c->capacity));
    } else if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot)) {
      total = sat_add(total, sat_mul(p->bytes_per_token(), p->capacity_tokens()));
    } else {
      const QuantizedLayer& q = std::get<QuantizedLayer>(*slot);
      total = sat_add(total, sat_mul(q.bytes_per_token(), q.kv.capacity));
    }
  }
  return total;
}

}  // namespace zo::model
