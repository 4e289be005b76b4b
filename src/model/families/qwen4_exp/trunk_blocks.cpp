// The small blocks every Deraz Ariz trunk layer uses: typed scalars and activations, projections
// (MXFP4-aware), slices and shape errors, grouped RMS norm, the gated residual taps, the per-layer
// embedding step and the rotary embedding of the leading channels.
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

// Builds the pieces a trunk layer strings together around its mixer and its experts. A tap read
// normalises the wide residual, collapses its streams into one branch input and keeps a gate per
// stream; the matching tap write spreads the branch output back with those gates, so the two are
// paired through one Qwen4ExpResidualRead. The per-layer embedding step carries state from chunk
// to chunk and replaces it only after its last check. Shape and dtype problems come back as error
// results, and the activations and norms run in float32 before returning to the input's dtype.
MlxArray typed_scalar(double v, MlxDtype dtype) {
  return ops::astype(MlxArray::from_f32(static_cast<float>(v)), dtype);
}

}  // namespace

// sigmoid computed in float32 and cast back.
MlxArray sigmoid_projection_dtype(const MlxArray& x) { return cast_to(ops::sigmoid(to_f32(x)), x.dtype()); }

// x * sigmoid(x) computed in float32 and cast back.
MlxArray silu_projection_dtype(const MlxArray& x) {
  // Both factors come from the same float32 copy, so a half-precision input is rounded once, by
  // the cast of the finished product.
  const MlxArray f = to_f32(x);
  return cast_to(ops::multiply(f, ops::sigmoid(f)), x.dtype());
}

// The flag is a plain parameter, and callers do not all pass the same one: in the layer loop the
// residual taps receive the verifier policy here, while the router and the logits head receive the
// batch-invariance setting.
MlxArray project(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant) {
  return layers::qw_with_policy(x, w, batch_invariant, layers::QmmRows::kAlone);
}

// MXFP4 weights follow the verifier policy, every other weight batch invariance.
bool is_mxfp4(const QuantizedWeight& w) {
  // An explicit mode name settles the answer first. Only other mode texts reach the layout test
  // below, which takes scales without biases, groups of 32 and 4 bits as MXFP4; a 4-bit weight
  // that carries biases is therefore not one.
  if (w.mode == "mxfp4") return true;
  if (w.mode == "mxfp8" || w.mode == "nvfp4") return false;
  return w.scales.has_value() && !w.biases.has_value() && w.group_size == 32 && w.bits == 4;
}

// Chooses which of the two flags governs the projection. With batch_invariant false and
// verifier_policy true, an MXFP4 weight is projected under true and any other weight under false.
MlxArray qwen4_verifier_projection(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant,
                                   bool verifier_policy) {
  return project(x, w, is_mxfp4(w) ? verifier_policy : batch_invariant);
}

std::string shape_text_of(const MlxArray& a) { return base::shape_text(a.shape()); }

// The expected shape is free text, so callers can name open dimensions, as in "[batch, seq, 8]".
// The result is only the message; the caller still has to wrap it in fail.
std::string shape_error(std::string_view name, const MlxArray& a, const std::string& expected) {
  return "qwen4_exp " + std::string(name) + " shape " + shape_text_of(a) + " does not match " + expected;
}

std::string dtype_error(std::string_view name, MlxDtype t) {
  return "qwen4_exp " + std::string(name) + " dtype " + mlx_sys::debug_name(t) + " is not a floating dtype";
}

// Keeps channels start up to but not including stop and leaves the other axes whole. The array
// needs at least one axis, since lo.back() and hi.back() are written.
MlxArray slice_last(const MlxArray& x, int32_t start, int32_t stop) {
  std::vector<int32_t> s = x.shape();
  std::vector<int32_t> lo(s.size(), 0), hi = s, st(s.size(), 1);
  lo.back() = start;
  hi.back() = stop;
  return ops::slice(x, lo, hi, st);
}

// The axis is used directly as a vector index, so it must be counted from the front and lie below
// the rank. On a [1, 9, w] array, axis 1 with 5 and 9 gives the last four rows.
MlxArray slice_along(const MlxArray& x, int32_t axis, int32_t start, int32_t stop) {
  std::vector<int32_t> s = x.shape();
  std::vector<int32_t> lo(s.size(), 0), hi = s, st(s.size(), 1);
  lo[static_cast<size_t>(axis)] = start;
  hi[static_cast<size_t>(axis)] = stop;
  return ops::slice(x, lo, hi, st);
}

// ---- gated residual taps ----

