// The Deraz Ariz trunk's attention layer: the query-sparse attention indexer (its cache checks,
// append and top-k selection within the score workspace) and the attention over the selected
// positions.
#include "model/families/qwen4_exp/trunk_forward.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include "base/text.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/qsa_select.h"
#include "model/families/qwen4_exp/trunk_internal.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model {

namespace {

// ---- query-sparse attention indexer ----

std::string qsa_error(const std::string& subject) {
  return "qwen4_exp QSA " + subject + " must be finite and positive";
}

// x [b, s, hidden] with b and s at least 1: (b, s).
Qwen4ExpResult<std::pair<int32_t, int32_t>> rank3_dims(const MlxArray& x, int32_t hidden) {
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != hidden) {
    return fail("qwen4_exp QSA hidden shape " + shape_text_of(x) + " does not match [batch, seq, " +
                std::to_string(hidden) + "]");
  }
  return std::pair{xs[0], xs[1]};
}

// The indexer's projection without a row policy: the library's quantised product in the
// weight's mode (biases only in affine mode), or x times the transposed dense weight.
MlxArray project(const MlxArray& x, const QuantizedWeight& w) {
  if (!w.scales) return ops::matmul(x, ops::transpose(w.weight, {1, 0}));
  const mlx_sys::QuantMode mode = w.mlx_quantization_mode();
  const MlxArray* biases = mode == mlx_sys::QuantMode::Affine && w.biases ? &*w.biases : nullptr;
  return ops::quantized_matmul_with_mode(x, w.weight, *w.scales, biases, w.group_size, w.bits, mode,
                                         mlx_sys::ops::QmmRows::kAlone);
}

// The score workspace of one selection, b x s x qh x (T / ratio) float32 values, within 256 MiB.
bool score_workspace_fits(uint64_t b, uint64_t s, uint64_t heads, uint64_t blocks) {
  constexpr uint64_t kLimit = 268435456ull;
  uint64_t bytes = 4;
  for (const uint64_t f : {b, s, heads, blocks}) {
    if (f != 0 && bytes > kLimit / f) return false;
    bytes *= f;
  }
  return bytes <= kLimit;
}

// The index cache the new rows extend: its token count equals `offset`, and when it holds keys
// they are [b, tokens, head dim] in the input's floating dtype.
Qwen4ExpStatus check_index_cache(const QsaConfig& c, const QsaIndexKeyCache& cache, uint64_t offset, int32_t batch,
                                 MlxDtype dtype) {
  ZO_TRY(const uint64_t cached, cache.token_count());
  if (cached != offset) {
    return fail("qwen4_exp QSA position offset " + std::to_string(offset) + " does not match cached key length " +
                std::to_string(cached));
  }
  if (!cache.keys) return {};
  const MlxArray& k = *cache.keys;
  const std::vector<int32_t> sh = k.shape();
  if (sh.size() != 3 || sh[0] != batch || sh[2] != c.head_dim) {
    return fail("qwen4_exp QSA index key cache shape " + shape_text_of(k) + " does not match [" +
                std::to_string(batch) + ", tokens, " + std::to_string(c.head_dim) + "]");
  }
  if (!is_kernel_float(k.dtype())) {
    return fail(std::string("qwen4_exp QSA index key cache dtype ") + mlx_sys::debug_name(k.dtype()) +
                " is not a floating dtype");
  }
  if (k.dtype() != dtype) return fail(qsa_error("index key cache dtype mismatch"));
  return {};
}

Qwen4ExpStatus check_hidden_dtype(const MlxArray& x) {
  if (is_kernel_float(x.dtype())) return {};
  return fail(std::string("qwen4_exp QSA hidden dtype ") + mlx_sys::debug_name(x.dtype()) + " is not a floating dtype");
}

