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
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/qsa_select.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using mlx_sys::ops::cast_to;
using mlx_sys::ops::to_f32;

using qwen4_exp::detail::fail;
using qwen4_exp::detail::kI32Max;

MlxArray typed_scalar(double v, MlxDtype dtype) {
  return ops::astype(MlxArray::from_f32(static_cast<float>(v)), dtype);
}

// sigmoid computed in float32 and cast back.
MlxArray sigmoid_f32(const MlxArray& x) { return cast_to(ops::sigmoid(to_f32(x)), x.dtype()); }

// x * sigmoid(x) computed in float32 and cast back.
MlxArray silu_f32(const MlxArray& x) {
  const MlxArray f = to_f32(x);
  return cast_to(ops::multiply(f, ops::sigmoid(f)), x.dtype());
}

MlxArray project(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant) {
  return layers::qw_with_policy(x, w, batch_invariant, layers::QmmRows::kAlone);
}

// MXFP4 weights follow the verifier policy, every other weight batch invariance.
bool is_mxfp4(const QuantizedWeight& w) {
  if (w.mode == "mxfp4") return true;
  if (w.mode == "mxfp8" || w.mode == "nvfp4") return false;
  return w.scales.has_value() && !w.biases.has_value() && w.group_size == 32 && w.bits == 4;
}
MlxArray policy_project(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant, bool verifier_policy) {
  return project(x, w, is_mxfp4(w) ? verifier_policy : batch_invariant);
}

std::string shape_text_of(const MlxArray& a) { return base::shape_text(a.shape()); }

std::string shape_error(std::string_view name, const MlxArray& a, const std::string& expected) {
  return "qwen4_exp " + std::string(name) + " shape " + shape_text_of(a) + " does not match " + expected;
}
std::string dtype_error(std::string_view name, MlxDtype t) {
  return "qwen4_exp " + std::string(name) + " dtype " + mlx_sys::debug_name(t) + " is not a floating dtype";
}

MlxArray slice_last(const MlxArray& x, int32_t start, int32_t stop) {
  std::vector<int32_t> s = x.shape();
  std::vector<int32_t> lo(s.size(), 0), hi = s, st(s.size(), 1);
  lo.back() = start;
  hi.back() = stop;
  return ops::slice(x, lo, hi, st);
}

MlxArray slice_along(const MlxArray& x, int32_t axis, int32_t start, int32_t stop) {
  std::vector<int32_t> s = x.shape();
  std::vector<int32_t> lo(s.size(), 0), hi = s, st(s.size(), 1);
  lo[static_cast<size_t>(axis)] = start;
  hi[static_cast<size_t>(axis)] = stop;
  return ops::slice(x, lo, hi, st);
}

// ---- gated residual taps ----

Qwen4ExpResult<MlxArray> grouped_rms_norm(const MlxArray& x, int32_t streams, int32_t hidden, int32_t width,
                                          const MlxArray& gain, float eps) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 3 || s[2] != width) {
    return fail(shape_error("grouped norm input", x, "[batch, seq, " + std::to_string(width) + "]"));
  }
  if (!is_kernel_float(x.dtype())) return fail(dtype_error("grouped norm input", x.dtype()));
  ZO_RETURN_IF_ERROR(qwen4_exp_check_gain(gain, "norm gain", width));
  ZO_RETURN_IF_ERROR(qwen4_exp_check_eps(eps));
  MlxArray f = ops::reshape(to_f32(x), {s[0], s[1], streams, hidden});
  f = mlx_sys::fast::rms_norm(f, nullptr, eps);
  f = ops::multiply(ops::reshape(f, {s[0], s[1], width}), to_f32(gain));
  return cast_to(f, x.dtype());
}

// The gated mean of the normalised streams n: (1/S) sum_s g[s] * n[s].
MlxArray read_mix(const Qwen4ExpGatedResidual& tap, MlxDtype out_dtype, const MlxArray& n, int32_t b, int32_t t,
                  bool batch_invariant) {
  MlxArray d = project(n, tap.read_down, batch_invariant);
  d = ops::divide(d, typed_scalar(tap.streams, d.dtype()));
  const MlxArray a = silu_f32(d);
  const MlxArray g = sigmoid_f32(project(a, tap.read_up, batch_invariant));
  const MlxArray prod =
      ops::multiply(ops::reshape(g, {b, t, tap.streams, tap.hidden}), ops::reshape(n, {b, t, tap.streams, tap.hidden}));
  MlxArray mean = ops::sum_axis(to_f32(prod), 2, false);
  mean = ops::divide(mean, MlxArray::from_f32(static_cast<float>(tap.streams)));
  return cast_to(cast_to(mean, prod.dtype()), out_dtype);
}

struct ResidualRead {
  MlxArray streams;
  MlxArray branch;  // [B, T, H]
  MlxArray gate;    // [B, T, S]
  int32_t s = 0, h = 0, w = 0, b = 0, t = 0;
};

Qwen4ExpResult<ResidualRead> tap_read(const Qwen4ExpGatedResidual& tap, const MlxArray& streams, bool batch_invariant) {
  if (!tap.write_inject) return fail("qwen4_exp final mixer residual does not support branch read");
  ZO_TRY(MlxArray n, grouped_rms_norm(streams, tap.streams, tap.hidden, tap.width, tap.norm, tap.eps));
  const std::vector<int32_t> s = streams.shape();
  ResidualRead r;
  r.streams = streams;
  r.branch = read_mix(tap, streams.dtype(), n, s[0], s[1], batch_invariant);
  MlxArray logits = project(n, *tap.write_inject, batch_invariant);
  logits = ops::divide(logits, typed_scalar(tap.streams, logits.dtype()));
  r.gate = ops::multiply(typed_scalar(2.0, logits.dtype()), sigmoid_f32(logits));
  r.s = tap.streams;
  r.h = tap.hidden;
  r.w = tap.width;
  r.b = s[0];
  r.t = s[1];
  return r;
}

Qwen4ExpResult<MlxArray> tap_write(const ResidualRead& r, const MlxArray& out) {
  const std::vector<int32_t> want{r.b, r.t, r.h};
  if (out.shape() != want) return fail(shape_error("branch output", out, base::shape_text(want)));
  if (!is_kernel_float(out.dtype())) return fail(dtype_error("branch output", out.dtype()));
  MlxArray add = ops::multiply(ops::reshape(r.gate, {r.b, r.t, r.s, 1}), ops::reshape(out, {r.b, r.t, 1, r.h}));
  add = cast_to(ops::reshape(add, {r.b, r.t, r.w}), r.streams.dtype());
  return ops::add(r.streams, add);
}

// ---- per-layer embeddings ----

