// SIMD float matrix product for `matmul` (f32, f16 and bf16 operands, float32 accumulation).
//
// Two layouts of b run fast:
//   - the transposed view of a row-major [N, K] matrix (a linear layer's weight, the LM head):
//     each output is a dot product along K summed in eight lanes (lane k % 8, k in order),
//     the lanes added in one fixed pattern, then the K % 8 leftover products in order;
//   - a plain row-major [K, N] matrix (the LM head's contiguous transposed copy): each output
//     accumulates its K products in order with fused multiply-adds, in slices of k whose
//     float sums are stored and reloaded exactly.
// Both orders depend only on the output element, never on M, on the tile a element falls in
// or on how rows and columns are split between threads, so rows stay batch invariant.
//
// Outputs are computed in register tiles (one row x 4 columns, or 4 rows x 3 columns for 2 to
// 16 rows, in the dot form; 4 rows x 16 columns in the plain form); each weight vector is
// converted to float once per tile and applied to all of the tile's rows, and a few rows'
// tiles run back to back over the same columns, so each weight is read from memory once per
// call. Calls with more rows in the dot form run the blocked kernel of dot_gemm_inl.h instead
// (packed slices of b reused by every row, 16-float vectors on AVX-512), which keeps the same
// order and so gives the same bits.
#pragma once

#include <cstdint>

#include "array/kernels/matmul.h"

namespace zo::array::kernels {

// True when `matmul` takes the SIMD path for these arguments (b in one of the two layouts
// above, AVX2+FMA or better). The choice never depends on the row or column range.
bool matmul_fast_supported(const MatmulArgs& p);

// Rows [m0, m1), columns [n0, n1) of y.
void matmul_fast(const MatmulArgs& p, int64_t m0, int64_t m1, int64_t n0, int64_t n1);

}  // namespace zo::array::kernels
