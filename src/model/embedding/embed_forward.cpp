#include "model/embedding/embed_forward.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_geometry.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/embedding.h"
#include "model/layers/ffn.h"
#include "model/layers/fused_ops.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/profile/forward_profile.h"

namespace zo::model::embedding {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

using core::EmbeddingGraph;

EmbeddingGraph embedding_graph_of(const ModelConfig& config) { return config.traits().embedding_graph; }

void refuse_deraz_ariz(const ModelConfig& config) {
  if (config.traits().layer_forward_route == core::LayerForwardRoute::Qwen4Exp) {
    ZO_FATAL_TEXT(
        "qwen4_exp layers must run through the dedicated Deraz Ariz trunk (n-gram table must not eval at "
        "load_weights)");
  }
}

MlxArray final_norm_of(const ModelConfig& config, const ModelWeights& weights, const MlxArray& x) {
  if (!weights.final_norm) ZO_FATAL_TEXT(forward::kNoFinalNormMessage);
  return mlx_sys::fast::rms_norm(x, &*weights.final_norm, config.rms_norm_eps);
}

int32_t dim_of(const MlxArray& a, size_t axis) {
  const std::vector<int32_t> s = a.shape();
  if (s.size() <= axis)
    ZO_FATAL_TEXT("embedding hidden states need at least " + std::to_string(axis + 1) + " dimensions, got " +
                  std::to_string(s.size()));
  return s[axis];
}

MlxArray rows_from(const MlxArray& x, int32_t first, int32_t last) {
  const std::vector<int32_t> s = x.shape();
  return ops::slice(x, {0, first, 0}, {s[0], last, s[2]}, {1, 1, 1});
}

bool embedding_direct_qk_norm_rope(bool has_norm_weight) {
  return has_norm_weight && fastpath::direct_cpp_qk_norm_rope_enabled() && !fastpath::use_flat_qk_norm_path();
}

// Queries and keys normalised per head and rotated from `offset`, [B, S, H*D] -> [B, H, S, D].
// The routed form (`routed`) takes the direct fused route only when ZO_MLX_DIRECT_CPP_QK_NORM_ROPE
// asks for it (and ZO_MLX_QK_NORM_FLAT does not): the per-family direct switches of the decoder
// layers do not steer the embedding graphs. The flat form never takes it.
MlxArray norm_rope_heads(const ModelConfig& config, const forward::LayerGeometry& g, const MlxArray& proj,
                         const std::optional<MlxArray>& norm, int32_t heads, int32_t rows, int32_t offset,
                         bool routed) {
  const MlxArray* w = norm ? &*norm : nullptr;
  const std::optional<float> theta = g.rope_theta;
  const float eps = config.rms_norm_eps;
  if (routed && embedding_direct_qk_norm_rope(w != nullptr)) {
    return layers::qk_norm_rope_bhsd_from_proj_with_route(proj, w, heads, g.head_dim, rows, g.rope_dims, theta, offset,
                                                          eps, g.rope_freqs, true);
  }
  MlxArray x = layers::qk_norm_bhsd_from_proj(proj, w, heads, g.head_dim, rows, eps);
  if (g.rope_dims > 0) x = layers::rope_bhsd_batch_offset_safe(x, g.rope_dims, theta, offset, g.rope_freqs);
  return x;
}

// A backbone whose layers route experts (or norm the feed-forward output) computes its
// feed-forward that way; the plain gated feed-forward over such a layer would read expert
// weights it does not have, or give other embeddings than the backbone's own forward.
MlxArray feed_forward_of(const ModelConfig& config, const LayerWeights& layer, const MlxArray& m, size_t il) {
  if (layer.router_proj) return forward::moe_feed_forward(config, layer, m, il, layers::QmmRows::kAlone);
  const MlxArray* post = layer.ffn_post_norm ? &*layer.ffn_post_norm : nullptr;
  return layers::ffn_swiglu_with_policy(config, layer, m, post, il, false, layers::QmmRows::kAlone);
}

// Embedding stage timings: each stage is evaluated and timed when ZO_MLX_EMBED_PROFILE is on and
// the sequence has at least two tokens.
bool embed_profile_active(int64_t seq) { return seq >= 2 && profile_env_enabled(kEmbedProfileSwitch); }

enum EmbedStage : std::size_t {
  kEmbedStageHidden = 0,
  kEmbedStagePreNorm,
  kEmbedStageProjections,
  kEmbedStageValues,
  kEmbedStageQkNormRope,
  kEmbedStageAttention,
  kEmbedStageOutput,
  kEmbedStageFfnInput,
  kEmbedStageFfn,
  kEmbedStageFinalNorm,
};

bool all_equal(std::span<const uint32_t> t) {
  return std::all_of(t.begin(), t.end(), [&](uint32_t v) { return v == t.front(); });
}

}  // namespace

