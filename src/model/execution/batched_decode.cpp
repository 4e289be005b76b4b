#include "model/execution/batched_decode.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/check.h"
#include "base/env.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/row_sharing.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_dispatch.h"
#include "model/forward/layer_geometry.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/family_hooks.h"
#include "model/kv/attention_mask.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/embedding.h"
#include "model/layers/family.h"
#include "model/layers/ffn.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"
#include "model/linear_attention/conv_norm.h"
#include "model/linear_attention/core.h"
#include "model/linear_attention/gated_delta.h"
#include "model/linear_attention/inputs.h"
#include "model/linear_attention/post_input.h"
#include "model/profile/forward_profile.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using mlx_sys::ops::QmmRows;

namespace {

// The rows of a step are positions decoded together, unless each must equal its own decode.
QmmRows step_rows(bool batch_invariant) { return batch_invariant ? QmmRows::kAlone : QmmRows::kShared; }

const std::vector<int32_t> kUnit4 = {1, 1, 1, 1};

bool layer_has_experts(const LayerWeights& l) {
  return l.router_proj.has_value() || l.gate_up_exps.has_value() || l.gate_exps.has_value() || l.up_exps.has_value() ||
         l.down_exps.has_value();
}

template <typename T>
MlxArray host_array(const std::vector<T>& v, const std::vector<int32_t>& shape, MlxDtype dtype) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T));
  return MlxArray::from_raw_data(bytes, shape, dtype);
}

// Row r of a [rows, T, width] array, as [1, T, width].
MlxArray batch_row(const MlxArray& a, int32_t r) {
  const std::vector<int32_t> s = a.shape();
  return ops::slice(a, {r, 0, 0}, {r + 1, s[1], s[2]}, {1, 1, 1});
}

// The rows joined along the first axis (the one row itself when there is one).
MlxArray join_rows(const std::vector<MlxArray>& rows) {
  if (rows.size() == 1) return rows.front();
  std::vector<const MlxArray*> refs;
  refs.reserve(rows.size());
  for (const MlxArray& r : rows) refs.push_back(&r);
  return ops::concatenate(refs, 0);
}

// Rows of a [rows, 1, width] projection, each normed and rotated at its own position:
// [rows, heads, 1, head_dim], in one op of each over all rows; under the shared cos/sin table
// route of the chunk forward the rows go one at a time.
MlxArray per_row_qk(const ModelConfig& c, const forward::LayerGeometry& g, const MlxArray& proj, const MlxArray* norm,
                    int32_t heads, const std::vector<int32_t>& offsets, const MlxArray& positions) {
  const int32_t d = g.head_dim;
  if (!layers::layer_flag(layers::LayerFlag::kReuseRope))
    return layers::qk_norm_rope_rows_bhsd(proj, norm, heads, d, g.rope_dims, g.rope_theta, positions, c.rms_norm_eps,
                                          g.rope_freqs);
  const bool direct = layers::direct_qk_norm_rope_route_enabled_for_family(c.traits(), norm != nullptr);
  std::vector<MlxArray> rows;
  rows.reserve(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const MlxArray row = batch_row(proj, static_cast<int32_t>(i));
    if (direct) {
      rows.push_back(layers::qk_norm_rope_bhsd_from_proj_with_route(row, norm, heads, d, 1, g.rope_dims, g.rope_theta,
                                                                    offsets[i], c.rms_norm_eps, g.rope_freqs, true));
      continue;
    }
    MlxArray x = layers::qk_norm_bhsd_from_proj(row, norm, heads, d, 1, c.rms_norm_eps);
    if (g.rope_dims > 0)
      x = layers::rope_bhsd_batch_offset_safe(x, g.rope_dims, g.rope_theta, offsets[i], g.rope_freqs);
    rows.push_back(std::move(x));
  }
  return join_rows(rows);
}

// The validity lengths of the rows: each row's cached tokens plus its new one (a count already
// at the largest value stays there).
std::vector<uint64_t> valid_lengths(const std::vector<uint64_t>& lens, std::size_t rows) {
  std::vector<uint64_t> valid;
  valid.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    valid.push_back(lens[r] == std::numeric_limits<uint64_t>::max() ? lens[r] : lens[r] + 1);
  }
  return valid;
}

