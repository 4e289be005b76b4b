// Refuses chat on a Gemma 4 model directory that is not instruction-tuned: it must ship a chat
// template, its tokenizer must define the "<turn|>" token and its generation config must stop on
// it. The verdict of the tokenizer/config test is cached per directory, keyed by the two files'
// size and modification time, so a fixed directory is noticed on the next call. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zo::server {

// Success for non-Gemma 4 ids and when no directory is given; otherwise the refusal text.
base::Result<void> validate_native_chat_artifact(std::string_view model_id,
                                                 const std::optional<std::string>& model_dir);

}  // namespace zo::server
