/*
 * Turns token ids into pooled float32 vectors. Both entry points refuse empty sequences and ids
 * outside the vocabulary, run a forward, pool, and apply the sentence projections unless the
 * forward has done so. They end in post_pool_to_flat, which evaluates the lazy MLX graph and
 * copies the floats to the host. embed_batch_flat validates and groups the rows, then
 * embed_batch_flat_contiguous runs each padded group without checks, so validation has to come
 * first.
 */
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
#include "model/profile/forward_profile.h"

namespace zo::model::embedding {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

constexpr const char* kEmbedLogTarget = "zo_mlx::runner";
constexpr const char* kEmptyTokens = "token_ids must not be empty";

// An id at or beyond the vocabulary has no embedding row of its own (the lookup would read the
// table's last row and return another token's vector as if it were this one's).
std::optional<std::string> token_outside_vocabulary(std::span<const uint32_t> tokens, uint64_t vocab) {
  // Reports the first offending id in order: with a vocabulary of 100, id 99 passes and 100 is
  // refused. An empty span passes, so callers test for emptiness themselves.
  for (uint32_t t : tokens) {
    if (t >= vocab) {
      return "token id " + std::to_string(t) + " is outside the model vocabulary of " + std::to_string(vocab) +
             " tokens";
    }
  }
  return std::nullopt;
}

bool embed_gpu_normalize() {
  // The variable is read on every call, so a change takes effect at the next vector; unset means
  // the host normalises.
  const std::optional<std::string> v = base::env_var("ZO_EMBED_GPU_NORMALIZE");
  return v && base::parse_flag(base::trim_unicode_white_space(*v));
}

uint32_t elapsed_us(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // A negative difference cast to uint64_t would become a huge value and saturate, so it is
  // reported as 0.
  if (to < from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return base::saturate_u32(static_cast<uint64_t>(us));
}

// [B, T, H] hidden states -> [B, H] means over each row's own tokens: a bf16 token mask, then
// bf16 reciprocal lengths (truncated).
MlxArray masked_mean_pool(const MlxArray& hidden, const std::vector<uint64_t>& lengths) {
  // lengths needs one entry per row of hidden. The mask zeroes the padded positions before the sum
  // over T, and the division uses each row's own length rather than the padded one.
  const auto [mask, recip] = embedding_mean_pool_masks(lengths, hidden.shape()[1]);
  return ops::multiply(ops::sum_axis(ops::multiply(hidden, mask), 1, false), recip);
}

// A view of a caller's configuration and weights without caches (every forward plain).
EmbedModel plain_model(const ModelConfig& config, const ModelWeights& weights) {
  // The aliasing constructor with an empty owner gives pointers that own nothing, so config and
  // weights must outlive the returned model.
  return {std::shared_ptr<const ModelConfig>(std::shared_ptr<void>(), &config),
          std::shared_ptr<const ModelWeights>(std::shared_ptr<void>(), &weights), nullptr};
}

}  // namespace

bool family_always_mean_pools(const ModelConfig& config) { return config.traits().embedding_always_mean_pools; }

std::pair<std::vector<float>, size_t> post_pool_to_flat(const MlxArray& pooled, bool normalize) {
  const std::vector<int32_t> s = pooled.shape();
  // A rank-0 array counts as one row of one column.
  const size_t cols = s.empty() ? 1 : static_cast<size_t>(s.back());
  MlxArray x = ops::to_f32(pooled);
  const bool gpu = normalize && embed_gpu_normalize();
  if (gpu) {
    const int32_t last = static_cast<int32_t>(s.size()) - 1;
    const MlxArray sq = ops::sum_axis(ops::multiply(x, x), last, true);
    // The small constant keeps an all-zero row at 0 / 1e-12 = 0 instead of NaN.
    const MlxArray norm = ops::add(ops::power(sq, MlxArray::from_f32(0.5f)), MlxArray::from_f32(1e-12f));
    x = ops::divide(x, norm);
  }
  // data_f32 is read as dense row-major memory, so the array is made contiguous and evaluated
  // before the read.
  x = ops::contiguous(x);
  mlx_sys::eval({&x});
  const std::span<const float> data = x.data_f32();
  std::vector<float> out(data.begin(), data.end());
  // With cols at 0 the row loop would never advance, hence the guard. A row {3, 4} sums to 25, is
  // scaled by 0.2 and becomes {0.6, 0.8}.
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

base::Result<std::vector<float>> embed(const EmbedModel& m, std::span<const uint32_t> tokens,
                                       core::EmbeddingPooling pooling, bool normalize) {
  const ModelConfig& config = *m.config;
  const size_t n = tokens.size();
  if (n == 0) return base::err(std::string(kEmptyTokens));
  if (auto bad = token_outside_vocabulary(tokens, config.vocab_size)) return base::err(std::move(*bad));
  const bool mean = family_always_mean_pools(config) || pooling == core::EmbeddingPooling::Mean;
  std::optional<uint32_t> selection;
  // No selection asks the forward for every position, which the mean needs. The empty case has
  // returned already, so n - 1 cannot wrap; 9 tokens with Last select position 8.
  if (!mean) selection = pooling == core::EmbeddingPooling::Cls ? 0 : static_cast<uint32_t>(n - 1);

  const auto t0 = std::chrono::steady_clock::now();
  const EmbedForward fwd = embedding_forward(m, tokens, selection);
  const auto t1 = std::chrono::steady_clock::now();
  const std::vector<int32_t> s = fwd.hidden.shape();
  MlxArray pooled;
  if (mean) {
    // Only the sequence's own rows: an encoder may have padded the input.
    const MlxArray own = ops::slice(fwd.hidden, {0, 0, 0}, {1, static_cast<int32_t>(n), s[2]}, {1, 1, 1});
    pooled = ops::multiply(ops::sum_axis(own, 1, false), MlxArray::from_f32(1.0f / static_cast<float>(n)));
  } else {
    // With a selection the forward hands back a single position, so only the shape changes here.
    pooled = ops::reshape(fwd.hidden, {1, s[2]});
  }
  // A forward may have applied the projections itself; running them again would project the vector
  // twice.
  if (!fwd.dense_applied) pooled = apply_embedding_dense(*m.weights, pooled);
  const auto t2 = std::chrono::steady_clock::now();
  auto [flat, cols] = post_pool_to_flat(pooled, normalize);
  // MLX is lazy, so work the forward left unevaluated is paid for inside post_pool_to_flat and
  // counted in post_us.
  const auto t3 = std::chrono::steady_clock::now();
  ZO_DEBUG(kEmbedLogTarget, "embed_single stage timing seq_len={} encode_us={} pool_us={} post_us={}", n,
           elapsed_us(t0, t1), elapsed_us(t1, t2), elapsed_us(t2, t3));
  // A structured binding is not moved implicitly on return, so the explicit move saves a copy of
  // the vector.
  return std::move(flat);
}

base::Result<std::vector<float>> embed(const ModelConfig& config, const ModelWeights& weights,
                                       std::span<const uint32_t> tokens, core::EmbeddingPooling pooling,
                                       bool normalize) {
  return embed(plain_model(config, weights), tokens, pooling, normalize);
}

core::EmbeddingMatrix embed_batch_flat_contiguous(const EmbedModel& m, const TokenRows& seqs,
                                                  core::EmbeddingPooling pooling, bool normalize) {
  const ModelConfig& config = *m.config;
  const bool mean = family_always_mean_pools(config) || pooling == core::EmbeddingPooling::Mean;
  std::vector<uint32_t> targets;
  if (!mean) {
    for (const auto& s : seqs) {
      // Last means the row's own final token, not the padded end: rows of 5 and 7 tokens give 4
      // and 6. An empty row would wrap here, which is why the caller must exclude it.
      targets.push_back(pooling == core::EmbeddingPooling::Cls ? 0 : static_cast<uint32_t>(s.size() - 1));
    }
  }
  auto matrix = [&](const MlxArray& pooled) {
    auto [flat, cols] = post_pool_to_flat(pooled, normalize);
    core::EmbeddingMatrix out;
    out.data = std::move(flat);
    out.rows = seqs.size();
    out.dim = cols;
    return out;
  };
  // The Gemma 3 encoder pools by the mean inside its compiled closure when it can.
  if (config.traits().embedding_graph == core::EmbeddingGraph::Gemma3Encoder &&
      !profile_env_enabled(kEmbedProfileSwitch) && !embed_compile_off(m)) {
    // An empty optional falls through to the general batch forward below.
    if (std::optional<MlxArray> pooled = embedding_gemma_pooled_batch_forward(m, seqs)) return matrix(*pooled);
  }
  EmbedBatchForward fwd = embedding_batch_forward(m, seqs, mean ? nullptr : &targets);
  MlxArray pooled = mean ? masked_mean_pool(fwd.hidden, fwd.lengths) : fwd.hidden;
  if (!fwd.dense_applied) pooled = apply_embedding_dense(*m.weights, pooled);
  return matrix(pooled);
}

base::Result<core::EmbeddingMatrix> embed_batch_flat(const ModelConfig& config, const ModelWeights& weights,
                                                     const TokenRows& seqs, core::EmbeddingPooling pooling,
                                                     bool normalize) {
  return embed_batch_flat(plain_model(config, weights), seqs, pooling, normalize);
}

base::Result<core::EmbeddingMatrix> embed_batch_flat(const EmbedModel& m, const TokenRows& seqs,
                                                     core::EmbeddingPooling pooling, bool normalize) {
  const ModelConfig& config = *m.config;
  if (seqs.empty()) return core::EmbeddingMatrix{};
  for (const auto& s : seqs) {
    if (s.empty()) return base::err(std::string(kEmptyTokens));
  }
  // A second loop, so that an empty row anywhere is reported before a bad id in an earlier row.
  for (const auto& s : seqs) {
    if (auto bad = token_outside_vocabulary(s, config.vocab_size)) return base::err(std::move(*bad));
  }
  if (seqs.size() == 1 || !embed_length_split_enabled()) {
    return embed_batch_flat_contiguous(m, seqs, pooling, normalize);
  }
  std::vector<uint64_t> lengths;
  for (const auto& s : seqs) lengths.push_back(s.size());
  const std::vector<std::vector<size_t>> groups = embed_length_affinity_groups(lengths);
  if (groups.size() <= 1) return embed_batch_flat_contiguous(m, seqs, pooling, normalize);

  // Results are stored by input index because groups finish in another order; an empty slot marks
  // a row that no group returned.
  std::vector<std::optional<std::vector<float>>> slots(seqs.size());
  size_t cols = 0;
  for (const std::vector<size_t>& group : groups) {
    TokenRows part;
    for (size_t idx : group) part.push_back(seqs[idx]);
    const core::EmbeddingMatrix g = embed_batch_flat_contiguous(m, part, pooling, normalize);
    cols = g.dim;
    for (size_t r = 0; r < group.size() && r < g.rows; ++r) {
      // Row r of the group belongs to input group[r]: for groups {0, 2, 3} and {1, 4}, row 1 of
      // the second goes to slot 4.
      slots[group[r]] = std::vector<float>(g.data.begin() + static_cast<std::ptrdiff_t>(r * g.dim),
                                           g.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * g.dim));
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
