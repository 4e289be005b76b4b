/*
 * Derives the activation element type from a family's prefill tuning; the overloads taking a name
 * look up the traits first and then call the traits overloads, so both forms agree.
 */
#include "model/hardware/activation_dtype.h"

#include "core/manifest/architecture_registry.h"
#include "model/fastpath/switches.h"

namespace zo::model::hardware {

bool activation_dtype_policy_applies(std::string_view family) {
  return activation_dtype_policy_applies(core::family_traits_ignoring_case(family));
}

bool activation_dtype_policy_applies(const core::FamilyTraits& traits) {
  return traits.prefill_tuning == core::PrefillTuning::QwenHybrid;
}

mlx_sys::MlxDtype activation_dtype_for_family(std::string_view family) {
  return activation_dtype_for_family(core::family_traits_ignoring_case(family));
}

// The conditional evaluates just the arm it picks, which is what keeps the switch unread for other
// families.
mlx_sys::MlxDtype activation_dtype_for_family(const core::FamilyTraits& traits) {
  return activation_dtype_policy_applies(traits) ? fastpath::activation_dtype() : mlx_sys::MlxDtype::Bfloat16;
}

}  // namespace zo::model::hardware
