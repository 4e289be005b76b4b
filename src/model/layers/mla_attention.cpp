/*
 * Runs GLM latent attention for a single sequence. One joint down-projection yields the query
 * input, the key/value latent and the rotary key; the last two go into the cache instead of full
 * per-head keys and values. The forward pass maps the plain query part into latent space with
 * embed_q, joins it to the rotary part and attends with the latent serving as both key and value.
 * unembed_out then lifts each head's result to value width before o_proj. Both steps share the
 * rows argument for their quantised products, and each stage can be timed separately.
 */
#include "model/layers/mla_attention.h"

#include <cmath>

#include "base/check.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/layers/projection.h"
#include "model/profile/forward_profile.h"
#include "model/weights/mla_weights.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;

namespace {

// Takes the half-open range [begin, end) of the last axis and keeps the other axes whole.
MlxArray last_axis_slice(const MlxArray& a, int32_t begin, int32_t end) {
  std::vector<int32_t> start(a.ndim(), 0), stop = a.shape(), strides(a.ndim(), 1);
  start.back() = begin;
  stop.back() = end;
  return ops::slice(a, start, stop, strides);
}

// x [1, H, L, K] times each head's matrix: a dense w [H, N, K] viewed per head and transposed,
// or a quantised one through the quantised product (rows' relation `rows`) with the transposed
// weight. -> [1, H, L, N]
MlxArray per_head_product(const MlxArray& x, const QuantizedWeight& w, QmmRows rows) {
  if (w.scales) {
    return mlx_sys::ops::quantized_matmul_with_mode(x, w.weight, *w.scales, w.biases ? &*w.biases : nullptr,
                                                    w.group_size, w.bits, mlx_sys::QuantMode::Affine, rows);
  }
  // The transposed weight [H, K, N] broadcasts over x's leading axis of 1, so head i is multiplied
  // by matrix i alone.
  return ops::matmul(x, ops::transpose(w.weight, {0, 2, 1}));
}

// Queries and keys both have to pass through here with the same base and offset, since the rotary
// part of their dot product depends on matching rotations. The true argument selects the library's
// traditional layout, which rotates adjacent pairs.
MlxArray rotate(const MlxArray& a, int32_t dims, float base, uint64_t offset) {
  return mlx_sys::fast::rope(a, dims, true, base, 1.0f, static_cast<int32_t>(offset), nullptr);
}

const GlmMlaAttentionWeights& mla_weights(const LayerWeights& layer) {
  if (!layer.mla) ZO_FATAL_TEXT("GLM MLA attention weights");
  return *layer.mla;
}

const MlaAttentionConfig& mla_config(const ModelConfig& config) {
  if (!config.mla) ZO_FATAL_TEXT("GLM MLA attention config");
  return *config.mla;
}

}  // namespace

std::array<MlxArray, 4> glm_mla_project_and_cache_inputs(const ModelConfig& config, const LayerWeights& layer,
                                                         const MlxArray& x, MlxKVCache& cache, size_t layer_index,
                                                         uint64_t offset, QmmRows rows) {
  const MlaAttentionConfig& m = mla_config(config);
  const GlmMlaAttentionWeights& w = mla_weights(layer);
  const int32_t ql = static_cast<int32_t>(m.q_lora_rank), r = static_cast<int32_t>(m.kv_lora_rank),
                dn = static_cast<int32_t>(m.qk_nope_head_dim), dr = static_cast<int32_t>(m.qk_rope_head_dim),
                h = static_cast<int32_t>(config.attention_head_count);
  const int32_t l = x.shape()[1];
  // The last axis holds three parts in the order query, latent, rotary key. With ql = 8, r = 4 and
  // dr = 2 they are columns 0 to 7, 8 to 11 and 12 to 13; the slices below depend on this order.
  const MlxArray a = qw_with_policy(x, w.q_a_kv_a_proj, false, rows);

  const MlxArray qa = mlx_sys::fast::rms_norm(last_axis_slice(a, 0, ql), &w.q_a_norm, config.rms_norm_eps);
  // Each head's dn + dr values put the plain part first and the rotary part last. The reshape
  // fixes the batch at 1.
  const MlxArray q =
      ops::transpose(ops::reshape(qw_with_policy(qa, w.q_b_proj, false, rows), {1, l, h, dn + dr}), {0, 2, 1, 3});
  MlxArray q_nope = last_axis_slice(q, 0, dn);
  MlxArray q_pe = rotate(last_axis_slice(q, dn, dn + dr), dr, config.rope_theta, offset);

  // The latent gets a head axis of size 1, [1, 1, L, R], because all H query heads attend to the
  // same latent. The rotary key below has the same layout so that the two can be joined on the
  // last axis.
  const MlxArray latent =
      ops::expand_dims(mlx_sys::fast::rms_norm(last_axis_slice(a, ql, ql + r), &w.kv_a_norm, config.rms_norm_eps), 1);
  const MlxArray k_pe =
      rotate(ops::transpose(ops::reshape(last_axis_slice(a, ql + r, ql + r + dr), {1, l, 1, dr}), {0, 2, 1, 3}), dr,
             config.rope_theta, offset);
  // Attention needs the arrays returned by the cache, which take the place of this chunk's own
  // latent and key in the result.
  auto [latent_view, k_pe_view] = cache.append_mla(layer_index, latent, k_pe);
  return {std::move(q_nope), std::move(q_pe), std::move(latent_view), std::move(k_pe_view)};
}