Qwen4ExpResult<MlxArray> qwen4_exp_grouped_rms_norm(const MlxArray& x, int32_t streams, int32_t hidden, int32_t width,
                                                    const MlxArray& gain, float eps) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 3 || s[2] != width) {
    return fail(shape_error("grouped norm input", x, "[batch, seq, " + std::to_string(width) + "]"));
  }
  if (!is_kernel_float(x.dtype())) return fail(dtype_error("grouped norm input", x.dtype()));
  ZO_RETURN_IF_ERROR(validate_gain(gain, "norm gain", width));
  ZO_RETURN_IF_ERROR(qwen4_exp_check_eps(eps));
  // Splitting the width into streams first makes the RMS run over each stream's own channels, so a
  // loud stream does not scale down a quiet one. The reshape needs width to equal streams times
  // hidden: 4 streams of 2 channels for a width of 8.
  MlxArray f = ops::reshape(to_f32(x), {s[0], s[1], streams, hidden});
  f = mlx_sys::fast::rms_norm(f, nullptr, eps);
  // The norm above is given no weight because the gain covers the full width, not one stream. It
  // is applied after the streams are laid side by side again.
  f = ops::multiply(ops::reshape(f, {s[0], s[1], width}), to_f32(gain));
  return cast_to(f, x.dtype());
}

// The gated mean of the normalised streams n: (1/S) sum_s g[s] * n[s].
MlxArray read_mix(const Qwen4ExpGatedResidual& tap, MlxDtype out_dtype, const MlxArray& n, int32_t b, int32_t t,
                  bool batch_invariant) {
  MlxArray d = project(n, tap.read_down, batch_invariant);
  // Dividing by the stream count before the activation changes its input scale, so this division
  // cannot be moved past the silu.
  d = ops::divide(d, typed_scalar(tap.streams, d.dtype()));
  const MlxArray a = silu_projection_dtype(d);
  // read_up must return one gate per channel of the full width, since g is reshaped to the same
  // [b, t, streams, hidden] grid as n.
  const MlxArray g = sigmoid_projection_dtype(project(a, tap.read_up, batch_invariant));
  const MlxArray prod =
      ops::multiply(ops::reshape(g, {b, t, tap.streams, tap.hidden}), ops::reshape(n, {b, t, tap.streams, tap.hidden}));
  // Axis 2 is the stream axis, so the result is [b, t, hidden]. With two streams whose gated
  // values in a channel are 1 and 3, the sum is 4 and the mean 2.
  MlxArray mean = ops::sum_axis(to_f32(prod), 2, false);
  mean = ops::divide(mean, MlxArray::from_f32(static_cast<float>(tap.streams)));
  // The mean is rounded to the product's dtype first and to the requested dtype second; dropping
  // the inner cast could change the result when the two differ.
  return cast_to(cast_to(mean, prod.dtype()), out_dtype);
}

Qwen4ExpResult<Qwen4ExpResidualRead> tap_read(const Qwen4ExpGatedResidual& tap, const MlxArray& streams,
                                              bool batch_invariant) {
  // The write projection tells a branch tap from the final one. The final collapse in
  // forward_prepared_rows makes the opposite check and refuses a tap that has it.
  if (!tap.write_inject) return fail("qwen4_exp final mixer residual does not support branch read");
  ZO_TRY(MlxArray n, qwen4_exp_grouped_rms_norm(streams, tap.streams, tap.hidden, tap.width, tap.norm, tap.eps));
  const std::vector<int32_t> s = streams.shape();
  Qwen4ExpResidualRead r;
  // The streams are kept as they were before normalisation, because tap_write adds the branch
  // output to them and not to n.
  r.streams = streams;
  r.branch = read_mix(tap, streams.dtype(), n, s[0], s[1], batch_invariant);
  MlxArray logits = project(n, *tap.write_inject, batch_invariant);
  logits = ops::divide(logits, typed_scalar(tap.streams, logits.dtype()));
  // Doubling the sigmoid puts each gate between 0 and 2, with 1 for a logit of 0. There is one
  // gate per stream and position, as the reshape in tap_write requires.
  r.gate = ops::multiply(typed_scalar(2.0, logits.dtype()), sigmoid_projection_dtype(logits));
  r.s = tap.streams;
  r.h = tap.hidden;
  r.w = tap.width;
  r.b = s[0];
  r.t = s[1];
  return r;
}

