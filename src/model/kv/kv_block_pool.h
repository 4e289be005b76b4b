// The shared full-attention KV block pool.
//
// Paged attention layers keep their keys and values in fixed-size blocks drawn from one pool
// per runner (or a private pool of one cache). `FaBlockPool` hands out physical block ids,
// keeps a reference count per block and replaces shared blocks before a writer touches them
// (copy-on-write); it manages ids and counts only. `SharedFaBlockPool` is the cheap-to-copy
// handle that the runner and every request cache hold; it also owns the optional slab storage
// in which the blocks' K/V rows live (fa_slab_storage.h).
//
//   SharedFaBlockPool pool = SharedFaBlockPool::new_with_slab_storage({16, 1024, false}).value();
//   auto ids = pool.allocate(2);   // {0, 1}, each with count 1
//   pool.retain(*ids);             // a clone shares them: count 2
//   pool.free(*ids);               // the clone is gone: count 1
//
// Block states: free (count 0, on the free list), owned (1: the holder may write in place),
// shared (>= 2: holders make it unique first). Free ids are a stack: a new pool hands out 0,
// 1, 2, ... and the last freed block is reused first. Every operation validates all its inputs
// before changing anything, so an error leaves the pool as it was. Counters saturate.
//
// Thread rules: every handle operation holds the pool's mutex for its whole duration; the slab
// storage has a mutex of its own, always taken after the pool's. Handles may be copied to any
// thread; dropping one never frees blocks (caches free their own).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "mlx_sys/array.h"
#include "model/kv/fa_slab_storage.h"
#include "model/kv/kv_block_pool_types.h"

namespace zo::model {

struct FaBlockPoolSnapshot {
  std::uint64_t cow_copies = 0;
  std::uint64_t slab_bytes = 0;
  std::uint64_t slab_grow_events = 0;
  std::uint32_t free_blocks = 0;
  std::uint32_t blocks_used = 0;
  std::uint32_t shared_blocks = 0;
  std::uint32_t slabs = 0;
  FaBlockPoolConfig config;
};

// (id, copied): the id to write, and whether it is a fresh copy of a shared block.
using FaUniqueBlock = std::pair<PhysicalBlockId, bool>;

class FaBlockPool {
 public:
  // Checks in order: block size 0, max_blocks 0, max_blocks above 2^24, block size above 2^31 - 1.
  static FaPoolResult<FaBlockPool> create(FaBlockPoolConfig config);

  // n ids in allocation order, each with count 1; Exhausted (nothing changes) when fewer are free.
  FaPoolResult<std::vector<PhysicalBlockId>> allocate(std::uint32_t n);
  // Drops one reference from each id; returns the ids that became free. UnknownBlock for an id
  // out of range, DoubleFree for a free id or one listed twice.
  FaPoolResult<std::vector<PhysicalBlockId>> free(std::span<const PhysicalBlockId> ids);
  // Adds one reference to each id: UnknownBlock, DuplicateBlock, UnallocatedBlock, RefCountOverflow.
  FaPoolStatus retain(std::span<const PhysicalBlockId> ids);
  // Copy-on-write: owned ids come back as (id, false); each shared id is replaced by a fresh
  // owned id (id', true) and loses one reference. The caller copies the data.
  FaPoolResult<std::vector<FaUniqueBlock>> make_unique_many(std::span<const PhysicalBlockId> ids);
  // The pool half of undoing a make_unique_many whose copies could not be made: fresh ids go
  // back to the free list and the old ids regain their reference.
  void rollback_slab_cow(std::span<const PhysicalBlockId> ids, std::span<const FaUniqueBlock> results);

  const FaBlockPoolConfig& config() const { return config_; }
  std::uint32_t ref_count(PhysicalBlockId id) const { return id < ref_counts_.size() ? ref_counts_[id] : 0; }
  std::uint32_t free_blocks() const { return static_cast<std::uint32_t>(free_list_.size()); }
  std::uint32_t blocks_used() const { return blocks_used_; }
  std::uint32_t shared_blocks() const { return shared_blocks_; }
  std::uint64_t cow_copies() const { return cow_copies_; }

