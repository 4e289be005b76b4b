// The post-attention half of the standard decoder layer (see standard_layer.h).
#include <atomic>
#include <initializer_list>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/forward/standard_layer.h"
#include "model/layers/family.h"
#include "model/layers/ffn.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_graphs.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"
#include "model/weights/weight_rotation.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;

namespace {

// The last row of a [B, S, X] array (the array itself when it has one row or fewer axes).
MlxArray last_row(const MlxArray& x) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() < 2 || s[1] <= 1) return x;
  std::vector<int32_t> start(s.size(), 0), stop = s, strides(s.size(), 1);
  start[1] = s[1] - 1;
  return ops::slice(x, start, stop, strides);
}

bool has_per_layer_gate(const LayerWeights& l) {
  return l.per_layer_post_norm && l.per_layer_gate && l.per_layer_proj_w;
}

// The per-layer input gate of the Gemma families: p = norm(proj(gelu(gate(h2)) * input)); a
// one-position step takes the variant's product when it gives one.
MlxArray per_layer_input_gate(const ModelConfig& config, const LayerWeights& l, const MlxArray& h2,
                              const MlxArray& per_layer_input, mlx_sys::ops::QmmRows rows,
                              const StandardLayerVariant* variant) {
  const MlxArray g = layers::qw_with_policy(h2, *l.per_layer_gate, false, rows);
  std::optional<MlxArray> p;
  const std::vector<int32_t> gs = g.shape();
  if (gs.size() >= 2 && gs[1] == 1 && variant != nullptr && variant->per_layer_input_gate_product != nullptr) {
    if (auto prod = variant->per_layer_input_gate_product(config, g, per_layer_input)) {
      p = layers::qw_with_policy(*prod, *l.per_layer_proj_w, false, rows);
    }
  }
  if (!p) {
    const QuantizedWeight& w = *l.per_layer_proj_w;
    if (w.is_quantized() && w.is_fused_qmm_quantized()) {
      layers::fused::QuantArgs q{&w.weight, &*w.scales, w.biases ? &*w.biases : nullptr, w.group_size, w.bits};
      p = layers::fused::gelu_approx_mul_quantized_matmul(g, per_layer_input, q, rows);
    } else {
      p = layers::qw_with_policy(layers::fused::gelu_approx_mul(g, per_layer_input), w, false, rows);
    }
  }
  return mlx_sys::fast::rms_norm(*p, &*l.per_layer_post_norm, config.rms_norm_eps);
}

// One token's residual add, feed-forward norm, SwiGLU feed-forward and second residual add as
// one node (mlx_sys::ops::ffn_decode_block), bitwise what the separate steps below build: the
// products, norm and adds of a decode step then run in one pool job instead of a hand-off per
// stage. Only for the plain SwiGLU of quantised bfloat16 layers without linear biases, input
// transforms or a post-norm, outside the Qwen families (their one-row decode takes its own
// matrix-vector kernels); nothing otherwise, or when the node declines. Off outside tests: on
// an idle machine a step is about 2 % faster, but where the host takes CPUs away a descheduled
// thread holds up every stage after its claimed items.
std::atomic<bool> g_ffn_decode_block{false};

std::optional<MlxArray> ffn_decode_block(const ModelConfig& config, const LayerWeights& l, const MlxArray& residual,
                                         const MlxArray& attn) {
  if (!g_ffn_decode_block.load(std::memory_order_relaxed)) return std::nullopt;
  if (config.gemma_family || config.deepseek_v4 || layers::uses_qwen_ffn_graphs(config) ||
      config.traits().ffn_activation != core::FfnActivation::Default)
    return std::nullopt;
  if (residual.dtype() != MlxDtype::Bfloat16 || l.ffn_smoothing || !l.down_proj) return std::nullopt;
  const WeightRotationMode rotation = weight_rotation_mode();
  if (rotation == WeightRotationMode::Enable || rotation == WeightRotationMode::Apply) return std::nullopt;
  const bool packed = l.gate_up_proj.has_value();
  if (!packed && (!l.gate_proj || !l.up_proj)) return std::nullopt;
  const QuantizedWeight& first = packed ? *l.gate_up_proj : *l.gate_proj;
  std::vector<const QuantizedWeight*> matrices = {&first, &*l.down_proj};
  if (!packed) matrices.push_back(&*l.up_proj);
  const mlx_sys::QuantMode mode = first.mlx_quantization_mode();
  for (const QuantizedWeight* w : matrices) {
    if (!w->scales || w->bias || w->mlx_quantization_mode() != mode || w->group_size != first.group_size ||
        w->bits != first.bits)
      return std::nullopt;
  }
  auto proj = [&](const QuantizedWeight& w) {
    return mlx_sys::ops::QuantProj{&w.weight, &*w.scales,
                                   mode == mlx_sys::QuantMode::Affine && w.biases ? &*w.biases : nullptr};
  };
  const mlx_sys::ops::QuantProj gate = proj(first), down = proj(*l.down_proj);
  std::optional<mlx_sys::ops::QuantProj> up;
  if (!packed) up = proj(*l.up_proj);
  return mlx_sys::ops::ffn_decode_block(residual, attn, l.ffn_norm, config.rms_norm_eps, gate, up ? &*up : nullptr,
                                        down, first.group_size, first.bits, mlx_sys::quant_mode_text(mode));
}

}  // namespace

