#include "model/forward/layer_dispatch.h"

#include <optional>
#include <string>

#include "core/manifest/architecture_registry.h"
#include "model/forward/forward_error.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/family_hooks.h"
#include "model/hooks/layer_graph.h"

namespace zo::model::forward {

bool is_full_attention_layer(const ModelConfig& config, size_t layer_index) {
  if (!config.linear_attention) return true;
  const uint64_t interval = config.linear_attention->full_attention_interval;
  return interval > 0 && (layer_index + 1) % interval == 0;
}

MlxArray layer_forward(const families::FamilyModuleTable& families, const ModelConfig& config,
                       const LayerWeights& layer, const MlxArray& hidden, MlxKVCache& cache, size_t layer_index,
                       uint64_t position_offset, const MlxArray* per_layer_input, const MlxArray* mask, QmmRows rows) {
  // The two families named first are registered, so their exact-name checks are route checks.
  const std::optional<core::LayerForwardRoute> route = config.layer_route();
  if (route == core::LayerForwardRoute::Qwen4Exp) ZO_FATAL_TEXT(kQwen4ExpLayerMessage);
  const families::LayerCall call{config,          layer,           hidden, cache, layer_index,
                                 position_offset, per_layer_input, mask,   rows};
  // Nemotron-H layers take neither the per-layer input nor the mask.
  if (route == core::LayerForwardRoute::NemotronH) {
    if (const families::LayerForwardFn own = families.layer(config, *route)) {
      return own({config, layer, hidden, cache, layer_index, position_offset, nullptr, nullptr, rows});
    }
  }
  // The gated-delta layers of a hybrid schedule run before the registry is asked: the schedule
  // alone decides them, whatever the family's route. Every layer passes call.rows to its products.
  const bool hybrid_linear = config.linear_attention && !is_full_attention_layer(config, layer_index);
  if (hybrid_linear) {
    // A family table without the gated-delta layer would call an empty function here (a crash),
    // so that broken table is a fatal error of its own.
    if (families.linear_attention_layer == nullptr) {
      ZO_FATAL_TEXT("no gated-delta layer in the family-module table of " + config.model_family);
    }
    return families.linear_attention_layer(call, 0);
  }
  if (!route) {
    ZO_FATAL_TEXT("unknown model_family in layer_forward (not in architecture registry): " + config.model_family);
  }
  if (route == core::LayerForwardRoute::DeepseekV4) ZO_FATAL_TEXT(kDeepseekV4LayerMessage);
  const families::LayerForwardFn own = families.layer(config, *route);
  if (own != nullptr) return own(call);
  // A registered route whose table entry is missing would otherwise call an empty function.
  ZO_FATAL_TEXT("unknown layer-forward route " + std::to_string(static_cast<unsigned>(*route)) + " of " +
                config.model_family);
}

}  // namespace zo::model::forward