std::optional<std::string> embedding_graph_refusal(const ModelConfig& config, const ModelWeights& weights) {
  // Gated-delta and latent-attention layers have no q/k/v projections for the dense path to
  // take (it would stop on a missing weight), and no embedding graph is built for them.
  for (const LayerWeights& l : weights.layers) {
    if (l.linear_attention) return "embedding with linear-attention layers is not supported yet";
    if (l.mla || l.deepseek_v4) return "embedding with latent-attention layers is not supported yet";
  }
  // A query-only layer attends over another layer's keys and values, which the dense path does
  // not hand on: it would look for projections the layer does not have.
  for (const LayerConfig& row : config.layers) {
    if (row.kv_shared_source) return "embedding with KV-shared layers is not supported yet";
  }
  // Every other layer graph, a Gemma backbone's included, embeds through the dense path.
  return std::nullopt;
}

bool has_embedding_dense(const ModelWeights& weights) {
  return weights.embedding_dense_0.has_value() && weights.embedding_dense_1.has_value();
}

MlxArray apply_embedding_dense(const ModelWeights& weights, const MlxArray& x) {
  if (!has_embedding_dense(weights)) return x;
  const MlxArray y = layers::qw_with_policy(x, *weights.embedding_dense_0, false, layers::QmmRows::kAlone);
  return layers::qw_with_policy(y, *weights.embedding_dense_1, false, layers::QmmRows::kAlone);
}

MlxArray select_embedding_targets(const MlxArray& hidden, std::span<const uint32_t> targets) {
  const std::vector<int32_t> s = hidden.shape();
  if (s.size() < 3) ZO_FATAL_TEXT("embedding target selection needs [B, S, D] hidden states");
  if (!targets.empty() && all_equal(targets)) {
    const int32_t t = static_cast<int32_t>(targets.front());
    return rows_from(hidden, t, t + 1);
  }
  MlxArray idx = MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(targets.data()), targets.size() * sizeof(uint32_t)),
      {static_cast<int32_t>(targets.size()), 1, 1}, MlxDtype::Uint32);
  idx = ops::broadcast_to(idx, {s[0], 1, s[2]});
  return ops::take_along_axis(hidden, idx, 1);
}

MlxArray pool_embedding_targets(const MlxArray& hidden, std::span<const uint32_t> targets) {
  const MlxArray sel = select_embedding_targets(hidden, targets);
  const std::vector<int32_t> s = sel.shape();
  return ops::reshape(sel, {s[0], s[2]});
}