void set_ffn_decode_block_for_testing(bool enabled) { g_ffn_decode_block.store(enabled); }

MlxArray moe_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n, uint64_t layer_index,
                          mlx_sys::ops::QmmRows rows, bool decode_prof, bool prefill_prof) {
  ProfileClock::time_point t = ProfileClock::now();
  auto [indices, weights] = layers::moe_route(config, layer, n, rows);
  forward_profile_eval_elapsed(decode_prof, prefill_prof, kStageMoeRouter, t, {&indices, &weights});
  std::optional<MlxArray> shared;
  if (layers::has_shared_expert(layer)) {
    t = ProfileClock::now();
    shared = layers::shared_expert_forward(config, layer, n, rows);
    forward_profile_eval_elapsed(decode_prof, prefill_prof, kStageMoeSharedExpert, t, {&*shared});
  }
  const MlxArray* shared_out = shared ? &*shared : nullptr;
  std::optional<MlxArray> out = layers::compiled_moe_layer(config, layer, n, indices, weights, shared_out, layer_index);
  if (!out) out = layers::moe_experts_forward_impl(config, layer, n, indices, weights, nullptr, shared_out);
  if (layer.ffn_post_norm) out = mlx_sys::fast::rms_norm(*out, &*layer.ffn_post_norm, config.rms_norm_eps);
  return std::move(*out);
}

