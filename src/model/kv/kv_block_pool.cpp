/*
 * Keeps the block accounting of paged attention, the locked handle around it and the environment
 * switches. FaBlockPool moves ids between a free-list stack and an array of reference counts;
 * free, retain and make_unique_many check the whole id list in a first pass and change counts in a
 * second. SharedFaBlockPool puts that pool behind one mutex and the optional slab storage behind
 * another: ids come from allocate, K/V reach their rows through write_slab_tokens, and
 * gather_layer_tokens or single_slab_snapshot read them back. Where both mutexes are held at once,
 * the pool's is taken first. FaBlockReservation sits on top and frees in its destructor the ids
 * that take did not hand out.
 */
#include "model/kv/kv_block_pool.h"

#include <limits>
#include <unordered_set>

#include "base/check.h"
#include "base/env.h"
#include "base/log.h"
#include "base/saturating.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {

namespace {

constexpr std::uint32_t kMaxRefCount = std::numeric_limits<std::uint32_t>::max();

// Stops at 2^32 - 1 instead of wrapping to 0, so a counter that hits its limit still reads as
// large; sat_dec32 likewise stays at 0.
void sat_inc32(std::uint32_t& v) {
  if (v != kMaxRefCount) ++v;
}
void sat_dec32(std::uint32_t& v) {
  if (v != 0) --v;
}

std::string block_debug(PhysicalBlockId id) { return "PhysicalBlockId(" + std::to_string(id) + ")"; }

}  // namespace

FaBlockPoolError FaBlockPoolError::invalid_config(std::string message) {
  FaBlockPoolError e;
  e.kind = Kind::InvalidConfig;
  e.message = std::move(message);
  return e;
}

FaBlockPoolError FaBlockPoolError::exhausted(std::uint32_t requested, std::uint32_t available) {
  FaBlockPoolError e;
  e.kind = Kind::Exhausted;
  e.requested = requested;
  e.available = available;
  return e;
}

// Only for the kinds whose texts name a block; requested, available and message keep their default
// values.
FaBlockPoolError FaBlockPoolError::with_block(Kind kind, PhysicalBlockId block) {
  FaBlockPoolError e;
  e.kind = kind;
  e.block = block;
  return e;
}

// Text for people: UnknownBlock with id 7 gives "unknown physical block 7", where debug_text gives
// "UnknownBlock(PhysicalBlockId(7))". The switch has no default case, so a compiler can warn about
// a newly added Kind; the return after it covers a value that matches no case.
std::string FaBlockPoolError::to_string() const {
  const std::string id = std::to_string(block);
  switch (kind) {
    case Kind::InvalidConfig: return "invalid FA block pool config: " + message;
    case Kind::Exhausted:
      return "FA block pool exhausted: requested " + std::to_string(requested) + ", available " +
             std::to_string(available);
    case Kind::UnknownBlock: return "unknown physical block " + id;
    case Kind::UnallocatedBlock: return "physical block " + id + " is not allocated";
    case Kind::DuplicateBlock: return "duplicate physical block " + id;
    case Kind::RefCountOverflow: return "reference count overflow for physical block " + id;
    case Kind::DoubleFree: return "double free of physical block " + id;
  }
  return "FA block pool error";
}

// Spells the error as its kind with its fields. The message is put between quotes as it is,
// without escaping quotes inside it.
std::string FaBlockPoolError::debug_text() const {
  switch (kind) {
    case Kind::InvalidConfig: return "InvalidConfig(\"" + message + "\")";
    case Kind::Exhausted:
      return "Exhausted { requested: " + std::to_string(requested) + ", available: " + std::to_string(available) + " }";
    case Kind::UnknownBlock: return "UnknownBlock(" + block_debug(block) + ")";
    case Kind::UnallocatedBlock: return "UnallocatedBlock(" + block_debug(block) + ")";
    case Kind::DuplicateBlock: return "DuplicateBlock(" + block_debug(block) + ")";
    case Kind::RefCountOverflow: return "RefCountOverflow(" + block_debug(block) + ")";
    case Kind::DoubleFree: return "DoubleFree(" + block_debug(block) + ")";
  }
  return "FaBlockPoolError";
}

// ---- FaBlockPool ----

