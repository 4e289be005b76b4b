// The converted-model contract: the last check of a conversion. A manifest can be complete as
// JSON and still unusable (a DeepSeek V4 layer without its compressor tensors, Gemma 4 without
// its per-layer input tables, GLM without router settings); this refuses it with one
// InvalidModelContract naming the first violation. Families without checks of their own pass
// after the Qwen rotary-scaling and linear-attention interval checks. Changes nothing.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/convert/hf_config.h"
#include "core/manifest/manifest.h"

namespace zo::core {

base::Result<void, ConvertError> validate_converted_model_contract(const ConfigDoc& doc, std::string_view model_type,
                                                                   const NativeModelManifest& manifest);

}  // namespace zo::core
