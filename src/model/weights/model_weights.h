// The resident weight records of one loaded model: LayerWeights (one decoder layer) and
// ModelWeights (the whole model), as the weight loader fills them.
//
// Records of model families and features that this engine does not build yet are held as
// shared boxes of forward-declared types; the loader leaves them empty (and refuses packs that
// would need them). After loading everything is read only and shared by reference counting.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "model/weights/quantized_weight.h"

namespace zo::model::families {
struct FamilyModuleTable;  // hooks/family_hooks.h
}  // namespace zo::model::families

namespace zo::model {

// Family records defined by their own components.
struct LinearAttentionWeights;
struct GlmMlaAttentionWeights;
struct DeepseekV4LayerWeights;
struct MtpWeights;
struct DiffusionSelfConditioningWeights;
class ExpertStackPager;
class ExpertLayerSource;

using QW = QuantizedWeight;

// The weights a family's module loads for itself (families/<family>/, through its weight
// hooks); the generic code holds them without looking inside.
struct FamilyWeights {
  virtual ~FamilyWeights() = default;

 protected:
  FamilyWeights() = default;
  FamilyWeights(const FamilyWeights&) = default;
  FamilyWeights& operator=(const FamilyWeights&) = default;
};

// One decoder layer. Projections are QuantizedWeight records; norms are plain arrays.
struct LayerWeights {
  MlxArray attn_norm;  // attention_norm, required
  std::optional<MlxArray> attn_post_norm;
  std::optional<MlxArray> q_norm;
  std::optional<MlxArray> k_norm;
  std::optional<QW> q_proj;
  std::optional<QW> k_proj;
  std::optional<QW> v_proj;
  std::optional<QW> qkv_proj;  // stored packed, or q/k/v packed at load
  std::optional<QW> attn_out_gate;
  std::optional<QW> o_proj;
  std::shared_ptr<LinearAttentionWeights> linear_attention;
  std::shared_ptr<GlmMlaAttentionWeights> mla;
  std::shared_ptr<DeepseekV4LayerWeights> deepseek_v4;
  MlxArray ffn_norm;  // required
  std::optional<MlxArray> ffn_post_norm;
  std::optional<QW> gate_proj;
  std::optional<QW> up_proj;
  std::optional<QW> gate_up_proj;  // stored packed, or gate/up packed at load
  std::optional<QW> down_proj;
  std::optional<MlxArray> ffn_norm_2;
  std::optional<MlxArray> ffn_post_norm_1;
  std::optional<MlxArray> ffn_post_norm_2;
  std::optional<QW> router_proj;
  std::optional<MlxArray> router_correction_bias;
  std::optional<MlxArray> router_scale;           // as stored
  std::optional<MlxArray> router_combined_scale;  // router_scale pre-multiplied at load
  std::optional<MlxArray> router_expert_scale;
  std::optional<MlxArray> layer_scalar;
  std::optional<QW> per_layer_gate;
  std::optional<QW> per_layer_proj_w;
  std::optional<MlxArray> per_layer_post_norm;
  std::optional<QW> shared_expert_gate;
  std::optional<QW> shared_gate_up_proj;  // never filled by the loader
  std::optional<QW> shared_gate_proj;
  std::optional<QW> shared_up_proj;
  std::optional<QW> shared_down_proj;
  std::optional<QW> gate_up_exps;  // [experts, rows, cols] stacks
  std::optional<QW> gate_exps;
  std::optional<QW> up_exps;
  std::optional<QW> down_exps;
  std::optional<MlxArray> attn_sink;
  std::optional<MlxArray> ffn_smoothing;             // feed-forward smoothing vector of a rotated checkpoint
  std::shared_ptr<ExpertLayerSource> expert_source;  // set for streamed expert layers
};

// One loaded model. The members are those every family shares, in their loading order. The
// records that belong to one family (its media towers, its draft heads, the DeepSeek V4 head
// and next-token block, the Deraz Ariz trunk and its MTP head, the Gemma 4 assistant pairing)
// live in that family's own folder and reach the model through `family`: each family has one
// home, and generic code reads them only through the family's accessors.
struct ModelWeights {
  QW embedding;
  std::optional<MlxArray> final_norm;
  QW lm_head;                        // prepared for inference at load
  std::vector<LayerWeights> layers;  // in layer order
  std::optional<QW> per_layer_embed;
  std::optional<QW> per_layer_model_proj;
  std::optional<MlxArray> per_layer_proj_norm;
  std::shared_ptr<MtpWeights> mtp;
  std::optional<QW> assistant_pre_projection;
  std::optional<QW> assistant_post_projection;
  std::optional<QW> embedding_dense_0;
  std::optional<QW> embedding_dense_1;
  std::shared_ptr<DiffusionSelfConditioningWeights> diffusion_self_conditioning;
  std::shared_ptr<ExpertStackPager> expert_pager;
  std::shared_ptr<const FamilyWeights> family;  // the family's own weights (null: none)
  // The family-module table the runner's load gave (null: weights built by hand, which run no
  // family's hooks). The forwards and request execution ask the families through it.
  const families::FamilyModuleTable* family_modules = nullptr;
};

// The family weights `family` points to when they are a `W`; otherwise an empty `W`.
template <class W>
const W& family_weights_as(const FamilyWeights* family) {
  static const W kNone;
  if (const auto* own = dynamic_cast<const W*>(family)) return *own;
  return kNone;
}

// The family weights `weights` carry when they are a `W`; otherwise an empty `W`.
template <class W>
const W& family_weights_as(const ModelWeights& weights) {
  return family_weights_as<W>(weights.family.get());
}

}  // namespace zo::model
