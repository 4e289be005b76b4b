// The standard layer's side roads: the cache-only layer, KV-shared attention and the compiled
// verify tail.
#include <algorithm>
#include <string>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/forward/standard_layer_internal.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/family.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;

namespace {

// Keeps the tokens [0, end) on axis 2 of a rank-4 array and takes the other three axes whole. The
// caller keeps `end` within the array's token count, as source_layer_kv does by taking the minimum
// with the capacity.
MlxArray slice_tokens(const MlxArray& a, uint64_t end) {
  const std::vector<int32_t> s = a.shape();
  return ops::slice(a, {0, 0, 0, 0}, {s[0], s[1], static_cast<int32_t>(end), s[3]}, {1, 1, 1, 1});
}

// The views the source layer's append of this chunk returned, when it holds them and they
// cover no more than the valid tokens: the keys and values the source itself attended over
// (for a sliding layer only its retained window, which the one-row step applies through the
// key length alone).
std::optional<KvPair> source_append_views(const std::optional<MlxArray>& k, const std::optional<MlxArray>& v,
                                          uint64_t valid) {
  // The rank test comes before shape()[2] is read, so an array of lower rank falls back to the
  // stored buffers instead of being indexed out of range. With valid = 12, a view of 6 tokens is
  // returned whole, while one of 13 is refused because it would show tokens past the valid end.
  if (!k || !v || k->ndim() != 4 || static_cast<uint64_t>(k->shape()[2]) > valid) return std::nullopt;
  return KvPair{*k, *v};
}

// Keys and values of the source layer of a KV-shared layer: tokens [0, valid) where the source
// has already appended this chunk, or the source's own views of that append.
KvPair source_layer_kv(const MlxKVCache& cache, size_t source, uint64_t valid) {
  const std::optional<FaLayerStorage>& storage = cache.layer(source);  // out of range: bounds error
  if (!storage) ZO_FATAL_TEXT("KV-shared source layer has no cached KV \xe2\x80\x94 source layer must appear earlier");
  if (const QuantizedLayer* q = std::get_if<QuantizedLayer>(&*storage)) {
    // The views of the append are tried first, which spares dequantizing the whole prefix again.
    if (auto views = source_append_views(q->k_view, q->v_view, valid)) return std::move(*views);
    // Clamped so that the range never runs past the allocated buffer when `valid` exceeds it.
    const uint64_t n = std::min(valid, q->kv.capacity);
    return KvPair{q->dequantize_k(0, n), q->dequantize_v(0, n)};
  }
  if (std::holds_alternative<PagedFaLayer>(*storage)) {
    if (!cache.fa_pool()) ZO_FATAL_TEXT("paged source view requires pool");
    return *cache.layer_tokens(source, valid);
  }
  const ContiguousLayer& s = std::get<ContiguousLayer>(*storage);
  // A ring is read through the cache's own peek before anything else. The append views and the
  // plain prefix slice below serve it only when the peek gives nothing.
  if (s.is_ring()) {
    if (auto peek = cache.peek_layer_kv(source)) return std::move(*peek);
  }
  if (auto views = source_append_views(s.k_view, s.v_view, valid)) return std::move(*views);
  const uint64_t n = std::min(valid, s.capacity);
  return KvPair{slice_tokens(s.k, n), slice_tokens(s.v, n)};
}

}  // namespace

// Projects normed hidden states to keys and values split by head, ready for the cache. Only the
// keys are rotated, and always by the plain rotary at c.offset, since no M-RoPE tables reach this
// function.
KvPair project_keys_values(const AttentionContext& c, const MlxArray& h) {
  const LayerWeights& layer = c.layer;
  const float eps = c.config.rms_norm_eps;
  const int32_t d = c.g.head_dim;
  MlxArray keys, values;
  if (layer.k_proj) {
    keys = layers::qw_with_policy(h, *layer.k_proj, false, c.rows);
    // Without a value projection the values start from the raw key projection, before any key norm
    // or rotation, and then go through the value preparation below.
    values = layer.v_proj ? layers::qw_with_policy(h, *layer.v_proj, false, c.rows) : keys;
  } else {
    layers::QkvProjection p = layers::qkv_project_inner(c.config, layer, h, d, false, false, nullptr, eps, nullptr,
                                                        c.rows, layer_tuning_of(c.variant));
    keys = std::move(p.k);
    values = std::move(p.v);
  }
  const std::vector<int32_t> ks = keys.shape();
  // The rank is checked before ks[2] is read, and head_dim before it divides.
  if (ks.size() < 3) throw std::out_of_range("key projection of rank " + std::to_string(ks.size()));
  if (d == 0) ZO_FATAL_TEXT("k projection output must divide by head_dim");
  // The head count comes from the projection's width rather than from the configuration: a width
  // of 128 with head_dim 64 gives 2 key/value heads.
  const int32_t kv_heads = ks[2] / d;
  MlxArray v = layers::prepare_value_bhsd_from_proj(values, c.g.v_norm, kv_heads, d, c.s, eps);
  const MlxArray* k_norm = layer.k_norm ? &*layer.k_norm : nullptr;
  const std::optional<float> theta = c.g.rope_theta;
  const int32_t offset = static_cast<int32_t>(c.offset);
  MlxArray k;
  // The direct route norms and rotates in one call, so the separate rotation belongs to the other
  // branch alone; applying both would rotate the keys twice.
  if (layers::direct_qk_norm_rope_route_enabled_for_family(c.config.traits(), k_norm != nullptr)) {
    k = layers::qk_norm_rope_bhsd_from_proj_with_route(keys, k_norm, kv_heads, d, c.s, c.g.rope_dims, theta, offset,
                                                       eps, c.g.rope_freqs, true);
  } else {
    k = layers::qk_norm_bhsd_from_proj(keys, k_norm, kv_heads, d, c.s, eps);
    // With rope_dims of 0 the keys stay unrotated.
    if (c.g.rope_dims > 0) k = layers::rope_bhsd_batch_offset_safe(k, c.g.rope_dims, theta, offset, c.g.rope_freqs);
  }
  return KvPair{std::move(k), std::move(v)};
}

