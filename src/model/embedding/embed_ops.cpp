#include "model/embedding/embed_ops.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/embedding/embed_forward.h"

namespace zo::model::embedding {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

constexpr const char* kEmbedLogTarget = "zo_mlx::runner";
constexpr const char* kEmptyTokens = "token_ids must not be empty";

// An id at or beyond the vocabulary has no embedding row of its own (the lookup would read the
// table's last row and return another token's vector as if it were this one's).
std::optional<std::string> token_outside_vocabulary(std::span<const uint32_t> tokens, uint64_t vocab) {
  for (uint32_t t : tokens) {
    if (t >= vocab) {
      return "token id " + std::to_string(t) + " is outside the model vocabulary of " + std::to_string(vocab) +
             " tokens";
    }
  }
  return std::nullopt;
}

bool embed_gpu_normalize() {
  const std::optional<std::string> v = base::env_var("ZO_EMBED_GPU_NORMALIZE");
  return v && base::parse_flag(base::trim_unicode_white_space(*v));
}

uint32_t elapsed_us(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return base::saturate_u32(static_cast<uint64_t>(us));
}

// float32 -> bfloat16 by keeping the upper 16 bits (no rounding).
uint16_t bf16_truncated(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

MlxArray bf16_array(const std::vector<uint16_t>& values, const std::vector<int32_t>& shape) {
  std::vector<uint8_t> bytes(values.size() * 2);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return MlxArray::from_owned_bytes(std::move(bytes), shape, MlxDtype::Bfloat16);
}

// [B, T, H] hidden states -> [B, H] means over each row's own tokens: a bf16 token mask, then
// bf16 reciprocal lengths (truncated).
MlxArray masked_mean_pool(const MlxArray& hidden, const std::vector<uint64_t>& lengths) {
  const std::vector<int32_t> s = hidden.shape();
  const int32_t b = s[0], t = s[1];
  std::vector<uint16_t> mask(static_cast<size_t>(b) * t, 0), recip(static_cast<size_t>(b));
  for (int32_t r = 0; r < b; ++r) {
    const uint64_t len = r < static_cast<int32_t>(lengths.size()) ? lengths[r] : 0;
    for (int32_t i = 0; i < t && static_cast<uint64_t>(i) < len; ++i) mask[static_cast<size_t>(r) * t + i] = 0x3F80;
    recip[r] = bf16_truncated(len == 0 ? 0.0f : 1.0f / static_cast<float>(len));
  }
  const MlxArray summed = ops::sum_axis(ops::multiply(hidden, bf16_array(mask, {b, t, 1})), 1, false);
  return ops::multiply(summed, bf16_array(recip, {b, 1}));
}

}  // namespace

bool family_always_mean_pools(const ModelConfig& config) { return config.traits().embedding_always_mean_pools; }

std::pair<std::vector<float>, size_t> post_pool_to_flat(const MlxArray& pooled, bool normalize) {
  const std::vector<int32_t> s = pooled.shape();
  const size_t cols = s.empty() ? 1 : static_cast<size_t>(s.back());
  MlxArray x = pooled.dtype() == MlxDtype::Float32 ? pooled : ops::astype(pooled, MlxDtype::Float32);
  const bool gpu = normalize && embed_gpu_normalize();
  if (gpu) {
    const int32_t last = static_cast<int32_t>(s.size()) - 1;
    const MlxArray sq = ops::sum_axis(ops::multiply(x, x), last, true);
    const MlxArray norm = ops::add(ops::power(sq, MlxArray::from_f32(0.5f)), MlxArray::from_f32(1e-12f));
    x = ops::divide(x, norm);
  }
  x = ops::contiguous(x);
  mlx_sys::eval({&x});
  const std::span<const float> data = x.data_f32();
  std::vector<float> out(data.begin(), data.end());
  if (normalize && !gpu && cols != 0) {
    for (size_t row = 0; row + cols <= out.size(); row += cols) {
      float sum = 0.0f;
      for (size_t i = 0; i < cols; ++i) sum += out[row + i] * out[row + i];
      const float scale = 1.0f / (std::sqrt(sum) + 1e-12f);
      for (size_t i = 0; i < cols; ++i) out[row + i] *= scale;
    }
  }
  return {std::move(out), cols};
}

base::Result<std::vector<float>> embed(const ModelConfig& config, const ModelWeights& weights,
                                       std::span<const uint32_t> tokens, core::EmbeddingPooling pooling,
                                       bool normalize) {
  const size_t n = tokens.size();
  if (n == 0) return base::err(std::string(kEmptyTokens));
  if (auto bad = token_outside_vocabulary(tokens, config.vocab_size)) return base::err(std::move(*bad));
  const bool mean = family_always_mean_pools(config) || pooling == core::EmbeddingPooling::Mean;
  const uint32_t target = pooling == core::EmbeddingPooling::Cls ? 0 : static_cast<uint32_t>(n - 1);

  const auto t0 = std::chrono::steady_clock::now();
  const MlxArray hidden = forward_for_embedding(config, weights, tokens, !mean, target);
  const auto t1 = std::chrono::steady_clock::now();
  MlxArray pooled;
  if (mean) {
    // Only the sequence's own rows: an encoder may have padded the input.
    const std::vector<int32_t> s = hidden.shape();
    const MlxArray own = ops::slice(hidden, {0, 0, 0}, {1, static_cast<int32_t>(n), s[2]}, {1, 1, 1});
    pooled = ops::multiply(ops::sum_axis(own, 1, false), MlxArray::from_f32(1.0f / static_cast<float>(n)));
  } else {
    const std::vector<int32_t> s = hidden.shape();
    pooled = ops::reshape(hidden, {1, s[2]});
  }
  pooled = apply_embedding_dense(weights, pooled);
  const auto t2 = std::chrono::steady_clock::now();
  auto [flat, cols] = post_pool_to_flat(pooled, normalize);
  const auto t3 = std::chrono::steady_clock::now();
  ZO_DEBUG(kEmbedLogTarget, "embed_single stage timing seq_len={} encode_us={} pool_us={} post_us={}", n,
           elapsed_us(t0, t1), elapsed_us(t1, t2), elapsed_us(t2, t3));
  return std::move(flat);
}

core::EmbeddingMatrix embed_batch_flat_contiguous(const ModelConfig& config, const ModelWeights& weights,
                                                  const TokenRows& seqs, core::EmbeddingPooling pooling,
                                                  bool normalize) {
  const bool mean = family_always_mean_pools(config) || pooling == core::EmbeddingPooling::Mean;
  std::vector<uint32_t> targets;
  if (!mean) {
    for (const auto& s : seqs) {
      targets.push_back(pooling == core::EmbeddingPooling::Cls ? 0 : static_cast<uint32_t>(s.size() - 1));
    }
  }
  EmbeddingBatchForward fwd = forward_for_embedding_batch(config, weights, seqs, mean ? nullptr : &targets);
  MlxArray pooled = mean ? masked_mean_pool(fwd.hidden, fwd.lengths) : fwd.hidden;
  pooled = apply_embedding_dense(weights, pooled);
  auto [flat, cols] = post_pool_to_flat(pooled, normalize);
  core::EmbeddingMatrix m;
  m.data = std::move(flat);
  m.rows = seqs.size();
  m.dim = cols;
  return m;
}

base::Result<core::EmbeddingMatrix> embed_batch_flat(const ModelConfig& config, const ModelWeights& weights,
                                                     const TokenRows& seqs, core::EmbeddingPooling pooling,
                                                     bool normalize) {
  if (seqs.empty()) return core::EmbeddingMatrix{};
  for (const auto& s : seqs) {
    if (s.empty()) return base::err(std::string(kEmptyTokens));
  }
  for (const auto& s : seqs) {
    if (auto bad = token_outside_vocabulary(s, config.vocab_size)) return base::err(std::move(*bad));
  }
  if (seqs.size() == 1 || !embed_length_split_enabled()) {
    return embed_batch_flat_contiguous(config, weights, seqs, pooling, normalize);
  }
  std::vector<uint64_t> lengths;
  for (const auto& s : seqs) lengths.push_back(s.size());
  const std::vector<std::vector<size_t>> groups = embed_length_affinity_groups(lengths);
  if (groups.size() <= 1) return embed_batch_flat_contiguous(config, weights, seqs, pooling, normalize);

  std::vector<std::optional<std::vector<float>>> slots(seqs.size());
  size_t cols = 0;
  for (const std::vector<size_t>& group : groups) {
    TokenRows part;
    for (size_t idx : group) part.push_back(seqs[idx]);
    const core::EmbeddingMatrix m = embed_batch_flat_contiguous(config, weights, part, pooling, normalize);
    cols = m.dim;
    for (size_t r = 0; r < group.size() && r < m.rows; ++r) {
      slots[group[r]] = std::vector<float>(m.data.begin() + static_cast<std::ptrdiff_t>(r * m.dim),
                                           m.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * m.dim));
    }
  }
  core::EmbeddingMatrix out;
  out.rows = seqs.size();
  out.dim = cols;
  out.data.reserve(seqs.size() * cols);
  for (const auto& slot : slots) {
    if (!slot) return base::err(std::string("embedding length-split output missing"));
    out.data.insert(out.data.end(), slot->begin(), slot->end());
  }
  return out;
}

}  // namespace zo::model::embedding