FaBlockPool::FaBlockPool(FaBlockPoolConfig config) : ref_counts_(config.max_blocks, 0), config_(config) {
  // Pushed in descending order because allocate pops from the back: with max_blocks 4 the list is
  // 3, 2, 1, 0 and the first id handed out is 0.
  for (std::uint32_t i = config.max_blocks; i > 0; --i) free_list_.push_back(i - 1);
}

FaPoolResult<FaBlockPool> FaBlockPool::create(FaBlockPoolConfig config) {
  using E = FaBlockPoolError;
  if (config.block_size_tokens == 0) return base::err(E::invalid_config("block_size_tokens must be > 0"));
  if (config.max_blocks == 0) return base::err(E::invalid_config("max_blocks must be > 0"));
  if (config.max_blocks > kFaPoolMaxBlocks)
    return base::err(E::invalid_config("max_blocks exceeds the supported pool size"));
  // Slab shapes and slice bounds use 32-bit signed integers, and the block size is cast to
  // std::int32_t for them, so a larger value could not be represented there.
  if (config.block_size_tokens > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return base::err(E::invalid_config("block_size_tokens exceeds the supported block size"));
  }
  return FaBlockPool(config);
}

// Keeps two invariants that the other methods rely on: an id is on the free list exactly when its
// count is 0, and blocks_used_ plus the free-list size equals max_blocks. A request for 0 blocks
// succeeds even on an exhausted pool.
FaPoolResult<std::vector<PhysicalBlockId>> FaBlockPool::allocate(std::uint32_t n) {
  std::vector<PhysicalBlockId> out;
  if (n == 0) return out;
  if (n > free_list_.size()) return base::err(FaBlockPoolError::exhausted(n, free_blocks()));
  // Reserving ahead of the loop means push_back cannot reallocate once ids have started to leave
  // the free list.
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const PhysicalBlockId id = free_list_.back();
    free_list_.pop_back();
    ref_counts_[id] = 1;
    sat_inc32(blocks_used_);
    out.push_back(id);
  }
  return out;
}

// Ids that still have other holders are only decremented and do not appear in the result. Example:
// with counts 1 for id 4 and 3 for id 6, freeing {4, 6} returns {4} and leaves id 6 at 2.
FaPoolResult<std::vector<PhysicalBlockId>> FaBlockPool::free(std::span<const PhysicalBlockId> ids) {
  using E = FaBlockPoolError;
  std::vector<PhysicalBlockId> released;
  std::unordered_set<PhysicalBlockId> seen(ids.size());
  for (PhysicalBlockId id : ids) {
    if (id >= config_.max_blocks) return base::err(E::with_block(E::Kind::UnknownBlock, id));
    // The duplicate test protects the second pass: {7, 7} with count 1 would pass the count check
    // twice, and the second decrement would then wrap 0 to 2^32 - 1.
    if (ref_counts_[id] == 0 || !seen.insert(id).second) return base::err(E::with_block(E::Kind::DoubleFree, id));
    if (ref_counts_[id] == 1) released.push_back(id);
  }
  for (PhysicalBlockId id : ids) {
    std::uint32_t& c = ref_counts_[id];
    // shared_blocks_ counts the ids with two or more references, so only the step from 2 to 1
    // lowers it; a drop from 3 to 2 leaves the block shared.
    if (c == 2) sat_dec32(shared_blocks_);
    if (c == 1) {
      sat_dec32(blocks_used_);
      // Ids are pushed in list order, so after freeing {0, 1} the next allocation hands out 1
      // before 0.
      free_list_.push_back(id);
    }
    --c;
  }
  return released;
}

FaPoolStatus FaBlockPool::retain(std::span<const PhysicalBlockId> ids) {
  using E = FaBlockPoolError;
  std::unordered_set<PhysicalBlockId> seen(ids.size());
  for (PhysicalBlockId id : ids) {
    if (id >= config_.max_blocks) return base::err(E::with_block(E::Kind::UnknownBlock, id));
    if (!seen.insert(id).second) return base::err(E::with_block(E::Kind::DuplicateBlock, id));
    if (ref_counts_[id] == 0) return base::err(E::with_block(E::Kind::UnallocatedBlock, id));
    if (ref_counts_[id] == kMaxRefCount) return base::err(E::with_block(E::Kind::RefCountOverflow, id));
  }
  // The plain increment cannot wrap: each id occurs once in the list and none is at kMaxRefCount.
  // Only the step from 1 to 2 makes a block newly shared.
  for (PhysicalBlockId id : ids) {
    if (ref_counts_[id] == 1) sat_inc32(shared_blocks_);
    ++ref_counts_[id];
  }
  return {};
}

