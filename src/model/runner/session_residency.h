// The bounded session-residency rule "pryn-session-resident-v1": may a mixture-of-experts pack
// that would stream its experts from disk be loaded fully resident for this session instead?
// Only for the one recognised export on an Apple M4 Pro host with exactly 64 GiB, a small KV
// pool and prefill chunk, no memory pressure and room under the working set. Everywhere else
// the answer is false. The weight loader asks it (its ResidentFitCheck).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// The automatic streaming decision on a host without unified memory (no `hw.memsize`, as on
// Linux): the 48 GiB of head room the decision leaves for a unified-memory Mac, where the GPU
// shares RAM, does not apply there, so the headroom is sized from this host instead. The pack
// stays resident when its weights, the session's KV pool and a margin (an eighth of the
// weights plus kHostResidencyMarginBytes, for activations and the allocator's cache) fit the
// memory the host has available; otherwise its experts page. Either way the decision and its
// figures are logged.
inline constexpr std::uint64_t kHostResidencyMarginBytes = 1073741824ull;  // 1 GiB

struct HostResidencyFit {
  bool resident = false;
  std::uint64_t footprint = 0;  // weights + KV + margin, when the KV pool is known
  std::string reason;
};
// The rule on its figures: available memory (nullopt: unknown), the weights' resident bytes
// and the KV pool's bytes (nullopt: unknown geometry). Unknown figures page.
HostResidencyFit host_resident_fit(std::optional<std::uint64_t> available, std::uint64_t weights,
                                   std::optional<std::uint64_t> kv_bytes);
// false on a unified-memory host (the host answers hw.memsize) and for packs that require
// streaming; otherwise the rule over the pack's weights (the larger of the estimate and the
// listed tensors), the KV pool of `kv_pool_tokens` tokens and `available_memory`.
bool host_memory_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                               std::uint64_t estimated_full_resident_bytes, bool stream_required,
                               const ResidencyHost& host,
                               const std::function<std::optional<std::uint64_t>()>& available_memory);
// With the real host and MemAvailable of /proc/meminfo.
bool host_memory_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                               std::uint64_t estimated_full_resident_bytes, bool stream_required);

}  // namespace zo::model
