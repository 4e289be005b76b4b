#include "model/weights/layer_assembly.h"

#include <algorithm>
#include <cmath>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/weights/linear_attention_weights.h"
#include "model/weights/mla_weights.h"
#include "model/weights/projection_fusion.h"
#include "model/weights/weight_hooks.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// Per-load facts of the family, read from the traits the load was given for every layer of it.
struct LoadFacts {
  const core::FamilyTraits* traits = nullptr;
  bool diffusion = false;
  const families::WeightHooks* layer_records = nullptr;  // a family record per layer
  FamilyWeightHooks family_hooks;                        // every family module's, asked per layer
};

LoadFacts facts_of(const core::NativeModelManifest& m, const core::FamilyTraits& traits,
                   FamilyWeightHooks family_hooks) {
  return LoadFacts{&traits, core::generation_kind_from_manifest(m, traits) == core::GenerationKind::BlockDiffusion,
                   families::layer_record_hooks(family_hooks, m), family_hooks};
}

bool is_streamed(TensorSpecs specs, const SkipSet& skip, Role role, uint32_t il) {
  if (skip.empty()) return false;
  for (const auto& s : specs) {
    if (entry_matches(s, role, il) && skip.count(s.name)) return true;
  }
  return false;
}

// One layer's assembly: where its tensors come from, the layer, and the family's facts. The
// phases below take its members in a fixed order (a missing tensor reports the first one).
struct LayerAssembly {
  const core::NativeModelManifest& m;
  TensorSpecs specs;
  LoadedTensors& tensors;
  const SkipSet& skip;
  uint32_t il = 0;
  LayerSelector sel;
  LoadFacts facts;
  LayerAttentionLayout layout = LayerAttentionLayout::FullAttention;

  bool present(Role r) const { return has_role(specs, r, sel); }
  LoadResult<QuantizedWeight> take(Role r, const char* label) const {
    return take_weight(specs, tensors, r, sel, label);
  }
  LoadResult<std::optional<MlxArray>> plain(Role r) const { return try_take_plain(specs, tensors, r, sel); }
};

// The attention norm, the output projection and gate, and a linear-attention layer's weights.
LoadResult<void> take_attention_inputs(const LayerAssembly& a, LayerWeights& l) {
  ZO_TRY(QuantizedWeight attn_norm, a.take(Role::AttentionNorm, "attn_norm"));
  l.attn_norm = std::move(attn_norm.weight);
  if (a.layout == LayerAttentionLayout::FullAttention && a.facts.layer_records == nullptr) {
    ZO_TRY(l.o_proj, a.take(Role::AttentionO, "o_proj"));
  }
  if (a.present(Role::AttentionOutputGate)) {
    ZO_TRY(l.attn_out_gate, a.take(Role::AttentionOutputGate, "attn_out_gate"));
  }
  if (a.layout == LayerAttentionLayout::LinearAttention) {
    ZO_TRY(LinearAttentionWeights la, load_linear_attention_weights(a.specs, a.tensors, a.sel, a.m.linear_attention));
    l.linear_attention = std::make_shared<LinearAttentionWeights>(std::move(la));
  }
  return {};
}

// The feed-forward norms (a Nemotron-H layer's one norm serves both halves), the down
// projection, and the router with its scales.
LoadResult<void> take_ffn_norms_and_router(const LayerAssembly& a, LayerWeights& l) {
  if (a.facts.traits->layer_forward_route == core::LayerForwardRoute::NemotronH) {
    l.ffn_norm = l.attn_norm;
  } else {
    ZO_TRY(auto norms, take_layer_norms(a.specs, a.tensors, a.sel));
    l.attn_post_norm = std::move(norms.first);
    l.ffn_norm = std::move(norms.second);
  }
  if (a.present(Role::FfnDown)) {
    ZO_TRY(l.down_proj, a.take(Role::FfnDown, "down_proj"));
  }
  ZO_TRY(l.ffn_post_norm, a.plain(Role::FfnPostNorm));
  ZO_TRY(l.ffn_norm_2, a.plain(Role::FfnNorm2));
  ZO_TRY(l.ffn_post_norm_1, a.plain(Role::FfnPostNorm1));
  ZO_TRY(l.ffn_post_norm_2, a.plain(Role::FfnPostNorm2));
  if (a.present(Role::FfnGateInp)) {
    ZO_TRY(l.router_proj, a.take(Role::FfnGateInp, "router_proj"));
  }
  ZO_TRY(l.router_scale, a.plain(Role::FfnGateInpScale));
  if (l.router_scale && (a.facts.traits->expert_router_scale || a.facts.diffusion)) {
    l.router_combined_scale = combine_router_scale(a.m.hidden_size, *l.router_scale);
  }
  ZO_TRY(l.router_expert_scale, a.plain(Role::FfnGateInpExpertScale));
  return {};
}

