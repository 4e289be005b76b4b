// Activation element type policy. The Qwen hybrid families (core::PrefillTuning::QwenHybrid) run their
// activations in the type chosen by ZO_MLX_ACTIVATION_DTYPE (Float16 on GPUs before generation
// 15 when unset or "auto", else Bfloat16); every other family uses Bfloat16.
#pragma once

#include <string_view>

#include "core/manifest/architecture_registry.h"
#include "model/fastpath/switch_types.h"

namespace zo::model::hardware {

// True exactly for the Qwen hybrid families, the name compared ignoring ASCII letter case.
bool activation_dtype_policy_applies(std::string_view family);
// The same asked of the traits already found for the family.
bool activation_dtype_policy_applies(const core::FamilyTraits& traits);

// The switch's type for the families the policy applies to (reading it once per process),
// Bfloat16 for the others (without reading it).
mlx_sys::MlxDtype activation_dtype_for_family(std::string_view family);
mlx_sys::MlxDtype activation_dtype_for_family(const core::FamilyTraits& traits);

}  // namespace zo::model::hardware