// Results keep the order of the input, so results[j] belongs to ids[j]; make_unique_for_write and
// both rollback_slab_cow methods depend on that pairing. For ids {3, 5} with counts 1 and 2 and 9
// on top of the free list, the result is (3, false), (9, true), and id 5 drops to count 1.
FaPoolResult<std::vector<FaUniqueBlock>> FaBlockPool::make_unique_many(std::span<const PhysicalBlockId> ids) {
  using E = FaBlockPoolError;
  std::unordered_set<PhysicalBlockId> seen(ids.size());
  std::uint32_t needed = 0;
  for (PhysicalBlockId id : ids) {
    if (id >= config_.max_blocks) return base::err(E::with_block(E::Kind::UnknownBlock, id));
    if (!seen.insert(id).second) return base::err(E::with_block(E::Kind::DuplicateBlock, id));
    if (ref_counts_[id] == 0) return base::err(E::with_block(E::Kind::UnallocatedBlock, id));
    if (ref_counts_[id] != 1) sat_inc32(needed);
  }
  // Counting the replacements first makes the call all-or-nothing: with two shared ids and one
  // free block it fails before either is touched.
  if (needed > free_list_.size()) return base::err(E::exhausted(needed, free_blocks()));
  std::vector<FaUniqueBlock> out;
  out.reserve(ids.size());
  for (PhysicalBlockId id : ids) {
    if (ref_counts_[id] == 1) {
      out.emplace_back(id, false);
      continue;
    }
    ZO_CHECK_MSG(!free_list_.empty(), "batch replacement capacity was validated");
    const PhysicalBlockId fresh = free_list_.back();
    free_list_.pop_back();
    ref_counts_[fresh] = 1;
    // A block held three times goes to 2 and stays shared. An old id never reaches 0 here, since
    // its count was at least 2, so it never returns to the free list.
    if (ref_counts_[id] == 2) sat_dec32(shared_blocks_);
    --ref_counts_[id];
    sat_inc32(blocks_used_);
    cow_copies_ = base::sat_add(cow_copies_, std::uint64_t{1});
    out.emplace_back(fresh, true);
  }
  return out;
}

// Reverses make_unique_many entry by entry and skips the entries that were not copied. It checks
// nothing itself, so it needs the same ids and results, with no other pool change in between; the
// handle ensures this by keeping the pool mutex held from the one call to the other.
void FaBlockPool::rollback_slab_cow(std::span<const PhysicalBlockId> ids, std::span<const FaUniqueBlock> results) {
  const size_t n = std::min(ids.size(), results.size());
  for (size_t j = 0; j < n; ++j) {
    if (!results[j].second) continue;
    const PhysicalBlockId fresh = results[j].first;
    ref_counts_[fresh] = 0;
    free_list_.push_back(fresh);
    sat_dec32(blocks_used_);
    if (cow_copies_ > 0) --cow_copies_;
    std::uint32_t& old = ref_counts_[ids[j]];
    // An old count of 1 is about to become 2 again, so the block counts as shared once more; at 2
    // or above it was still counted.
    if (old == 1) sat_inc32(shared_blocks_);
    sat_inc32(old);
  }
}

// ---- SharedFaBlockPool ----

FaPoolResult<SharedFaBlockPool> SharedFaBlockPool::build(FaBlockPoolConfig config, bool slabs, bool native) {
  ZO_TRY(FaBlockPool pool, FaBlockPool::create(config));
  SharedFaBlockPool h;
  h.pool_ = std::make_shared<PoolState>(std::move(pool));
  if (slabs) h.slabs_ = std::make_shared<SlabState>();
  h.native_layout_ = native;
  return h;
}