// The layer scalar and the per-layer input gate, projection and norm.
LoadResult<void> take_per_layer_input(const LayerAssembly& a, LayerWeights& l) {
  ZO_TRY(l.layer_scalar, a.plain(Role::LayerScalar));
  if (a.present(Role::PerLayerInputGate)) {
    ZO_TRY(l.per_layer_gate, a.take(Role::PerLayerInputGate, "per_layer_gate"));
  }
  if (a.present(Role::PerLayerInputProjection)) {
    ZO_TRY(l.per_layer_proj_w, a.take(Role::PerLayerInputProjection, "per_layer_proj_w"));
  }
  ZO_TRY(l.per_layer_post_norm, a.plain(Role::PerLayerInputPostNorm));
  return {};
}

// The shared expert, the resident routed expert stacks (streamed ones are left to the pager; a
// layer with no gate stack of the generic roles takes a family's own expert layout), and the
// attention sink, which for a family with its own layer records belongs to that record instead;
// that family's split gate and up stacks are fused.
LoadResult<void> take_experts(const LayerAssembly& a, LayerWeights& l) {
  struct Optional {
    std::optional<QuantizedWeight>* slot;
    Role role;
    const char* label;
  };
  for (const Optional& o : {Optional{&l.shared_expert_gate, Role::FfnSharedExpertGateInp, "shared_expert_gate"},
                            Optional{&l.shared_gate_proj, Role::FfnSharedExpertGate, "shared_gate_proj"},
                            Optional{&l.shared_up_proj, Role::FfnSharedExpertUp, "shared_up_proj"},
                            Optional{&l.shared_down_proj, Role::FfnSharedExpertDown, "shared_down_proj"}}) {
    if (a.present(o.role)) {
      ZO_TRY(*o.slot, a.take(o.role, o.label));
    }
  }
  for (const Optional& o :
       {Optional{&l.gate_up_exps, Role::FfnGateUpExpsPacked, "gate_up_exps"},
        Optional{&l.gate_exps, Role::FfnGateExps, "gate_exps"}, Optional{&l.up_exps, Role::FfnUpExps, "up_exps"},
        Optional{&l.down_exps, Role::FfnDownExps, "down_exps"}}) {
    if (a.present(o.role) && !is_streamed(a.specs, a.skip, o.role, a.il)) {
      ZO_TRY(*o.slot, a.take(o.role, o.label));
    }
  }
  if (!l.gate_exps) {
    if (const families::WeightHooks* own = families::layer_expert_hooks(a.facts.family_hooks, a.specs, a.sel)) {
      ZO_RETURN_IF_ERROR(own->load_layer_experts(a.specs, a.tensors, a.sel, l));
    }
  }
  if (a.facts.layer_records != nullptr) {
    ExpertGateUp fused =
        fuse_resident_split_moe_experts({std::move(l.gate_up_exps), std::move(l.gate_exps), std::move(l.up_exps)});
    l.gate_up_exps = std::move(fused.gate_up);
    l.gate_exps = std::move(fused.gate);
    l.up_exps = std::move(fused.up);
  } else {
    ZO_TRY(l.attn_sink, a.plain(Role::AttnSink));
  }
  return {};
}

