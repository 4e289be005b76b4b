// Introspection of the fused entries' process-wide and per-thread state, for tests: compile
// cache sizes, the last route a routed entry took on this thread, constant builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zo_shim {

enum class FusedCache {
  kSplitMlp,         // split feed-forward layer
  kDualGateUp,       // dual gate/up matmuls
  kPackedLaInputs,   // packed linear-attention inputs
  kLaPostInput,      // linear-attention post-input
  kQkNormRopeBase,   // QK norm + rotary, base form
  kQkNormRopeFreqs,  // QK norm + rotary, frequency-table form
};

// Number of compiled graphs held by one cache (entries are never removed).
size_t fused_cache_entries(FusedCache cache);
// 1 once the process-wide compiled GEGLU activation exists.
size_t fused_geglu_compiled_count();

struct FusedThreadStats {
  uint64_t gelu_constant_builds = 0;  // per-thread GELU constants made or replaced
  uint64_t la_scale_builds = 0;       // per-thread linear-attention scale arrays made or replaced
  std::string last_route;             // e.g. "dual_stream", "caller_stream", "flat", "compiled_base"
};
// The calling thread's counters.
FusedThreadStats fused_thread_stats();

// The shape hash used in compile-cache keys.
uint64_t fused_shape_hash(const int* shape, size_t ndim);

}  // namespace zo_shim
