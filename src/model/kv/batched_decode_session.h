// State for decoding several requests' single tokens as one batch.
//
// A BatchedDecodeSession keeps a dense row-major copy of the full-attention keys and values of
// up to `max_batch` requests (BatchedKvCache: one [max_batch, n_kv_heads, capacity, head_dim]
// array per layer), their linear-attention states stacked along the batch axis, and each row's
// request id and next input token. Rows 0 .. active - 1 are in use; a request joins by copying
// ("seeding") its own MlxKVCache into the next free row and leaves by moving the last row into
// its slot. Row r of the KV store, of the linear states, row_ids[r] and tokens[r] belong to
// the same request.
//
//   BatchedDecodeSession session(n_layers, max_batch);
//   if (BatchedDecodeSession::can_seed(n_layers, cache)) session.add_with_seed_len(id, cache, next);
//   session.remove(id);
//
// `step` runs one batched forward (supplied by the caller, which knows the model) over all
// rows and takes every row's greedy token as its next input. The forward is passed in because
// the KV library sits below the forward passes and may not depend on them (libraries depend
// only downward). Used only on the model's generation thread; no lock of its
// own. Contract violations stop the operation with a zo::base::CheckFailure carrying a fixed text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/kv/kv_cache.h"

namespace zo::model {

// Geometry of a validated batched K/V write.
struct BatchedKvGeometry {
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  MlxDtype dtype = MlxDtype::Float32;
};

// One allocated layer of the batched store: k and v [max_batch, n_kv_heads, capacity, head_dim].
struct BatchedKvLayer {
  MlxArray k;
  MlxArray v;
  uint64_t capacity = 0;  // tokens per row, a multiple of 256
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  MlxDtype dtype = MlxDtype::Float32;
};

class BatchedKvCache {
 public:
  // REQUIRES: max_batch >= 1.
  BatchedKvCache(size_t n_layers, size_t max_batch);

  // Checks a write of [batch, heads, tokens, dim] keys and values.
  static BatchedKvGeometry validate_kv(const MlxArray& k, const MlxArray& v, size_t batch);
  // Allocates the layer for at least `tokens` tokens per row, or grows it (old rows kept).
  void ensure_layer(size_t layer, int32_t n_kv_heads, int32_t head_dim, MlxDtype dtype, uint64_t tokens);
  // Views of the valid tokens of `row`; nullopt for an unallocated layer or an empty row.
  std::optional<KvPair> row_view(size_t layer, size_t row) const;

  const std::vector<std::optional<BatchedKvLayer>>& layers() const { return layers_; }
  std::vector<std::optional<BatchedKvLayer>>& layers_mut() { return layers_; }
  const std::vector<uint64_t>& row_lens() const { return row_lens_; }
  std::vector<uint64_t>& row_lens_mut() { return row_lens_; }
  size_t active() const { return active_; }
  void set_active(size_t active) { active_ = active; }
  size_t n_layers() const { return layers_.size(); }
  size_t max_batch() const { return max_batch_; }

 private:
  std::vector<std::optional<BatchedKvLayer>> layers_;
  std::vector<uint64_t> row_lens_;
  size_t active_ = 0;
  size_t max_batch_ = 1;
};

// Linear-attention states of the batch: per linear layer an optional conv and recurrent array
// whose axis 0 is the batch row.
struct BatchedLinearLayer {
  std::optional<MlxArray> conv;
  std::optional<MlxArray> recurrent;
};
struct BatchedLinearState {
  std::vector<BatchedLinearLayer> layers;
  size_t rows = 0;
  size_t capacity = 0;
};

// x with row `i` removed by moving row `last` into it; x holds last + 1 rows on axis 0.
MlxArray swap_remove_row(const MlxArray& x, size_t i, size_t last);
// Rows [start, end) of axis 0, other axes whole.
MlxArray slice_rows(const MlxArray& x, size_t start, size_t end);

// The greedy pick of every row of [B, vocab] or [B, 1, vocab] logits, as token ids. Any other
// shape is a broken invariant (base::CheckFailure "batched logits must be [B, vocab] or
// [B, 1, vocab], got [..]").
std::vector<std::uint32_t> argmax_batched(const MlxArray& logits);

// One batched single-token forward: feeds tokens[r] to active row r of the store, appends the
// rows' keys and values, replaces the rows' linear-attention states (the session's linear state,
// null for a model without linear layers), advances their lengths and returns the logits
// [rows, vocab] (or [rows, 1, vocab]).
using BatchedDecodeForwardFn =
    std::function<MlxArray(BatchedKvCache&, BatchedLinearState*, const std::vector<int32_t>&)>;

class BatchedDecodeSession {
 public:
  // An empty session: every layer unallocated, no active row, no linear state.
  // REQUIRES: max_batch >= 1.
  BatchedDecodeSession(size_t n_layers, size_t max_batch);

