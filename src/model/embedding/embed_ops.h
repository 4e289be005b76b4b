// The runner's embedding operations: token sequences in, one float32 vector per sequence out.
//
//   ZO_TRY(std::vector<float> v, embed(config, weights, tokens, core::EmbeddingPooling::Last, true));
//   ZO_TRY(core::EmbeddingMatrix m, embed_batch_flat(config, weights, seqs, pooling, true));
//
// Pooling: "embeddinggemma" and "nemotron_embed" always average a sequence's own tokens;
// every other family pools as asked (Last: the token at n - 1, Cls: the token at 0, Mean: the
// average). The optional sentence projections (embedding_dense_0 then embedding_dense_1, when
// both exist) follow the pooling; with `normalize` every vector is scaled to unit L2 norm (an
// all-zero vector stays zero; on the host unless ZO_EMBED_GPU_NORMALIZE is on).
//
// A batch is split into groups of similar lengths (ZO_EMBED_LENGTH_SPLIT, default on), each
// padded to its own longest row, so a short sequence does not pay for a long one; rows come back
// in input order. The exact ids are embedded: no beginning or end token is added.
//
// Errors: "token_ids must not be empty" for an empty sequence (checked first), "token id {t} is
// outside the model vocabulary of {V} tokens" (such an id has no embedding row of its own),
// "embedding length-split output missing". Forward failures are fatal (base::CheckFailure); the
// runner turns them into errors.
// Threads: the calling model thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/engine/runner.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/embedding/embed_batching.h"
#include "model/embedding/embed_compile.h"
#include "model/weights/model_weights.h"

namespace zo::model::embedding {

// Whether the family pools by the mean whatever the caller asks.
bool family_always_mean_pools(const ModelConfig& config);

// The float32 data of `pooled` (any rank; rows of its last dimension) and the column count,
// each row L2-normalised when asked.
std::pair<std::vector<float>, size_t> post_pool_to_flat(const MlxArray& pooled, bool normalize);

// Through the model's compiled-closure caches (embed_compile.h) when it has them.
base::Result<std::vector<float>> embed(const EmbedModel& m, std::span<const uint32_t> tokens,
                                       core::EmbeddingPooling pooling, bool normalize);
base::Result<core::EmbeddingMatrix> embed_batch_flat(const EmbedModel& m, const TokenRows& seqs,
                                                     core::EmbeddingPooling pooling, bool normalize);
// One padded batch, without the length split. REQUIRES: no sequence is empty.
core::EmbeddingMatrix embed_batch_flat_contiguous(const EmbedModel& m, const TokenRows& seqs,
                                                  core::EmbeddingPooling pooling, bool normalize);

// The same with every forward plain (no caches).
base::Result<std::vector<float>> embed(const ModelConfig& config, const ModelWeights& weights,
                                       std::span<const uint32_t> tokens, core::EmbeddingPooling pooling,
                                       bool normalize);
base::Result<core::EmbeddingMatrix> embed_batch_flat(const ModelConfig& config, const ModelWeights& weights,
                                                     const TokenRows& seqs, core::EmbeddingPooling pooling,
                                                     bool normalize);

}  // namespace zo::model::embedding
