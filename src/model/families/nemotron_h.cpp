// The Nemotron-H layer: one residual block per layer around exactly one mixer, chosen by the
// weights the layer carries - a selective state-space mixer (short causal convolution, then a
// gated diagonal recurrence per head with B and C shared within groups), attention without
// positional encoding, a squared-ReLU MLP, or squared-ReLU experts routed by sigmoid scores.
// The state-space mixer keeps its convolution tail and recurrent state in the cache's
// linear-state slot of the layer.
#include <string>
#include <vector>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/family_blocks.h"
#include "model/forward/forward_error.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/attention.h"
#include "model/layers/masks.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::families::nemotron_h {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

MlxArray last_axis(const MlxArray& a, int32_t begin, int32_t end) {
  std::vector<int32_t> start(a.ndim(), 0), stop = a.shape(), strides(a.ndim(), 1);
  start.back() = begin;
  stop.back() = end;
  return ops::slice(a, start, stop, strides);
}

// a[:, t] of a [B, L, ...] array, keeping the time axis.
MlxArray time_step(const MlxArray& a, int32_t t) {
  std::vector<int32_t> start(a.ndim(), 0), stop = a.shape(), strides(a.ndim(), 1);
  start[1] = t;
  stop[1] = t + 1;
  return ops::slice(a, start, stop, strides);
}

MlxArray silu(const MlxArray& x) { return ops::multiply(x, ops::sigmoid(x)); }

