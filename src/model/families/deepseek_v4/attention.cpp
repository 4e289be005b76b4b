#include "model/families/deepseek_v4/attention.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/families/deepseek_v4/compressor.h"
#include "model/families/deepseek_v4/internal.h"
#include "model/families/deepseek_v4/weights.h"
#include "model/fastpath/switches.h"
#include "model/kv/attention_mask.h"
#include "model/layers/attention.h"
#include "model/layers/projection.h"

namespace zo::model::layers {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

using families::deepseek_v4::detail::i32_of;

// The rows [first, end) of a [1, 1, T, D] key view.
MlxArray dsv4_key_rows(const MlxArray& k, int32_t first, int32_t end) {
  const int32_t d = k.shape()[3];
  return ops::slice(k, {0, 0, first, 0}, {1, 1, end, d}, {1, 1, 1, 1});
}

// Which compressed rows each query keeps: on ratio-4 layers with more rows than index_topk, the
// visible rows whose indexer score reaches the query's index_topk-th best (ties all kept).
MlxArray dsv4_compressed_part(const DeepseekV4Config& v4, const DeepseekV4LayerWeights& w, const MlxArray& h,
                              const MlxArray& qa, const MlxKVCache& cache, size_t il, uint64_t offset, int32_t l,
                              uint64_t ratio, uint64_t n) {
  const MlxArray vis = deepseek_v4_visibility_mask(static_cast<uint64_t>(l), offset, ratio, n);
  if (ratio != 4) return vis;
  const std::optional<MlxArray> ik = cache.deepseek_v4_comp_k(il, true);
  if (!ik) ZO_FATAL_TEXT("DeepSeek V4 CSA indexer rows commit in lockstep with compressed rows");
  if (v4.index_topk >= n) return vis;
  const int32_t ih = i32_of(v4.index_n_heads), id = i32_of(v4.index_head_dim);
  // Indexer queries [L, ih, id], rotated like the compressed keys at each token's position.
  MlxArray iq = ops::reshape(qw_with_policy(qa, w.indexer->q_b, false, QmmRows::kAlone), {l, ih, id});
  iq = ops::transpose(ops::astype(iq, MlxDtype::Float32), {1, 0, 2});  // [ih, L, id]
  iq = split_rope_concat(iq, dsv4_compressed_rotary(v4), offset, 1.0f);
  const float head_scale = 1.0f / std::sqrt(static_cast<float>(v4.index_n_heads * v4.index_head_dim));
  MlxArray hw = ops::astype(qw_with_policy(h, w.indexer->proj, false, QmmRows::kAlone), MlxDtype::Float32);
  hw = ops::multiply(ops::reshape(hw, {l, ih}), ops::cached_scalar(MlxDtype::Float32, head_scale));
  const MlxArray keys = ops::reshape(ops::astype(*ik, MlxDtype::Float32), {i32_of(n), id});
  // score[i][j] = Σ_heads hw[i][h] · max(0, iq[h][i] · key[j]).
  MlxArray dots = ops::matmul(iq, ops::transpose(keys, {1, 0}));  // [ih, L, n]
  dots = ops::maximum(dots, ops::cached_scalar(MlxDtype::Float32, 0.0f));
  const MlxArray hw_t = ops::reshape(ops::transpose(hw, {1, 0}), {ih, l, 1});
  MlxArray score = ops::sum_axis(ops::multiply(dots, hw_t), 0, false);  // [L, n]
  const MlxArray neg_inf = ops::cached_scalar(MlxDtype::Float32, -std::numeric_limits<float>::infinity());
  score = ops::where_cond(vis, score, neg_inf);
  const int32_t k = i32_of(v4.index_topk);
  const MlxArray top = ops::topk_axis(score, k);  // [L, k]; its first column is the k-th largest
  const MlxArray threshold = ops::slice(top, {0, 0}, {l, 1}, {1, 1});
  return ops::logical_and(vis, ops::greater_equal(score, threshold));
}

// The grouped low-rank output projection of attn [1, L, H * Dh].
MlxArray dsv4_grouped_output(const DeepseekV4Config& v4, const DeepseekV4LayerWeights& w, const MlxArray& attn,
                             int32_t l, int32_t width) {
  if (v4.o_groups == 0) ZO_FATAL_TEXT("DeepSeek V4 o_groups must be non-zero");
  const int32_t g = i32_of(v4.o_groups), rank = i32_of(v4.o_lora_rank), gw = width / g;
  const MlxArray grouped = ops::transpose(ops::reshape(attn, {1, l, g, gw}), {0, 2, 1, 3});  // [1, G, L, gw]
  MlxArray out;
  const QuantizedWeight& wo = w.wo_a;
  if (!wo.scales) {
    const MlxArray dense = ops::reshape(wo.weight, {g, rank, gw});
    out = ops::matmul(grouped, ops::transpose(dense, {0, 2, 1}));  // [1, G, L, rank]
  } else {
    const std::vector<int32_t> ws = wo.weight.shape(), ss = wo.scales->shape();
    const MlxArray qw = ops::reshape(wo.weight, {g, rank, ws.back()});
    const MlxArray qs = ops::reshape(*wo.scales, {g, rank, ss.back()});
    std::optional<MlxArray> qb;
    if (wo.biases) qb = ops::reshape(*wo.biases, {g, rank, wo.biases->shape().back()});
    std::vector<MlxArray> parts;
    parts.reserve(static_cast<size_t>(g));
    for (int32_t i = 0; i < g; ++i) {
      auto pick = [&](const MlxArray& a) {
        const int32_t cols = a.shape()[2];
        return ops::reshape(ops::slice(a, {i, 0, 0}, {i + 1, rank, cols}, {1, 1, 1}), {rank, cols});
      };
      const MlxArray xg = ops::reshape(ops::slice(grouped, {0, i, 0, 0}, {1, i + 1, l, gw}, {1, 1, 1, 1}), {l, gw});
      const MlxArray bg = qb ? pick(*qb) : MlxArray();
      parts.push_back(ops::quantized_matmul_with_mode(xg, pick(qw), pick(qs), qb ? &bg : nullptr, wo.group_size,
                                                      wo.bits, mlx_sys::QuantMode::Affine, QmmRows::kAlone));
    }
    std::vector<const MlxArray*> ptrs;
    for (const MlxArray& p : parts) ptrs.push_back(&p);
    out = ops::reshape(ops::stack(ptrs, 0), {1, g, l, rank});
  }
  out = ops::reshape(ops::transpose(out, {0, 2, 1, 3}), {1, l, g * rank});
  return qw_with_policy(out, w.wo_b, false, QmmRows::kAlone);
}

}  // namespace