// ZO_MLX_BATCHED_MOE_ROW_EXACT, read on every call: "1", "on", "yes", "true" (any case, blanks
// around ignored) run each row's router and experts by themselves, "0", "no", "off", "false"
// all rows at once; anything else leaves it to the family's traits (on for the Qwen hybrid
// families and for qwen3 with routed experts).
bool moe_row_exact(const ModelConfig& c) {
  if (const std::optional<std::string> raw = base::env_bytes_now("ZO_MLX_BATCHED_MOE_ROW_EXACT")) {
    const std::string_view v = base::trim_ascii_white_space(*raw);
    if (base::parse_flag(v)) return true;
    if (base::parse_off_flag(v)) return false;
  }
  using Default = core::BatchedMoeRowExact;
  const Default d = c.traits().batched_moe_row_exact;
  return d == Default::On || (d == Default::WithRoutedExperts && c.expert_count != 0);
}

// ZO_MLX_BATCHED_PROFILE, read once: a diagnostic that evaluates each stage of every
// full-attention layer and adds its wall time to this thread's totals.
constinit fastpath::SwitchCell<bool> g_batched_profile;
bool batched_profile_enabled() {
  return g_batched_profile.get([] {
    const std::optional<std::string> raw = base::env_bytes_now("ZO_MLX_BATCHED_PROFILE");
    return raw && base::parse_flag(*raw);
  });
}

thread_local BatchedProfileTotals t_profile;

// Evaluates `arrays` and adds the microseconds since `start` to the stage's total; `start`
// moves to now.
void profile_stage(BatchedProfileStage stage, ProfileClock::time_point& start,
                   std::initializer_list<const MlxArray*> arrays) {
  mlx_sys::eval(std::vector<const MlxArray*>(arrays));
  const ProfileClock::time_point now = ProfileClock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  const auto i = static_cast<std::size_t>(stage);
  t_profile.stages[i] += 1;
  unsigned __int128& total = t_profile.micros[i];
  const auto add = static_cast<unsigned __int128>(micros < 0 ? 0 : micros);
  total = total > ~static_cast<unsigned __int128>(0) - add ? ~static_cast<unsigned __int128>(0) : total + add;
  start = now;
}

// The post-attention shell of batch-invariant rows in one pass, where a one-row step runs the
// fused feed-forward kernels (gate-up with SiLU, down with the residual): the first residual
// and its norm, then those kernels over all rows, each row computed as the one-row step
// computes it. Nothing where a one-row step takes another route (a verify step's compiled
// feed-forward, a router, a post norm, a per-layer gate or layer scalar, a family other than
// Qwen's, or kernels that decline).
std::optional<MlxArray> invariant_rows_post_attention(const ModelConfig& c, const LayerWeights& layer,
                                                      const MlxArray& x, const MlxArray& attn) {
  if (c.gemma_family || layer.router_proj || layer.ffn_post_norm || layer.layer_scalar) return std::nullopt;
  if (layer.per_layer_post_norm && layer.per_layer_gate && layer.per_layer_proj_w) return std::nullopt;
  if (fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify)) return std::nullopt;
  auto [h, n] = layers::fused::add_rms_norm_pair(x, attn, layer.ffn_norm, c.rms_norm_eps);
  return layers::ffn_swiglu_rows_plus_residual(c, layer, n, h);
}

// A feed-forward of plain projections only: no router, experts or shared experts, and gate,
// up and down projections (packed or not) that are not quantised.
bool dense_feed_forward(const LayerWeights& layer) {
  if (layer.router_proj || layer.gate_up_exps || layer.gate_exps || layer.up_exps || layer.down_exps ||
      layer.shared_gate_proj || layer.shared_up_proj || layer.shared_gate_up_proj || layer.shared_down_proj ||
      layer.per_layer_gate || layer.per_layer_proj_w || layer.ffn_smoothing) {
    return false;
  }
  if (!layer.down_proj || (!layer.gate_up_proj && !(layer.gate_proj && layer.up_proj))) return false;
  for (const std::optional<QuantizedWeight>* w :
       {&layer.gate_proj, &layer.up_proj, &layer.gate_up_proj, &layer.down_proj}) {
    if (w->has_value() && (*w)->is_quantized()) return false;
  }
  return true;
}

