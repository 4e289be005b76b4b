// DeepSeek V4 model directories need a chat_template.jinja beside the weights for chat rendering.
// ensure_deepseek_v4_chat_template recognises such a directory (model-manifest.json's
// model_family, else config.json's model_type, is "deepseek_v4") and checks that the template
// is there and not blank. The built-in DeepSeek V4 template is not part of this build yet: a
// directory that would need it written gets a refusal instead.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "core/convert/convert_error.h"

namespace zo::core {

// None for other models (nothing written); the template's path when it holds text; ReadFile when
// an existing template cannot be read; InvalidModelContract ("... is not supported yet") when
// the built-in template would have to be written.
base::Result<std::optional<std::filesystem::path>, ConvertError> ensure_deepseek_v4_chat_template(
    const std::filesystem::path& dir);

}  // namespace zo::core