Qwen4ExpResult<MlxArray> ple_step(const Qwen4ExpPleBundle& bundle, Qwen4ExpPleState& state,
                                  std::span<const uint32_t> tokens, const MlxArray& streams, bool batch_invariant) {
  const Qwen4ExpPle& p = bundle.ple;
  ZO_TRY(auto looked, bundle.layout.lookup_rows(state.history, tokens));
  auto& [rows, history] = looked;
  auto gathered = bundle.table->gather_inner(rows);
  if (!gathered.ok()) return fail(gathered.error());
  const auto n = static_cast<int32_t>(tokens.size());
  // The gathered rows of a token lie side by side: [1, n, heads x table width].
  const int64_t per_token = static_cast<int64_t>(gathered->shape()[0]) * gathered->shape()[1] / std::max(n, 1);
  const std::string embeddings_shape = base::shape_text(std::vector<int64_t>{1, n, per_token});
  const std::string dim = std::to_string(p.embed_dim);
  if (per_token != p.embed_dim) {
    return fail("qwen4_exp ple embeddings shape " + embeddings_shape + " does not match [batch, seq, " + dim + "]");
  }
  const std::vector<int32_t> ss = streams.shape();
  if (ss.size() != 3 || ss[2] != p.width) {
    return fail(shape_error("ple residual", streams, "[batch, seq, " + std::to_string(p.width) + "]"));
  }
  if (!is_kernel_float(streams.dtype())) return fail(dtype_error("ple residual", streams.dtype()));
  const MlxDtype sd = streams.dtype();
  if (ss[0] != 1 || ss[1] != n) {
    return fail("qwen4_exp ple embeddings shape " + embeddings_shape + " does not match [" + std::to_string(ss[0]) +
                ", " + std::to_string(ss[1]) + ", " + dim + "]");
  }
  const MlxArray e = ops::reshape(cast_to(*gathered, sd), {1, n, p.embed_dim});
  if (state.conv) {
    const std::vector<int32_t> want{1, p.history_rows, p.width};
    if (state.conv->shape() != want) {
      return fail(shape_error("ple conv history", *state.conv, base::shape_text(want)));
    }
    if (!is_kernel_float(state.conv->dtype())) return fail(dtype_error("ple conv history", state.conv->dtype()));
  }
  const int32_t s = p.streams, h = p.hidden, w = p.width;
  ZO_TRY(MlxArray key, grouped_rms_norm(cast_to(project(e, p.weights.key_proj, batch_invariant), sd), s, h, w,
                                        p.weights.norm_key, p.eps));
  key = ops::reshape(key, {1, n, s, h});
  const MlxArray value = cast_to(project(e, p.weights.value_proj, batch_invariant), sd);
  ZO_TRY(MlxArray query, grouped_rms_norm(streams, s, h, w, p.weights.norm_query, p.eps));
  query = ops::reshape(query, {1, n, s, h});
  const MlxArray prod = ops::multiply(key, query);
  MlxArray score = cast_to(ops::sum_axis(to_f32(prod), -1, true), prod.dtype());
  const MlxDtype scd = score.dtype();
  score = cast_to(ops::divide(to_f32(score), MlxArray::from_f32(std::sqrt(static_cast<float>(h)))), scd);
  // Signed square root with a floor of 1e-6 on the magnitude.
  const MlxArray zero = typed_scalar(0.0, scd);
  const MlxArray sign = ops::subtract(cast_to(ops::less(zero, score), scd), cast_to(ops::less(score, zero), scd));
  const MlxArray magnitude = ops::maximum(ops::maximum(score, ops::negative(score)), typed_scalar(1e-6, scd));
  const MlxArray r = ops::multiply(sign, ops::power(magnitude, typed_scalar(0.5, scd)));
  const MlxArray gate = sigmoid_f32(r);  // [1, n, S, 1]
  const MlxArray mixed = ops::reshape(ops::multiply(gate, ops::reshape(value, {1, n, 1, h})), {1, n, w});
  ZO_TRY(MlxArray c, grouped_rms_norm(mixed, s, h, w, p.weights.norm_conv, p.eps));
  const MlxDtype cd = p.weights.conv1d.dtype();
  c = cast_to(c, cd);
  const MlxArray past = state.conv ? cast_to(*state.conv, cd) : ops::zeros({1, p.history_rows, w}, cd);
  const MlxArray x = ops::concatenate({&past, &c}, 1);
  const int32_t total = p.history_rows + n;
  const MlxArray next_conv = ops::contiguous(slice_along(x, 1, total - p.history_rows, total));
  const MlxArray y = ops::conv1d(x, p.weights.conv1d, 1, 0, p.dilation, w);
  const MlxArray a = cast_to(silu_f32(y), sd);
  state.conv = next_conv;
  state.history = std::move(history);
  return ops::add(streams, ops::add(mixed, a));
}

// ---- rotary embedding of the leading channels (split-half form) ----

// Rotates the first `rotary_dim` channels of x's last axis; `positions` run along `axis`.
MlxArray rotary_embed(const MlxArray& x, int32_t rotary_dim, const std::vector<float>& positions, int32_t axis,
                      float base) {
  const std::vector<int32_t> s = x.shape();
  const int32_t half = rotary_dim / 2;
  const auto len = static_cast<int32_t>(positions.size());
  std::vector<float> cos_v(static_cast<size_t>(len) * rotary_dim), sin_v(cos_v.size());
  for (int32_t l = 0; l < len; ++l) {
    for (int32_t i = 0; i < half; ++i) {
      const float inv = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(rotary_dim));
      const float angle = positions[static_cast<size_t>(l)] * inv;
      const size_t at = static_cast<size_t>(l) * rotary_dim;
      cos_v[at + i] = cos_v[at + half + i] = std::cos(angle);
      sin_v[at + i] = sin_v[at + half + i] = std::sin(angle);
    }
  }
  std::vector<int32_t> table_shape(s.size(), 1);
  table_shape[static_cast<size_t>(axis)] = len;
  table_shape.back() = rotary_dim;
  const MlxArray cos_a = ops::reshape(cast_to(MlxArray::from_f32_slice(cos_v), x.dtype()), table_shape);
  const MlxArray sin_a = ops::reshape(cast_to(MlxArray::from_f32_slice(sin_v), x.dtype()), table_shape);
  const MlxArray xr = slice_last(x, 0, rotary_dim);
  const MlxArray neg_high = ops::negative(slice_last(xr, half, rotary_dim));
  const MlxArray low = slice_last(xr, 0, half);
  const MlxArray rotated_half = ops::concatenate({&neg_high, &low}, -1);
  MlxArray out = ops::add(ops::multiply(xr, cos_a), ops::multiply(rotated_half, sin_a));
  if (rotary_dim < s.back()) {
    const MlxArray rest = slice_last(x, rotary_dim, s.back());
    out = ops::concatenate({&out, &rest}, -1);
  }
  return out;
}

std::vector<float> position_values(uint64_t first, int32_t count, uint64_t step = 1) {
  std::vector<float> p(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) p[static_cast<size_t>(i)] = static_cast<float>(first + step * i);
  return p;
}

// rms norm over the last axis with a gain, in float32, cast back.
MlxArray rms_with_gain(const MlxArray& x, const MlxArray& gain, float eps) {
  const MlxArray g = to_f32(gain);
  return cast_to(mlx_sys::fast::rms_norm(to_f32(x), &g, eps), x.dtype());
}

// ---- query-sparse attention indexer ----

std::string qsa_error(const std::string& subject) {
  return "qwen4_exp QSA " + subject + " must be finite and positive";
}

// The index-key cache the new rows extend: [b, tokens, head dim] in the input's floating dtype.
Qwen4ExpStatus check_index_cache(const QsaIndexer& ix, const Qwen4ExpAttentionCache& cache, int32_t batch,
                                 MlxDtype dtype) {
  if (!cache.index_keys) return {};
  const MlxArray& k = *cache.index_keys;
  const std::vector<int32_t> sh = k.shape();
  if (sh.size() != 3 || sh[0] != batch || sh[2] != ix.config.head_dim) {
    return fail("qwen4_exp QSA index key cache shape " + shape_text_of(k) + " does not match [" +
                std::to_string(batch) + ", tokens, " + std::to_string(ix.config.head_dim) + "]");
  }
  if (!is_kernel_float(k.dtype())) {
    return fail(std::string("qwen4_exp QSA index key cache dtype ") + mlx_sys::debug_name(k.dtype()) +
                " is not a floating dtype");
  }
  if (k.dtype() != dtype) return fail(qsa_error("index key cache dtype mismatch"));
  return {};
}

// The tokens the query rows of one batch element attend to: host lists (one per row), or a
// device index array (families/qwen4_exp/qsa_select.h) with, in the multi-row form, per-row counts.
struct QsaElementSelection {
  std::vector<std::vector<int32_t>> rows;
  std::optional<MlxArray> device;
  QsaRowTally tally;
};

// The raw key of every new row appended to the index cache, and (selection mode) the tokens
// every query row of every batch element attends to.
struct QsaSelection {
  MlxArray next_keys;
  bool device = false;
  std::vector<QsaElementSelection> elements;  // one per batch element
  uint32_t tail_width = 0;
};

