// The JSON form of RequestMultimodalInputs: an object with the optional members
// "gemma4_unified", "unlimited_ocr", "qwen3_vl", "minicpm_v46" and "nemotron_omni" (missing
// or null: absent; unknown keys ignored; a repeated key refused), or an array of at most five
// elements in that order. Each member is read by its family's reader (payload_json.h).
#pragma once

#include <tuple>

#include "base/json_bind.h"
#include "core/engine/multimodal_inputs.h"
#include "core/multimodal/payload_json.h"

namespace zo::base::json {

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
