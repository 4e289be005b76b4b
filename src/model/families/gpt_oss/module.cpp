// GPT-OSS: manifest family `gpt_oss`.
// The GPT-OSS module: the family's own decoder layer for its route, and the layers' expert
// stacks loaded from the OpenAI-style MXFP4 checkpoint layout.
#include <tuple>
#include <utility>

#include "model/families/gpt_oss/experts.h"
#include "model/families/gpt_oss/layer.h"
#include "model/hooks/family_hooks.h"

namespace zo::model::families {

namespace {

// The interleaved gate/up MXFP4 blocks mark the layout.
bool carries_mxfp4_experts(TensorSpecs specs, LayerSelector layer) {
  return has_role(specs, Role::FfnGateUpExpsMxfp4Blocks, layer);
}

LoadResult<void> load_mxfp4_experts(TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer, LayerWeights& l) {
  ZO_TRY(auto experts, load_gpt_oss_openai_mxfp4_split_experts(specs, tensors, layer));
  l.gate_exps = std::move(std::get<0>(experts));
  l.up_exps = std::move(std::get<1>(experts));
  l.down_exps = std::move(std::get<2>(experts));
  return {};
}

}  // namespace

const FamilyModule& gpt_oss_module() {
  static const FamilyModule kModule{
      .family = "gpt_oss",
      .route = core::LayerForwardRoute::GptOss,
      .layer = {.forward = gpt_oss_layer},
      .weights = {.carries_layer_experts = carries_mxfp4_experts, .load_layer_experts = load_mxfp4_experts},
  };
  return kModule;
}

}  // namespace zo::model::families
