// Builders of ModelConfig's optional groups (model_config_groups.cpp), shared with
// model_config.cpp only.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/manifest/manifest.h"
#include "model/config/model_config.h"

namespace zo::model::config_internal {

base::Result<std::optional<LinearAttentionConfig>> linear_attention_group(const core::NativeModelManifest& m);
base::Result<std::optional<GlmRouterConfig>> glm_router_group(const core::NativeModelManifest& m);
base::Result<std::optional<DeepseekV4Config>> deepseek_v4_group(const core::NativeModelManifest& m);
// Reads the diffusion switches only when the block leads to settings.
std::optional<DiffusionSettings> diffusion_group(const core::NativeModelManifest& m);
bool is_yarn_scaling(const std::optional<std::string>& type);

}  // namespace zo::model::config_internal