// Fills the cache for this layer without computing attention or the feed-forward, and hands the
// hidden state back as it came.
MlxArray cache_only_layer(const AttentionContext& c) {
  // A KV-shared layer owns no cache entry, so it has nothing to project or append.
  if (c.g.kv_source) return c.hidden;
  const MlxArray h = mlx_sys::fast::rms_norm(c.hidden, &c.layer.attn_norm, c.config.rms_norm_eps);
  KvPair kv = project_keys_values(c, h);
  // A protected prefix window takes precedence; the retained window is worked out only when there
  // is none.
  if (c.protected_window) {
    c.cache.append_with_protected_prefix_window_for_attention(c.il, kv.k, kv.v, *c.protected_window);
  } else {
    const RetainedWindow rw = retained_window(c);
    c.cache.append_with_retained_window(c.il, kv.k, kv.v, rw.retain, rw.len);
  }
  return c.hidden;
}

// Builds the queries from this layer's own weights and pairs them with the source layer's keys and
// values. c.g.kv_source must be set, as it is dereferenced without a test, and the source must
// have run earlier in the same forward.
SharedAttentionInputs kv_shared_inputs(const AttentionContext& c, const MlxArray* h, const MropeTables* mrope) {
  if (!h) ZO_FATAL_TEXT("KV-shared path keeps portable attn_norm");
  if (!c.layer.q_proj) ZO_FATAL_TEXT("KV-shared layer must have q_proj");
  const float eps = c.config.rms_norm_eps;
  const int32_t heads = static_cast<int32_t>(c.config.attention_head_count);
  const int32_t d = c.g.head_dim;
  const MlxArray q_proj = layers::qw_with_policy(*h, *c.layer.q_proj, false, c.rows);
  const MlxArray* q_norm = c.layer.q_norm ? &*c.layer.q_norm : nullptr;
  const std::optional<float> theta = c.g.rope_theta;
  const int32_t offset = static_cast<int32_t>(c.offset);
  MlxArray q;
  // The queries are rotated as a layer with its own keys rotates them: by the M-RoPE tables when
  // the forward carries them (the source layer's keys were rotated by the same tables), else by
  // the plain rotary.
  const bool direct =
      !mrope && layers::direct_qk_norm_rope_route_enabled_for_family(c.config.traits(), q_norm != nullptr);
  // The direct call takes only theta, offset and frequencies, so a forward with M-RoPE tables has
  // to use the separate steps.
  if (direct) {
    q = layers::qk_norm_rope_bhsd_from_proj_with_route(q_proj, q_norm, heads, d, c.s, c.g.rope_dims, theta, offset, eps,
                                                       c.g.rope_freqs, true);
  } else {
    q = layers::qk_norm_bhsd_from_proj(q_proj, q_norm, heads, d, c.s, eps);
    if (mrope) {
      q = apply_interleaved_mrope(q, mrope->cos, mrope->sin, mrope->rotary_dim);
    } else if (c.g.rope_dims > 0) {
      q = layers::rope_bhsd_batch_offset_safe(q, c.g.rope_dims, theta, offset, c.g.rope_freqs);
    }
  }
  // The source has already appended this chunk, so the valid length counts it: 24 cached tokens
  // and a chunk of 16 give 40.
  KvPair kv = source_layer_kv(c.cache, *c.g.kv_source, c.cached + static_cast<uint64_t>(c.s));
  return SharedAttentionInputs{std::move(q), std::move(kv)};
}

// Returns the compiled result only if every condition below holds. An empty result means that
// nothing was computed, and the caller still has to run the tail itself.
std::optional<MlxArray> try_compiled_verify_tail(const AttentionContext& c, const MlxArray& attn_bhsd, int32_t sq,
                                                 bool has_gate) {
  if (sq != c.s || has_gate) return std::nullopt;
  if (fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpWholeVerifyTrace)) return std::nullopt;
  // Either the exact scope is active, or the thread is verifying a target and one of the two
  // switches is on; the target flag alone is not enough.
  const bool exact_context =
      fastpath::qwen_linear_mtp_exact_active() ||
      (fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify) &&
       (fastpath::mtp_target_layer_compile_env() || fastpath::qwen_linear_throughput_mtp_enabled()));
  if (!exact_context) return std::nullopt;
  const LayerWeights& l = c.layer;
  if (c.config.gemma_family || !layers::uses_qwen_ffn_graphs(c.config)) return std::nullopt;
  if (l.router_proj || l.ffn_post_norm || l.attn_post_norm) return std::nullopt;
  // Takes a single sequence of 2 up to exact_row_limit() rows, so one-token decode steps never get
  // here.
  if (c.s < 2 || static_cast<uint64_t>(c.s) > exact_row_limit() || c.b != 1) return std::nullopt;
  // All four projections must be present and quantized; a single dense one turns the layer away.
  // Presence is tested first because the second test dereferences the weight.
  for (const std::optional<QuantizedWeight>* w : {&l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj}) {
    if (!*w || !(*w)->is_quantized()) return std::nullopt;
  }
  return layers::qwen_compiled_split_verify_fa_o_proj_ffn(c.config, l, c.hidden, attn_bhsd, c.b, c.s,
                                                          static_cast<int32_t>(c.config.attention_head_count),
                                                          c.g.head_dim, c.rows);
}

}  // namespace zo::model::forward