Qwen4ExpResult<MlxArray> index_append(const QsaIndexer& ix, const MlxArray& proj, const Qwen4ExpAttentionCache& cache,
                                      int32_t b, int32_t s) {
  const QsaConfig& c = ix.config;
  const MlxArray k =
      ops::reshape(slice_last(proj, c.query_heads * c.head_dim, (c.query_heads + 1) * c.head_dim), {b, s, c.head_dim});
  if (!cache.index_keys) return ops::contiguous(k);
  return ops::contiguous(ops::concatenate({&*cache.index_keys, &k}, 1));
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

// The block choice of every query row: the `budget_blocks` best-scoring complete blocks (higher
// score first, ties to the lower block), each as its `ratio` positions, then the row's
// unfinished trailing block.
Qwen4ExpResult<QsaSelection> index_select(const QsaIndexer& ix, const MlxArray& x, const Qwen4ExpAttentionCache& cache,
                                          uint64_t offset, bool row_invariant) {
  const QsaConfig& c = ix.config;
  const auto b = static_cast<int32_t>(x.shape()[0]);
  const auto s = static_cast<int32_t>(x.shape()[1]);
  const uint64_t total = offset + static_cast<uint64_t>(s);
  const uint64_t blocks_visible = total / static_cast<uint64_t>(c.compress_ratio);
  if (!score_workspace_fits(static_cast<uint64_t>(b), static_cast<uint64_t>(s), static_cast<uint64_t>(c.query_heads),
                            blocks_visible)) {
    return fail(qsa_error("score workspace; use a smaller prefill chunk"));
  }
  ZO_RETURN_IF_ERROR(check_index_cache(ix, cache, b, x.dtype()));
  const MlxArray proj = project(x, ix.weights.qk_proj, row_invariant);
  MlxArray q = ops::reshape(slice_last(proj, 0, c.query_heads * c.head_dim), {b, s, c.query_heads, c.head_dim});
  q = rms_with_gain(q, ix.weights.q_norm, c.eps);
  q = rotary_embed(q, c.rotary_dim, position_values(offset, s), 1, c.rope_base);
  ZO_TRY(MlxArray all_keys, index_append(ix, proj, cache, b, s));
  QsaSelection sel{all_keys, false, {}, 0};
  sel.elements.resize(static_cast<size_t>(b));
  const auto n = static_cast<int32_t>(all_keys.shape()[1] / c.compress_ratio);
  std::optional<MlxArray> scores;  // [b, s, n] float32
  if (n > 0) {
    const int32_t r = c.compress_ratio;
    MlxArray pooled = ops::reshape(slice_along(all_keys, 1, 0, n * r), {b, n, r, c.head_dim});
    pooled = ops::divide(ops::sum_axis(to_f32(pooled), 2, false), MlxArray::from_f32(static_cast<float>(r)));
    pooled = rms_with_gain(cast_to(pooled, all_keys.dtype()), ix.weights.k_norm, c.eps);
    pooled = rotary_embed(pooled, c.rotary_dim, position_values(0, n, static_cast<uint64_t>(r)), 1, c.rope_base);
    const MlxArray qf = ops::reshape(to_f32(q), {b, s * c.query_heads, c.head_dim});
    MlxArray sc = ops::matmul(qf, ops::transpose(to_f32(pooled), {0, 2, 1}));
    sc = ops::reshape(sc, {b, s, c.query_heads, n});
    sc = ops::maximum(sc, MlxArray::from_f32(0.0f));
    scores = ops::divide(ops::sum_axis(sc, 2, false), MlxArray::from_f32(std::sqrt(static_cast<float>(c.head_dim))));
  }
  // One batch element's scores [1, s, n].
  auto element_scores = [&](int32_t i) -> std::optional<MlxArray> {
    if (!scores.has_value()) return std::nullopt;
    return b == 1 ? *scores : slice_along(*scores, 0, i, i + 1);
  };
  // Decode rows and short verification windows choose on the device, without reading the
  // scores back.
  const bool device = s == 1 ? fastpath::flash_next_qsa_device_select_enabled()
                             : fastpath::flash_next_qsa_device_select_multi_enabled() && s < 5;
  if (device && (s == 1 || n >= c.budget_blocks)) {
    sel.device = true;
    for (int32_t i = 0; i < b; ++i) {
      const QsaSelectGeometry g{c.compress_ratio, c.budget_blocks, offset, s, n, static_cast<uint64_t>(i)};
      QsaElementSelection& e = sel.elements[static_cast<size_t>(i)];
      if (s == 1) {
        ZO_TRY(MlxArray indices, qsa_select_tokens_device(g, element_scores(i)));
        e.device = std::move(indices);
      } else {
        ZO_TRY(QsaDeviceRows rows, qsa_select_tokens_device_multi(g, element_scores(i)));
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
    const QsaSelectGeometry g{c.compress_ratio, c.budget_blocks, offset, s, n, static_cast<uint64_t>(i)};
    const std::span<const float> mine =
        host_scores.empty()
            ? std::span<const float>{}
            : std::span<const float>(host_scores).subspan(static_cast<size_t>(i) * per_element, per_element);
    ZO_TRY(sel.elements[static_cast<size_t>(i)].rows, qsa_select_tokens(g, mine));
  }
  return sel;
}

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
    return qsa_attend_selected_batched(q, keys, values, e.rows, scale);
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

Qwen4ExpResult<MlxArray> attention_forward(const Qwen4ExpAttention& at, const MlxArray& x,
                                           Qwen4ExpAttentionCache& cache, uint64_t offset, bool batch_invariant,
                                           bool verifier_policy) {
  const Qwen4ExpAttentionConfig& c = at.config;
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != c.hidden) {
    return fail("qwen4_exp attention hidden shape " + shape_text_of(x) + " does not match [batch, seq, " +
                std::to_string(c.hidden) + "]");
  }
  const int32_t b = xs[0];
  const int32_t s = xs[1];
  const uint64_t total = offset + static_cast<uint64_t>(s);
  if (total > static_cast<uint64_t>(kI32Max))
    return fail("qwen4_exp attention total context length must be finite and positive");
  ZO_TRY(const uint64_t cached, cache.token_count());
  ZO_TRY(const uint64_t indexed, qsa_index_key_token_count(cache.index_keys));
  for (uint64_t count : {cached, indexed}) {
    if (count != offset) {
      return fail("qwen4_exp attention position offset " + std::to_string(offset) +
                  " does not match cached token length " + std::to_string(count));
    }
  }
  // Keys and values [b, tokens, kv heads, head dim] in the input's dtype.
  for (const auto& [name, a] : {std::pair{"key cache", &cache.keys}, std::pair{"value cache", &cache.values}}) {
    if (!*a) continue;
    const std::vector<int32_t> sh = (*a)->shape();
    if (sh.size() != 4 || sh[0] != b || sh[2] != c.kv_heads || sh[3] != c.head_dim) {
      return fail("qwen4_exp attention " + std::string(name) + " shape " + shape_text_of(**a) + " does not match [" +
                  std::to_string(b) + ", tokens, " + std::to_string(c.kv_heads) + ", " + std::to_string(c.head_dim) +
                  "]");
    }
    if (!is_kernel_float((*a)->dtype())) {
      return fail("qwen4_exp attention " + std::string(name) + " dtype " + mlx_sys::debug_name((*a)->dtype()) +
                  " is not a floating dtype");
    }
    if ((*a)->dtype() != x.dtype()) {
      return fail("qwen4_exp attention cache dtype mismatch must be finite and positive");
    }
  }
  const QsaIndexer& ix = at.indexer;
  const bool index_flag = is_mxfp4(ix.weights.qk_proj) ? verifier_policy : batch_invariant;
  const bool dense = fastpath::flash_next_qsa_dense_short_context_enabled() &&
                     total <= static_cast<uint64_t>(ix.config.compress_ratio + ix.config.budget - 1);
  MlxArray next_index;
  std::optional<QsaSelection> selection;
  if (dense) {
    ZO_RETURN_IF_ERROR(check_index_cache(ix, cache, b, x.dtype()));
    const MlxArray proj = project(x, ix.weights.qk_proj, index_flag);
    ZO_TRY(next_index, index_append(ix, proj, cache, b, s));
  } else {
    auto sel = index_select(ix, x, cache, offset, index_flag);
    if (!sel.ok()) return fail(sel.error());
    next_index = sel->next_keys;
    selection = std::move(*sel);
  }
  const int32_t hq = c.query_heads, hkv = c.kv_heads, d = c.head_dim;
  const MlxArray qg =
      ops::reshape(policy_project(x, at.weights.q, batch_invariant, verifier_policy), {b, s, hq, 2 * d});
  MlxArray q = slice_last(qg, 0, d);
  const MlxArray gate = ops::reshape(slice_last(qg, d, 2 * d), {b, s, c.q_width});
  const std::vector<float> pos = position_values(offset, s);
  q = rms_with_gain(q, at.weights.q_norm, c.eps);
  q = rotary_embed(ops::transpose(q, {0, 2, 1, 3}), c.rotary_dim, pos, 2, c.rope_base);  // [b, hq, s, d]
  MlxArray k = ops::reshape(policy_project(x, at.weights.k, batch_invariant, verifier_policy), {b, s, hkv, d});
  k = rms_with_gain(k, at.weights.k_norm, c.eps);
  k = rotary_embed(ops::transpose(k, {0, 2, 1, 3}), c.rotary_dim, pos, 2, c.rope_base);
  k = cast_to(ops::transpose(k, {0, 2, 1, 3}), x.dtype());
  const MlxArray v = cast_to(
      ops::reshape(policy_project(x, at.weights.v, batch_invariant, verifier_policy), {b, s, hkv, d}), x.dtype());
  const MlxArray all_k = cache.keys ? ops::contiguous(ops::concatenate({&*cache.keys, &k}, 1)) : ops::contiguous(k);
  const MlxArray all_v = cache.values ? ops::contiguous(ops::concatenate({&*cache.values, &v}, 1)) : ops::contiguous(v);
  MlxArray attn;
  if (dense && verifier_policy && s >= 2 && s <= 4) {
    // Under the verifier flag each row of a short window attends alone, so its result does
    // not depend on the other rows of the window.
    std::vector<MlxArray> rows;
    for (int32_t j = 0; j < s; ++j) {
      const auto seen = static_cast<int32_t>(total) - s + 1 + j;
      const MlxArray kj = ops::contiguous(ops::transpose(slice_along(all_k, 1, 0, seen), {0, 2, 1, 3}));
      const MlxArray vj = ops::contiguous(ops::transpose(slice_along(all_v, 1, 0, seen), {0, 2, 1, 3}));
      const MlxArray qj = ops::contiguous(slice_along(q, 2, j, j + 1));
      rows.push_back(mlx_sys::fast::scaled_dot_product_attention(qj, kj, vj, c.scale, true));
    }
    std::vector<const MlxArray*> parts;
    for (const MlxArray& a : rows) parts.push_back(&a);
    attn = ops::concatenate(parts, 2);
  } else if (dense) {
    const MlxArray kt = ops::contiguous(ops::transpose(all_k, {0, 2, 1, 3}));
    const MlxArray vt = ops::contiguous(ops::transpose(all_v, {0, 2, 1, 3}));
    attn = mlx_sys::fast::scaled_dot_product_attention(ops::contiguous(q), kt, vt, c.scale, true);
  } else {
    // Every batch element attends over its own selection; the results join along the batch.
    std::vector<MlxArray> elements;
    if (!reserve_results(elements, static_cast<size_t>(b))) {
      return fail("qwen4_exp attention attention batch buffer must be finite and positive");
    }
    for (int32_t i = 0; i < b; ++i) {
      const QsaElementSelection& e = selection->elements[static_cast<size_t>(i)];
      const MlxArray qi = b == 1 ? q : slice_along(q, 0, i, i + 1);
      const MlxArray ki = b == 1 ? all_k : slice_along(all_k, 0, i, i + 1);
      const MlxArray vi = b == 1 ? all_v : slice_along(all_v, 0, i, i + 1);
      ZO_TRY(MlxArray one, attend_selected_element(qi, ki, vi, *selection, e, s, c.scale));
      elements.push_back(std::move(one));
    }
    attn = concat_owned(std::move(elements), 0);
  }
  attn = ops::reshape(ops::transpose(attn, {0, 2, 1, 3}), {b, s, c.q_width});
  const MlxArray gated = cast_to(ops::multiply(attn, sigmoid_f32(gate)), x.dtype());
  const MlxArray out = policy_project(gated, at.weights.o, batch_invariant, verifier_policy);
  cache.keys = all_k;
  cache.values = all_v;
  cache.index_keys = next_index;
  return out;
}

// ---- gated-delta layer ----

MlxArray l2_normalize(const MlxArray& x) {
  const MlxArray f = to_f32(x);
  const MlxArray ss = ops::add(ops::sum_axis(ops::multiply(f, f), -1, true), MlxArray::from_f32(1e-6f));
  return ops::multiply(f, ops::power(ss, MlxArray::from_f32(-0.5f)));
}

// The recurrence token by token: S <- g S + beta (v - (g S) k) k^T, o = S q.
std::pair<MlxArray, MlxArray> gdn_loop(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray& g,
                                       const MlxArray& beta, MlxArray state, int32_t hv) {
  const std::vector<int32_t> qs = q.shape(), vs = v.shape();
  const int32_t b = qs[0], t = qs[1], hk = qs[2], dk = qs[3], dv = vs[3];
  const int32_t rep = hv / hk;
  std::vector<int32_t> idx(static_cast<size_t>(hv));
  for (int32_t i = 0; i < hv; ++i) idx[static_cast<size_t>(i)] = i / rep;
  std::vector<uint8_t> bytes(idx.size() * sizeof(int32_t));
  std::memcpy(bytes.data(), idx.data(), bytes.size());
  const MlxArray heads = MlxArray::from_owned_bytes(std::move(bytes), {hv}, MlxDtype::Int32);
  const MlxArray qe = ops::take(q, heads, 2), ke = ops::take(k, heads, 2);
  std::vector<MlxArray> outs;
  for (int32_t i = 0; i < t; ++i) {
    const MlxArray qt = ops::reshape(slice_along(qe, 1, i, i + 1), {b, hv, 1, dk});
    const MlxArray kt = ops::reshape(slice_along(ke, 1, i, i + 1), {b, hv, 1, dk});
    const MlxArray vt = ops::reshape(slice_along(v, 1, i, i + 1), {b, hv, dv, 1});
    const MlxArray gt = ops::reshape(slice_along(g, 1, i, i + 1), {b, hv, 1, 1});
    const MlxArray bt = ops::reshape(slice_along(beta, 1, i, i + 1), {b, hv, 1, 1});
    const MlxArray decayed = ops::multiply(state, gt);
    const MlxArray pred = ops::sum_axis(ops::multiply(decayed, kt), -1, true);
    const MlxArray corr = ops::multiply(ops::subtract(vt, pred), bt);
    state = ops::add(decayed, ops::multiply(corr, kt));
    outs.push_back(ops::reshape(ops::sum_axis(ops::multiply(state, qt), -1, false), {b, 1, hv, dv}));
  }
  std::vector<const MlxArray*> parts;
  for (const MlxArray& o : outs) parts.push_back(&o);
  return {parts.size() == 1 ? outs[0] : ops::concatenate(parts, 1), state};
}

Qwen4ExpResult<MlxArray> gdn_mixer(const Qwen4ExpGdn& layer, const MlxArray& x, Qwen4ExpGdnState& state,
                                   bool batch_invariant, bool verifier_policy) {
  const Qwen4ExpGdnGeometry& g = layer.geometry;
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != layer.hidden) {
    return fail("invalid qwen4_exp GDN input shape " + shape_text_of(x));
  }
  ZO_RETURN_IF_ERROR(qwen4_exp_require_float_shape("GDN input", x, xs));
  const int32_t b = xs[0], t = xs[1];
  const auto hv = static_cast<int32_t>(g.value_heads), hk = static_cast<int32_t>(g.key_heads);
  const auto dk = static_cast<int32_t>(g.key_head_dim), dv = static_cast<int32_t>(g.value_head_dim);
  const auto kernel = static_cast<int32_t>(g.conv_kernel);
  const int32_t channels = hv * dv + 2 * hk * dk;
  if (state.present) {
    if (!state.conv || !state.recurrent) return fail("qwen4_exp GDN state is marked present without its arrays");
    ZO_RETURN_IF_ERROR(qwen4_exp_require_float_shape("GDN conv state", *state.conv, {b, kernel - 1, channels}));
    ZO_RETURN_IF_ERROR(qwen4_exp_require_float_shape("GDN recurrent state", *state.recurrent, {b, hv, dv, dk}));
    if (state.conv->dtype() != x.dtype() || state.recurrent->dtype() != MlxDtype::Float32) {
      return fail("qwen4_exp GDN state dtype mismatch");
    }
  }
  auto proj = [&](const QuantizedWeight& w, const MlxArray& in) {
    return policy_project(in, w, batch_invariant, verifier_policy);
  };
  const MlxArray qkv = proj(layer.weights.in_proj_qkv, x);
  const MlxArray past =
      state.present ? cast_to(*state.conv, qkv.dtype()) : ops::zeros({b, kernel - 1, channels}, qkv.dtype());
  const MlxArray joined = ops::concatenate({&past, &qkv}, 1);
  const MlxArray next_conv = ops::contiguous(slice_along(joined, 1, t, t + kernel - 1));
  const MlxArray conv = silu_f32(ops::conv1d(joined, cast_to(layer.weights.conv1d, qkv.dtype()), 1, 0, 1, channels));
  MlxArray q = ops::reshape(slice_last(conv, 0, hk * dk), {b, t, hk, dk});
  MlxArray k = ops::reshape(slice_last(conv, hk * dk, 2 * hk * dk), {b, t, hk, dk});
  const MlxArray v = to_f32(ops::reshape(slice_last(conv, 2 * hk * dk, channels), {b, t, hv, dv}));
  q = ops::divide(l2_normalize(q), MlxArray::from_f32(std::sqrt(static_cast<float>(dk))));
  k = l2_normalize(k);
  const MlxArray a = ops::add(to_f32(proj(layer.weights.in_proj_a, x)), to_f32(layer.weights.dt_bias));
  const MlxArray softplus =
      ops::add(ops::maximum(a, MlxArray::from_f32(0.0f)), ops::log1p(ops::exp(ops::minimum(a, ops::negative(a)))));
  const MlxArray decay =
      ops::exp(ops::negative(ops::multiply(ops::exp(to_f32(layer.weights.a_log)), softplus)));  // [B, T, Hv]
  const MlxArray braw = proj(layer.weights.in_proj_b, x);
  const MlxArray beta = to_f32(cast_to(ops::sigmoid(to_f32(braw)), braw.dtype()));
  const MlxArray s0 = state.present ? *state.recurrent : ops::zeros({b, hv, dv, dk}, MlxDtype::Float32);
  // Long prefill chunks of the supported head geometries take the library's fused update; its
  // failure only selects the loop.
  std::optional<std::pair<MlxArray, MlxArray>> fused;
  const bool fused_geometry =
      (hk == 16 && (hv == 16 || hv == 32 || hv == 48 || hv == 64)) || (hk == 24 && hv == 24) || (hk == 32 && hv == 32);
  if (fastpath::flash_next_gdn_prefill_mlx_enabled() && t >= 128 && t <= 2048 && dk == 128 && dv == 128 &&
      fused_geometry) {
    auto r = mlx_sys::fast::try_gated_delta_update(q, k, v, decay, beta, s0);
    if (r.ok()) fused = std::move(*r);
  }
  auto [o, next_state] = fused ? std::move(*fused) : gdn_loop(q, k, v, decay, beta, s0, hv);
  const MlxArray of = to_f32(cast_to(o, x.dtype()));
  const MlxArray normed =
      ops::multiply(cast_to(mlx_sys::fast::rms_norm(of, nullptr, layer.eps), x.dtype()), layer.weights.norm);
  const MlxArray z = to_f32(ops::reshape(proj(layer.weights.in_proj_z, x), {b, t, hv, dv}));
  const MlxArray gate =
      layer.activation == GdnGateActivation::Silu ? ops::multiply(z, ops::sigmoid(z)) : ops::sigmoid(z);
  const MlxArray h = cast_to(ops::reshape(ops::multiply(to_f32(normed), gate), {b, t, hv * dv}), x.dtype());
  const MlxArray y = proj(layer.weights.out_proj, h);
  state.present = true;
  state.conv = next_conv;
  state.recurrent = next_state;
  return y;
}

// ---- mixture of experts ----

// The router: softmax over every expert, the top K by arg-partition (partition order), their
// scores renormalised when the model asks, as the router logits' element type.
std::pair<MlxArray, MlxArray> route_experts(const Qwen4ExpMoe& moe, const MlxArray& x, bool batch_invariant) {
  const MlxArray logits = project(x, moe.weights.router, batch_invariant);
  const MlxArray probs = ops::softmax(to_f32(logits), -1);
  auto [indices, scores] = layers::top_k_by_argpartition(probs, static_cast<uint64_t>(moe.expert_count),
                                                         static_cast<uint64_t>(moe.experts_per_token), false);
  if (moe.norm_topk_prob) scores = ops::divide(scores, ops::sum_axis(scores, -1, true));
  return {indices, cast_to(scores, logits.dtype())};
}

// The routed experts (indices into `experts`' expert axis) mixed by the routing weights, plus
// the gated shared expert.
Qwen4ExpResult<MlxArray> moe_forward_routed(const Qwen4ExpMoe& moe, const MlxArray& x, bool batch_invariant,
                                            bool verifier_policy, const Qwen4ExpResidentExperts& experts,
                                            const MlxArray& indices, const MlxArray& weights) {
  const std::vector<int32_t> xs = x.shape();
  const MlxArray xe = ops::expand_dims_axes(x, {-2, -3});
  const bool sort = fastpath::flash_next_prefill_expert_sort_enabled() && !batch_invariant && xs[1] >= 64;
  std::optional<layers::SwitchGatherInputs> sorted;
  if (sort) sorted = layers::switch_gather_inputs(xe, indices);
  const bool is_sorted = sorted && sorted->sorted;
  const MlxArray& xin = is_sorted ? sorted->x : xe;
  const MlxArray& idx = is_sorted ? sorted->indices : indices;
  // One-row products even in expert order (no grouped many-row kernels): this trunk's prefill
  // keeps the float products of one-token decode.
  const MlxArray gv = layers::qw_gather(xin, experts.gate, idx, false);
  const MlxArray uv = layers::qw_gather(xin, experts.up, idx, false);
  const MlxArray hv = ops::multiply(silu_f32(gv), uv);
  const MlxArray dv = layers::qw_gather(hv, experts.down, idx, false);
  const MlxArray y = is_sorted ? sorted->unsort(dv) : layers::squeeze_switch_singleton(dv);
  const MlxArray routed = ops::sum_axis(ops::multiply(y, ops::expand_dims(weights, -1)), -2, false);
  const Qwen4ExpMoeWeights& w = moe.weights;
  const MlxArray sg = policy_project(x, w.shared_gate, batch_invariant, verifier_policy);
  const MlxArray su = policy_project(x, w.shared_up, batch_invariant, verifier_policy);
  const MlxArray sd = policy_project(ops::multiply(silu_f32(sg), su), w.shared_down, batch_invariant, verifier_policy);
  const MlxArray router = project(x, w.shared_gate_inp, batch_invariant);
  const MlxArray shared_gate = cast_to(ops::sigmoid(to_f32(router)), router.dtype());
  return ops::reshape(cast_to(ops::add(routed, ops::multiply(sd, shared_gate)), x.dtype()), xs);
}

Qwen4ExpResult<MlxArray> moe_routed(const Qwen4ExpMoe& moe, const MlxArray& x, bool batch_invariant,
                                    bool verifier_policy, const Qwen4ExpResidentExperts& experts) {
  auto [indices, weights] = route_experts(moe, x, batch_invariant);
  return moe_forward_routed(moe, x, batch_invariant, verifier_policy, experts, indices, weights);
}

Qwen4ExpResult<MlxArray> moe_with_experts(const Qwen4ExpMoe& moe, const MlxArray& x, bool batch_invariant,
                                          bool verifier_policy, const Qwen4ExpResidentExperts& experts) {
  const std::vector<int32_t> xs = x.shape();
  if (batch_invariant && xs[1] > 1) {
    std::vector<MlxArray> rows;
    for (int32_t i = 0; i < xs[1]; ++i) {
      ZO_TRY(MlxArray r, moe_routed(moe, slice_along(x, 1, i, i + 1), true, verifier_policy, experts));
      rows.push_back(std::move(r));
    }
    std::vector<const MlxArray*> parts;
    for (const MlxArray& r : rows) parts.push_back(&r);
    return ops::concatenate(parts, 1);
  }
  return moe_routed(moe, x, batch_invariant, verifier_policy, experts);
}

// The gate/up/down stacks of `count` experts paged or read from disk, checked against the layer.
Qwen4ExpResult<Qwen4ExpResidentExperts> resolve_streamed(const Qwen4ExpMoe& moe, LayerExpertStack stack,
                                                         int64_t count) {
  if (!stack.down) return fail("qwen4_exp streamed MoE stack is missing the down projection");
  if (stack.down->bias) return fail("qwen4_exp streamed MoE down projection must not carry a dense linear bias");
  Qwen4ExpResidentExperts out;
  if (stack.gate && stack.up && !stack.gate_up) {
    if (stack.gate->bias || stack.up->bias) {
      return fail("qwen4_exp streamed MoE gate/up projections must not carry a dense linear bias");
    }
    out.gate = std::move(*stack.gate);
    out.up = std::move(*stack.up);
  } else if (stack.gate_up && !stack.gate && !stack.up) {
    if (stack.gate_up->bias) {
      return fail("qwen4_exp streamed MoE gate_up projection must not carry a dense linear bias");
    }
    auto split = qwen4_exp::split_packed_expert_gate_up(*stack.gate_up, moe.intermediate, "streamed expert gate_up");
    if (!split.ok()) return fail(split.error().to_string());
    out.gate = std::move(split->first);
    out.up = std::move(split->second);
  } else {
    return fail("qwen4_exp streamed MoE stack has a mixed or partial gate/up expert layout");
  }
  out.down = std::move(*stack.down);
  const int64_t e = count, i = moe.intermediate, h = moe.hidden;
  ZO_RETURN_IF_ERROR(qwen4_exp_check_expert_stack(out.gate, "streamed MoE expert gate", e, i, h));
  ZO_RETURN_IF_ERROR(qwen4_exp_check_expert_stack(out.up, "streamed MoE expert up", e, i, h));
  ZO_RETURN_IF_ERROR(qwen4_exp_check_expert_stack(out.down, "streamed MoE expert down", e, h, i));
  return out;
}

// Streamed experts, the whole layer's stacks paged in (the pager keeps recent layers).
Qwen4ExpResult<MlxArray> moe_whole_layer(const Qwen4ExpMoe& moe, const ExpertLayerSource& source, const MlxArray& x,
                                         bool batch_invariant, bool verifier_policy) {
  auto stack = source.ensure();
  if (!stack.ok()) return fail(stack.error().to_string());
  ZO_TRY(Qwen4ExpResidentExperts experts, resolve_streamed(moe, std::move(*stack), moe.expert_count));
  ZO_TRY(MlxArray out, moe_with_experts(moe, x, batch_invariant, verifier_policy, experts));
  if (auto st = mlx_sys::try_eval({&out}); !st.ok()) {
    return fail("qwen4_exp streamed MoE output eval failed: " + st.error());
  }
  return out;
}

// Streamed experts of a one-sequence chunk: route first, then read only the rows of the experts
// the router picked, each distinct expert once, and run the experts on those rows with the
// indices renumbered into them. Empty when a prefill selection exceeds the reader's byte budget:
// the layer is recorded as a fallback layer and the caller pages the whole layer instead.
Qwen4ExpResult<std::optional<MlxArray>> moe_selected(const Qwen4ExpMoe& moe, const ExpertLayerSource& source,
                                                     const MlxArray& x, bool batch_invariant, bool verifier_policy) {
  auto [indices, weights] = route_experts(moe, x, batch_invariant);
  if (auto st = mlx_sys::try_eval({&indices, &weights}); !st.ok()) {
    return fail("qwen4_exp selected router eval failed: " + st.error());
  }
  const MlxArray ids = ops::contiguous(cast_to(indices, MlxDtype::Uint32));
  if (auto st = mlx_sys::try_eval({&ids}); !st.ok()) {
    return fail("qwen4_exp selected indices eval failed: " + st.error());
  }
  const std::span<const uint32_t> host = ids.data_u32();
  bool in_bounds = !host.empty();
  for (uint32_t id : host) in_bounds = in_bounds && static_cast<int64_t>(id) < moe.expert_count;
  if (!in_bounds) return fail("qwen4_exp selected router IDs are empty or out of bounds");
  // The distinct experts in order of first appearance, and every slot's position among them.
  std::vector<uint64_t> distinct;
  std::vector<uint32_t> local(host.size());
  for (size_t k = 0; k < host.size(); ++k) {
    auto it = std::find(distinct.begin(), distinct.end(), uint64_t{host[k]});
    local[k] = static_cast<uint32_t>(it - distinct.begin());
    if (it == distinct.end()) distinct.push_back(host[k]);
  }
  auto paging = [](const std::string& text) { return fail(ExpertStreamError::paging(text).to_string()); };
  auto reader = source.pager()->selected_reader(source.layer());
  if (!reader.ok()) return fail(reader.error().to_string());
  const SelectedExpertRows& rows = **reader;
  bool ids_ok = !distinct.empty();
  for (uint64_t id : distinct) ids_ok = ids_ok && id < rows.expert_count();
  if (!ids_ok) return paging("selected experts: empty or out-of-range expert IDs");
  auto payload = rows.requested_payload_bytes(distinct.size());
  if (!payload.ok()) return paging(payload.error());
  if (*payload > rows.byte_budget()) {
    if (x.shape()[1] == 1) {
      return paging("selected experts: output " + std::to_string(*payload) + " bytes exceeds budget " +
                    std::to_string(rows.byte_budget()));
    }
    source.pager()->add_fallback_layer(source.layer());
    return std::optional<MlxArray>();
  }
  auto gathered = rows.gather_validated(distinct, *payload);
  if (!gathered.ok()) return paging(gathered.error());
  ZO_TRY(Qwen4ExpResidentExperts experts,
         resolve_streamed(moe, std::move(*gathered), static_cast<int64_t>(distinct.size())));
  std::vector<uint8_t> bytes(local.size() * sizeof(uint32_t));
  std::memcpy(bytes.data(), local.data(), bytes.size());
  const MlxArray positions =
      cast_to(MlxArray::from_owned_bytes(std::move(bytes), indices.shape(), MlxDtype::Uint32), indices.dtype());
  ZO_TRY(MlxArray out, moe_forward_routed(moe, x, batch_invariant, verifier_policy, experts, positions, weights));
  if (auto st = mlx_sys::try_eval({&out}); !st.ok()) {
    return fail("qwen4_exp selected MoE output eval failed: " + st.error());
  }
  return std::optional<MlxArray>(std::move(out));
}

Qwen4ExpResult<MlxArray> moe_block(const Qwen4ExpMoe& moe, const MlxArray& x, bool batch_invariant,
                                   bool verifier_policy) {
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != moe.hidden || !is_kernel_float(x.dtype())) {
    return fail("invalid qwen4_exp MoE input " + shape_text_of(x) + " " + mlx_sys::debug_name(x.dtype()));
  }
  if (!moe.weights.experts.is_streamed()) {
    return moe_with_experts(moe, x, batch_invariant, verifier_policy, *moe.weights.experts.resident);
  }
  const ExpertLayerSource& source = *moe.weights.experts.streamed;
  if (moe.selected_experts && xs[0] == 1 && (xs[1] == 1 || (moe.selected_prefill && !batch_invariant))) {
    ZO_TRY(std::optional<MlxArray> selected, moe_selected(moe, source, x, batch_invariant, verifier_policy));
    if (selected) return std::move(*selected);
  }
  return moe_whole_layer(moe, source, x, batch_invariant, verifier_policy);
}

