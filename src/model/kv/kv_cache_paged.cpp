// Paged full-attention layers of the KV cache: construction with a pool, the paged append with
// copy-on-write, demotion to contiguous storage, trimming and releasing blocks.
#include <algorithm>
#include <chrono>
#include <new>

#include "base/log.h"
#include "mlx_sys/ops.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using namespace kv_internal;

namespace {

constexpr const char* kKvPoolLogTarget = "zo_mlx::kv_cache";

// Ceiling division: with blocks of 4 tokens, 8 tokens need 2 blocks, 9 need 3 and 0 need none.
// `block_size` must not be zero.
uint64_t blocks_for(uint64_t tokens, uint64_t block_size) { return (tokens + block_size - 1) / block_size; }

// The steady clock never runs backwards, so the difference cannot be negative and the cast to
// unsigned keeps its value.
uint64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string pool_error_text(size_t layer, const FaBlockPoolError& e) {
  return "FA block pool error on layer " + num(layer) + ": " + e.to_string();
}

}  // namespace

// Both forms report the number of key tokens: the paged view carries it as a field, while the
// dense pair has it on axis 2 of [1, H, tokens, D].
uint64_t MlxAttentionKv::key_len() const {
  if (const auto* p = std::get_if<PagedAttentionView>(&kv_)) return p->key_len;
  return static_cast<uint64_t>(std::get<KvPair>(kv_).k.shape().at(2));
}

// Callable only on an rvalue, because the dense pair is moved out rather than copied. A paged view
// is first gathered into dense arrays.
KvPair MlxAttentionKv::into_dense() && {
  if (auto* p = std::get_if<PagedAttentionView>(&kv_)) return p->materialize();
  return std::move(std::get<KvPair>(kv_));
}

// Without a pool the cache never takes the paged route, since takes_paged_route() tests for one
// first.
MlxKVCache MlxKVCache::new_with_fa_pool(size_t layer_count, std::optional<SharedFaBlockPool> pool) {
  MlxKVCache cache(layer_count);
  cache.fa_pool_ = std::move(pool);
  return cache;
}

// The pool made here has no slab storage, so paged layers keep one K and one V array per block in
// k_blocks and v_blocks. A rejected config is fatal.
MlxKVCache MlxKVCache::new_with_fa_block_pool(size_t layer_count, FaBlockPoolConfig config) {
  auto pool = SharedFaBlockPool::new_without_slab_storage(config);
  if (!pool.ok()) ZO_FATAL(kKvCacheCheck, "FA block pool config must be non-zero: " + pool.error().debug_text());
  return new_with_fa_pool(layer_count, std::move(pool).value());
}

MlxKVCache::~MlxKVCache() { release_paged_blocks("failed to release paged KV blocks during cache drop"); }

MlxKVCache& MlxKVCache::operator=(MlxKVCache&& other) noexcept {
  if (this != &other) {
    // The destructor returns this cache's blocks; the members then move in as in construction.
    this->~MlxKVCache();
    // Placement new needs the old object to be destroyed already, and the self-assignment test
    // above keeps `other` from being destroyed before it is moved from.
    new (this) MlxKVCache(std::move(other));
  }
  return *this;
}

// Gives back this cache's block references and leaves the paged slots in place but empty. A null
// `what` keeps a failed release out of the log, as reset() wants.
void MlxKVCache::release_paged_blocks(const char* what) {
  for (auto& slot : fa_layers_) {
    if (!slot) continue;
    PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot);
    if (p == nullptr) continue;
    // The ids leave the table before the pool is called, so a second release, such as the
    // destructor after reset(), finds nothing to free twice.
    std::vector<PhysicalBlockId> ids = std::move(p->block_table);
    p->block_table.clear();
    p->k_blocks.clear();
    p->v_blocks.clear();
    p->drop_views();
    if (!fa_pool_ || ids.empty()) continue;
    FaPoolStatus freed = fa_pool_->free(ids);
    if (!freed.ok() && what != nullptr) ZO_ERROR(kKvPoolLogTarget, "{}: {}", what, freed.error().to_string());
  }
}

