/*
 * Maps each stop reason to two fixed spellings, both views of string literals, so the result stays
 * valid for the whole run.
 */
#include "core/engine/stop_reason.h"

namespace zo::core {

std::string_view stop_reason_json_text(StopReason reason) {
  switch (reason) {
    case StopReason::EosToken: return "eos_token";
    case StopReason::MaxOutputTokens: return "max_output_tokens";
    case StopReason::Cancelled: return "cancelled";
    case StopReason::Error: return "error";
    case StopReason::LoopDetected: return "loop_detected";
  }
  // Reached only by a value outside the enumerators, such as one cast from 9.
  return "error";
}

std::string_view stop_reason_debug_name(StopReason reason) {
  switch (reason) {
    case StopReason::EosToken: return "EosToken";
    case StopReason::MaxOutputTokens: return "MaxOutputTokens";
    case StopReason::Cancelled: return "Cancelled";
    case StopReason::Error: return "Error";
    case StopReason::LoopDetected: return "LoopDetected";
  }
  return "Error";
}

}  // namespace zo::core
