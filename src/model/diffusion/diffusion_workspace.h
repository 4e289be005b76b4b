// DiffusionBlockWorkspace: the state of one open block of block-diffusion decoding (the canvas
// being denoised, the convergence bookkeeping and the per-block timings). It lives in the
// request state between engine steps when a block spans several of them. This file holds the
// record and its opening state; the denoise algorithms live with the diffusion decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"

namespace zo::model {

struct DiffusionBlockWorkspace {
  std::optional<mlx_sys::MlxArray> prediction;               // [C] u32 argmax of the latest step
  std::optional<mlx_sys::MlxArray> self_conditioning_input;  // [1, C, hidden] bf16
  mlx_sys::MlxArray canvas;                                  // [C] u32 current canvas tokens
  std::size_t canvas_len = 0;
  std::size_t stable_checks = 0;
  std::size_t current_step = 0;
  float mean_entropy = std::numeric_limits<float>::max();
  float acceptance_rate = 1.0f;
  float previous_mean_entropy = std::numeric_limits<float>::max();
  float min_mean_entropy = std::numeric_limits<float>::max();
  float min_acceptance_rate = 1.0f;
  bool converged = false, strict = false, acceptance = false, plateau = false;
  std::optional<mlx_sys::MlxArray> zero_self_conditioning_input;  // created once when active
  std::vector<std::uint32_t> noise_scratch;                       // capacity C
  std::chrono::steady_clock::time_point opened_at{};
  DiffusionSettings settings;
  bool self_conditioning_active = false;
  std::size_t prefix_len = 0;         // tokens in the request's KV cache when the block opened
  std::uint32_t denoise_steps = 0;    // saturating
  std::uint32_t denoise_wall_us = 0;  // saturating
  bool full_pipeline_used = false, kv_buffer_used = false;

  // A workspace in its opening state: the given canvas, settings copied, prefix length
  // recorded, the open time taken now, scratch reserved for the canvas size.
  static DiffusionBlockWorkspace opened(const DiffusionSettings& settings, mlx_sys::MlxArray canvas,
                                        std::size_t prefix_len, bool self_conditioning_active);
};

}  // namespace zo::model
