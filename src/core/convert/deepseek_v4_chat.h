// DeepSeek V4 model directories need a chat_template.jinja beside the weights for chat rendering.
// ensure_deepseek_v4_chat_template recognises such a directory (model-manifest.json's
// model_family, else config.json's model_type, is "deepseek_v4") and, when the template is
// missing or blank, writes the built-in one: the DeepSeek V4 chat format with its DSML tool
// calls, thinking markers, tasks and reminders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/convert/convert_error.h"

namespace zo::core {

// The built-in Jinja template.
extern const std::string_view kDeepseekV4ChatTemplate;

// None for other models (nothing written); the template's path once it holds text (kept as it
// was, or the built-in one just written); ReadFile naming the template when an existing one
// cannot be read or the built-in one cannot be written.
base::Result<std::optional<std::filesystem::path>, ConvertError> ensure_deepseek_v4_chat_template(
    const std::filesystem::path& dir);

}  // namespace zo::core