// The cache keys followed by the chunk's raw keys (the key slice of the projection), contiguous.
MlxArray grown_keys(const QsaConfig& c, const MlxArray& proj, const QsaIndexKeyCache& cache, int32_t b, int32_t s) {
  const MlxArray k =
      ops::reshape(slice_last(proj, c.query_heads * c.head_dim, (c.query_heads + 1) * c.head_dim), {b, s, c.head_dim});
  if (!cache.keys) return ops::contiguous(k);
  return ops::contiguous(ops::concatenate({&*cache.keys, &k}, 1));
}

// The first n x ratio keys mean-pooled per block (summed in float32), normed with the key gain
// and rotated at each block's first position: [b, n, head dim].
MlxArray pooled_block_keys(const MlxArray& keys, int32_t n, const QsaConfig& c, const MlxArray& k_norm) {
  const int32_t b = keys.shape()[0], r = c.ratio;
  MlxArray pooled = ops::reshape(slice_along(keys, 1, 0, n * r), {b, n, r, c.head_dim});
  pooled = ops::divide(ops::sum_axis(to_f32(pooled), 2, false), MlxArray::from_f32(static_cast<float>(r)));
  pooled = rms_with_gain(cast_to(pooled, keys.dtype()), k_norm, c.rms_eps);
  return apply_qsa_rotary(pooled, c.rotary_dim, position_values(0, n, static_cast<uint64_t>(r)), 1, c.rope_base);
}

// Every query row's score of every block, in float32: the ReLU of each head's dot product
// summed over the heads and divided by sqrt(head dim). q [b, s, qh, d], pooled [b, n, d] ->
// [b, s, n], never negative.
MlxArray block_scores(const MlxArray& q, const MlxArray& pooled) {
  const std::vector<int32_t> qs = q.shape();
  const int32_t b = qs[0], s = qs[1], heads = qs[2], d = qs[3], n = pooled.shape()[1];
  const MlxArray qf = ops::reshape(to_f32(q), {b, s * heads, d});
  MlxArray sc = ops::matmul(qf, ops::transpose(to_f32(pooled), {0, 2, 1}));
  sc = ops::reshape(sc, {b, s, heads, n});
  sc = ops::maximum(sc, MlxArray::from_f32(0.0f));
  return ops::divide(ops::sum_axis(sc, 2, false), MlxArray::from_f32(std::sqrt(static_cast<float>(d))));
}

// The host lists packed side by side, [b, s, budget + ratio - 1] int32 with -1 in the empty
// slots, evaluated.
Qwen4ExpResult<MlxArray> pack_gather_indices(int32_t ratio, int32_t budget, int32_t b, int32_t s,
                                             const std::vector<QsaElementSelection>& elements) {
  const auto width = static_cast<uint64_t>(budget) + static_cast<uint64_t>(ratio) - 1;
  uint64_t count = 0;
  // The packed array's last axis is a 32-bit shape dimension, so a wider row cannot be built.
  if (__builtin_mul_overflow(static_cast<uint64_t>(b), static_cast<uint64_t>(s), &count) ||
      __builtin_mul_overflow(count, width, &count) || width > static_cast<uint64_t>(kI32Max)) {
    return fail(qsa_error("gather index count"));
  }
  std::vector<int32_t> packed;
  try {
    packed.assign(static_cast<size_t>(count), -1);
  } catch (const std::exception&) {
    return fail(qsa_error("token index buffer"));
  }
  for (int32_t i = 0; i < b; ++i) {
    const std::vector<std::vector<int32_t>>& rows = elements[static_cast<size_t>(i)].rows;
    for (size_t j = 0; j < rows.size(); ++j) {
      if (rows[j].size() > width) return fail(qsa_error("selected token count"));
      std::copy(rows[j].begin(), rows[j].end(),
                packed.begin() + static_cast<std::ptrdiff_t>((static_cast<uint64_t>(i) * s + j) * width));
    }
  }
  std::vector<uint8_t> bytes(packed.size() * sizeof(int32_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), packed.data(), bytes.size());
  MlxArray gather = MlxArray::from_owned_bytes(std::move(bytes), {b, s, static_cast<int32_t>(width)}, MlxDtype::Int32);
  if (auto st = mlx_sys::try_eval({&gather}); !st.ok()) {
    return fail("qwen4_exp QSA evaluation failed during selected-token index materialization (indices=" +
                shape_text_of(gather) + "): " + st.error());
  }
  return gather;
}

