#include "model/weights/layer_assembly.h"

#include <algorithm>
#include <cmath>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/weights/deepseek_v4_weights.h"
#include "model/weights/linear_attention_weights.h"
#include "model/weights/mla_weights.h"
#include "model/weights/projection_fusion.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// Per-load facts of the family.
struct LoadFacts {
  bool nemotron_h = false;
  bool scale_family = false;
  bool diffusion = false;
  bool deepseek_v4 = false;
};

LoadFacts facts_of(const core::NativeModelManifest& m) {
  const core::FamilyTraits& traits = core::family_traits(m.model_family);
  return LoadFacts{traits.layer_forward_route == core::LayerForwardRoute::NemotronH, traits.expert_router_scale,
                   core::generation_kind_from_manifest(m) == core::GenerationKind::BlockDiffusion,
                   m.deepseek_v4.is_enabled()};
}

bool is_streamed(TensorSpecs specs, const SkipSet& skip, Role role, uint32_t il) {
  if (skip.empty()) return false;
  for (const auto& s : specs) {
    if (entry_matches(s, role, il) && skip.count(s.name)) return true;
  }
  return false;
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

LoadResult<LayerWeights> assemble_layer(const core::NativeModelManifest& m, LoadedTensors& tensors, const SkipSet& skip,
                                        const PackingSwitches& packing, uint32_t il) {
  const TensorSpecs specs = m.tensors;
  const LoadFacts facts = facts_of(m);
  const LayerSelector sel = il;
  const bool kv_shared =
      core::family_traits(m.model_family).shares_target_kv || m.kv_shared_source_layers.count(il) > 0;
  const auto& vfk = m.attention_value_from_key_layers;
  const bool value_from_key = std::find(vfk.begin(), vfk.end(), il) != vfk.end();
  ZO_TRY(LayerAttentionLayout layout, attention_layout_for_layer(specs, il));
  auto present = [&](Role r) { return has_role(specs, r, sel); };
  auto take = [&](Role r, const char* label) { return take_weight(specs, tensors, r, sel, label); };
  auto plain = [&](Role r) { return try_take_plain(specs, tensors, r, sel); };

  LayerWeights l;
  ZO_TRY(QuantizedWeight attn_norm, take(Role::AttentionNorm, "attn_norm"));
  l.attn_norm = std::move(attn_norm.weight);
  if (layout == LayerAttentionLayout::FullAttention && !facts.deepseek_v4) {
    ZO_TRY(l.o_proj, take(Role::AttentionO, "o_proj"));
  }
  if (present(Role::AttentionOutputGate)) {
    ZO_TRY(l.attn_out_gate, take(Role::AttentionOutputGate, "attn_out_gate"));
  }
  if (layout == LayerAttentionLayout::LinearAttention) {
    ZO_TRY(LinearAttentionWeights la, load_linear_attention_weights(specs, tensors, sel, m.linear_attention));
    ZO_RETURN_IF_ERROR(ensure_conv1d_mlx_layout(il, la.conv1d_weight));
    l.linear_attention = std::make_shared<LinearAttentionWeights>(std::move(la));
  }
  if (facts.nemotron_h) {
    l.ffn_norm = l.attn_norm;
  } else {
    ZO_TRY(auto norms, take_layer_norms(specs, tensors, sel));
    l.attn_post_norm = std::move(norms.first);
    l.ffn_norm = std::move(norms.second);
  }
  if (present(Role::FfnDown)) {
    ZO_TRY(l.down_proj, take(Role::FfnDown, "down_proj"));
  }
  ZO_TRY(l.ffn_post_norm, plain(Role::FfnPostNorm));
  ZO_TRY(l.ffn_norm_2, plain(Role::FfnNorm2));
  ZO_TRY(l.ffn_post_norm_1, plain(Role::FfnPostNorm1));
  ZO_TRY(l.ffn_post_norm_2, plain(Role::FfnPostNorm2));
  if (present(Role::FfnGateInp)) {
    ZO_TRY(l.router_proj, take(Role::FfnGateInp, "router_proj"));
  }
  ZO_TRY(l.router_scale, plain(Role::FfnGateInpScale));
  if (l.router_scale && (facts.scale_family || facts.diffusion)) {
    l.router_combined_scale = combine_router_scale(m.hidden_size, *l.router_scale);
  }
  ZO_TRY(l.router_expert_scale, plain(Role::FfnGateInpExpertScale));
  ZO_TRY(l.layer_scalar, plain(Role::LayerScalar));
  if (present(Role::PerLayerInputGate)) {
    ZO_TRY(l.per_layer_gate, take(Role::PerLayerInputGate, "per_layer_gate"));
  }
  if (present(Role::PerLayerInputProjection)) {
    ZO_TRY(l.per_layer_proj_w, take(Role::PerLayerInputProjection, "per_layer_proj_w"));
  }
  ZO_TRY(l.per_layer_post_norm, plain(Role::PerLayerInputPostNorm));

  struct Optional {
    std::optional<QuantizedWeight>* slot;
    Role role;
    const char* label;
  };
  for (const Optional& o : {Optional{&l.shared_expert_gate, Role::FfnSharedExpertGateInp, "shared_expert_gate"},
                            Optional{&l.shared_gate_proj, Role::FfnSharedExpertGate, "shared_gate_proj"},
                            Optional{&l.shared_up_proj, Role::FfnSharedExpertUp, "shared_up_proj"},
                            Optional{&l.shared_down_proj, Role::FfnSharedExpertDown, "shared_down_proj"}}) {
    if (present(o.role)) {
      ZO_TRY(*o.slot, take(o.role, o.label));
    }
  }
  for (const Optional& o :
       {Optional{&l.gate_up_exps, Role::FfnGateUpExpsPacked, "gate_up_exps"},
        Optional{&l.gate_exps, Role::FfnGateExps, "gate_exps"}, Optional{&l.up_exps, Role::FfnUpExps, "up_exps"},
        Optional{&l.down_exps, Role::FfnDownExps, "down_exps"}}) {
    if (present(o.role) && !is_streamed(specs, skip, o.role, il)) {
      ZO_TRY(*o.slot, take(o.role, o.label));
    }
  }
  if (!l.gate_exps && present(Role::FfnGateUpExpsMxfp4Blocks)) {
    ZO_TRY(auto experts, load_gpt_oss_openai_mxfp4_split_experts(specs, tensors, sel));
    l.gate_exps = std::move(std::get<0>(experts));
    l.up_exps = std::move(std::get<1>(experts));
    l.down_exps = std::move(std::get<2>(experts));
  }
  if (facts.deepseek_v4) {
    // The sink belongs to the DeepSeek V4 attention record, taken below.
    ExpertGateUp fused =
        fuse_resident_split_moe_experts({std::move(l.gate_up_exps), std::move(l.gate_exps), std::move(l.up_exps)});
    l.gate_up_exps = std::move(fused.gate_up);
    l.gate_exps = std::move(fused.gate);
    l.up_exps = std::move(fused.up);
  } else {
    ZO_TRY(l.attn_sink, plain(Role::AttnSink));
  }
  ZO_TRY(l.q_norm, plain(Role::AttentionQNorm));
  ZO_TRY(l.k_norm, plain(Role::AttentionKNorm));

  if (facts.deepseek_v4) {
    ZO_TRY(DeepseekV4LayerWeights v4, load_deepseek_v4_layer_weights(specs, tensors, sel));
    l.deepseek_v4 = std::make_shared<DeepseekV4LayerWeights>(std::move(v4));
  } else if (layout == LayerAttentionLayout::FullAttention) {
    ZO_TRY(FullAttentionProjectionLayout pl, full_attention_projection_layout(specs, sel, kv_shared, value_from_key));
    switch (pl) {
      case FullAttentionProjectionLayout::GlmMla: {
        ZO_TRY(GlmMlaAttentionWeights mla,
               load_glm_mla_attention_weights(specs, tensors, sel, m.mla_attention, m.attention_head_count));
        l.mla = std::make_shared<GlmMlaAttentionWeights>(std::move(mla));
        break;
      }
      case FullAttentionProjectionLayout::KvShared: {
        ZO_TRY(l.q_proj, take(Role::AttentionQ, "q_proj"));
        break;
      }
      case FullAttentionProjectionLayout::PackedQkv: {
        ZO_TRY(l.qkv_proj, take(Role::AttentionQkvPacked, "qkv"));
        break;
      }
      case FullAttentionProjectionLayout::ValueFromKey: {
        ZO_TRY(l.q_proj, take(Role::AttentionQ, "q_proj"));
        ZO_TRY(l.k_proj, take(Role::AttentionK, "k_proj"));
        break;
      }
      case FullAttentionProjectionLayout::SplitQkv: {
        ZO_TRY(l.q_proj, take(Role::AttentionQ, "q_proj"));
        ZO_TRY(l.k_proj, take(Role::AttentionK, "k_proj"));
        ZO_TRY(l.v_proj, take(Role::AttentionV, "v_proj"));
        if (packing.qkv) {
          // A refused join keeps the split projections.
          auto qk = concat_quantized_weight_rows(*l.q_proj, *l.k_proj);
          if (qk.ok()) {
            auto qkv = concat_quantized_weight_rows(*qk, *l.v_proj);
            if (qkv.ok()) {
              eval_packed_projection(*qkv);
              l.qkv_proj = std::move(qkv).value();
            }
          }
        }
        break;
      }
    }
  }

  if (present(Role::FfnGateUpPacked)) {
    ZO_TRY(l.gate_up_proj, take(Role::FfnGateUpPacked, "gate_up"));
  } else if (facts.nemotron_h && present(Role::FfnUp)) {
    ZO_TRY(l.up_proj, take(Role::FfnUp, "up_proj"));  // squared-ReLU MLP: up and down only
  } else if (present(Role::FfnGate)) {
    ZO_TRY(l.gate_proj, take(Role::FfnGate, "gate_proj"));
    ZO_TRY(l.up_proj, take(Role::FfnUp, "up_proj"));
    if (packing.dense_gate_up && dense_ffn_gate_up_packing_supported(m.model_family, *l.gate_proj, *l.up_proj)) {
      ZO_TRY(l.gate_up_proj, pack_glm_mla_qa_kva_projection(*l.gate_proj, *l.up_proj));
    }
  }
  ZO_TRY(l.router_correction_bias, plain(Role::FfnGateInpCorrectionBias));
  return l;
}

LoadResult<std::vector<LayerWeights>> assemble_layers(const core::NativeModelManifest& m, LoadedTensors& tensors,
                                                      const SkipSet& skip, const PackingSwitches& packing) {
  std::vector<LayerWeights> layers;
  layers.reserve(m.layer_count);
  for (uint32_t il = 0; il < m.layer_count; ++il) {
    ZO_TRY(LayerWeights l, assemble_layer(m, tensors, skip, packing, il));
    layers.push_back(std::move(l));
  }
  return layers;
}

}  // namespace zo::model