FaPoolResult<SharedFaBlockPool> SharedFaBlockPool::new_without_slab_storage(FaBlockPoolConfig config) {
  return build(config, false, false);
}
FaPoolResult<SharedFaBlockPool> SharedFaBlockPool::new_with_slab_storage(FaBlockPoolConfig config) {
  return build(config, true, false);
}
FaPoolResult<SharedFaBlockPool> SharedFaBlockPool::new_with_native_slab_storage(FaBlockPoolConfig config) {
  return build(config, true, true);
}

FaPoolResult<std::vector<PhysicalBlockId>> SharedFaBlockPool::allocate(std::uint32_t n) const {
  base::MutexLock lock(pool_->mu);
  return pool_->pool.allocate(n);
}

FaPoolStatus SharedFaBlockPool::free(std::span<const PhysicalBlockId> ids) const {
  base::MutexLock lock(pool_->mu);
  ZO_TRY(const std::vector<PhysicalBlockId> released, pool_->pool.free(ids));
  // The pool mutex stays held while the rows are released. Otherwise another thread could allocate
  // a freed id and bind a row to it, which this call would then release.
  if (!released.empty() && slabs_) {
    base::MutexLock slab_lock(slabs_->mu);
    slabs_->storage.release_ids(released);
  }
  return {};
}

FaPoolStatus SharedFaBlockPool::retain(std::span<const PhysicalBlockId> ids) const {
  base::MutexLock lock(pool_->mu);
  return pool_->pool.retain(ids);
}

FaBlockPoolConfig SharedFaBlockPool::config() const {
  base::MutexLock lock(pool_->mu);
  return pool_->pool.config();
}

// An id out of range reads as 0, the same as a free block, so 0 does not prove that the id exists.
std::uint32_t SharedFaBlockPool::ref_count(PhysicalBlockId id) const {
  base::MutexLock lock(pool_->mu);
  return pool_->pool.ref_count(id);
}

// The answer holds only for the moment of the call: once the lock is dropped, another handle may
// allocate or free.
bool SharedFaBlockPool::holds_allocated_blocks() const {
  base::MutexLock lock(pool_->mu);
  return pool_->pool.blocks_used() > 0;
}

bool SharedFaBlockPool::slab_storage_holds_rows() const {
  if (!slabs_) return false;
  base::MutexLock slab_lock(slabs_->mu);
  return slabs_->storage.holds_bound_rows();
}

// Holds both mutexes while it adds up the slabs, so the block counts and the slab figures describe
// one moment. A K or V tensor that is absent adds no bytes.
FaBlockPoolSnapshot SharedFaBlockPool::snapshot() const {
  base::MutexLock lock(pool_->mu);
  FaBlockPoolSnapshot s;
  if (slabs_) {
    base::MutexLock slab_lock(slabs_->mu);
    for (const auto& [layer, arena] : slabs_->storage.layers()) {
      for (const FaSlab& slab : arena.slabs) {
        if (slab.k) s.slab_bytes = base::sat_add(s.slab_bytes, std::uint64_t{slab.k->nbytes()});
        if (slab.v) s.slab_bytes = base::sat_add(s.slab_bytes, std::uint64_t{slab.v->nbytes()});
      }
      const std::uint64_t slabs = std::uint64_t{s.slabs} + arena.slabs.size();
      // The sum is made in 64 bits and then capped at 2^32 - 1, so the narrowing cast cannot wrap
      // it to a small number.
      s.slabs = static_cast<std::uint32_t>(std::min<std::uint64_t>(slabs, kMaxRefCount));
      s.slab_grow_events = base::sat_add(s.slab_grow_events, arena.grow_events);
    }
  }
  s.cow_copies = pool_->pool.cow_copies();
  s.free_blocks = pool_->pool.free_blocks();
  s.blocks_used = pool_->pool.blocks_used();
  s.shared_blocks = pool_->pool.shared_blocks();
  s.config = pool_->pool.config();
  return s;
}

