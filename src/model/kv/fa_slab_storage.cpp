/*
 * Binds physical blocks to rows of per-layer slab arrays, recycles those rows, and writes and
 * reads the key and value tokens in them. A layer starts with ensure_layer, which fixes its
 * geometry and makes room; assign_row then gives a block its row, and release_ids hands the row
 * back. Two tables indexed by block id have to agree: the storage records which layer owns a
 * block, the layer's arena records which row it holds. update_slab_tensor and gather_slab_tokens
 * work on the arrays alone and take positions or rows the caller has already looked up.
 */
#include "model/kv/fa_slab_storage.h"

#include <algorithm>

#include "base/saturating.h"
#include "mlx_sys/ops.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

FaBlockPoolError slab_error(const char* message) { return FaBlockPoolError::invalid_config(message); }

MlxArray zero_slab(const FaLayerSlabArena& a) {
  return ops::zeros(
      {static_cast<int32_t>(kFaSlabRows), static_cast<int32_t>(a.block_size_tokens), a.n_kv_heads, a.head_dim},
      a.dtype);
}

MlxArray int32_index_array(const std::vector<int32_t>& values) {
  return MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(int32_t)),
      {static_cast<int32_t>(values.size())}, MlxDtype::Int32);
}

}  // namespace

// The table grows only when a row is assigned, so an id past its end simply has no row yet.
std::optional<std::uint32_t> FaLayerSlabArena::row_of(PhysicalBlockId id) const {
  if (id >= row_of_block.size() || row_of_block[id] == kFaNoRow) return std::nullopt;
  return row_of_block[id];
}

void FaLayerSlabArena::append_slabs(std::uint64_t wanted_rows) {
  while (rows() < wanted_rows) slabs.push_back({zero_slab(*this), zero_slab(*this)});
}

void FaLayerSlabArena::presize_for_ids(std::span<const PhysicalBlockId> ids) {
  uint64_t missing = 0;
  for (PhysicalBlockId id : ids) {
    if (!row_of(id)) ++missing;
  }
  // Released rows are used up before new ones are counted. With next_row 40, two free rows and 30
  // missing blocks, 40 + 28 = 68 rows are needed, so an arena of 64 gets a third slab.
  const uint64_t needed = missing <= free_rows.size() ? next_row : base::sat_add(next_row, missing - free_rows.size());
  if (rows() < needed) {
    append_slabs(needed);
    grow_events = base::sat_add(grow_events, uint64_t{1});
  }
}

bool FaSlabStorage::bound_elsewhere(PhysicalBlockId id, std::uint64_t layer) const {
  return id < block_layer_.size() && block_layer_[id] != kFaNoRow && block_layer_[id] != layer;
}

// Only makes room: the ids stay unbound until assign_row. Every check comes before the first
// change, so a rejected call leaves the storage as it was.
FaPoolStatus FaSlabStorage::ensure_layer(std::uint64_t layer, std::uint64_t block_size_tokens, std::int32_t n_kv_heads,
                                         std::int32_t head_dim, MlxDtype dtype, std::span<const PhysicalBlockId> ids) {
  if (n_kv_heads <= 0 || head_dim <= 0) return base::err(slab_error("FA slab dimensions must be positive"));
  if (dtype != MlxDtype::Float16 && dtype != MlxDtype::Float32 && dtype != MlxDtype::Bfloat16) {
    return base::err(slab_error("FA slabs support bf16/f16/f32 only"));
  }
  for (PhysicalBlockId id : ids) {
    if (bound_elsewhere(id, layer)) return base::err(slab_error("physical FA block was assigned to multiple layers"));
  }
  auto it = layers_.find(layer);
  if (it != layers_.end()) {
    const FaLayerSlabArena& a = it->second;
    if (a.block_size_tokens != block_size_tokens || a.n_kv_heads != n_kv_heads || a.head_dim != head_dim ||
        a.dtype != dtype) {
      return base::err(slab_error("FA slab geometry changed within one layer"));
    }
    it->second.presize_for_ids(ids);
    return {};
  }
  FaLayerSlabArena a;
  a.block_size_tokens = block_size_tokens;
  a.n_kv_heads = n_kv_heads;
  a.head_dim = head_dim;
  a.dtype = dtype;
  // An empty id list still gets one slab, and 33 ids get two. This first allocation is not counted
  // in grow_events.
  a.append_slabs(std::max<uint64_t>(1, ids.size()));
  layers_.emplace(layer, std::move(a));
  return {};
}

// Asking again for a block that already has a row returns the same row and leaves the free list
// and next_row alone.
FaPoolResult<std::uint32_t> FaSlabStorage::assign_row(std::uint64_t layer, PhysicalBlockId id) {
  if (bound_elsewhere(id, layer)) return base::err(slab_error("physical FA block was assigned to multiple layers"));
  FaLayerSlabArena* a = arena_mut(layer);
  if (a == nullptr) return base::err(slab_error("FA layer slab is not initialized"));
  std::optional<std::uint32_t> row = a->row_of(id);
  if (!row) {
    uint64_t r = 0;
    uint64_t needed = 0;
    if (!a->free_rows.empty()) {
      r = a->free_rows.back();
      a->free_rows.pop_back();
      needed = r + 1;
    } else {
      r = a->next_row++;
      needed = a->next_row;
    }
    if (a->rows() < needed) {
      a->append_slabs(needed);
      a->grow_events = base::sat_add(a->grow_events, uint64_t{1});
    }
    // Ids may arrive with gaps; the skipped entries are filled with kFaNoRow so that they read as
    // unbound.
    if (a->row_of_block.size() <= id) a->row_of_block.resize(size_t{id} + 1, kFaNoRow);
    a->row_of_block[id] = static_cast<std::uint32_t>(r);
    row = static_cast<std::uint32_t>(r);
  }
  if (block_layer_.size() <= id) block_layer_.resize(size_t{id} + 1, kFaNoRow);
  block_layer_[id] = static_cast<std::uint32_t>(layer);
  return *row;
}