// Split q/k/v projections, joined into one packed projection when packing is on, the split
// records then being views of its rows (a refused join keeps the split projections).
LoadResult<void> take_split_qkv(const LayerAssembly& a, const PackingSwitches& packing, LayerWeights& l) {
  ZO_TRY(l.q_proj, a.take(Role::AttentionQ, "q_proj"));
  ZO_TRY(l.k_proj, a.take(Role::AttentionK, "k_proj"));
  ZO_TRY(l.v_proj, a.take(Role::AttentionV, "v_proj"));
  if (packing.qkv) {
    auto qkv = pack_projection_sharing_rows({&*l.q_proj, &*l.k_proj, &*l.v_proj});
    if (qkv.ok()) l.qkv_proj = std::move(qkv).value();
  }
  return {};
}

// A full-attention layer's projections in the layout its tensors show: latent (GLM MLA), a query
// over a shared KV, packed, values from keys, or split q/k/v.
LoadResult<void> take_full_attention_projections(const LayerAssembly& a, const PackingSwitches& packing,
                                                 LayerWeights& l) {
  const bool kv_shared = a.facts.traits->shares_target_kv || a.m.kv_shared_source_layers.count(a.il) > 0;
  const auto& vfk = a.m.attention_value_from_key_layers;
  const bool value_from_key = std::find(vfk.begin(), vfk.end(), a.il) != vfk.end();
  ZO_TRY(FullAttentionProjectionLayout pl, full_attention_projection_layout(a.specs, a.sel, kv_shared, value_from_key));
  switch (pl) {
    case FullAttentionProjectionLayout::GlmMla: {
      ZO_TRY(GlmMlaAttentionWeights mla,
             load_glm_mla_attention_weights(a.specs, a.tensors, a.sel, a.m.mla_attention, a.m.attention_head_count));
      l.mla = std::make_shared<GlmMlaAttentionWeights>(std::move(mla));
      break;
    }
    case FullAttentionProjectionLayout::KvShared: {
      ZO_TRY(l.q_proj, a.take(Role::AttentionQ, "q_proj"));
      break;
    }
    case FullAttentionProjectionLayout::PackedQkv: {
      ZO_TRY(l.qkv_proj, a.take(Role::AttentionQkvPacked, "qkv"));
      break;
    }
    case FullAttentionProjectionLayout::ValueFromKey: {
      ZO_TRY(l.q_proj, a.take(Role::AttentionQ, "q_proj"));
      ZO_TRY(l.k_proj, a.take(Role::AttentionK, "k_proj"));
      break;
    }
    case FullAttentionProjectionLayout::SplitQkv: {
      ZO_RETURN_IF_ERROR(take_split_qkv(a, packing, l));
      break;
    }
  }
  return {};
}

// The query and key norms, then the attention projections: the family's own attention record,
// or a full-attention layer's projections.
LoadResult<void> take_attention_projections(const LayerAssembly& a, const PackingSwitches& packing, LayerWeights& l) {
  ZO_TRY(l.q_norm, a.plain(Role::AttentionQNorm));
  ZO_TRY(l.k_norm, a.plain(Role::AttentionKNorm));
  if (a.facts.layer_records != nullptr) {
    ZO_RETURN_IF_ERROR(a.facts.layer_records->load_layer_record(a.specs, a.tensors, a.sel, l));
  } else if (a.layout == LayerAttentionLayout::FullAttention) {
    ZO_RETURN_IF_ERROR(take_full_attention_projections(a, packing, l));
  }
  return {};
}

// The dense feed-forward projections: packed gate/up, a Nemotron-H squared-ReLU MLP's up (with
// down, taken earlier, its only projections), or gate and up, packed at load where supported
// (gate and up then views of the packed rows). A Nemotron-H MLP has no gate: read only by the
// gate rule, its up projection would be left in the tensor map and the layer would run its MLP
// without it, a wrong result for every token.
LoadResult<void> take_dense_ffn(const LayerAssembly& a, const PackingSwitches& packing, LayerWeights& l) {
  if (a.present(Role::FfnGateUpPacked)) {
    ZO_TRY(l.gate_up_proj, a.take(Role::FfnGateUpPacked, "gate_up"));
  } else if (a.facts.traits->layer_forward_route == core::LayerForwardRoute::NemotronH && a.present(Role::FfnUp)) {
    ZO_TRY(l.up_proj, a.take(Role::FfnUp, "up_proj"));
  } else if (a.present(Role::FfnGate)) {
    ZO_TRY(l.gate_proj, a.take(Role::FfnGate, "gate_proj"));
    ZO_TRY(l.up_proj, a.take(Role::FfnUp, "up_proj"));
    if (packing.dense_gate_up && dense_ffn_gate_up_packing_supported(*a.facts.traits, *l.gate_proj, *l.up_proj)) {
      ZO_TRY(l.gate_up_proj, pack_projection_sharing_rows({&*l.gate_proj, &*l.up_proj}));
    }
  }
  return {};
}