FaPoolResult<std::vector<FaUniqueBlock>> SharedFaBlockPool::make_unique_for_write(
    std::uint64_t layer, std::span<const PhysicalBlockId> ids) const {
  base::MutexLock lock(pool_->mu);
  ZO_TRY(std::vector<FaUniqueBlock> results, pool_->pool.make_unique_many(ids));
  // Without slab storage the blocks' data is out of reach here, so the caller has to copy it for
  // each entry marked true.
  if (!slabs_) return results;
  bool any_copy = false;
  for (const FaUniqueBlock& r : results) any_copy = any_copy || r.second;
  // When every block was already owned there is no row to copy, and the slab mutex is not taken.
  if (!any_copy) return results;
  base::MutexLock slab_lock(slabs_->mu);
  FaSlabStorage& storage = slabs_->storage;
  // Collects every failure of the copy steps in one status, so that the single check after the
  // call can undo the counts and the rows together.
  auto copy_rows = [&]() ZO_REQUIRES(slabs_->mu) -> FaPoolStatus {
    FaLayerSlabArena* arena = storage.arena_mut(layer);
    if (arena == nullptr) return base::err(FaBlockPoolError::invalid_config("FA layer slab is not initialized"));
    std::vector<PhysicalBlockId> fresh;
    for (const FaUniqueBlock& r : results) {
      if (r.second) fresh.push_back(r.first);
    }
    // Sets up storage for the fresh ids with the arena's own block size, head layout and dtype, so
    // the new rows match the ones they are copied from.
    ZO_RETURN_IF_ERROR(
        storage.ensure_layer(layer, arena->block_size_tokens, arena->n_kv_heads, arena->head_dim, arena->dtype, fresh));
    for (size_t j = 0; j < results.size(); ++j) {
      if (!results[j].second) continue;
      arena = storage.arena_mut(layer);
      const std::optional<std::uint32_t> old_row = arena->row_of(ids[j]);
      // An old block without a row in this layer has nothing to copy, and its replacement gets no
      // row in this loop either.
      if (!old_row) continue;
      ZO_TRY(const std::uint32_t row, storage.assign_row(layer, results[j].first));
      // The arena is looked up again after assign_row, which works on the storage, so no pointer
      // from before that call is used.
      arena = storage.arena_mut(layer);
      // A row number counts across all slabs of the arena: the quotient picks the slab and the
      // remainder the position in it. If a slab had 64 rows, row 70 would be position 6 of slab 1.
      const FaSlab& from = arena->slabs[*old_row / kFaSlabRows];
      if (!from.k || !from.v) {
        return base::err(FaBlockPoolError::invalid_config("FA slab tensor was moved without replacement"));
      }
      const auto b = static_cast<std::int32_t>(arena->block_size_tokens);
      const std::int32_t h = arena->n_kv_heads;
      const std::int32_t d = arena->head_dim;
      const auto src = static_cast<std::int32_t>(*old_row % kFaSlabRows);
      const auto dst = static_cast<std::int32_t>(row % kFaSlabRows);
      mlx_sys::MlxArray k_row = mlx_sys::ops::slice(*from.k, {src, 0, 0, 0}, {src + 1, b, h, d}, {1, 1, 1, 1});
      mlx_sys::MlxArray v_row = mlx_sys::ops::slice(*from.v, {src, 0, 0, 0}, {src + 1, b, h, d}, {1, 1, 1, 1});
      FaSlab& to = arena->slabs[row / kFaSlabRows];
      ZO_RETURN_IF_ERROR(update_slab_tensor(to.k, k_row, {dst, 0, 0, 0}, {dst + 1, b, h, d}));
      ZO_RETURN_IF_ERROR(update_slab_tensor(to.v, v_row, {dst, 0, 0, 0}, {dst + 1, b, h, d}));
    }
    return {};
  };
  FaPoolStatus copied = copy_rows();
  if (!copied.ok()) {
    // Runs with both mutexes still held, so no other handle can see or take the fresh ids before
    // they are back on the free list.
    rollback_slab_cow(pool_->pool, storage, ids, results);
    return base::err(copied.error());
  }
  return results;
}

// Passes every fresh id to release_ids, also those that the copy loop had not reached when it
// failed.
void SharedFaBlockPool::rollback_slab_cow(FaBlockPool& pool, FaSlabStorage& storage,
                                          std::span<const PhysicalBlockId> ids,
                                          std::span<const FaUniqueBlock> results) {
  pool.rollback_slab_cow(ids, results);
  std::vector<PhysicalBlockId> fresh;
  for (const FaUniqueBlock& r : results) {
    if (r.second) fresh.push_back(r.first);
  }
  storage.release_ids(fresh);
}

