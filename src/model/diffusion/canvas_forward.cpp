#include "model/diffusion/canvas_forward.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_geometry.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"
#include "model/weights/diffusion_self_conditioning.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// Per-head norm and rotation of projected canvas rows from rotary position `offset`:
// [1, C, H*D] -> [1, H, C, D].
MlxArray canvas_norm_rope(const ModelConfig& config, const forward::LayerGeometry& g, const MlxArray& proj,
                          const std::optional<MlxArray>& norm, int32_t heads, int32_t rows, int32_t offset) {
  MlxArray x =
      layers::qk_norm_bhsd_from_proj(proj, norm ? &*norm : nullptr, heads, g.head_dim, rows, config.rms_norm_eps);
  if (g.rope_dims > 0) x = layers::rope_bhsd_batch_offset_safe(x, g.rope_dims, g.rope_theta, offset, g.rope_freqs);
  return x;
}

MlxArray canvas_keys_from(const MlxArray& x, int32_t first) {
  const std::vector<int32_t> s = x.shape();
  return ops::slice(x, {0, 0, first, 0}, {s[0], s[1], s[2], s[3]}, {1, 1, 1, 1});
}

uint32_t canvas_layer_micros(std::chrono::steady_clock::time_point t0) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(us, 0), UINT32_MAX));
}

// [prefix | canvas] along the sequence axis. With a buffer entry the first call stores the
// contiguous concatenation; later calls overwrite only the canvas rows.
MlxArray canvas_context(const MlxArray& prefix, const MlxArray& canvas, std::optional<MlxArray>* stored,
                        std::size_t prefix_keys) {
  if (stored == nullptr) return ops::concatenate({&prefix, &canvas}, 2);
  if (!stored->has_value()) {
    MlxArray whole = ops::contiguous(ops::concatenate({&prefix, &canvas}, 2));
    mlx_sys::eval({&whole});
    *stored = whole;
    return whole;
  }
  const std::vector<int32_t> s = canvas.shape();
  const int32_t first = static_cast<int32_t>(prefix_keys);
  MlxArray whole = ops::contiguous(
      ops::slice_update(**stored, canvas, {0, 0, first, 0}, {s[0], s[1], first + s[2], s[3]}, {1, 1, 1, 1}));
  mlx_sys::eval({&whole});
  *stored = whole;
  return whole;
}

// What one layer attends over in a canvas forward: [prefix | canvas] keys and values and the
// additive mask (0 on full-attention layers), with the window it was built for.
struct CanvasLayerContext {
  MlxArray keys, values, mask;
  std::optional<uint64_t> window;
};

// A layer's own context: its projected canvas keys and values after the prompt's keys and values
// of its cache layer (the last `window` of them on a sliding layer whose window cuts the prefix).
CanvasLayerContext own_canvas_context(const CanvasForwardArgs& a, size_t il, const forward::LayerGeometry& g,
                                      const layers::QkvProjection& p, MlxDtype mask_dtype) {
  const ModelConfig& config = a.config;
  const float eps = config.rms_norm_eps;
  const int32_t c = a.canvas.shape().at(0);
  const int32_t d = g.head_dim;
  const int32_t offset = static_cast<int32_t>(a.prefix_len);
  const int32_t kv_heads = p.k.shape().at(2) / d;
  const MlxArray values = layers::prepare_value_bhsd_from_proj(p.v, g.v_norm, kv_heads, d, c, eps);
  const MlxArray k = canvas_norm_rope(config, g, p.k, a.weights.layers[il].k_norm, kv_heads, c, offset);

  std::optional<KvPair> prefix = a.cache.full_logical_layer_kv(il);
  if (!prefix) ZO_FATAL_TEXT("bidirectional layer requires cached prompt KV from prefill");
  MlxArray pk = prefix->k, pv = prefix->v;
  const uint64_t prefix_keys = static_cast<uint64_t>(pk.shape().at(2));
  const uint64_t w = g.w();
  KVConcatBuffer* entry = nullptr;
  if (g.sliding() && w <= a.prefix_len && a.prefix_len - w != 0 && a.prefix_len - w < prefix_keys) {
    // The window cuts the prefix: this layer assembles its context afresh every step.
    pk = canvas_keys_from(pk, static_cast<int32_t>(a.prefix_len - w));
    pv = canvas_keys_from(pv, static_cast<int32_t>(a.prefix_len - w));
  } else if (a.kv_buffers != nullptr) {
    if (a.kv_buffers->size() <= il) a.kv_buffers->resize(il + 1);
    entry = &(*a.kv_buffers)[il];
    if (!entry->k) entry->prefix_keys = static_cast<std::size_t>(prefix_keys);
  }
  const std::size_t first_canvas_key = entry ? entry->prefix_keys : 0;
  CanvasLayerContext out{canvas_context(pk, k, entry ? &entry->k : nullptr, first_canvas_key),
                         canvas_context(pv, values, entry ? &entry->v : nullptr, first_canvas_key),
                         MlxArray::from_f32(0.0f), g.window};
  const int32_t visible = out.keys.shape().at(2) - c;
  // Full-attention layers see every prefix and canvas key; sliding layers the canvas band.
  if (g.sliding()) {
    if (entry && entry->mask && entry->mask_visible_prefix == static_cast<std::size_t>(visible)) {
      out.mask = *entry->mask;
    } else {
      out.mask = build_bidirectional_canvas_mask(c, visible, w, mask_dtype);
      if (entry) {
        entry->mask = out.mask;
        entry->mask_visible_prefix = static_cast<std::size_t>(visible);
      }
    }
  }
  return out;
}

