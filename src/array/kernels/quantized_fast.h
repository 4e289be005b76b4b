// SIMD quantised product for the decode hot path: affine 4- and 8-bit weights W [N, K]
// (quantised along K, groups 32/64/128, f32/f16/bf16 scales and biases) and mxfp4 weights
// (E2M1 codes, E8M0 scales per group of 32).
//
// Each weight row is streamed once per tile of x rows (up to sixteen rows a call); its codes
// are unpacked once per block of words and applied to every row of the tile. To unpack with
// whole-vector shifts, x is stored once per call in a "word-major" order: within a block of
// eight packed words, vector j holds the x values of code j of each word (blocks go in pairs,
// the two blocks' vectors j side by side, so AVX-512 handles a pair in one sixteen-float
// vector). A row's result is summed in one fixed order (lanes of a block, then the block's
// scale, even and odd blocks apart and added at the end, then the lanes) that does not depend
// on the tile size, on how output rows are split between threads, on M, or on the instruction
// set, so batch invariance holds.
//
// Runs on AVX2+FMA and AVX-512 (chosen at run time, same results); elsewhere
// `qmm_fast_supported` is false and callers use the scalar reference. Affine products of bf16
// x on CPUs with AVX-512 BF16 go to the dot-product kernels of quantized_bf16dot.h instead
// (their own x layout and summation order; these two functions pick them).
#pragma once

#include <cstdint>

#include "array/kernels/quantized.h"

namespace zo::array::kernels {

// True when `quantized_matmul` takes the SIMD path for these arguments (the choice never
// depends on M or on the row range).
bool qmm_fast_supported(const QmmArgs& a);

// Rows [m0, m1) of x as float in the word-major order above (rows * K floats in `out`) and
// the per-group sums of each row (rows * K / group_size floats in `xsum`).
void qmm_fast_prepare_x(const QmmArgs& a, int64_t m0, int64_t m1, float* out, float* xsum);

// y[r * (n1 - n0) + (n - n0)] for r < rows and weight rows n in [n0, n1), from x prepared by
// qmm_fast_prepare_x.
void qmm_fast_rows(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1,
                   float* y);

}  // namespace zo::array::kernels
