// Quantised products with many rows (prefill): y = x * W^T for M >= kQmmPrefillRows.
//
// The weights of the requested columns are dequantised to float one slice of K at a time
// into a packed per-thread panel (never the whole matrix) and every requested row of x runs
// through the blocked float kernel of dot_gemm_inl.h against it. With many rows the
// dequantisation is shared by all of them, so the product runs at the speed of the float
// kernel. Affine 4- and 8-bit weights are dequantised in registers as code * scale + bias
// (one fused multiply-add, kept in float32).
//
// The path is chosen by M alone and the kernel's summation order depends only on the output
// element, so a row's result never depends on how rows and columns are split between calls
// or threads, nor on the machine's vector width; it does differ in rounding from the same
// row computed in a product of fewer rows (the decode kernels sum in another order).
#pragma once

#include <cstdint>

#include "array/kernels/quantized.h"

namespace zo::array::kernels {

inline constexpr int64_t kQmmPrefillRows = 32;

// True when `quantized_matmul` takes this path (transposed product, M >= kQmmPrefillRows,
// SIMD float kernels available).
bool qmm_prefill_supported(const QmmArgs& a);

// Rows [m0, m1) and columns [n0, n1) of y.
void qmm_prefill(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1);

}  // namespace zo::array::kernels
