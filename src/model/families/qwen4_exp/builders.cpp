/*
 * Assembles the parts of a decoder layer from loaded tensors: it maps a layer's type name to a
 * kind, then builds the matching attention or linear-attention mixer, the mixture of experts and
 * the gated residuals. Each builder takes its tensors by role and layer, fills a weight struct and
 * passes it to a `create` or check function, which judges whether the pieces fit together. The
 * first failure ends the build, and a refusal from those functions comes back as a layout error
 * naming the layer. Packed expert tensors are split on the way, so later code sees separate gate
 * and up weights.
 */
#include "model/families/qwen4_exp/builders.h"

#include <limits>

#include "base/text.h"
#include "mlx_sys/ops.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/families/qwen4_exp/internal.h"

namespace zo::model::qwen4_exp {
namespace {

using detail::kI32Max;
using detail::layout_error;

// Concerns the additive bias of a linear layer, not the `biases` array that accompanies the scales
// of a quantised weight.
base::Result<void, WeightLoadError> reject_expert_linear_bias(bool has_bias, uint32_t layer, std::string_view label) {
  if (has_bias) {
    return layout_error("qwen4_exp layer " + std::to_string(layer) + ": " + std::string(label) +
                        " must not carry a dense linear bias");
  }
  return {};
}

}  // namespace

// Two names lead to the same attention kind. An unknown name is an error, not a default, and so is
// a list shorter than the layer index.
LoadResult<Qwen4ExpLayerKind> layer_kind(std::span<const std::string> layer_types, uint32_t layer) {
  if (layer >= layer_types.size())
    return layout_error("qwen4_exp layer " + std::to_string(layer) + ": missing layer_types entry");
  const std::string& t = layer_types[layer];
  if (t == "linear_attention") return Qwen4ExpLayerKind::LinearAttention;
  if (t == "full_attention" || t == "qwen_sparse_attention") return Qwen4ExpLayerKind::Attention;
  return layout_error("qwen4_exp layer " + std::to_string(layer) + ": unsupported layer_types entry " +
                      base::debug_quote(t));
}

// Turns an absent tensor into a missing-role error that names the label and layer; a failure
// inside `try_take_plain` is passed on unchanged.
LoadResult<MlxArray> take_plain_required(TensorSpecs specs, LoadedTensors& tensors, Role role, uint32_t layer,
                                         std::string_view label) {
  ZO_TRY(std::optional<MlxArray> a, try_take_plain(specs, tensors, role, layer));
  if (!a) {
    return base::err(WeightLoadError::required_role_missing(std::string(label) + "[" + layer_text(layer) + "]"));
  }
  return std::move(*a);
}

// Builds one gated residual for the layer that `layer` selects. The roles come from the caller, so
// the same code serves residuals with and without an inject projection.
LoadResult<Qwen4ExpGatedResidual> take_gated_residual(TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer,
                                                      const Qwen4ExpStreamGeometry& geometry, uint64_t low_rank,
                                                      float eps, const ResidualRoles& roles) {
  const std::string label = std::string(roles.label);
  const std::string where = label + "[" + layer_text(layer) + "]";
  ZO_TRY(std::optional<MlxArray> norm, try_take_plain(specs, tensors, roles.norm, layer));
  if (!norm) return base::err(WeightLoadError::required_role_missing(where));
  Qwen4ExpGatedResidual tap;
  tap.norm = std::move(*norm);
  ZO_TRY(tap.read_down, take_weight(specs, tensors, roles.down, layer, label));
  ZO_TRY(tap.read_up, take_weight(specs, tensors, roles.up, layer, label));
  // Only role sets that name an inject tensor load one, and for those it is required; otherwise
  // write_inject stays as default-constructed.
  if (roles.inject) {
    ZO_TRY(QuantizedWeight inject, take_weight(specs, tensors, *roles.inject, layer, label));
    tap.write_inject = std::move(inject);
  }
  tap.streams = geometry.streams;
  tap.hidden = geometry.hidden;
  tap.width = geometry.width;
  tap.eps = eps;
  // Clamps before the signed conversion: a rank of 2^63 would otherwise turn negative, while here
  // it becomes INT64_MAX and reaches the check as a huge value.
  const int64_t rank = low_rank > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(low_rank);
  // Runs last because it judges the weights against the stream geometry stored in tap just above.
  if (auto checked = qwen4_exp_check_gated_residual(tap, rank); !checked.ok()) {
    return layout_error("qwen4_exp " + label + "[" + layer_text(layer) + "]: " + checked.error());
  }
  return tap;
}

LoadResult<Qwen4ExpAttention> build_qsa_attention(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer,
                                                  const Qwen4ExpAttentionConfig& attention, const QsaConfig& qsa) {
  QsaIndexerWeights iw;
  ZO_TRY(iw.qk_proj, take_weight(specs, tensors, Role::Qwen4ExpIndexerQkProj, layer, "indexer_qk_proj"));
  ZO_TRY(iw.q_norm, take_plain_required(specs, tensors, Role::Qwen4ExpIndexerQNorm, layer, "indexer_q_norm"));
  ZO_TRY(iw.k_norm, take_plain_required(specs, tensors, Role::Qwen4ExpIndexerKNorm, layer, "indexer_k_norm"));
  // The indexer weights are checked while iw still owns them, since the next step moves them into
  // the indexer. A bad indexer is thus reported before any attention tensor is taken.
  if (auto checked = qsa_check_indexer_weights(iw, qsa); !checked.ok()) {
    return layout_error("qwen4_exp layer " + std::to_string(layer) + " indexer: " + checked.error());
  }
  QsaIndexer indexer{std::move(iw), qsa};
  Qwen4ExpAttentionWeights w;
  ZO_TRY(w.q_proj, take_weight(specs, tensors, Role::AttentionQ, layer, "attention_q"));
  ZO_TRY(w.k_proj, take_weight(specs, tensors, Role::AttentionK, layer, "attention_k"));
  ZO_TRY(w.v_proj, take_weight(specs, tensors, Role::AttentionV, layer, "attention_v"));
  ZO_TRY(w.o_proj, take_weight(specs, tensors, Role::AttentionO, layer, "attention_o"));
  ZO_TRY(w.q_norm, take_plain_required(specs, tensors, Role::AttentionQNorm, layer, "attention_q_norm"));
  ZO_TRY(w.k_norm, take_plain_required(specs, tensors, Role::AttentionKNorm, layer, "attention_k_norm"));
  auto built = Qwen4ExpAttention::create(attention, std::move(w), std::move(indexer));
  if (!built.ok()) return layout_error("qwen4_exp layer " + std::to_string(layer) + " attention: " + built.error());
  return std::move(*built);
}

// The five projections go through `take_weight`, which can yield quantised weights, while the
// convolution, decay, step bias and norm are loaded as plain arrays. No shape is compared here;
// that is left to `create`, whose refusal is returned with the layer number.
LoadResult<Qwen4ExpGdn> build_gdn(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer, uint32_t hidden,
                                  const Qwen4ExpGdnGeometry& geometry, GdnGateActivation activation, float eps) {
  Qwen4ExpGdnWeights w;
  ZO_TRY(w.in_proj_qkv,
         take_weight(specs, tensors, Role::LinearAttentionInProjQkv, layer, "linear_attention_in_proj_qkv"));
  ZO_TRY(w.in_proj_z, take_weight(specs, tensors, Role::LinearAttentionInProjZ, layer, "linear_attention_in_proj_z"));
  ZO_TRY(w.in_proj_a, take_weight(specs, tensors, Role::LinearAttentionInProjA, layer, "linear_attention_in_proj_a"));
  ZO_TRY(w.in_proj_b, take_weight(specs, tensors, Role::LinearAttentionInProjB, layer, "linear_attention_in_proj_b"));
  ZO_TRY(w.out_proj, take_weight(specs, tensors, Role::LinearAttentionOutProj, layer, "linear_attention_out_proj"));
  ZO_TRY(w.conv1d, take_plain_required(specs, tensors, Role::LinearAttentionConv1d, layer, "linear_attention_conv1d"));
  ZO_TRY(w.a_log, take_plain_required(specs, tensors, Role::LinearAttentionALog, layer, "linear_attention_a_log"));
  ZO_TRY(w.dt_bias,
         take_plain_required(specs, tensors, Role::LinearAttentionDtBias, layer, "linear_attention_dt_bias"));
  ZO_TRY(w.norm, take_plain_required(specs, tensors, Role::LinearAttentionNorm, layer, "linear_attention_norm"));
  auto built = Qwen4ExpGdn::create(geometry, hidden, activation, std::move(w), eps);
  if (!built.ok()) return layout_error("qwen4_exp layer " + std::to_string(layer) + " gdn: " + built.error());
  return std::move(*built);
}

// Cuts rows [start, start + length) from the middle axis of an [experts, width, n] array. The last
// axis is not checked, because it differs between a quantised weight and its scales, while the
// output axis is the same for both. The caller keeps start + length within width; width equals an
// int32 dimension by then, so the casts lose nothing.
LoadResult<MlxArray> slice_expert_output_axis(const MlxArray& array, int64_t width, int64_t start, int64_t length,
                                              std::string_view label) {
  const std::vector<int32_t> shape = array.shape();
  if (shape.size() != 3 || shape[1] != width) {
    return layout_error("qwen4_exp " + std::string(label) + ": sidecar shape " + base::shape_text(shape) +
                        " does not match packed orientation width " + std::to_string(width));
  }
  // `contiguous` gives the half a row-contiguous layout in place of a strided slice of the packed
  // array.
  return mlx_sys::ops::contiguous(mlx_sys::ops::slice(array, {0, static_cast<int32_t>(start), 0},
                                                      {shape[0], static_cast<int32_t>(start + length), shape[2]},
                                                      {1, 1, 1}));
}

LoadResult<std::pair<QuantizedWeight, QuantizedWeight>> split_packed_expert_gate_up(const QuantizedWeight& packed,
                                                                                    int64_t intermediate,
                                                                                    std::string_view label) {
  // Keeps the doubled width within int32, the type of array dimensions: 1073741823 doubles to
  // 2147483646, which fits, but 1073741824 would give 2147483648, one too many. A negative width
  // that passes here fails the shape comparison below.
  if (intermediate >= 1073741824 || intermediate < -1073741824) {
    return layout_error("qwen4_exp " + std::string(label) + ": width overflow");
  }
  const int64_t width = 2 * intermediate;
  const std::vector<int32_t> shape = packed.weight.shape();
  if (shape.size() != 3 || shape[1] != width) {
    return layout_error("qwen4_exp " + std::string(label) + ": packed weight shape " + base::shape_text(shape) +
                        " does not match [experts, " + std::to_string(width) + ", hidden]");
  }
  // Cuts weight, scales and biases at the same rows, so each output row keeps its own quantisation
  // parameters. The linear `bias` is not carried over, so callers have to rule it out first.
  auto half = [&](int64_t start) -> LoadResult<QuantizedWeight> {
    QuantizedWeight out;
    ZO_TRY(out.weight, slice_expert_output_axis(packed.weight, width, start, intermediate, label));
    if (packed.scales) {
      ZO_TRY(MlxArray s, slice_expert_output_axis(*packed.scales, width, start, intermediate, label));
      out.scales = std::move(s);
    }
    if (packed.biases) {
      ZO_TRY(MlxArray b, slice_expert_output_axis(*packed.biases, width, start, intermediate, label));
      out.biases = std::move(b);
    }
    out.mode = packed.mode;
    out.bits = packed.bits;
    out.group_size = packed.group_size;
    return out;
  };
  // Gate comes first in the packed order: with intermediate 512 and a packed shape of [8, 1024,
  // n], gate takes rows 0 to 511 and up takes rows 512 to 1023.
  ZO_TRY(QuantizedWeight gate, half(0));
  ZO_TRY(QuantizedWeight up, half(intermediate));
  return std::make_pair(std::move(gate), std::move(up));
}

// Without a pager the expert stacks are loaded and held as resident weights; with one, the layer
// gets a streaming source instead. The router and the shared expert are loaded in both cases.
LoadResult<Qwen4ExpMoe> build_moe(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer, uint32_t hidden,
                                  uint32_t expert_count, uint64_t intermediate, uint32_t experts_per_token,
                                  bool norm_topk_prob, const std::shared_ptr<ExpertStackPager>& pager) {
  Qwen4ExpMoeWeights w;
  ZO_TRY(w.router, take_weight(specs, tensors, Role::FfnGateInp, layer, "ffn_gate_inp"));
  if (pager == nullptr) {
    // Checked before the signed cast that the packed split needs.
    if (intermediate > static_cast<uint64_t>(kI32Max)) {
      return layout_error("qwen4_exp layer " + std::to_string(layer) + ": expert_intermediate_size exceeds i32");
    }
    Qwen4ExpResidentExperts experts;
    // The packed tensor is optional and wins when present; otherwise gate and up are both required
    // as separate tensors. Down is separate in either layout.
    ZO_TRY(std::optional<QuantizedWeight> packed, try_take_weight(specs, tensors, Role::FfnGateUpExpsPacked, layer));
    if (packed) {
      // Has to come before the split, which would drop the bias silently.
      ZO_RETURN_IF_ERROR(reject_expert_linear_bias(packed->bias.has_value(), layer, "ffn_gate_up_exps_packed"));
      ZO_TRY(auto halves,
             split_packed_expert_gate_up(*packed, static_cast<int64_t>(intermediate), "ffn_gate_up_exps_packed"));
      experts.gate = std::move(halves.first);
      experts.up = std::move(halves.second);
    } else {
      ZO_TRY(experts.gate, take_weight(specs, tensors, Role::FfnGateExps, layer, "ffn_gate_exps"));
      ZO_TRY(experts.up, take_weight(specs, tensors, Role::FfnUpExps, layer, "ffn_up_exps"));
      ZO_RETURN_IF_ERROR(reject_expert_linear_bias(experts.gate.bias.has_value(), layer, "ffn_gate_exps"));
      ZO_RETURN_IF_ERROR(reject_expert_linear_bias(experts.up.bias.has_value(), layer, "ffn_up_exps"));
    }
    ZO_TRY(experts.down, take_weight(specs, tensors, Role::FfnDownExps, layer, "ffn_down_exps"));
    ZO_RETURN_IF_ERROR(reject_expert_linear_bias(experts.down.bias.has_value(), layer, "ffn_down_exps"));
    w.experts.resident = std::move(experts);
  } else {
    // The source keeps a shared reference to the pager, so the pager lives at least as long as
    // this layer's experts.
    w.experts.streamed = std::make_shared<ExpertLayerSource>(pager, layer);
  }
  ZO_TRY(w.shared_gate, take_weight(specs, tensors, Role::FfnSharedExpertGate, layer, "ffn_shared_expert_gate"));
  ZO_TRY(w.shared_up, take_weight(specs, tensors, Role::FfnSharedExpertUp, layer, "ffn_shared_expert_up"));
  ZO_TRY(w.shared_down, take_weight(specs, tensors, Role::FfnSharedExpertDown, layer, "ffn_shared_expert_down"));
  ZO_TRY(w.shared_gate_inp,
         take_weight(specs, tensors, Role::FfnSharedExpertGateInp, layer, "ffn_shared_expert_gate_inp"));
  // The shared expert's width has no parameter of its own; it is read from the row count of its
  // gate weight. The rank test comes first because a scalar has no shape[0].
  const std::vector<int32_t> shared_shape = w.shared_gate.weight.shape();
  if (shared_shape.empty())
    return layout_error("qwen4_exp layer " + std::to_string(layer) + ": ffn_shared_expert_gate has no rows");
  if (shared_shape[0] < 0) {
    return layout_error("qwen4_exp layer " + std::to_string(layer) + ": ffn_shared_expert_gate row count " +
                        std::to_string(shared_shape[0]) + " is invalid");
  }
  // Receives the expert sizes along with the weights, in streamed mode too, where the intermediate
  // size has not been range-checked above.
  auto built = Qwen4ExpMoe::create(hidden, intermediate, shared_shape[0], expert_count, experts_per_token,
                                   norm_topk_prob, std::move(w));
  if (!built.ok()) return layout_error("qwen4_exp layer " + std::to_string(layer) + " moe: " + built.error());
  return std::move(*built);
}

}  // namespace zo::model::qwen4_exp
