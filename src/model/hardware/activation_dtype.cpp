#include "model/hardware/activation_dtype.h"

#include "core/manifest/architecture_registry.h"
#include "model/fastpath/switches.h"

namespace zo::model::hardware {

bool activation_dtype_policy_applies(std::string_view family) {
  return core::family_traits_ignoring_case(family).prefill_tuning == core::PrefillTuning::QwenHybrid;
}

ActivationDtype activation_dtype_for_family(std::string_view family) {
  return activation_dtype_policy_applies(family) ? fastpath::activation_dtype() : ActivationDtype::Bfloat16;
}

}  // namespace zo::model::hardware
