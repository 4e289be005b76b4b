// Sorting along one lane: argsort, argpartition and the top-k selection built on it.
//
// A lane is n keys (already loaded as Key: float for float types, int64_t/uint64_t for
// integers). NaN orders after every number. Results are uint32 indices into the lane.
#pragma once

#include <cstdint>

namespace zo::array::kernels {

// out[0..n) = indices that sort the keys ascending (stable: equal keys keep their order).
template <class Key>
void argsort_lane(const Key* keys, int64_t n, uint32_t* out);

// out[0..n) = a permutation of the indices with out[kth] the index of the kth smallest key,
// every key before it not larger and every key after it not smaller. REQUIRES: 0 <= kth < n.
template <class Key>
void argpartition_lane(const Key* keys, int64_t n, int64_t kth, uint32_t* out);

}  // namespace zo::array::kernels
