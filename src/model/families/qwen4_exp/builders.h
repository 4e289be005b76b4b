// The Deraz Ariz (qwen4_exp) layer builders: each takes one layer part's tensors out of the
// loaded tensor map by role, runs the checks that belong to it and builds the trunk record,
// turning every failure into a WeightLoadError ("required tensor role missing" for absent
// roles, "invalid layer tensor layout" for checks and wrapped constructor errors).
// Run on the loading thread with exclusive use of the map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

class ExpertStackPager;

namespace qwen4_exp {

enum class Qwen4ExpLayerKind : uint8_t { LinearAttention = 0, Attention = 1 };

// "linear_attention" -> LinearAttention; "full_attention" / "qwen_sparse_attention" -> Attention.
LoadResult<Qwen4ExpLayerKind> layer_kind(std::span<const std::string> layer_types, uint32_t layer);

// A required plain (never quantised) tensor; none: "required tensor role missing: {label}[Some(layer)]".
LoadResult<MlxArray> take_plain_required(TensorSpecs specs, LoadedTensors& tensors, Role role, uint32_t layer,
                                         std::string_view label);

// The four roles of a tap (no inject on the final mixer) and its label.
struct ResidualRoles {
  Role norm;
  Role down;
  Role up;
  std::optional<Role> inject;
  std::string_view label;
};
inline constexpr ResidualRoles kMixerRoles{Role::Qwen4ExpHcMixerNorm, Role::Qwen4ExpHcMixerMixDown,
                                           Role::Qwen4ExpHcMixerMixUp, std::nullopt, "hc_mixer"};
inline constexpr ResidualRoles kAttnRoles{Role::Qwen4ExpAttnHcNorm, Role::Qwen4ExpAttnHcMixDown,
                                          Role::Qwen4ExpAttnHcMixUp, Role::Qwen4ExpAttnHcInject, "attn_hc"};
inline constexpr ResidualRoles kMlpRoles{Role::Qwen4ExpMlpHcNorm, Role::Qwen4ExpMlpHcMixDown, Role::Qwen4ExpMlpHcMixUp,
                                         Role::Qwen4ExpMlpHcInject, "mlp_hc"};

LoadResult<Qwen4ExpGatedResidual> take_gated_residual(TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer,
                                                      const Qwen4ExpStreamGeometry& geometry, uint64_t low_rank,
                                                      float eps, const ResidualRoles& roles);

LoadResult<Qwen4ExpAttention> build_qsa_attention(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer,
                                                  const Qwen4ExpAttentionConfig& attention, const QsaConfig& qsa);

LoadResult<Qwen4ExpGdn> build_gdn(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer, uint32_t hidden,
                                  const Qwen4ExpGdnGeometry& geometry, GdnGateActivation activation, float eps);

// `pager` is given only when this layer's experts stream.
LoadResult<Qwen4ExpMoe> build_moe(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer, uint32_t hidden,
                                  uint32_t expert_count, uint64_t intermediate, uint32_t experts_per_token,
                                  bool norm_topk_prob, const std::shared_ptr<ExpertStackPager>& pager);

// The packed [E, 2I, H] gate/up stack split into gate (rows 0..I) and up (rows I..2I) of axis 1.
LoadResult<std::pair<QuantizedWeight, QuantizedWeight>> split_packed_expert_gate_up(const QuantizedWeight& packed,
                                                                                    int64_t intermediate,
                                                                                    std::string_view label);
// Rows [start, start + length) of axis 1 of a rank-3 array whose axis 1 is `width`, contiguous.
LoadResult<MlxArray> slice_expert_output_axis(const MlxArray& array, int64_t width, int64_t start, int64_t length,
                                              std::string_view label);

}  // namespace qwen4_exp
}  // namespace zo::model
