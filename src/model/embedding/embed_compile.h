// Embedding forwards through compiled closures: one closure per thread and shape, cached in the
// runner, applied instead of rebuilding the encoder graph; any build, compile or apply failure
// falls back to the plain forward, so a caller always gets its result.
//
//   EmbedClosureCaches caches;                            // owned by the runner
//   EmbedModel m{config, weights, &caches};
//   EmbedForward f = embedding_forward(m, tokens, n - 1);  // [1, 1, H]; f.dense_applied
//   EmbedBatchForward b = embedding_batch_forward(m, seqs, nullptr);  // [B, T, H] float32
//
// Four caches, each behind its own mutex (never two held at once; the lock is released before a
// fallback runs):
//   single      (thread, n, selection, dense)      the dense path of one sequence, input its
//                                                  prepared token embeddings [1, n, H]
//   batch       (thread, B, T, targets, dense)     a padded batch at one target per row
//   mean-pool   (thread, B, T)                     a padded batch, every position (B x T at least
//                                                  ZO_EMBED_MEAN_COMPILE_THRESHOLD, default 512)
//   EmbeddingGemma (thread, kind, B, T, lengths)   the Gemma 3 encoder: per-position hidden states
//                                                  (Hidden) or mean-pooled and projected (Pooled);
//                                                  the closure holds the masks of the lengths
// The thread is in every key because a compiled closure may be applied only on the thread that
// compiled it. Each cache holds at most 256 closures (embed_compile_cache_evict_if_full).
//
// Switches: ZO_EMBED_NO_COMPILE (any value, even "0": every forward plain), the mean-pool
// threshold above, ZO_MLX_EMBED_PROFILE (every batch forward plain). Failures logged as WARN
// "compiled_closure_build_failed" / "compiled_closure_apply_failed" (target "vi_vazare_rur",
// path "embed_single", "embed_batch" or "embed_mean_pool"; the EmbeddingGemma cache is silent).
// Threads: any; each cache has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "mlx_sys/closure.h"
#include "model/config/model_config.h"
#include "model/embedding/embed_batching.h"
#include "model/embedding/embed_forward.h"
#include "model/weights/model_weights.h"

namespace zo::model::embedding {

enum class EmbedGemmaBatchCompileKind : uint8_t { Hidden = 0, Pooled = 1 };

inline constexpr size_t kEmbedCompileCacheCapacity = 256;

// thread, n, selection, dense flag
using EmbedSingleKey = std::tuple<uint64_t, uint64_t, std::optional<uint32_t>, bool>;
// thread, B, T, targets, dense flag
using EmbedBatchKey = std::tuple<uint64_t, uint64_t, uint64_t, std::vector<uint32_t>, bool>;
// thread, B, T
using EmbedMeanPoolKey = std::tuple<uint64_t, uint64_t, uint64_t>;
// thread, kind, B, T, the B row lengths (the masks baked into the closure follow from them)
using EmbedGemmaKey = std::tuple<uint64_t, EmbedGemmaBatchCompileKind, uint64_t, uint64_t, std::vector<uint64_t>>;

template <class Key>
struct EmbedClosureCache {
  std::mutex mu;
  std::map<Key, mlx_sys::MlxClosure> entries;

  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return entries.size();
  }
};

// Makes room before an insert: with 256 entries or more, the first quarter of the keys in the
// map's order goes (the caches keep no recency), so a map never holds more than 256.
template <class Map>
void embed_compile_cache_evict_if_full(Map& entries) {
  if (entries.size() < kEmbedCompileCacheCapacity) return;
  const size_t drop = entries.size() / 4;
  auto it = entries.begin();
  for (size_t i = 0; i < drop && it != entries.end(); ++i) it = entries.erase(it);
}

