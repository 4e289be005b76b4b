// Family questions of the layer routes, answered by the family's traits in the architecture
// registry (core::FamilyTraits). Some look the family up exactly, others ignoring ASCII letter
// case; each name says which. The forms taking a configuration read the traits it resolved
// when it was built; the forms taking a name search the registry.
#pragma once

#include <string_view>

#include "core/manifest/architecture_registry.h"
#include "model/config/model_config.h"

namespace zo::model::layers {

// The family's traits, the name compared ignoring ASCII letter case.
const core::FamilyTraits& traits_ci(std::string_view family);
// Prefill tuning of the Qwen hybrid backbones, ignoring case.
bool is_qwen_hybrid_family(std::string_view family);
bool is_qwen_hybrid_family(const ModelConfig& config);
// Prefill tuning of the Gemma 4 pair, ignoring case.
bool is_gemma4_pair_ci(std::string_view family);
bool is_gemma4_pair_ci(const ModelConfig& config);
// Prefill tuning of the Gemma 4 pair, exact lookup.
bool is_gemma4_pair_exact(const ModelConfig& config);
// The Qwen feed-forward graph variants apply (exact lookup).
bool uses_qwen_ffn_graphs(const ModelConfig& config);

}  // namespace zo::model::layers
