#include "core/engine/multimodal_inputs.h"

namespace zo::core {

namespace {
template <class T>
int present(const std::optional<T>& member) {
  return member && member->has_media() ? 1 : 0;
}
}  // namespace

int RequestMultimodalInputs::present_provider_count() const {
  return present(gemma4_unified) + present(unlimited_ocr) + present(qwen3_vl) + present(minicpm_v46) +
         present(nemotron_omni);
}

}  // namespace zo::core