// Residual, feed-forward and second residual of the rows x, attn [rows, 1, hidden]. Shared
// projections take all rows at once, except where a one-row step runs the fused feed-forward
// kernels: those run over all rows, each row as its request's own step computes it (unless int8
// shared rows are asked for, which give up that equality for speed). Batch-invariant rows must
// get what their requests' own decode steps get: those kernels where they apply, else the rows
// one at a time (the multi-row products round elsewhere than the one-row fused kernels), at the
// cost of reading the feed-forward weights once per row. Mixture-of-experts layers go through
// ffn_batched, which routes each row by itself in row-exact mode.
MlxArray batched_post_attention(const ModelConfig& c, const LayerWeights& layer, const MlxArray& x,
                                const MlxArray& attn, std::size_t il, int32_t rows, bool batch_invariant,
                                const forward::StandardLayerVariant* variant) {
  const QmmRows qmm_rows = step_rows(batch_invariant);
  if (rows >= 2 && !layer.router_proj) {
    const int64_t int8_rows = mlx_sys::qmm_int8_shared_min_rows();
    if (batch_invariant || int8_rows == 0 || rows < int8_rows) {
      if (auto out = invariant_rows_post_attention(c, layer, x, attn)) return std::move(*out);
    }
    // Dense (unquantised) feed-forward weights go through the runtime's float products, which
    // give every row of a multi-row product the bits that row gets alone: batch-invariant rows
    // share them, reading each weight once per step instead of once per row.
    if (batch_invariant && !dense_feed_forward(layer)) {
      std::vector<MlxArray> outs;
      outs.reserve(static_cast<std::size_t>(rows));
      for (int32_t r = 0; r < rows; ++r) {
        outs.push_back(
            batched_residual_feed_forward(c, layer, batch_row(x, r), batch_row(attn, r), il, 1, qmm_rows, variant));
      }
      return join_rows(outs);
    }
  }
  return batched_residual_feed_forward(c, layer, x, attn, il, 1, qmm_rows, variant);
}

// One gated-delta layer over every row (the single-request layer of families/qwen3_linear.cpp
// with all rows at once): x [rows, 1, hidden] -> mixer output [rows, 1, hidden]. The state
// slot `ordinal` of `linear` is read and replaced; `layer_index` is the layer's place in the
// model. `qmm_rows`: the step's rows' relation.
MlxArray batched_linear_attention(const ModelConfig& c, const LayerWeights& layer, const MlxArray& h,
                                  BatchedLinearState* linear, std::size_t ordinal, std::size_t layer_index,
                                  int32_t rows, QmmRows qmm_rows) {
  namespace la = linear_attention;
  if (linear == nullptr) ZO_FATAL_TEXT("batched decode: linear-attention layer requires a BatchedLinearState");
  if (layer.per_layer_gate) ZO_FATAL_TEXT("batched decode: per-layer-input gating unsupported");
  if (!c.linear_attention) ZO_FATAL_TEXT("linear attention layer requires linear_attention config");
  if (!layer.linear_attention) ZO_FATAL_TEXT("linear attention layer requires linear attention weights");
  const LinearAttentionConfig& lc = *c.linear_attention;
  const LinearAttentionWeights& w = *layer.linear_attention;
  const auto hv = static_cast<int32_t>(lc.num_value_heads), dv = static_cast<int32_t>(lc.value_head_dim);
  if (!w.in_proj_qkvz || !w.in_proj_ba) {
    auto need = [](const std::optional<QuantizedWeight>& p, const char* what) {
      if (!p) ZO_FATAL_TEXT(std::string("split linear attention must have ") + what + " projection");
    };
    need(w.in_proj_qkv, "qkv");
    need(w.in_proj_z, "z");
    need(w.in_proj_a, "a");
    need(w.in_proj_b, "b");
  }
  // The input projections and the convolution as a request's own decode step runs them (its
  // direct routes included), over all rows at once.
  la::LinearAttentionInputs in = la::linear_attention_inputs(c, w, h, false, qmm_rows);
  BatchedLinearLayer* slot = ordinal < linear->layers.size() ? &linear->layers[ordinal] : nullptr;
  const bool have_state = slot != nullptr && slot->conv && slot->recurrent;
  const std::optional<MlxArray> conv_in = have_state ? slot->conv : std::nullopt;
  const MlxArray state_in = have_state
                                ? *slot->recurrent
                                : ops::zeros({rows, hv, dv, static_cast<int32_t>(lc.key_head_dim)}, MlxDtype::Float32);
  la::PostInput post = la::linear_attention_post_input(c, w, in.qkv, conv_in, false);
  auto [y, new_state] = la::gated_delta_kernel(post.q, post.k, post.v, w.a_log, in.a, w.dt_bias, in.b, state_in);
  MlxArray new_conv = std::move(post.new_conv_state);
  if (static_cast<std::size_t>(new_conv.shape()[0]) != linear->rows) {
    ZO_FATAL_TEXT("updated conv state batch mismatch");
  }
  if (static_cast<std::size_t>(new_state.shape()[0]) != linear->rows) {
    ZO_FATAL_TEXT("updated recurrent state batch mismatch");
  }
  if (slot == nullptr)
    ZO_FATAL_TEXT("batched decode: no linear state slot for layer ordinal " + std::to_string(ordinal));
  slot->conv = std::move(new_conv);
  slot->recurrent = std::move(new_state);
  // The full-gate flag a request's own step takes for this layer, not a fixed one: the one-pass
  // and the two-step forms round differently, and by the same rule a row must decode here as
  // it would alone.
  const MlxArray normed = la::rms_norm_gated_with_full_gate_policy(
      y, in.z, w.norm, la::linear_attention_gated_norm_full_gate(c, w, layer_index), c.rms_norm_eps);
  return layers::qw_with_policy(ops::reshape(normed, {rows, 1, hv * dv}), w.out_proj, false, qmm_rows);
}

