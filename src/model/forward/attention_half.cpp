// The attention half of the standard decoder layer (see standard_layer.h).
#include <algorithm>
#include <string>

#include <initializer_list>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/forward/standard_layer.h"
#include "model/forward/standard_layer_internal.h"
#include "model/kv/attention_mask.h"
#include "model/kv/paged_attention.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/family.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/masks.h"
#include "model/layers/rope.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;

namespace {

bool qwen_long_prefill(const AttentionContext& c) {
  return c.s >= fastpath::kLongPrefillTokens && c.last_row_only && layers::is_qwen_hybrid_family(c.config);
}

// The ring decision: a sliding layer that this chunk pushes past its window, in a cache that
// keeps sliding layers as rings, when the chunk fits the ring's slack.
bool uses_ring_layout(const MlxKVCache& cache, const LayerGeometry& g, int32_t s, uint64_t cached) {
  if (s <= 0 || !cache.rotating_decode() || !g.sliding() || g.w() == 0) return false;
  const uint64_t w = g.w();
  const uint64_t rows = static_cast<uint64_t>(s);
  if (cached + rows <= w) return false;
  if (!(w <= cached || s < 2 || cached == 0)) return false;
  return s == 1 || rows <= cache.rotating_slack();
}

struct Projected {
  MlxArray q, k, v;
  std::optional<MlxArray> gate;
};

layers::QkvProjection project_split_first_row(const AttentionContext& c, const MlxArray& h) {
  const std::vector<int32_t> hs = h.shape();
  const int32_t hid = hs[2];
  const MlxArray first = ops::slice(h, {0, 0, 0}, {1, 1, hid}, {1, 1, 1});
  const MlxArray rest = ops::slice(h, {0, 1, 0}, {1, hs[1], hid}, {1, 1, 1});
  const int32_t d = c.g.head_dim;
  const layers::LayerTuning* tuning = layer_tuning_of(c.variant);
  layers::QkvProjection a = layers::qkv_project_inner(c.config, c.layer, first, d, false, false, nullptr,
                                                      c.config.rms_norm_eps, nullptr, c.rows, tuning);
  layers::QkvProjection r = layers::qkv_project_inner(c.config, c.layer, rest, d, false, false, nullptr,
                                                      c.config.rms_norm_eps, nullptr, c.rows, tuning);
  layers::QkvProjection out;
  out.q = ops::concatenate({&a.q, &r.q}, 1);
  out.k = ops::concatenate({&a.k, &r.k}, 1);
  out.v = ops::concatenate({&a.v, &r.v}, 1);
  out.has_gate = a.has_gate;
  if (a.gate && r.gate) out.gate = ops::concatenate({&*a.gate, &*r.gate}, 1);
  return out;
}

// The last `rows` rows of a [1, L, dim] rotary table.
MlxArray mrope_rows(const MlxArray& table, int32_t rows) {
  const std::vector<int32_t> s = table.shape();
  if (s[1] == rows) return table;
  return ops::slice(table, {0, s[1] - rows, 0}, {s[0], s[1], s[2]}, {1, 1, 1});
}

}  // namespace

bool last_query_only(const AttentionContext& c) {
  return c.variant != nullptr && c.variant->last_query != nullptr &&
         c.variant->last_query(c.config, c.last_row_only, c.s);
}

void keys_values_ready(const AttentionContext& c, const MlxArray& k, const MlxArray& v) {
  if (c.variant != nullptr && c.variant->keys_values_ready != nullptr)
    c.variant->keys_values_ready(k, v, c.config, c.s);
}

uint64_t exact_row_limit() {
  const uint64_t depth = fastpath::qwen_linear_throughput_mtp_depth();
  if (fastpath::qwen_linear_throughput_mtp_enabled() && depth >= 4) return depth + 1;
  return 4;
}

RetainedWindow retained_window(const AttentionContext& c) {
  if (c.s == 1 || c.ring) return {c.g.sliding(), c.g.w()};
  if (c.g.sliding() && fastpath::multi_token_window_views_enabled_env()) {
    if (c.mask) {
      const std::vector<int32_t> ms = c.mask->shape();
      if (ms.empty()) return {false, 0};
      return {true, static_cast<uint64_t>(ms.back())};
    }
    return {true, c.g.w() + static_cast<uint64_t>(c.s) - 1};
  }
  return {false, 0};
}

