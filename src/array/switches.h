// Switches of the array runtime, each read once per process through the environment registry
// (base/env.h) and handed to the kernels as plain values: no kernel reads the environment.
//
//   const array::Int8ProductSwitches& s = array::int8_product_switches();
//   if (rows >= s.prefill_rows) ...
#pragma once

#include <cstdint>

namespace zo::array {

// The int8 product path of quantised products (kernels/quantized_int8.h), as the variables give
// it; the kernels apply their own floors and test overrides.
struct Int8ProductSwitches {
  std::int64_t prefill_rows = 32;  // ZO_MLX_INT8_PREFILL_ROWS: rows from which a product takes it
  std::int64_t shared_rows = 0;    // ZO_MLX_INT8_SHARED_ROWS: the same for shared rows (0: never)
  bool decode = false;             // ZO_MLX_INT8_DECODE: every product of fewer rows too
};
const Int8ProductSwitches& int8_product_switches();

// ZO_MLX_IDLE_RELEASE_SECS: seconds without an allocation after which the runtime hands its
// free blocks back to the system (0: only when the host runs short); unset or not a number:
// Allocator::kDefaultIdleReleaseSeconds.
double idle_release_switch_seconds();

// ZO_ARRAY_SYNC_EVAL off (the default): evaluation may run on the evaluator thread.
bool async_evaluation_enabled();

}  // namespace zo::array
