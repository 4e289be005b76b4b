#include "sdk/device_memory.h"

#include "model/hardware/device_memory.h"

namespace zo::sdk {

std::optional<uint64_t> device_active_bytes() { return model::device_active_bytes(); }
std::optional<uint64_t> device_peak_bytes() { return model::device_peak_bytes(); }
std::optional<uint64_t> device_cache_bytes() { return model::device_cache_bytes(); }
uint64_t device_recommended_working_set_bytes() { return model::device_recommended_working_set_bytes(); }
void clear_device_cache() { model::clear_device_cache(); }

}  // namespace zo::sdk