std::string memory_text() {
  auto reading = [](int (*fn)(size_t*)) {
    size_t v = 0;
    return fn(&v) == 0 ? "Some(" + std::to_string(v) + ")" : std::string("None");
  };
  return "active=" + reading(mlx_get_active_memory) + ", cache=" + reading(mlx_get_cache_memory) +
         ", peak=" + reading(mlx_get_peak_memory);
}

// The state belongs to this model, the chunk fits the context, and every token is in the
// vocabulary: the new position and the vocabulary size.
Qwen4ExpResult<std::pair<uint64_t, int32_t>> check_chunk(const Qwen4ExpWeights& w, std::span<const uint32_t> tokens,
                                                         const Qwen4ExpState& state, uint64_t binding_id) {
  if (state.binding_id != binding_id || state.layers.size() != w.layers.size()) {
    return fail("qwen4_exp request state belongs to a different model");
  }
  uint64_t next = 0;
  if (__builtin_add_overflow(state.position, static_cast<uint64_t>(tokens.size()), &next) ||
      next > static_cast<uint64_t>(kI32Max)) {
    return fail("qwen4_exp context length exceeds tensor dimensions");
  }
  const auto vocab = static_cast<int32_t>(w.embedding.weight.shape()[0]);
  bool ids_ok = !tokens.empty();
  for (uint32_t t : tokens) ids_ok = ids_ok && t < static_cast<uint32_t>(vocab);
  if (!ids_ok) return fail("qwen4_exp requires nonempty in-vocabulary token IDs");
  return std::make_pair(next, vocab);
}

