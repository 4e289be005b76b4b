// Random sampling with a process-wide, seedable generator (counter-based Threefry-2x32;
// see kernels/random.h).
//
// A key is a Uint32 array of shape [2]. Ops without a key take a fresh one from the global
// generator when they are built, so `seed` followed by the same sequence of ops reproduces
// the same results.
#pragma once

#include <cstdint>
#include <optional>

#include "array/array.h"

namespace zo::array::random {

// Resets the global generator.
void seed(uint64_t seed);

// The key of a seed: [seed >> 32, seed & 0xffffffff].
Array key(uint64_t seed);

// Draws an index along `axis` of logits with probability softmax(logits) (Gumbel-max).
// Output: logits' shape without `axis`, Uint32.
Array categorical(const Array& logits, int axis = -1, const std::optional<Array>& key = std::nullopt);

}  // namespace zo::array::random
