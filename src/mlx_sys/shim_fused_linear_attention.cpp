// Linear-attention input packing and post-input stages.
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
size_t packed_la_inputs_cache_size() { return 0; }
size_t la_post_input_cache_size() { return 0; }
}  // namespace zo_shim::fused
