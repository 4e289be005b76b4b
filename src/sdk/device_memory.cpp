/*
 * Forwards the SDK's device-memory queries and its two release calls straight to the model layer,
 * adding no state, caching or conversion, so an empty optional from the engine reaches the caller
 * as empty and is not turned into zero.
 */
#include "sdk/device_memory.h"

#include "model/hardware/device_memory.h"

namespace zo::sdk {

std::optional<uint64_t> device_active_bytes() { return model::device_active_bytes(); }
std::optional<uint64_t> device_peak_bytes() { return model::device_peak_bytes(); }
std::optional<uint64_t> device_cache_bytes() { return model::device_cache_bytes(); }
std::optional<uint64_t> device_cache_limit_bytes() { return model::device_cache_limit_bytes(); }
std::optional<uint64_t> device_retained_bytes() { return model::device_retained_bytes(); }
std::optional<uint64_t> device_idle_release_ms() { return model::device_idle_release_ms(); }
uint64_t device_recommended_working_set_bytes() { return model::device_recommended_working_set_bytes(); }
void clear_device_cache() { model::clear_device_cache(); }
void release_device_free_memory() { model::release_device_free_memory(); }

}  // namespace zo::sdk
