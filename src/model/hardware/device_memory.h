// The array runtime's device memory, for the layers above the model: its counters, the working
// set it recommends and the release of its buffer cache.
//
//   if (std::optional<uint64_t> active = device_active_bytes()) report(*active);
#pragma once

#include <cstdint>
#include <optional>

namespace zo::model {

// Bytes in live buffers, the peak of that, and bytes held in the reuse cache; nullopt where the
// runtime answers none.
std::optional<uint64_t> device_active_bytes();
std::optional<uint64_t> device_peak_bytes();
std::optional<uint64_t> device_cache_bytes();
// The cache limit applied (within a share of the host's memory), the bytes of free blocks kept
// mapped for the next request, and how long the runtime waits idle before handing its free
// memory back to the system (milliseconds, 0: never).
std::optional<uint64_t> device_cache_limit_bytes();
std::optional<uint64_t> device_retained_bytes();
std::optional<uint64_t> device_idle_release_ms();
// The working set the device recommends, in bytes (0 when unknown).
uint64_t device_recommended_working_set_bytes();
// Frees the buffers the runtime keeps for reuse (they stay mapped for the next request).
void clear_device_cache();
// Hands every free buffer of the runtime, and the heap's free pages, back to the system now:
// after a model is unloaded, when nothing will reuse them.
void release_device_free_memory();

}  // namespace zo::model