Qwen4ExpResult<std::pair<uint64_t, int32_t>> validate_prepared(const Qwen4ExpWeights& w,
                                                               std::span<const uint32_t> tokens,
                                                               const MlxArray& prepared, const Qwen4ExpState& state,
                                                               uint64_t binding_id) {
  ZO_TRY(auto checked, check_chunk(w, tokens, state, binding_id));
  const std::vector<int32_t> want{1, static_cast<int32_t>(tokens.size()), w.stream_geometry.width};
  if (prepared.shape() != want || !is_kernel_float(prepared.dtype())) {
    return fail("qwen4_exp prepared stream has invalid shape or dtype");
  }
  return checked;
}

}  // namespace

uint64_t qwen4_exp_next_binding_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

Qwen4ExpResult<Qwen4ExpOutput> qwen4_exp_forward_prepared_rows(const Qwen4ExpWeights& w,
                                                               std::span<const uint32_t> tokens,
                                                               const MlxArray& prepared, const Qwen4ExpState& state,
                                                               uint64_t binding_id, bool batch_invariant,
                                                               uint16_t policy) {
  ZO_TRY(auto validated, validate_prepared(w, tokens, prepared, state, binding_id));
  const auto [next_position, vocab] = validated;
  const bool verifier_policy = (policy & 0xFF) != 0;
  const auto logits_mode = static_cast<uint8_t>(policy >> 8);
  std::vector<Qwen4ExpLayerState> layers = state.layers;
  MlxArray streams = prepared;
  const auto n = static_cast<int32_t>(tokens.size());
  for (size_t i = 0; i < w.layers.size(); ++i) {
    const Qwen4ExpLayerWeights& lw = w.layers[i];
    Qwen4ExpLayerState& ls = layers[i];
    if (lw.ple.has_value() != ls.ple.has_value())
      return fail("qwen4_exp layer " + std::to_string(i) + " PLE state mismatch");
    if (lw.ple) {
      ZO_TRY(streams, ple_step(*lw.ple, *ls.ple, tokens, streams, batch_invariant));
    }
    ZO_TRY(ResidualRead mixer_read, tap_read(lw.attn_hc, streams, verifier_policy));
    const bool attention = std::holds_alternative<Qwen4ExpAttention>(lw.mixer);
    if (attention != std::holds_alternative<Qwen4ExpAttentionCache>(ls.mixer)) {
      return fail("qwen4_exp layer " + std::to_string(i) + " attention state mismatch");
    }
    MlxArray branch;
    if (attention) {
      auto out = attention_forward(std::get<Qwen4ExpAttention>(lw.mixer), mixer_read.branch,
                                   std::get<Qwen4ExpAttentionCache>(ls.mixer), state.position, batch_invariant,
                                   verifier_policy);
      if (!out.ok()) {
        return fail("qwen4_exp layer " + std::to_string(i) + " at position " + std::to_string(state.position) +
                    " with " + std::to_string(n) + " tokens: " + out.error() +
                    "; MLX memory bytes at failure: " + memory_text());
      }
      branch = std::move(*out);
    } else {
      ZO_TRY(branch, gdn_mixer(std::get<Qwen4ExpGdn>(lw.mixer), mixer_read.branch, std::get<Qwen4ExpGdnState>(ls.mixer),
                               batch_invariant, verifier_policy));
    }
    ZO_TRY(streams, tap_write(mixer_read, branch));
    ZO_TRY(ResidualRead moe_read, tap_read(lw.mlp_hc, streams, verifier_policy));
    ZO_TRY(MlxArray moe_out, moe_block(lw.moe, moe_read.branch, batch_invariant, verifier_policy));
    ZO_TRY(streams, tap_write(moe_read, moe_out));
  }
  const Qwen4ExpGatedResidual& fin = w.hc_mixer;
  if (fin.write_inject) return fail("qwen4_exp branch residual does not support final collapse");
  ZO_TRY(MlxArray normed, grouped_rms_norm(streams, fin.streams, fin.hidden, fin.width, fin.norm, fin.eps));
  const MlxArray hidden = read_mix(fin, streams.dtype(), normed, 1, n, verifier_policy);
  Qwen4ExpOutput out;
  out.streams = streams;
  out.hidden = hidden;
  const bool head = logits_mode == kQwen4ExpLogitsAll || logits_mode == kQwen4ExpLogitsLast;
  if (logits_mode == kQwen4ExpLogitsAll) {
    out.logits = ops::reshape(to_f32(project(hidden, w.lm_head, batch_invariant)), {n, vocab});
  } else if (logits_mode == kQwen4ExpLogitsLast) {
    const MlxArray last = slice_along(hidden, 1, n - 1, n);
    out.logits = ops::reshape(to_f32(project(last, w.lm_head, batch_invariant)), {1, vocab});
  } else {
    out.logits = MlxArray::from_f32(0.0f);
  }
  Qwen4ExpState probe;
  probe.layers = std::move(layers);
  std::vector<const MlxArray*> eval = probe.arrays();
  eval.push_back(&out.streams);
  eval.push_back(&out.hidden);
  if (head) eval.push_back(&out.logits);
  if (auto st = mlx_sys::try_eval(eval); !st.ok()) return fail("qwen4_exp evaluation failed: " + st.error());
  out.layers = std::move(probe.layers);
  out.binding_id = binding_id;
  out.position = next_position;
  return out;
}