MlxAttentionKv append_for_attention_view(const AttentionContext& c, const MlxArray& k, const MlxArray& v) {
  if (c.protected_window) {
    return MlxAttentionKv(c.cache.append_with_protected_prefix_window_for_attention(c.il, k, v, *c.protected_window));
  }
  const RetainedWindow rw = retained_window(c);
  return c.cache.append_with_retained_window_for_attention(c.il, k, v, rw.retain, rw.len);
}

KvPair append_for_attention(const AttentionContext& c, const MlxArray& k, const MlxArray& v) {
  return append_for_attention_view(c, k, v).into_dense();
}

AttentionMask attention_mask_for(const AttentionContext& c, int32_t sq, uint64_t keys) {
  AttentionMask m;
  if (sq == c.s) {
    if (!c.mask) return m;
    const std::vector<int32_t> ms = c.mask->shape();
    if (!ms.empty() && static_cast<uint64_t>(ms.back()) == keys) {
      m.use = c.mask;
      return m;
    }
  }
  const uint64_t w = c.g.w();
  if (c.ring && !(c.ring_capacity <= w && sq < 2) && keys == c.ring_capacity) {
    const uint64_t base = static_cast<uint64_t>(c.s - sq) + c.cached;
    m.built = create_ring_sliding_mask(static_cast<uint64_t>(sq), w, c.ring_capacity, base);
  } else {
    m.built = layers::attention_mask_array(static_cast<uint64_t>(sq), keys, c.g.window);
  }
  if (m.built) m.use = &*m.built;
  return m;
}

MlxArray attend(const AttentionContext& c, const MlxArray& q, const MlxArray& k, const MlxArray& v, int32_t sq,
                const MlxArray* mask) {
  const std::optional<uint64_t> window = (c.g.sliding() && !c.ring) ? c.g.window : std::nullopt;
  return layers::full_precision_attention_with_window(q, k, v, sq, mask, window, c.ring, c.config.attention_scale);
}

namespace {

// The stage timing of one layer under the profiling switches.
struct LayerProfile {
  bool profiled = false;     // prefill or decode stage timing
  bool layer_timer = false;  // the family's layer timer (StandardLayerVariant::layer_timer)
  std::optional<ProfileClock::time_point> layer_start;

