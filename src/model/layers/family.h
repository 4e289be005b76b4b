// Family-name tests of the layer routes. Some compare bytes exactly (the "qwen" prefix,
// "gemma4"), others ignore ASCII letter case ("qwen3_5", "qwen3_next"); each name says which.
#pragma once

#include <string_view>

namespace zo::model::layers {

// ASCII case-insensitive equality.
bool family_is(std::string_view family, std::string_view name);
// "qwen3_5" or "qwen3_next", ignoring case.
bool is_qwen_hybrid_family(std::string_view family);
// "gemma4" or "gemma4_unified", ignoring case.
bool is_gemma4_pair_ci(std::string_view family);
// Exactly "gemma4" or "gemma4_unified".
bool is_gemma4_pair_exact(std::string_view family);
// Starts with the bytes "qwen".
bool starts_with_qwen(std::string_view family);

}  // namespace zo::model::layers
