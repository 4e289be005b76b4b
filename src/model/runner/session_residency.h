// The bounded session-residency rule "pryn-session-resident-v1": may a mixture-of-experts pack
// that would stream its experts from disk be loaded fully resident for this session instead?
// Only for the one recognised export on an Apple M4 Pro host with exactly 64 GiB, a small KV
// pool and prefill chunk, no memory pressure and room under the working set. Everywhere else
// the answer is false. The weight loader asks it (its ResidentFitCheck).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/manifest/artifacts.h"
#include "model/runner/memory_limits.h"

namespace zo::model {

// Array-library and host memory observations; each may be unknown.
struct ResidencyMemoryProbe {
  std::function<std::optional<std::uint32_t>()> pressure_level;  // kern.memorystatus_vm_pressure_level
  std::function<std::uint64_t()> working_set;                    // 0: unknown
  std::function<std::optional<std::uint64_t>()> active_bytes;
  static ResidencyMemoryProbe system(const ResidencyHost& host);
};

bool session_auto_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                                std::uint64_t prefill_chunk, std::uint64_t estimated_full_resident_bytes,
                                bool stream_required, const ResidencyHost& host, const ResidencyMemoryProbe& memory,
                                const RecognisedExportDigests& digests);
// With the real host, the array library and the built-in digests.
bool session_auto_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                                std::uint64_t prefill_chunk, std::uint64_t estimated_full_resident_bytes,
                                bool stream_required);

}  // namespace zo::model
