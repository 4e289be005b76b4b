/*
 * Decodes several requests together by giving each one a row in shared batch arrays.
 * add_with_seed_len copies a single request's cache into the next free row, step runs the forward
 * function over the active rows and takes the best token of each, and remove fills the gap with
 * the last row. Active rows therefore stay packed at 0 .. active - 1, and one row index must mean
 * the same request in the KV arrays, row lengths, linear state, ids and tokens. The final
 * functions turn model capabilities into the reasons that rule out batching.
 */
#include "model/kv/batched_decode_session.h"

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// What this file's broken invariants name (ZO_FATAL).
constexpr const char* kBatchedDecodeCheck = "batched decode";

// Shapes and slice bounds are int32 in MLX, so a larger value stops here rather than being
// narrowed.
int32_t dim32(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    ZO_FATAL(kBatchedDecodeCheck, "batched KV index exceeds 32 bits");
  return static_cast<int32_t>(v);
}

// Rounds up to a whole number of growth steps, so that buffers are not reallocated for each token.
// With a step of 256, 257 gives 512, and 0 counts as 1 and gives 256.
uint64_t round_up_256(uint64_t n) {
  const uint64_t r = (std::max<uint64_t>(n, 1) + kKvGrowthStep - 1) / kKvGrowthStep * kKvGrowthStep;
  return r;
}

// [row, row + 1) of axis 0 and [0, tokens) of axis 2 of a [B, H, C, D] array.
std::vector<int32_t> row_start(size_t row) { return {dim32(row), 0, 0, 0}; }
// Exclusive end that pairs with row_start. For row 2 and 5 tokens the two select [2, 3) on the
// batch axis and [0, 5) on the token axis, with all heads and the full dim.
std::vector<int32_t> row_stop(size_t row, int32_t heads, uint64_t tokens, int32_t dim) {
  return {dim32(row + 1), heads, dim32(tokens), dim};
}
const std::vector<int32_t> kUnit = {1, 1, 1, 1};

}  // namespace

// ---- BatchedKvCache ----

BatchedKvCache::BatchedKvCache(size_t n_layers, size_t max_batch)
    : layers_(n_layers), row_lens_(max_batch, 0), max_batch_(max_batch) {
  // Layer slots start out empty and get their arrays in ensure_layer, because heads, dim and dtype
  // are known only once a layer is first written.
  if (max_batch == 0) ZO_FATAL(kBatchedDecodeCheck, "batched decode session requires max_batch >= 1");
}

// The shapes are compared first, so the later checks on k's shape hold for v as well. The result
// is the geometry that ensure_layer compares with the layer's stored one.
BatchedKvGeometry BatchedKvCache::validate_kv(const MlxArray& k, const MlxArray& v, size_t batch) {
  const std::vector<int32_t> s = k.shape();
  if (s != v.shape()) ZO_FATAL(kBatchedDecodeCheck, "batched KV write requires matching K/V shapes");
  if (s.size() != 4) ZO_FATAL(kBatchedDecodeCheck, "batched KV write expects [batch, heads, tokens, dim]");
  // The sign test comes first because a negative size cast to size_t would become a huge number.
  if (s[0] < 0 || static_cast<size_t>(s[0]) != batch)
    ZO_FATAL(kBatchedDecodeCheck, "batched KV write batch dim mismatch");
  if (s[1] <= 0 || s[2] <= 0 || s[3] <= 0)
    ZO_FATAL(kBatchedDecodeCheck, "batched KV write requires positive heads, tokens, dim");
  if (k.dtype() != v.dtype()) ZO_FATAL(kBatchedDecodeCheck, "batched KV write requires matching dtypes");
  return {s[1], s[3], k.dtype()};
}

