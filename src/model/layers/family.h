// Family questions of the layer routes, answered by the family's traits in the architecture
// registry (core::FamilyTraits). Some look the family up exactly, others ignoring ASCII letter
// case; each name says which.
#pragma once

#include <string_view>

#include "core/manifest/architecture_registry.h"

namespace zo::model::layers {

// The family's traits, the name compared ignoring ASCII letter case.
const core::FamilyTraits& traits_ci(std::string_view family);
// Prefill tuning of the Qwen hybrid backbones, ignoring case.
bool is_qwen_hybrid_family(std::string_view family);
// Prefill tuning of the Gemma 4 pair, ignoring case.
bool is_gemma4_pair_ci(std::string_view family);
// Prefill tuning of the Gemma 4 pair, exact lookup.
bool is_gemma4_pair_exact(std::string_view family);
// The Qwen feed-forward graph variants apply (exact lookup).
bool starts_with_qwen(std::string_view family);

}  // namespace zo::model::layers