 private:
  explicit FaBlockPool(FaBlockPoolConfig config);

  std::deque<PhysicalBlockId> free_list_;
  std::vector<std::uint32_t> ref_counts_;
  std::uint64_t cow_copies_ = 0;
  FaBlockPoolConfig config_;
  std::uint32_t blocks_used_ = 0;
  std::uint32_t shared_blocks_ = 0;
};

// In-slab positions of a layer's blocks that all sit in one slab, with that slab's arrays.
struct FaSingleSlabSnapshot {
  std::vector<std::uint32_t> slab_rows;
  mlx_sys::MlxArray k_slab;
  mlx_sys::MlxArray v_slab;
  std::uint64_t block_size_tokens = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
  mlx_sys::MlxDtype dtype = mlx_sys::MlxDtype::Float32;
};

class SharedFaBlockPool {
 public:
  // A pool without slab storage (the private pool of one cache: its blocks are arrays of their own).
  static FaPoolResult<SharedFaBlockPool> new_without_slab_storage(FaBlockPoolConfig config);
  static FaPoolResult<SharedFaBlockPool> new_with_slab_storage(FaBlockPoolConfig config);
  // As above, and paged layers may hand the native paged decode kernel a view of one slab.
  static FaPoolResult<SharedFaBlockPool> new_with_native_slab_storage(FaBlockPoolConfig config);

  FaPoolResult<std::vector<PhysicalBlockId>> allocate(std::uint32_t n) const;
  // Also releases the slab rows of the blocks that became free.
  FaPoolStatus free(std::span<const PhysicalBlockId> ids) const;
  FaPoolStatus retain(std::span<const PhysicalBlockId> ids) const;
  FaBlockPoolConfig config() const;
  FaBlockPoolSnapshot snapshot() const;
  // Whether some block is allocated (held by a request cache or a prefix snapshot); pool lock.
  bool holds_allocated_blocks() const;
  // Whether the slab storage holds rows bound to blocks; slab lock. False without slab storage.
  bool slab_storage_holds_rows() const;
  std::uint32_t ref_count(PhysicalBlockId id) const;

  bool has_slab_storage() const { return slabs_ != nullptr; }
  bool native_layout() const { return native_layout_; }
  // True when both handles share one pool.
  bool same_pool(const SharedFaBlockPool& other) const { return pool_ == other.pool_; }

  // ---- copy-on-write of a layer's blocks (both locks, pool first) ----
  // make_unique_many over `ids`; with slab storage each fresh block receives the old block's
  // row (K and V). A failed copy rolls the pool and the slab rows back and returns the error.
  FaPoolResult<std::vector<FaUniqueBlock>> make_unique_for_write(std::uint64_t layer,
                                                                 std::span<const PhysicalBlockId> ids) const;

  // ---- slab operations (slab lock) ----
  FaPoolStatus ensure_layer_slab_storage(std::uint64_t layer, std::int32_t n_kv_heads, std::int32_t head_dim,
                                         mlx_sys::MlxDtype dtype, std::span<const PhysicalBlockId> ids) const;
  // Stores positions [start, start + T) of a layer (K, V [1, H, T, D]) into the rows of the
  // blocks of `block_table` (the layer's ids in logical order).
  FaPoolStatus write_slab_tokens(std::uint64_t layer, std::span<const PhysicalBlockId> block_table, std::uint64_t start,
                                 const mlx_sys::MlxArray& k, const mlx_sys::MlxArray& v) const;
  // K and V tokens [0, len) of a layer's blocks, [1, H, len, D] each.
  FaPoolResult<std::pair<mlx_sys::MlxArray, mlx_sys::MlxArray>> gather_layer_tokens(
      std::uint64_t layer, std::span<const PhysicalBlockId> block_table, std::uint64_t len) const;
  // The blocks' rows when they all lie in one slab of the layer's arena.
  std::optional<FaSingleSlabSnapshot> single_slab_snapshot(std::uint64_t layer,
                                                           std::span<const PhysicalBlockId> ids) const;

