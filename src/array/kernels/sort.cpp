/*
 * Orders a lane indirectly: both functions fill out with 0..n-1 and let a standard algorithm
 * permute those indices through one shared comparator, so the keys never move.
 */
#include "array/kernels/sort.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>

namespace zo::array::kernels {

namespace {

template <class Key>
struct LessNanLast {
  const Key* keys;
  bool operator()(uint32_t a, uint32_t b) const {
    if constexpr (std::is_floating_point_v<Key>) {
      const bool na = std::isnan(keys[a]), nb = std::isnan(keys[b]);
      // A plain < is false both ways against NaN, making it equivalent to every number and
      // breaking the strict weak ordering the algorithms require.
      if (na || nb) return !na && nb;
    }
    return keys[a] < keys[b];
  }
};

}  // namespace

template <class Key>
void argsort_lane(const Key* keys, int64_t n, uint32_t* out) {
  std::iota(out, out + n, 0u);
  std::stable_sort(out, out + n, LessNanLast<Key>{keys});
}

template <class Key>
void argpartition_lane(const Key* keys, int64_t n, int64_t kth, uint32_t* out) {
  std::iota(out, out + n, 0u);
  std::nth_element(out, out + kth, out + n, LessNanLast<Key>{keys});
}

// The templates are defined in this source file, so other sources can link only against the key
// types instantiated here.
template void argsort_lane<float>(const float*, int64_t, uint32_t*);
template void argsort_lane<int64_t>(const int64_t*, int64_t, uint32_t*);
template void argsort_lane<uint64_t>(const uint64_t*, int64_t, uint32_t*);
template void argpartition_lane<float>(const float*, int64_t, int64_t, uint32_t*);
template void argpartition_lane<int64_t>(const int64_t*, int64_t, int64_t, uint32_t*);
template void argpartition_lane<uint64_t>(const uint64_t*, int64_t, int64_t, uint32_t*);

}  // namespace zo::array::kernels