// Null stands for three cases: an index out of range, an empty slot and a layer with another kind
// of storage.
const PagedFaLayer* MlxKVCache::paged_layer(size_t i) const {
  if (i >= fa_layers_.size() || !fa_layers_[i]) return nullptr;
  return std::get_if<PagedFaLayer>(&*fa_layers_[i]);
}

// Counts the blocks an append of `tokens` would take from the pool over all layers, both for new
// table entries and for copies of shared blocks. With blocks of 4, seq_len_ = 6 and 5 more tokens,
// a layer holding 2 blocks needs 3, so 1 is new; if its block 1 is shared, the copy makes the need
// 2.
uint64_t MlxKVCache::fa_blocks_needed_to_append(uint64_t tokens) const {
  if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "block need requires pool");
  const uint64_t b = fa_pool_->config().block_size_tokens;
  if (b == 0) ZO_FATAL(kKvCacheCheck, "FA block pool with block size 0");
  const uint64_t len = sat_add(seq_len_, tokens);
  const uint64_t per_layer = len / b + (len % b != 0 ? 1 : 0);
  uint64_t need = 0;
  for (size_t i = 0; i < fa_layers_.size(); ++i) {
    const std::optional<FaLayerStorage>& slot = fa_layers_[i];
    if (!slot) {
      // An empty slot counts as a future paged layer unless the quantization table has an entry
      // for it. It needs blocks for the whole length, not just for the new tokens, because its
      // table starts at token 0.
      const bool quantized = kv_quant_table_ && i < kv_quant_table_->size() && (*kv_quant_table_)[i].has_value();
      if (!quantized) need = sat_add(need, per_layer);
      continue;
    }
    const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot);
    // Contiguous and quantized layers hold their own buffers and draw nothing from the pool.
    if (p == nullptr) continue;
    const uint64_t held = p->block_table.size();
    if (per_layer > held) need = sat_add(need, per_layer - held);
    if (held == 0 || len == 0) continue;
    // Only blocks already held can be shared, so the scan stops at the last held block even when
    // the append reaches further.
    const uint64_t last = std::min<uint64_t>(held - 1, (len - 1) / b);
    for (uint64_t idx = seq_len_ / b; idx <= last; ++idx) {
      if (fa_pool_->ref_count(p->block_table[idx]) > 1) need = sat_add(need, 1);
    }
  }
  return need;
}

void MlxKVCache::record_paged_attention(bool kernel_used) {
  uint64_t& counter = kernel_used ? paged_attention_calls_ : paged_attention_fallbacks_;
  counter = sat_add(counter, 1);
}

// Only an empty or already paged slot goes to the pool. A layer demoted to contiguous storage
// therefore stays dense until its slot is emptied. `layer` must be in range, since the slot is
// indexed without a check.
bool MlxKVCache::takes_paged_route(size_t layer, bool retain_window) const {
  if (!fa_pool_ || retain_window) return false;
  return !fa_layers_[layer] || std::holds_alternative<PagedFaLayer>(*fa_layers_[layer]);
}

KvPair MlxKVCache::materialize_paged(const PagedFaLayer& p, uint64_t len) const {
  return p.materialize(fa_pool_ ? &*fa_pool_ : nullptr, len);
}

// Reads up to `len` tokens from any kind of storage, cut to the layer's capacity, so the result
// may be shorter than asked. Contiguous rows come in buffer order, and the cached views are
// neither used nor set.
std::optional<KvPair> MlxKVCache::layer_tokens(size_t layer, uint64_t len) const {
  if (layer >= fa_layers_.size() || !fa_layers_[layer]) return std::nullopt;
  const FaLayerStorage& s = *fa_layers_[layer];
  if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&s)) {
    if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "paged logical view requires pool");
    return materialize_paged(*p, std::min(len, p->capacity_tokens()));
  }
  if (const QuantizedLayer* q = std::get_if<QuantizedLayer>(&s)) {
    const uint64_t n = std::min(len, q->kv.capacity);
    return KvPair{q->dequantize_k(0, n), q->dequantize_v(0, n)};
  }
  const ContiguousLayer& c = std::get<ContiguousLayer>(s);
  const uint64_t n = std::min(len, c.capacity);
  return KvPair{slice_tokens(c.k, 0, n), slice_tokens(c.v, 0, n)};
}