// The first structure of the model that a batched forward does not run (None: it runs them
// all). `decode`: the batched decode session's forward, which also takes gated-delta layers,
// sliding-window layers, mixture-of-experts feed-forwards (but Gemma 4's dual path) and models
// with a Qwen-style or GLM draft head (their rows decode in the session with MTP suspended);
// the padded prefill takes none of these.
BatchedForwardGap forward_gap(const ModelConfig& c, const ModelWeights& w, bool decode) {
  using Gap = BatchedForwardGap;
  if (c.generation_kind == core::GenerationKind::BlockDiffusion || c.diffusion.has_value()) return Gap::Diffusion;
  if (c.mla.has_value()) return Gap::Mla;
  if (c.hidden_size_per_layer_input != 0 || w.per_layer_embed.has_value()) return Gap::LayerGating;
  // Rows run the standard layer (and the gated-delta layer); the layers of a family with its own
  // layer graph are not attention layers these forwards run, so such a model has none.
  using Route = core::LayerForwardRoute;
  const Route route = c.traits().layer_forward_route;
  if (route != Route::Standard && route != Route::Mistral3 && route != Route::Mixtral) return Gap::NoAttention;
  if ((c.linear_attention.has_value() && !decode) || c.deepseek_v4.has_value()) return Gap::NoAttention;
  if ((!decode && (w.mtp != nullptr || glm_mtp_head(w) != nullptr)) ||
      families::family_modules_of(w).cursor_head_present(w))
    return Gap::NoAttention;
  const bool experts_run = decode && !c.gemma4_family;
  if (c.expert_count != 0 && !experts_run) return Gap::Moe;
  if (!w.final_norm.has_value() || w.layers.empty()) return Gap::NoAttention;
  // Dynamic rotary scaling turns each row with a base of its own length: its attention rows
  // cannot run together, so such a model decodes one request at a time.
  if (c.rope_dynamic) return Gap::NoAttention;
  for (std::size_t i = 0; i < w.layers.size(); ++i) {
    const forward::LayerGeometry g = forward::layer_geometry(c, i);
    const LayerWeights& l = w.layers[i];
    if (l.per_layer_gate.has_value()) return Gap::LayerGating;
    if (layer_has_experts(l) && !experts_run) return Gap::Moe;
    if (l.linear_attention) continue;
    if (g.kv_source.has_value()) return Gap::KvSharedLayers;
    if (g.sliding() && !decode) return Gap::NoAttention;
    if (g.head_dim <= 0 || !l.o_proj.has_value()) return Gap::MissingAttentionProjection;
  }
  return Gap::None;
}

}  // namespace

