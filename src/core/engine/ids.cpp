/*
 * Wraps the decimal value in the type's name, so equal numbers of different id kinds stay
 * distinguishable in messages.
 */
#include "core/engine/ids.h"

namespace zo::core {

std::string debug_string(RequestId id) { return "RequestId(" + std::to_string(id.value) + ")"; }
std::string debug_string(StepId id) { return "StepId(" + std::to_string(id.value) + ")"; }
std::string debug_string(SequenceNo seq) { return "SequenceNo(" + std::to_string(seq.value) + ")"; }

}  // namespace zo::core