// Makes sure a layer can hold `tokens` positions per row, allocating on first use and growing
// later. Call it before writing to the layer, since until the first call its slot is empty, and
// growth replaces both arrays.
void BatchedKvCache::ensure_layer(size_t layer, int32_t n_kv_heads, int32_t head_dim, MlxDtype dtype, uint64_t tokens) {
  if (layer >= layers_.size()) ZO_FATAL(kBatchedDecodeCheck, "layer " + std::to_string(layer) + " out of bounds");
  std::optional<BatchedKvLayer>& slot = layers_[layer];
  const int32_t batch = dim32(max_batch_);
  // The first write fixes heads, dim and dtype for the layer's lifetime. The batch axis gets
  // max_batch rows at once, so later growth concerns the token axis alone.
  if (!slot) {
    BatchedKvLayer l;
    l.capacity = round_up_256(tokens);
    l.k = ops::zeros({batch, n_kv_heads, dim32(l.capacity), head_dim}, dtype);
    l.v = ops::zeros({batch, n_kv_heads, dim32(l.capacity), head_dim}, dtype);
    l.n_kv_heads = n_kv_heads;
    l.head_dim = head_dim;
    l.dtype = dtype;
    slot = std::move(l);
    return;
  }
  BatchedKvLayer& l = *slot;
  if (l.n_kv_heads != n_kv_heads) ZO_FATAL(kBatchedDecodeCheck, "n_kv_heads changed for layer");
  if (l.head_dim != head_dim) ZO_FATAL(kBatchedDecodeCheck, "head_dim changed for layer");
  if (l.dtype != dtype) ZO_FATAL(kBatchedDecodeCheck, "dtype changed for layer");
  // Capacity never shrinks, so a short request joining after a long one reuses the larger buffer.
  if (l.capacity >= tokens) return;
  const uint64_t capacity = round_up_256(tokens);
  const std::vector<int32_t> start = {0, 0, 0, 0};
  const std::vector<int32_t> stop = {batch, n_kv_heads, dim32(l.capacity), head_dim};
  MlxArray old_k = std::move(l.k);
  MlxArray old_v = std::move(l.v);
  // The whole old buffer, all rows included, is copied to the start of a larger zeroed one. Tokens
  // keep their indexes, so the stored row lengths remain valid.
  l.k = ops::slice_update(ops::zeros({batch, n_kv_heads, dim32(capacity), head_dim}, dtype), old_k, start, stop, kUnit);
  l.v = ops::slice_update(ops::zeros({batch, n_kv_heads, dim32(capacity), head_dim}, dtype), old_v, start, stop, kUnit);
  l.capacity = capacity;
}

// Returns the filled part of one row as [1, heads, length, dim]. An unknown or unallocated layer,
// a row out of range and a row of length 0 all give nullopt. Removed rows fall under the last
// case, because remove sets their length to 0.
std::optional<KvPair> BatchedKvCache::row_view(size_t layer, size_t row) const {
  if (layer >= layers_.size() || !layers_[layer] || row >= max_batch_ || row_lens_[row] == 0) return std::nullopt;
  const BatchedKvLayer& l = *layers_[layer];
  const std::vector<int32_t> stop = row_stop(row, l.n_kv_heads, row_lens_[row], l.head_dim);
  return KvPair{ops::slice(l.k, row_start(row), stop, kUnit), ops::slice(l.v, row_start(row), stop, kUnit)};
}

// ---- row helpers ----

MlxArray slice_rows(const MlxArray& x, size_t start, size_t end) {
  std::vector<int32_t> shape = x.shape();
  if (shape.empty()) ZO_FATAL(kBatchedDecodeCheck, "slice_rows requires an array with a batch axis");
  std::vector<int32_t> begin(shape.size(), 0);
  begin[0] = dim32(start);
  shape[0] = dim32(end);
  return ops::slice(x, begin, shape, std::vector<int32_t>(begin.size(), 1));
}

// Drops row i from an array of last + 1 rows by putting the final row in its place. For rows a, b,
// c, d with i = 1 the result is a, d, c. This must match the order that remove gives the KV rows,
// ids and tokens, or a request would continue with another one's state.
MlxArray swap_remove_row(const MlxArray& x, size_t i, size_t last) {
  if (i == last) return slice_rows(x, 0, last);
  MlxArray moved = slice_rows(x, last, last + 1);
  if (i == 0) {
    MlxArray rest = slice_rows(x, 1, last);
    return ops::concatenate({&moved, &rest}, 0);
  }
  MlxArray before = slice_rows(x, 0, i);
  MlxArray after = slice_rows(x, i + 1, last);
  return ops::concatenate({&before, &moved, &after}, 0);
}

std::vector<uint32_t> argmax_batched(const MlxArray& logits) {
  const std::vector<int32_t> shape = logits.shape();
  // A middle axis longer than 1 would not fit the reshape to [B, vocab] below, so it is refused
  // with the actual shape in the message.
  if (!(shape.size() == 2 || (shape.size() == 3 && shape[1] == 1))) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    ZO_CHECK_MSG(false, "batched logits must be [B, vocab] or [B, 1, vocab], got " + text + "]");
  }
  const MlxArray flat = ops::reshape(ops::astype(logits, MlxDtype::Float32), {shape[0], shape.back()});
  MlxArray best = ops::astype(ops::argmax(flat), MlxDtype::Uint32);
  // MLX is lazy, so the result has to be evaluated before its data is read on the host.
  mlx_sys::eval({&best});
  const std::span<const uint32_t> v = best.data_u32();
  return std::vector<uint32_t>(v.begin(), v.end());
}

