// Helpers of the KV cache tests: random token arrays with their host copies.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::kv_test {

using Tokens = std::vector<std::vector<float>>;  // tokens[t] = heads * dim values, head-major

// A random [1, heads, t, dim] float32 array; `per_token` receives the same values per token.
inline mlx_sys::MlxArray random_tokens(int32_t heads, int32_t dim, uint64_t t, std::mt19937& rng, Tokens* per_token) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> flat(static_cast<size_t>(heads) * t * dim);
  for (float& x : flat) x = dist(rng);
  per_token->assign(t, std::vector<float>(static_cast<size_t>(heads) * dim));
  for (int32_t h = 0; h < heads; ++h)
    for (uint64_t i = 0; i < t; ++i)
      for (int32_t d = 0; d < dim; ++d) (*per_token)[i][h * dim + d] = flat[(h * t + i) * dim + d];
  return mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(flat), {1, heads, static_cast<int32_t>(t), dim});
}

// Host values of a [1, heads, n, dim] array, per token.
inline Tokens host_tokens(const mlx_sys::MlxArray& a) {
  mlx_sys::MlxArray c = mlx_sys::ops::contiguous(mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&c});
  const std::vector<int32_t> s = c.shape();
  std::span<const float> data = c.data_f32();
  const int32_t heads = s[1];
  const int32_t dim = s[3];
  Tokens out(s[2], std::vector<float>(static_cast<size_t>(heads) * dim));
  for (int32_t h = 0; h < heads; ++h)
    for (int32_t i = 0; i < s[2]; ++i)
      for (int32_t d = 0; d < dim; ++d) out[i][h * dim + d] = data[(static_cast<size_t>(h) * s[2] + i) * dim + d];
  return out;
}

// Runs `f` and returns the message of the failure it raises ("" when none).
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zo::model::kv_test