// A KV-shared layer's context: its source's keys, values and mask (the checkpoints pair layers
// of one kind, so the two share head width and window).
const CanvasLayerContext& shared_canvas_context(const CanvasLayerContext& source, const forward::LayerGeometry& g) {
  if (source.keys.shape().at(3) != g.head_dim || source.window != g.window) {
    ZO_FATAL_TEXT("KV-shared layer's head_dim or window differs from its source layer's");
  }
  return source;
}

}  // namespace

// The canvas's per-layer inputs (none for models without them): with a cache, the stored ones
// while the canvas ids equal the ids they were computed for, else computed and stored. They
// are computed from the hidden state after the self-conditioning front, so a step that feeds a
// self-conditioning input computes its own and leaves the cache alone: equal ids no longer
// mean equal inputs.
std::optional<std::vector<MlxArray>> canvas_per_layer_inputs(const CanvasForwardArgs& a, const MlxArray& h) {
  if (a.config.hidden_size_per_layer_input == 0 || !a.weights.per_layer_embed) return std::nullopt;
  const bool conditioned = a.self_conditioning != nullptr && a.weights.diffusion_self_conditioning != nullptr;
  if (a.embedding_cache == nullptr || conditioned) {
    return forward::compute_per_layer_inputs_arr(a.config, a.weights, a.canvas, h, layers::QmmRows::kAlone);
  }
  EmbeddingCache& cache = *a.embedding_cache;
  MlxArray ids =
      ops::contiguous(a.canvas.dtype() == MlxDtype::Uint32 ? a.canvas : ops::astype(a.canvas, MlxDtype::Uint32));
  mlx_sys::eval({&ids});
  const std::span<const uint32_t> now = ids.data_u32();
  if (cache.per_layer && std::equal(now.begin(), now.end(), cache.ids.begin(), cache.ids.end())) {
    return cache.per_layer;
  }
  cache.per_layer = forward::compute_per_layer_inputs_arr(a.config, a.weights, a.canvas, h, layers::QmmRows::kAlone);
  cache.ids.assign(now.begin(), now.end());
  return cache.per_layer;
}

MlxArray build_bidirectional_canvas_mask(int32_t canvas, int32_t visible_prefix, uint64_t window, MlxDtype dtype) {
  const int32_t cols = visible_prefix + canvas;
  std::vector<float> m(static_cast<size_t>(canvas) * static_cast<size_t>(cols), 0.0f);
  for (int32_t i = 0; i < canvas; ++i) {
    for (int32_t j = 0; j < canvas; ++j) {
      const uint64_t gap = static_cast<uint64_t>(i > j ? i - j : j - i);
      if (gap >= window) m[static_cast<size_t>(i) * cols + visible_prefix + j] = -INFINITY;
    }
  }
  MlxArray a = ops::reshape(MlxArray::from_f32_slice(m), {1, 1, canvas, cols});
  return dtype == MlxDtype::Float32 ? a : ops::astype(a, dtype);
}

MlxArray self_conditioning_front(const ModelConfig& config, const ModelWeights& weights, MlxArray h,
                                 const MlxArray* self_conditioning) {
  const DiffusionSelfConditioningWeights* sc = weights.diffusion_self_conditioning.get();
  if (sc == nullptr) return h;
  const float eps = config.rms_norm_eps;
  if (self_conditioning != nullptr) {
    const MlxArray n = mlx_sys::fast::rms_norm(*self_conditioning, &sc->pre_norm, eps);
    const MlxArray gate = layers::qw_with_policy(n, sc->gate_proj, false, layers::QmmRows::kAlone);
    const MlxArray up = layers::qw_with_policy(n, sc->up_proj, false, layers::QmmRows::kAlone);
    const MlxArray mixed = ops::multiply(ops::gelu_approx(gate), up);
    h = ops::add(h,
                 ops::astype(layers::qw_with_policy(mixed, sc->down_proj, false, layers::QmmRows::kAlone), h.dtype()));
  }
  return mlx_sys::fast::rms_norm(h, nullptr, eps);
}

