/*
 * Multiplies the last axis of an input by a fixed sign-scrambled Hadamard matrix, once or twice
 * depending on the mode. The matrix is built on the CPU, cached as float32 and cast to the input's
 * type at use.
 */
#include "model/layers/ffn_rotation.h"

#include <bit>
#include <cmath>
#include <map>
#include <vector>

#include "base/mutex.h"
#include "mlx_sys/ops.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;

MlxArray cached_rotation_matrix(uint64_t n) {
  static base::Mutex mu;
  static auto* cache ZO_PT_GUARDED_BY(mu) = new std::map<uint64_t, MlxArray>();
  base::MutexLock lock(mu);
  auto it = cache->find(n);
  if (it != cache->end()) return it->second;
  std::vector<float> sign(n);
  uint64_t state = 0xA5A5A5A5A5A5A5A5ull;
  for (uint64_t j = 0; j < n; ++j) {
    // The seed is fixed, so a given width gets the same signs in every process. The sign bit is
    // read before the last shift; moving the read would produce a different R.
    state ^= state << 13;
    state ^= state >> 7;
    sign[j] = (state & 1) ? -1.0f : 1.0f;
    state ^= state << 17;
  }
  const float c = 1.0f / std::sqrt(static_cast<float>(n));
  std::vector<float> r(n * n);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      float v = sign[i] * sign[j] * c;
      // The parity of the bits shared by i and j gives the Hadamard sign: 3 and 1 share one bit
      // and negate, 3 and 3 share two and do not.
      if (std::popcount(i & j) % 2 == 1) v = -v;
      r[i * n + j] = v;
    }
  }
  MlxArray m = ops::reshape(MlxArray::from_f32_slice(r), {int32_t(n), int32_t(n)});
  return cache->emplace(n, m).first->second;
}

MlxArray apply_ffn_input_rotation(const MlxArray& x, WeightRotationMode mode) {
  if (mode != WeightRotationMode::Enable && mode != WeightRotationMode::Apply) return x;
  const std::vector<int32_t> s = x.shape();
  if (s.empty()) return x;
  const int64_t n = s.back();
  // Power-of-two test: 16 & 15 is 0 and passes, 10 & 9 is 8 and is refused.
  if (n < 2 || (n & (n - 1)) != 0) return x;
  MlxArray r = ops::astype(cached_rotation_matrix(static_cast<uint64_t>(n)), x.dtype());
  MlxArray y = ops::matmul(x, r);
  if (mode == WeightRotationMode::Enable) y = ops::matmul(y, r);
  return y;
}

}  // namespace zo::model::layers
