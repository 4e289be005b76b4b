// Finish reasons of delegated servers: the llama.cpp server's stop flag and stop_type, and the
// OpenAI-style finish_reason texts of chat and completion answers, mapped onto
// GenerateFinishReason; and the response status each finish reason implies.
#pragma once

#include <optional>
#include <string_view>

#include "sdk/generate.h"

namespace zo::sdk {

// `stop` false gives none; an unknown stop_type gives Error (logged as a warning).
std::optional<GenerateFinishReason> finish_reason_from_stop_type(bool stop, std::optional<std::string_view> stop_type);
// Absent or empty gives none; an unknown text gives Error (logged with `backend_label`).
std::optional<GenerateFinishReason> finish_reason_from_openai_reason(std::optional<std::string_view> reason,
                                                                     std::string_view backend_label);
// Stop and max output tokens finish, content filter and error fail, cancelled cancels; no
// finish reason counts as finished.
GenerateStatus status_from_finish_reason(std::optional<GenerateFinishReason> reason);

}  // namespace zo::sdk