MlxArray glm_mla_attention_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                   MlxKVCache& cache, size_t layer_index, uint64_t offset, QmmRows rows) {
  const MlaAttentionConfig& m = mla_config(config);
  const int32_t l = x.shape()[1];
  // Under the decode (one row) or prefill (more rows) profile switch each stage is evaluated and
  // timed: projection and cache, query/key assembly, attention, unembed and output projection.
  const bool decode_prof = l == 1 && profile_env_enabled(kDecodeProfileSwitch);
  const bool prefill_prof = l > 1 && profile_env_enabled(kPrefillProfileSwitch);
  ProfileClock::time_point t = ProfileClock::now();
  auto [q_nope, q_pe, latent, k_pe] =
      glm_mla_project_and_cache_inputs(config, layer, x, cache, layer_index, offset, rows);
  forward_profile_eval_elapsed(decode_prof, prefill_prof, kStagePreSdpaQkvProj, t, {&q_nope, &q_pe, &latent, &k_pe});
  t = ProfileClock::now();
  const GlmMlaAttentionWeights& w = mla_weights(layer);
  const MlxArray q_abs = per_head_product(q_nope, w.embed_q, rows);  // [1, H, L, R]
  // The query is now R + dr wide, matching the joined key. The dot product is therefore the latent
  // score plus the rotary score.
  const MlxArray q_full = ops::concatenate({&q_abs, &q_pe}, -1);
  const MlxArray k_full = ops::concatenate({&latent, &k_pe}, -1);
  forward_profile_eval_elapsed(decode_prof, prefill_prof, kStagePreSdpaRopeKv, t, {&q_full, &k_full});
  t = ProfileClock::now();
  // The scale uses the head width before the move to latent space, not R + dr, because embed_q
  // only regroups the original dot product. For dn = 12 and dr = 4 it is 1 / sqrt(16) = 0.25.
  const float scale = 1.0f / std::sqrt(static_cast<float>(m.qk_nope_head_dim + m.qk_rope_head_dim));
  // The latent is passed as the values, so the result is [1, H, L, R]. A single query needs no
  // mask because no key lies after it; longer chunks use causal mode without an array.
  auto attn = mlx_sys::fast::try_scaled_dot_product_attention(
      q_full, k_full, latent, scale, l > 1 ? mlx_sys::fast::MaskMode::causal() : mlx_sys::fast::MaskMode::none(),
      nullptr);
  if (!attn.ok()) ZO_FATAL_TEXT(attn.error());
  forward_profile_eval_elapsed(decode_prof, prefill_prof, kStageSdpa, t, {&attn.value()});
  t = ProfileClock::now();
  // Lifting after attention gives the same result as lifting every cached latent first, since
  // attention is linear in its values, but it touches only L rows instead of all the keys.
  const MlxArray out = per_head_product(attn.value(), w.unembed_out, rows);  // [1, H, L, Dv]
  const int32_t h = static_cast<int32_t>(config.attention_head_count), dv = static_cast<int32_t>(m.value_head_dim);
  // Heads move back next to their values before flattening; reshaping without the transpose would
  // mix rows of different tokens.
  const MlxArray flat = ops::reshape(ops::transpose(out, {0, 2, 1, 3}), {1, l, h * dv});
  if (!layer.o_proj) ZO_FATAL_TEXT("GLM MLA layer must have o_proj");
  MlxArray projected = qw_with_policy(flat, *layer.o_proj, false, rows);
  forward_profile_eval_elapsed(decode_prof, prefill_prof, kStagePostAttnOutputProj, t, {&projected});
  return projected;
}

}  // namespace zo::model::layers