// The packed host lists evaluated once more together with the new index keys and the scores:
// a failed evaluation of the selection is reported here, as an error of the layer. The packed
// array serves only this check.
Qwen4ExpStatus materialize_host_selection(const QsaConfig& c, const QsaSelection& sel, int32_t b, int32_t s,
                                          const std::optional<MlxArray>& scores) {
  ZO_TRY(const MlxArray gather, pack_gather_indices(c.ratio, c.budget, b, s, sel.elements));
  std::vector<const MlxArray*> arrays{&sel.next_keys, &gather};
  if (scores) arrays.push_back(&*scores);
  if (auto st = mlx_sys::try_eval(arrays); !st.ok()) {
    return fail("qwen4_exp QSA evaluation failed during selected-key cache and gather-index materialization (keys=" +
                shape_text_of(sel.next_keys) + " gather=" + shape_text_of(gather) + " scores=" +
                (scores ? "Some(" + shape_text_of(*scores) + ")" : std::string("None")) + "): " + st.error());
  }
  return {};
}

// The block choice of every query row: the `budget_blocks` best-scoring complete blocks (higher
// score first, ties to the lower block), each as its `ratio` positions, then the row's
// unfinished trailing block. `row_invariant`: the policy projection, else the plain one.
Qwen4ExpResult<QsaSelection> select_inner(const QsaIndexer& ix, const MlxArray& x, const QsaIndexKeyCache& cache,
                                          uint64_t offset, bool row_invariant) {
  const QsaConfig& c = ix.config;
  ZO_TRY(const auto dims, rank3_dims(x, c.hidden));
  const int32_t b = dims.first, s = dims.second;
  // Decode rows and short verification windows choose on the device, without reading the
  // scores back.
  const bool device = s == 1 ? fastpath::flash_next_qsa_device_select_enabled()
                             : fastpath::flash_next_qsa_device_select_multi_enabled() && s < 5;
  const uint64_t total = offset + static_cast<uint64_t>(s);
  if (total > static_cast<uint64_t>(kI32Max)) return fail(qsa_error("total context length"));
  if (!score_workspace_fits(static_cast<uint64_t>(b), static_cast<uint64_t>(s), static_cast<uint64_t>(c.query_heads),
                            total / static_cast<uint64_t>(c.ratio))) {
    return fail(qsa_error("score workspace; use a smaller prefill chunk"));
  }
  ZO_RETURN_IF_ERROR(check_hidden_dtype(x));
  ZO_RETURN_IF_ERROR(check_index_cache(c, cache, offset, b, x.dtype()));
  const MlxArray proj = row_invariant ? project(x, ix.weights.qk_proj, true) : project(x, ix.weights.qk_proj);
  MlxArray q = ops::reshape(slice_last(proj, 0, c.query_heads * c.head_dim), {b, s, c.query_heads, c.head_dim});
  q = rms_with_gain(q, ix.weights.q_norm, c.rms_eps);
  q = apply_qsa_rotary_offset(q, c.rotary_dim, offset, 1, c.rope_base);
  QsaSelection sel{grown_keys(c, proj, cache, b, s), false, {}, 0};
  sel.elements.resize(static_cast<size_t>(b));
  const auto n = static_cast<int32_t>(sel.next_keys.shape()[1] / c.ratio);
  std::optional<MlxArray> scores;  // [b, s, n] float32
  if (n > 0) scores = block_scores(q, pooled_block_keys(sel.next_keys, n, c, ix.weights.k_norm));
  // One batch element's scores [1, s, n].
  auto element_scores = [&](int32_t i) -> std::optional<MlxArray> {
    if (!scores.has_value()) return std::nullopt;
    return b == 1 ? *scores : slice_along(*scores, 0, i, i + 1);
  };
  if (device && (s == 1 || n >= c.budget_blocks)) {
    sel.device = true;
    for (int32_t i = 0; i < b; ++i) {
      const QsaSelectGeometry g{c.ratio, c.budget_blocks, offset, s, n, static_cast<uint64_t>(i)};
      QsaElementSelection& e = sel.elements[static_cast<size_t>(i)];
      if (s == 1) {
        ZO_TRY(MlxArray indices, select_tokens_device(g, element_scores(i)));
        e.device = std::move(indices);
      } else {
        ZO_TRY(QsaDeviceRows rows, select_tokens_device_multi(g, element_scores(i)));
        e.device = std::move(rows.indices);
        e.tally = std::move(rows.tally);
        sel.tail_width = rows.tail_width;
      }
    }
    return sel;
  }
  std::vector<float> host_scores;
  if (scores.has_value()) {
    if (auto st = mlx_sys::try_eval({&*scores}); !st.ok()) {
      return fail("qwen4_exp QSA evaluation failed during block-score materialization (scores=" +
                  shape_text_of(*scores) + "): " + st.error());
    }
    std::span<const float> v = scores->data_f32();
    host_scores.assign(v.begin(), v.end());
  }
  const size_t per_element = static_cast<size_t>(s) * static_cast<size_t>(n);
  for (int32_t i = 0; i < b; ++i) {
    const QsaSelectGeometry g{c.ratio, c.budget_blocks, offset, s, n, static_cast<uint64_t>(i)};
    const std::span<const float> mine =
        host_scores.empty()
            ? std::span<const float>{}
            : std::span<const float>(host_scores).subspan(static_cast<size_t>(i) * per_element, per_element);
    ZO_TRY(sel.elements[static_cast<size_t>(i)].rows, select_tokens(g, mine));
  }
  ZO_RETURN_IF_ERROR(materialize_host_selection(c, sel, b, s, scores));
  return sel;
}

}  // namespace

