#include "array/kernels/random.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/mutex.h"

namespace zo::array::kernels {

namespace {
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

std::array<uint32_t, 2> threefry2x32(RandomKey key, uint64_t counter) {
  static constexpr int kRot[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t ks[3] = {key[0], key[1], key[0] ^ key[1] ^ 0x1BD11BDAu};
  uint32_t x0 = uint32_t(counter >> 32) + ks[0];
  uint32_t x1 = uint32_t(counter) + ks[1];
  // Unrolled, the rotations are constants and the key injections need no test: under a quarter
  // of the instructions of the rolled loop (a categorical draw runs this once per two logits).
#pragma GCC unroll 20
  for (int round = 0; round < 20; ++round) {
    x0 += x1;
    x1 = rotl(x1, kRot[round % 8]);
    x1 ^= x0;
    if (round % 4 == 3) {
      const uint32_t j = uint32_t(round / 4 + 1);
      x0 += ks[j % 3];
      x1 += ks[(j + 1) % 3] + j;
    }
  }
  return {x0, x1};
}

RandomKey key_from_seed(uint64_t seed) { return {uint32_t(seed >> 32), uint32_t(seed)}; }

std::array<RandomKey, 2> split_key(RandomKey key) {
  const auto a = threefry2x32(key, 0), b = threefry2x32(key, 1);
  return {RandomKey{a[0], a[1]}, RandomKey{b[0], b[1]}};
}

namespace {
struct GlobalGenerator {
  base::Mutex mu;
  RandomKey key ZO_GUARDED_BY(mu) =
      key_from_seed(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
};
GlobalGenerator& global() {
  static GlobalGenerator g;
  return g;
}
}  // namespace

void global_seed(uint64_t seed) {
  GlobalGenerator& g = global();
  base::MutexLock lock(g.mu);
  g.key = key_from_seed(seed);
}

RandomKey global_next_key() {
  GlobalGenerator& g = global();
  base::MutexLock lock(g.mu);
  const auto keys = split_key(g.key);
  g.key = keys[0];
  return keys[1];
}

GumbelPick gumbel_max(const void* logits, Dtype e, int64_t V, RandomKey key, int64_t row, int64_t j0, int64_t j1) {
  GumbelPick pick;
  pick.score = -std::numeric_limits<float>::infinity();
  // Element i takes word i % 2 of block i / 2: one block serves an even element and the next.
  std::array<uint32_t, 2> block{};
  for (int64_t j = j0; j < j1; ++j) {
    const uint64_t i = uint64_t(row * V + j);
    if (j == j0 || i % 2 == 0) block = threefry2x32(key, i / 2);
    // u in (0, 1): the smallest step keeps log(u) finite.
    const float u = std::max(word_to_unit(block[i % 2]), std::numeric_limits<float>::min());
    const float g = -std::log(-std::log(u));
    const float s = load_dyn(e, logits, row * V + j) + g;
    // The row's first element is taken whatever its score (a NaN there wins the row).
    if ((j == 0 && !pick.found) || s > pick.score) {
      pick.score = s;
      pick.index = uint32_t(j);
      pick.found = true;
    }
  }
  return pick;
}

void gumbel_merge(GumbelPick& into, const GumbelPick& next) {
  if (next.found && (!into.found || next.score > into.score)) into = next;
}

void categorical(const void* logits, Dtype e, int64_t V, RandomKey key, uint32_t* out, int64_t r0, int64_t r1) {
  for (int64_t r = r0; r < r1; ++r) out[r] = gumbel_max(logits, e, V, key, r, 0, V).index;
}

}  // namespace zo::array::kernels
