// The call pattern of the fused wrappers: thread's GPU stream, empty slots, count on success,
// free partial outputs and drop (or debug-print) the error text on failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/stream.h"

namespace mlx_sys::internal {

// `call(slots, stream)` runs the entry with N output slots. `debug_name`: hand a failure's
// text to fused_debug_error under that name instead of dropping it.
template <size_t N, class Call>
std::optional<std::array<MlxArray, N>> run_fused(Call&& call, uint64_t count = 1, const char* debug_name = nullptr) {
  mlx_stream s = default_gpu_raw();
  install_recoverable_error_handler();
  std::array<mlx_array, N> slots{};
  if (call(slots.data(), s) == 0) {
    op_count::add(count);
    std::array<MlxArray, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = MlxArray(slots[i]);
    return out;
  }
  for (mlx_array& h : slots) {
    if (h.ctx != nullptr) mlx_array_free(h);
  }
  if (debug_name != nullptr) {
    ops::fused_debug_error(debug_name);
  } else {
    (void)take_last_error();
  }
  return std::nullopt;
}

}  // namespace mlx_sys::internal
