// The Deraz Ariz trunk's gated-delta layer: the recurrent loop over the chunk's rows and the
// mixer around it (projections, causal convolution, gates, output norm).
#include "model/families/qwen4_exp/trunk_forward.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include "base/env.h"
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
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"
#include "model/linear_attention/conv_norm.h"

namespace zo::model {

namespace {

// ---- gated-delta layer ----

MlxArray qwen4_l2(const MlxArray& x) {
  const MlxArray f = to_f32(x);
  const MlxArray ss = ops::add(ops::sum_axis(ops::multiply(f, f), -1, true), MlxArray::from_f32(1e-6f));
  return ops::multiply(f, ops::power(ss, MlxArray::from_f32(-0.5f)));
}

}  // namespace

// The reference recurrence of plain array operations.
namespace flash_next_gdn {

// Each of q's and k's heads (axis 2) repeated consecutively up to `heads` heads.
std::pair<MlxArray, MlxArray> expand_heads(const MlxArray& q, const MlxArray& k, int32_t heads) {
  const int32_t rep = heads / q.shape()[2];
  std::vector<int32_t> idx(static_cast<size_t>(heads));
  for (int32_t i = 0; i < heads; ++i) idx[static_cast<size_t>(i)] = i / rep;
  std::vector<uint8_t> bytes(idx.size() * sizeof(int32_t));
  std::memcpy(bytes.data(), idx.data(), bytes.size());
  const MlxArray index = MlxArray::from_owned_bytes(std::move(bytes), {heads}, MlxDtype::Int32);
  return {ops::take(q, index, 2), ops::take(k, index, 2)};
}

// The float32 recurrence inputs agree: q [B, T, Hs, Dk] and v [B, T, Hv, Dv] of positive sizes,
// k of q's shape, Hv a multiple of Hs, decay and beta [B, T, Hv], state [B, Hv, Dv, Dk].
Qwen4ExpStatus validate(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray& decay,
                        const MlxArray& beta, const MlxArray& state) {
  const auto incompatible = [] { return fail("incompatible Deraz Ariz FP32 recurrence tensors"); };
  const std::vector<int32_t> qs = q.shape(), vs = v.shape();
  if (qs.size() != 4 || vs.size() != 4) return incompatible();
  for (int32_t d : qs)
    if (d < 1) return incompatible();
  for (int32_t d : vs)
    if (d < 1) return incompatible();
  if (k.shape() != qs || vs[0] != qs[0] || vs[1] != qs[1] || vs[2] % qs[2] != 0) return incompatible();
  const std::vector<int32_t> gates{qs[0], qs[1], vs[2]};
  if (decay.shape() != gates || beta.shape() != gates) return incompatible();
  if (state.shape() != std::vector<int32_t>{qs[0], vs[2], vs[3], qs[3]}) return incompatible();
  for (const MlxArray* a : {&q, &k, &v, &decay, &beta, &state})
    if (a->dtype() != MlxDtype::Float32) return incompatible();
  return {};
}

// The recurrence token by token over heads expanded to the value heads:
// S <- g S + beta (v - (g S) k) k^T, o = S q.
std::pair<MlxArray, MlxArray> recurrence(const MlxArray& qe, const MlxArray& ke, const MlxArray& v, const MlxArray& g,
                                         const MlxArray& beta, MlxArray state) {
  const std::vector<int32_t> qs = qe.shape(), vs = v.shape();
  const int32_t b = qs[0], t = qs[1], hv = qs[2], dk = qs[3], dv = vs[3];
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

}  // namespace flash_next_gdn

// The single-token step that the two Metal kernels compute, run here as the runtime's
// element-wise operations with every product and sum rounded on its own.
namespace qwen4_exp_gdn_metal {

// One token's recurrence over expanded heads: products = (S g) k, prediction = sum(products),
// S' = S g + ((v - prediction) beta) k, o = sum(S' q). None (not applicable) when the shapes,
// element types or key head size (a power of two in 32..256) do not fit.
Qwen4ExpResult<std::optional<std::pair<MlxArray, MlxArray>>> singleton(const MlxArray& q, const MlxArray& k,
                                                                       const MlxArray& v, const MlxArray& decay,
                                                                       const MlxArray& beta, const MlxArray& state) {
  using Step = std::optional<std::pair<MlxArray, MlxArray>>;
  const std::vector<int32_t> ss = state.shape();
  if (ss.size() != 4) return Step{};
  const int32_t b = ss[0], heads = ss[1], values = ss[2], keys = ss[3];
  if (b < 1 || heads < 1 || values < 1 || keys < 32 || keys > 256 || (keys & (keys - 1)) != 0) return Step{};
  const std::vector<int32_t> one_row{b, 1, heads, keys}, gates{b, 1, heads};
  if (q.shape() != one_row || k.shape() != one_row || v.shape() != std::vector<int32_t>{b, 1, heads, values} ||
      decay.shape() != gates || beta.shape() != gates)
    return Step{};
  for (const MlxArray* a : {&q, &k, &v, &decay, &beta, &state})
    if (a->dtype() != MlxDtype::Float32) return Step{};
  int64_t elements = b;
  for (int32_t d : {heads, values, keys}) {
    elements *= d;
    if (elements > kI32Max) return fail("Deraz Ariz GDN grid overflow");
  }
  const MlxArray kt = ops::reshape(k, {b, heads, 1, keys});
  const MlxArray qt = ops::reshape(q, {b, heads, 1, keys});
  const MlxArray gt = ops::reshape(decay, {b, heads, 1, 1});
  const MlxArray bt = ops::reshape(beta, {b, heads, 1, 1});
  const MlxArray vt = ops::reshape(v, {b, heads, values, 1});
  const MlxArray decayed = ops::multiply(state, gt);
  const MlxArray prediction = ops::sum_axis(ops::multiply(decayed, kt), -1, true);
  const MlxArray updated = ops::add(decayed, ops::multiply(ops::multiply(ops::subtract(vt, prediction), bt), kt));
  MlxArray out = ops::reshape(ops::sum_axis(ops::multiply(updated, qt), -1, false), {b, 1, heads, values});
  return Step{std::pair{std::move(out), updated}};
}

}  // namespace qwen4_exp_gdn_metal

bool gdn_single_step_switch_on() {
  const std::optional<std::string> raw = base::env_var_now("ZO_MLX_FLASH_NEXT_GDN_METAL");
  return raw.has_value() && fastpath::parse_bool_value(*raw);
}

Qwen4ExpResult<MlxArray> gdn_mixer(const Qwen4ExpGdn& layer, const MlxArray& x, Qwen4ExpGdnState& state,
                                   bool batch_invariant, bool verifier_policy) {
  const Qwen4ExpGdnGeometry& g = layer.geometry;
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != layer.hidden) {
    return fail("invalid qwen4_exp GDN input shape " + shape_text_of(x));
  }
  ZO_RETURN_IF_ERROR(require_float_shape("GDN input", x, xs));
  const int32_t b = xs[0], t = xs[1];
  const auto hv = static_cast<int32_t>(g.value_heads), hk = static_cast<int32_t>(g.key_heads);
  const auto dk = static_cast<int32_t>(g.key_head_dim), dv = static_cast<int32_t>(g.value_head_dim);
  if (state.present) {
    // The state's arrays are read below: a state marked present without them would be
    // dereferenced empty, so it is refused as an error of the step instead of crashing it.
    if (!state.conv || !state.recurrent) return fail("qwen4_exp GDN state is marked present without its arrays");
    ZO_RETURN_IF_ERROR(layer.validate_state(*state.conv, *state.recurrent, static_cast<uint64_t>(b), x.dtype()));
  }
  auto proj = [&](const QuantizedWeight& w, const MlxArray& in) {
    return qwen4_verifier_projection(in, w, batch_invariant, verifier_policy);
  };
  const MlxArray qkv = proj(layer.weights.in_proj_qkv, x);
  // The convolution takes its weight as stored; the activation brings the result back to the
  // projection's element type.
  LinearAttentionConfig la;
  la.num_value_heads = g.value_heads;
  la.num_key_heads = g.key_heads;
  la.key_head_dim = g.key_head_dim;
  la.value_head_dim = g.value_head_dim;
  la.conv_kernel_dim = g.conv_kernel;
  auto [pre, conv_tail] = linear_attention::linear_attention_conv1d_pre_activation(
      la, qkv, layer.weights.conv1d, state.present ? std::optional<MlxArray>(*state.conv) : std::nullopt);
  const MlxArray next_conv = ops::contiguous(conv_tail);
  const MlxArray conv = cast_to(silu_projection_dtype(pre), qkv.dtype());
  auto [q, k, v_raw] = linear_attention::split_linear_attention_qkv(la, conv);
  const MlxArray v = to_f32(v_raw);
  q = ops::divide(qwen4_l2(q), MlxArray::from_f32(std::sqrt(static_cast<float>(dk))));
  k = qwen4_l2(k);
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
      fused_geometry && flash_next_gdn::validate(q, k, v, decay, beta, s0).ok()) {
    auto r = mlx_sys::fast::try_gated_delta_update(q, k, v, decay, beta, s0);
    if (r.ok()) fused = std::move(*r);
  }
  // Single-token steps under ZO_MLX_FLASH_NEXT_GDN_METAL (read at every step) take the
  // element-wise step.
  if (!fused && t == 1 && gdn_single_step_switch_on()) {
    const auto [qe, ke] = flash_next_gdn::expand_heads(q, k, hv);
    ZO_TRY(fused, qwen4_exp_gdn_metal::singleton(qe, ke, v, decay, beta, s0));
  }
  if (!fused) {
    ZO_RETURN_IF_ERROR(flash_next_gdn::validate(q, k, v, decay, beta, s0));
    const auto [qe, ke] = flash_next_gdn::expand_heads(q, k, hv);
    fused = flash_next_gdn::recurrence(qe, ke, v, decay, beta, s0);
  }
  auto [o, next_state] = std::move(*fused);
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

}  // namespace zo::model
