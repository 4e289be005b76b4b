/*
 * Projects hidden rows to queries, keys and values before attention, and attention output back to
 * hidden rows after it. qkv_project_inner uses the packed weight when its shape and the route
 * permit, otherwise the separate weights, and both ways fill the same result struct. Norms before
 * or after a projection are merged with the quantized product when the modes allow, otherwise run
 * as their own step. Long prefills may read contiguous copies of the weights, which are kept in a
 * cache private to the thread.
 */
#include "model/layers/attention_projection.h"

#include <optional>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/fused_ops.h"
#include "model/layers/projection.h"
#include "model/layers/weight_keyed_cache.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;

// Being thread-local it needs no lock, but each thread that takes the contiguous route makes its
// own copies.
thread_local WeightKeyedCache<QuantizedWeight> t_contiguous;

fused::QuantArgs quant_args(const QuantizedWeight& w) {
  // The result points into `w`, so `w` must outlive it; the callers here use it within the same
  // call expression.
  return {&w.weight, w.scales ? &*w.scales : nullptr, w.biases ? &*w.biases : nullptr, w.group_size, w.bits};
}

// Query and per-head gate of a gated query projection [B, S, H*2D].
void split_gated_query(const MlxArray& qg, int32_t b, int32_t s, int32_t heads, int32_t hd, QkvProjection& out) {
  // Query and gate alternate head by head, not as two halves of the row. With 2 heads of 4 the row
  // has 16 values: 0-3 and 8-11 are query, 4-7 and 12-15 gate. The reshape to 2 * hd per head
  // makes both plain slices.
  MlxArray v = ops::reshape(qg, {b, s, heads, 2 * hd});
  out.q = ops::reshape(ops::slice_last_dim(v, 0, hd), {b, s, heads * hd});
  out.gate = ops::reshape(ops::slice_last_dim(v, hd, 2 * hd), {b, s, heads * hd});
  out.has_gate = true;
}

}  // namespace

QuantizedWeight cached_prefill_attn_contiguous_weight(const QuantizedWeight& weight) {
  // A hit is returned by value, so the caller's object does not depend on the entry staying in the
  // cache.
  if (const QuantizedWeight* hit = t_contiguous.find(weight)) return *hit;
  return t_contiguous.insert(weight, contiguous_affine_weight(weight));
}

namespace {

// `w`, or with `contiguous` its contiguous copy, kept in `held`: a step off that route reads
// the layer's weight where it is instead of copying its handles.
const QuantizedWeight& weight_for_route(const QuantizedWeight& w, bool contiguous,
                                        std::optional<QuantizedWeight>& held) {
  if (!contiguous) return w;
  // Storing into `held` destroys what it held before, so a reference from an earlier call with the
  // same `held` is no longer valid.
  return held.emplace(cached_prefill_attn_contiguous_weight(w));
}

}  // namespace

