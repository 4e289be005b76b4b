/*
 * Passes each call straight to the array runtime and keeps no state here, so callers need only
 * standard types.
 */
#include "model/hardware/device_memory.h"

#include "mlx_sys/stream.h"

namespace zo::model {

std::optional<uint64_t> device_active_bytes() { return mlx_sys::mempressure::device_active_bytes(); }
std::optional<uint64_t> device_peak_bytes() { return mlx_sys::mempressure::device_peak_bytes(); }
std::optional<uint64_t> device_cache_bytes() { return mlx_sys::mempressure::device_cache_bytes(); }
std::optional<uint64_t> device_cache_limit_bytes() { return mlx_sys::mempressure::device_cache_limit_bytes(); }
std::optional<uint64_t> device_retained_bytes() { return mlx_sys::mempressure::device_retained_bytes(); }
std::optional<uint64_t> device_idle_release_ms() { return mlx_sys::mempressure::device_idle_release_ms(); }
// Unknown arrives as 0 here, not as nullopt like the counters, so a caller must test for zero
// before using it as a limit.
uint64_t device_recommended_working_set_bytes() { return mlx_sys::max_recommended_working_set_size(); }
void clear_device_cache() { mlx_sys::transforms::clear_cache(); }
// The cast discards the runtime's result, so callers get no report of the outcome.
void release_device_free_memory() { (void)mlx_sys::mempressure::release_device_free_memory(); }

}  // namespace zo::model