MlxArray forward_bidirectional(const ModelConfig& config, const ModelWeights& weights, const MlxArray& canvas,
                               const MlxKVCache& cache, uint64_t prefix_len) {
  CanvasForwardArgs a{config, weights, canvas, cache, prefix_len};
  a.profile = fastpath::diffusion_profile_enabled();
  return forward_bidirectional(a);
}

MlxArray forward_bidirectional(const CanvasForwardArgs& a) {
  const ModelConfig& config = a.config;
  const ModelWeights& weights = a.weights;
  const forward::StandardLayerVariant* variant = families::family_modules_of(weights).standard_variant(config);
  const int32_t c = a.canvas.shape().at(0);
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  const float eps = config.rms_norm_eps;
  MlxArray h = forward::embed_tokens_arr(a.canvas, weights.embedding, static_cast<int32_t>(config.hidden_size));
  h = forward::prepare_embedded(config, std::move(h), static_cast<uint64_t>(c));
  h = self_conditioning_front(config, weights, std::move(h), a.self_conditioning);
  const std::optional<std::vector<MlxArray>> per_layer = canvas_per_layer_inputs(a, h);
  const int32_t offset = static_cast<int32_t>(a.prefix_len);
  // Every layer's attention context of this forward, for the KV-shared layers after it.
  std::vector<std::optional<CanvasLayerContext>> contexts(weights.layers.size());
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    const auto layer_start = std::chrono::steady_clock::now();
    const LayerWeights& layer = weights.layers[il];
    const forward::LayerGeometry g = forward::layer_geometry(config, il);
    const int32_t d = g.head_dim;
    if (d == 0) ZO_FATAL_TEXT("k projection output must divide by head_dim");
    const MlxArray n = mlx_sys::fast::rms_norm(h, &layer.attn_norm, eps);
    std::optional<MlxArray> gate;
    MlxArray q;
    if (g.kv_source) {
      // A KV-shared layer projects queries only and attends over its source layer's context:
      // the source's prompt keys from the cache and the canvas keys it computed above.
      if (!layer.q_proj) ZO_FATAL_TEXT("KV-shared layer must have q_proj");
      q = canvas_norm_rope(config, g, layers::qw_with_policy(n, *layer.q_proj, false, layers::QmmRows::kAlone),
                           layer.q_norm, heads, c, offset);
      const size_t src = static_cast<size_t>(*g.kv_source);
      if (src >= il || !contexts[src]) {
        ZO_FATAL_TEXT("KV-shared source layer has no cached KV — source layer must appear earlier");
      }
      contexts[il] = shared_canvas_context(*contexts[src], g);
    } else {
      layers::QkvProjection p = layers::qkv_project_inner(config, layer, n, d, false, false, nullptr, eps, nullptr,
                                                          layers::QmmRows::kAlone, forward::layer_tuning_of(variant));
      gate = std::move(p.gate);
      q = canvas_norm_rope(config, g, p.q, layer.q_norm, heads, c, offset);
      contexts[il] = own_canvas_context(a, il, g, p, q.dtype());
    }
    const CanvasLayerContext& ctx = *contexts[il];
    const MlxArray attn = layers::full_precision_attention_with_window(q, ctx.keys, ctx.values, c, &ctx.mask,
                                                                       std::nullopt, false, config.attention_scale);
    const MlxArray rows = layers::flatten_attention_output_bhsd(attn, c, heads, d);
    if (!layer.o_proj) ZO_FATAL_TEXT("bidirectional attention layer must have o_proj");
    const MlxArray* post_norm = layer.attn_post_norm ? &*layer.attn_post_norm : nullptr;
    const MlxArray out = layers::attention_output_projection_with_post_norm_policy(
        rows, gate ? &*gate : nullptr, *layer.o_proj, post_norm, false, eps, layers::QmmRows::kAlone);
    const MlxArray* per_layer_input = per_layer ? &per_layer->at(il) : nullptr;
    h = forward::layer_shell_post_attention(config, layer, h, out, c, il, per_layer_input, false, 0, std::nullopt,
                                            layers::QmmRows::kAlone, variant);
    if (a.profile) {
      // Timing a layer evaluates it: the profile serialises the graph at layer boundaries.
      mlx_sys::eval({&h});
      const std::string line = "[diffusion-profile] layer " + std::to_string(il) + "/" +
                               std::to_string(weights.layers.size()) +
                               "\t wall_us=" + std::to_string(canvas_layer_micros(layer_start)) + "\n";
      if (std::fputs(line.c_str(), stderr) < 0) ZO_FATAL_TEXT("failed writing the diffusion profile line");
    }
  }
  if (!weights.final_norm) ZO_FATAL_TEXT(forward::kNoFinalNormMessage);
  const MlxArray x = mlx_sys::fast::rms_norm(h, &*weights.final_norm, eps);
  const MlxArray logits =
      ops::astype(layers::qw_with_policy(x, weights.lm_head, false, layers::QmmRows::kAlone), MlxDtype::Float32);
  return layers::apply_final_logit_softcap(config, logits);
}

}  // namespace zo::model