std::pair<MlxArray, MlxArray> layer_forward_dense_embed(const ModelConfig& config, const LayerWeights& layer,
                                                        const MlxArray& hidden, size_t layer_index,
                                                        const MlxArray* prev, const std::vector<uint32_t>* targets,
                                                        const MlxArray* mask, const layers::LayerTuning* tuning) {
  const int32_t b = dim_of(hidden, 0), s = dim_of(hidden, 1);
  const forward::LayerGeometry g = forward::layer_geometry(config, layer_index, static_cast<uint64_t>(s));
  const float eps = config.rms_norm_eps;
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  const int32_t d = g.head_dim;
  const bool prof = embed_profile_active(s);
  ProfileClock::time_point t = ProfileClock::now();
  // Evaluates and times the stage that began at t; the next one begins now.
  auto stage = [&](std::size_t index, std::vector<const MlxArray*> arrays) {
    if (!prof) return;
    embed_profile_eval_elapsed(true, index, t, arrays);
    t = ProfileClock::now();
  };

  // Pre-norm, adding the previous layer's branch output to the residual.
  MlxArray h, n;
  if (prev) {
    std::tie(h, n) = layers::fused::add_rms_norm_pair(hidden, *prev, layer.attn_norm, eps);
  } else {
    h = hidden;
    n = mlx_sys::fast::rms_norm(hidden, &layer.attn_norm, eps);
  }
  stage(kEmbedStagePreNorm, {&h, &n});

  const bool has_targets = targets != nullptr && !targets->empty();
  const bool uniform_last = has_targets && targets->front() == static_cast<uint32_t>(s - 1) && all_equal(*targets);
  const bool query_only = uniform_last && !config.attn_output_gate && layer.q_proj && layer.k_proj;

  MlxArray q, k, v;
  std::optional<MlxArray> gate;
  int32_t sq = s, q_offset = 0;
  if (query_only) {
    // Only the last row is pooled: project and attend that one query per input.
    q = layers::qw_with_policy(select_embedding_targets(n, *targets), *layer.q_proj, false, layers::QmmRows::kAlone);
    k = layers::qw_with_policy(n, *layer.k_proj, false, layers::QmmRows::kAlone);
    v = layer.v_proj ? layers::qw_with_policy(n, *layer.v_proj, false, layers::QmmRows::kAlone) : ops::contiguous(k);
    sq = 1;
    q_offset = s - 1;
  } else {
    layers::QkvProjection p = layers::qkv_project_inner(config, layer, n, d, false, false, nullptr, eps, nullptr,
                                                        layers::QmmRows::kAlone, tuning);
    q = std::move(p.q);
    k = std::move(p.k);
    v = std::move(p.v);
    gate = std::move(p.gate);
  }
  stage(kEmbedStageProjections, {&q, &k, &v});
  if (d == 0) ZO_FATAL_TEXT("k projection output must divide by head_dim");
  const int32_t kv_heads = dim_of(k, 2) / d;

  const MlxArray values =
      layers::prepare_value_bhsd(ops::reshape(v, {b, s, kv_heads, d}), g.v_norm, kv_heads, d, s, eps);
  stage(kEmbedStageValues, {&values});
  // Queries take the routed form for short inputs or a single query row, keys for short inputs.
  MlxArray qh = norm_rope_heads(config, g, q, layer.q_norm, heads, sq, q_offset, s < 2 || sq == 1);
  const MlxArray kh = norm_rope_heads(config, g, k, layer.k_norm, kv_heads, s, 0, s < 2);
  stage(kEmbedStageQkNormRope, {&qh, &kh});
  if (uniform_last && !query_only) {
    const std::vector<int32_t> qs = qh.shape();
    qh = ops::slice(qh, {0, 0, s - 1, 0}, {qs[0], qs[1], s, qs[3]}, {1, 1, 1, 1});
    if (gate) *gate = rows_from(*gate, s - 1, s);
    sq = 1;
  }

  const MlxArray attn = layers::full_precision_attention_with_window(qh, kh, values, sq, mask, std::nullopt, false,
                                                                     config.attention_scale);
  stage(kEmbedStageAttention, {&attn});
  const MlxArray rows = layers::flatten_attention_output_bhsd(attn, sq, heads, d);
  if (!layer.o_proj) {
    ZO_ERROR("zo_mlx::embedding", "dense embed layer missing o_proj weight; inference will produce garbage output");
    ZO_FATAL_TEXT("dense embed layer must have o_proj");
  }
  // A backbone with an attention output gate (the shared projection gives it) gates the
  // attention before its output projection in its own forward; projecting the ungated rows
  // would give plainly other embeddings, so the gate (cut to the last row with the queries)
  // goes with them.
  MlxArray o = layers::attention_output_projection_with_policy(rows, gate ? &*gate : nullptr, *layer.o_proj, false,
                                                               layers::QmmRows::kAlone);
  // A backbone with an attention-output norm (the Gemma text layers) norms o before the
  // residual in its own forward; skipping it here would give plainly other embeddings.
  if (layer.attn_post_norm) o = mlx_sys::fast::rms_norm(o, &*layer.attn_post_norm, eps);

  if (uniform_last) h = rows_from(h, s - 1, s);
  auto [r, m] = layers::fused::add_rms_norm_pair(h, o, layer.ffn_norm, eps);
  stage(kEmbedStageOutput, {&o, &r});
  stage(kEmbedStageFfnInput, {&m});
  if (has_targets && !uniform_last) {
    r = select_embedding_targets(r, *targets);
    m = select_embedding_targets(m, *targets);
  }
  MlxArray f = feed_forward_of(config, layer, m, layer_index);
  stage(kEmbedStageFfn, {&f});
  return {std::move(r), std::move(f)};
}

