// Counter-based random numbers (Threefry-2x32, 20 rounds) and the process-wide generator.
//
// A key is two uint32 words. Element i of a draw under key K takes word (i mod 2) of
// threefry(K, counter i / 2), so any element can be computed on its own and results do not
// depend on how the work is split. The global generator holds one key; every draw that uses
// it splits the key and advances, so successive draws differ and `seed` makes them
// reproducible.
#pragma once

#include <array>
#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

using RandomKey = std::array<uint32_t, 2>;

// The block function: two 32-bit words of output for a key and a 64-bit counter.
std::array<uint32_t, 2> threefry2x32(RandomKey key, uint64_t counter);

// A key from a seed: {seed >> 32, seed & 0xffffffff}.
RandomKey key_from_seed(uint64_t seed);

// Two independent keys derived from one.
std::array<RandomKey, 2> split_key(RandomKey key);

// Element i of the stream of random 32-bit words under key.
inline uint32_t random_word(RandomKey key, uint64_t i) { return threefry2x32(key, i / 2)[i % 2]; }

// Uniform float in [0, 1) from 23 random bits.
inline float word_to_unit(uint32_t w) { return float(w >> 9) * (1.0f / 8388608.0f); }

// The process-wide generator (thread-safe). Its initial key comes from the clock.
void global_seed(uint64_t seed);
RandomKey global_next_key();

// Samples one index per row of logits [rows, V] (float element type, row-contiguous) from
// softmax(logits) by the Gumbel-max rule: argmax_j logits[j] - log(-log(u_j)), u_j uniform
// from element row * V + j of the key's stream. Rows [r0, r1).
void categorical(const void* logits, Dtype e, int64_t V, RandomKey key, uint32_t* out, int64_t r0, int64_t r1);

// The Gumbel-max winner among elements [j0, j1) of one row: the largest score, the first of
// equal ones; NaN scores never win, except the row's element 0, which is taken first whatever
// its score. `found` is false when no element of the range can win (all -inf or NaN). Merging
// the picks of consecutive ranges in order (gumbel_merge) gives the pick of the whole row, so
// a long row can be split across threads with the same result.
struct GumbelPick {
  float score = 0.0f;
  uint32_t index = 0;
  bool found = false;
};
GumbelPick gumbel_max(const void* logits, Dtype e, int64_t V, RandomKey key, int64_t row, int64_t j0, int64_t j1);
void gumbel_merge(GumbelPick& into, const GumbelPick& next);

}  // namespace zo::array::kernels