Qwen4ExpResult<Qwen4ExpOutput> qwen4_exp_forward_with_verifier_policy_rows(const Qwen4ExpWeights& w,
                                                                           std::span<const uint32_t> tokens,
                                                                           const Qwen4ExpState& state,
                                                                           uint64_t binding_id, uint8_t verifier_policy,
                                                                           uint8_t logits_mode) {
  ZO_RETURN_IF_ERROR(check_chunk(w, tokens, state, binding_id));
  const int32_t h = w.stream_geometry.hidden, s = w.stream_geometry.streams;
  const MlxArray embedded = forward::embed_tokens_arr(forward::token_ids_array(tokens), w.embedding, h);
  const std::vector<int32_t> es = embedded.shape();
  if (es.size() != 3 || es[2] != h) {
    return fail(shape_error("embedding", embedded, "[batch, seq, " + std::to_string(h) + "]"));
  }
  if (!is_kernel_float(embedded.dtype())) return fail(dtype_error("embedding", embedded.dtype()));
  const auto n = static_cast<int32_t>(tokens.size());
  MlxArray prepared = embedded;
  if (s != 1) {
    prepared = ops::reshape(ops::broadcast_to(ops::reshape(embedded, {1, n, 1, h}), {1, n, s, h}), {1, n, s * h});
  }
  return qwen4_exp_forward_prepared_rows(w, tokens, prepared, state, binding_id, false,
                                         static_cast<uint16_t>((logits_mode << 8) | verifier_policy));
}

