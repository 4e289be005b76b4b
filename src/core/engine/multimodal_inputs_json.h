// The JSON form of RequestMultimodalInputs: an object with the optional members
// "gemma4_unified", "unlimited_ocr", "qwen3_vl", "minicpm_v46" and "nemotron_omni" (missing
// or null: absent; unknown keys ignored; a repeated key refused), or an array of at most five
// elements in that order. The family payload readers are not built yet: a non-null payload is
// refused with "<member> multimodal inputs are not supported yet" at its path.
#pragma once

#include <tuple>

#include "base/json_bind.h"
#include "core/engine/multimodal_inputs.h"

namespace zo::core::multimodal_json_detail {

template <class T>
struct Unsupported {
  static base::json::BindStatus read(const base::json::Cursor& c, std::string_view member) {
    return base::err(c.custom(std::string(member) + " multimodal inputs are not supported yet"));
  }
};

}  // namespace zo::core::multimodal_json_detail

namespace zo::base::json {

#define ZO_UNSUPPORTED_MULTIMODAL_BINDER(Type, member)                                       \
  template <>                                                                                \
  struct Binder<zo::core::Type> {                                                            \
    static BindStatus read(const Cursor& c, zo::core::Type&) {                               \
      return zo::core::multimodal_json_detail::Unsupported<zo::core::Type>::read(c, member); \
    }                                                                                        \
  };
ZO_UNSUPPORTED_MULTIMODAL_BINDER(Gemma4UnifiedRuntimeInputs, "gemma4_unified")
ZO_UNSUPPORTED_MULTIMODAL_BINDER(UnlimitedOcrRuntimeInputs, "unlimited_ocr")
ZO_UNSUPPORTED_MULTIMODAL_BINDER(Qwen3VlRuntimeInputs, "qwen3_vl")
ZO_UNSUPPORTED_MULTIMODAL_BINDER(MiniCpmV46RuntimeInputs, "minicpm_v46")
ZO_UNSUPPORTED_MULTIMODAL_BINDER(NemotronOmniRuntimeInputs, "nemotron_omni")
#undef ZO_UNSUPPORTED_MULTIMODAL_BINDER

template <>
struct RecordSpec<zo::core::RequestMultimodalInputs> {
  using M = zo::core::RequestMultimodalInputs;
  static constexpr std::string_view kName = "RequestMultimodalInputs";
  static constexpr auto kFields = std::tuple{
      field("gemma4_unified", &M::gemma4_unified, kDefault),
      field("unlimited_ocr", &M::unlimited_ocr, kDefault),
      field("qwen3_vl", &M::qwen3_vl, kDefault),
      field("minicpm_v46", &M::minicpm_v46, kDefault),
      field("nemotron_omni", &M::nemotron_omni, kDefault),
  };
};

}  // namespace zo::base::json