// Fills an empty slot with `len` tokens in blocks whose references the caller already holds. Those
// references pass to the cache with no further retain, so the caller must not free them
// afterwards. seq_len_ is left unchanged, and pool failures come back as an error while broken
// preconditions are fatal.
base::Result<void, std::string> MlxKVCache::install_paged_fa_layer(size_t layer, std::vector<PhysicalBlockId> ids,
                                                                   const MlxArray& k, const MlxArray& v, uint64_t len) {
  if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "paged layer install requires FA block pool");
  // An occupied slot is refused because overwriting it would drop its block table without giving
  // the blocks back to the pool.
  if (layer >= fa_layers_.size() || fa_layers_[layer])
    ZO_FATAL(kKvCacheCheck, "paged layer install needs an empty layer slot " + num(layer));
  const SharedFaBlockPool& pool = *fa_pool_;
  const uint64_t b = pool.config().block_size_tokens;
  const std::vector<int32_t> ks = k.shape();
  // The id count must match the length exactly: 10 tokens in blocks of 4 take 3 ids, neither 2 nor
  // 4.
  if (len == 0 || ids.size() != blocks_for(len, b) || ks.size() != 4 || ks != v.shape() || ks[0] != 1 ||
      static_cast<uint64_t>(ks[2]) != len || k.dtype() != v.dtype()) {
    ZO_FATAL(kKvCacheCheck, "paged layer install geometry mismatch on layer " + num(layer));
  }
  PagedFaLayer fresh;
  fresh.layer = layer;
  fresh.block_size_tokens = b;
  fresh.n_kv_heads = ks[1];
  fresh.head_dim = ks[3];
  fresh.dtype = k.dtype();
  fresh.uses_slab_storage = pool.has_slab_storage();
  fresh.block_table = std::move(ids);
  // The slot owns the blocks before anything is written, so a failed write leaves them to the
  // cache's tear-down.
  fa_layers_[layer] = std::move(fresh);
  PagedFaLayer& p = std::get<PagedFaLayer>(*fa_layers_[layer]);
  if (p.uses_slab_storage) {
    // The slab must be ready for these blocks before tokens are written to them.
    FaPoolStatus ready = pool.ensure_layer_slab_storage(layer, p.n_kv_heads, p.head_dim, p.dtype, p.block_table);
    if (!ready.ok()) return base::err(pool_error_text(layer, ready.error()));
    FaPoolStatus written = pool.write_slab_tokens(layer, p.block_table, 0, k, v);
    if (!written.ok()) return base::err(pool_error_text(layer, written.error()));
    return {};
  }
  const int32_t h = p.n_kv_heads;
  const int32_t d = p.head_dim;
  const auto bi = as_i32(b);
  p.k_blocks.reserve(p.block_table.size());
  p.v_blocks.reserve(p.block_table.size());
  // Cuts the input into one array per block. For 10 tokens and blocks of 4 the pieces are [0, 4),
  // [4, 8) and [8, 10).
  for (uint64_t first = 0; first < len; first += b) {
    const auto s = as_i32(first);
    const auto n = as_i32(std::min(b, len - first));
    MlxArray k_block = ops::slice(k, {0, 0, s, 0}, {1, h, s + n, d}, {1, 1, 1, 1});
    MlxArray v_block = ops::slice(v, {0, 0, s, 0}, {1, h, s + n, d}, {1, 1, 1, 1});
    // The last piece is padded with zeros to a full block, because later appends update rows
    // inside the block and need its full token axis. In the 10-token example it gains 2 rows.
    if (n < bi) {
      const MlxArray pad = ops::zeros({1, h, bi - n, d}, p.dtype);
      k_block = ops::concatenate({&k_block, &pad}, 2);
      v_block = ops::concatenate({&v_block, &pad}, 2);
    }
    p.k_blocks.push_back(std::move(k_block));
    p.v_blocks.push_back(std::move(v_block));
  }
  return {};
}