namespace {

// The layer loop of the dense path; targets go to the last layer only. Returns the summed
// residual stream (one row per input when the last layer took the targets).
MlxArray dense_layers(const ModelConfig& config, const ModelWeights& weights, const MlxArray& hidden,
                      const std::vector<uint32_t>* targets, const MlxArray* mask) {
  if (weights.layers.empty()) {
    if (targets && !targets->empty()) return select_embedding_targets(hidden, *targets);
    return hidden;
  }
  // The family's route choices, the packed-or-separate projection of a chunk's rows included,
  // are the ones its own layers take.
  const layers::LayerTuning* tuning =
      forward::layer_tuning_of(families::family_modules_of(weights).standard_variant(config));
  MlxArray x = hidden;
  std::optional<MlxArray> branch;
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    const bool last = il + 1 == weights.layers.size();
    auto [r, f] = layer_forward_dense_embed(config, weights.layers[il], x, il, branch ? &*branch : nullptr,
                                            last ? targets : nullptr, mask, tuning);
    x = std::move(r);
    branch = std::move(f);
  }
  return ops::add(x, *branch);
}

}  // namespace

MlxArray forward_for_embedding_body(const ModelConfig& config, const ModelWeights& weights, const MlxArray& hidden,
                                    bool has_target, uint32_t target) {
  refuse_deraz_ariz(config);
  const int32_t t = dim_of(hidden, 1);
  std::optional<MlxArray> mask;
  if (embedding_graph_of(config) == EmbeddingGraph::BidirectionalDecoder) {
    mask = build_bidirectional_padding_mask(1, t, {static_cast<uint64_t>(t)}, hidden.dtype());
    has_target = false;
  }
  const std::vector<uint32_t> one{target};
  const MlxArray x = dense_layers(config, weights, hidden, has_target ? &one : nullptr, mask ? &*mask : nullptr);
  return final_norm_of(config, weights, x);
}

MlxArray forward_for_embedding(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> tokens,
                               bool has_target, uint32_t target) {
  if (embedding_graph_of(config) == EmbeddingGraph::Gemma3Encoder) {
    TokenRows one{std::vector<uint32_t>(tokens.begin(), tokens.end())};
    return forward_for_embedding_gemma3_batch(config, weights, one).hidden;
  }
  refuse_deraz_ariz(config);
  TokenRows one{std::vector<uint32_t>(tokens.begin(), tokens.end())};
  const MlxArray hidden = build_embedding_batch_hidden(config, weights, one, 1, tokens.size());
  return forward_for_embedding_body(config, weights, hidden, has_target, target);
}

MlxArray forward_for_embedding_batch_body(const ModelConfig& config, const ModelWeights& weights,
                                          const MlxArray& hidden, const std::vector<uint32_t>* targets,
                                          const std::vector<uint64_t>* lengths) {
  refuse_deraz_ariz(config);
  const int32_t b = dim_of(hidden, 0), s = dim_of(hidden, 1);
  std::optional<MlxArray> mask;
  if (embedding_graph_of(config) == EmbeddingGraph::BidirectionalDecoder) {
    std::vector<uint64_t> rows(static_cast<size_t>(b), static_cast<uint64_t>(s));
    if (lengths && lengths->size() == static_cast<size_t>(b)) rows = *lengths;
    mask = build_bidirectional_padding_mask(b, s, rows, hidden.dtype());
  }
  const MlxArray x = dense_layers(config, weights, hidden, targets, mask ? &*mask : nullptr);
  const ProfileClock::time_point t_final = ProfileClock::now();
  MlxArray y = final_norm_of(config, weights, x);
  embed_profile_eval_elapsed(embed_profile_active(s), kEmbedStageFinalNorm, t_final, {&y});
  if (targets && !targets->empty()) y = ops::reshape(y, {b, dim_of(y, 2)});
  return ops::astype(y, MlxDtype::Float32);
}