  void stage(const AttentionContext& c, size_t index, ProfileClock::time_point t0,
             std::initializer_list<const MlxArray*> arrays) const {
    if (profiled) forward_profile_eval_elapsed(c.decode_prof, c.prefill_prof, index, t0, arrays);
  }
};

// What the attention of one layer works on once the chunk's keys and values are in the cache.
struct AttentionOperands {
  MlxArray q, keys, values;
  std::optional<MlxArray> gate;
  std::optional<MlxAttentionKv> paged;  // a paged view of the cache, read once the mask is known
  int32_t sq = 0;                       // query rows
};

// The layer's context for this chunk: geometry, cache position, ring layout and protected window.
void setup_attention_context(AttentionContext& c, size_t layer_index, uint64_t position_offset, const MlxArray* mask,
                             uint32_t flags) {
  const std::vector<int32_t> hs = c.hidden.shape();
  c.il = layer_index;
  c.offset = position_offset;
  c.mask = mask;
  c.b = hs.at(0);
  c.s = hs.at(1);
  c.g = layer_geometry(c.config, layer_index, position_offset + static_cast<uint64_t>(c.s));
  c.cached = c.cache.seq_len();
  c.last_row_only = (flags & 0xFF) != 0;
  if (c.config.traits().ocr_sliding_window && c.s == 1 && c.cache.seq_len() > 0 && c.config.ocr_sliding_window) {
    c.protected_window = c.config.ocr_sliding_window;
  }
  c.ring = uses_ring_layout(c.cache, c.g, c.s, c.cached);
  if (c.ring) c.ring_capacity = c.cache.rotating_slack() + c.g.w();
}

// Queries, keys and values of the chunk from the layer's projections: normalised per head and
// rotated (M-RoPE tables, the direct norm-rope route or plain rotary), values prepared.
void project_attention_inputs(const AttentionContext& c, const MlxArray* h, bool fuse, bool identity,
                              const MropeTables* mrope, const LayerProfile& prof, AttentionOperands& o) {
  const ModelConfig& config = c.config;
  const LayerWeights& layer = c.layer;
  const uint64_t position_offset = c.offset;
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  const int32_t d = c.g.head_dim;
  std::optional<MlxArray> q_input;
  if (h && ((fastpath::qwen_prefill_last_query_q_proj_enabled() && qwen_long_prefill(c)) || last_query_only(c))) {
    q_input = layers::qwen_prefill_maybe_last_token_bsh(*h, true);
  }
  const ProfileClock::time_point t_proj = ProfileClock::now();
  layers::QkvProjection p;
  const float eps = config.rms_norm_eps;
  const layers::LayerTuning* tuning = layer_tuning_of(c.variant);
  if (fuse) {
    p = layers::qkv_project_inner(config, layer, c.hidden, d, false, false, &layer.attn_norm, eps, nullptr, c.rows,
                                  tuning);
  } else if (!h) {
    ZO_FATAL_TEXT("portable path materializes attn_norm");
  } else if (!identity) {
    p = layers::qkv_project_inner(config, layer, *h, d, false, false, nullptr, eps, q_input ? &*q_input : nullptr,
                                  c.rows, tuning);
  } else if (position_offset < 512 && h->shape().size() == 3 && h->shape()[0] == 1 && h->shape()[1] >= 2) {
    p = project_split_first_row(c, *h);
  } else {
    p = layers::qkv_project_inner(config, layer, *h, d, false, true, nullptr, eps, nullptr, c.rows, tuning);
  }
  o.gate = std::move(p.gate);

  // Geometry of the projections.
  const std::vector<int32_t> ks = p.k.shape();
  if (ks.size() < 3) throw std::out_of_range("key projection of rank " + std::to_string(ks.size()));
  if (d == 0) ZO_FATAL_TEXT("k projection output must divide by head_dim");
  const int32_t kv_heads = ks[2] / d;
  const std::vector<int32_t> qs = p.q.shape();
  o.sq = qs.size() >= 2 && qs[1] >= 1 ? qs[1] : c.s;
  uint64_t q_offset = position_offset;
  MlxArray q_proj = p.q;
  if (fastpath::qwen_prefill_skip_unused_qk_norm_enabled() && qwen_long_prefill(c) && o.sq >= 2) {
    q_proj = ops::slice(q_proj, {0, o.sq - 1, 0}, {qs[0], o.sq, qs[2]}, {1, 1, 1});
    q_offset = position_offset + static_cast<uint64_t>(c.s) - 1;
    o.sq = 1;
  }
  prof.stage(c, kStagePreSdpaQkvProj, t_proj, {&q_proj, &p.k, &p.v});

  o.values = layers::prepare_value_bhsd_from_proj(p.v, c.g.v_norm, kv_heads, d, c.s, eps);
  const std::optional<float> theta = c.g.rope_theta;
  const MlxArray* q_norm = layer.q_norm ? &*layer.q_norm : nullptr;
  const MlxArray* k_norm = layer.k_norm ? &*layer.k_norm : nullptr;
  const bool direct_q =
      !mrope && layers::direct_qk_norm_rope_route_enabled_for_family(config.traits(), q_norm != nullptr);
  const bool direct_k =
      !mrope && layers::direct_qk_norm_rope_route_enabled_for_family(config.traits(), k_norm != nullptr);
  const ProfileClock::time_point t_norm = ProfileClock::now();
  if (direct_q || direct_k) {
    o.q = layers::qk_norm_rope_bhsd_from_proj_with_route(q_proj, q_norm, heads, d, o.sq, c.g.rope_dims, theta,
                                                         static_cast<int32_t>(q_offset), eps, c.g.rope_freqs, direct_q);
    o.keys = layers::qk_norm_rope_bhsd_from_proj_with_route(p.k, k_norm, kv_heads, d, c.s, c.g.rope_dims, theta,
                                                            static_cast<int32_t>(position_offset), eps, c.g.rope_freqs,
                                                            direct_k);
    prof.stage(c, kStagePreSdpaQkNorm, t_norm, {&o.q, &o.keys});
    return;
  }
  o.q = layers::qk_norm_bhsd_from_proj(q_proj, q_norm, heads, d, o.sq, eps);
  o.keys = layers::qk_norm_bhsd_from_proj(p.k, k_norm, kv_heads, d, c.s, eps);
  prof.stage(c, kStagePreSdpaQkNorm, t_norm, {&o.q, &o.keys});
  const ProfileClock::time_point t_rope = ProfileClock::now();
  if (mrope) {
    // The tables hold one row per prompt position; a query cut to the last row takes
    // the last row of the tables.
    o.q = apply_interleaved_mrope(o.q, mrope_rows(mrope->cos, o.sq), mrope_rows(mrope->sin, o.sq), mrope->rotary_dim);
    o.keys = apply_interleaved_mrope(o.keys, mrope->cos, mrope->sin, mrope->rotary_dim);
  } else if (c.g.rope_dims > 0) {
    // The runtime's rotation refuses zero dimensions (a failed step) and would change nothing
    // anyway, so a layer without rotary dimensions is not rotated.
    o.q =
        layers::rope_bhsd_batch_offset_safe(o.q, c.g.rope_dims, theta, static_cast<int32_t>(q_offset), c.g.rope_freqs);
    o.keys = layers::rope_bhsd_batch_offset_safe(o.keys, c.g.rope_dims, theta, static_cast<int32_t>(position_offset),
                                                 c.g.rope_freqs);
  }
  prof.stage(c, kStagePreSdpaRopeKv, t_rope, {&o.q, &o.keys});
}

// The chunk's keys and values into the cache, and what attention reads back: the dense keys
// and values, or a paged view of a native pool, which attention reads once the query rows and
// the mask are known.
void append_chunk_kv(const AttentionContext& c, const LayerProfile& prof, ProfileClock::time_point t_pre,
                     AttentionOperands& o) {
  const ProfileClock::time_point t_append = ProfileClock::now();
  MlxAttentionKv view = append_for_attention_view(c, o.keys, o.values);
  if (!view.is_dense()) {
    prof.stage(c, kStagePreSdpaRopeKv, t_append, {&o.keys, &o.values});
    prof.stage(c, kStagePreSdpa, t_pre, {&o.q, &o.keys, &o.values});
    o.paged.emplace(std::move(view));
    return;
  }
  KvPair kv = std::move(view).into_dense();
  keys_values_ready(c, kv.k, kv.v);
  o.keys = std::move(kv.k);
  o.values = std::move(kv.v);
  prof.stage(c, kStagePreSdpaRopeKv, t_append, {&o.keys, &o.values});
  prof.stage(c, kStagePreSdpa, t_pre, {&o.q, &o.keys, &o.values});
}

// Queries, keys and values of the layer: read from the source layer of a KV-sharing layer,
// else projected and appended to the cache. Long prefills that need only the last row's
// output keep only the last query row.
AttentionOperands attention_operands(const AttentionContext& c, const MlxArray* h, bool fuse, bool identity,
                                     const MropeTables* mrope, const LayerProfile& prof) {
  const ProfileClock::time_point t_pre = ProfileClock::now();
  AttentionOperands o;
  o.sq = c.s;
  if (c.g.kv_source) {
    SharedAttentionInputs in = kv_shared_inputs(c, h, mrope);
    o.q = std::move(in.q);
    o.keys = std::move(in.kv.k);
    o.values = std::move(in.kv.v);
  } else {
    project_attention_inputs(c, h, fuse, identity, mrope, prof, o);
    append_chunk_kv(c, prof, t_pre, o);
  }

  // Last-query attention of long prefills: only the last row's output is needed.
  const bool last_query =
      (c.last_row_only &&
       (fastpath::qwen_prefill_last_query_sdpa_enabled() || fastpath::qwen_prefill_last_query_q_proj_enabled() ||
        fastpath::qwen_prefill_skip_unused_qk_norm_enabled()) &&
       c.s >= fastpath::kLongPrefillTokens && layers::is_qwen_hybrid_family(c.config)) ||
      last_query_only(c);
  if (last_query && o.sq >= 2) {
    const std::vector<int32_t> qs = o.q.shape();
    o.q = ops::contiguous(ops::slice(o.q, {0, 0, o.sq - 1, 0}, {qs[0], qs[1], o.sq, qs[3]}, {1, 1, 1, 1}));
    o.sq = 1;
  }
  return o;
}

// Scaled dot-product attention of the operands [B, H, Sq, D] (the paged kernel's output when
// it already ran).
MlxArray attend_operands(const AttentionContext& c, AttentionOperands& o, const LayerProfile& prof) {
  const ProfileClock::time_point t_sdpa = ProfileClock::now();
  MlxArray attn;
  const uint64_t key_len = o.paged ? o.paged->key_len() : static_cast<uint64_t>(o.keys.shape().at(2));
  const AttentionMask m = attention_mask_for(c, o.sq, key_len);
  std::optional<MlxArray> paged_attn;
  if (o.paged) {
    // The paged decode kernel attends over the pool in place for one query row and no mask; it
    // declines anything else. Every paged view counts one kernel use or one fallback, and a view
    // the kernel does not take is read densely below.
    paged_attn = paged_decode_attention(o.q, o.paged->paged(), c.config.attention_scale, m.use != nullptr);
    c.cache.record_paged_attention(paged_attn.has_value());
    if (!paged_attn) {
      KvPair kv = std::move(*o.paged).into_dense();
      keys_values_ready(c, kv.k, kv.v);
      o.keys = std::move(kv.k);
      o.values = std::move(kv.v);
    }
    o.paged.reset();
  }
  if (paged_attn) {
    attn = std::move(*paged_attn);
  } else {
    attn = attend(c, o.q, o.keys, o.values, o.sq, m.use);
  }
  prof.stage(c, kStageSdpa, t_sdpa, {&attn});
  if (fastpath::qwen_prefill_async_sdpa_enabled() && o.sq >= fastpath::kLongPrefillTokens &&
      layers::is_qwen_hybrid_family(c.config)) {
    mlx_sys::async_eval({&attn});
  }
  return attn;
}

// The attention rows through the output projection (gated, with the post-attention norm),
// cut to the last row when only its output is needed.
MlxArray attention_output(const AttentionContext& c, const MlxArray& attn, AttentionOperands& o, bool identity,
                          const LayerProfile& prof, ProfileClock::time_point t_o) {
  const core::FamilyTraits& traits = c.config.traits_ignoring_case();
  const int32_t heads = static_cast<int32_t>(c.config.attention_head_count);
  MlxArray rows = layers::flatten_attention_output_bhsd(attn, o.sq, heads, c.g.head_dim);
  if (o.sq >= 2 &&
      (fastpath::should_qwen_prefill_last_token_o_proj(traits, c.last_row_only, c.s) || last_query_only(c))) {
    const std::vector<int32_t> rs = rows.shape();
    rows = ops::slice(rows, {0, rs[1] - 1, 0}, {rs[0], rs[1], rs[2]}, {1, 1, 1});
    // The gate holds one row per input row; cut with the attention rows, or the gated product
    // would broadcast the last row against every gate row and project S rows of wrong values.
    if (o.gate) {
      const std::vector<int32_t> gs = o.gate->shape();
      o.gate = ops::slice(*o.gate, {0, gs[1] - 1, 0}, {gs[0], gs[1], gs[2]}, {1, 1, 1});
    }
  }
  const LayerWeights& layer = c.layer;
  if (!layer.o_proj) ZO_FATAL_TEXT("full-attention layer must have o_proj");
  const MlxArray* post_norm = layer.attn_post_norm ? &*layer.attn_post_norm : nullptr;
  MlxArray out = layers::attention_output_projection_with_post_norm_policy(
      rows, o.gate ? &*o.gate : nullptr, *layer.o_proj, post_norm, identity, c.config.rms_norm_eps, c.rows);
  prof.stage(c, kStagePostAttnOutputProj, t_o, {&out});
  return out;
}

}  // namespace

