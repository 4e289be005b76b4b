// Test helpers for the fatal-error paths: the text of the fatal error an action raises, and
// running an action the way a compiled closure body runs (poison mode).
#pragma once

#include <functional>
#include <string>

#include "mlx_sys/error.h"

namespace mlx_sys {

inline std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const MlxFatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

template <class F>
void in_body(F&& f) {
  enter_closure_body();
  f();
  leave_closure_body();
}

}  // namespace mlx_sys