// Appends in a fixed order: extend the block table, ready the slab, make the touched blocks
// unshared, write, then build the view to return. If the pool runs out at either of the two steps
// that need blocks, the layer turns dense and the same append is done there. seq_len_ is not moved
// here.
MlxAttentionKv MlxKVCache::append_paged_fa(size_t layer, const MlxArray& k, const MlxArray& v, uint64_t start,
                                           uint64_t new_len, const AppendGeometry& g, bool want_native_view) {
  if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "paged append requires FA block pool");
  const SharedFaBlockPool& pool = *fa_pool_;
  const FaBlockPoolConfig config = pool.config();
  const uint64_t b = config.block_size_tokens;
  std::optional<FaLayerStorage>& slot = fa_layers_[layer];
  // Remembered for the slab write below, because the slot is filled from here on and no longer
  // shows that the layer is new.
  const bool created = !slot;
  if (!slot) {
    PagedFaLayer fresh;
    fresh.layer = layer;
    fresh.block_size_tokens = b;
    fresh.n_kv_heads = g.n_kv_heads;
    fresh.head_dim = g.head_dim;
    fresh.dtype = g.dtype;
    fresh.uses_slab_storage = pool.has_slab_storage();
    slot = std::move(fresh);
  }
  PagedFaLayer* pp = std::get_if<PagedFaLayer>(&*slot);
  if (pp == nullptr) ZO_FATAL(kKvCacheCheck, "append_paged_fa on contiguous layer " + num(layer));
  PagedFaLayer& p = *pp;
  // The blocks were laid out for one geometry, so a later append with other heads, width or dtype
  // is fatal rather than converted.
  if (p.n_kv_heads != g.n_kv_heads)
    ZO_FATAL(kKvCacheCheck, "paged FA append cannot change n_kv_heads for an existing layer");
  if (p.head_dim != g.head_dim) ZO_FATAL(kKvCacheCheck, "paged FA append cannot change head_dim for an existing layer");
  if (p.dtype != g.dtype) ZO_FATAL(kKvCacheCheck, "paged FA append cannot change dtype for an existing layer");

  // An exhausted pool is no failure: the layer continues densely. It keeps the tokens its
  // blocks hold below `start`; a layer first written at a later position (its slot was empty)
  // holds none, and the dense append then starts it as it starts any empty layer.
  auto fall_back_to_dense = [&]() {
    paged_pool_exhaustion_fallbacks_ = sat_add(paged_pool_exhaustion_fallbacks_, 1);
    // reset() clears this flag but leaves the fallback counter running.
    if (config.explicit_cap) pool_exhausted_under_explicit_cap_ = true;
    // The capacity is read before the call, which destroys the layer that `p` refers to. After it
    // `p` and `pp` dangle, so callers of this lambda must return its result at once.
    demote_paged_layer_to_contiguous(layer, std::min(start, p.capacity_tokens()));
    return MlxAttentionKv(append_with_retained_window(layer, k, v, false, 0));
  };

  if (new_len > 0) {
    const uint64_t needed = blocks_for(new_len, b);
    if (p.block_table.size() < needed) {
      const uint64_t missing = needed - p.block_table.size();
      // No pool holds more than kFaPoolMaxBlocks blocks, so a larger request cannot be met;
      // passed on, its count would also be cut to 32 bits and ask for fewer blocks than the
      // write needs. It is an exhausted pool for this layer.
      if (missing > kFaPoolMaxBlocks) return fall_back_to_dense();
      auto ids = pool.allocate(static_cast<uint32_t>(missing));
      if (!ids.ok()) {
        // Only exhaustion has a dense way out; any other pool error is fatal.
        if (ids.error().kind == FaBlockPoolError::Kind::Exhausted) return fall_back_to_dense();
        ZO_FATAL(kKvCacheCheck, pool_error_text(layer, ids.error()));
      }
      for (PhysicalBlockId id : *ids) {
        p.block_table.push_back(id);
        if (!p.uses_slab_storage) {
          // Each new block starts as zeros, so slots that no append has written read as zero.
          p.k_blocks.push_back(ops::zeros({1, p.n_kv_heads, static_cast<int32_t>(b), p.head_dim}, p.dtype));
          p.v_blocks.push_back(ops::zeros({1, p.n_kv_heads, static_cast<int32_t>(b), p.head_dim}, p.dtype));
        }
      }
      growth_count_ = sat_add(growth_count_, missing);
      p.drop_views();
    }
  }
  if (p.uses_slab_storage && !p.block_table.empty()) {
    FaPoolStatus ready = pool.ensure_layer_slab_storage(layer, p.n_kv_heads, p.head_dim, p.dtype, p.block_table);
    if (!ready.ok()) ZO_FATAL(kKvCacheCheck, pool_error_text(layer, ready.error()));
  }

  uint64_t copies = 0;
  if (start < new_len && !p.block_table.empty()) {
    // Only blocks that receive new tokens must be unshared. With blocks of 4, start = 6 and
    // new_len = 11 touch blocks 1 and 2, while block 0 may stay shared with a clone.
    const uint64_t first = start / b;
    const uint64_t last = std::min<uint64_t>((new_len - 1) / b, p.block_table.size() - 1);
    if (first <= last) {
      const std::span<const PhysicalBlockId> touched(p.block_table.data() + first, last - first + 1);
      auto unique = pool.make_unique_for_write(layer, touched);
      if (!unique.ok()) {
        if (unique.error().kind == FaBlockPoolError::Kind::Exhausted) return fall_back_to_dense();
        ZO_FATAL(kKvCacheCheck, pool_error_text(layer, unique.error()));
      }
      for (size_t j = 0; j < unique->size(); ++j) {
        // The table must point to the private block before the write, or tokens would land in a
        // block another cache still reads. The flag in the pair tells whether a copy was made.
        p.block_table[first + j] = (*unique)[j].first;
        if ((*unique)[j].second) ++copies;
      }
    }
  }

  const uint64_t end = start + g.tokens;
  // Blocks were allocated for `new_len` but the write runs to start + tokens, so this stops a call
  // where the two disagree.
  if (p.capacity_tokens() < end) ZO_FATAL(kKvCacheCheck, "paged write past capacity");
  // The cached dense views end before the new tokens and would be returned by peek_layer_kv() if
  // they were kept.
  p.drop_views();
  if (p.uses_slab_storage) {
    // A layer first written after the cache already holds tokens holds zeros below its first
    // position, as a dense layer started there does. Its slab rows are written from token 0,
    // so every block of its table has a row of its own (a row is not cleared when it is
    // reused, so an unwritten block would have none, or another block's old tokens).
    uint64_t first = start;
    MlxArray k_rows = k;
    MlxArray v_rows = v;
    if (created && start > 0) {
      const MlxArray zeros = ops::zeros({1, g.n_kv_heads, as_i32(start), g.head_dim}, g.dtype);
      k_rows = ops::concatenate({&zeros, &k}, 2);
      v_rows = ops::concatenate({&zeros, &v}, 2);
      first = 0;
    }
    FaPoolStatus written = pool.write_slab_tokens(layer, p.block_table, first, k_rows, v_rows);
    if (!written.ok()) ZO_FATAL(kKvCacheCheck, pool_error_text(layer, written.error()));
  } else {
    const int32_t h = p.n_kv_heads;
    const int32_t d = p.head_dim;
    // Splits the append at block borders. With blocks of 4, start = 6 and 5 tokens, the first pass
    // writes 2 tokens at offset 2 of block 1, and the second writes 3 tokens at offset 0 of block
    // 2, taken from input row 2 on.
    for (uint64_t pos = start; pos < end;) {
      const uint64_t o = pos % b;
      const uint64_t n = std::min(b - o, end - pos);
      const auto s = as_i32(pos - start);
      const auto oi = as_i32(o);
      const auto ni = as_i32(n);
      const size_t block = pos / b;
      // When the whole append fits in one block, as in single-token decoding, the input is used
      // without slicing.
      const bool whole = n == g.tokens;
      MlxArray k_part = whole ? k : ops::slice(k, {0, 0, s, 0}, {1, h, s + ni, d}, {1, 1, 1, 1});
      MlxArray v_part = whole ? v : ops::slice(v, {0, 0, s, 0}, {1, h, s + ni, d}, {1, 1, 1, 1});
      // The old array is moved out of the layer first, so the layer keeps no second reference to
      // it while the updated one takes its place.
      MlxArray k_block = std::move(p.k_blocks.at(block));
      MlxArray v_block = std::move(p.v_blocks.at(block));
      p.k_blocks[block] = ops::slice_update(k_block, k_part, {0, 0, oi, 0}, {1, h, oi + ni, d}, {1, 1, 1, 1});
      p.v_blocks[block] = ops::slice_update(v_block, v_part, {0, 0, oi, 0}, {1, h, oi + ni, d}, {1, 1, 1, 1});
      pos += n;
    }
  }
  paged_cow_copies_ = sat_add(paged_cow_copies_, copies);

  // The native view lets attention read the slab directly through a table of rows. It needs the
  // first `n` blocks in a single slab with matching geometry; otherwise control falls through to
  // the dense copy below.
  if (want_native_view && new_len > 0 && p.uses_slab_storage && pool.native_layout() &&
      p.capacity_tokens() >= new_len) {
    const uint64_t n = blocks_for(new_len, b);
    std::optional<FaSingleSlabSnapshot> snap =
        pool.single_slab_snapshot(layer, std::span<const PhysicalBlockId>(p.block_table.data(), n));
    if (snap && snap->n_kv_heads == p.n_kv_heads && snap->block_size_tokens == b && snap->head_dim == p.head_dim &&
        snap->dtype == p.dtype) {
      PagedAttentionView view;
      // The table is built from slab_rows before the next statement moves that vector out of the
      // snapshot.
      view.block_table =
          MlxArray::from_raw_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(snap->slab_rows.data()),
                                                           snap->slab_rows.size() * sizeof(uint32_t)),
                                  {static_cast<int32_t>(snap->slab_rows.size())}, MlxDtype::Uint32);
      view.slab_rows = std::move(snap->slab_rows);
      view.k_slab = std::move(snap->k_slab);
      view.v_slab = std::move(snap->v_slab);
      view.key_len = new_len;
      view.block_size_tokens = b;
      view.n_kv_heads = p.n_kv_heads;
      view.head_dim = p.head_dim;
      return MlxAttentionKv(std::move(view));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  KvPair kv = materialize_paged(p, new_len);
  paged_materialize_us_ = sat_add(paged_materialize_us_, elapsed_us(started));
  // Kept so that peek_layer_kv() can return the pair without gathering the blocks again. The
  // native path above stores no views.
  p.k_view = kv.k;
  p.v_view = kv.v;
  return MlxAttentionKv(std::move(kv));
}