FaPoolStatus SharedFaBlockPool::ensure_layer_slab_storage(std::uint64_t layer, std::int32_t n_kv_heads,
                                                          std::int32_t head_dim, mlx_sys::MlxDtype dtype,
                                                          std::span<const PhysicalBlockId> ids) const {
  if (!slabs_) return base::err(FaBlockPoolError::invalid_config("FA slab storage is not enabled"));
  // config() locks the pool mutex by itself, so it is called before the slab mutex is taken.
  // Calling it afterwards would reverse the order used by free and snapshot and could deadlock.
  const std::uint64_t block_size = config().block_size_tokens;
  base::MutexLock slab_lock(slabs_->mu);
  return slabs_->storage.ensure_layer(layer, block_size, n_kv_heads, head_dim, dtype, ids);
}

// Splits the tokens at block boundaries and writes one piece per block. With 16-token blocks,
// start 30 and T = 5, the range ends at 35 and touches blocks 1 and 2: 2 tokens go to offset 14 of
// block 1, then 3 tokens to offset 0 of block 2.
FaPoolStatus SharedFaBlockPool::write_slab_tokens(std::uint64_t layer, std::span<const PhysicalBlockId> block_table,
                                                  std::uint64_t start, const mlx_sys::MlxArray& k,
                                                  const mlx_sys::MlxArray& v) const {
  using E = FaBlockPoolError;
  if (!slabs_) return base::err(E::invalid_config("FA slab storage is not enabled"));
  const std::vector<std::int32_t> ks = k.shape();
  if (ks.size() != 4 || ks != v.shape() || ks[0] != 1 || k.dtype() != v.dtype()) {
    return base::err(E::invalid_config("FA slab write requires matching [1,H,T,D] K/V"));
  }
  const auto t = static_cast<std::uint64_t>(ks[2]);
  // Leaves before the computation of last_block, where start 0 and T = 0 would make end - 1 wrap
  // around.
  if (t == 0) return {};
  const std::uint64_t b = config().block_size_tokens;
  // A start near the 64-bit limit saturates instead of wrapping to a small end, so the block-table
  // check below still refuses it.
  const std::uint64_t end = base::sat_add(start, t);
  const std::uint64_t first_block = start / b;
  const std::uint64_t last_block = (end - 1) / b;
  if (last_block >= block_table.size()) return base::err(E::invalid_config("FA slab write exceeds block table"));
  base::MutexLock slab_lock(slabs_->mu);
  FaSlabStorage& storage = slabs_->storage;
  const std::span<const PhysicalBlockId> touched = block_table.subspan(first_block, last_block - first_block + 1);
  ZO_RETURN_IF_ERROR(storage.ensure_layer(layer, b, ks[1], ks[3], k.dtype(), touched));
  // rows is indexed relative to first_block, not by position in the whole table. All rows are
  // assigned before the arena pointer is taken, so no assign_row call comes between that lookup
  // and the writes.
  std::vector<std::uint32_t> rows;
  rows.reserve(touched.size());
  for (PhysicalBlockId id : touched) {
    ZO_TRY(const std::uint32_t row, storage.assign_row(layer, id));
    rows.push_back(row);
  }
  FaLayerSlabArena* arena = storage.arena_mut(layer);
  // Moves the token axis in front of the heads, [1, H, T, D] to [1, T, H, D], because a slab row
  // is laid out as tokens, heads, head dimension.
  const mlx_sys::MlxArray kt = mlx_sys::ops::transpose(k, {0, 2, 1, 3});
  const mlx_sys::MlxArray vt = mlx_sys::ops::transpose(v, {0, 2, 1, 3});
  const std::int32_t h = ks[1];
  const std::int32_t d = ks[3];
  std::uint64_t written = 0;
  for (std::uint64_t p = start; p < end;) {
    const std::uint64_t o = p % b;
    // Takes the smaller of the room left in the block and the tokens left, so a piece never
    // crosses into the next block's row.
    const std::uint64_t n = std::min(b - o, end - p);
    const std::uint32_t row = rows[p / b - first_block];
    const auto s = static_cast<std::int32_t>(written);
    const auto r = static_cast<std::int32_t>(row % kFaSlabRows);
    const auto oi = static_cast<std::int32_t>(o);
    const auto ni = static_cast<std::int32_t>(n);
    FaSlab& slab = arena->slabs[row / kFaSlabRows];
    // [1, n, H, D] source rows go to [r, o .. o + n, H, D] of the slab.
    const mlx_sys::MlxArray k_part =
        t == n ? kt : mlx_sys::ops::slice(kt, {0, s, 0, 0}, {1, s + ni, h, d}, {1, 1, 1, 1});
    // When one piece covers the whole write (t == n), the transposed array is used directly and no
    // slice is made.
    const mlx_sys::MlxArray v_part =
        t == n ? vt : mlx_sys::ops::slice(vt, {0, s, 0, 0}, {1, s + ni, h, d}, {1, 1, 1, 1});
    ZO_RETURN_IF_ERROR(update_slab_tensor(slab.k, k_part, {r, oi, 0, 0}, {r + 1, oi + ni, h, d}));
    ZO_RETURN_IF_ERROR(update_slab_tensor(slab.v, v_part, {r, oi, 0, 0}, {r + 1, oi + ni, h, d}));
    written += n;
    p += n;
  }
  return {};
}

