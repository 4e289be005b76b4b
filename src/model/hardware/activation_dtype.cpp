#include "model/hardware/activation_dtype.h"

#include "base/text.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"

namespace zo::model::hardware {

bool activation_dtype_policy_applies(std::string_view family) {
  return base::equals_ignore_ascii_case(family, "qwen3_5") || base::equals_ignore_ascii_case(family, "qwen3_next");
}

ActivationDtype activation_dtype_for_family(std::string_view family) {
  return activation_dtype_policy_applies(family) ? fastpath::activation_dtype() : ActivationDtype::Bfloat16;
}

}  // namespace zo::model::hardware