EmbeddingBatchForward forward_for_embedding_batch(const ModelConfig& config, const ModelWeights& weights,
                                                  const TokenRows& seqs, const std::vector<uint32_t>* targets) {
  if (embedding_graph_of(config) == EmbeddingGraph::Gemma3Encoder)
    return forward_for_embedding_gemma3_batch(config, weights, seqs);
  refuse_deraz_ariz(config);
  EmbeddingBatchForward out;
  uint64_t longest = 0;
  for (const auto& s : seqs) {
    out.lengths.push_back(s.size());
    longest = std::max<uint64_t>(longest, s.size());
  }
  if (embedding_graph_of(config) == EmbeddingGraph::BidirectionalDecoder) targets = nullptr;
  // Under embed profiling a batch whose longest input has two tokens or more times its hidden
  // build and counts itself.
  const bool prof = longest >= 2 && profile_env_enabled(kEmbedProfileSwitch);
  if (prof) record_embed_batch(weights.layers.size(), seqs.size(), longest);
  const ProfileClock::time_point t_hidden = ProfileClock::now();
  const MlxArray hidden = build_embedding_batch_hidden(config, weights, seqs, seqs.size(), longest);
  embed_profile_eval_elapsed(prof, kEmbedStageHidden, t_hidden, {&hidden});
  out.hidden = forward_for_embedding_batch_body(config, weights, hidden, targets, &out.lengths);
  return out;
}

// --- Gemma 3 bidirectional encoder ---

MlxArray gemma3_clip_residual(const MlxArray& a, const MlxArray& b) {
  if (a.dtype() != MlxDtype::Float16) return ops::add(a, b);
  const MlxArray sum = ops::add(ops::astype(a, MlxDtype::Float32), ops::astype(b, MlxDtype::Float32));
  const MlxArray lo = MlxArray::from_f32(-65504.0f), hi = MlxArray::from_f32(65504.0f);
  return ops::astype(ops::clip(sum, lo, hi), MlxDtype::Float16);
}

namespace {

using PaddingMaskKey = std::tuple<int32_t, uint64_t, std::vector<uint64_t>>;
thread_local std::map<PaddingMaskKey, MlxArray> t_padding_masks;

}  // namespace

MlxArray build_bidirectional_padding_mask(uint64_t batch, uint64_t seq, const std::vector<uint64_t>& lengths,
                                          MlxDtype dtype) {
  PaddingMaskKey key{static_cast<int32_t>(dtype), seq, lengths};
  if (auto it = t_padding_masks.find(key); it != t_padding_masks.end()) return it->second;
  const size_t n = static_cast<size_t>(batch * seq * seq);
  const std::vector<int32_t> shape{static_cast<int32_t>(batch), 1, static_cast<int32_t>(seq),
                                   static_cast<int32_t>(seq)};
  auto fill = [&](auto neg_inf, auto& buf) {
    for (size_t r = 0; r < lengths.size() && r < batch; ++r) {
      const uint64_t len = lengths[r];
      if (len > seq) {
        throw std::out_of_range("padding mask row length " + std::to_string(len) + " beyond padded length " +
                                std::to_string(seq));
      }
      if (len == seq) continue;
      for (uint64_t q = 0; q < seq; ++q) {
        auto* row = buf.data() + (r * seq + q) * seq;
        for (uint64_t k = len; k < seq; ++k) row[k] = neg_inf;
      }
    }
  };
  MlxArray mask;
  if (dtype == MlxDtype::Bfloat16) {
    std::vector<uint16_t> buf(n, 0);
    fill(uint16_t{0xFF80}, buf);
    std::vector<uint8_t> bytes(n * 2);
    std::memcpy(bytes.data(), buf.data(), bytes.size());
    mask = MlxArray::from_owned_bytes(std::move(bytes), shape, MlxDtype::Bfloat16);
  } else {
    std::vector<float> buf(n, 0.0f);
    fill(-std::numeric_limits<float>::infinity(), buf);
    std::vector<uint8_t> bytes(n * 4);
    std::memcpy(bytes.data(), buf.data(), bytes.size());
    mask = MlxArray::from_owned_bytes(std::move(bytes), shape, MlxDtype::Float32);
    if (dtype != MlxDtype::Float32) mask = ops::astype(mask, dtype);
  }
  mlx_sys::eval({&mask});
  if (t_padding_masks.size() > 63) t_padding_masks.clear();
  t_padding_masks.emplace(std::move(key), mask);
  return mask;
}

