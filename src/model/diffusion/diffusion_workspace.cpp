/*
 * Builds the starting record of a block; fields not set here keep their defaults, such as huge
 * entropies that any real mean will undercut.
 */
#include "model/diffusion/diffusion_workspace.h"

#include <utility>

namespace zo::model {

DiffusionBlockWorkspace DiffusionBlockWorkspace::opened(const DiffusionSettings& settings, mlx_sys::MlxArray canvas,
                                                        std::size_t prefix_len, bool self_conditioning_active) {
  DiffusionBlockWorkspace w;
  w.canvas = std::move(canvas);
  // Taken from the settings, so the canvas passed in must have exactly this many tokens.
  w.canvas_len = static_cast<std::size_t>(settings.canvas_size);
  w.noise_scratch.reserve(w.canvas_len);
  w.opened_at = std::chrono::steady_clock::now();
  w.settings = settings;
  w.self_conditioning_active = self_conditioning_active;
  w.prefix_len = prefix_len;
  return w;
}

}  // namespace zo::model
