/*
 * Reads the runtime's environment switches; the first call of each cached getter fixes its value
 * for the process.
 */
#include "array/switches.h"

#include "array/allocator.h"
#include "base/env.h"

namespace zo::array {

const Int8ProductSwitches& int8_product_switches() {
  // Initialised by position, so the order must match the struct's fields.
  static const Int8ProductSwitches s{base::env_int_or("ZO_MLX_INT8_PREFILL_ROWS", 32),
                                     base::env_int_or("ZO_MLX_INT8_SHARED_ROWS", 0),
                                     base::env_flag("ZO_MLX_INT8_DECODE")};
  return s;
}

double idle_release_switch_seconds() {
  static const double s = base::env_double_or("ZO_MLX_IDLE_RELEASE_SECS", Allocator::kDefaultIdleReleaseSeconds);
  return s;
}

// Not cached here: each call asks again.
bool async_evaluation_enabled() { return !base::env_flag("ZO_ARRAY_SYNC_EVAL"); }

}  // namespace zo::array