MlxArray ffn_batched(const ModelConfig& c, const LayerWeights& layer, const MlxArray& x, std::size_t layer_index,
                     QmmRows rows, const forward::StandardLayerVariant* variant) {
  if (!layer.router_proj) {
    const MlxArray* post = layer.ffn_post_norm ? &*layer.ffn_post_norm : nullptr;
    // Batch invariance travels as the rows' relation (QmmRows::kAlone), as in a request's own
    // step, whose bits each row must get.
    return layers::ffn_swiglu_with_policy(c, layer, x, post, layer_index, false, rows,
                                          forward::layer_tuning_of(variant));
  }
  if (c.gemma4_family) throw std::logic_error("batched decode: gemma4 MoE router unsupported");
  // Batch-invariant rows route by themselves too: the experts a row runs and the bits it gets
  // must not depend on the rows beside it.
  const bool row_exact = moe_row_exact(c) || rows == QmmRows::kAlone;
  const int32_t n = x.shape()[0];
  if (!row_exact || n < 2) return forward::moe_feed_forward(c, layer, x, layer_index, rows, false, false);
  std::vector<MlxArray> outs;
  outs.reserve(static_cast<std::size_t>(n));
  for (int32_t r = 0; r < n; ++r) {
    outs.push_back(forward::moe_feed_forward(c, layer, batch_row(x, r), layer_index, rows, false, false));
  }
  return join_rows(outs);
}

MlxArray batched_residual_feed_forward(const ModelConfig& c, const LayerWeights& layer, const MlxArray& x,
                                       const MlxArray& attn, std::size_t layer_index, int32_t seq, QmmRows rows,
                                       const forward::StandardLayerVariant* variant) {
  if (!layer.router_proj) {
    if (auto out = layers::direct_gelu_post_attention_block(c, layer, x, attn, rows)) return std::move(*out);
    if (!layer.layer_scalar) {
      if (auto out = layers::qwen_compiled_split_verify_ffn_plus_residual(c, layer, attn, x, rows)) {
        return std::move(*out);
      }
    }
  }
  auto [h, n] = layers::fused::add_rms_norm_pair(x, attn, layer.ffn_norm, c.rms_norm_eps);
  if (seq == 1 && !layer.router_proj && !layer.ffn_post_norm && !layer.layer_scalar) {
    return layers::ffn_swiglu_plus_residual(c, layer, n, layer_index, h, rows);
  }
  const MlxArray f = ffn_batched(c, layer, n, layer_index, rows, variant);
  return layer.layer_scalar ? layers::add_then_multiply_scalar(h, f, *layer.layer_scalar) : ops::add(h, f);
}

bool standard_batch_forward_capable(const ModelConfig& c, const ModelWeights& w) {
  return forward_gap(c, w, false) == BatchedForwardGap::None;
}

BatchedForwardGap batched_decode_forward_gap(const ModelConfig& c, const ModelWeights& w) {
  return forward_gap(c, w, true);
}

bool batched_decode_forward_capable(const ModelConfig& c, const ModelWeights& w) {
  return batched_decode_forward_gap(c, w) == BatchedForwardGap::None;
}

