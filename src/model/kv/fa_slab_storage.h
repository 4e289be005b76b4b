// Slab storage of a shared KV block pool: where the keys and values of the pool's blocks live.
//
// Every model layer has an arena of slabs; a slab is a pair of preallocated K and V arrays
// [32, block_size_tokens, n_kv_heads, head_dim] with room for 32 blocks ("rows"). A physical
// block is bound to one layer and holds one row of that layer's arena: row r is position
// r mod 32 of slab r / 32, and token t of the block is element [r mod 32, t mod B, head, dim].
// Rows of freed blocks are reused last-in first-out; slabs are never freed, so steady-state
// decoding allocates no arrays (a write is a lazy slice update of a slab).
//
// Thread rules: the owning SharedFaBlockPool guards the storage with its own mutex, taken after
// the pool's mutex when both are needed. Errors are FaBlockPoolError::InvalidConfig with fixed
// messages (or UnallocatedBlock for a block without a row).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mlx_sys/array.h"
#include "model/kv/kv_block_pool_types.h"

namespace zo::model {

inline constexpr std::uint64_t kFaSlabRows = 32;
inline constexpr std::uint32_t kFaNoRow = 0xFFFFFFFFu;

struct FaSlab {
  std::optional<mlx_sys::MlxArray> k;  // present unless an update failed midway
  std::optional<mlx_sys::MlxArray> v;
};

struct FaLayerSlabArena {
  std::vector<FaSlab> slabs;
  std::vector<std::uint32_t> row_of_block;  // by block id; kFaNoRow when none
  std::vector<std::uint64_t> free_rows;     // stack of released rows
  std::uint64_t block_size_tokens = 0;
  std::uint64_t next_row = 0;
  std::uint64_t grow_events = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
  mlx_sys::MlxDtype dtype = mlx_sys::MlxDtype::Float32;

  std::uint64_t rows() const { return slabs.size() * kFaSlabRows; }
  // The block's row, or nullopt.
  std::optional<std::uint32_t> row_of(PhysicalBlockId id) const;
  // Appends zero slabs until the arena holds at least `rows` rows.
  void append_slabs(std::uint64_t rows);
  // Grows the arena for the listed blocks that have no row yet (counting one grow event).
  void presize_for_ids(std::span<const PhysicalBlockId> ids);
};

class FaSlabStorage {
 public:
  // Creates or checks the layer's arena and makes room for `ids`.
  FaPoolStatus ensure_layer(std::uint64_t layer, std::uint64_t block_size_tokens, std::int32_t n_kv_heads,
                            std::int32_t head_dim, mlx_sys::MlxDtype dtype, std::span<const PhysicalBlockId> ids);
  // Binds the block to the layer and returns its row (an existing row is kept).
  FaPoolResult<std::uint32_t> assign_row(std::uint64_t layer, PhysicalBlockId id);
  // Forgets the layer and row of each bound id and recycles the rows. Never fails.
  void release_ids(std::span<const PhysicalBlockId> ids);
  // Whether some block is bound to a row of some layer (a cache's keys and values live here).
  bool holds_bound_rows() const;

  const FaLayerSlabArena* arena(std::uint64_t layer) const;
  FaLayerSlabArena* arena_mut(std::uint64_t layer);
  const std::unordered_map<std::uint64_t, FaLayerSlabArena>& layers() const { return layers_; }

 private:
  bool bound_elsewhere(PhysicalBlockId id, std::uint64_t layer) const;

  std::vector<std::uint32_t> block_layer_;  // by block id; kFaNoRow when unbound
  std::unordered_map<std::uint64_t, FaLayerSlabArena> layers_;
};

// Replaces the array in `slot` by its slice update with `update` over [start, stop) (unit
// strides). "FA slab tensor was moved without replacement" when the slot is empty.
FaPoolStatus update_slab_tensor(std::optional<mlx_sys::MlxArray>& slot, const mlx_sys::MlxArray& update,
                                const std::vector<std::int32_t>& start, const std::vector<std::int32_t>& stop);

// The K (or V) tokens [start, end) of the blocks whose rows are `rows` (one per logical block,
// in order), as [1, H, end - start, D]. Consecutive rows in one slab are read with one take.
FaPoolResult<mlx_sys::MlxArray> gather_slab_tokens(const FaLayerSlabArena& arena, std::span<const std::uint32_t> rows,
                                                   std::uint64_t start, std::uint64_t end, bool take_k);

}  // namespace zo::model
