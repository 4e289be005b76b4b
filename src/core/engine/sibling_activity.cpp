/*
 * Keeps the flag in a function-local static, so every caller shares one atomic.
 */
#include "core/engine/sibling_activity.h"

namespace zo::core {

std::atomic<bool>& sibling_engine_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace zo::core