MlxArray decode_batched_forward(const ModelConfig& c, const ModelWeights& w, BatchedKvCache& kv,
                                BatchedLinearState* linear, const std::vector<int32_t>& tokens, bool batch_invariant) {
  if (c.traits().layer_forward_route == core::LayerForwardRoute::Qwen4Exp) {
    throw std::logic_error(forward::kQwen4ExpLayerMessage);
  }
  const std::size_t n = kv.active();
  if (tokens.size() != n) throw std::logic_error("decode_batched_forward: one token per cache row");
  if (n == 0) throw std::logic_error("batched decode embed requires at least one token");
  // Shared projections take the rows as one product whose rows need not equal one-row decode
  // (so, from a few rows, int8 activations); batch-invariant ones keep every row exact. The
  // attention projections, the linear-attention block, the post-attention half (dense
  // feed-forward, routers, experts) and the head take that choice as an argument.
  const QmmRows qmm_rows = step_rows(batch_invariant);
  // The store is indexed by the model's layer index below: a store of another layer count would
  // be read and written out of range.
  if (kv.n_layers() != w.layers.size()) throw std::logic_error("batched decode store and model disagree on layers");
  const auto rows = static_cast<int32_t>(n);
  std::vector<int32_t> offsets;
  std::vector<std::uint32_t> ids;
  uint64_t longest = 0;
  for (std::size_t r = 0; r < n; ++r) {
    // A model without full-attention layers keeps no keys, so its rows count no cached tokens:
    // positions only matter to attention layers.
    const uint64_t len = kv.row_lens()[r];
    // A negative id turned into an unsigned row would gather far outside the embedding table.
    if (tokens[r] < 0) throw std::logic_error("batched decode token must be non-negative");
    offsets.push_back(static_cast<int32_t>(len));
    ids.push_back(static_cast<std::uint32_t>(tokens[r]));
    longest = std::max(longest, len);
  }
  const auto keys_len = static_cast<int32_t>(longest + 1);
  const auto hidden_size = static_cast<int32_t>(c.hidden_size);
  const float eps = c.rms_norm_eps;

  MlxArray x = forward::embed_tokens_arr(host_array(ids, {rows}, MlxDtype::Uint32), w.embedding, hidden_size);
  x = ops::reshape(x, {rows, 1, hidden_size});
  x = forward::prepare_embedded(c, std::move(x), 1);

  // Row r sees its own keys 0 ..= len_r (its new key included) and none of the padding beyond.
  const std::vector<uint64_t> valid = valid_lengths(kv.row_lens(), n);
  const MlxArray mask = batched_decode_validity_mask_with_window(valid, longest + 1, std::nullopt);
  // Each row's queries and keys turn at its own position.
  const MlxArray rope_positions = host_array(offsets, {rows}, MlxDtype::Int32);

  const auto heads = static_cast<int32_t>(c.attention_head_count);
  const bool profiled = batched_profile_enabled();
  const forward::StandardLayerVariant* variant = families::family_modules_of(w).standard_variant(c);
  std::size_t linear_ordinal = 0;
  std::map<uint64_t, MlxArray> window_masks;
  for (std::size_t il = 0; il < w.layers.size(); ++il) {
    const LayerWeights& layer = w.layers[il];
    const MlxArray h = mlx_sys::fast::rms_norm(x, &layer.attn_norm, eps);
    if (layer.linear_attention) {
      const MlxArray mixed = batched_linear_attention(c, layer, h, linear, linear_ordinal++, il, rows, qmm_rows);
      x = batched_post_attention(c, layer, x, mixed, il, rows, batch_invariant, variant);
      continue;
    }
    const forward::LayerGeometry g = forward::layer_geometry(c, il);
    if (g.kv_source) throw std::logic_error("batched decode (2a): KV-shared layers unsupported");
    if (layer.per_layer_gate) throw std::logic_error("batched decode: per-layer-input gating unsupported");
    ProfileClock::time_point t = ProfileClock::now();
    const int32_t d = g.head_dim;
    layers::QkvProjection p = layers::qkv_project_inner(c, layer, h, d, false, batch_invariant, nullptr, eps, nullptr,
                                                        qmm_rows, forward::layer_tuning_of(variant));
    if (d == 0) throw std::logic_error("k projection output must divide by head_dim");
    const int32_t kv_heads = p.k.shape().at(2) / d;
    const MlxArray values = layers::prepare_value_bhsd_from_proj(p.v, g.v_norm, kv_heads, d, 1, eps);
    const MlxArray q = per_row_qk(c, g, p.q, layer.q_norm ? &*layer.q_norm : nullptr, heads, offsets, rope_positions);
    const MlxArray keys =
        per_row_qk(c, g, p.k, layer.k_norm ? &*layer.k_norm : nullptr, kv_heads, offsets, rope_positions);
    if (profiled) profile_stage(BatchedProfileStage::kProjection, t, {&q, &keys, &values});

    // The new keys and values in the store's element type (the keys' own for a new layer), one
    // token per row.
    const std::optional<BatchedKvLayer>& existing = kv.layers()[il];
    const MlxDtype dtype = existing ? existing->dtype : keys.dtype();
    const MlxArray k_new = ops::cast_to(keys, dtype);
    const MlxArray v_new = ops::cast_to(values, dtype);
    const BatchedKvGeometry geometry = BatchedKvCache::validate_kv(k_new, v_new, n);
    if (k_new.shape()[2] != 1) throw std::logic_error("append_decode_layer writes exactly one token per row");
    kv.ensure_layer(il, geometry.n_kv_heads, geometry.head_dim, geometry.dtype, longest + 1);
    if (!kv.layers()[il]) throw std::logic_error("layer allocated by ensure_layer");
    BatchedKvLayer& store = *kv.layers_mut()[il];
    // Row r's new key and value go to its own next slot, one slice update per row and tensor.
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t at = offsets[static_cast<std::size_t>(r)];
      const std::vector<int32_t> from = {r, 0, 0, 0}, to = {r + 1, kv_heads, 1, d};
      const std::vector<int32_t> start = {r, 0, at, 0}, stop = {r + 1, kv_heads, at + 1, d};
      store.k = ops::slice_update(store.k, ops::slice(k_new, from, to, kUnit4), start, stop, kUnit4);
      store.v = ops::slice_update(store.v, ops::slice(v_new, from, to, kUnit4), start, stop, kUnit4);
    }
    const std::vector<int32_t> all_start = {0, 0, 0, 0};
    const std::vector<int32_t> all_stop = {rows, kv_heads, keys_len, d};
    const MlxArray k_all = ops::slice(store.k, all_start, all_stop, kUnit4);
    const MlxArray v_all = ops::slice(store.v, all_start, all_stop, kUnit4);
    // A sliding-window layer rebuilds the mask over the same view for its window (once per
    // window size in the step: every layer's view has the same rows and key length).
    const MlxArray* layer_mask = &mask;
    if (g.sliding()) {
      auto it = window_masks.find(g.w());
      if (it == window_masks.end()) {
        it = window_masks
                 .emplace(g.w(), batched_decode_validity_mask_with_window(
                                     valid, static_cast<uint64_t>(k_all.shape()[2]), g.w()))
                 .first;
      }
      layer_mask = &it->second;
    }
    const MlxArray attn = layers::full_precision_attention_with_window(q, k_all, v_all, 1, layer_mask, std::nullopt,
                                                                       false, c.attention_scale);
    if (profiled) profile_stage(BatchedProfileStage::kAttention, t, {&attn, &store.k, &store.v});
    const MlxArray flat = layers::flatten_attention_output_bhsd(attn, 1, heads, d);
    if (!layer.o_proj) throw std::logic_error("full-attention layer must have o_proj");
    const MlxArray* post_norm = layer.attn_post_norm ? &*layer.attn_post_norm : nullptr;
    const MlxArray attn_out = layers::attention_output_projection_with_post_norm_policy(
        flat, p.gate ? &*p.gate : nullptr, *layer.o_proj, post_norm, batch_invariant, eps, qmm_rows);
    if (profiled) profile_stage(BatchedProfileStage::kOutputProjection, t, {&attn_out});
    x = batched_post_attention(c, layer, x, attn_out, il, rows, batch_invariant, variant);
    if (profiled) profile_stage(BatchedProfileStage::kFeedForward, t, {&x});
  }
  for (std::size_t r = 0; r < n; ++r) kv.row_lens_mut()[r] += 1;

  if (!w.final_norm) ZO_FATAL_TEXT(forward::kNoFinalNormMessage);
  const MlxArray normed = mlx_sys::fast::rms_norm(x, &*w.final_norm, eps);
  MlxArray logits = layers::qw_with_policy(normed, w.lm_head, batch_invariant, qmm_rows);
  if (logits.dtype() != MlxDtype::Float32) logits = ops::astype(logits, MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(c, logits);
  // Lazy, like every array built here: the caller's evaluation of the logits computes the
  // stores and states they depend on.
  return logits;
}

BatchedProfileTotals batched_profile_totals() { return t_profile; }

void reset_batched_profile_totals() { t_profile = {}; }

BatchedDecodeForwardFn standard_batched_decode(std::shared_ptr<const ModelConfig> config,
                                               std::shared_ptr<const ModelWeights> weights) {
  if (config == nullptr || weights == nullptr || !batched_decode_forward_capable(*config, *weights)) return {};
  return [config, weights](BatchedKvCache& kv, BatchedLinearState* linear, const std::vector<int32_t>& tokens) {
    const bool batch_invariant = !fastpath::batched_shared_projections_enabled();
    return decode_batched_forward(*config, *weights, kv, linear, tokens, batch_invariant);
  };
}

}  // namespace zo::model