MlxArray deepseek_v4_attention_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& h,
                                       MlxKVCache& cache, size_t il, uint64_t offset, const MlxArray* mask) {
  if (!config.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 config");
  if (!layer.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 layer weights");
  const DeepseekV4Config& v4 = *config.deepseek_v4;
  const DeepseekV4LayerWeights& w = *layer.deepseek_v4;
  const float eps = config.rms_norm_eps;
  const int32_t l = h.shape()[1];
  const int32_t heads = i32_of(config.attention_head_count), dh = i32_of(v4.head_dim);
  // A layer past the end of compress_ratios reads as window-only (0) rather than reading out of
  // bounds of the list.
  const uint64_t ratio = il < v4.compress_ratios.size() ? v4.compress_ratios[il] : 0;

  // Queries [1, H, L, Dh] (per-head weightless norm) and the one key head [1, 1, L, Dh].
  const MlxArray qa = mlx_sys::fast::rms_norm(qw_with_policy(h, w.wq_a, false, QmmRows::kAlone), &w.q_a_norm, eps);
  MlxArray q = ops::reshape(qw_with_policy(qa, w.wq_b, false, QmmRows::kAlone), {1, l, heads, dh});
  q = ops::transpose(mlx_sys::fast::rms_norm(q, nullptr, eps), {0, 2, 1, 3});
  MlxArray kv = mlx_sys::fast::rms_norm(qw_with_policy(h, w.wkv, false, QmmRows::kAlone), &w.kv_norm, eps);
  kv = ops::reshape(kv, {1, 1, l, dh});
  const Dsv4Rotary rot = ratio != 0 ? dsv4_compressed_rotary(v4) : dsv4_window_rotary(config, il);
  q = split_rope_concat(q, rot, offset, 1.0f);
  kv = split_rope_concat(kv, rot, offset, 1.0f);

  MlxArray raw = cache.append_deepseek_v4(il, kv);
  // The append's end: the cache's token count plus this chunk, the length of the raw view.
  const auto end = static_cast<uint64_t>(raw.shape()[2]);

  uint64_t n = 0;
  std::optional<MlxArray> comp_k;
  if (ratio != 0) {
    if (!w.compressor) ZO_FATAL_TEXT("DeepSeek V4 compress layer must carry compressor weights");
    const bool overlap = ratio == 4;
    cache.ensure_deepseek_v4_compressor(il, false, ratio, overlap);
    compress_pipeline({eps, *w.compressor, dh, v4, h, cache, il, false, offset, ratio, overlap, raw.dtype()});
    if (ratio == 4) {
      if (!w.indexer) ZO_FATAL_TEXT("DeepSeek V4 CSA layer must carry indexer weights");
      cache.ensure_deepseek_v4_compressor(il, true, 4, true);
      compress_pipeline({eps, w.indexer->compressor, i32_of(v4.index_head_dim), v4, h, cache, il, true, offset, 4, true,
                         raw.dtype()});
    }
    comp_k = cache.deepseek_v4_comp_k(il, false);
    if (comp_k) n = static_cast<uint64_t>(comp_k->shape()[2]);
  }

  // The raw keys within the window (the mask handed in covers the same keys).
  const std::optional<uint64_t> window =
      il < config.layers.size() ? config.layers[il].sliding_window : config.sliding_window;
  if (window && *window != 0 && l >= 1) {
    std::optional<uint64_t> effective;
    if (l == 1) {
      effective = *window;
    } else if (fastpath::multi_token_window_views_enabled_env()) {
      effective = *window + static_cast<uint64_t>(l) - 1;
    }
    if (effective && end > *effective) raw = dsv4_key_rows(raw, i32_of(end - *effective), i32_of(end));
  }

  MlxArray keys = raw;
  std::optional<MlxArray> full_mask;
  if (mask != nullptr) full_mask = *mask;
  if (n > 0) {
    const auto raw_count = static_cast<uint64_t>(raw.shape()[2]);
    const MlxArray raw_part = mask != nullptr ? *mask : create_causal_mask(l, raw_count - l, std::nullopt);
    const MlxArray comp_part = dsv4_compressed_part(v4, w, h, qa, cache, il, offset, l, ratio, n);
    keys = ops::concatenate({&raw, &*comp_k}, 2);
    full_mask = ops::concatenate({&raw_part, &comp_part}, 1);
  }

  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  MlxArray out;
  // The sink route needs the layer's sink vector; a layer loaded without one (the weight is
  // optional) has nothing to pass, so it attends without sinks instead of dereferencing nothing.
  if (v4.has_attn_sinks && w.attn_sink) {
    const MlxArray sinks = ops::astype(*w.attn_sink, q.dtype());
    using mlx_sys::fast::MaskMode;
    const MaskMode mode = full_mask ? MaskMode::explicit_mask(*full_mask)
                          : l > 1   ? MaskMode::causal()
                                    : MaskMode::none();
    auto r = mlx_sys::fast::try_scaled_dot_product_attention(q, keys, keys, scale, mode, &sinks);
    if (!r.ok()) ZO_FATAL_TEXT(r.error());
    out = std::move(r).value();
  } else {
    out = full_precision_attention_with_window(q, keys, keys, l, full_mask ? &*full_mask : nullptr, std::nullopt, false,
                                               scale);
  }
  out = split_rope_concat(out, rot, offset, -1.0f);  // [1, H, L, Dh]
  out = ops::reshape(ops::transpose(out, {0, 2, 1, 3}), {1, l, heads * dh});
  return dsv4_grouped_output(v4, w, out, l, heads * dh);
}

}  // namespace zo::model::layers