Qwen4ExpResult<MlxArray> qwen4_exp_attention_forward(const Qwen4ExpAttention& layer, const MlxArray& x,
                                                     Qwen4ExpAttentionCache& cache, uint64_t offset,
                                                     bool batch_invariant, bool verifier_policy) {
  return attention_forward(layer, x, cache, offset, batch_invariant, verifier_policy);
}

Qwen4ExpResult<Qwen4ExpState> qwen4_exp_head_advance_cache(const Qwen4ExpWeights& head,
                                                           std::span<const uint32_t> tokens, const MlxArray& prepared,
                                                           const Qwen4ExpState& state, uint64_t binding_id) {
  ZO_TRY(auto validated, validate_prepared(head, tokens, prepared, state, binding_id));
  if (head.layers.size() != 1) return fail("qwen4_exp cache-only advance requires exactly one QSA layer");
  const Qwen4ExpLayerWeights& lw = head.layers[0];
  const auto* attention = std::get_if<Qwen4ExpAttention>(&lw.mixer);
  if (attention == nullptr) return fail("qwen4_exp cache-only advance requires QSA attention");
  if (lw.ple || state.layers[0].ple) return fail("qwen4_exp cache-only advance does not support PLE");
  if (!std::holds_alternative<Qwen4ExpAttentionCache>(state.layers[0].mixer)) {
    return fail("qwen4_exp cache-only QSA state mismatch");
  }
  ZO_TRY(ResidualRead read, tap_read(lw.attn_hc, prepared, true));
  Qwen4ExpState next;
  next.layers = state.layers;
  next.binding_id = state.binding_id;
  next.position = validated.first;
  // Only the caches the attention returns are kept: its output, the experts, the collapse and
  // the head's logits do not change them.
  ZO_RETURN_IF_ERROR(attention_forward(*attention, read.branch, std::get<Qwen4ExpAttentionCache>(next.layers[0].mixer),
                                       state.position, true, true));
  if (auto st = mlx_sys::try_eval(next.arrays()); !st.ok()) {
    return fail("qwen4_exp cache-only evaluation failed: " + st.error());
  }
  return next;
}