// Needs a row in this layer for each block that the length covers, but ignores table entries
// beyond that; a block without a row is reported as UnallocatedBlock whatever its reference count.
FaPoolResult<std::pair<mlx_sys::MlxArray, mlx_sys::MlxArray>> SharedFaBlockPool::gather_layer_tokens(
    std::uint64_t layer, std::span<const PhysicalBlockId> block_table, std::uint64_t len) const {
  using E = FaBlockPoolError;
  if (!slabs_) return base::err(E::invalid_config("FA slab storage is not enabled"));
  base::MutexLock slab_lock(slabs_->mu);
  const FaLayerSlabArena* arena = slabs_->storage.arena(layer);
  if (arena == nullptr) return base::err(E::invalid_config("FA layer slab is not initialized"));
  // Rounds up to whole blocks: with 16 tokens per block, len 33 needs 3 blocks, len 32 needs 2 and
  // len 0 needs none.
  const std::uint64_t n = (len + arena->block_size_tokens - 1) / arena->block_size_tokens;
  if (block_table.size() < n) return base::err(E::invalid_config("FA slab gather exceeds block table"));
  std::vector<std::uint32_t> rows;
  rows.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::optional<std::uint32_t> row = arena->row_of(block_table[i]);
    if (!row) return base::err(E::with_block(E::Kind::UnallocatedBlock, block_table[i]));
    rows.push_back(*row);
  }
  ZO_TRY(mlx_sys::MlxArray k, gather_slab_tokens(*arena, rows, 0, len, true));
  ZO_TRY(mlx_sys::MlxArray v, gather_slab_tokens(*arena, rows, 0, len, false));
  return std::make_pair(std::move(k), std::move(v));
}

// Returns nullopt rather than an error for each obstacle: no storage, no arena, an id without a
// row, rows in different slabs or a missing tensor. slab_rows follows the order of ids.
std::optional<FaSingleSlabSnapshot> SharedFaBlockPool::single_slab_snapshot(
    std::uint64_t layer, std::span<const PhysicalBlockId> ids) const {
  // An empty list names no slab at all, so it has no single-slab snapshot.
  if (!slabs_ || ids.empty()) return std::nullopt;
  base::MutexLock slab_lock(slabs_->mu);
  const FaLayerSlabArena* arena = slabs_->storage.arena(layer);
  if (arena == nullptr) return std::nullopt;
  FaSingleSlabSnapshot s;
  std::optional<std::uint64_t> slab;
  for (PhysicalBlockId id : ids) {
    const std::optional<std::uint32_t> row = arena->row_of(id);
    if (!row) return std::nullopt;
    const std::uint64_t this_slab = *row / kFaSlabRows;
    // The first id fixes the slab and each later one has to match it. Since ids is not empty, slab
    // is certain to hold a value after the loop.
    if (slab && *slab != this_slab) return std::nullopt;
    slab = this_slab;
    s.slab_rows.push_back(static_cast<std::uint32_t>(*row % kFaSlabRows));
  }
  if (*slab >= arena->slabs.size()) return std::nullopt;
  const FaSlab& f = arena->slabs[*slab];
  if (!f.k || !f.v) return std::nullopt;
  s.k_slab = *f.k;
  s.v_slab = *f.v;
  s.block_size_tokens = arena->block_size_tokens;
  s.n_kv_heads = arena->n_kv_heads;
  s.head_dim = arena->head_dim;
  s.dtype = arena->dtype;
  return s;
}

