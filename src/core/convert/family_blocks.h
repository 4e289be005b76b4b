// The configuration blocks only some families have: linear attention (gated-delta and
// state-space layers), multi-head latent attention, the GLM expert router, DeepSeek V4
// attention/hyper-connection settings, and the mixture-of-experts block. Every function answers
// for every model type (a family without the block gets it with every member absent) and never
// fails: unusable values read as absent. Whole numbers above 4294967295 are absent.
#pragma once

#include <string_view>

#include "core/convert/hf_config.h"
#include "core/manifest/blocks.h"

namespace zo::core {

NativeLinearAttentionConfig linear_attention_config(const ConfigDoc& doc, std::string_view model_type);
NativeMlaAttentionConfig mla_attention_config(const ConfigDoc& doc, std::string_view model_type);
NativeGlmRouterConfig glm_router_config(const ConfigDoc& doc, std::string_view model_type);
NativeDeepseekV4Config deepseek_v4_config(const ConfigDoc& doc, std::string_view model_type);

// Expert count, experts per token, expert width, dense layers, shared experts and routing, read
// per family with that family's keys and defaults.
NativeMoeConfig moe_config(const ConfigDoc& doc, std::string_view model_type);

}  // namespace zo::core