MlxArray layer_forward_internal(const ModelConfig& config, const LayerWeights& layer, const MlxArray& hidden,
                                MlxKVCache& cache, size_t layer_index, uint64_t position_offset,
                                const MlxArray* per_layer_input, const MlxArray* mask, uint32_t flags,
                                const MropeTables* mrope, mlx_sys::ops::QmmRows rows,
                                const StandardLayerVariant* variant) {
  fastpath::ScopedDenseLongMtLayer layer_scope(static_cast<uint32_t>(layer_index));
  AttentionContext c(config, layer, hidden, cache, rows);
  c.variant = variant;
  setup_attention_context(c, layer_index, position_offset, mask, flags);
  const bool cache_only = (flags & kLayerCacheOnly) != 0;

  const bool reuse_rope = fastpath::qwen_prefill_reuse_rope_enabled() && c.s >= fastpath::kLongPrefillTokens &&
                          layers::is_qwen_hybrid_family(config);
  layers::ScopedLayerFlag reuse_scope(layers::LayerFlag::kReuseRope, reuse_rope);
  // The cos/sin table lives only through layers that share it.
  if (!reuse_rope) layers::clear_reused_rope_table();
  layers::ScopedLayerFlag dequant_scope(layers::LayerFlag::kQwenPrefillDequantDenseFamily,
                                        layers::is_qwen_hybrid_family(config));

  if (cache_only) return cache_only_layer(c);

  // Exact projections: verify windows up to L rows under the exact scope, else the identity
  // scope of multi-token expert work.
  const bool identity = fastpath::thread_flag(fastpath::ThreadFlag::kMoeMtBf16Identity);
  c.exact = (fastpath::qwen_linear_mtp_exact_active() && static_cast<uint64_t>(c.s) <= exact_row_limit()) || identity;

  // Attention input: the normed hidden rows, unless the norm is fused into the projection.
  const bool fuse = fastpath::should_attn_norm_qkv_fuse(config.traits_ignoring_case(), c.s) && !c.g.kv_source &&
                    !c.exact && layer.qkv_proj.has_value();
  std::optional<MlxArray> h;
  if (!fuse) {
    h = mlx_sys::fast::rms_norm(hidden, &layer.attn_norm, config.rms_norm_eps);
    if (fastpath::qwen_prefill_eval_attn_input_enabled() && c.s >= fastpath::kLongPrefillTokens &&
        layers::is_qwen_hybrid_family(config)) {
      mlx_sys::eval({&*h});
    }
  }

  c.prefill_prof = c.s >= 2 && profile_env_enabled(kPrefillProfileSwitch);
  c.decode_prof = c.s == 1 && profile_env_enabled(kDecodeProfileSwitch);
  LayerProfile prof;
  prof.layer_timer = variant != nullptr && variant->layer_timer != nullptr && variant->layer_timer(config, c.s);
  prof.profiled = c.prefill_prof || c.decode_prof;
  if (prof.profiled || prof.layer_timer) prof.layer_start = ProfileClock::now();

  // Attention: the fused prefill kernel, else projections, cache append, attention and the
  // output projection (or the compiled verify tail, which finishes the whole layer).
  std::optional<MlxArray> attn_out;
  if (c.s >= 2) attn_out = try_fused_prefill_attention(c, mrope);
  if (!attn_out) {
    AttentionOperands o = attention_operands(c, h ? &*h : nullptr, fuse, identity, mrope, prof);
    const MlxArray attn = attend_operands(c, o, prof);
    const ProfileClock::time_point t_o = ProfileClock::now();
    if (auto tail = try_compiled_verify_tail(c, attn, o.sq, o.gate.has_value())) {
      prof.stage(c, kStagePostAttnOutputProj, t_o, {&*tail});
      if (prof.layer_start) prof.stage(c, kStagePostAttn, *prof.layer_start, {&*tail});
      return std::move(*tail);
    }
    attn_out = attention_output(c, attn, o, identity, prof, t_o);
  }

  // Hand-over to the post-attention half.
  const fastpath::PipelineEvalGranularity peg = fastpath::pipeline_eval_granularity();
  if (peg.mode == fastpath::PipelineEvalGranularity::Mode::Sublayer && config.traits().sublayer_attention_eval &&
      c.s >= 2) {
    mlx_sys::eval({&*attn_out});
  }
  if (prof.layer_timer && prof.layer_start && variant->time_attention != nullptr) {
    variant->time_attention(*prof.layer_start, *attn_out);
  }
  uint32_t pflags = 0;
  if (prof.profiled) pflags |= kProfileAny;
  if (c.decode_prof) pflags |= kProfileDecode;
  if (c.prefill_prof) pflags |= kProfilePrefill;
  if (prof.layer_timer) pflags |= kProfileLayerTimer;
  return layer_shell_post_attention(config, layer, hidden, *attn_out, c.s, layer_index, per_layer_input,
                                    c.last_row_only, pflags, prof.layer_start, c.rows, variant);
}

}  // namespace zo::model::forward