Qwen4ExpResult<MlxArray> tap_write(const Qwen4ExpResidualRead& r, const MlxArray& out) {
  const std::vector<int32_t> want{r.b, r.t, r.h};
  if (out.shape() != want) return fail(shape_error("branch output", out, base::shape_text(want)));
  if (!is_kernel_float(out.dtype())) return fail(dtype_error("branch output", out.dtype()));
  // An outer product of gates and output: two stream gates [1, 0.5] and a branch output [2, 4]
  // give [2, 4, 1, 2] once flattened to the width. Each stream receives the same output at its own
  // strength.
  MlxArray add = ops::multiply(ops::reshape(r.gate, {r.b, r.t, r.s, 1}), ops::reshape(out, {r.b, r.t, 1, r.h}));
  add = cast_to(ops::reshape(add, {r.b, r.t, r.w}), r.streams.dtype());
  return ops::add(r.streams, add);
}

// ---- per-layer embeddings ----

Qwen4ExpResult<MlxArray> ple_step(const Qwen4ExpPleBundle& bundle, Qwen4ExpPleState& state,
                                  std::span<const uint32_t> tokens, const MlxArray& streams, bool batch_invariant) {
  const Qwen4ExpPle& p = bundle.ple;
  // The lookup uses the token history before this chunk and returns the advanced history, which is
  // held in a local until the step has succeeded.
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
  // The history and the convolution state belong to a single sequence, so the batch must be 1 and
  // the streams must cover exactly these tokens.
  if (ss[0] != 1 || ss[1] != n) {
    return fail("qwen4_exp ple embeddings shape " + embeddings_shape + " does not match [" + std::to_string(ss[0]) +
                ", " + std::to_string(ss[1]) + ", " + dim + "]");
  }
  const MlxArray e = ops::reshape(cast_to(*gathered, sd), {1, n, p.embed_dim});
  if (state.conv) ZO_RETURN_IF_ERROR(p.validate_history(*state.conv, static_cast<uint64_t>(ss[0])));
  const int32_t s = p.streams, h = p.hidden, w = p.width;
  ZO_TRY(MlxArray key, qwen4_exp_grouped_rms_norm(cast_to(project(e, p.weights.key_proj, batch_invariant), sd), s, h, w,
                                                  p.weights.norm_key, p.eps));
  key = ops::reshape(key, {1, n, s, h});
  const MlxArray value = cast_to(project(e, p.weights.value_proj, batch_invariant), sd);
  ZO_TRY(MlxArray query, qwen4_exp_grouped_rms_norm(streams, s, h, w, p.weights.norm_query, p.eps));
  query = ops::reshape(query, {1, n, s, h});
  const MlxArray prod = ops::multiply(key, query);
  // A dot product of key and query per stream, summed in float32. The kept last axis leaves [1, n,
  // s, 1], which later broadcasts over the channels of value.
  MlxArray score = cast_to(ops::sum_axis(to_f32(prod), -1, true), prod.dtype());
  const MlxDtype scd = score.dtype();
  score = cast_to(ops::divide(to_f32(score), MlxArray::from_f32(std::sqrt(static_cast<float>(h)))), scd);
  // Signed square root with a floor of 1e-6 on the magnitude.
  const MlxArray zero = typed_scalar(0.0, scd);
  // The difference of the two comparisons is 1, -1 or, for a score of exactly 0, 0. A score of -4
  // thus becomes -2 and a gate of about 0.12, while a score of 0 gives a gate of 0.5 despite the
  // floor.
  const MlxArray sign = ops::subtract(cast_to(ops::less(zero, score), scd), cast_to(ops::less(score, zero), scd));
  const MlxArray magnitude = ops::maximum(ops::maximum(score, ops::negative(score)), typed_scalar(1e-6, scd));
  const MlxArray r = ops::multiply(sign, ops::power(magnitude, typed_scalar(0.5, scd)));
  const MlxArray gate = sigmoid_projection_dtype(r);  // [1, n, S, 1]
  // One value vector per token is shared by the streams, each scaling it by its own gate, before
  // the result is flattened to the width.
  const MlxArray mixed = ops::reshape(ops::multiply(gate, ops::reshape(value, {1, n, 1, h})), {1, n, w});
  ZO_TRY(MlxArray c, qwen4_exp_grouped_rms_norm(mixed, s, h, w, p.weights.norm_conv, p.eps));
  const MlxDtype cd = p.weights.conv1d.dtype();
  c = cast_to(c, cd);
  // A first chunk has no stored rows, so zeros stand in for them and the convolution sees an input
  // of the same length either way.
  const MlxArray past = state.conv ? cast_to(*state.conv, cd) : ops::zeros({1, p.history_rows, w}, cd);
  const MlxArray x = ops::concatenate({&past, &c}, 1);
  const int32_t total = p.history_rows + n;
  // The last history_rows rows are the next chunk's past. A short chunk keeps part of the old
  // ones: with 4 history rows and 1 token, total is 5 and rows 1 to 4 are kept.
  const MlxArray next_conv = ops::contiguous(slice_along(x, 1, total - p.history_rows, total));
  // No padding is applied, so the rows come only from the past and this chunk, and the w groups
  // keep channels apart. With kernel 3, dilation 2 and 4 history rows, 5 tokens give 9 input rows
  // and 9 - 4 = 5 outputs, one per token.
  const MlxArray y = ops::conv1d(x, p.weights.conv1d, 1, 0, p.dilation, w);
  const MlxArray a = cast_to(silu_projection_dtype(y), sd);
  // State changes only from here on, after the last check that can return an error, so a refused
  // chunk leaves history and convolution rows as they were.
  state.conv = next_conv;
  state.history = std::move(history);
  return ops::add(streams, ops::add(mixed, a));
}