 private:
  struct PoolState {
    explicit PoolState(FaBlockPool p) : pool(std::move(p)) {}
    base::Mutex mu;
    FaBlockPool pool ZO_GUARDED_BY(mu);
  };
  struct SlabState {
    base::Mutex mu;
    FaSlabStorage storage ZO_GUARDED_BY(mu);
  };
  static FaPoolResult<SharedFaBlockPool> build(FaBlockPoolConfig config, bool slabs, bool native);
  // Undoes a make_unique_many whose slab copies failed: the pool's counts (the pool half) and
  // the slab rows of the fresh ids (the slab half). REQUIRES: both locks held.
  static void rollback_slab_cow(FaBlockPool& pool, FaSlabStorage& storage, std::span<const PhysicalBlockId> ids,
                                std::span<const FaUniqueBlock> results);

  std::shared_ptr<PoolState> pool_;
  std::shared_ptr<SlabState> slabs_;
  bool native_layout_ = false;
};

// Blocks drawn from a pool ahead of building a paged cache from dense storage (the re-page of
// a dense prefix snapshot). The builder hands them to the new cache's layers with `take`;
// tear-down of an armed reservation returns the ids it still holds (a failure is logged), so
// a build that stops half-way leaks nothing: the ids already handed out belong to the new
// cache, which frees them when it is dropped. A moved-from reservation is unarmed.
class FaBlockReservation {
 public:
  // Allocates n blocks of `pool`; the pool's error (Exhausted when fewer are free) otherwise.
  static FaPoolResult<FaBlockReservation> reserve(const SharedFaBlockPool& pool, std::uint32_t n);
  FaBlockReservation(FaBlockReservation&& other) noexcept;
  FaBlockReservation& operator=(FaBlockReservation&&) = delete;
  FaBlockReservation(const FaBlockReservation&) = delete;
  FaBlockReservation& operator=(const FaBlockReservation&) = delete;
  ~FaBlockReservation();

  // The next n reserved ids in allocation order; they leave the reservation. REQUIRES:
  // n <= remaining().size() (else the operation stops).
  std::vector<PhysicalBlockId> take(std::size_t n);
  std::span<const PhysicalBlockId> remaining() const { return ids_; }
  bool armed() const { return pool_.has_value(); }

 private:
  FaBlockReservation(SharedFaBlockPool pool, std::vector<PhysicalBlockId> ids)
      : ids_(std::move(ids)), pool_(std::move(pool)) {}

  std::vector<PhysicalBlockId> ids_;
  std::optional<SharedFaBlockPool> pool_;  // Held while armed.
};

// Switches of paging, read once per process.
bool fa_kv_block_pool_enabled();           // ZO_MLX_FA_KV_BLOCK_POOL
bool fa_kv_block_sharing_enabled();        // ZO_MLX_FA_KV_BLOCK_SHARING
bool fa_native_paged_attention_enabled();  // ZO_MLX_FA_NATIVE_PAGED_ATTENTION
// ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS: "+"/digits from 1 to 2^24, else none.
std::optional<std::uint32_t> fa_block_pool_max_blocks_override();
// The same rule over a given text.
std::optional<std::uint32_t> fa_block_pool_max_blocks_from_text(const std::optional<std::string>& text);

// The FA block-pool configuration: present when ZO_MLX_FA_KV_BLOCK_POOL is on.
struct FaPoolConfig {
  std::uint32_t block_size = 16;
  std::uint32_t max_blocks = 8192;

  // The runner's pools are sized by configuration: an exhausted one fails the request.
  FaBlockPoolConfig pool_config() const { return {block_size, max_blocks, true}; }
  bool operator==(const FaPoolConfig&) const = default;
};
std::optional<FaPoolConfig> fa_pool_config_from_env();

}  // namespace zo::model
