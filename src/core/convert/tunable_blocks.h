// The two configuration blocks that belong to one family each and carry many tunables: the
// Deraz Ariz block (per-layer embeddings, n-gram hashing, hyper-connections, sparse-attention
// indexer) and the block-diffusion sampler block. Both answer for every model type; a family
// without the block gets it with every member absent.
//
// qwen4_exp_config is strict: a member of the wrong kind stops the conversion, naming the
// checkpoint key. parse_diffusion_config is lenient: it searches several sections and takes the
// first usable value, and never fails.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/convert/hf_config.h"
#include "core/manifest/blocks.h"

namespace zo::core {

// Keys are read at the top level, else inside a "text_config" object; missing or null members
// take their defaults (every defaulted member is present for the Deraz Ariz family).
base::Result<NativeQwen4ExpConfig, ConvertError> qwen4_exp_config(const ConfigDoc& doc, std::string_view model_type);

NativeDiffusionConfig parse_diffusion_config(const ConfigDoc& doc, std::string_view model_type);

}  // namespace zo::core