// Replaces a paged layer by a contiguous one holding its first `len` tokens, and does nothing for
// an empty slot or other storage. `len` must be within what the blocks hold, which is why the
// append's fallback cuts it to the capacity.
void MlxKVCache::demote_paged_layer_to_contiguous(size_t layer, uint64_t len) {
  check_layer_index(layer);
  std::optional<FaLayerStorage>& slot = fa_layers_[layer];
  if (!slot || !std::holds_alternative<PagedFaLayer>(*slot)) return;
  PagedFaLayer p = std::move(std::get<PagedFaLayer>(*slot));
  slot.reset();
  KvPair kv;
  const auto started = std::chrono::steady_clock::now();
  if (len > 0) {
    if (!fa_pool_) ZO_FATAL(kKvCacheCheck, "paged FA demotion requires pool");
    kv = materialize_paged(p, len);
  } else {
    // With no tokens to keep, arrays with a zero-length token axis still carry the heads, width
    // and dtype, so the next append can check its geometry against them.
    kv = {ops::zeros({1, p.n_kv_heads, 0, p.head_dim}, p.dtype), ops::zeros({1, p.n_kv_heads, 0, p.head_dim}, p.dtype)};
  }
  paged_materialize_us_ = sat_add(paged_materialize_us_, elapsed_us(started));
  // The blocks go back only after their tokens have been gathered into `kv`.
  if (fa_pool_ && !p.block_table.empty()) (void)fa_pool_->free(p.block_table);
  ContiguousLayer c;
  c.capacity = round_up_step(len);
  c.n_kv_heads = p.n_kv_heads;
  c.head_dim = p.head_dim;
  c.dtype = p.dtype;
  // Spare room up to the growth step is zero-filled. When `len` is already a multiple of the step,
  // or zero, the gathered arrays become the buffers as they are.
  if (c.capacity > len) {
    const AppendGeometry g{0, p.n_kv_heads, p.head_dim, p.dtype};
    c.k = write_tokens(zero_buffer(g, c.capacity), kv.k, 0);
    c.v = write_tokens(zero_buffer(g, c.capacity), kv.v, 0);
  } else {
    c.k = std::move(kv.k);
    c.v = std::move(kv.v);
  }
  slot = std::move(c);
}

