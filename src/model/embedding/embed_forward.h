// The encoder forwards of embedding models: token ids in, final-normalised hidden states out,
// with no KV cache.
//
//   // one input; [1, T, H], or [1, 1, H] when a target position is honoured
//   MlxArray h = forward_for_embedding(config, weights, tokens, true, tokens.size() - 1);
//   // a batch padded to its longest row; [B, T, H], or [B, H] with one target per row
//   EmbeddingBatchForward b = forward_for_embedding_batch(config, weights, seqs, targets);
//
// Graphs by family:
//   "embeddinggemma"  the Gemma 3 bidirectional encoder (every token sees every valid token of
//                     its row; 16-bit float residuals are clipped to the float16 range)
//   "nemotron_embed"  the dense path with bidirectional attention over each row's valid keys;
//                     targets are ignored (always mean-pooled by the caller)
//   any other family  the dense path with causal attention; a target (last token, first token)
//                     is honoured, the last layer then attends and feeds forward only the
//                     target rows
// The dense layer returns the pair (residual, branch output); the next layer adds them inside
// its pre-norm. Layers the dense path cannot run (linear attention, latent attention) are
// refused up front by embedding_graph_refusal.
//
// Failures are fatal (base::CheckFailure): a layer without o_proj, a checkpoint without a final
// norm, "qwen4_exp" models. Threads: the calling model thread; the padding-mask cache is per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/embedding/embed_batching.h"
#include "model/layers/layer_tuning.h"
#include "model/weights/model_weights.h"

namespace zo::model::embedding {

// Why this model's layers cannot be embedded ("... is not supported yet"), or nullopt.
std::optional<std::string> embedding_graph_refusal(const ModelConfig& config, const ModelWeights& weights);

// hidden [B, S, D] and one position per row -> [B, 1, D] (the rows at the targets).
MlxArray select_embedding_targets(const MlxArray& hidden, std::span<const uint32_t> targets);
// The same reshaped to [B, D].
MlxArray pool_embedding_targets(const MlxArray& hidden, std::span<const uint32_t> targets);

// One dense layer. prev: the previous layer's branch output (nullptr for the first layer).
// targets: positions to keep (passed to the last layer only). mask: additive [B, 1, S, S] or
// nullptr (causal). tuning: the family's layer tuning (nullptr: none). Result
// (residual, branch output), one row per input when targets are given ([B, 1, D]).
std::pair<MlxArray, MlxArray> layer_forward_dense_embed(const ModelConfig& config, const LayerWeights& layer,
                                                        const MlxArray& hidden, size_t layer_index,
                                                        const MlxArray* prev, const std::vector<uint32_t>* targets,
                                                        const MlxArray* mask, const layers::LayerTuning* tuning);

// Dense path, one input: hidden [1, T, D] -> [1, T, D] or [1, 1, D] (target honoured).
MlxArray forward_for_embedding_body(const ModelConfig& config, const ModelWeights& weights, const MlxArray& hidden,
                                    bool has_target, uint32_t target);
// One input from its token ids (REQUIRES: not empty).
MlxArray forward_for_embedding(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> tokens,
                               bool has_target, uint32_t target);

// Dense path, a padded batch [B, S, D]: [B, S, D] without targets, [B, D] with them; float32.
// lengths: each row's valid length ("nemotron_embed" masks the keys beyond it).
MlxArray forward_for_embedding_batch_body(const ModelConfig& config, const ModelWeights& weights,
                                          const MlxArray& hidden, const std::vector<uint32_t>* targets,
                                          const std::vector<uint64_t>* lengths);

struct EmbeddingBatchForward {
  MlxArray hidden;                // [B, S, D] or [B, D]
  std::vector<uint64_t> lengths;  // each row's token count
};
// A batch padded to its exact longest row (targets dropped for "nemotron_embed").
EmbeddingBatchForward forward_for_embedding_batch(const ModelConfig& config, const ModelWeights& weights,
                                                  const TokenRows& seqs, const std::vector<uint32_t>* targets);

// --- Gemma 3 bidirectional encoder ("embeddinggemma") ---

// a + b; for float16 the sum is formed in float32 and clipped to +-65504 first.
MlxArray gemma3_clip_residual(const MlxArray& a, const MlxArray& b);

// Additive [B, 1, S, S] mask: 0 for keys below each row's length, -inf beyond (for every query
// row, padded ones included), in `dtype`. Cached per thread (at most 64 masks).
MlxArray build_bidirectional_padding_mask(uint64_t batch, uint64_t seq, const std::vector<uint64_t>& lengths,
                                          mlx_sys::MlxDtype dtype);

// hidden [B, S, D] -> final-normalised [B, S, D], same element type.
MlxArray forward_for_embedding_gemma3_batch_body(const ModelConfig& config, const ModelWeights& weights,
                                                 const MlxArray& hidden, const MlxArray* mask);
EmbeddingBatchForward forward_for_embedding_gemma3_batch(const ModelConfig& config, const ModelWeights& weights,
                                                         const TokenRows& seqs);

// Projects by embedding_dense_0 then embedding_dense_1 when both exist; else returns x.
MlxArray apply_embedding_dense(const ModelWeights& weights, const MlxArray& x);
bool has_embedding_dense(const ModelWeights& weights);

}  // namespace zo::model::embedding