  // Whether `cache` can be copied into a row: no multimodal position delta, and every layer
  // holds either a full-attention view of exactly seq_len tokens or both linear states.
  static bool can_seed(size_t n_layers, const MlxKVCache& cache);
  // Seeds `cache` into the next free row with `next_token` as its next input.
  void add_with_seed_len(uint64_t request_id, const MlxKVCache& cache, int32_t next_token);
  // Removes the request's row (the last row moves into it); nothing when it is not present.
  void remove(uint64_t request_id);
  // One batched decode step: `forward` over every row, then each row's greedy token, which
  // becomes its next input. Returns one (request id, token) pair per row in row order; an
  // empty session gives an empty list without a forward. Without a forward (the model has no
  // batched forward) a session with rows gives "batched decode step is not supported yet".
  base::Result<std::vector<std::pair<uint64_t, int32_t>>, std::string> step(const BatchedDecodeForwardFn& forward);

  const BatchedKvCache& kv() const { return kv_; }
  // Sets the next input token of the request's row; false when it has no row.
  bool set_next_token(uint64_t request_id, int32_t token);
  const std::vector<uint64_t>& row_ids() const { return row_ids_; }
  const std::vector<int32_t>& tokens() const { return tokens_; }
  const std::optional<BatchedLinearState>& linear_state() const { return linear_; }
  // Row `row` of the linear layer with ordinal `ordinal` (its (conv [1, K-1, C], recurrent
  // [1, Hv, Dv, Dk]) states); nullopt when the session holds no such state.
  std::optional<std::pair<MlxArray, MlxArray>> linear_row(size_t ordinal, size_t row) const;
  size_t active() const { return kv_.active(); }

 private:
  BatchedKvCache kv_;
  std::vector<uint64_t> row_ids_;
  std::vector<int32_t> tokens_;
  std::optional<BatchedLinearState> linear_;
};

// Structural facts of a model that decide whether batched decode may be used.
struct BatchedDecodeCapabilities {
  bool is_diffusion = false;
  bool has_moe = false;
  bool moe_batched_supported = false;  // the model's MoE kind runs in batched decode
  bool uses_mla = false;
  bool uses_layer_gating = false;
  bool has_kv_shared_layers = false;
  // Attention presence: at least one must be set.
  bool has_full_attention = false;
  bool has_sliding_attention = false;
  bool has_linear_attention = false;
  bool all_attention_projections = true;  // every attention layer has its projections
  // 0 certified, else 1 .. 13 (see certification_reason).
  uint8_t certification_state = 0;

  // The reasons batched decode must not be used (empty: allowed), in the fixed order:
  // "diffusion", the certification reason (unless allow_uncertified), "moe", "mla",
  // "layer_gating", "kv_shared_layers", "no_attention", "missing_attention_projection".
  std::vector<std::string> rejection_reasons(bool allow_uncertified) const;
};

// "certification_missing" .. "certification_coverage_incomplete" for states 1 .. 13; "" for
// 0; "certification_invalid" for an unknown state.
std::string_view certification_reason(uint8_t state);

}  // namespace zo::model
