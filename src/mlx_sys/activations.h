// Composite activations built from the operation wrappers, and the process-wide cache of
// one-element constants they (and the layer graphs) use.
#pragma once

#include <cstdint>

#include "mlx_sys/array.h"

namespace mlx_sys::ops {

// A shape-[1] constant of `value` in `dtype`, shared with the cache (keyed by the value's
// float32 bit pattern and the type, so 0.0 and -0.0 are distinct). Thread-safe.
MlxArray cached_scalar(MlxDtype dtype, float value);
size_t cached_scalar_count();

MlxArray gelu(const MlxArray& x);         // x * 0.5 * (erf(x / sqrt(2)) + 1)
MlxArray gelu_approx(const MlxArray& x);  // tanh approximation
MlxArray silu(const MlxArray& x);         // x * sigmoid(x)
// g = min(gate, 7), l = clip(linear, -7, 7): g * sigmoid(1.702 g) * (l + 1).
MlxArray swiglu_oai(const MlxArray& linear, const MlxArray& gate);
// a[..., start:stop]; a 0-d input is always fatal.
MlxArray slice_last_dim(const MlxArray& a, int32_t start, int32_t stop);

}  // namespace mlx_sys::ops