// ---- BatchedDecodeSession ----

BatchedDecodeSession::BatchedDecodeSession(size_t n_layers, size_t max_batch) : kv_(n_layers, max_batch) {
  row_ids_.reserve(max_batch);
  tokens_.reserve(max_batch);
}

// Tells whether a single-request cache can become a batch row. Each layer needs either KV that
// spans the full sequence or both linear state arrays.
bool BatchedDecodeSession::can_seed(size_t n_layers, const MlxKVCache& cache) {
  // add_with_seed_len copies no position delta into the row, so a cache that depends on one is
  // refused.
  if (cache.mrope_position_delta() != 0) return false;
  for (size_t layer = 0; layer < n_layers; ++layer) {
    if (std::optional<KvPair> view = cache.peek_layer_kv(layer)) {
      const std::vector<int32_t> ks = view->k.shape();
      const std::vector<int32_t> vs = view->v.shape();
      if (ks.size() < 3 || vs.size() < 3) return false;
      // A row has one length for all its layers. A layer that kept only 128 tokens of a 500-token
      // sequence could not be described by it.
      if (static_cast<uint64_t>(ks[2]) != cache.seq_len() || static_cast<uint64_t>(vs[2]) != cache.seq_len()) {
        return false;
      }
      continue;
    }
    if (layer >= cache.layer_count())
      ZO_FATAL(kBatchedDecodeCheck, "batched decode seed layer " + std::to_string(layer) + " out of range");
    const LinearStateRef state = cache.linear_state(layer);
    if (!state.conv || !state.recurrent) return false;
  }
  return true;
}

void BatchedDecodeSession::add_with_seed_len(uint64_t request_id, const MlxKVCache& cache, int32_t next_token) {
  // remove and set_next_token act on the first row with a matching id, so a duplicate would be out
  // of their reach.
  if (std::find(row_ids_.begin(), row_ids_.end(), request_id) != row_ids_.end()) {
    ZO_FATAL(kBatchedDecodeCheck, "request " + std::to_string(request_id) + " already in session");
  }
  const size_t n_layers = kv_.n_layers();
  if (!can_seed(n_layers, cache)) {
    ZO_FATAL(kBatchedDecodeCheck, "batched decode: compacted or unsupported cache topology cannot seed a cohort");
  }
  bool cache_has_linear = false;
  for (size_t layer = 0; layer < n_layers; ++layer) {
    if (!cache.peek_layer_kv(layer)) cache_has_linear = true;
  }
  if (!linear_ && cache_has_linear) {
    // Linear state has one entry per layer without KV, in layer order. If layers 0 and 2 are
    // linear and 1 has KV, they take entries 0 and 1. The loop that fills convs and recurrents
    // keeps the same order.
    BatchedLinearState state;
    for (size_t layer = 0; layer < n_layers; ++layer) {
      if (!cache.peek_layer_kv(layer)) state.layers.emplace_back();
    }
    state.capacity = kv_.max_batch();
    linear_ = std::move(state);
  }
  if (kv_.active() >= kv_.max_batch())
    ZO_FATAL(kBatchedDecodeCheck, "BatchedKvCache at capacity " + std::to_string(kv_.max_batch()));
  // The first row after the active ones is free, because rows are packed. Its length starts at 0
  // and stays there if no layer brings KV tokens.
  const size_t slot = kv_.active();
  kv_.row_lens_mut()[slot] = 0;
  kv_.set_active(slot + 1);
  std::vector<MlxArray> convs;
  std::vector<MlxArray> recurrents;
  for (size_t layer = 0; layer < n_layers; ++layer) {
    if (std::optional<KvPair> view = cache.peek_layer_kv(layer)) {
      const uint64_t t = static_cast<uint64_t>(view->k.shape()[2]);
      if (t == 0) continue;
      const BatchedKvGeometry g = BatchedKvCache::validate_kv(view->k, view->v, 1);
      // This must come before the slot is dereferenced, as it creates the layer on first use and
      // may replace its arrays when the seed is longer than the capacity.
      kv_.ensure_layer(layer, g.n_kv_heads, g.head_dim, g.dtype, t);
      BatchedKvLayer& l = *kv_.layers_mut()[layer];
      const std::vector<int32_t> stop = row_stop(slot, g.n_kv_heads, t, g.head_dim);
      l.k = ops::slice_update(l.k, view->k, row_start(slot), stop, kUnit);
      l.v = ops::slice_update(l.v, view->v, row_start(slot), stop, kUnit);
      // Each KV layer writes the same value, since can_seed required every KV layer to match the
      // cache's sequence length.
      kv_.row_lens_mut()[slot] = t;
      continue;
    }
    const LinearStateRef state = cache.linear_state(layer);
    if (!state.conv || !state.recurrent) {
      ZO_FATAL(kBatchedDecodeCheck,
               "batched decode: layer " + std::to_string(layer) + " has neither full-attention KV nor linear state");
    }
    convs.push_back(*state.conv);
    recurrents.push_back(*state.recurrent);
  }
  std::vector<const MlxArray*> refs;
  for (const auto& l : kv_.layers()) {
    if (!l) continue;
    refs.push_back(&l->k);
    refs.push_back(&l->v);
  }
  // Runs the pending slice updates now, so that the copy from the seed cache is not left as a
  // growing lazy graph for the next forward pass.
  mlx_sys::eval(refs);
  if (linear_) {
    BatchedLinearState& state = *linear_;
    if (state.rows >= state.capacity) ZO_FATAL(kBatchedDecodeCheck, "batched linear state full");
    if (convs.size() != state.layers.size()) ZO_FATAL(kBatchedDecodeCheck, "one conv state per layer");
    if (recurrents.size() != state.layers.size()) ZO_FATAL(kBatchedDecodeCheck, "one recurrent state per layer");
    // Linear arrays grow by concatenation and hold exactly one entry per row on axis 0, unlike the
    // KV buffers with their max_batch rows. The first row is stored as it is, so it must already
    // have a batch axis of 1.
    auto append_row = [](std::optional<MlxArray>& stacked, const MlxArray& row) {
      if (!stacked) {
        stacked = row;
      } else {
        stacked = ops::concatenate({&*stacked, &row}, 0);
      }
    };
    for (size_t i = 0; i < state.layers.size(); ++i) {
      append_row(state.layers[i].conv, convs[i]);
      append_row(state.layers[i].recurrent, recurrents[i]);
    }
    ++state.rows;
  }
  // Appending puts the id and token at index slot, in line with the arrays filled above.
  row_ids_.push_back(request_id);
  tokens_.push_back(next_token);
}