MlxArray layer_shell_post_attention(const ModelConfig& config, const LayerWeights& layer, const MlxArray& residual,
                                    const MlxArray& attn, int32_t seq, size_t layer_index,
                                    const MlxArray* per_layer_input_in, bool last_row_only, uint32_t profile_flags,
                                    std::optional<ProfileClock::time_point> layer_start, mlx_sys::ops::QmmRows qmm_rows,
                                    const StandardLayerVariant* variant) {
  const bool profiled = (profile_flags & kProfileAny) != 0;
  const bool decode_prof = (profile_flags & 0xFF00) != 0;
  const bool prefill_prof = (profile_flags & 0xFF0000) != 0;
  const ProfileClock::time_point t0 = ProfileClock::now();
  auto stage = [&](size_t index, ProfileClock::time_point start, std::initializer_list<const MlxArray*> arrays) {
    if (profiled) forward_profile_eval_elapsed(decode_prof, prefill_prof, index, start, arrays);
  };
  auto finish = [&](const MlxArray& out) {
    if (layer_start) stage(kStagePostAttn, *layer_start, {&out});
  };
  const bool last_row_prefill = seq >= 2 && last_row_only;
  const float eps = config.rms_norm_eps;
  const bool gate_present = has_per_layer_gate(layer);

  // The direct native Gemma block. When it declines (a failed native call has its last error
  // taken and dropped by the fused-call wrapper) the half below computes the same block with
  // plain operations: residual add and norm, the packed gate-up product with the GELU gate, the
  // down product, the output norm and the layer scalar.
  if (!per_layer_input_in && profile_flags == 0 && !last_row_prefill && !gate_present && !layer.router_proj) {
    if (auto out = layers::direct_gelu_post_attention_block(config, layer, residual, attn, qmm_rows))
      return std::move(*out);
  }

  // Compiled verify-window feed-forward (declines outside Qwen verify windows).
  if (!per_layer_input_in && profile_flags == 0 && !last_row_prefill && !gate_present && !layer.layer_scalar &&
      !layer.router_proj) {
    if (auto out = layers::qwen_compiled_split_verify_ffn_plus_residual(config, layer, attn, residual, qmm_rows)) {
      stage(kStagePostAttnResidualNorm, t0, {&*out});
      finish(*out);
      return std::move(*out);
    }
  }

  // One token through a plain SwiGLU block as one node: a test hook, off outside tests
  // (set_ffn_decode_block_for_testing), bitwise the separate steps below.
  if (!per_layer_input_in && profile_flags == 0 && seq == 1 && !gate_present && !layer.router_proj &&
      !layer.ffn_post_norm && !layer.layer_scalar) {
    if (auto out = ffn_decode_block(config, layer, residual, attn)) return std::move(*out);
  }

  // Residual and feed-forward input.
  const MlxArray* per_layer_input = per_layer_input_in;
  std::optional<MlxArray> pli_last;
  MlxArray h, n;
  if (!last_row_prefill) {
    auto pair = layers::fused::add_rms_norm_pair(residual, attn, layer.ffn_norm, eps);
    h = std::move(pair.first);
    n = std::move(pair.second);
  } else {
    if (per_layer_input && per_layer_input->ndim() >= 2 && per_layer_input->shape()[1] >= 2) {
      pli_last = last_row(*per_layer_input);
      per_layer_input = &*pli_last;
    }
    if (variant != nullptr && variant->last_row_residual_only != nullptr &&
        variant->last_row_residual_only(config, seq)) {
      auto pair = layers::fused::add_rms_norm_pair(last_row(residual), last_row(attn), layer.ffn_norm, eps);
      h = std::move(pair.first);
      n = std::move(pair.second);
    } else {
      const bool attn_one_row = attn.ndim() >= 2 && attn.shape()[1] == 1;
      const MlxArray r = attn_one_row ? last_row(residual) : residual;
      h = last_row(ops::add(r, attn));
      n = mlx_sys::fast::rms_norm(h, &layer.ffn_norm, eps);
    }
  }
  stage(kStagePostAttnResidualNorm, t0, {&h, &n});

  const bool skip_last_ffn_packed = last_row_prefill && variant != nullptr &&
                                    variant->skip_last_ffn_packed != nullptr &&
                                    variant->skip_last_ffn_packed(config, seq);
  layers::ScopedLayerFlag skip_scope(layers::LayerFlag::kPrefillSkipLastFfnPacked, skip_last_ffn_packed);

  // Dense feed-forward.
  const ProfileClock::time_point t_ffn = ProfileClock::now();
  const MlxArray* ffn_post = layer.ffn_post_norm ? &*layer.ffn_post_norm : nullptr;
  const int32_t n_rows = n.ndim() >= 2 ? n.shape()[n.ndim() - 2] : 1;
  const bool plus_residual =
      seq == 1 && !layer.router_proj && !ffn_post && !gate_present && !layer.layer_scalar && !per_layer_input_in;
  std::optional<MlxArray> experts;
  if (layer.router_proj && variant != nullptr && variant->expert_feed_forward != nullptr) {
    experts = variant->expert_feed_forward(config, layer, n, h, seq, layer_index,
                                           (profile_flags & kProfileLayerTimer) != 0, qmm_rows);
  }
  MlxArray ffn;
  if (experts) {
    ffn = std::move(*experts);
  } else if (layer.router_proj) {
    ffn = moe_feed_forward(config, layer, n, layer_index, qmm_rows, profiled && decode_prof, profiled && prefill_prof);
  } else if (n_rows >= 2 && n_rows <= 8 && fastpath::gemma_mt_perpos_ffn_enabled() &&
             fastpath::multi_token_f32_attention_enabled() && n.ndim() == 3) {
    std::vector<MlxArray> rows;
    const std::vector<int32_t> ns = n.shape();
    for (int32_t r = 0; r < n_rows; ++r) {
      const MlxArray row = ops::slice(n, {0, r, 0}, {1, r + 1, ns[2]}, {1, 1, 1});
      rows.push_back(layers::ffn_swiglu_with_policy(config, layer, row, ffn_post, layer_index, false, qmm_rows,
                                                    layer_tuning_of(variant)));
    }
    std::vector<const MlxArray*> ptrs;
    for (const MlxArray& r : rows) ptrs.push_back(&r);
    ffn = ops::concatenate(ptrs, 1);
  } else if (plus_residual) {
    MlxArray out = layers::ffn_swiglu_plus_residual(config, layer, n, layer_index, h, qmm_rows);
    stage(kStagePostAttnFfn, t_ffn, {&out});
    finish(out);
    return out;
  } else {
    ffn = layers::ffn_swiglu_with_policy(config, layer, n, ffn_post, layer_index, false, qmm_rows,
                                         layer_tuning_of(variant));
  }
  stage(kStagePostAttnFfn, t_ffn, {&ffn});

  // Tail: second residual, per-layer input gate, layer scalar.
  const ProfileClock::time_point t_tail = ProfileClock::now();
  MlxArray out;
  if (gate_present && per_layer_input) {
    const MlxArray h2 = ops::add(h, ffn);
    const MlxArray p = per_layer_input_gate(config, layer, h2, *per_layer_input, qmm_rows, variant);
    out = layer.layer_scalar ? layers::add_then_multiply_scalar(h2, p, *layer.layer_scalar) : ops::add(h2, p);
  } else {
    out = layer.layer_scalar ? layers::add_then_multiply_scalar(h, ffn, *layer.layer_scalar) : ops::add(h, ffn);
  }
  stage(kStagePostAttnResidualGate, t_tail, {&out});
  finish(out);
  return out;
}

}  // namespace zo::model::forward
