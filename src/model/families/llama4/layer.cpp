// The Llama 4 layer: interleaved rotary layers with weightless query/key norms, rotary-free
// layers whose queries are scaled by a position temperature, and, every `layer_freq`-th layer,
// one routed expert per token (its input scaled by the expert's sigmoid score) plus an ungated
// shared expert; the other layers run a dense SwiGLU.
#include <cmath>
#include <vector>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/family_blocks.h"
#include "model/families/llama4/layer.h"
#include "model/forward/forward_error.h"
#include "model/hooks/layer_graph.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model::families {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// Weightless norm of the rotated queries and keys.
constexpr float kLlama4QkNormEps = 1e-6f;

// [1, 1, S, 1] float32: log(floor(t / floor) + 1) * scale + 1 for t = p + 1, ..., p + S.
MlxArray temperature_factor(const ModelConfig& cfg, uint64_t p, int32_t s) {
  std::vector<float> f(static_cast<size_t>(s));
  for (int32_t j = 0; j < s; ++j) {
    const float t = static_cast<float>(p + static_cast<uint64_t>(j) + 1);
    f[static_cast<size_t>(j)] =
        std::log(std::floor(t / cfg.attn_temperature_floor) + 1.0f) * cfg.attn_temperature_scale + 1.0f;
  }
  return ops::reshape(MlxArray::from_f32_slice(f), {1, 1, s, 1});
}

MlxArray llama4_attention(const LayerCall& c, const MlxArray& h) {
  const ModelConfig& cfg = c.config;
  const forward::LayerGeometry g = forward::layer_geometry(cfg, c.layer_index);
  const int32_t s = c.hidden.shape().at(1);
  const layers::QkvProjection p =
      layers::qkv_project_inner(cfg, c.layer, h, g.head_dim, false, false, nullptr, cfg.rms_norm_eps, nullptr, c.rows);
  MlxArray q = heads_first(p.q, g.head_dim);
  MlxArray k = heads_first(p.k, g.head_dim);
  const MlxArray v = heads_first(p.v, g.head_dim);
  const uint64_t interval = cfg.no_rope_layer_interval;
  const bool rotary = interval == 0 || (c.layer_index + 1) % interval != 0;
  if (rotary) {
    const std::optional<float> base = g.rope_freqs ? std::nullopt : std::optional<float>(g.rope_theta);
    const int32_t offset = static_cast<int32_t>(c.position_offset);
    q = mlx_sys::fast::rms_norm(mlx_sys::fast::rope(q, g.rope_dims, true, base, 1.0f, offset, g.rope_freqs), nullptr,
                                kLlama4QkNormEps);
    k = mlx_sys::fast::rms_norm(mlx_sys::fast::rope(k, g.rope_dims, true, base, 1.0f, offset, g.rope_freqs), nullptr,
                                kLlama4QkNormEps);
  } else if (cfg.attn_temperature_scale > 0) {
    q = ops::astype(ops::multiply(q, temperature_factor(cfg, c.position_offset, s)), q.dtype());
  }
  const KvPair kv = append_family_kv(c, g, k, v, c.mask);
  const MlxArray attn =
      layers::full_precision_attention_with_window(q, kv.k, kv.v, s, c.mask, std::nullopt, false, cfg.attention_scale);
  if (!c.layer.o_proj) ZO_FATAL_TEXT("LLaMA4 layer must have o_proj");
  return layers::qw_with_policy(heads_flat(attn), *c.layer.o_proj, false, c.rows);
}

// One expert per token: the expert sees h2 times sigmoid(its router logit) and is weighted 1;
// the shared expert sees h2 itself.
MlxArray llama4_experts(const LayerCall& c, const MlxArray& h2) {
  if (!c.layer.router_proj) ZO_FATAL_TEXT("LLaMA4 MoE layer must have router_proj");
  const MlxArray logits = layers::qw_with_policy(h2, *c.layer.router_proj, false, c.rows);
  const auto [index, logit] = layers::top_k_by_argpartition(logits, c.config.expert_count, 1, false);
  const MlxArray score = ops::astype(ops::sigmoid(ops::astype(logit, MlxDtype::Float32)), h2.dtype());
  const MlxArray ones = ops::broadcast_to(ops::astype(MlxArray::from_f32(1.0f), h2.dtype()), index.shape());
  const MlxArray shared = layers::shared_expert_forward(c.config, c.layer, h2, c.rows);
  return layers::moe_experts_forward_impl(c.config, c.layer, ops::multiply(h2, score), index, ones, nullptr, &shared);
}

}  // namespace

MlxArray llama4_layer(const LayerCall& c) {
  const ModelConfig& cfg = c.config;
  const MlxArray h = mlx_sys::fast::rms_norm(c.hidden, &c.layer.attn_norm, cfg.rms_norm_eps);
  const MlxArray r = ops::add(c.hidden, llama4_attention(c, h));
  const MlxArray h2 = mlx_sys::fast::rms_norm(r, &c.layer.ffn_norm, cfg.rms_norm_eps);
  const uint64_t freq = cfg.layer_freq;
  const bool moe = cfg.expert_count != 0 && freq != 0 && c.layer_index % freq == freq - 1;
  if (moe) return ops::add(r, llama4_experts(c, h2));
  return ops::add(r, checked_dense_swiglu(c, h2, "LLaMA4 dense FFN layer must have gate_proj",
                                          "LLaMA4 dense FFN layer must have up_proj",
                                          "LLaMA4 dense FFN layer must have down_proj"));
}

}  // namespace zo::model::families
