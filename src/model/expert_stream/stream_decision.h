// The loader's expert-streaming decision: from the mode, the pack's plan file (if any), the
// inferred plan and the host memory, whether a stream plan is in force.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "core/manifest/tensor_spec.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "model/expert_stream/stream_mode.h"
#include "model/weights/weight_load_error.h"

namespace zo::model {

// 48 GiB of head room a fully resident load must leave.
inline constexpr uint64_t kResidentHeadroomBytes = 51539607552ull;

// Known memory: stream when memory < estimate + 48 GiB (saturating). Unknown memory: stream
// when the estimate is not 0.
bool memory_says_stream(std::optional<uint64_t> memory, uint64_t estimated_full_resident_bytes);

// The plan in force, or none (load every expert resident).
//   Off: a required plan file fails (PackRequiresStreaming); otherwise none.
//   On: the plan file, else the inferred plan (every inference error fails).
//   Auto: a required plan file; else the file plan or the inferred one (ManifestMissing means
//         none) when the memory test says stream, or the inferred plan is required.
base::Result<std::optional<ExpertStreamManifest>, ExpertStreamError> decide_stream_plan(
    StreamExpertsMode mode, std::optional<ExpertStreamManifest> file_plan, std::optional<uint64_t> memory,
    std::span<const core::NativeTensorSpec> specs, uint32_t experts_per_tok);

// The 48 GiB memory test is sized for a unified-memory Mac; the host's own residency rule has
// the last word in automatic mode: a plan that is not required is dropped when `fits` says the
// pack stays resident. Off and on modes, a required plan and an empty `fits` keep the plan.
void drop_plan_when_resident_fits(StreamExpertsMode mode, std::optional<ExpertStreamManifest>& plan,
                                  const ResidentFitAfterMemoryTest& fits);

}  // namespace zo::model