// One layer with the load's facts.
LoadResult<LayerWeights> assemble_layer_with(const core::NativeModelManifest& m, LoadedTensors& tensors,
                                             const SkipSet& skip, const PackingSwitches& packing, uint32_t il,
                                             const LoadFacts& facts) {
  const TensorSpecs specs = m.tensors;
  ZO_TRY(const LayerAttentionLayout layout, attention_layout_for_layer(specs, il));
  const LayerAssembly a{m, specs, tensors, skip, il, il, facts, layout};
  LayerWeights l;
  ZO_RETURN_IF_ERROR(take_attention_inputs(a, l));
  ZO_RETURN_IF_ERROR(take_ffn_norms_and_router(a, l));
  ZO_RETURN_IF_ERROR(take_per_layer_input(a, l));
  ZO_RETURN_IF_ERROR(take_experts(a, l));
  ZO_RETURN_IF_ERROR(take_attention_projections(a, packing, l));
  ZO_RETURN_IF_ERROR(take_dense_ffn(a, packing, l));
  ZO_TRY(l.router_correction_bias, a.plain(Role::FfnGateInpCorrectionBias));
  return l;
}

}  // namespace

PackingSwitches PackingSwitches::from_process() {
  return PackingSwitches{fastpath::dense_attention_qkv_packing_enabled(),
                         fastpath::dense_ffn_gate_up_packing_enabled()};
}

MlxArray combine_router_scale(uint32_t hidden_size, const MlxArray& scale) {
  const float factor = 1.0f / std::sqrt(static_cast<float>(hidden_size));
  MlxArray f = ops::astype(MlxArray::from_f32_slice(std::span<const float>(&factor, 1)), mlx_sys::MlxDtype::Bfloat16);
  return ops::multiply(scale, f);
}

LoadResult<LayerWeights> assemble_layer(const core::NativeModelManifest& m, const core::FamilyTraits& traits,
                                        LoadedTensors& tensors, const SkipSet& skip, const PackingSwitches& packing,
                                        uint32_t il, FamilyWeightHooks family_hooks) {
  return assemble_layer_with(m, tensors, skip, packing, il, facts_of(m, traits, family_hooks));
}

LoadResult<std::vector<LayerWeights>> assemble_layers(const core::NativeModelManifest& m,
                                                      const core::FamilyTraits& traits, LoadedTensors& tensors,
                                                      const SkipSet& skip, const PackingSwitches& packing,
                                                      FamilyWeightHooks family_hooks) {
  const LoadFacts facts = facts_of(m, traits, family_hooks);
  std::vector<LayerWeights> layers;
  layers.reserve(m.layer_count);
  for (uint32_t il = 0; il < m.layer_count; ++il) {
    ZO_TRY(LayerWeights l, assemble_layer_with(m, tensors, skip, packing, il, facts));
    layers.push_back(std::move(l));
    // A layer whose projections were packed let go of their separate arrays; the runtime's
    // reuse cache would otherwise keep them until the load ends (packed rows do not fit the
    // separate blocks' sizes), holding those weights twice at the peak.
    mlx_sys::transforms::clear_cache();
  }
  return layers;
}

base::Result<void, WeightLoadError> check_conv1d_layouts(const std::vector<LayerWeights>& layers) {
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].linear_attention == nullptr) continue;
    ZO_RETURN_IF_ERROR(ensure_conv1d_mlx_layout(static_cast<uint32_t>(i), layers[i].linear_attention->conv1d_weight));
  }
  return {};
}

}  // namespace zo::model