// Frees whole blocks past `target` and keeps a partly used last one. With blocks of 4 and target
// 9, 3 blocks stay; slots 9 to 11 keep their old tokens until a later append overwrites them.
void MlxKVCache::trim_paged_layers(uint64_t target) {
  if (!fa_pool_) return;
  for (auto& slot : fa_layers_) {
    if (!slot) continue;
    PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot);
    if (p == nullptr) continue;
    // Views are dropped even when no block is freed, because they may still show tokens past the
    // target.
    p->drop_views();
    const uint64_t keep = blocks_for(target, p->block_size_tokens);
    // A layer with fewer blocks than `keep` must stop here, since the resize below would otherwise
    // add entries that name no allocated block.
    if (p->block_table.size() <= keep) continue;
    const std::vector<PhysicalBlockId> cut(p->block_table.begin() + static_cast<std::ptrdiff_t>(keep),
                                           p->block_table.end());
    p->block_table.resize(keep);
    // Slab-backed layers have no per-block arrays, and without this test the resize would fill the
    // empty vectors.
    if (p->k_blocks.size() > keep) p->k_blocks.resize(keep);
    if (p->v_blocks.size() > keep) p->v_blocks.resize(keep);
    (void)fa_pool_->free(cut);
  }
}

// Requires tokens in the cache and at least one filled attention slot. Empty slots are passed
// over, but a single contiguous or quantized layer is enough to refuse.
bool MlxKVCache::is_native_fa_shareable() const {
  if (!fa_pool_ || seq_len_ == 0) return false;
  bool any = false;
  const bool slabs = fa_pool_->has_slab_storage();
  for (const auto& slot : fa_layers_) {
    if (!slot) continue;
    any = true;
    const PagedFaLayer* p = std::get_if<PagedFaLayer>(&*slot);
    if (p == nullptr) return false;
    const size_t blocks = p->block_table.size();
    // Per-block arrays must match the block table one to one, so each shared id has its K and V
    // array.
    const bool own_arrays = !p->uses_slab_storage && p->k_blocks.size() == blocks && p->v_blocks.size() == blocks;
    const bool slab_backed = p->uses_slab_storage && p->k_blocks.empty() && p->v_blocks.empty();
    if (slabs ? !(slab_backed || own_arrays) : !own_arrays) return false;
    // A layer whose blocks end before seq_len_ cannot supply every token the cache claims to hold.
    if (blocks == 0 || p->capacity_tokens() < seq_len_) return false;
  }
  const bool other_state =
      std::any_of(mla_layers_.begin(), mla_layers_.end(), [](const auto& m) { return m.has_value(); }) ||
      std::any_of(deepseek_v4_layers_.begin(), deepseek_v4_layers_.end(),
                  [](const auto& d) { return d.has_value(); }) ||
      std::any_of(linear_states_.begin(), linear_states_.end(), [](const auto& l) { return l.has_live_state(); });
  return any && !other_state;
}

}  // namespace zo::model