Qwen4ExpResult<uint64_t> QsaIndexKeyCache::token_count() const {
  if (!keys) return uint64_t{0};
  if (keys->ndim() != 3 || keys->shape()[1] < 0) {
    return fail("qwen4_exp QSA index key cache shape " + shape_text_of(*keys) +
                " does not match [batch, tokens, head_dim]");
  }
  return static_cast<uint64_t>(keys->shape()[1]);
}

Qwen4ExpResult<QsaSelection> QsaIndexer::select(const MlxArray& x, const QsaIndexKeyCache& cache,
                                                uint64_t offset) const {
  return select_inner(*this, x, cache, offset, false);
}

Qwen4ExpResult<QsaSelection> QsaIndexer::select_with_projection(const MlxArray& x, const QsaIndexKeyCache& cache,
                                                                uint64_t offset) const {
  return select_inner(*this, x, cache, offset, true);
}

Qwen4ExpResult<MlxArray> QsaIndexer::append_keys_with_projection(const MlxArray& x, const QsaIndexKeyCache& cache,
                                                                 uint64_t offset, bool row_invariant) const {
  ZO_TRY(const auto dims, rank3_dims(x, config.hidden));
  const int32_t b = dims.first, s = dims.second;
  ZO_RETURN_IF_ERROR(check_hidden_dtype(x));
  ZO_RETURN_IF_ERROR(check_index_cache(config, cache, offset, b, x.dtype()));
  return grown_keys(config, project(x, weights.qk_proj, row_invariant), cache, b, s);
}