// Takes a request out by moving the last active row into its place. An unknown id is ignored. The
// last request thus changes its row index, so row numbers must not be kept across this call.
void BatchedDecodeSession::remove(uint64_t request_id) {
  const auto it = std::find(row_ids_.begin(), row_ids_.end(), request_id);
  if (it == row_ids_.end()) return;
  const size_t i = static_cast<size_t>(it - row_ids_.begin());
  if (i >= kv_.active()) ZO_FATAL(kBatchedDecodeCheck, "remove_active_row: slot out of range");
  const size_t last = kv_.active() - 1;
  std::vector<uint64_t>& lens = kv_.row_lens_mut();
  if (i != last) {
    // Only the moved row's valid tokens are copied. Whatever the removed request had beyond that
    // length stays in the buffer, outside the range row_view returns.
    const uint64_t len = lens[last];
    if (len > 0) {
      for (auto& slot : kv_.layers_mut()) {
        if (!slot) continue;
        BatchedKvLayer& l = *slot;
        const std::vector<int32_t> src_stop = row_stop(last, l.n_kv_heads, len, l.head_dim);
        const std::vector<int32_t> dst_stop = row_stop(i, l.n_kv_heads, len, l.head_dim);
        MlxArray k_row = ops::slice(l.k, row_start(last), src_stop, kUnit);
        MlxArray v_row = ops::slice(l.v, row_start(last), src_stop, kUnit);
        l.k = ops::slice_update(l.k, k_row, row_start(i), dst_stop, kUnit);
        l.v = ops::slice_update(l.v, v_row, row_start(i), dst_stop, kUnit);
      }
    }
    lens[i] = len;
  }
  lens[last] = 0;
  kv_.set_active(last);
  if (linear_ && i < linear_->rows) {
    BatchedLinearState& state = *linear_;
    for (BatchedLinearLayer& layer : state.layers) {
      if (!layer.conv) ZO_FATAL(kBatchedDecodeCheck, "active layer has conv state");
      if (!layer.recurrent) ZO_FATAL(kBatchedDecodeCheck, "active layer has recurrent state");
      // state.rows is lowered only after the loop, because each layer's arrays need the old count
      // to find their last row.
      layer.conv = swap_remove_row(*layer.conv, i, state.rows - 1);
      layer.recurrent = swap_remove_row(*layer.recurrent, i, state.rows - 1);
    }
    --state.rows;
  }
  // Same move as for the arrays above. When i is already the last row, this assigns the entry to
  // itself before it is popped.
  row_ids_[i] = row_ids_.back();
  row_ids_.pop_back();
  tokens_[i] = tokens_.back();
  tokens_.pop_back();
}