QkvProjection qkv_project_inner(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                int32_t head_dim, bool keep_packed, bool batch_invariant, const MlxArray* input_norm,
                                float eps, const MlxArray* q_input, QmmRows rows, const LayerTuning* tuning) {
  const std::vector<int32_t> xs = x.shape();
  const int32_t b = xs.empty() ? 1 : xs[0];
  const int32_t s = xs.size() < 2 ? 1 : xs[1];
  const core::FamilyTraits& traits = config.traits_ignoring_case();
  // A batch-invariant or keep_packed call, or a layer lacking a separate q or k weight, permits
  // the packed route outright. Otherwise it needs a batch of at most one and no request for
  // separate projections.
  bool packed_allowed = batch_invariant || keep_packed || !layer.q_proj || !layer.k_proj;
  if (!packed_allowed) packed_allowed = b <= 1 && !separate_qkv_projection(tuning, config, s);
  const bool contiguous = fastpath::should_qwen_prefill_contiguous_attn_weights(traits, s);
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  QkvProjection out;

  if (layer.qkv_proj) {
    const std::vector<int32_t> ws = layer.qkv_proj->weight.shape();
    const int64_t o = ws.empty() ? 0 : ws[0];
    const int64_t r = int64_t(heads) * head_dim;
    const int64_t qw = config.attn_output_gate ? 2 * r : r;
    // The weight's rows must be the query part plus two equal parts made of whole heads. With 32
    // heads of 128 and a gate, qw is 8192; 10240 rows leave 2048, so keys and values get 1024
    // each, or 8 heads. A shape that does not divide this way goes to the separate weights.
    const bool clean =
        r >= 0 && o >= qw && (o - qw) % 2 == 0 && head_dim > 0 && (o - qw) / 2 > 0 && ((o - qw) / 2) % head_dim == 0;
    if (clean && packed_allowed) {
      std::optional<QuantizedWeight> held;
      const QuantizedWeight& w = weight_for_route(*layer.qkv_proj, contiguous, held);
      MlxArray proj;
      if (input_norm) {
        // Fusing needs a quantized weight with scales and is off in the batch-invariant, exact and
        // identity modes, which keep norm and product as two steps.
        const bool fuse = !batch_invariant && !fastpath::qwen_linear_mtp_exact_active() &&
                          !fastpath::thread_flag(fastpath::ThreadFlag::kMoeMtBf16Identity) &&
                          fastpath::should_attn_norm_qkv_fuse(config.traits_ignoring_case(), s) &&
                          w.is_fused_qmm_quantized() && w.scales;
        proj = fuse ? fused::rms_norm_quantized_matmul(x, *input_norm, quant_args(w), eps, rows)
                    : qw_with_policy(mlx_sys::fast::rms_norm(x, input_norm, eps), w, batch_invariant, rows);
      } else {
        proj = qw_with_policy(x, w, batch_invariant, rows);
      }
      // In the example above, columns 0 to 8191 are query and gate, 8192 to 9215 keys, and 9216 to
      // 10239 values.
      const int32_t kw = static_cast<int32_t>((o - qw) / 2);
      const int32_t q_end = static_cast<int32_t>(qw);
      if (config.attn_output_gate) {
        split_gated_query(ops::slice_last_dim(proj, 0, q_end), b, s, heads, head_dim, out);
      } else {
        out.q = ops::slice_last_dim(proj, 0, q_end);
      }
      out.k = ops::slice_last_dim(proj, q_end, q_end + kw);
      out.v = ops::slice_last_dim(proj, q_end + kw, q_end + 2 * kw);
      return out;
    }
  }

  // Normalized once and shared by the separate projections.
  const MlxArray normed = input_norm ? mlx_sys::fast::rms_norm(x, input_norm, eps) : x;
  // Reached with a weight missing when there is no packed weight or its shape did not divide as
  // required.
  if (!layer.q_proj || !layer.k_proj) {
    ZO_FATAL_TEXT("attention layer without a usable qkv_proj must have q_proj and k_proj");
  }
  std::optional<QuantizedWeight> held;
  // The three picks share one `held`. This works because each reference is used up by its own
  // projection call before the next pick replaces the copy.
  auto pick = [&](const QuantizedWeight& w) -> const QuantizedWeight& { return weight_for_route(w, contiguous, held); };
  // `q_input` replaces the input of the queries only and is used as given, without the norm
  // applied here to `x`.
  MlxArray q = qw_with_policy(q_input ? *q_input : normed, pick(*layer.q_proj), batch_invariant, rows);
  if (config.attn_output_gate) {
    const std::vector<int32_t> qs = q.shape();
    ZO_CHECK_MSG(qs.size() >= 2, "gated query projection needs at least two dimensions");
    // Batch and row count come from the projected queries, since `q_input` may differ in shape
    // from `x`.
    split_gated_query(q, qs[0], qs[1], heads, head_dim, out);
  } else {
    out.q = q;
  }
  out.k = qw_with_policy(normed, pick(*layer.k_proj), batch_invariant, rows);
  // Without a v_proj the values are the projected keys, with no second product.
  out.v = layer.v_proj ? qw_with_policy(normed, pick(*layer.v_proj), batch_invariant, rows) : out.k;
  return out;
}

MlxArray attention_output_projection_with_policy(const MlxArray& attn, const MlxArray* gate,
                                                 const QuantizedWeight& o_proj, bool batch_invariant, QmmRows rows) {
  // The gate comes in as raw projection output; the sigmoid brings it between 0 and 1 before it
  // scales the attention output.
  const MlxArray input = gate ? ops::multiply(attn, ops::sigmoid(*gate)) : attn;
  return qw_with_policy(input, o_proj, batch_invariant, rows);
}

MlxArray attention_output_projection_with_post_norm_policy(const MlxArray& attn, const MlxArray* gate,
                                                           const QuantizedWeight& o_proj, const MlxArray* post_norm,
                                                           bool batch_invariant, float eps, QmmRows rows) {
  const std::vector<int32_t> s = attn.shape();
  // Input with fewer than two dimensions counts as short and keeps the original weight.
  const bool long_input = s.size() >= 2 && s[1] >= fastpath::kLongPrefillTokens;
  std::optional<QuantizedWeight> held;
  const QuantizedWeight& w =
      weight_for_route(o_proj, fastpath::qwen_prefill_contiguous_attn_weights_enabled() && long_input, held);
  // The fused call has no place for a gate, so a gated output takes the separate steps below, as
  // does one without a post norm.
  if (!batch_invariant && !fastpath::qwen_linear_mtp_exact_active() && post_norm && !gate &&
      !fastpath::thread_flag(fastpath::ThreadFlag::kMoeMtBf16Identity) && fastpath::o_proj_qmatmul_rms_norm_enabled() &&
      w.is_fused_qmm_quantized() && w.scales) {
    return fused::quantized_matmul_rms_norm(attn, quant_args(w), *post_norm, eps, rows);
  }
  // Passes `w`, not `o_proj`, so the contiguous copy also serves the unfused path.
  MlxArray y = attention_output_projection_with_policy(attn, gate, w, batch_invariant, rows);
  return post_norm ? mlx_sys::fast::rms_norm(y, post_norm, eps) : y;
}

}  // namespace zo::model::layers