MlxArray qwen4_exp_last_logits(int32_t vocab, const MlxArray& logits) {
  const int32_t rows = logits.shape()[0];
  return ops::reshape(ops::slice(logits, {rows - 1, 0}, {rows, vocab}, {1, 1}), {vocab});
}

namespace {

[[noreturn]] void fatal_unequal(const char* message, uint64_t left, uint64_t right) {
  base::fatal_text(std::string(message) + " (left: " + std::to_string(left) + ", right: " + std::to_string(right) +
                   ")");
}

}  // namespace

Qwen4ExpOutput qwen4_exp_forward_with_cache_rows(uint64_t binding_id, const Qwen4ExpWeights* weights,
                                                 std::span<const uint32_t> tokens, MlxKVCache& cache,
                                                 uint64_t token_offset, bool canonical_verification,
                                                 uint8_t logits_mode, MlxArray* out_slot) {
  if (weights == nullptr) base::fatal_text("Deraz Ariz requires dedicated weights");
  if (token_offset != cache.seq_len()) {
    fatal_unequal("Deraz Ariz token offset must match request cache", token_offset, cache.seq_len());
  }
  // The trunk's recurrent state needs every earlier position, and it has no media positions:
  // a cache that starts past position 0 or carries a media position shift cannot be continued.
  if (cache.position_offset() != 0) {
    fatal_unequal("Deraz Ariz requires its complete recurrent prefix", cache.position_offset(), 0);
  }
  if (cache.mrope_position_delta() != 0) {
    base::fatal_text("Deraz Ariz media positions are not supported by the text trunk (left: " +
                     std::to_string(cache.mrope_position_delta()) + ", right: 0)");
  }
  Qwen4ExpState start;
  if (const std::shared_ptr<const Qwen4ExpState>& held = qwen4_exp_state(cache)) {
    start = *held;
    // A state restored from a stored prefix may come from another load of the model: it is
    // checked against this model and bound to it.
    if (start.binding_id != binding_id) {
      if (auto rebound = start.rebind_for_model(*weights, binding_id); !rebound.ok()) {
        base::fatal_text("Deraz Ariz forward failed: " + rebound.error());
      }
    }
  } else {
    if (token_offset != 0) {
      fatal_unequal("Deraz Ariz requires restored recurrent state for a cached prefix", token_offset, 0);
    }
    start = Qwen4ExpState::create(weights->layers, binding_id);
  }
  if (start.position != token_offset) {
    fatal_unequal("Deraz Ariz recurrent state must match the cache boundary", start.position, token_offset);
  }
  Qwen4ExpOutput out;
  // The states the cache can be trimmed back to: the start, and after each token but the last
  // of a token-by-token verification (exactly the states of decoding those tokens one by one).
  std::vector<Qwen4ExpState> passed{start};
  if (canonical_verification && tokens.size() > 1) {
    Qwen4ExpState running = start;
    std::vector<MlxArray> streams, hidden, logits;
    for (const uint32_t& t : tokens) {
      auto step = qwen4_exp_forward_with_verifier_policy_rows(*weights, std::span<const uint32_t>(&t, 1), running,
                                                              binding_id, 0, kQwen4ExpLogitsAll);
      if (!step.ok()) base::fatal_text("Deraz Ariz verification failed: " + step.error());
      running.layers = step->layers;
      running.position = step->position;
      if (&t != &tokens.back()) {
        // Its caches are views of the final state's, made below; this copy need not hold them.
        passed.push_back(running);
        for (Qwen4ExpLayerState& l : passed.back().layers) {
          if (auto* a = std::get_if<Qwen4ExpAttentionCache>(&l.mixer)) *a = Qwen4ExpAttentionCache{};
        }
      }
      streams.push_back(step->streams);
      hidden.push_back(step->hidden);
      logits.push_back(step->logits);
      out.layers = std::move(step->layers);
      out.position = step->position;
    }
    auto join = [](const std::vector<MlxArray>& parts, int32_t axis) {
      std::vector<const MlxArray*> p;
      for (const MlxArray& a : parts) p.push_back(&a);
      return ops::concatenate(p, axis);
    };
    out.binding_id = binding_id;
    out.streams = join(streams, 1);
    out.hidden = join(hidden, 1);
    out.logits = join(logits, 0);
  } else {
    auto result = qwen4_exp_forward_with_verifier_policy_rows(*weights, tokens, start, binding_id, 0, logits_mode);
    if (!result.ok()) base::fatal_text("Deraz Ariz forward failed: " + result.error());
    out = std::move(*result);
  }
  auto next = std::make_shared<Qwen4ExpState>();
  next->layers = out.layers;
  next->binding_id = binding_id;
  next->position = out.position;
  std::vector<std::shared_ptr<const Qwen4ExpState>> rollback;
  rollback.reserve(passed.size());
  for (const Qwen4ExpState& p : passed)
    rollback.push_back(std::make_shared<Qwen4ExpState>(p.with_caches_viewing(*next)));
  set_qwen4_exp_state(cache, std::move(next), std::move(rollback));
  if (tokens.size() == 1 && out_slot != nullptr) *out_slot = out.streams;
  return out;
}

}  // namespace zo::model
