// Batching of embedding inputs: the padded rectangular input of a batch, the length buckets the
// padded length may be raised to, and the grouping of a batch into rows of similar length.
//
//   PaddedEmbeddingBatch p = build_embedding_batch_hidden_pub(config, weights, seqs, seqs.size());
//   // p.hidden [B, p.padded_len, hidden]; rows padded with token id 0
//   for (const std::vector<size_t>& group : embed_length_affinity_groups(lengths)) ...
//
// Switches, each read once per process into its own cell: ZO_EMBED_MAX_LEN_BUCKETS (bucket list,
// default the built-in list) and ZO_EMBED_LENGTH_SPLIT (grouping, default on).
//
// Threads: the calling model thread; the switches are safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/weights/model_weights.h"

namespace zo::model::embedding {

using mlx_sys::MlxArray;
using TokenRows = std::vector<std::vector<uint32_t>>;

// The built-in bucket list: 8, 16, 24, 32, 48, 64, ... 8192 (20 entries).
std::span<const uint64_t> default_embed_length_buckets();

// The bucket list a ZO_EMBED_MAX_LEN_BUCKETS value gives: nullopt (unset) is the built-in list;
// "0", "no", "off", "false" and blank turn bucketing off (an empty list); "1", "on", "yes",
// "true", "default" give the built-in list; else comma-separated positive integers (an item
// that does not parse is dropped), sorted and without duplicates, off when none is left.
std::vector<uint64_t> parse_embed_length_buckets(std::optional<std::string_view> value);
// The list ZO_EMBED_MAX_LEN_BUCKETS gives, read once per process on first use; empty: bucketing
// off.
const std::vector<uint64_t>& embed_length_bucket();
// ZO_EMBED_LENGTH_SPLIT, read once per process on first use: trimmed "1", "on", "yes", "true"
// (any case) or unset are on.
bool embed_length_split_enabled();

// The padded length of a batch whose longest row is `longest`: the first bucket >= longest,
// unless it would add more than 16 positions and more than a quarter of `longest`.
uint64_t embed_padded_length(uint64_t longest, std::span<const uint64_t> buckets);

// Groups of input indices of similar length, shortest first; within a group by ascending length,
// equal lengths in input order. A new group starts when its longest would exceed its shortest by
// more than 32 positions, or by a ratio above 1.5 (when the shortest is not 0).
std::vector<std::vector<size_t>> embed_length_affinity_groups(std::span<const uint64_t> lengths);

struct PaddedEmbeddingBatch {
  MlxArray hidden;  // [batch, padded_len, hidden]
  uint64_t batch = 0;
  uint64_t padded_len = 0;
  std::vector<uint64_t> lengths;  // one per row, input order
};

// The embedded rows padded with token id 0 to `padded_len` (>= every row's length), with the
// family's embedding norm and the configured hidden-state scale. [batch, padded_len, hidden].
// With `activation`, the embeddings are converted to that type before the scale (a scalar of it):
// the compiled single-sequence forward prepares its input so, outside its closure.
MlxArray build_embedding_batch_hidden(const ModelConfig& config, const ModelWeights& weights, const TokenRows& seqs,
                                      uint64_t batch, uint64_t padded_len,
                                      std::optional<mlx_sys::MlxDtype> activation = std::nullopt);
// The same padded to embed_padded_length of the longest row and the current bucket list.
PaddedEmbeddingBatch build_embedding_batch_hidden_pub(const ModelConfig& config, const ModelWeights& weights,
                                                      const TokenRows& seqs, uint64_t batch);

}  // namespace zo::model::embedding