namespace {

// ---- attention ----

// Room for `n` per-element or per-row results; false when it cannot be had.
bool reserve_results(std::vector<MlxArray>& v, size_t n) {
  try {
    v.reserve(n);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The parts joined along `axis`; a single part as it is.
MlxArray concat_owned(std::vector<MlxArray> parts, int32_t axis) {
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<const MlxArray*> ptrs;
  ptrs.reserve(parts.size());
  for (const MlxArray& a : parts) ptrs.push_back(&a);
  return ops::concatenate(ptrs, axis);
}

// The positions a host-selected row attends to, as an evaluated int32 array [n].
Qwen4ExpResult<MlxArray> host_row_indices(const std::vector<int32_t>& list) {
  if (list.empty() || list.size() >= (size_t{1} << 31)) {
    return fail("qwen4_exp attention selected token count must be finite and positive");
  }
  std::vector<uint8_t> bytes(list.size() * sizeof(int32_t));
  std::memcpy(bytes.data(), list.data(), bytes.size());
  MlxArray idx = MlxArray::from_owned_bytes(std::move(bytes), {static_cast<int32_t>(list.size())}, MlxDtype::Int32);
  if (auto st = mlx_sys::try_eval({&idx}); !st.ok()) {
    return fail("qwen4_exp QSA evaluation failed during attention gather-index materialization (indices=" +
                shape_text_of(idx) + "): " + st.error());
  }
  return idx;
}

// One batch element's sparse attention: q [1, hq, s, d] over keys and values [1, T, hkv, d] at
// the element's selected positions. Long prefill chunks with host lists attend in masked
// batches of rows, every other chunk row by row. Returns [1, hq, s, d].
Qwen4ExpResult<MlxArray> attend_selected_element(const MlxArray& q, const MlxArray& keys, const MlxArray& values,
                                                 const QsaSelection& selection, const QsaElementSelection& e, int32_t s,
                                                 float scale) {
  if (!selection.device && s >= 16 && fastpath::flash_next_qsa_batched_attention_enabled()) {
    return attend_selected_batched(q, keys, values, e.rows, scale);
  }
  std::vector<MlxArray> rows;
  if (!reserve_results(rows, static_cast<size_t>(s))) {
    return fail("qwen4_exp attention attention query buffer must be finite and positive");
  }
  for (int32_t j = 0; j < s; ++j) {
    MlxArray idx;
    if (selection.device) {
      ZO_TRY(idx, qsa_device_row_indices(*e.device, e.tally, selection.tail_width, j));
    } else {
      if (static_cast<size_t>(j) >= e.rows.size()) {
        return fail("qwen4_exp attention selected token count must be finite and positive");
      }
      ZO_TRY(idx, host_row_indices(e.rows[static_cast<size_t>(j)]));
    }
    const MlxArray kj = ops::contiguous(ops::transpose(ops::take(keys, idx, 1), {0, 2, 1, 3}));
    const MlxArray vj = ops::contiguous(ops::transpose(ops::take(values, idx, 1), {0, 2, 1, 3}));
    const MlxArray qj = ops::contiguous(slice_along(q, 2, j, j + 1));
    rows.push_back(mlx_sys::fast::scaled_dot_product_attention(qj, kj, vj, scale, false));
  }
  return concat_owned(std::move(rows), 2);
}

// Every batch element attends over its own selection; the results join along the batch.
// q [b, hq, s, d]; keys and values [b, T, hkv, d]. Returns [b, hq, s, d].
Qwen4ExpResult<MlxArray> attend_selected(const MlxArray& q, const MlxArray& keys, const MlxArray& values,
                                         const QsaSelection& selection, int32_t b, int32_t s, float scale) {
  std::vector<MlxArray> elements;
  if (!reserve_results(elements, static_cast<size_t>(b))) {
    return fail("qwen4_exp attention attention batch buffer must be finite and positive");
  }
  for (int32_t i = 0; i < b; ++i) {
    const QsaElementSelection& e = selection.elements[static_cast<size_t>(i)];
    const MlxArray qi = b == 1 ? q : slice_along(q, 0, i, i + 1);
    const MlxArray ki = b == 1 ? keys : slice_along(keys, 0, i, i + 1);
    const MlxArray vi = b == 1 ? values : slice_along(values, 0, i, i + 1);
    ZO_TRY(MlxArray one, attend_selected_element(qi, ki, vi, selection, e, s, scale));
    elements.push_back(std::move(one));
  }
  return concat_owned(std::move(elements), 0);
}

// The cached rows followed by the new ones along the token axis, contiguous.
MlxArray append_cache(const std::optional<MlxArray>& cached, const MlxArray& fresh) {
  return cached ? ops::contiguous(ops::concatenate({&*cached, &fresh}, 1)) : ops::contiguous(fresh);
}

// Causal attention of q [b, hq, s, d] over keys and values [b, T, hkv, d]: row j sees keys
// 0 .. T - s + j.
MlxArray attend_dense(const MlxArray& q, const MlxArray& keys, const MlxArray& values, float scale) {
  const MlxArray kt = ops::contiguous(ops::transpose(keys, {0, 2, 1, 3}));
  const MlxArray vt = ops::contiguous(ops::transpose(values, {0, 2, 1, 3}));
  return mlx_sys::fast::scaled_dot_product_attention(ops::contiguous(q), kt, vt, scale, true);
}

// attend_dense one row at a time, each row over its own visible prefix, so that its result
// does not depend on the other rows of the chunk.
MlxArray attend_dense_rowwise(const MlxArray& q, const MlxArray& keys, const MlxArray& values, float scale) {
  const int32_t s = q.shape()[2], total = keys.shape()[1];
  std::vector<MlxArray> rows;
  for (int32_t j = 0; j < s; ++j) {
    const int32_t seen = total - s + 1 + j;
    const MlxArray kj = ops::contiguous(ops::transpose(slice_along(keys, 1, 0, seen), {0, 2, 1, 3}));
    const MlxArray vj = ops::contiguous(ops::transpose(slice_along(values, 1, 0, seen), {0, 2, 1, 3}));
    const MlxArray qj = ops::contiguous(slice_along(q, 2, j, j + 1));
    rows.push_back(mlx_sys::fast::scaled_dot_product_attention(qj, kj, vj, scale, true));
  }
  return concat_owned(std::move(rows), 2);
}

// attention x sigmoid(gate), the sigmoid in float32 cast back to the gate's dtype, the product
// in `dtype`.
MlxArray gated_attention_output(const MlxArray& attention, const MlxArray& gate, MlxDtype dtype) {
  return cast_to(ops::multiply(attention, sigmoid_projection_dtype(gate)), dtype);
}

}  // namespace

Qwen4ExpResult<Qwen4ExpAttentionOutput> Qwen4ExpAttention::forward_with_verifier_policy(
    const MlxArray& x, const Qwen4ExpAttentionCache& cache, uint64_t offset, bool batch_invariant,
    bool verifier_policy) const {
  const Qwen4ExpAttentionConfig& c = config;
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != c.hidden) {
    return fail("qwen4_exp attention hidden shape " + shape_text_of(x) + " does not match [batch, seq, " +
                std::to_string(c.hidden) + "]");
  }
  if (!is_kernel_float(x.dtype())) {
    return fail(std::string("qwen4_exp attention hidden dtype ") + mlx_sys::debug_name(x.dtype()) +
                " is not a floating dtype");
  }
  const int32_t b = xs[0];
  const int32_t s = xs[1];
  const uint64_t total = offset + static_cast<uint64_t>(s);
  if (total > static_cast<uint64_t>(kI32Max))
    return fail("qwen4_exp attention total context length must be finite and positive");
  const auto position_mismatch = [offset](uint64_t count) {
    return fail("qwen4_exp attention position offset " + std::to_string(offset) +
                " does not match cached token length " + std::to_string(count));
  };
  ZO_TRY(const uint64_t cached, cache.token_count());
  if (cached != offset) return position_mismatch(cached);
  ZO_TRY(const uint64_t indexed, cache.index.token_count());
  if (indexed != offset) return position_mismatch(indexed);
  if (cache.keys)
    ZO_RETURN_IF_ERROR(expect_cache_layout("key cache", *cache.keys, b, c.kv_heads, c.head_dim, x.dtype()));
  if (cache.values) {
    ZO_RETURN_IF_ERROR(expect_cache_layout("value cache", *cache.values, b, c.kv_heads, c.head_dim, x.dtype()));
  }
  const QsaIndexer& ix = indexer;
  const bool index_flag = is_mxfp4(ix.weights.qk_proj) ? verifier_policy : batch_invariant;
  const bool dense = fastpath::flash_next_qsa_dense_short_context_enabled() &&
                     total <= static_cast<uint64_t>(ix.config.ratio + ix.config.budget - 1);
  MlxArray next_index;
  std::optional<QsaSelection> selection;
  if (dense) {
    ZO_TRY(next_index, ix.append_keys_with_projection(x, cache.index, offset, index_flag));
  } else {
    auto sel = index_flag ? ix.select_with_projection(x, cache.index, offset) : ix.select(x, cache.index, offset);
    if (!sel.ok()) return fail(sel.error());
    selection = std::move(*sel);
  }
  const int32_t hq = c.query_heads, hkv = c.kv_heads, d = c.head_dim;
  const MlxArray qg =
      ops::reshape(qwen4_verifier_projection(x, weights.q_proj, batch_invariant, verifier_policy), {b, s, hq, 2 * d});
  MlxArray q = slice_last(qg, 0, d);
  const MlxArray gate = ops::reshape(slice_last(qg, d, 2 * d), {b, s, c.q_dim});
  q = rms_with_gain(q, weights.q_norm, c.rms_eps);
  q = apply_qsa_rotary_offset(ops::transpose(q, {0, 2, 1, 3}), c.rotary_dim, offset, 2, c.rope_base);  // [b, hq, s, d]
  MlxArray k =
      ops::reshape(qwen4_verifier_projection(x, weights.k_proj, batch_invariant, verifier_policy), {b, s, hkv, d});
  k = rms_with_gain(k, weights.k_norm, c.rms_eps);
  k = apply_qsa_rotary_offset(ops::transpose(k, {0, 2, 1, 3}), c.rotary_dim, offset, 2, c.rope_base);
  k = cast_to(ops::transpose(k, {0, 2, 1, 3}), x.dtype());
  const MlxArray v = cast_to(
      ops::reshape(qwen4_verifier_projection(x, weights.v_proj, batch_invariant, verifier_policy), {b, s, hkv, d}),
      x.dtype());
  MlxArray all_k = append_cache(cache.keys, k);
  MlxArray all_v = append_cache(cache.values, v);
  MlxArray attn;
  if (dense && verifier_policy && s >= 2 && s <= 4) {
    attn = attend_dense_rowwise(q, all_k, all_v, c.scale);
  } else if (dense) {
    attn = attend_dense(q, all_k, all_v, c.scale);
  } else {
    ZO_TRY(attn, attend_selected(q, all_k, all_v, *selection, b, s, c.scale));
  }
  attn = ops::reshape(ops::transpose(attn, {0, 2, 1, 3}), {b, s, c.q_dim});
  const MlxArray gated = gated_attention_output(attn, gate, x.dtype());
  Qwen4ExpAttentionOutput out{{}, qwen4_verifier_projection(gated, weights.o_proj, batch_invariant, verifier_policy)};
  out.cache.keys = std::move(all_k);
  out.cache.values = std::move(all_v);
  out.cache.index.keys = selection ? std::move(*selection).into_next_cache() : std::optional<MlxArray>(next_index);
  return out;
}

}  // namespace zo::model
