// SIMD attention (decode and prefill) with a blocked online softmax.
//
// Every query row runs one fixed sequence of operations that depends only on the row itself
// (its query, its visible keys) and never on which rows are computed together, on S, or on
// the thread count:
//   - keys are cut into chunks of kAttentionChunk absolute positions, chunks into blocks of
//     kAttentionBlock keys; a chunk starts from an empty softmax state and folds its blocks in
//     order (running max, running sum, running weighted sum of values);
//   - the chunk states are then merged in chunk order, the sink (if any) last, and the sum
//     of values is divided by the sum of weights.
// Keys past a causal row's last visible key are skipped (their weight would be exactly zero).
// Hidden keys of a boolean mask take the lowest finite logit like the reference, so a fully
// hidden row still averages the values.
//
// Rows that share a key/value head (the query heads of one GQA group, and the query positions
// of one head) are computed in tiles, so a decode step streams the cache once per KV head
// instead of once per query head. The block kernels read the cache in place and take up to
// four rows that see the same keys at a time: each key or value vector is converted to float
// in registers once and applied to every row. A row runs the same operations in the same
// order whichever rows go with it, so it gets the same bits alone or in any tile, and so it
// does on every x86 target (the lane order of each sum is fixed, not the vector width).
//
// Long caches with few KV heads give too few tiles to keep every thread busy; callers then
// compute chunk states in parallel (`attention_partial`) and merge them per row
// (`attention_finish`), which gives bitwise the same rows as `attention`.
#pragma once

#include <cstdint>

#include "array/kernels/attention.h"

namespace zo::array::kernels {

inline constexpr int64_t kAttentionBlock = 32;
inline constexpr int64_t kAttentionChunk = 512;
inline constexpr int64_t kAttentionTile = 8;  // query rows per tile

// True when `attention` takes the SIMD path (head sizes a multiple of 8 and at most 512,
// keys and values contiguous along the head dimension, AVX2+FMA or better).
bool attention_fast_supported(const AttentionArgs& a);

// Key chunks of one row (at least 1) and floats of one chunk state (Dv + 2).
int64_t attention_chunks(const AttentionArgs& a);
inline int64_t attention_state_floats(const AttentionArgs& a) { return a.Dv + 2; }

// Chunk `c` of rows [r0, r1) (any range of the flattened rows): the state of row r is written
// at state + ((r - r0) * chunks + c) * attention_state_floats(a).
void attention_partial(const AttentionArgs& a, int64_t r0, int64_t r1, int64_t c, float* state);
// Merges the chunk states (laid out as above from row r0) and writes the output rows.
void attention_finish(const AttentionArgs& a, int64_t r0, int64_t r1, const float* state);

// The whole computation for rows [r0, r1) on one thread.
void attention_fast(const AttentionArgs& a, int64_t r0, int64_t r1);

// Every row, split over the worker pool (fast path only: attention_fast_supported(a)). Tiles
// hold whole positions (the query heads of a GQA group together), so causal prefill rows also
// reach the block kernels four at a time; long caches with few tiles are split into key chunks.
void attention_parallel(const AttentionArgs& a);

}  // namespace zo::array::kernels