// Splits one packed projection into gate, convolved part and step, then runs the recurrence token
// by token. `layer_forward` calls it only when the layer has linear-attention weights, which is
// why that pointer is dereferenced without a check.
MlxArray state_space_mixer(const LayerCall& c, const MlxArray& h) {
  const ModelConfig& cfg = c.config;
  if (!cfg.linear_attention) ZO_FATAL_TEXT("nemotron mamba layer requires linear_attention config");
  const LinearAttentionWeights& w = *c.layer.linear_attention;
  if (!w.in_proj_qkvz) ZO_FATAL_TEXT("nemotron mamba requires packed in_proj (LinearAttentionInProjQkvz)");
  const LinearAttentionConfig& la = *cfg.linear_attention;
  const int32_t heads = static_cast<int32_t>(la.num_value_heads), p = static_cast<int32_t>(la.value_head_dim),
                groups = static_cast<int32_t>(la.num_key_heads), n = static_cast<int32_t>(la.key_head_dim),
                k = static_cast<int32_t>(la.conv_kernel_dim);
  // With 4 heads of size 2, 2 groups and state size 3, width is 8, conv_width is 8 + 2 * 2 * 3 =
  // 20 and per_group is 2. The packed projection must then have 8 + 20 + 4 = 32 outputs. Heads
  // must be a multiple of groups, or B and C would expand to too few heads.
  const int32_t width = heads * p, conv_width = width + 2 * groups * n, per_group = heads / groups;
  const std::vector<int32_t> hs = h.shape();
  const int32_t b = hs.at(0), l = hs.at(1);

  const MlxArray zxbcdt = layers::qw_with_policy(h, *w.in_proj_qkvz, false, c.rows);
  const MlxArray z = last_axis(zxbcdt, 0, width);
  const MlxArray xbc = last_axis(zxbcdt, width, width + conv_width);
  const MlxArray dt = last_axis(zxbcdt, width + conv_width, width + conv_width + heads);

  const LinearStateRef states = c.cache.linear_state(c.layer_index);
  // The k - 1 rows kept from the previous call replace padding: with k = 4 and l = 2 the
  // convolution reads 5 rows and returns 2, neither of which sees a later token. The first call
  // starts from zeros.
  const MlxArray tail = states.conv ? *states.conv : ops::zeros({b, k - 1, conv_width}, xbc.dtype());
  const MlxArray conv_in = ops::concatenate({&tail, &xbc}, 1);
  MlxArray conv = ops::conv1d(conv_in, w.conv1d_weight, 1, 0, 1, conv_width);
  if (w.conv1d_bias) conv = ops::add(conv, ops::reshape(*w.conv1d_bias, {1, 1, conv_width}));
  const MlxArray act = silu(conv);
  // The last k - 1 input rows, before convolution, become the next tail: rows 2 to 4 of those 5.
  // This also holds when l is shorter than the tail, since the old tail is part of conv_in.
  MlxArray new_tail = ops::slice(conv_in, {0, l, 0}, {b, l + k - 1, conv_width}, {1, 1, 1});

  const MlxArray u = ops::reshape(last_axis(act, 0, width), {b, l, heads, p});
  const MlxArray bm = ops::reshape(last_axis(act, width, width + groups * n), {b, l, groups, n});
  const MlxArray cm = ops::reshape(last_axis(act, width + groups * n, conv_width), {b, l, groups, n});
  // Without a per-head scalar the skip term adds the input unchanged.
  const MlxArray d = w.layer_scalar ? *w.layer_scalar : ops::broadcast_to(MlxArray::from_f32(1.0f), {heads});
  MlxArray s = states.recurrent ? *states.recurrent : ops::zeros({b, heads, p, n}, MlxDtype::Float32);
  const MlxArray step = step_softplus(ops::add(ops::astype(dt, MlxDtype::Float32),
                                               ops::reshape(ops::astype(w.dt_bias, MlxDtype::Float32), {1, 1, heads})));
  // The negated exponential keeps a below zero while the softplus keeps the step positive, so
  // exp(a * step) decays the state instead of growing it: a_log 0 and step 0.693 give a factor of
  // 0.5.
  const MlxArray a = ops::reshape(ops::negative(ops::exp(ops::astype(w.a_log, MlxDtype::Float32))), {1, heads, 1, 1});
  const MlxArray d_heads = ops::reshape(d, {1, heads, 1});

  std::vector<MlxArray> ys;
  ys.reserve(static_cast<size_t>(l));
  for (int32_t t = 0; t < l; ++t) {
    const MlxArray ut = ops::reshape(time_step(u, t), {b, heads, p});
    const MlxArray delta = ops::reshape(time_step(step, t), {b, heads, 1, 1});
    const MlxArray bt = expand_b_c_to_heads(time_step(bm, t), b, groups, per_group, n);
    const MlxArray ct = expand_b_c_to_heads(time_step(cm, t), b, groups, per_group, n);
    // The old state decays, then gains the outer product of the input [.., p, 1] and B [.., 1, n],
    // scaled by the step. The output below reads the updated state, so each token sees its own
    // contribution.
    s = ops::add(
        ops::multiply(ops::exp(ops::multiply(a, delta)), s),
        ops::multiply(ops::multiply(ops::reshape(ut, {b, heads, p, 1}), delta), ops::reshape(bt, {b, heads, 1, n})));
    const MlxArray yt = ops::add(ops::sum_axis(ops::multiply(s, ops::reshape(ct, {b, heads, 1, n})), -1, false),
                                 ops::multiply(d_heads, ut));
    // Only the output goes back to the input's dtype; the state stays float32 across steps, so
    // half-precision rounding does not pile up in it.
    ys.push_back(ops::astype(ops::reshape(yt, {b, 1, heads, p}), u.dtype()));
  }
  std::vector<const MlxArray*> parts;
  for (const MlxArray& y : ys) parts.push_back(&y);
  const MlxArray y = ops::concatenate(parts, 1);
  // Tail and recurrent state must cover the same tokens, so they are stored together, after the
  // last step.
  c.cache.set_linear_state(c.layer_index, std::move(new_tail), s);

  const MlxArray gated = ops::multiply(ops::reshape(y, {b, l, width}), silu(z));
  // Each group's slice of the width is normalised on its own: width 8 with 2 groups gives two RMS
  // norms over 4 values. The learned scale is applied afterwards, across the full width.
  const MlxArray normed = ops::reshape(
      mlx_sys::fast::rms_norm(ops::reshape(gated, {b, l, groups, width / groups}), nullptr, cfg.rms_norm_eps),
      {b, l, width});
  return layers::qw_with_policy(ops::multiply(normed, ops::reshape(w.norm, {1, 1, width})), w.out_proj, false, c.rows);
}

MlxArray attention_mixer(const LayerCall& c, const MlxArray& h) {
  const ModelConfig& cfg = c.config;
  const LayerWeights& lw = c.layer;
  // The dispatch in `layer_forward` tests only q_proj and o_proj, so the other two are checked
  // here before use.
  if (!lw.k_proj) ZO_FATAL_TEXT("nemotron attention layer must have k_proj");
  if (!lw.v_proj) ZO_FATAL_TEXT("nemotron attention layer must have v_proj");
  const int32_t d = static_cast<int32_t>(cfg.attention_head_dim);
  const int32_t l = h.shape().at(1);
  const MlxArray q = heads_first(layers::qw_with_policy(h, *lw.q_proj, false, c.rows), d);
  const MlxArray k = heads_first(layers::qw_with_policy(h, *lw.k_proj, false, c.rows), d);
  const MlxArray v = heads_first(layers::qw_with_policy(h, *lw.v_proj, false, c.rows), d);
  const KvPair kv = c.cache.append_with_retained_window(c.layer_index, k, v, false, 0);
  // With no positional encoding, token order reaches the attention only through this mask. It sets
  // l queries against position_offset + l keys, so the cached length has to agree with
  // position_offset.
  const std::optional<MlxArray> mask = layers::attention_mask_array(
      static_cast<uint64_t>(l), c.position_offset + static_cast<uint64_t>(l), std::nullopt);
  const MlxArray attn = layers::full_precision_attention_with_window(q, kv.k, kv.v, l, mask ? &*mask : nullptr,
                                                                     std::nullopt, false, cfg.attention_scale);
  return layers::qw_with_policy(heads_flat(attn), *lw.o_proj, false, c.rows);
}

