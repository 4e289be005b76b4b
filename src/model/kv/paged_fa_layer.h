// Paged full-attention layers: a layer whose keys and values live in fixed-size blocks of the
// cache's block pool (kv_block_pool.h), listed in a block table in logical order (token t lies
// in block t / B at offset t mod B). With slab storage the blocks' rows sit in the pool's
// per-layer slabs; a private pool without slabs keeps one K and one V array per block here.
//
// The cache (kv_cache.h) appends to paged layers, copies shared blocks before writing them,
// trims, clones and frees them; this header holds the layer record, the view handed to the
// paged decode kernel and their materialisation into dense arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"
#include "model/kv/kv_block_pool.h"

namespace zo::model {

// A pair of key and value arrays [1, n_kv_heads, tokens, head_dim].
struct KvPair {
  mlx_sys::MlxArray k;
  mlx_sys::MlxArray v;
};

struct PagedFaLayer {
  std::optional<mlx_sys::MlxArray> k_view;  // dense K/V of the last materialisation
  std::optional<mlx_sys::MlxArray> v_view;
  std::vector<PhysicalBlockId> block_table;
  std::vector<mlx_sys::MlxArray> k_blocks;  // [1, H, B, D] per block, without slab storage only
  std::vector<mlx_sys::MlxArray> v_blocks;
  std::uint64_t layer = 0;
  std::uint64_t block_size_tokens = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
  bool uses_slab_storage = false;
  mlx_sys::MlxDtype dtype = mlx_sys::MlxDtype::Float32;

  void drop_views() {
    k_view.reset();
    v_view.reset();
  }
  std::uint64_t capacity_tokens() const { return block_table.size() * block_size_tokens; }
  // Bytes one token of K plus V takes.
  std::uint64_t bytes_per_token() const;
  // K and V tokens [0, len), [1, H, len, D] each. `pool` is the cache's pool (needed with slab
  // storage). Stops (base::CheckFailure) when the table holds fewer than len tokens or the
  // slab rows are missing.
  KvPair materialize(const SharedFaBlockPool* pool, std::uint64_t len) const;
};

// One-token decode over a native pool: the layer's blocks all sit in one slab, read in place
// by the paged decode kernel.
struct PagedAttentionView {
  std::vector<std::uint32_t> slab_rows;  // in-slab position of every logical block
  mlx_sys::MlxArray k_slab;              // [32, B, Hkv, D]
  mlx_sys::MlxArray v_slab;
  mlx_sys::MlxArray block_table;  // uint32 [blocks], the same positions
  std::uint64_t key_len = 0;
  std::uint64_t block_size_tokens = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;

  // The dense K and V [1, H, key_len, D].
  KvPair materialize() const;
};

}  // namespace zo::model