struct EmbedClosureCaches {
  EmbedClosureCache<EmbedSingleKey> single;
  EmbedClosureCache<EmbedBatchKey> batch;
  EmbedClosureCache<EmbedMeanPoolKey> mean_pool;
  EmbedClosureCache<EmbedGemmaKey> gemma;
};

// What the embedding forwards read: the runner's shared configuration and weights (held by every
// cached closure) and its caches; without caches every forward runs plain.
struct EmbedModel {
  std::shared_ptr<const ModelConfig> config;
  std::shared_ptr<const ModelWeights> weights;
  EmbedClosureCaches* caches = nullptr;
};

// ZO_EMBED_NO_COMPILE is set, or the model has no caches.
bool embed_compile_off(const EmbedModel& m);

// Closure builders (input: the prepared or padded token embeddings as the first array).
// The dense path of one sequence; with `dense` the pair embedding_dense_0/1 projects the result.
// Refuses the Gemma 3 encoder family.
base::Result<mlx_sys::MlxClosure> build_embedding_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                                  std::shared_ptr<const ModelWeights> weights,
                                                                  std::optional<uint32_t> selection, bool dense);
// [B, T, H] -> [B, H] at the targets (float32), projected with `dense`.
mlx_sys::MlxClosure build_embedding_batch_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                          std::shared_ptr<const ModelWeights> weights,
                                                          std::vector<uint32_t> targets, bool dense);
// [B, T, H] -> final hidden states [B, T, H] float32.
mlx_sys::MlxClosure build_embedding_mean_pool_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                              std::shared_ptr<const ModelWeights> weights);
// The Gemma 3 encoder under the captured bidirectional padding mask [B, 1, T, T]: padded
// embeddings [B, T, H] -> [B, T, H] float32.
mlx_sys::MlxClosure build_embedding_gemma3_batch_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                                 std::shared_ptr<const ModelWeights> weights,
                                                                 MlxArray padding_mask);
// The same summed over the token axis under the captured token mask [B, T, 1], scaled by the
// captured reciprocal lengths [B, 1] and projected by the dense pair when both exist: padded
// embeddings [B, T, H] -> [B, H'] float32.
mlx_sys::MlxClosure build_embedding_gemma3_pooled_batch_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                                        std::shared_ptr<const ModelWeights> weights,
                                                                        MlxArray padding_mask, MlxArray token_mask,
                                                                        MlxArray reciprocal_lengths);

struct EmbedForward {
  MlxArray hidden;             // [1, T, H] (T >= n) or [1, 1, H] with a selection
  bool dense_applied = false;  // the dense pair already projected `hidden`
};
// One sequence (REQUIRES: not empty).
EmbedForward embedding_forward(const EmbedModel& m, std::span<const uint32_t> tokens,
                               std::optional<uint32_t> selection);

struct EmbedBatchForward {
  std::vector<uint64_t> lengths;  // each sequence's token count, input order
  MlxArray hidden;                // [B, T, H] without targets, [B, H] with them
  bool dense_applied = false;
};
EmbedBatchForward embedding_batch_forward(const EmbedModel& m, const TokenRows& seqs,
                                          const std::vector<uint32_t>* targets);

// The Gemma 3 encoder over a padded batch through its Hidden closure: [B, T, H] and the lengths.
EmbeddingBatchForward embedding_gemma_batch_compiled_forward(const EmbedModel& m, const TokenRows& seqs);
// Mean-pooled and projected [B, H'] through the Pooled closure, or nothing (the caller then runs
// embedding_batch_forward).
std::optional<MlxArray> embedding_gemma_pooled_batch_forward(const EmbedModel& m, const TokenRows& seqs);

// The bfloat16 token mask [B, T, 1] (1 at each row's own positions) and reciprocal lengths
// [B, 1] (1 / length in float32, truncated to bfloat16) of mean pooling.
std::pair<MlxArray, MlxArray> embedding_mean_pool_masks(const std::vector<uint64_t>& lengths, int32_t padded_len);

}  // namespace zo::model::embedding