// Released ids keep their entry in the table, so a non-empty table proves nothing and the entries
// themselves are scanned.
bool FaSlabStorage::holds_bound_rows() const {
  return std::any_of(block_layer_.begin(), block_layer_.end(), [](std::uint32_t l) { return l != kFaNoRow; });
}

void FaSlabStorage::release_ids(std::span<const PhysicalBlockId> ids) {
  for (PhysicalBlockId id : ids) {
    if (id >= block_layer_.size() || block_layer_[id] == kFaNoRow) continue;
    const uint64_t layer = block_layer_[id];
    // Clearing the layer first makes a repeated id in the list fall into the skip above, so its
    // row cannot be pushed onto free_rows twice and later given to two blocks. The slab contents
    // are not cleared: a reused row keeps the old tokens until they are overwritten.
    block_layer_[id] = kFaNoRow;
    FaLayerSlabArena* a = arena_mut(layer);
    if (a == nullptr) continue;
    if (std::optional<std::uint32_t> row = a->row_of(id)) {
      a->row_of_block[id] = kFaNoRow;
      a->free_rows.push_back(*row);
    }
  }
}

const FaLayerSlabArena* FaSlabStorage::arena(std::uint64_t layer) const {
  auto it = layers_.find(layer);
  return it == layers_.end() ? nullptr : &it->second;
}

FaLayerSlabArena* FaSlabStorage::arena_mut(std::uint64_t layer) {
  auto it = layers_.find(layer);
  return it == layers_.end() ? nullptr : &it->second;
}

FaPoolStatus update_slab_tensor(std::optional<MlxArray>& slot, const MlxArray& update,
                                const std::vector<int32_t>& start, const std::vector<int32_t>& stop) {
  if (!slot) return base::err(slab_error("FA slab tensor was moved without replacement"));
  // Take the array out first so the slab holds the only reference and the update can happen
  // in place.
  MlxArray current = std::move(*slot);
  // A moved-from optional still counts as engaged. The reset makes the slot truly empty, so if the
  // update throws, later writes and gathers report the missing tensor instead of using a hollow
  // array.
  slot.reset();
  slot = ops::slice_update(current, update, start, stop, std::vector<int32_t>(start.size(), 1));
  return {};
}

FaPoolResult<MlxArray> gather_slab_tokens(const FaLayerSlabArena& arena, std::span<const std::uint32_t> rows,
                                          std::uint64_t start, std::uint64_t end, bool take_k) {
  std::vector<MlxArray> runs;
  for (size_t i = 0; i < rows.size();) {
    const uint64_t slab = rows[i] / kFaSlabRows;
    std::vector<int32_t> positions;
    // A run ends as soon as the slab changes, even if that slab comes back later, which keeps the
    // logical order. Rows {3, 4, 40, 5} give three takes: positions 3 and 4 of slab 0, position 8
    // of slab 1, position 5 of slab 0.
    while (i < rows.size() && rows[i] / kFaSlabRows == slab) {
      positions.push_back(static_cast<int32_t>(rows[i] % kFaSlabRows));
      ++i;
    }
    if (slab >= arena.slabs.size()) return base::err(slab_error("FA slab tensor was moved without replacement"));
    const std::optional<MlxArray>& source = take_k ? arena.slabs[slab].k : arena.slabs[slab].v;
    if (!source) return base::err(slab_error("FA slab tensor was moved without replacement"));
    runs.push_back(ops::take(*source, int32_index_array(positions), 0));
  }
  const int32_t b = static_cast<int32_t>(arena.block_size_tokens);
  const int32_t h = arena.n_kv_heads;
  const int32_t d = arena.head_dim;
  const int32_t n = static_cast<int32_t>(end - start);
  // No rows: the tokens of an empty range, not a concatenation of nothing (which has no shape).
  if (runs.empty()) return ops::zeros({1, h, 0, d}, arena.dtype);
  MlxArray blocks = runs.front();
  if (runs.size() > 1) {
    std::vector<const MlxArray*> parts;
    for (const MlxArray& r : runs) parts.push_back(&r);
    blocks = ops::concatenate(parts, 0);
  }
  const int32_t tokens = static_cast<int32_t>(rows.size()) * b;
  // Joining the row and token axes makes start and end plain token offsets. With 4 tokens per
  // block, the range [5, 7) is tokens 1 and 2 of the second listed block.
  MlxArray flat = ops::reshape(blocks, {tokens, h, d});
  MlxArray cut = ops::slice(flat, {static_cast<int32_t>(start), 0, 0}, {static_cast<int32_t>(end), h, d}, {1, 1, 1});
  // Slabs store tokens before heads, while the result has heads first, hence the swap of the two
  // middle axes.
  return ops::transpose(ops::reshape(cut, {1, n, h, d}), {0, 2, 1, 3});
}

}  // namespace zo::model
