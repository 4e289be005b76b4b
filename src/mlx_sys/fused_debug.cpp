/*
 * Takes the pending error text and, if the debug variable is set and there is text, writes it to
 * stderr as a single named line.
 */
#include <cstdio>
#include <cstdlib>

#include "base/env.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fused_ops.h"

namespace mlx_sys::ops {

void fused_debug_error(const std::string& name) {
  // Runs before the switch is tested.
  std::optional<std::string> text = take_last_error();
  if (!zo::base::env_bytes_now("ZO_MLX_PREFILL_TIME_DEBUG") || !text) return;
  std::string line = "ZO_PREFILL_TIME_DEBUG fused shim error [" + name + "]: " + *text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    fatal("failed printing to stderr");
  }
}

}  // namespace mlx_sys::ops