MlxArray experts_mixer(const LayerCall& c, const MlxArray& h) {
  const LayerWeights& lw = c.layer;
  const auto [indices, weights] = layers::moe_router_deepseek_v3(c.config, lw, h, c.rows);
  // Zeros stand in for a shared expert that lacks either projection, so the call below receives a
  // tensor of h's shape in both cases.
  const MlxArray shared =
      lw.shared_up_proj && lw.shared_down_proj
          ? layers::qw_with_policy(relu2(layers::qw_with_policy(h, *lw.shared_up_proj, false, c.rows)),
                                   *lw.shared_down_proj, false, c.rows)
          : ops::zeros(h.shape(), h.dtype());
  return layers::moe_experts_forward_impl(c.config, lw, h, indices, weights, nullptr, &shared);
}

}  // namespace

// Repeats each group's vector for the heads of that group, keeping them adjacent: 2 groups with 2
// heads each turn [B0, B1] into [B0, B0, B1, B1].
MlxArray expand_b_c_to_heads(const MlxArray& t, int32_t batch, int32_t groups, int32_t heads_per_group,
                             int32_t state_size) {
  const MlxArray g = ops::expand_dims(ops::reshape(t, {batch, groups, state_size}), 2);
  return ops::reshape(ops::broadcast_to(g, {batch, groups, heads_per_group, state_size}),
                      {batch, groups * heads_per_group, state_size});
}

// Computes log(1 + exp(v)) as max(v, 0) + log1p(exp(-|v|)). The exponent is never positive, so
// large inputs cannot overflow: 60 gives about 60, 0 gives 0.693 and -20 gives about 2e-9.
MlxArray step_softplus(const MlxArray& v) {
  // log1p keeps the small steps of very negative inputs that log(1 + x) would round to zero.
  const MlxArray zero = ops::cached_scalar(v.dtype(), 0.0f);
  const MlxArray abs = ops::maximum(v, ops::negative(v));
  return ops::add(ops::maximum(v, zero), ops::log1p(ops::exp(ops::negative(abs))));
}

MlxArray relu2(const MlxArray& x) {
  // Casting the zero to x's dtype keeps a half-precision input from being promoted.
  const MlxArray r = ops::maximum(x, ops::astype(MlxArray::from_f32(0.0f), x.dtype()));
  return ops::multiply(r, r);
}

// The first matching branch wins, so the order decides for a layer that carries weights of several
// kinds: expert weights, for instance, take precedence over a plain up and down projection. The
// residual adds the hidden state from before the norm.
MlxArray layer_forward(const LayerCall& c) {
  const LayerWeights& lw = c.layer;
  const MlxArray h = mlx_sys::fast::rms_norm(c.hidden, &lw.attn_norm, c.config.rms_norm_eps);
  MlxArray out;
  if (lw.linear_attention) {
    out = state_space_mixer(c, h);
  } else if (lw.q_proj && lw.o_proj) {
    out = attention_mixer(c, h);
  } else if (lw.router_proj || lw.up_exps || lw.expert_source) {
    // A layer whose experts stream from disk holds no stacked expert arrays, only the streaming
    // source: without this test it would read as a layer with no recognisable mixer (fatal).
    out = experts_mixer(c, h);
  } else if (lw.up_proj && lw.down_proj) {
    out = layers::qw_with_policy(relu2(layers::qw_with_policy(h, *lw.up_proj, false, c.rows)), *lw.down_proj, false,
                                 c.rows);
  } else {
    ZO_FATAL_TEXT("nemotron_h layer " + std::to_string(c.layer_index) + " has no recognisable mixer weights");
  }
  return ops::add(c.hidden, out);
}

}  // namespace zo::model::families::nemotron_h
