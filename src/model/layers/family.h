// Family questions of the layer routes, answered by the family's traits in the architecture
// registry (core::FamilyTraits). Some ask the traits found for the name compared exactly, others
// those found ignoring ASCII letter case; each name says which. The forms taking a configuration
// read the traits it resolved when it was built; none searches the registry for a configuration
// built from a manifest.
#pragma once

#include "core/manifest/architecture_registry.h"
#include "model/config/model_config.h"

namespace zo::model::layers {

// Prefill tuning of the Qwen hybrid backbones, ignoring case.
bool is_qwen_hybrid_family(const core::FamilyTraits& traits_ignoring_case);
bool is_qwen_hybrid_family(const ModelConfig& config);
// The Qwen feed-forward graph variants apply (exact lookup).
bool uses_qwen_ffn_graphs(const ModelConfig& config);

}  // namespace zo::model::layers
