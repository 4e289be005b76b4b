// Boolean attention masks that match the three ways the KV cache lays out keys.
//
// In every mask true means the key is visible to the query. Positions are absolute token
// positions of the request; a chunk of S queries at cache offset `offset` holds positions
// offset .. offset + S - 1.
//
//   MlxArray m = create_causal_mask(4, 8, std::nullopt);           // [4, 12], lazy
//   MlxArray r = create_ring_sliding_mask(1, 128, 192, 500);       // [1, 192], evaluated
//   MlxArray b = batched_decode_validity_mask_with_window({3, 5}, 5, 2);  // [2, 1, 1, 5]
//
// Contract violations (arguments the callers compute themselves) stop the operation with a
// zo::base::CheckFailure carrying the fixed message; they are never user input errors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"

namespace zo::model {

// [S, offset + S]: query i (position offset + i) sees key j when j <= offset + i and, with a
// window w, offset + i - w < j. Returned unevaluated, as part of the caller's graph.
mlx_sys::MlxArray create_causal_mask(uint64_t s, uint64_t offset, std::optional<uint64_t> window);

// [S, capacity] over the slots of a rotating ring after the chunk was written: slot c holds
// the latest position p <= offset + S - 1 with p mod capacity = c (none when no such p >= 0).
// Query r sees slot c when that position lies in (offset + r - window, offset + r].
// REQUIRES: S >= 1, 1 <= window <= capacity. Correct while the chunk did not overwrite a slot
// an earlier row still needs (the caller appends at most capacity - window + 1 tokens).
// Returned evaluated.
mlx_sys::MlxArray create_ring_sliding_mask(uint64_t s, uint64_t window, uint64_t capacity, uint64_t offset);

// [B, 1, 1, key_len]: row b sees keys [max(0, n_b - w), n_b) where n_b is its valid length
// (w = infinity without a window). REQUIRES: B >= 1, key_len >= 1, 1 <= n_b <= key_len, a
// given window >= 1. Returned evaluated.
mlx_sys::MlxArray batched_decode_validity_mask_with_window(const std::vector<uint64_t>& row_valid_lengths,
                                                           uint64_t key_len, std::optional<uint64_t> window);

}  // namespace zo::model
