// Re-encoded copies of feed-forward weights for long prefills, built once per thread and key:
// group-size-64 copies (same bits), 3-bit group-32 copies, and contiguous copies.
//
// Key: (configuration serial, layer, role) with role 0 packed gate/up, 1 gate, 2 up, 3 down.
// Configuration serials are never reused in a process, so a model loaded later never hits the
// copies of an earlier one. The key alone identifies the weight: a later call with another
// weight for the same key gets the first copy. Per-thread maps, no locks, no eviction.
#pragma once

#include <cstdint>
#include <optional>

#include "model/weights/quantized_weight.h"

namespace zo::model::layers {

enum class FfnRole : uint8_t { kGateUp = 0, kGate = 1, kUp = 2, kDown = 3 };

// Affine sources with a group size other than 64 and an input width divisible by 64.
std::optional<QuantizedWeight> cached_prefill_ffn_gs64(uint64_t serial, uint64_t layer, FfnRole role,
                                                       const QuantizedWeight& source);
// Affine sources of at least 4 bits with an input width divisible by 32.
std::optional<QuantizedWeight> cached_prefill_ffn_q3(uint64_t serial, uint64_t layer, FfnRole role,
                                                     const QuantizedWeight& source);
QuantizedWeight cached_prefill_ffn_contiguous_weight(uint64_t serial, uint64_t layer, FfnRole role,
                                                     const QuantizedWeight& source);

}  // namespace zo::model::layers