MlxArray forward_for_embedding_gemma3_batch_body(const ModelConfig& config, const ModelWeights& weights,
                                                 const MlxArray& hidden, const MlxArray* mask) {
  const int32_t b = dim_of(hidden, 0), s = dim_of(hidden, 1);
  const float eps = config.rms_norm_eps;
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  const layers::LayerTuning* tuning =
      forward::layer_tuning_of(families::family_modules_of(weights).standard_variant(config));
  MlxArray x = hidden;
  std::optional<MlxArray> p;
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    const LayerWeights& layer = weights.layers[il];
    const forward::LayerGeometry g = forward::layer_geometry(config, il);
    MlxArray res, n;
    if (!p) {
      res = x;
      n = mlx_sys::fast::rms_norm(x, &layer.attn_norm, eps);
    } else if (x.dtype() == MlxDtype::Float16) {
      res = gemma3_clip_residual(x, *p);
      n = mlx_sys::fast::rms_norm(res, &layer.attn_norm, eps);
    } else {
      std::tie(res, n) = layers::fused::add_rms_norm_pair(x, *p, layer.attn_norm, eps);
    }
    const int32_t d = g.head_dim;
    layers::QkvProjection pr = layers::qkv_project_inner(config, layer, n, d, false, false, nullptr, eps, nullptr,
                                                         layers::QmmRows::kAlone, tuning);
    if (d == 0) ZO_FATAL_TEXT("k projection output must divide by head_dim");
    const int32_t kv_heads = dim_of(pr.k, 2) / d;
    const MlxArray values =
        layers::prepare_value_bhsd(ops::reshape(pr.v, {b, s, kv_heads, d}), g.v_norm, kv_heads, d, s, eps);
    const MlxArray qh = norm_rope_heads(config, g, pr.q, layer.q_norm, heads, s, 0, true);
    const MlxArray kh = norm_rope_heads(config, g, pr.k, layer.k_norm, kv_heads, s, 0, true);
    // An explicit mask (or none: every key visible) replaces the causal mode: this is an
    // encoder, and the attention's default causal mode would hide every later token from each
    // position (plainly other embeddings).
    MlxArray attn;
    if (mask) {
      attn = layers::full_precision_attention_with_window(qh, kh, values, s, mask, std::nullopt, false,
                                                          config.attention_scale);
    } else {
      const MlxArray all = MlxArray::from_f32(0.0f);
      attn = layers::full_precision_attention_with_window(qh, kh, values, s, &all, std::nullopt, false,
                                                          config.attention_scale);
    }
    const MlxArray rows = layers::flatten_attention_output_bhsd(attn, s, heads, d);
    if (!layer.o_proj) ZO_FATAL_TEXT("embeddinggemma layer must have o_proj");
    MlxArray a = layers::qw_with_policy(rows, *layer.o_proj, false, layers::QmmRows::kAlone);
    if (layer.attn_post_norm) a = mlx_sys::fast::rms_norm(a, &*layer.attn_post_norm, eps);
    MlxArray x2 = gemma3_clip_residual(res, a);
    const MlxArray m = mlx_sys::fast::rms_norm(x2, &layer.ffn_norm, eps);
    p = feed_forward_of(config, layer, m, il);
    x = std::move(x2);
  }
  if (p) x = gemma3_clip_residual(x, *p);
  return final_norm_of(config, weights, x);
}

EmbeddingBatchForward forward_for_embedding_gemma3_batch(const ModelConfig& config, const ModelWeights& weights,
                                                         const TokenRows& seqs) {
  EmbeddingBatchForward out;
  uint64_t longest = 0;
  for (const auto& s : seqs) {
    out.lengths.push_back(s.size());
    longest = std::max<uint64_t>(longest, s.size());
  }
  const MlxArray hidden = build_embedding_batch_hidden(config, weights, seqs, seqs.size(), longest);
  const MlxArray mask = build_bidirectional_padding_mask(seqs.size(), longest, out.lengths, hidden.dtype());
  out.hidden = forward_for_embedding_gemma3_batch_body(config, weights, hidden, &mask);
  return out;
}

}  // namespace zo::model::embedding