// ordinal counts linear layers only and is not the model's layer index. Both returned arrays keep
// a batch axis of 1, and a bad ordinal or row gives nullopt.
std::optional<std::pair<MlxArray, MlxArray>> BatchedDecodeSession::linear_row(size_t ordinal, size_t row) const {
  if (!linear_ || ordinal >= linear_->layers.size() || row >= linear_->rows) return std::nullopt;
  const BatchedLinearLayer& l = linear_->layers[ordinal];
  if (!l.conv || !l.recurrent) return std::nullopt;
  return std::pair{slice_rows(*l.conv, row, row + 1), slice_rows(*l.recurrent, row, row + 1)};
}

// Replaces the token that the next step feeds for this request, for use when the caller picks a
// different one than step did. Returns false for an unknown id.
bool BatchedDecodeSession::set_next_token(uint64_t request_id, int32_t token) {
  const auto it = std::find(row_ids_.begin(), row_ids_.end(), request_id);
  if (it == row_ids_.end()) return false;
  tokens_[static_cast<size_t>(it - row_ids_.begin())] = token;
  return true;
}

base::Result<std::vector<std::pair<uint64_t, int32_t>>, std::string> BatchedDecodeSession::step(
    const BatchedDecodeForwardFn& forward) {
  std::vector<std::pair<uint64_t, int32_t>> out;
  // An empty session succeeds with no tokens, even when no forward function is given.
  if (kv_.active() == 0) return out;
  if (!forward) return base::err(std::string("batched decode step is not supported yet"));
  const size_t rows = kv_.active();
  // tokens_ is the input of this pass, one token per active row, and is overwritten below only
  // after the number of results has been checked. A session without linear layers passes a null
  // state.
  const std::vector<uint32_t> picks = argmax_batched(forward(kv_, linear_ ? &*linear_ : nullptr, tokens_));
  if (picks.size() != tokens_.size()) {
    ZO_FATAL(kBatchedDecodeCheck, "batched argmax gave " + std::to_string(picks.size()) + " tokens for " +
                                      std::to_string(tokens_.size()) + " rows");
  }
  out.reserve(rows);
  for (size_t r = 0; r < std::min(rows, picks.size()); ++r) {
    // The chosen token is both reported to the caller and kept as this row's input for the next
    // step.
    tokens_[r] = static_cast<int32_t>(picks[r]);
    out.emplace_back(row_ids_[r], tokens_[r]);
  }
  return out;
}

// ---- capabilities ----

std::string_view certification_reason(uint8_t state) {
  static const char* const kReasons[] = {
      "certification_missing",
      "certification_unreadable",
      "certification_invalid",
      "certification_failed",
      "certification_model_mismatch",
      "certification_artifact_identity_unavailable",
      "certification_artifact_mismatch",
      "certification_engine_mismatch",
      "certification_mlx_mismatch",
      "certification_device_mismatch",
      "certification_runtime_mismatch",
      "certification_environment_mismatch",
      "certification_coverage_incomplete",
  };
  // State 0 means there is nothing to report. The others are one-based, so state 1 reads the first
  // entry and state 13 the last, while 14 takes the fallback.
  if (state == 0) return "";
  // A state outside the known range cannot be certified; it reads as an invalid certificate.
  if (state > std::size(kReasons)) return "certification_invalid";
  return kReasons[state - 1];
}

// Collects every reason that applies instead of stopping at the first, in a fixed order. An empty
// list means nothing here rules out batched decoding.
std::vector<std::string> BatchedDecodeCapabilities::rejection_reasons(bool allow_uncertified) const {
  std::vector<std::string> reasons;
  if (is_diffusion) reasons.emplace_back("diffusion");
  // allow_uncertified lifts this one condition, and the structural reasons below still apply.
  if (!allow_uncertified && certification_state != 0) reasons.emplace_back(certification_reason(certification_state));
  if (has_moe && !moe_batched_supported) reasons.emplace_back("moe");
  if (uses_mla) reasons.emplace_back("mla");
  if (uses_layer_gating) reasons.emplace_back("layer_gating");
  if (has_kv_shared_layers) reasons.emplace_back("kv_shared_layers");
  if (!has_full_attention && !has_sliding_attention && !has_linear_attention) reasons.emplace_back("no_attention");
  if (!all_attention_projections) reasons.emplace_back("missing_attention_projection");
  return reasons;
}

}  // namespace zo::model
