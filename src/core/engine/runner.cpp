/*
 * Copies single embedding rows out and classifies updates that only move a diffusion schedule.
 */
#include "core/engine/runner.h"

#include "base/check.h"

namespace zo::core {

std::vector<float> EmbeddingMatrix::row(std::size_t i) const {
  ZO_CHECK_MSG(i < rows, "row index " + std::to_string(i) + " out of bounds");
  return std::vector<float>(data.begin() + static_cast<std::ptrdiff_t>(i * dim),
                            data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
}

bool RequestExecutionUpdate::is_diffusion_schedule_progress_only() const {
  // A default update has phase 2 (kNoSchedulePhase), so it fails the phase test despite emitting
  // nothing.
  return !schedule_flag && schedule_phase == 0 && !output_token && output_tokens.empty() && !error && !stop_reason;
}

}  // namespace zo::core