// ---- rotary embedding of the leading channels (split-half form) ----

// Rotates the first `rotary_dim` channels of x's last axis; `positions` run along `axis`.
MlxArray apply_qsa_rotary(const MlxArray& x, int32_t rotary_dim, const std::vector<float>& positions, int32_t axis,
                          float base) {
  const std::vector<int32_t> s = x.shape();
  const int32_t half = rotary_dim / 2;
  const auto len = static_cast<int32_t>(positions.size());
  std::vector<float> cos_v(static_cast<size_t>(len) * rotary_dim), sin_v(cos_v.size());
  for (int32_t l = 0; l < len; ++l) {
    for (int32_t i = 0; i < half; ++i) {
      // With rotary_dim 4 and base 10000 the two frequencies are 1 and 0.01, so position 3 gets
      // the angles 3 and 0.03.
      const float inv = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(rotary_dim));
      const float angle = positions[static_cast<size_t>(l)] * inv;
      const size_t at = static_cast<size_t>(l) * rotary_dim;
      // Each angle is stored twice, half a row apart, because channel i is paired with channel i +
      // half and both need the same cosine and sine.
      cos_v[at + i] = cos_v[at + half + i] = std::cos(angle);
      sin_v[at + i] = sin_v[at + half + i] = std::sin(angle);
    }
  }
  // Size 1 everywhere except the position axis and the channels lets the tables broadcast over
  // batch and heads.
  std::vector<int32_t> table_shape(s.size(), 1);
  table_shape[static_cast<size_t>(axis)] = len;
  table_shape.back() = rotary_dim;
  const MlxArray cos_a = ops::reshape(cast_to(MlxArray::from_f32_slice(cos_v), x.dtype()), table_shape);
  const MlxArray sin_a = ops::reshape(cast_to(MlxArray::from_f32_slice(sin_v), x.dtype()), table_shape);
  const MlxArray xr = slice_last(x, 0, rotary_dim);
  const MlxArray neg_high = ops::negative(slice_last(xr, half, rotary_dim));
  const MlxArray low = slice_last(xr, 0, half);
  const MlxArray rotated_half = ops::concatenate({&neg_high, &low}, -1);
  // For four rotary channels the rotated half is [-x2, -x3, x0, x1], so channel 0 becomes x0 cos -
  // x2 sin and channel 2 becomes x2 cos + x0 sin.
  MlxArray out = ops::add(ops::multiply(xr, cos_a), ops::multiply(rotated_half, sin_a));
  // Channels past rotary_dim are passed on unrotated, so the output has the shape of x.
  if (rotary_dim < s.back()) {
    const MlxArray rest = slice_last(x, rotary_dim, s.back());
    out = ops::concatenate({&out, &rest}, -1);
  }
  return out;
}

// Covers consecutive positions: as many as x has along the axis, starting at offset.
MlxArray apply_qsa_rotary_offset(const MlxArray& x, int32_t rotary_dim, uint64_t offset, int32_t axis, float base) {
  const int32_t rank = static_cast<int32_t>(x.ndim());
  const int32_t length = x.shape()[static_cast<size_t>(axis < 0 ? axis + rank : axis)];
  return apply_qsa_rotary(x, rotary_dim, position_values(offset, length), axis, base);
}

// The sum is formed in 64-bit integers and converted last; first 5, count 3 and step 4 give 5, 9,
// 13. Float32 holds integers exactly up to 16777216, and larger positions are rounded.
std::vector<float> position_values(uint64_t first, int32_t count, uint64_t step) {
  std::vector<float> p(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) p[static_cast<size_t>(i)] = static_cast<float>(first + step * i);
  return p;
}

// rms norm over the last axis with a gain, in float32, cast back.
MlxArray rms_with_gain(const MlxArray& x, const MlxArray& gain, float eps) {
  const MlxArray g = to_f32(gain);
  return cast_to(mlx_sys::fast::rms_norm(to_f32(x), &g, eps), x.dtype());
}

}  // namespace zo::model