namespace {

// The shared boolean rule of the execution switches (surrounding ASCII white space ignored).
bool pool_switch(std::string_view name) {
  // An unset variable counts as off.
  const std::optional<std::string> raw = base::env_var(name);
  return raw && fastpath::parse_bool_value(*raw);
}

// The paging switches, each read once per process on first use.
constinit fastpath::SwitchCell<bool> g_pool_enabled;
constinit fastpath::SwitchCell<bool> g_sharing_enabled;
constinit fastpath::SwitchCell<bool> g_native_paged_enabled;
constinit fastpath::SwitchCell<std::optional<std::uint32_t>> g_max_blocks_override;

}  // namespace

FaPoolResult<FaBlockReservation> FaBlockReservation::reserve(const SharedFaBlockPool& pool, std::uint32_t n) {
  ZO_TRY(std::vector<PhysicalBlockId> ids, pool.allocate(n));
  return FaBlockReservation(pool, std::move(ids));
}

FaBlockReservation::FaBlockReservation(FaBlockReservation&& other) noexcept
    : ids_(std::move(other.ids_)), pool_(std::move(other.pool_)) {
  // Moving from an optional leaves it holding a value, so without the reset the source would still
  // report itself as armed.
  other.ids_.clear();
  other.pool_.reset();
}

FaBlockReservation::~FaBlockReservation() {
  if (pool_.has_value() && !ids_.empty()) {
    // free checks all ids before it changes any, so a failure here means that none of them was
    // released. A destructor cannot return the error, hence the log entry.
    const FaPoolStatus freed = pool_->free(ids_);
    if (!freed.ok()) {
      ZO_ERROR("zo_mlx::kv_cache", "failed to release reserved FA blocks after repage construction: {}",
               freed.error().to_string());
    }
  }
  pool_.reset();
  ids_.clear();
}

// After this call the destructor no longer frees the returned ids; releasing them is up to the
// caller. Taking 2 from {0, 1, 2} returns {0, 1} and keeps {2}.
std::vector<PhysicalBlockId> FaBlockReservation::take(std::size_t n) {
  ZO_CHECK_MSG(n <= ids_.size(), "FA block reservation holds fewer blocks than taken");
  std::vector<PhysicalBlockId> taken(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(n));
  ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(n));
  return taken;
}

bool fa_kv_block_pool_enabled() {
  return g_pool_enabled.get([] { return pool_switch("ZO_MLX_FA_KV_BLOCK_POOL"); });
}
bool fa_kv_block_sharing_enabled() {
  return g_sharing_enabled.get([] { return pool_switch("ZO_MLX_FA_KV_BLOCK_SHARING"); });
}
bool fa_native_paged_attention_enabled() {
  return g_native_paged_enabled.get([] { return pool_switch("ZO_MLX_FA_NATIVE_PAGED_ATTENTION"); });
}
// An out-of-range number is dropped, not clamped: "16777216" (2^24) is accepted, while "0" and
// "16777217" give none, as does text that does not parse.
std::optional<std::uint32_t> fa_block_pool_max_blocks_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> v = base::parse_uint(*text);
  if (!v || *v < 1 || *v > kFaPoolMaxBlocks) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> fa_block_pool_max_blocks_override() {
  return g_max_blocks_override.get(
      [] { return fa_block_pool_max_blocks_from_text(base::env_var("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS")); });
}

// Only max_blocks can be overridden; the block size keeps its default. Without a valid override
// the pool has 8192 blocks of 16 tokens, room for 131072 token positions over all blocks.
std::optional<FaPoolConfig> fa_pool_config_from_env() {
  if (!fa_kv_block_pool_enabled()) return std::nullopt;
  FaPoolConfig c;
  if (auto m = fa_block_pool_max_blocks_override()) c.max_blocks = *m;
  return c;
}

}  // namespace zo::model
