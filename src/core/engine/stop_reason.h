// Why a request stopped generating. Every field that holds one is optional; reports write
// the JSON text under "terminal_stop_reason" and leave the key out when there is none.
#pragma once

#include <cstdint>
#include <string_view>

namespace zo::core {

enum class StopReason : std::uint8_t {
  EosToken = 0,
  MaxOutputTokens = 1,
  Cancelled = 2,
  Error = 3,
  LoopDetected = 4,
};

// "eos_token", "max_output_tokens", "cancelled", "error", "loop_detected".
std::string_view stop_reason_json_text(StopReason reason);
// The variant name: "EosToken", "MaxOutputTokens", ...
std::string_view stop_reason_debug_name(StopReason reason);

}  // namespace zo::core
